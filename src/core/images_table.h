#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <QImage>

#include "core/images.h"

// The image layer as its loadable part holds it: core/images.h's functions
// forward to this table, which the part (the libvips wrapper with the
// library behind it) hands out once it is loaded, at the first picture.
namespace core::images::detail {

struct Table {
    bool (*vector_code_enabled)();
    std::pair<int, int> (*fit_size)(int, int, int);
    Encoded (*thumbnail_file)(const std::filesystem::path&, int, int);
    std::pair<int, int> (*file_size)(const std::filesystem::path&);
    QImage (*decode_rgb)(std::string_view);
    QImage (*decode_rgb_file)(const std::filesystem::path&);
    std::string (*encode_jpeg)(const QImage&, int);
};

// The part's one exported symbol: extern "C" const Table* lumivast_images_table().
inline constexpr const char* TABLE_SYMBOL = "lumivast_images_table";

// What the program does before main (the loader's own file): VIPSHOME, when
// not set already, becomes libvips' configured `prefix` when its `libdir` is on
// this computer, else (a relocated install) the folder above the one of the
// program `exe` (<prefix>/bin/lumivast), where libvips then looks for its
// modules. Nothing is loaded then; the part loads at the first picture.
std::string vips_home(const std::filesystem::path& prefix, const std::filesystem::path& libdir,
                      const std::filesystem::path& exe);
void prepare_environment(const std::filesystem::path& prefix, const std::filesystem::path& libdir,
                         const std::filesystem::path& exe);
// Whether the part has been looked for (loaded or found missing).
bool part_loaded();
// For tests: the part is taken from `file` from now on (a missing file makes
// every call throw LibraryMissingError).
void use_part(const std::filesystem::path& file);

} // namespace core::images::detail
