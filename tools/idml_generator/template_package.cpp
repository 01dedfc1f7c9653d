/*
 * Holds a template's entries in memory and cuts single pages out of its spreads. Both constructors
 * end in _load, which fills the entry map, then the spread list from designmap.xml, then the page
 * map from the spreads, each step reading the one before. The later queries are const and scan the
 * spread text again on each call, returning copies that do not depend on the Template.
 */
#include "idml_generator/template_package.h"

#include <algorithm>

#include "core/json_io.h"
#include "idml_generator/package_io.h"
#include "idml_generator/warnings.h"

namespace idml {

Template::Template(const std::filesystem::path& path) : _path(path)
{
    _load(read_idml_entries(path));
}

Template::Template(std::filesystem::path path, std::vector<PackageEntry> entries) : _path(std::move(path))
{
    _load(std::move(entries));
}

void Template::_load(std::vector<PackageEntry> entries)
{
    // A name that stands twice gets the content of its later entry, and keeps
    // the place of its first.
    for (PackageEntry& e : entries) {
        auto [it, inserted] = _raw.try_emplace(e.name);
        if (inserted)
            _names.push_back(e.name);
        it->second = std::move(e.data);
    }
    auto dm = _raw.find("designmap.xml");
    if (dm == _raw.end())
        throw TemplateError("designmap.xml не найден в шаблоне");
    if (!core::is_valid_utf8(dm->second))
        throw TemplateError("designmap.xml шаблона не в кодировке UTF-8");
    for (std::string_view src : tag_attr_values(dm->second, "idPkg:Spread", "src")) {
        // A spread listed twice keeps its first place. The order matters, since both the page map
        // and single_page_spread settle on the first match.
        if (std::find(_spread_srcs.begin(), _spread_srcs.end(), src) == _spread_srcs.end())
            _spread_srcs.emplace_back(src);
    }
    for (const std::string& src : _spread_srcs) {
        // The name stays in _spread_srcs after the warning, so that list can hold an entry that
        // _raw lacks. Its pages are simply absent from the page map.
        if (!_raw.contains(src)) {
            warn("designmap ссылается на отсутствующий " + src);
            continue;
        }
        std::string text = spread_text(src);
        // try_emplace keeps the first spread for a page number that occurs again later. Pages
        // without a number are left out and cannot be extracted.
        for (const SpreadPage& p : _spread_pages(text))
            if (p.page_id)
                _page_to_spread.try_emplace(*p.page_id, src);
    }
}

std::string Template::spread_text(std::string_view src) const
{
    auto it = _raw.find(std::string(src));
    if (it == _raw.end())
        throw MissingEntryError("в шаблоне нет файла " + std::string(src));
    if (!core::is_valid_utf8(it->second))
        throw TemplateError("файл шаблона " + std::string(src) + " не в кодировке UTF-8");
    return it->second;
}

std::optional<TemplatePage> Template::extract_page(std::string_view page_id) const
{
    auto n = parse_int_text(page_id);
    if (!n)
        throw std::invalid_argument("номер страницы шаблона не число: «" + std::string(page_id) + "»");
    return extract_page(*n);
}

std::optional<TemplatePage> Template::extract_page(std::int64_t page_id) const
{
    auto where = _page_to_spread.find(page_id);
    if (where == _page_to_spread.end())
        return std::nullopt;
    const std::string& src = where->second;
    // The offsets of the element ranges below point into this string, so it must stay unchanged
    // until the items are copied out.
    const std::string text = spread_text(src);
    const std::vector<SpreadPage> pages = _spread_pages(text);
    auto page = std::find_if(pages.begin(), pages.end(), [&](const SpreadPage& p) { return p.page_id == page_id; });
    if (page == pages.end())
        return std::nullopt;

    // Geometry is found by the parsed number, but the tag by the exact Name text. A Name that only
    // parses to the same number ends in nullopt.
    const std::string plain = std::to_string(page_id);
    std::optional<ElementRange> element;
    for (const ElementRange& r : _iter_elements(text, "Page")) {
        auto name = find_attr(r.open_tag, "Name");
        if (name && name->value == plain) {
            element = r;
            break;
        }
    }
    if (!element)
        return std::nullopt;

    struct Kept {
        std::string_view tag;
        ElementRange range;
    };
    std::vector<Kept> kept;
    for (std::string_view tag : PAGE_ITEM_TAGS) {
        for (const ElementRange& r : _iter_elements(text, tag)) {
            // The text of a kept element already contains whatever is nested in it, so a TextFrame
            // inside a kept Rectangle must not be listed again as an item of its own.
            bool inside = std::any_of(kept.begin(), kept.end(), [&](const Kept& k) {
                return k.range.start_open <= r.start_open && k.range.end_after_close >= r.end_after_close;
            });
            if (inside)
                continue;
            double cx = _frame_spread_x(r.open_tag, r.inner).x;
            // A nullopt from _belongs_to never equals a number, so an item that falls to a page
            // without a number is not taken.
            if (_belongs_to(cx, pages) == page_id)
                kept.push_back({tag, r});
        }
    }
    // Items were gathered tag by tag, with all Rectangles before the first Oval; sorting by start
    // offset brings back their order in the spread.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Kept& a, const Kept& b) { return a.range.start_open < b.range.start_open; });

    TemplatePage out;
    out.src = src;
    out.page_id = page_id;
    out.page_tag = std::string(element->open_tag);
    out.page_inner = std::string(element->inner);
    out.x0 = page->x_min;
    out.x1 = page->x_max;
    out.width = page->x_max - page->x_min;
    out.item_transform = page->tf;
    out.geometric_bounds = page->geom;
    out.items.reserve(kept.size());
    for (const Kept& k : kept) {
        // Cut by offsets so that it includes the closing tag and keeps the element byte for byte.
        // The view is copied into the item before the text goes out of scope.
        std::string_view original(text.data() + k.range.start_open, k.range.end_after_close - k.range.start_open);
        out.items.push_back(
            {std::string(k.tag), std::string(k.range.open_tag), std::string(k.range.inner), std::string(original)});
    }
    return out;
}

std::pair<std::optional<std::string>, std::optional<std::string>> Template::single_page_spread() const
{
    // Reading stops at the first match, so a missing entry further down the list does not matter.
    // The entry name is returned even when no complete Spread tag is found.
    for (const std::string& src : _spread_srcs) {
        const std::string text = spread_text(src);
        if (_spread_pages(text).size() != 1)
            continue;
        std::size_t at = find_open_tag(text, "Spread", 0);
        // <Spread\b[^>]*> : the tag up to its first ">".
        std::optional<std::string> head;
        if (at != std::string::npos) {
            std::size_t gt = text.find('>', at);
            if (gt != std::string::npos)
                head = text.substr(at, gt + 1 - at);
        }
        return {src, head};
    }
    return {std::nullopt, std::nullopt};
}

} // namespace idml
