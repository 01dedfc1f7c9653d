/*
 * Builds the XML of one spread from draft page records and the template pages they name.
 * _make_spread_xml prepares the spread header, then has build_page produce a page head and a body
 * for each record: template items are shifted to the page's side, their backgrounds whitened,
 * photos injected and text frames appended. The ids of each built page are then salted before the
 * parts are joined, page heads first and bodies after them. A template page that cannot be found
 * is skipped with a warning, while a record without a usable template or page number throws.
 * Counters gather in the BuildStats passed down through the calls.
 */
#include "idml_generator/legacy_pages.h"

#include <cmath>
#include <stdexcept>

#include "core/values.h"
#include "idml_generator/book_reader.h"
#include "idml_generator/frame_injection.h"
#include "idml_generator/spread_page.h"
#include "idml_generator/warnings.h"
#include "idml_generator/xml_text.h"

namespace idml {
namespace {

namespace fs = std::filesystem;
using core::values::member;
using core::values::truthy;

// The scan resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

// Every \bStrokeWeight="[^"]*" given the value "0".
std::string zero_stroke_weights(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    // The source before copied is already in the output and pos is where the search resumes; the
    // untouched text between two hits is copied in one go.
    std::size_t copied = 0, pos = 0;
    while (auto m = find_attr(text, "StrokeWeight", pos)) {
        out.append(text, copied, m->value_begin - copied);
        out += "0";
        copied = m->value_end;
        pos = m->end;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

// In every BlendingSetting opening tag, the last \bOpacity="digits" (other
// than exactly "100") before the tag's ">" becomes "100".
std::string opaque_blending(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0, pos = 0;
    while ((pos = find_open_tag(text, "BlendingSetting", pos)) != std::string::npos) {
        const std::size_t gt = text.find('>', pos);
        // A tag without a closing bracket is taken to run to the end of the text.
        const std::size_t limit = gt == std::string::npos ? text.size() : gt;
        std::optional<AttrSpan> hit;
        std::size_t p = pos;
        while (auto m = find_attr(text, "Opacity", p)) {
            if (m->begin >= limit)
                break;
            const bool digits = !m->value.empty() && std::all_of(m->value.begin(), m->value.end(),
                                                                 [](char c) { return c >= '0' && c <= '9'; });
            // A value of 100 does not displace an earlier hit: in a tag with 40 and then 100, the
            // 40 is the one rewritten.
            if (digits && m->value != "100" && m->value_end <= limit)
                hit = m;
            p = m->begin + 1;
        }
        if (hit) {
            out.append(text, copied, hit->value_begin - copied);
            out += "100";
            copied = hit->value_end;
            pos = hit->end;
        } else {
            // Moving past the start of this tag keeps the next search from finding it again.
            pos += 1;
        }
    }
    out.append(text, copied, std::string::npos);
    return out;
}

std::string lstrip(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size() && is_ascii_space(s[i]))
        ++i;
    return std::string(s.substr(i));
}

bool ends_self_closing(std::string_view tag)
{
    while (!tag.empty() && is_ascii_space(tag.back()))
        tag.remove_suffix(1);
    return tag.ends_with("/>");
}

// The Links of the placed images carry their image's id and "_lnk", which
// the page's id renaming does not take (one suffix only): they get the
// page's salt here, so that two pages from one template page never share
// one. Nothing refers to a Link's id.
std::string salt_link_ids(const std::string& body, const std::string& salt)
{
    const std::string suffix = "_" + salt;
    std::string out;
    out.reserve(body.size() + 64);
    std::size_t copied = 0, pos = 0;
    while (auto m = find_attr(body, "Self", pos)) {
        // With the salt "sp1_3", "u7_lnk" becomes "u7_lnk_sp1_3". That no longer ends in "_lnk",
        // so a second pass would leave it alone.
        if (m->value.ends_with("_lnk") && !m->value.ends_with(suffix)) {
            out.append(body, copied, m->value_end - copied);
            out += suffix;
            copied = m->value_end;
        }
        pos = m->end;
    }
    out.append(body, copied, std::string::npos);
    return out;
}

} // namespace

std::string _make_white_backs(std::string_view xml_element)
{
    if (xml_element.empty())
        return {};
    std::string text(xml_element);
    for (const std::string& s : BACK_FILLS)
        text = replace_all(std::move(text), "FillColor=\"" + s + "\"", "FillColor=\"" + std::string(WHITE_FILL) + "\"");
    for (const std::string& s : BACK_STROKES)
        text = replace_all(std::move(text), "StrokeColor=\"" + s + "\"",
                           "StrokeColor=\"" + std::string(NONE_COLOR) + "\"");
    // The test covers the whole element: one uncoloured stroke, whether just replaced or there
    // from the start, sets every StrokeWeight in the element to 0. Passing items one at a time
    // keeps this from spreading to their neighbours.
    if (text.find("StrokeColor=\"" + std::string(NONE_COLOR) + "\"") != std::string::npos)
        text = zero_stroke_weights(text);
    return opaque_blending(text);
}

std::pair<double, double> _page_size(const TemplatePage& tpl_page)
{
    // The bounds run top, left, bottom, right, so the width comes from indices 3 and 1 and the
    // height from 2 and 0.
    const Bounds& b = tpl_page.geometric_bounds;
    const double w = std::fabs(b[3] - b[1]);
    const double h = std::fabs(b[2] - b[0]);
    // Written so that a NaN fails the comparison too and falls through to the square page sizes
    // below.
    if (w > 0 && h > 0)
        return {w, h};
    const double side = std::fabs(tpl_page.width);
    if (side > 0)
        return {side, side};
    return {LEGACY_PAGE_SIDE, LEGACY_PAGE_SIDE};
}

double _page_top_y(const TemplatePage& tpl_page)
{
    const double v = tpl_page.item_transform[5] + tpl_page.geometric_bounds[0];
    return std::isfinite(v) ? v : 0.0;
}

std::string _shift_item_x(const TemplateItem& item, double delta_x)
{
    // An item that is already in place is returned byte for byte, without its numbers being
    // reformatted.
    if (std::fabs(delta_x) < 1e-9)
        return item.original;
    const auto m = find_attr(item.head, "ItemTransform");
    if (!m)
        return item.original;
    // Only the fifth number, the horizontal translation, changes. It applies after the scale and
    // rotation, so the item moves along the page's x axis however it is turned.
    auto v = _floats(m->value);
    if (!v || v->size() != 6)
        return item.original;
    (*v)[4] += delta_x;
    std::string value;
    for (std::size_t i = 0; i < 6; ++i)
        value += (i ? " " : "") + _fmt_num((*v)[i]);
    std::string out = item.head.substr(0, m->value_begin) + value + item.head.substr(m->value_end);
    // The rest of the item is taken from the point where the head ends, which relies on head being
    // the leading part of original. The min keeps append from throwing when head is the longer
    // one.
    out.append(item.original, std::min(item.head.size(), item.original.size()), std::string::npos);
    return out;
}

std::optional<BuiltPage> build_page(const Template& tpl, const Json& page, std::int64_t target_index,
                                    std::string_view side, const fs::path& photos_dir, BuildStats& stats)
{
    const Json& template_id = member(page, "template");
    if (template_id.is_null())
        throw std::invalid_argument("у страницы нет шаблона (template)");
    std::optional<TemplatePage> tp;
    // A string id is looked up as text, even when it consists of digits; other values must convert
    // to an integer.
    if (template_id.is_string())
        tp = tpl.extract_page(std::string_view(template_id.get_ref<const std::string&>()));
    else if (auto n = _as_int(template_id))
        tp = tpl.extract_page(*n);
    else
        throw std::invalid_argument("номер шаблона страницы не число: " + core::values::to_text(template_id));
    if (!tp) {
        warn("шаблон страницы " + core::values::to_text(template_id) + " не найден");
        return std::nullopt;
    }

    std::string head = replace_attr(tp->page_tag, "Name", std::to_string(target_index));
    const auto [W, H] = _page_size(*tp);
    const bool left = side == "left";
    // The left page spans x from -W to 0 and the right one from 0 to W, so the two meet at the
    // spine, x = 0.
    const double target_x0 = left ? -W : 0.0;
    const std::string transform =
        left ? "1 0 0 1 " + _fmt_num(-W) + " " + _fmt_num(-H / 2.0) : "1 0 0 1 0 " + _fmt_num(-H / 2.0);
    head = replace_attr(head, "ItemTransform", transform);
    // A self-closing Page tag has neither content nor an end tag to add.
    if (!ends_self_closing(head))
        head += tp->page_inner + "</Page>";

    const double native_x0 = tp->x0;
    // For a template page at x0 = 0 that goes to the left with W = 600, delta_x is -600, and an
    // item at 100 ends up at -500.
    const double delta_x = target_x0 - native_x0;
    // Items are shifted in x only, so the area passed on to texts and photos keeps the template
    // page's own top.
    const PageArea page_geo{native_x0 + delta_x, _page_top_y(*tp), W, H};
    const std::string texts = _build_text_frames(member(page, "texts"), page_geo, stats);

    BuiltPage built;
    built.head = std::move(head);
    built.used_src = tp->src;
    const Json& files = member(page, "files");
    // Template items are carried over only when the record has files; otherwise the body is the
    // text frames alone.
    if (!tp->items.empty() && truthy(files)) {
        std::string original_items;
        for (std::size_t i = 0; i < tp->items.size(); ++i) {
            if (i)
                original_items += '\n';
            // Whitening comes before the photos are injected, so it cannot alter the attributes of
            // the placed images.
            original_items += _make_white_backs(_shift_item_x(tp->items[i], delta_x));
        }
        built.body =
            _inject_images(original_items, files, photos_dir, stats, member(page, "frameOverrides"), page_geo) + texts;
    } else {
        built.body = texts;
    }
    return built;
}

std::pair<std::string, std::vector<std::string>> _make_spread_xml(std::string_view spread_self,
                                                                  const std::vector<Json>& pages, const Template& tpl,
                                                                  const fs::path& photos_dir, BuildStats& stats)
{
    std::string header;
    if (pages.size() == 1) {
        // The borrowed header still describes the donor spread, so its id, page count, binding
        // location and transform are all overwritten below.
        const auto donor = tpl.single_page_spread().second;
        header = donor && !donor->empty() ? *donor : _spread_header(true, spread_self, "1 0 0 1 0 0");
        header = replace_attr(header, "Self", spread_self);
        header = replace_attr_digits(header, "PageCount", "1");
        header = replace_attr_digits(header, "BindingLocation", "0");
        header = replace_attr(header, "ItemTransform", "1 0 0 1 0 0");
    } else {
        header = _spread_header(false, spread_self, "1 0 0 1 0 0");
    }

    std::vector<BuiltPage> built_pages;
    std::vector<std::string> used_src;
    for (std::size_t idx = 0; idx < pages.size(); ++idx) {
        const Json& rec = pages[idx];
        const auto page_index = _as_int(member(rec, "pageIndex"));
        if (!page_index)
            throw std::invalid_argument("у страницы нет номера (pageIndex)");
        // The side follows the position in pages, not the page number: a lone page goes left, and
        // a second page stays right even if the first was skipped.
        std::optional<BuiltPage> built =
            build_page(tpl, rec, *page_index, idx == 0 ? "left" : "right", photos_dir, stats);
        if (!built)
            continue;
        // Combining spread id and page number keeps ids apart when one template page is used for
        // several pages.
        const std::string salt = std::string(spread_self) + "_" + std::to_string(*page_index);
        auto [head, body] = _dedupe_self(built->head, built->body, salt);
        built->head = std::move(head);
        built->body = salt_link_ids(body, salt);
        // Pushed together with the built page, so entry k names the source of the k-th page
        // actually built and skipped pages leave no gap.
        used_src.push_back(built->used_src);
        built_pages.push_back(std::move(*built));
    }

    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<idPkg:Spread xmlns:idPkg=\"" +
                       std::string(IDPKG_NAMESPACE) + "\" DOMVersion=\"20.4\">\r\n" + header;
    for (const BuiltPage& p : built_pages)
        text += "\r\n\t\t" + p.head;
    text += "\r\n";
    // An empty body adds no line, and stripping its leading whitespace keeps the indentation the
    // same whether it starts with items or with texts.
    for (const BuiltPage& p : built_pages)
        if (!p.body.empty())
            text += "\t\t" + lstrip(p.body) + "\r\n";
    text += SPREAD_TAIL;
    return {std::move(text), std::move(used_src)};
}

} // namespace idml
