#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "idml_generator/template_geometry.h"
#include "idml_generator/xml_text.h"

// An IDML template package read whole into memory: the bytes of every entry,
// its spreads in document-map order, the page number to spread map, and the
// cutting out of one page with the items that belong to it. XML is handled as
// text throughout (element scanner and page geometry). A Template belongs to
// the build that made it and is used on one thread.
namespace idml {

// Entry name -> uncompressed bytes.
using EntryMap = std::unordered_map<std::string, std::string>;

// One archive entry in directory order.
struct PackageEntry {
    std::string name;
    std::string data;
};

// An entry that the package lacks (the message names it).
class MissingEntryError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A template that cannot be used as one (no document map, text that is not
// UTF-8); the message is the Russian reason.
class TemplateError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TemplateItem {
    std::string tag;      // Rectangle, Oval, Polygon, GraphicLine, TextFrame, Group, Button or FormField
    std::string head;     // opening tag
    std::string inner;    // between the tags; empty when self-closing
    std::string original; // the whole element
};

struct TemplatePage {
    std::string src; // spread entry that holds the page
    std::int64_t page_id = 0;
    std::string page_tag;   // the Page opening tag as the spread has it
    std::string page_inner; // the Page content; empty when self-closing
    double x0 = 0;          // left end on the spread
    double x1 = 0;          // right end on the spread
    double width = 0;       // x1 - x0
    Transform item_transform = IDENTITY_TRANSFORM;
    Bounds geometric_bounds = DEFAULT_PAGE_BOUNDS;
    std::vector<TemplateItem> items; // in the order they begin in the spread
};

// The page item tags that extract_page collects, in the order it scans them.
inline constexpr std::string_view PAGE_ITEM_TAGS[] = {"Rectangle", "Oval",  "Polygon", "GraphicLine",
                                                      "TextFrame", "Group", "Button",  "FormField"};

class Template final {
public:
    // Reads the package file through the ZIP layer; archive errors, a missing
    // document map and text that is not UTF-8 reach the caller.
    explicit Template(const std::filesystem::path& path);
    // The same from entries already in memory, in archive order.
    Template(std::filesystem::path path, std::vector<PackageEntry> entries);

    const std::filesystem::path& path() const { return _path; }
    const std::vector<std::string>& names() const { return _names; }
    const EntryMap& raw() const { return _raw; }
    const std::vector<std::string>& spread_srcs() const { return _spread_srcs; }
    const std::map<std::int64_t, std::string>& page_to_spread() const { return _page_to_spread; }

    // The slot in which the spread page builder keeps its donor frame's
    // opening tag between calls; nothing here reads or writes it.
    const std::optional<std::string>& donor_rect_head() const { return _donor_rect_head; }
    void set_donor_rect_head(std::string head) { _donor_rect_head = std::move(head); }

    // The entry decoded strictly as UTF-8. MissingEntryError for a name the
    // package lacks, TemplateError for bytes that are not UTF-8.
    std::string spread_text(std::string_view src) const;

    // The page whose Name is the plain decimal `page_id`, with its geometry
    // and items; nullopt when no spread holds it. The text form must hold a
    // whole number (else std::invalid_argument).
    std::optional<TemplatePage> extract_page(std::int64_t page_id) const;
    std::optional<TemplatePage> extract_page(std::string_view page_id) const;

    // The first spread (document-map order) with exactly one page: its entry
    // name and its Spread opening tag (absent when it has none); both absent
    // when no spread has one page. A listed spread that is missing throws.
    std::pair<std::optional<std::string>, std::optional<std::string>> single_page_spread() const;

private:
    void _load(std::vector<PackageEntry> entries);

    std::filesystem::path _path;
    std::vector<std::string> _names;
    EntryMap _raw;
    std::vector<std::string> _spread_srcs;
    std::map<std::int64_t, std::string> _page_to_spread;
    std::optional<std::string> _donor_rect_head;
};

} // namespace idml
