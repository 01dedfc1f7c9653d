#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/file_ops.h"

// Whole files for tests: the one writer and the one reader.
namespace test_files {

// Writes `bytes` as the whole content of `path`, creating missing parent
// folders (an existing file is rewritten; a link there is refused). Returns
// the path.
inline std::filesystem::path put(const std::filesystem::path& path, std::string_view bytes = "x")
{
    std::filesystem::create_directories(path.parent_path());
    core::files::write_file_in_place(path, bytes);
    return path;
}

// The file's bytes, or "<missing>" when it is no readable regular file.
inline std::string text_of(const std::filesystem::path& path)
{
    return core::files::read_file(path).value_or("<missing>");
}

} // namespace test_files
