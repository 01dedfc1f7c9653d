#pragma once

#include <zip.h>

// libzip as core/zip's Reader uses it, loaded at the first archive read
// rather than with the program: the library and OpenSSL, which it brings,
// would otherwise be bound before the first window. The functions are
// libzip's own, looked up once, as core/http does with libcurl (both loaders
// in library_lookup.cpp).
namespace core::zip::detail {

struct ZipLib {
    decltype(&::zip_open) open;
    decltype(&::zip_discard) discard;
    decltype(&::zip_get_num_entries) get_num_entries;
    decltype(&::zip_stat_init) stat_init;
    decltype(&::zip_stat_index) stat_index;
    decltype(&::zip_file_get_external_attributes) file_get_external_attributes;
    decltype(&::zip_fopen_index) fopen_index;
    decltype(&::zip_fread) fread;
    decltype(&::zip_fclose) fclose;
    decltype(&::zip_get_error) get_error;
    decltype(&::zip_file_get_error) file_get_error;
    decltype(&::zip_error_init_with_code) error_init_with_code;
    decltype(&::zip_error_fini) error_fini;
    decltype(&::zip_error_strerror) error_strerror;
    decltype(&::zip_error_code_zip) error_code_zip;
    decltype(&::zip_error_code_system) error_code_system;
    decltype(&::zip_error_system_type) error_system_type;
};

// The library, loaded by the first caller of any thread; throws ZipError
// (a Russian reason naming the library) when it cannot be loaded or lacks a
// function, every call alike.
const ZipLib& zip_lib();

} // namespace core::zip::detail
