// A stand-in for libcurl in the tests of its loading: the real library behind
// it, with one thing changed (FAKE_OLD: it says it is 7.74.0; FAKE_NO_HTTPS_RULE:
// it refuses the protocol list, as a libcurl older than that option does;
// FAKE_GNUTLS: it says it is built on GnuTLS).
#include <curl/curl.h>

#include <cstdarg>

#include <dlfcn.h>

namespace {

void* real_curl()
{
    static void* handle = ::dlopen(LUMIVAST_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

} // namespace

extern "C" {

#ifdef FAKE_OLD
__attribute__((visibility("default"))) curl_version_info_data* curl_version_info(CURLversion age)
{
    using Fn = curl_version_info_data* (*)(CURLversion);
    static curl_version_info_data info = *reinterpret_cast<Fn>(::dlsym(real_curl(), "curl_version_info"))(age);
    info.version_num = 0x074a00;
    info.version = "7.74.0";
    return &info;
}
#endif

#ifdef FAKE_GNUTLS
__attribute__((visibility("default"))) curl_version_info_data* curl_version_info(CURLversion age)
{
    using Fn = curl_version_info_data* (*)(CURLversion);
    static curl_version_info_data info = *reinterpret_cast<Fn>(::dlsym(real_curl(), "curl_version_info"))(age);
    info.ssl_version = "GnuTLS/3.7.9";
    return &info;
}
#endif

#ifdef FAKE_NO_HTTPS_RULE
__attribute__((visibility("default"))) CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...)
{
    if (option == CURLOPT_PROTOCOLS_STR)
        return CURLE_UNKNOWN_OPTION;
    using Fn = CURLcode (*)(CURL*, CURLoption, ...);
    static const auto real = reinterpret_cast<Fn>(::dlsym(real_curl(), "curl_easy_setopt"));
    va_list args;
    va_start(args, option);
    CURLcode code;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        code = real(curl, option, va_arg(args, long));
    else if (option < CURLOPTTYPE_OFF_T)
        code = real(curl, option, va_arg(args, void*));
    else
        code = real(curl, option, va_arg(args, curl_off_t));
    va_end(args);
    return code;
}
#endif
}
