/*
 * Builds the spread files in memory and splices their references, page count and stories into the
 * template's document map by searching the text for tags, without an XML tree. Page records are
 * grouped by spread number, turned into XML, and merged with the covers into one ordered list of
 * entry names. That list drives the document map and the package order alike, while the bytes are
 * kept apart in maps keyed by entry name. BuildStats travels through the making of the spreads and
 * gathers the stories and the photo count used afterwards. Spread references must be in the map
 * before stories are added, because story references are placed behind the last of them.
 */
#include "idml_generator/package_assembly.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "core/file_ops.h"
#include "core/log.h"
#include "core/values.h"
#include "idml_generator/book_reader.h"
#include "idml_generator/draft_values.h"
#include "idml_generator/package_io.h"
#include "idml_generator/spread_page.h"
#include "idml_generator/warnings.h"
#include "idml_generator/xml_text.h"

namespace idml {
namespace {

namespace fs = std::filesystem;
using core::values::member;
using core::values::truthy;

// The spans of the empty-element references <idPkg:Spread ... /> (the first
// ">" after the name closes the tag and is preceded by "/").
struct Span {
    // Half-open byte range: begin is the offset of "<" and end lies just past ">". The offsets fit
    // only the text that was scanned, so an edit to that text makes them stale.
    std::size_t begin = 0;
    std::size_t end = 0;
};
// Spans come out ascending and without overlap; rebuild_designmap copies the text between them and
// _add_story_list takes the last one as its insertion point.
std::vector<Span> empty_spread_refs(std::string_view text)
{
    std::vector<Span> out;
    std::size_t pos = 0;
    while ((pos = find_open_tag(text, "idPkg:Spread", pos)) != std::string_view::npos) {
        const std::size_t gt = text.find('>', pos);
        if (gt == std::string_view::npos)
            break;
        if (text[gt - 1] == '/') {
            out.push_back({pos, gt + 1});
            pos = gt + 1;
        } else {
            // A tag in the open form is left alone. Stepping one byte past its "<" keeps the
            // search from finding the same tag again.
            pos += 1;
        }
    }
    return out;
}

// The first empty-element tag named `tag` (as above); npos when none.
std::size_t end_of_first_empty(std::string_view text, std::string_view tag)
{
    // The result is the offset just past the closing ">", so text inserted there follows the tag
    // directly.
    std::size_t pos = 0;
    while ((pos = find_open_tag(text, tag, pos)) != std::string_view::npos) {
        const std::size_t gt = text.find('>', pos);
        // With no ">" after this tag there is none for a later tag either, so the search can stop.
        if (gt == std::string_view::npos)
            return std::string_view::npos;
        if (text[gt - 1] == '/')
            return gt + 1;
        pos += 1;
    }
    return std::string_view::npos;
}

// True when the text holds a spread reference with a source: an
// <idPkg:Spread ...> tag holding src="...".
bool has_spread_source(std::string_view text)
{
    std::size_t pos = 0;
    while ((pos = find_open_tag(text, "idPkg:Spread", pos)) != std::string_view::npos) {
        const std::ptrdiff_t end = _find_tag_end(text, pos);
        // A negative end means the tag is not closed; the rest of the text is then searched as the
        // tag.
        const std::string_view tag = text.substr(pos, end < 0 ? std::string_view::npos : end - pos);
        const std::size_t src = tag.find("src=\"");
        if (src != std::string_view::npos) {
            // The value starts 5 bytes after src, past src=" itself. For an empty value the
            // closing quote is at src + 5 exactly, and such a reference does not count.
            const std::size_t close = tag.find('"', src + 5);
            if (close != std::string_view::npos && close > src + 5)
                return true;
        }
        pos += 1;
    }
    return false;
}

// Halves rounding down, where plain division would round towards zero: 5 gives 2, -1 gives -1 and
// -3 gives -2.
std::int64_t floor_half(std::int64_t v)
{
    return v >= 0 ? v / 2 : -((-v + 1) / 2);
}

// The index is required even for a record with its own spreadIndex, because _build_idml also sorts
// by it within a spread.
std::int64_t page_index_of(const Json& page)
{
    const Json& v = member(page, "pageIndex");
    auto n = _as_int(v);
    if (v.is_null() || !n)
        throw std::invalid_argument("у страницы нет номера (pageIndex): " + core::values::to_text(page));
    return *n;
}

// An explicit spreadIndex wins; one that is present but not a number throws instead of falling
// back to the page index.
std::int64_t spread_number_of(const Json& page)
{
    const Json& v = member(page, "spreadIndex");
    if (v.is_null())
        return floor_half(page_index_of(page) - 1);
    auto n = _as_int(v);
    if (!n)
        throw std::invalid_argument("номер разворота не число: " + core::values::to_text(v));
    return *n;
}

// A "files" value that is not an array counts as no frames, so the page is reported as one without
// frames.
std::size_t frame_count(const Json& page)
{
    const Json& files = member(page, "files");
    return truthy(files) && files.is_array() ? files.size() : 0;
}

// The folder prefix is matched with its case, the extension without it: "Spreads/a.XML" matches,
// "spreads/a.xml" does not.
bool is_template_spread(const std::string& name)
{
    if (!name.starts_with("Spreads/") || name.size() < 4)
        return false;
    std::string tail = name.substr(name.size() - 4);
    // std::tolower is undefined for negative values other than EOF, hence the cast before the
    // call.
    for (char& c : tail)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".xml";
}

// Text and newline go out in one fwrite, and the flush lets a program reading the output through a
// pipe see the line at once.
void say_line(const std::string& line)
{
    std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

} // namespace

std::string fix_section(std::string_view section_tag, std::int64_t page_count)
{
    const std::string count = std::to_string(page_count);
    std::string out(section_tag);
    for (const char* attr : {"Length", "AlternateLayoutLength"}) {
        std::size_t pos = 0;
        while (auto m = find_attr(out, attr, pos, true)) {
            // A value holding anything but digits is kept. An empty value passes the test, since
            // all_of is true for an empty range, and receives the count too.
            if (std::all_of(m->value.begin(), m->value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                out = out.substr(0, m->value_begin) + count + out.substr(m->value_end);
                // Resumes past the closing quote of the new value. value_begin still holds after
                // the edit because the text before it did not change; with a count of 100 the
                // search goes on 4 bytes after it.
                pos = m->value_begin + count.size() + 1;
            } else {
                pos = m->begin + 1;
            }
        }
    }
    return out;
}

// Works in three passes: cut the old references, insert the new ones at one point, then rewrite
// the Section tags. The insertion point is searched in the reduced text, so offsets from dm_text
// must not be used after the first pass.
std::string rebuild_designmap(std::string_view dm_text, const std::vector<std::string>& spread_srcs,
                              std::int64_t page_count)
{
    if (!has_spread_source(dm_text))
        return std::string(dm_text);

    // Drop the template's references with the white space before them.
    std::string reduced;
    reduced.reserve(dm_text.size());
    std::size_t copied = 0;
    for (const Span& s : empty_spread_refs(dm_text)) {
        std::size_t begin = s.begin;
        // Stopping at copied keeps the walk back from entering the previous reference when two are
        // separated by white space alone.
        while (begin > copied && is_ascii_space(dm_text[begin - 1]))
            --begin;
        reduced.append(dm_text.substr(copied, begin - copied));
        copied = s.end;
    }
    reduced.append(dm_text.substr(copied));

    std::string refs;
    for (const std::string& src : spread_srcs)
        refs += "\n\t<idPkg:Spread src=\"" + src + "\" />";

    // Places are tried in order: behind the first empty MasterSpread reference, before the first
    // of four known tags on a line indented by one tab, before the closing Document tag, and last
    // the end of the text.
    std::size_t at = end_of_first_empty(reduced, "idPkg:MasterSpread");
    if (at == std::string::npos) {
        for (std::size_t p = reduced.find("\n\t<"); p != std::string::npos; p = reduced.find("\n\t<", p + 1)) {
            const std::string_view rest = std::string_view(reduced).substr(p + 3);
            bool hit = false;
            // The byte after the name must not continue a word, so a longer tag name that merely
            // begins with "Section" is no match.
            for (std::string_view tag : {"Section", "DocumentUser", "idPkg:Fonts", "idPkg:Graphic"})
                hit = hit || (rest.starts_with(tag) && (rest.size() == tag.size() ||
                                                        !is_word_byte(static_cast<unsigned char>(rest[tag.size()]))));
            if (hit) {
                // The point lies before the line break of the found tag. As refs begins with its
                // own line break and tab, that tag keeps its own line and indent.
                at = p;
                break;
            }
        }
    }
    if (at == std::string::npos)
        at = reduced.find("</Document>");
    if (at == std::string::npos)
        at = reduced.size();
    reduced.insert(at, refs);

    std::string out;
    out.reserve(reduced.size());
    std::size_t pos = 0, done = 0;
    // Edited tags go to out while reduced stays as it is, so the offsets remain valid though a tag
    // may change length. done marks how far reduced has been copied.
    while ((pos = find_open_tag(reduced, "Section", pos)) != std::string::npos) {
        const std::size_t gt = reduced.find('>', pos);
        if (gt == std::string::npos)
            break;
        out.append(reduced, done, pos - done);
        out += fix_section(std::string_view(reduced).substr(pos, gt + 1 - pos), page_count);
        done = pos = gt + 1;
    }
    out.append(reduced, done, std::string::npos);
    return out;
}

// Does two independent edits: the story references in the body, then the ids in the StoryList
// attribute. Ids are appended without comparing them with those already listed.
std::string _add_story_list(std::string_view dm_text, const std::vector<std::string>& story_selves)
{
    if (story_selves.empty())
        return std::string(dm_text);
    std::string addition, refs;
    for (const std::string& id : story_selves) {
        addition += (addition.empty() ? "" : " ") + id;
        refs += "\n\t<idPkg:Story src=\"Stories/Story_" + id + ".xml\" />";
    }

    std::string text(dm_text);
    const std::vector<Span> spreads = empty_spread_refs(text);
    if (!spreads.empty()) {
        text.insert(spreads.back().end, refs);
    } else if (const std::size_t end = text.find("</Document>"); end != std::string::npos) {
        // 11 is the length of "</Document>", which is written again after the references. With
        // neither a spread reference nor this tag, just the StoryList is changed.
        text.replace(end, 11, refs + "\n</Document>");
    }

    // The StoryList of the root tag, or a new first attribute.
    std::size_t pos = 0;
    while ((pos = find_open_tag(text, "Document", pos)) != std::string::npos) {
        const std::size_t gt = text.find('>', pos);
        const std::size_t limit = gt == std::string::npos ? text.size() : gt;
        auto m = find_attr(text, "StoryList", pos);
        // find_attr looks on from pos through the text, so a hit counts only if it begins before
        // this tag's ">"; otherwise it belongs to a later element.
        if (m && m->begin < limit) {
            const std::string old(strip_unicode_space(m->value));
            // "a b" with the new ids "c d" becomes "a b c d"; an empty list becomes just "c d",
            // without a leading space.
            std::string value = old.empty() ? addition : old + " " + addition;
            value = std::string(strip_unicode_space(value));
            return text.substr(0, m->value_begin) + value + text.substr(m->value_end);
        }
        pos += 1;
    }
    if (const std::size_t root = find_open_tag(text, "Document", 0); root != std::string::npos)
        text.insert(root + 9, " StoryList=\"" + addition + "\"");
    return text;
}

// Edits the entry in place. A template without this entry, or without a closed DocumentPreference
// tag in it, is left as it is with no error.
void _set_document_single_pages(EntryMap& raw, double page_w, double page_h)
{
    auto it = raw.find("Resources/Preferences.xml");
    if (it == raw.end())
        return;
    std::string& text = it->second;
    if (!core::is_valid_utf8(text))
        throw TemplateError("Resources/Preferences.xml шаблона не в кодировке UTF-8");
    const std::size_t at = find_open_tag(text, "DocumentPreference", 0);
    if (at == std::string::npos)
        return;
    const std::size_t gt = text.find('>', at);
    if (gt == std::string::npos)
        return;
    // The tag is cut out first so that replace_attr cannot reach attributes of the same name
    // elsewhere in the file.
    std::string tag = text.substr(at, gt + 1 - at);
    tag = replace_attr(tag, "FacingPages", "false");
    tag = replace_attr(tag, "PageWidth", _fmt_num(page_w));
    tag = replace_attr(tag, "PageHeight", _fmt_num(page_h));
    text = text.substr(0, at) + tag + text.substr(gt + 1);
}

namespace {

// The colour swatches of the graphic resources the document map lists.
std::set<std::string> template_colors(const Template& tpl)
{
    // Follows the map's Graphic references to their entries and collects the Self of the Color
    // tags there. A reference without an entry in the package is skipped.
    std::set<std::string> colors;
    const auto dm = tpl.raw().find("designmap.xml");
    if (dm == tpl.raw().end())
        return colors;
    for (std::string_view src : tag_attr_values(dm->second, "idPkg:Graphic", "src"))
        if (const auto graphic = tpl.raw().find(std::string(src)); graphic != tpl.raw().end())
            for (std::string_view self : tag_attr_values(graphic->second, "Color", "Self"))
                colors.emplace(self);
    return colors;
}

} // namespace

fs::path _build_idml(const fs::path& template_path, const std::vector<Json>& pages, const fs::path& photos_dir,
                     const fs::path& out_path, bool verbose, const std::vector<CoverSpread>& cover_spreads,
                     const std::optional<fs::path>& spread_template, const BuildProgress& progress)
{
    // The template is opened before the page check, so a template error is reported first even
    // when there are no pages.
    Template tpl(template_path);
    if (pages.empty())
        throw std::runtime_error("нет страниц для сборки");
    const std::optional<fs::path> spread_path = _resolve_spread_template(template_path, spread_template);
    if (!spread_path) {
        // Where it was looked for, as a full path: a relative one is taken in
        // the working folder, which is not always the templates' folder.
        const fs::path looked = spread_template && !spread_template->empty()
                                    ? *spread_template
                                    : template_path.parent_path() / "spreads.idml";
        std::error_code ec;
        const fs::path shown = fs::absolute(looked, ec);
        throw std::runtime_error("не найден spreads.idml (пустой шаблон разворота 406×203), искали: " +
                                 core::files::to_utf8(ec ? looked : shown));
    }
    // The spread template is a temporary destroyed at the end of this statement, so base must not
    // hold references into it.
    const SpreadBase base = _spread_base(Template(*spread_path));
    BuildStats stats;
    // Must be set before the spreads are made, as stats is handed to _make_spread_page_xml.
    stats.colors = template_colors(tpl);

    // The map's key order becomes the book order of the spreads. It holds pointers into pages,
    // which must stay unchanged meanwhile.
    std::map<std::int64_t, std::vector<const Json*>> wanted;
    for (const Json& p : pages)
        wanted[spread_number_of(p)].push_back(&p);

    EntryMap spreads_xml;
    std::vector<std::string> order;
    std::size_t i = 0;
    for (auto& [number, group] : wanted) {
        std::vector<std::pair<std::int64_t, const Json*>> keyed;
        for (const Json* p : group)
            keyed.emplace_back(page_index_of(*p), p);
        // Pages with the same index keep the order they had in the input.
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Json> sorted;
        for (const auto& [key, p] : keyed)
            sorted.push_back(*p);
        // Names use the running counter i, not the spread number, so gaps close up: spreads 0, 2
        // and 5 are built with i = 0, 1 and 2.
        const std::string self = _make_spread_self(static_cast<std::int64_t>(i));
        const std::string name = "Spreads/" + self + ".xml";
        spreads_xml[name] =
            _make_spread_page_xml(self, sorted, tpl, base, photos_dir, stats, static_cast<std::int64_t>(i) + 1);
        order.push_back(name);
        if (verbose) {
            std::string line = "  " + name + ": ";
            for (std::size_t k = 0; k < sorted.size(); ++k) {
                const std::string side = draft_text(member(sorted[k], "side"));
                line += (k ? ", " : "") + (side.empty() ? std::string("?") : side) + "<-tpl" +
                        core::values::to_text(member(sorted[k], "template")) + "(" +
                        std::to_string(frame_count(sorted[k])) + " фото)";
            }
            say_line(line);
        }
        ++i;
        if (progress)
            progress("spreads", i, wanted.size());
    }
    // Taken before the covers are merged, because order then grows and no longer counts the
    // interior spreads alone.
    const std::size_t interior = order.size();

    std::size_t frames = 0, empty_pages = 0;
    for (const Json& p : pages) {
        frames += frame_count(p);
        empty_pages += frame_count(p) == 0 ? 1 : 0;
    }
    core::log_line("idml", "разворотов: " + std::to_string(interior) + ", страниц: " + std::to_string(pages.size()) +
                               ", фото в book.json: " + std::to_string(frames) +
                               ", вставлено: " + std::to_string(stats.inserted) +
                               ", страниц без фреймов: " + std::to_string(empty_pages));
    // Both sides are signed, and the subtraction runs just when photos are missing, so the number
    // shown is positive.
    if (stats.inserted < static_cast<std::int64_t>(frames))
        warn("не вставлено фото: " + std::to_string(static_cast<std::int64_t>(frames) - stats.inserted) +
             " (файл не найден или frameIndex вне диапазона)");

    // Covers: each in front of the interior spread of its position; one
    // outside 0..N is not placed, not written and not counted.
    std::size_t placed_covers = 0;
    if (!cover_spreads.empty()) {
        std::map<std::int64_t, std::vector<const CoverSpread*>> by_position;
        for (const CoverSpread& c : cover_spreads)
            by_position[c.position].push_back(&c);
        std::vector<std::string> merged;
        // Runs one past the last interior spread: with 3 of them, position 0 is before the first
        // and position 3 behind the last. Covers sharing a position keep their given order.
        for (std::size_t pos = 0; pos <= interior; ++pos) {
            if (auto it = by_position.find(static_cast<std::int64_t>(pos)); it != by_position.end()) {
                for (const CoverSpread* c : it->second) {
                    // A cover's src must differ from the interior names, since this assignment
                    // would replace that spread's XML.
                    spreads_xml[c->src] = c->xml;
                    merged.push_back(c->src);
                    // Cover stories join those of the interior here, ahead of the collection of
                    // story_ids, so both kinds are registered and packed.
                    for (const auto& [id, story] : c->stories)
                        stats.stories[id] = story;
                    ++placed_covers;
                }
            }
            if (pos < interior)
                merged.push_back(order[pos]);
        }
        order = std::move(merged);
        if (verbose)
            core::log_line("cover", "разворотов обложки: " + std::to_string(cover_spreads.size()));
    }

    // A whole spread counts as one page of the document: 10 interior spreads and 1 placed cover
    // give a section length of 11.
    std::string dm =
        rebuild_designmap(tpl.raw().at("designmap.xml"), order, static_cast<std::int64_t>(interior + placed_covers));
    if (!order.empty()) {
        // The first spread of the merged order decides, so a leading cover supplies PageStart. The
        // views point into spreads_xml and must be used before its strings are moved out below.
        const std::vector<std::string_view> first = tag_attr_values(spreads_xml.at(order.front()), "Page", "Self", 1);
        if (!first.empty())
            dm = replace_attr(dm, "PageStart", first.front());
    }
    std::vector<std::string> story_ids;
    for (const auto& [id, story] : stats.stories)
        story_ids.push_back(id);
    if (!story_ids.empty())
        dm = _add_story_list(dm, story_ids);

    // Starts from a copy of all template entries. The template's own spreads stay in raw but are
    // left out of names, which keeps them out of the package.
    EntryMap raw = tpl.raw();
    for (auto& [name, xml] : spreads_xml)
        raw[name] = std::move(xml);
    // The story texts are moved out here; story_ids already holds its own copies of the ids for
    // the names below.
    for (auto& [id, story] : stats.stories)
        raw["Stories/Story_" + id + ".xml"] = std::move(story);
    _set_document_single_pages(raw, base.w, base.h);
    raw["designmap.xml"] = std::move(dm);

    std::vector<std::string> names;
    std::unordered_set<std::string> listed;
    for (const std::string& n : tpl.names()) {
        if (is_template_spread(n))
            continue;
        names.push_back(n);
        listed.insert(n);
    }
    // A generated spread that shares a name with a template spread is still added here, in book
    // order, since the template's one was not listed; raw already holds the new XML under that
    // name.
    for (const std::string& n : order)
        if (listed.insert(n).second)
            names.push_back(n);
    // A story name the template also lists may appear twice in names; write_idml writes the first
    // and skips the repeat, with the new text from raw.
    for (const std::string& id : story_ids)
        names.push_back("Stories/Story_" + id + ".xml");

    if (progress)
        progress("package", 0, 1);
    write_idml(out_path, names, raw);
    if (verbose) {
        core::log_line("idml", "страниц-разворотов=" + std::to_string(interior) + ", spread-файлов=" +
                                   std::to_string(order.size()) + ", вставлено фото=" + std::to_string(stats.inserted));
        core::log_line("idml", "готово: " + core::files::to_utf8(out_path));
    }
    return out_path;
}

} // namespace idml
