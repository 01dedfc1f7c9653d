#pragma once

#include <functional>

#include "core/http.h"

// A stand-in for the server behind core/http, for the fuzz targets, which
// feed the readers of server answers without a server.
namespace core::http::detail {

// While set, every request is answered by the hook in the server's place
// (after the https check, before anything is sent; redirects and status
// checks apply to its answers as to a server's). Any thread; an empty
// function removes it.
using AnswerHook = std::function<Response(const Request&)>;
void set_answer_hook(AnswerHook hook);

} // namespace core::http::detail
