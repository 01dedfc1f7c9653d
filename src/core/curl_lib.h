#pragma once

#include <curl/curl.h>

// libcurl as core/http uses it, loaded at the first request rather than with
// the program: the library and the two dozen libraries it brings would
// otherwise be bound before the first window. The functions are libcurl's
// own, looked up once; curl_easy_setopt and curl_easy_getinfo keep their
// variable arguments.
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
};

// The library, loaded by the first caller of any thread; throws
// ConnectError (a Russian reason naming the library) when it cannot be
// loaded or lacks a function, every call alike.
const CurlLib& curl_lib();

// The same from another file, loaded anew on every call (for tests).
CurlLib load_curl(const char* file);

} // namespace core::http::detail
