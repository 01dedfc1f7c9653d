// core/images.h's functions in the program: the libvips wrapper and the
// library with its many dependencies are a part of their own, loaded at the
// first picture, so the start-up loads none of it.
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <dlfcn.h>

#include "core/images.h"
#include "core/images_table.h"
#include "core/library_lookup.h"
#include "core/paths.h"

namespace core::images {

namespace {

namespace fs = std::filesystem;

struct Loaded {
    const detail::Table* table = nullptr;
    std::string error;
};

// The part beside the executable (the program as shipped and staged), else
// where the build made it (tests and benchmarks in the build tree).
Loaded load_part()
{
    Loaded loaded;
    std::vector<fs::path> places;
    try {
        places.push_back(core::paths::get_executable_dir() / LUMIVAST_IMAGES_MODULE);
    } catch (const std::exception& e) {
        loaded.error = e.what();
    }
    places.emplace_back(LUMIVAST_IMAGES_BUILT);
    for (const fs::path& file : places) {
        std::error_code ec;
        if (!fs::exists(file, ec))
            continue;
        void* handle = core::detail::open_library(file.c_str(), loaded.error);
        if (!handle)
            return loaded;
        using TableFn = const detail::Table* (*)();
        auto* fn = reinterpret_cast<TableFn>(::dlsym(handle, detail::TABLE_SYMBOL));
        if (!fn) {
            loaded.error = file.string() + ": " + detail::TABLE_SYMBOL;
            return loaded;
        }
        loaded.table = fn();
        return loaded;
    }
    if (loaded.error.empty())
        loaded.error = std::string(LUMIVAST_IMAGES_MODULE) + " не найдена";
    return loaded;
}

// Loaded once, on whichever thread asks first; the handle is kept for the
// process's life.
const Loaded& part()
{
    static const Loaded loaded = load_part();
    return loaded;
}

const detail::Table& table()
{
    const Loaded& loaded = part();
    if (!loaded.table)
        throw ImageError("библиотека изображений не загрузилась: " + loaded.error);
    return *loaded.table;
}

// libvips writes VIPSHOME into the environment as it starts, unless the
// variable is there already (see images.cpp). Adding a variable while other
// threads read the environment is unsafe, and the part is loaded when the
// program has many. The variable is therefore set here, before main, to the
// prefix the library was configured with, which is where it looks first;
// where that prefix is not on this computer (a relocated library) the part
// is loaded right away, before main, and guesses its own place as before.
[[maybe_unused]] const bool g_environment_ready = [] {
    if (std::getenv("VIPSHOME") != nullptr)
        return true;
    std::error_code ec;
    if (fs::is_directory(LUMIVAST_VIPS_LIBDIR, ec))
        ::setenv("VIPSHOME", LUMIVAST_VIPS_PREFIX, 0);
    else
        (void)part();
    return true;
}();

} // namespace

bool vector_code_enabled()
{
    return table().vector_code_enabled();
}

std::pair<int, int> fit_size(int width, int height, int max_size)
{
    return table().fit_size(width, height, max_size);
}

Encoded thumbnail_file(const std::filesystem::path& source, int max_size, int quality)
{
    return table().thumbnail_file(source, max_size, quality);
}

std::pair<int, int> file_size(const std::filesystem::path& path)
{
    return table().file_size(path);
}

QImage decode_rgb(std::string_view bytes)
{
    return table().decode_rgb(bytes);
}

QImage decode_rgb_file(const std::filesystem::path& path)
{
    return table().decode_rgb_file(path);
}

std::string encode_jpeg(const QImage& image, int quality)
{
    return table().encode_jpeg(image, quality);
}

} // namespace core::images
