#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// How core/http tells a failed exchange: which error kind it throws and with
// which Russian message. A pure rule over what the exchange left behind, kept
// apart so that it can be read (and tested) as one table.
namespace core::http {

// What is known of an exchange that libcurl ended with an error.
struct FailureFacts {
    int curl_code = 0;        // the CURLcode
    bool cancelled = false;   // the caller's flag ended it
    bool timed_out = false;   // the layer's own wait for data ran out
    bool head_sent = false;   // libcurl wrote the request head
    bool sent = false;        // the head went out and the whole body was handed over
    bool answered = false;    // a status line arrived
    std::string body_failure; // a body file could not be read while sending
    bool too_large = false;   // a download passed Options::max_download_bytes
    std::string sink_failure; // a download could not be written
    std::chrono::milliseconds timeout{0};
    std::uintmax_t max_download_bytes = 0;
    // Trusted-certificate files named by the settings or the call that could
    // not be read: named in the message of a failed handshake.
    std::vector<std::filesystem::path> unreadable_ca_files;
};

struct Failure {
    enum class Kind { cancelled, other, connect, bad_answer };
    Kind kind = Kind::other;
    std::string message;
    bool timed_out = false;
};

// The error kind and its Russian message (what the call throws).
Failure _classify_failure(const FailureFacts& facts);
// Throws the failure as its error kind.
[[noreturn]] void _throw_failure(const Failure& failure);

} // namespace core::http
