// core/images.h's functions in the program: the libvips wrapper and the
// library with its many dependencies are a part of their own, loaded at the
// first picture, so the start-up loads none of it.
#include <atomic>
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

// The part beside the executable (the program as shipped and staged), or the
// file LUMIVAST_IMAGES_PART names (tests and tools outside the staged folder).
fs::path default_part_file()
{
    if (const char* file = std::getenv("LUMIVAST_IMAGES_PART"); file && *file)
        return file;
    try {
        return core::paths::get_executable_dir() / LUMIVAST_IMAGES_MODULE;
    } catch (const std::exception&) {
        return fs::path(LUMIVAST_IMAGES_MODULE);
    }
}

const Loaded* load_part(const fs::path& file)
{
    auto* loaded = new Loaded; // kept for the process's life, as the handle
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        loaded->error = file.string() + " не найдена";
        return loaded;
    }
    void* handle = core::detail::open_library(file.c_str(), loaded->error);
    if (!handle)
        return loaded;
    using TableFn = const detail::Table* (*)();
    auto* fn = reinterpret_cast<TableFn>(::dlsym(handle, detail::TABLE_SYMBOL));
    if (!fn) {
        loaded->error = file.string() + ": " + detail::TABLE_SYMBOL;
        return loaded;
    }
    loaded->table = fn();
    return loaded;
}

std::atomic<const Loaded*> g_part{nullptr};

// Loaded once, on whichever thread asks first (tests may load another).
const Loaded& part()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const Loaded* expected = nullptr;
        const Loaded* loaded = load_part(default_part_file());
        if (!g_part.compare_exchange_strong(expected, loaded))
            delete loaded;
    });
    return *g_part.load();
}

const detail::Table& table()
{
    const Loaded& loaded = part();
    if (!loaded.table)
        throw LibraryMissingError("Установка программы неполна: не загружается библиотека изображений (" +
                                  loaded.error + "). Переустановите программу.");
    return *loaded.table;
}

// libvips writes VIPSHOME into the environment as it starts, unless the
// variable is there already (see images.cpp). Adding a variable while other
// threads read the environment is unsafe, and the part is loaded when the
// program has many. The variable is therefore set here, before main.
[[maybe_unused]] const bool g_environment_ready = [] {
    detail::prepare_environment(LUMIVAST_VIPS_PREFIX, LUMIVAST_VIPS_LIBDIR, "/proc/self/exe");
    return true;
}();

} // namespace

std::string detail::vips_home(const fs::path& prefix, const fs::path& libdir, const fs::path& exe)
{
    std::error_code ec;
    if (fs::is_directory(libdir, ec))
        return prefix.string();
    // A relocated install: libvips' own rule for a program at
    // <prefix>/bin/<name>, with the real program's place.
    const fs::path program = fs::canonical(exe, ec);
    if (ec)
        return prefix.string();
    return program.parent_path().parent_path().string();
}

void detail::prepare_environment(const fs::path& prefix, const fs::path& libdir, const fs::path& exe)
{
    if (std::getenv("VIPSHOME") != nullptr)
        return;
    ::setenv("VIPSHOME", vips_home(prefix, libdir, exe).c_str(), 0);
}

bool detail::part_loaded()
{
    return g_part.load() != nullptr;
}

void detail::use_part(const fs::path& file)
{
    (void)part(); // the start's own load comes first
    // A part replaced stays reachable: a call on another thread may still read it.
    static auto* replaced = new std::vector<const Loaded*>; // for the process's life
    replaced->push_back(g_part.exchange(load_part(file)));
}

void check_available()
{
    (void)table();
}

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
