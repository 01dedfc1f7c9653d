#pragma once

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

// libcurl as core/http uses it, loaded at the first request rather than with
// the program: the library and the two dozen libraries it brings would
// otherwise be bound before the first window. The functions are libcurl's
// own, looked up once; curl_easy_setopt and curl_easy_getinfo keep their
// variable arguments. The few OpenSSL functions core uses (the trust store
// handed to every handshake, the random bytes of a multipart boundary) come
// from the OpenSSL that libcurl brings, looked up through libcurl's handle:
// OpenSSL is then not bound before the first window either.
namespace core::http::detail {

struct CurlLib {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL* curl);
    void (*easy_reset)(CURL* curl);
    CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
    CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
    CURLcode (*easy_perform)(CURL* curl);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
    CURLU* (*url)();
    void (*url_cleanup)(CURLU* handle);
    CURLUcode (*url_get)(const CURLU* handle, CURLUPart part, char** out, unsigned int flags);
    CURLUcode (*url_set)(CURLU* handle, CURLUPart part, const char* text, unsigned int flags);
    void (*free_memory)(void* pointer);

    BIO* (*bio_new_mem_buf)(const void* data, int size);
    int (*bio_free)(BIO* bio);
    STACK_OF(X509_INFO) *
        (*pem_x509_info_read_bio)(BIO* bio, STACK_OF(X509_INFO) * infos, pem_password_cb* cb, void* user);
    void (*err_clear_error)();
    X509_STORE* (*x509_store_new)();
    void (*x509_store_free)(X509_STORE* store);
    int (*x509_store_add_cert)(X509_STORE* store, X509* certificate);
    int (*x509_store_add_crl)(X509_STORE* store, X509_CRL* crl);
    int (*x509_store_set_flags)(X509_STORE* store, unsigned long flags);
    int (*sk_num)(const OPENSSL_STACK* stack);
    void* (*sk_value)(const OPENSSL_STACK* stack, int index);
    void (*sk_pop_free)(OPENSSL_STACK* stack, void (*free_item)(void*));
    void (*x509_info_free)(X509_INFO* info);
    void (*ssl_ctx_set1_cert_store)(SSL_CTX* context, X509_STORE* store);
    int (*rand_bytes)(unsigned char* out, int size);
};

// The library, loaded by the first caller of any thread; throws
// ConnectError (a Russian reason naming the library) when it cannot be
// loaded or lacks a function, every call alike.
const CurlLib& curl_lib();

// The same from another file, loaded anew on every call (for tests).
CurlLib load_curl(const char* file);

} // namespace core::http::detail
