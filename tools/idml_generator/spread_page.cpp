/*
 * Turns the page records of one spread into the XML of an IDML spread. The geometry and tags come
 * from page 1 of the spread template, and the photo frames are shaped after a donor rectangle of
 * the main template. Draft positions are percentages of a page area; they become points, each
 * photo is fitted into its frame, and text frames follow the photos of their page. At the end, ids
 * taken from templates get the spread's id as a suffix, so repeated use of one template doesn't
 * repeat ids. Frame numbers and counts run on in the BuildStats passed in.
 */
#include "idml_generator/spread_page.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "core/file_ops.h"
#include "core/values.h"
#include "idml_generator/book_reader.h"
#include "idml_generator/draft_values.h"
#include "idml_generator/image_fit.h"
#include "idml_generator/photo_frame.h"
#include "idml_generator/template_geometry.h"
#include "idml_generator/warnings.h"
#include "idml_generator/xml_text.h"

namespace idml {
namespace {

namespace fs = std::filesystem;
using core::values::member;
using core::values::truthy;

// Lower case only. This keeps the generated ids such as "uF12" out of the renaming, because "F" is
// not accepted here.
bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Length of "u" and lower-case hex digits at the start of `s` (0 when none).
std::size_t local_id_core(std::string_view s)
{
    if (s.size() < 2 || s[0] != 'u' || !is_hex_digit(s[1]))
        return 0;
    std::size_t i = 2;
    while (i < s.size() && is_hex_digit(s[i]))
        ++i;
    return i;
}

// u[0-9a-f]+ followed by `max_groups` (or any number, when negative) groups
// of "_" and lower-case letters, the whole text.
bool is_local_id(std::string_view s, int max_groups)
{
    // "u1a" has no group, "u1a_lnk" has one and "u1a_img_lnk" two. A digit or capital after the
    // underscore fails, so an id that already has a suffix like "_spreadNew3" no longer counts as
    // local.
    std::size_t i = local_id_core(s);
    if (i == 0)
        return false;
    int groups = 0;
    while (i < s.size()) {
        if (s[i] != '_' || i + 1 >= s.size() || !(s[i + 1] >= 'a' && s[i + 1] <= 'z'))
            return false;
        ++i;
        while (i < s.size() && s[i] >= 'a' && s[i] <= 'z')
            ++i;
        ++groups;
    }
    return max_groups < 0 || groups <= max_groups;
}

// Every value of a Self attribute in the text, in order.
std::vector<std::string_view> self_values(std::string_view text)
{
    // The results are views into the text passed in, which must outlive them.
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (auto m = find_attr(text, "Self", pos)) {
        out.push_back(m->value);
        pos = m->end;
    }
    return out;
}

// An explicit side wins; otherwise the page number decides, odd for left and even for right. A
// missing or empty number counts as 1 and so gives left.
std::string side_of(const Json& page, bool cross)
{
    if (cross)
        return "spread";
    const Json& side = member(page, "side");
    if (side == "left" || side == "right")
        return side.get<std::string>();
    const Json& index = member(page, "pageIndex");
    std::int64_t n = 1;
    if (truthy(index)) {
        auto v = _as_int(index);
        if (!v)
            throw std::invalid_argument("pageIndex не целое число: " + core::values::to_text(index));
        n = *v;
    }
    // Compared with 0 and not with 1, because in C++ the remainder of a negative odd number is -1.
    return n % 2 != 0 ? "left" : "right";
}

// The optional placement numbers of a frame: a missing or empty value gives
// `missing`; one that is not a finite number gives nullopt.
std::optional<double> placement_number(const Json& value, double missing)
{
    // Separates "not given", which yields the default, from "given but unusable", which yields
    // nullopt, so callers can choose what to drop.
    auto v = draft_number(value, missing);
    if (v && !std::isfinite(*v))
        return std::nullopt;
    return v;
}

// Places one frame entry; appends its frame to `body` or writes why not.
void place_frame(const Json& f, double origin_x, double span, const SpreadBase& base, Template& tpl,
                 const fs::path& photos_dir, BuildStats& stats, std::vector<std::string>& body)
{
    if (!f.is_object())
        throw std::invalid_argument("кадр разворота — не объект");
    const std::string filename = draft_text(member(f, "filename"));
    std::optional<double> g[4];
    const char* keys[] = {"x", "y", "w", "h"};
    // A missing coordinate counts as 0, so a frame without a width is not reported as lacking
    // geometry but ends at the size check below, without a warning.
    for (int k = 0; k < 4; ++k)
        g[k] = draft_number(member(f, keys[k]), 0.0);
    // A value that is no finite number would make no frame either.
    for (auto& v : g)
        if (v && !std::isfinite(*v))
            v.reset();
    if (!g[0] || !g[1] || !g[2] || !g[3]) {
        warn("кадр без геометрии: " + filename);
        return;
    }
    // Percentages refer to the span horizontally and to the base height vertically. With origin 0
    // and a span of 600, x=10 and w=50 give a left edge at 60 and a width of 300.
    const double fx = origin_x + *g[0] / 100.0 * span;
    const double fy = base.y0 + *g[1] / 100.0 * base.h;
    const double fw = *g[2] / 100.0 * span;
    const double fh = *g[3] / 100.0 * base.h;
    if (fw <= 0 || fh <= 0)
        return;

    // Only a JSON true sets this; a number or a string under the key leaves it false.
    const bool trusted = member(f, ABS_PATH_FROM_VIGNETTE) == true;
    std::optional<fs::path> photo = draft_photo(photos_dir, member(f, "absPath"), member(f, "filename"), trusted);
    if (!photo) {
        warn("нет файла фото: " + filename + frame_book_note(f));
        return;
    }
    const PhotoInfo info = photo_info(*photo);
    if (!info.size) {
        warn("не прочитан размер фото: " + core::files::to_utf8(*photo));
        return;
    }
    const double width = info.size->width, height = info.size->height;
    const int turn = exif_turn(info.orientation);

    const Json& image_value = member(f, "image");
    static const Json empty_object = Json::object();
    if (truthy(image_value) && !image_value.is_object())
        throw std::invalid_argument("«image» кадра — не объект");
    // Both branches are lasting objects, so the reference copies nothing; the static empty object
    // makes every lookup below find its default.
    const Json& image = truthy(image_value) ? image_value : empty_object;
    FitOptions fit;
    // An unusable scale and a scale of 0 both fall back to 1, as a factor of 0 would shrink the
    // photo to nothing.
    fit.photo_scale = placement_number(member(image, "scale"), 1.0).value_or(1.0);
    if (fit.photo_scale == 0)
        fit.photo_scale = 1.0;
    auto pan_x = placement_number(member(image, "offsetX"), 0.0);
    auto pan_y = placement_number(member(image, "offsetY"), 0.0);
    // The offsets are taken as a pair: if one is unusable, both keep the defaults of FitOptions.
    if (pan_x && pan_y) {
        fit.pan_pct_x = *pan_x;
        fit.pan_pct_y = *pan_y;
    }
    auto photo_rot = placement_number(member(f, "rotation"), 0.0);
    auto frame_rot = placement_number(member(f, "frameRotation"), 0.0);
    // One unusable angle cancels both, so a frame is never turned on the strength of half its
    // data.
    if (!photo_rot || !frame_rot)
        photo_rot = frame_rot = 0.0;
    fit.photo_rotation = *photo_rot;
    fit.exif_rotation = turn;
    // The frame's own angle goes into the Rectangle's transform further down. The image is a child
    // of that Rectangle and turns with it, so adding the angle here would apply it twice.
    fit.frame_rot = 0.0;
    const std::string transform = _fit_transform(fw, fh, width, height, "", fit).transform;

    // The size read is the one displayed, while the image block needs the picture as stored. A
    // photo shown as 3000 x 4000 with a quarter turn is stored as 4000 x 3000, so the sides are
    // exchanged back.
    const bool swapped = turn == 90 || turn == 270;
    const double raw_w = swapped ? height : width;
    const double raw_h = swapped ? width : height;

    // Ids are "uF1", "uF1_img" and "uF1_img_lnk". The renaming step doesn't touch them, so their
    // uniqueness rests on the same BuildStats being used for all spreads of a package.
    stats.frame_seq += 1;
    const std::string frame_self = "uF" + std::to_string(stats.frame_seq);
    const std::string image_self = frame_self + "_img";
    const std::string block =
        _image_block(image_self, _file_uri_to_indesign(*photo), raw_w, raw_h, transform, _cover_image_format(*photo));
    body.push_back(_make_photo_frame_xml(tpl, fx, fy, fw, fh, *frame_rot, block, frame_self));
    stats.inserted += 1;
}

} // namespace

// A given path that is no regular file yields nothing; the file beside the main template is tried
// only when no path was given. The error code keeps file-system errors from throwing.
std::optional<fs::path> _resolve_spread_template(const fs::path& template_path,
                                                 const std::optional<fs::path>& spread_template)
{
    fs::path candidate =
        spread_template && !spread_template->empty() ? *spread_template : template_path.parent_path() / "spreads.idml";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec))
        return candidate;
    return std::nullopt;
}

// The values are only a starting point: the page builder later overwrites Self, ItemTransform,
// PageCount and BindingLocation for each spread.
std::string _spread_header(bool single_page, std::string_view spread_self, std::string_view /*item_transform*/)
{
    // Only the one-page start tag is ever asked for; a multi-page one differs
    // in its page count and binding.
    return "<Spread Self=\"" + std::string(spread_self) +
           "\" FlattenerOverride=\"Default\" SpreadHidden=\"false\" AllowPageShuffle=\"true\" "
           "ItemTransform=\"1 0 0 1 0 0\" ShowMasterItems=\"true\" PageCount=\"" +
           (single_page ? "1" : "2") + "\" BindingLocation=\"" + (single_page ? "0" : "1") +
           "\" PageTransitionType=\"None\" PageTransitionDirection=\"NotApplicable\" "
           "PageTransitionDuration=\"Medium\">";
}

// Reads what all spreads share, so one call serves many spreads. The single template page stands
// for the whole spread, and the page builder halves its width for left and right pages.
SpreadBase _spread_base(const Template& spread_tpl)
{
    std::optional<TemplatePage> page = spread_tpl.extract_page(1);
    if (!page)
        throw std::runtime_error("spreads.idml: нет страницы 1");
    const std::string text = spread_tpl.spread_text(page->src);
    const std::vector<SpreadPage> pages = _spread_pages(text);
    auto entry = std::find_if(pages.begin(), pages.end(), [](const SpreadPage& p) { return p.page_id == 1; });
    if (entry == pages.end())
        throw std::runtime_error("spreads.idml: не прочитана геометрия страницы 1");
    const Transform& m = entry->tf;
    const Bounds& b = entry->geom; // top, left, bottom, right

    SpreadBase base;
    try {
        auto [src, head] = spread_tpl.single_page_spread();
        if (head && !head->empty())
            base.header = *head;
    } catch (const std::exception&) {
        // The fixed start tag below stands in: the template's own one is only
        // preferred, never needed.
        base.header.clear();
    }
    if (base.header.empty())
        base.header = _spread_header(true, "spreadNew", "1 0 0 1 0 0");
    base.page_tag = page->page_tag;
    base.page_inner = page->page_inner;
    // The x origin is the matrix's horizontal shift alone, while the y origin is the top left
    // corner carried through the whole matrix. With bounds 0 0 600 1200 and the matrix 1 0 0 1
    // -600 -300, the origin is (-600,-300), the width 1200 and the height 600.
    base.x0 = m[4];
    base.y0 = _apply({b[1], b[0]}, m).y;
    base.w = entry->x_max - entry->x_min;
    base.h = std::abs(b[2] - b[0]);
    return base;
}

std::string _make_spread_self(std::int64_t i)
{
    // The result also serves as the suffix for renamed ids, so different numbers keep the ids of
    // different spreads apart.
    return "spreadNew" + std::to_string(i);
}

// The first graphic rectangle on page 1 is the donor. Its head is stored in the template, so the
// page is searched once and later frames reuse it; this is why the template is not const.
std::string _donor_rect_head(Template& tpl)
{
    if (const auto& kept = tpl.donor_rect_head(); kept && !kept->empty())
        return *kept;
    std::optional<TemplatePage> page = tpl.extract_page(1);
    if (page) {
        for (const TemplateItem& item : page->items) {
            if (item.tag == "Rectangle" && item.head.find("ContentType=\"GraphicType\"") != std::string::npos) {
                tpl.set_donor_rect_head(item.head);
                return item.head;
            }
        }
    }
    throw std::runtime_error("в template_21x21.idml нет прямоугольника-донора");
}

// Appends "_" and the salt to template ids and to the quoted values that refer to them. With the
// salt "spreadNew3", Self="u1a" becomes "u1a_spreadNew3", and so does any attribute in the body
// whose whole value is "u1a". An empty salt or no fitting id returns both texts unchanged.
std::pair<std::string, std::string> _dedupe_self(std::string_view head, std::string_view body, std::string_view salt)
{
    if (salt.empty())
        return {std::string(head), std::string(body)};

    std::set<std::string, std::less<>> ids;
    for (std::string_view v : self_values(body))
        if (is_local_id(v, 1))
            ids.emplace(v);
    // The head adds at most one id, the first that fits, so that references to it from the body
    // get the same suffix.
    for (std::string_view v : self_values(head)) {
        if (is_local_id(v, 1)) {
            ids.emplace(v);
            break;
        }
    }
    if (ids.empty())
        return {std::string(head), std::string(body)};
    const std::string suffix = "_" + std::string(salt);

    // Body: every quoted value that is a renamed id, whichever attribute
    // holds it.
    std::string new_body;
    new_body.reserve(body.size() + 64);
    std::size_t copied = 0, i = 0;
    while ((i = body.find('"', i)) != std::string_view::npos) {
        const std::size_t close = body.find('"', i + 1);
        if (close == std::string_view::npos)
            break;
        const std::string_view value = body.substr(i + 1, close - i - 1);
        // Only one quote is passed over here, so the closing quote is tried next as an opening
        // one. The scan therefore finds ids without having to know which quotes belong together.
        if (!is_local_id(value, -1)) {
            i += 1;
            continue;
        }
        if (ids.contains(value)) {
            // Copies up to but not including the closing quote, then adds the suffix; the quote
            // itself goes out with the next piece or with the tail.
            new_body.append(body.substr(copied, close - copied));
            new_body.append(suffix);
            copied = close;
        }
        i = close + 1;
    }
    new_body.append(body.substr(copied));

    // Head: its first Self alone.
    std::string new_head(head);
    if (auto m = find_attr(head, "Self"); m && ids.contains(m->value)) {
        new_head = std::string(head.substr(0, m->value_end)) + suffix + std::string(head.substr(m->value_end));
    }
    return {std::move(new_head), std::move(new_body)};
}

// Each spread is written as a single IDML page holding both album pages, which is why PageCount is
// forced to 1. The id passed in names the spread and also salts the template ids inside it.
std::string _make_spread_page_xml(std::string_view spread_self, const std::vector<Json>& pages, Template& tpl,
                                  const SpreadBase& base, const fs::path& photos_dir, BuildStats& stats,
                                  std::int64_t page_no)
{
    std::string header = replace_attr(base.header, "Self", _xml_attr(spread_self));
    header = replace_attr(header, "ItemTransform", "1 0 0 1 0 0");
    header = replace_attr_digits(header, "PageCount", "1");
    header = replace_attr_digits(header, "BindingLocation", "1");

    const std::string page_tag = replace_attr(base.page_tag, "Name", std::to_string(page_no));
    std::string page_xml;
    // Trailing white space is ignored only for this test. A self-closing page tag is complete as
    // it stands; appending the inner part and "</Page>" to it would break the XML.
    std::string_view trimmed = page_tag;
    while (!trimmed.empty() && is_ascii_space(trimmed.back()))
        trimmed.remove_suffix(1);
    if (trimmed.ends_with("/>"))
        page_xml = page_tag;
    else
        page_xml = page_tag + base.page_inner + "</Page>";

    const double W = base.w, H = base.h, x0 = base.x0, y0 = base.y0;
    const double half = W / 2.0;
    std::vector<std::string> body;
    for (const Json& p : pages) {
        if (!p.is_object())
            throw std::invalid_argument("страница разворота — не объект");
        const bool cross = truthy(member(p, "crossPage")) || member(p, "side") == "spread";
        const std::string side = side_of(p, cross);
        // With a base width of 1200, a left page starts at x0 and a right page at x0 + 600, each
        // spanning 600, while a page across the spread starts at x0 and spans 1200.
        const double offset = cross || side == "left" ? 0.0 : half;
        const double span = cross ? W : half;
        const Json& files = member(p, "files");
        // A "files" value that is not an array is passed over, so such a page may still contribute
        // its texts.
        if (truthy(files) && files.is_array())
            for (const Json& f : files)
                place_frame(f, x0 + offset, span, base, tpl, photos_dir, stats, body);
        std::string texts = _build_text_frames(member(p, "texts"), PageArea{x0 + offset, y0, span, H}, stats);
        if (!texts.empty())
            body.push_back(std::move(texts));
    }

    std::string body_text;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (i)
            body_text += "\n";
        body_text += body[i];
    }
    // Runs once the body is complete, because an id in one item may be referred to from another.
    // The spread's start tag is left out, as it already carries its own new id.
    auto [head_out, body_out] = _dedupe_self(page_xml, body_text, spread_self);

    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
    out += "<idPkg:Spread xmlns:idPkg=\"" + std::string(IDPKG_NAMESPACE) + "\" DOMVersion=\"20.4\">\r\n";
    out += header;
    out += "\r\n\t\t";
    out += head_out;
    out += "\r\n";
    out += body_out;
    out += "\r\n";
    // The constant tail closes the elements opened above, so nothing may be added to the spread
    // after it.
    out += SPREAD_TAIL;
    return out;
}

} // namespace idml
