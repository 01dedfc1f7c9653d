#include "core/curl_lib.h"

#include <string>

#include <dlfcn.h>

#include "core/http.h"

namespace core::http::detail {

namespace {

struct Loaded {
    CurlLib lib{};
    std::string error;
};

template <typename Fn> void find(void* handle, const char* file, const char* name, Fn& fn, std::string& error)
{
    fn = reinterpret_cast<Fn>(::dlsym(handle, name));
    if (!fn && error.empty())
        error = std::string(file) + ": нет функции " + name;
}

Loaded load(const char* file)
{
    Loaded loaded;
    // Kept for the process's life: handles and callbacks of the library
    // live until the end.
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        loaded.error = why ? why : file;
        return loaded;
    }
    CurlLib& l = loaded.lib;
    std::string& e = loaded.error;
    find(handle, file, "curl_global_init", l.global_init, e);
    find(handle, file, "curl_easy_init", l.easy_init, e);
    find(handle, file, "curl_easy_cleanup", l.easy_cleanup, e);
    find(handle, file, "curl_easy_reset", l.easy_reset, e);
    find(handle, file, "curl_easy_setopt", l.easy_setopt, e);
    find(handle, file, "curl_easy_getinfo", l.easy_getinfo, e);
    find(handle, file, "curl_easy_perform", l.easy_perform, e);
    find(handle, file, "curl_slist_append", l.slist_append, e);
    find(handle, file, "curl_slist_free_all", l.slist_free_all, e);
    find(handle, file, "curl_url", l.url, e);
    find(handle, file, "curl_url_cleanup", l.url_cleanup, e);
    find(handle, file, "curl_url_get", l.url_get, e);
    find(handle, file, "curl_url_set", l.url_set, e);
    find(handle, file, "curl_free", l.free_memory, e);
    // OpenSSL: the libraries libcurl depends on, searched through its handle.
    find(handle, file, "BIO_new_mem_buf", l.bio_new_mem_buf, e);
    find(handle, file, "BIO_free", l.bio_free, e);
    find(handle, file, "PEM_X509_INFO_read_bio", l.pem_x509_info_read_bio, e);
    find(handle, file, "ERR_clear_error", l.err_clear_error, e);
    find(handle, file, "X509_STORE_new", l.x509_store_new, e);
    find(handle, file, "X509_STORE_free", l.x509_store_free, e);
    find(handle, file, "X509_STORE_add_cert", l.x509_store_add_cert, e);
    find(handle, file, "X509_STORE_add_crl", l.x509_store_add_crl, e);
    find(handle, file, "X509_STORE_set_flags", l.x509_store_set_flags, e);
    find(handle, file, "OPENSSL_sk_num", l.sk_num, e);
    find(handle, file, "OPENSSL_sk_value", l.sk_value, e);
    find(handle, file, "OPENSSL_sk_pop_free", l.sk_pop_free, e);
    find(handle, file, "X509_INFO_free", l.x509_info_free, e);
    find(handle, file, "SSL_CTX_set1_cert_store", l.ssl_ctx_set1_cert_store, e);
    find(handle, file, "RAND_bytes", l.rand_bytes, e);
    return loaded;
}

const CurlLib& checked(const Loaded& loaded)
{
    if (!loaded.error.empty())
        throw ConnectError("сетевая библиотека не загрузилась: " + loaded.error, false);
    return loaded.lib;
}

} // namespace

const CurlLib& curl_lib()
{
    static const Loaded loaded = load(LUMIVAST_CURL_LIBRARY);
    return checked(loaded);
}

CurlLib load_curl(const char* file)
{
    return checked(load(file));
}

} // namespace core::http::detail
