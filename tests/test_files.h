#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// The names directly in a folder, sorted; empty for a missing folder.
inline std::vector<std::string> names_in(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace test_files
