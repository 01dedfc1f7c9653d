/*
 * Turns a tree of group, pupil and format folders into numbered packages, then copies, sums or
 * lists them. scan_big_order sorts groups and pupils naturally and takes their places as numbers,
 * and collect_photos gathers the files below each format folder. The resulting packages are plain
 * data that copy_with_index, summarize and build_content_list read independently, in any order.
 * Listing errors during a scan are thrown, while a failed file copy is recorded and the rest
 * continue. The state shared between calls is the listing hook, guarded by a mutex.
 */
#include "core/photo_package.h"

#include <QChar>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "core/file_names.h"
#include "core/file_ops.h"
#include "core/log.h"
#include "core/order_folder.h"

namespace core::photo_package {

namespace {

std::mutex g_listing_hook_mutex;
std::function<bool(const fs::path&)> g_listing_fault_hook;

// Opens the listing of `dir`; throws when it cannot be listed.
fs::directory_iterator listing_of(const fs::path& dir)
{
    // The hook is copied under the lock and called after its release, so a hook that itself calls
    // set_listing_fault_hook does not deadlock, and replacing it does not destroy the one being
    // run.
    std::function<bool(const fs::path&)> hook;
    {
        std::lock_guard lock(g_listing_hook_mutex);
        hook = g_listing_fault_hook;
    }
    if (hook && !hook(dir))
        throw fs::filesystem_error("directory_iterator", dir, std::make_error_code(std::errc::permission_denied));
    // No skip_permission_denied here: with it a refused folder would look empty and its photos
    // would drop out unnoticed.
    return fs::directory_iterator(dir);
}

// Folders a system keeps for itself (".Trashes", ".Spotlight-V100") and the
// "._" side files a Mac writes beside every file on a FAT or exFAT stick are
// no part of the school.
bool is_hidden_name(const std::string& name)
{
    return !name.empty() && name.front() == '.';
}

bool is_side_file_name(const std::string& name)
{
    // Narrower than is_hidden_name: a photo called ".a.jpg" is not a side file, while a folder
    // with a leading dot is hidden.
    return name.rfind("._", 0) == 0;
}

// Decodes one UTF-8 sequence at `pos`; returns its length, or 0 when the
// bytes there are no valid sequence.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& out)
{
    // The caller must pass a pos inside the text. The lead byte gives the length and the first
    // bits, and each following byte adds six: EF BC 94 yields F, then 3C, then 14, which is
    // U+FF14, the fullwidth 4. out is written only on success.
    auto b0 = static_cast<unsigned char>(text[pos]);
    std::size_t len = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    if ((b0 & 0xE0) == 0xC0) {
        // min is the smallest code point that needs this length; it serves to refuse overlong
        // forms below.
        len = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (pos + len > text.size())
        return 0;
    for (std::size_t i = 1; i < len; ++i) {
        auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (b & 0x3F);
    }
    // Refuses overlong forms (C0 80 would decode to 0, below 0x80), values past the Unicode range
    // and surrogates, which are not valid in UTF-8.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    out = c;
    return len;
}

// The text with every non-ASCII decimal digit replaced by its ASCII digit.
std::string ascii_digits(std::string_view text)
{
    // Pure ASCII text has nothing to replace, so the common case skips decoding.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = 0;
        std::size_t len = decode_utf8(text, pos, c);
        if (len == 0) {
            // A byte that starts no valid sequence is copied unchanged and the scan moves on by
            // one, so broken names survive and decoding picks up again at the next valid
            // character.
            out += text[pos++];
            continue;
        }
        // The category test keeps out characters such as the superscript two, which have a digit
        // value but are not decimal digits.
        if (c >= 0x80 && QChar::category(c) == QChar::Number_DecimalDigit) {
            int value = QChar::digitValue(c);
            if (value >= 0 && value <= 9) {
                out += static_cast<char>('0' + value);
                pos += len;
                continue;
            }
        }
        out.append(text.substr(pos, len));
        pos += len;
    }
    return out;
}

std::size_t code_points(std::string_view text)
{
    // Counts the bytes that are not UTF-8 continuation bytes, so a two-byte Cyrillic letter counts
    // once. A combining mark counts as a character of its own.
    std::size_t count = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    return count;
}

template <class T> void stable_sort_by_key(std::vector<std::pair<core::renamer::NaturalKey, T>>& items)
{
    // Compares keys alone, so entries with equal keys stay in the order the listing gave them.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// Folders directly in `dir` (links to folders count), in natural order of
// their names. Throws when `dir` cannot be listed.
std::vector<fs::path> sorted_folders(const fs::path& dir)
{
    std::vector<std::pair<core::renamer::NaturalKey, fs::path>> keyed;
    for (const auto& entry : listing_of(dir)) {
        std::error_code ec;
        const std::string name = entry.path().filename().native();
        // is_directory follows links, unlike the check in collect_photos. A broken link or a
        // failed query gives false and the entry is passed over.
        if (!is_hidden_name(name) && entry.is_directory(ec))
            keyed.emplace_back(_natural_key(name), entry.path());
    }
    stable_sort_by_key(keyed);
    std::vector<fs::path> folders;
    folders.reserve(keyed.size());
    for (auto& [key, path] : keyed)
        folders.push_back(std::move(path));
    return folders;
}

// Every photo below `dir` at any depth: regular files only, links neither
// entered nor counted (what the order-size check measures is what gets
// copied), hidden folders and side files left out. Throws when a folder
// cannot be listed: its photos would be missing from the order unsaid.
void collect_photos(const fs::path& dir, std::vector<std::pair<core::renamer::NaturalKey, fs::path>>& out)
{
    for (const fs::directory_entry& entry : listing_of(dir)) {
        const std::string name = entry.path().filename().native();
        std::error_code type_ec;
        // symlink_status looks at the entry itself, so a link is neither a directory nor a regular
        // file here and falls through both tests. This also keeps a link to a parent folder from
        // causing endless recursion.
        const fs::file_status own = entry.symlink_status(type_ec);
        if (fs::is_directory(own)) {
            if (!is_hidden_name(name))
                collect_photos(entry.path(), out);
            continue;
        }
        if (fs::is_regular_file(own) && !is_side_file_name(name) && core::file_names::is_jpeg_name(name))
            out.emplace_back(_natural_key(name), entry.path());
    }
}

} // namespace

std::string PhotoPackage::index() const
{
    // Not unique across scans: it rests on the folder's place in the sorted tree, so adding or
    // renaming a folder can shift later indexes.
    return std::to_string(group_num) + "." + std::to_string(person_num);
}

std::int64_t PhotoPackage::total_photos() const
{
    std::int64_t total = 0;
    for (const auto& position : positions)
        total += static_cast<std::int64_t>(position.files.size());
    return total;
}

std::optional<std::string> _normalize_format(std::string_view name)
{
    // Trimming and lower-casing let " 10X15 " match, but the whole name must equal an alias:
    // "10x15 matte" gives nothing.
    std::string key = core::renamer::lower_text(core::file_names::trim_unicode_space(name));
    for (const auto& [alias, format] : FORMAT_ALIASES)
        if (key == alias)
            return std::string(format);
    return std::nullopt;
}

core::renamer::NaturalKey _natural_key(std::string_view s)
{
    // Digits are converted first so that natural_key sees one unbroken run even where ASCII and
    // other digits are mixed.
    return core::renamer::natural_key(ascii_digits(s));
}

std::vector<PhotoPackage> scan_big_order(const fs::path& root)
{
    std::vector<PhotoPackage> packages;
    std::error_code ec;
    // A missing root gives an empty result here, whereas one that exists but cannot be listed
    // throws in sorted_folders.
    if (!fs::is_directory(root, ec))
        return packages;
    std::vector<fs::path> groups = sorted_folders(root);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        std::vector<fs::path> pupils = sorted_folders(groups[g]);
        for (std::size_t p = 0; p < pupils.size(); ++p) {
            // Numbers come from the place among all the sorted folders, before their contents are
            // known. If the second of three pupils has no photos, the packages are 1.1 and 1.3,
            // with no renumbering.
            PhotoPackage package;
            package.group_num = static_cast<int>(g + 1);
            package.person_num = static_cast<int>(p + 1);
            package.folder = pupils[p];
            package.name = pupils[p].filename().native();
            // Format folders are taken in listing order, unsorted. Two spellings of one format,
            // with Latin and Cyrillic letters, become two positions of the same format, which the
            // copying and summing code has to allow for.
            for (const auto& entry : listing_of(pupils[p])) {
                std::error_code type_ec;
                if (is_hidden_name(entry.path().filename().native()) || !entry.is_directory(type_ec))
                    continue;
                std::optional<std::string> format = _normalize_format(entry.path().filename().native());
                if (!format)
                    continue;
                std::vector<std::pair<core::renamer::NaturalKey, fs::path>> photos;
                collect_photos(entry.path(), photos);
                if (photos.empty())
                    continue;
                // Photos from different sub-folders are sorted together by file name; the folder
                // they lie in does not affect the key.
                stable_sort_by_key(photos);
                PackagePosition position;
                position.format = *format;
                position.files.reserve(photos.size());
                for (auto& [key, path] : photos)
                    position.files.push_back(std::move(path));
                package.positions.push_back(std::move(position));
            }
            if (!package.positions.empty())
                packages.push_back(std::move(package));
        }
    }
    return packages;
}

CopyResult copy_with_index(const PhotoPackage& package, const std::optional<fs::path>& target_root)
{
    CopyResult result;
    if (!target_root)
        return result;
    const std::string index = package.index();
    // Keyed by format, not by position, so that two positions of the same format share one set of
    // names already used in their common folder.
    std::map<std::string, std::set<std::string>> used_names; // per format folder
    for (const auto& position : package.positions) {
        fs::path folder = *target_root / position.format;
        // This stands outside the per-file try: without the folder no file of the position could
        // be copied, so the exception leaves the function and the result so far is not returned.
        fs::create_directories(folder);
        if (!fs::is_directory(folder))
            throw fs::filesystem_error("create_directories", folder, std::make_error_code(std::errc::not_a_directory));
        std::set<std::string>& used = used_names[position.format];
        for (const auto& file : position.files) {
            try {
                std::error_code ec;
                // Checked just before copying, since a file may have been replaced by a link after
                // the scan. If the status cannot be read, the file does not count as a link and
                // the copy is tried.
                if (fs::is_symlink(fs::symlink_status(file, ec)))
                    throw fs::filesystem_error("copy", file,
                                               std::make_error_code(std::errc::too_many_symbolic_link_levels));
                core::order_folder::copy_to_free_name(file, folder, index + "_" + file.filename().native(), used);
                // Reached only when the copy returned without throwing, so a file adds either to
                // count or to errors.
                ++result.count;
            } catch (const fs::filesystem_error& e) {
                // The user reads the reason beside the file's name; both paths go to the log.
                core::log_error("big_order", core::files::describe(e));
                result.errors.emplace_back(file, core::files::reason_text(e.code()));
            } catch (const std::exception& e) {
                // This handler must follow the filesystem_error one, which is a derived type;
                // placed first, it would catch those too and the reason made from the error code
                // would be lost.
                core::log_error("big_order", core::files::to_utf8(file) + ": " + e.what());
                result.errors.emplace_back(file, e.what());
            }
        }
    }
    return result;
}

Summary summarize(const std::vector<PhotoPackage>& packages)
{
    Summary summary;
    for (const auto& package : packages) {
        for (const auto& position : package.positions) {
            auto n = static_cast<std::int64_t>(position.files.size());
            // A linear search over a vector keeps the formats in order of first appearance, which
            // a sorted map would not. Positions of 3 and 2 photos in one format end up as a single
            // entry of 5.
            auto it = std::find_if(summary.by_format.begin(), summary.by_format.end(),
                                   [&](const auto& entry) { return entry.first == position.format; });
            if (it == summary.by_format.end())
                summary.by_format.emplace_back(position.format, n);
            else
                it->second += n;
            summary.total_photos += n;
        }
    }
    summary.total_packages = static_cast<std::int64_t>(packages.size());
    return summary;
}

namespace detail {

void set_listing_fault_hook(std::function<bool(const fs::path& dir)> hook)
{
    // Affects listings opened from now on; one that has already taken its copy keeps the old hook.
    // Whatever the hook captures must stay alive until it is replaced.
    std::lock_guard lock(g_listing_hook_mutex);
    g_listing_fault_hook = std::move(hook);
}

} // namespace detail

std::string build_content_list(const std::vector<PhotoPackage>& packages)
{
    // The map puts groups in ascending order, and members keep their order from packages. The
    // pointers refer to the caller's vector, which is not changed during the call.
    std::map<int, std::vector<const PhotoPackage*>> groups;
    for (const auto& package : packages)
        groups[package.group_num].push_back(&package);
    std::vector<std::string> lines;
    for (const auto& [group_num, members] : groups) {
        lines.push_back("Гр" + std::to_string(group_num) + ".");
        // With names of 2 and 5 characters the width is 7, so the shorter is followed by 5 spaces
        // and the longer by 2. Pupils without photos count towards it as well, though they get no
        // line.
        std::size_t width = 0;
        for (const PhotoPackage* package : members)
            width = std::max(width, code_points(package->name));
        width += 2;
        for (const PhotoPackage* package : members) {
            std::string entries;
            for (const auto& position : package->positions) {
                if (position.files.empty())
                    continue;
                if (!entries.empty())
                    entries += ", ";
                entries += position.format + " - " + std::to_string(position.files.size()) + "шт";
            }
            if (entries.empty())
                continue;
            std::string line = package->name;
            // Padding by code points is needed because byte lengths would misalign Cyrillic names.
            // width is at least two more than any name in the group, so the subtraction cannot
            // wrap.
            line.append(width - code_points(package->name), ' ');
            lines.push_back(line + entries);
        }
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            text += "\n";
        text += lines[i];
    }
    // With no packages there are no lines, and the result is a single newline, not an empty
    // string.
    return text + "\n";
}

} // namespace core::photo_package
