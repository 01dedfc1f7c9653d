/*
 * Fills a table of libcurl and OpenSSL function pointers at run time and hands it out only if
 * loading left no error text. load() opens the library and looks the functions up, collecting
 * trouble as text rather than throwing it; checked() turns that text into an exception. curl_lib()
 * keeps one result for the whole process, while load_curl() goes through the same two steps on
 * each call.
 */
#include "core/curl_lib.h"

#include <string>

#include "core/http.h"
#include "core/library_lookup.h"

namespace core::http::detail {

namespace {

using core::detail::find_function;
using core::detail::open_library;

struct Loaded {
    // The braces null the pointers, so a load that stops early leaves no indeterminate values.
    CurlLib lib{};
    // Empty means success; this text, not the pointers, is what checked() tests.
    std::string error;
};

Loaded load(const char* file)
{
    Loaded loaded;
    void* handle = open_library(file, loaded.error);
    if (!handle)
        return loaded;
    CurlLib& l = loaded.lib;
    std::string& e = loaded.error;
    // The lookups share one error text and nothing here tests it between them, so a new function
    // needs only its own line. The handle is not closed afterwards, because the stored pointers
    // lead into the library.
    find_function(handle, file, "curl_global_init", l.global_init, e);
    find_function(handle, file, "curl_easy_init", l.easy_init, e);
    find_function(handle, file, "curl_easy_cleanup", l.easy_cleanup, e);
    find_function(handle, file, "curl_easy_reset", l.easy_reset, e);
    find_function(handle, file, "curl_easy_setopt", l.easy_setopt, e);
    find_function(handle, file, "curl_easy_getinfo", l.easy_getinfo, e);
    find_function(handle, file, "curl_easy_perform", l.easy_perform, e);
    find_function(handle, file, "curl_slist_append", l.slist_append, e);
    find_function(handle, file, "curl_slist_free_all", l.slist_free_all, e);
    find_function(handle, file, "curl_url", l.url, e);
    find_function(handle, file, "curl_url_cleanup", l.url_cleanup, e);
    find_function(handle, file, "curl_url_get", l.url_get, e);
    find_function(handle, file, "curl_url_set", l.url_set, e);
    find_function(handle, file, "curl_free", l.free_memory, e);
    // OpenSSL: the libraries libcurl depends on, searched through its handle.
    find_function(handle, file, "BIO_new_mem_buf", l.bio_new_mem_buf, e);
    find_function(handle, file, "BIO_free", l.bio_free, e);
    find_function(handle, file, "PEM_X509_INFO_read_bio", l.pem_x509_info_read_bio, e);
    find_function(handle, file, "ERR_clear_error", l.err_clear_error, e);
    find_function(handle, file, "X509_STORE_new", l.x509_store_new, e);
    find_function(handle, file, "X509_STORE_free", l.x509_store_free, e);
    find_function(handle, file, "X509_STORE_add_cert", l.x509_store_add_cert, e);
    find_function(handle, file, "X509_STORE_add_crl", l.x509_store_add_crl, e);
    find_function(handle, file, "X509_STORE_set_flags", l.x509_store_set_flags, e);
    find_function(handle, file, "OPENSSL_sk_num", l.sk_num, e);
    find_function(handle, file, "OPENSSL_sk_value", l.sk_value, e);
    find_function(handle, file, "OPENSSL_sk_pop_free", l.sk_pop_free, e);
    find_function(handle, file, "X509_INFO_free", l.x509_info_free, e);
    find_function(handle, file, "SSL_CTX_set1_cert_store", l.ssl_ctx_set1_cert_store, e);
    find_function(handle, file, "RAND_bytes", l.rand_bytes, e);
    return loaded;
}

// Returns a reference into its argument, so the Loaded must outlive the use of the result.
const CurlLib& checked(const Loaded& loaded)
{
    if (!loaded.error.empty())
        throw ConnectError("сетевая библиотека не загрузилась: " + loaded.error, false);
    return loaded.lib;
}

} // namespace

const CurlLib& curl_lib()
{
    // Initialisation of a local static runs once, with concurrent first callers waiting for it. A
    // failed load is kept too: later calls throw the same text without trying again.
    static const Loaded loaded = load(LUMIVAST_CURL_LIBRARY);
    return checked(loaded);
}

CurlLib load_curl(const char* file)
{
    // The temporary Loaded lives until the return value has been copied from it, so returning by
    // value is essential here.
    return checked(load(file));
}

} // namespace core::http::detail
