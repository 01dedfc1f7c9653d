#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/renamer.h"

// The big upload: an institution's folder tree (groups, pupils, print formats,
// photos) turned into pupil packages, copied into a batch folder under names
// that carry each package's index, summed per format and listed as a contents
// text. The scanner only reads the disk; copy_with_index only writes below its
// target. Everything runs on the caller's thread and keeps no state.
namespace core::photo_package {

namespace fs = std::filesystem;

inline constexpr std::array<const char*, 4> PHOTO_FORMATS = {"10x15", "15x20", "20x30", "30x45"};

// Accepted format-folder names (trimmed, lower-cased) and their canonical
// formats; the second of each pair is written with the Cyrillic letter х.
// A photo is a file whose suffix is one of core::file_names::JPEG_SUFFIXES.
inline constexpr std::array<std::pair<const char*, const char*>, 8> FORMAT_ALIASES = {{
    {"10x15", "10x15"},
    {"10\u044515", "10x15"},
    {"15x20", "15x20"},
    {"15\u044520", "15x20"},
    {"20x30", "20x30"},
    {"20\u044530", "20x30"},
    {"30x45", "30x45"},
    {"30\u044545", "30x45"},
}};

struct PackagePosition {
    std::string format;
    std::vector<fs::path> files;
};

// One pupil: the photos per format and the index "<group>.<pupil>".
struct PhotoPackage {
    int group_num = 0;
    int person_num = 0;
    fs::path folder;
    std::string name;
    std::vector<PackagePosition> positions;

    std::string index() const;
    std::int64_t total_photos() const;
};

// The canonical format of a format-folder name, or nothing.
std::optional<std::string> _normalize_format(std::string_view name);

// Natural order key of a name: the rename engine's key, with digit runs
// taken from every Unicode decimal digit (fullwidth ４ counts as 4, in a run
// with ASCII digits too). Text by code point, lower-cased; numbers by value.
core::renamer::NaturalKey _natural_key(std::string_view s);

// The pupil packages below `root`, in group and pupil order; empty when root
// is missing, no folder, or holds no photo in a format folder. Links to
// folders are taken as group, pupil and format folders; below a format folder
// links are neither entered nor taken as photos: a link to a photo is not
// part of the order, as get_total_size does not count it. Folders whose
// names start with "." (".Trashes") and files whose names start with "._"
// (a Mac's side files) are left out at every level. Throws
// std::filesystem::filesystem_error when root, a group, a pupil, a format
// folder or a folder below it cannot be listed.
std::vector<PhotoPackage> scan_big_order(const fs::path& root);

// One failed file: its source path and the message text.
using CopyError = std::pair<fs::path, std::string>;

struct CopyResult {
    std::int64_t count = 0;        // files copied, each one whole
    std::vector<CopyError> errors; // in the order the failures happened
};

// Copies the package's photos into target_root/<format>/<index>_<name>,
// keeping mode and times. Two files that would get one name (same name in two
// sub-folders, or a name already present there) get "_2", "_3", ... before the
// suffix, so every counted file has a copy of its own. Nothing is done
// without a target. A file that fails is recorded with the short Russian
// reason ("нет доступа"; the full paths go to the log) and the rest go on; a source that is a link is not copied but
// recorded, as the scanner never offers one. A format folder that cannot be made throws
// std::filesystem::filesystem_error.
CopyResult copy_with_index(const PhotoPackage& package, const std::optional<fs::path>& target_root);

struct Summary {
    std::vector<std::pair<std::string, std::int64_t>> by_format; // in order of first appearance
    std::int64_t total_photos = 0;
    std::int64_t total_packages = 0;
};

Summary summarize(const std::vector<PhotoPackage>& packages);

// The contents list: "Гр<N>." per group in ascending group order, then per
// pupil with photos its name padded with spaces (in code points) to the
// group's longest name plus 2 and "<format> - <n>шт" entries joined by ", ";
// lines end with "\n".
std::string build_content_list(const std::vector<PhotoPackage>& packages);

namespace detail {
// Tests: called with each folder before the scanner lists it; false makes
// that listing fail as a folder without access does. Empty: no fault.
void set_listing_fault_hook(std::function<bool(const fs::path& dir)> hook);
} // namespace detail

} // namespace core::photo_package
