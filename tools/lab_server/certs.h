#pragma once

#include <filesystem>

namespace lab {

// The stand-in's own certificate authority and its server certificate, kept
// in the state folder: ca.pem (the file clients add to their trust), ca-key.pem,
// server.pem and server-key.pem. Made at the first start, reused afterwards.
struct CertFiles {
    std::filesystem::path ca;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
};

// Creates the files that are missing (a new CA also makes a new server
// certificate). Throws std::runtime_error when OpenSSL or the disk fails.
CertFiles ensure_certificates(const std::filesystem::path& state_dir);

} // namespace lab
