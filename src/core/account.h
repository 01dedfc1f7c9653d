#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json_io.h"
#include "core/stop_flag.h"

// The account requests of the sign-up and login dialog: "/api/register" and
// "/api/login" on the lab server. Each call sends one POST (JSON body in the
// spaced form, "Content-Type: application/json; charset=utf-8", no
// User-Agent), never retries, blocks the calling thread (run it through the
// job helper) and returns the server's answer object, or throws AccountError
// whose what() is the Russian text the dialog shows unchanged:
//   "Ошибка сервера: <server text>"         sign-up, any error status
//   "<server text>"                          login, error status but 403
//   "<text of a 403 answer>"                 login, 403 (forbidden_message)
//   "Не удалось связаться с сервером.\n<why>" the server was not reached
//   "Ошибка: <what went wrong>"              anything else
// The time-out bounds connecting and each wait for data, not the exchange.
namespace core::account {

inline constexpr std::chrono::seconds REQUEST_TIMEOUT{30};

class AccountError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Sends the sign-up map exactly as given (keys in its order, values as they
// are: the dialog has trimmed and normalised them).
Json sign_up(const Json& payload, core::StopFlag cancel = nullptr, std::chrono::milliseconds timeout = REQUEST_TIMEOUT);

// Sends login_body(phone, password).
Json log_in(const std::string& phone, const std::string& password, core::StopFlag cancel = nullptr,
            std::chrono::milliseconds timeout = REQUEST_TIMEOUT);

// The login request body: {"phone": <phone, white space trimmed at both
// ends>, "password": <as given>}, in this order.
Json login_body(const std::string& phone, const std::string& password);

// The texts of a failed answer (status outside 2xx). The server text is the
// body's "detail", the whole body for an object without one, else
// "HTTP <status>: <reason>" (a body that is not UTF-8 JSON, or JSON but no
// object). The login's 403 has its own rule (forbidden_message).
std::string sign_up_error_text(long status, const std::string& reason, std::string_view body);
std::string login_error_text(long status, const std::string& reason, std::string_view body);

// What a 403 answer to a login says: the "message" of "detail" when "detail"
// is an object (null when it has none), else "detail" itself (null when
// missing). Nothing when the body is no UTF-8 JSON object.
std::optional<Json> forbidden_message(std::string_view body);

} // namespace core::account
