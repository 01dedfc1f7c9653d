#pragma once

#include <chrono>
#include <string>

#include "core/json_io.h"

// The lab server's order upload and the account calls beside it. Every call
// blocks the calling thread.
namespace core::uploader {

// Exchanges a phone number and password for the account's record
// (POST "/api/login"; the phone is trimmed, the password sent as given).
// Returns the server's JSON answer unchecked. Wrong credentials (status 401)
// throw std::invalid_argument; every other failure throws std::runtime_error
// ("Server error: ..." for an error status, "Network error: ..." when the
// server was not reached or the answer broke off); a success answer that is
// not JSON throws the JSON parser's own error.
Json login(const std::string& phone, const std::string& password,
           std::chrono::seconds timeout = std::chrono::seconds(15));

} // namespace core::uploader
