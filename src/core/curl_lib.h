#pragma once

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

// libcurl as core/http uses it, loaded at the first request rather than with
// the program: the library and the two dozen libraries it brings would
// otherwise be bound before the first window. The functions are libcurl's
// own, looked up once and typed from its headers; curl_easy_setopt and
// curl_easy_getinfo keep their variable arguments. The few OpenSSL functions
// core uses (the trust store handed to every handshake, the random bytes of a
// multipart boundary) come from the OpenSSL that libcurl brings, looked up
// through libcurl's handle: OpenSSL is then not bound before the first window
// either. The loader lives with libzip's in library_lookup.cpp.
namespace core::http::detail {

// The oldest libcurl that takes every option the program sets
// (CURLOPT_PROTOCOLS_STR, the https-only rule, came with 7.85.0).
inline constexpr unsigned MIN_CURL_VERSION = 0x075500;
inline constexpr const char* MIN_CURL_VERSION_TEXT = "7.85.0";
static_assert(LIBCURL_VERSION_NUM >= MIN_CURL_VERSION, "libcurl's headers are older than the program needs");

struct CurlLib {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_version_info) version_info;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_free) free_memory;

    decltype(&::BIO_new_mem_buf) bio_new_mem_buf;
    decltype(&::BIO_free) bio_free;
    decltype(&::PEM_X509_INFO_read_bio) pem_x509_info_read_bio;
    decltype(&::ERR_clear_error) err_clear_error;
    decltype(&::X509_STORE_new) x509_store_new;
    decltype(&::X509_STORE_free) x509_store_free;
    decltype(&::X509_STORE_add_cert) x509_store_add_cert;
    decltype(&::X509_STORE_add_crl) x509_store_add_crl;
    decltype(&::X509_STORE_set_flags) x509_store_set_flags;
    decltype(&::OPENSSL_sk_num) sk_num;
    decltype(&::OPENSSL_sk_value) sk_value;
    decltype(&::OPENSSL_sk_pop_free) sk_pop_free;
    decltype(&::X509_INFO_free) x509_info_free;
    decltype(&::SSL_CTX_set1_cert_store) ssl_ctx_set1_cert_store;
    decltype(&::RAND_bytes) rand_bytes;
};

// The library in use, loaded by the first caller of any thread; throws
// LibraryError (a Russian text naming the library and saying the
// installation is incomplete) when it cannot be loaded, lacks a function, is
// older than MIN_CURL_VERSION or is built on another TLS library than
// OpenSSL, every call alike.
const CurlLib& curl_lib();

// The same from another file, loaded anew on every call (for tests).
CurlLib load_curl(const char* file);

// For tests: requests use the library at `file` from now on (an error in it
// is thrown by every call, as above).
void use_curl_library(const char* file);

} // namespace core::http::detail
