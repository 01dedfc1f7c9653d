// The libraries the program opens at run time, each loaded once: libcurl
// (with the OpenSSL it brings) for core/http and libzip for core/zip's
// Reader. Their file names are the sonames of the libraries the build found.
#include "core/library_lookup.h"

#include <atomic>
#include <mutex>
#include <vector>
#include <string>

#include "core/curl_lib.h"
#include "core/http.h"
#include "core/zip.h"
#include "core/zip_lib.h"

namespace core {

namespace {

using detail::find_function;
using detail::open_library;

// ---- libcurl ----------------------------------------------------------------

struct LoadedCurl {
    http::detail::CurlLib lib{};
    // Empty after a complete load. Otherwise the table may be only partly filled and must not be
    // called through; checked() stands between it and the callers.
    std::string error;
};

// libcurl packs its version one byte per part: 0x010203 becomes "1.2.3".
std::string version_text(unsigned number)
{
    return std::to_string((number >> 16) & 0xff) + "." + std::to_string((number >> 8) & 0xff) + "." +
           std::to_string(number & 0xff);
}

// Works in stages: libcurl's functions, the TLS backend, OpenSSL's functions, then the version.
// Each stage ends the load on an error, because later ones call through pointers found earlier.
// Failures are returned in the error text, not thrown. The handle is not closed here, as the
// pointers are valid only while the library stays loaded.
LoadedCurl load_curl_from(const char* file)
{
    LoadedCurl loaded;
    void* handle = open_library(file, loaded.error);
    if (!handle)
        return loaded;
    http::detail::CurlLib& l = loaded.lib;
    std::string& e = loaded.error;
    // The lookups share one error text, tested once after the group, so version_info is not called
    // unless the whole group was found.
    find_function(handle, file, "curl_global_init", l.global_init, e);
    find_function(handle, file, "curl_version_info", l.version_info, e);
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
    if (!e.empty())
        return loaded;
    // The certificates are handed to libcurl as OpenSSL objects: a libcurl on
    // another TLS library would take none of them.
    const curl_version_info_data* backend = l.version_info(CURLVERSION_NOW);
    // ssl_version is null in a libcurl built without TLS; the empty string then fails the prefix
    // test and the message says so.
    const std::string ssl = backend && backend->ssl_version ? backend->ssl_version : "";
    // rfind with position 0 can match only at the start, so this is a prefix test: a text starting
    // with "GnuTLS/" is refused even if OpenSSL is named further on.
    if (ssl.rfind("OpenSSL/", 0) != 0) {
        e = std::string(file) + " собрана не с OpenSSL (" + (ssl.empty() ? std::string("без TLS") : ssl) +
            "), нужна сборка с OpenSSL";
        return loaded;
    }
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
    if (!e.empty())
        return loaded;
    // Every option the program sets must be known to it: an older library
    // would refuse some of them (the https-only rule among them).
    const curl_version_info_data* info = l.version_info(CURLVERSION_NOW);
    // The packed numbers compare correctly as plain integers, since the major part sits in the
    // highest byte.
    if (!info || info->version_num < http::detail::MIN_CURL_VERSION)
        e = std::string(file) + " версии " + (info ? version_text(info->version_num) : std::string("?")) + ", нужна " +
            http::detail::MIN_CURL_VERSION_TEXT + " или новее";
    return loaded;
}

// Turns a recorded load failure into an exception at the moment of use. The reference returned
// points into `loaded` and lives no longer than it does.
const http::detail::CurlLib& checked(const LoadedCurl& loaded)
{
    if (!loaded.error.empty())
        throw http::LibraryError("Установка программы неполна: не загружается сетевая библиотека (" + loaded.error +
                                 "). Переустановите программу.");
    return loaded.lib;
}

// The table in use, null until the first curl_lib() call. A table is filled completely before its
// pointer is stored here and is const from then on, so readers need no lock.
std::atomic<const LoadedCurl*> g_curl{nullptr};

// ---- libzip -----------------------------------------------------------------

struct LoadedZip {
    zip::detail::ZipLib lib{};
    std::string error;
};

// Same pattern as load_curl_from, but with no backend or version test: finding every function is
// enough. The caller learns of a failure through checked().
LoadedZip load_zip_from(const char* file)
{
    LoadedZip loaded;
    void* handle = open_library(file, loaded.error);
    if (!handle)
        return loaded;
    zip::detail::ZipLib& l = loaded.lib;
    std::string& e = loaded.error;
    find_function(handle, file, "zip_open", l.open, e);
    find_function(handle, file, "zip_discard", l.discard, e);
    find_function(handle, file, "zip_get_num_entries", l.get_num_entries, e);
    find_function(handle, file, "zip_stat_init", l.stat_init, e);
    find_function(handle, file, "zip_stat_index", l.stat_index, e);
    find_function(handle, file, "zip_file_get_external_attributes", l.file_get_external_attributes, e);
    find_function(handle, file, "zip_fopen_index", l.fopen_index, e);
    find_function(handle, file, "zip_fread", l.fread, e);
    find_function(handle, file, "zip_fclose", l.fclose, e);
    find_function(handle, file, "zip_get_error", l.get_error, e);
    find_function(handle, file, "zip_file_get_error", l.file_get_error, e);
    find_function(handle, file, "zip_error_init_with_code", l.error_init_with_code, e);
    find_function(handle, file, "zip_error_fini", l.error_fini, e);
    find_function(handle, file, "zip_error_strerror", l.error_strerror, e);
    find_function(handle, file, "zip_error_code_zip", l.error_code_zip, e);
    find_function(handle, file, "zip_error_code_system", l.error_code_system, e);
    find_function(handle, file, "zip_error_system_type", l.error_system_type, e);
    return loaded;
}

const zip::detail::ZipLib& checked(const LoadedZip& loaded)
{
    if (!loaded.error.empty())
        throw zip::ZipError("библиотека ZIP не загрузилась: " + loaded.error);
    return loaded.lib;
}

} // namespace

namespace http::detail {

// Loads on the first call and checks on every call. A failed load is stored too, so later calls
// throw the same error again without retrying the file.
const CurlLib& curl_lib()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const LoadedCurl* expected = nullptr;
        const auto* loaded = new LoadedCurl(load_curl_from(LUMIVAST_CURL_LIBRARY)); // for the process's life
        // Publishes the new table only if none is there yet; a table already in place wins and the
        // fresh one is dropped.
        if (!g_curl.compare_exchange_strong(expected, loaded))
            delete loaded;
    });
    // The pointer is read anew on each call, so a table swapped in by use_curl_library is seen by
    // the next call, while references handed out earlier keep pointing to the old one.
    return checked(*g_curl.load());
}

CurlLib load_curl(const char* file)
{
    // The loaded table is a temporary that lives to the end of this statement; returning by value
    // copies it in time. g_curl is not touched.
    return checked(load_curl_from(file));
}

void use_curl_library(const char* file)
{
    // Only the spent once_flag and the filled g_curl matter here, so a failure of that first load
    // is ignored and the replacement goes ahead.
    try {
        (void)curl_lib(); // the program's own load comes first
    } catch (const LibraryError&) {
    }
    // A table replaced stays reachable: a call on another thread may still read it.
    static auto* replaced = new std::vector<const LoadedCurl*>; // for the process's life
    // The new table is fully loaded before the exchange, so other threads see either the old one
    // or the finished new one. A file that fails to load is swapped in as well, and its error is
    // thrown by the next curl_lib() call.
    replaced->push_back(g_curl.exchange(new LoadedCurl(load_curl_from(file))));
}

} // namespace http::detail

namespace zip::detail {

const ZipLib& zip_lib()
{
    // A local static is initialised once even when threads race to it. A failed load stays
    // recorded, so each later call throws ZipError again.
    static const LoadedZip loaded = load_zip_from(LUMIVAST_ZIP_LIBRARY);
    return checked(loaded);
}

// Loads the file only to see whether it would serve, throwing ZipError if not; the table is
// discarded and zip_lib() keeps its own.
void load_zip_library(const char* file)
{
    (void)checked(load_zip_from(file));
}

} // namespace zip::detail

} // namespace core
