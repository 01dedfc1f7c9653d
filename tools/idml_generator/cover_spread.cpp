/*
 * Builds a cover spread by editing the template's spread XML as plain text. _build_cover_spread
 * measures the rectangles of page 1, splits them into one full-page artwork window and smaller
 * photo windows, and collects the replacement texts with offsets into the text as it was read.
 * Those offsets hold only until the first replacement is made, so the later steps (spread
 * attributes, page name, id suffixes, note) search the changed text afresh. The note goes in last
 * because its ids already carry the book's index and must not get the suffix as well. CoverStats
 * runs through all of this and also takes the note's story out to the caller.
 */
#include "idml_generator/cover_spread.h"

#include <algorithm>
#include <set>

#include "core/file_ops.h"
#include "core/log.h"
#include "core/values.h"
#include "idml_generator/draft_values.h"
#include "idml_generator/image_fit.h"
#include "idml_generator/photo_frame.h"
#include "idml_generator/template_geometry.h"
#include "idml_generator/template_package.h"
#include "idml_generator/warnings.h"
#include "idml_generator/xml_text.h"

namespace idml {
namespace {

namespace fs = std::filesystem;
using core::values::member;

// A rectangle of the template: start and end are byte offsets into the spread text before any
// edit, so a Window must not be used to cut the text once the edits have been applied.
struct Window {
    std::size_t start = 0;
    std::size_t end = 0;
    double x = 0; // relative to the page's left edge
    bool full = false;
};

// A pending replacement of the bytes [start, end); both offsets refer to the text before any edit,
// which is why the edits are gathered first and applied together.
struct Edit {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string text;
};

// The span of the first <Spread ...> start tag, or nullopt.
std::optional<std::pair<std::size_t, std::size_t>> spread_tag(std::string_view text)
{
    const std::size_t at = find_open_tag(text, "Spread", 0);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::size_t gt = text.find('>', at);
    if (gt == std::string_view::npos)
        return std::nullopt;
    // The second value is one past the ">", so it is both the end of the tag and the place where
    // the spread's content starts, as suffix_ids needs it.
    return std::pair{at, gt + 1};
}

// Gives the first Page start tag that has a Name attribute that name.
std::string rename_first_page(std::string text, std::string_view name)
{
    std::size_t pos = 0;
    while ((pos = find_open_tag(text, "Page", pos)) != std::string::npos) {
        const std::size_t gt = text.find('>', pos);
        const std::size_t limit = gt == std::string::npos ? text.size() : gt;
        // The last Name=" of the tag, as the greedy pattern takes it.
        std::optional<AttrSpan> last;
        std::size_t from = pos;
        while (auto m = find_attr(text, "Name", from)) {
            // find_attr does not stop at the end of the tag, so a match at or past the limit
            // belongs to a later element.
            if (m->begin >= limit)
                break;
            last = m;
            from = m->begin + 1;
        }
        if (last)
            return text.substr(0, last->value_begin) + std::string(name) + text.substr(last->value_end);
        // A Page tag without a Name is passed over and the next one is tried; if none has a Name,
        // the text comes back unchanged.
        pos += 1;
    }
    return text;
}

// Every attribute value after `from` that equals a Self defined after `from`
// gets `suffix`: the defining Self and every reference to it.
std::string suffix_ids(const std::string& text, std::size_t from, const std::string& suffix)
{
    // The ids are collected in a pass of their own because a reference may stand before the
    // element that defines it. The transparent comparison lets the second pass look up a view
    // without building a string.
    std::set<std::string, std::less<>> ids;
    std::size_t pos = from;
    while (auto m = find_attr(text, "Self", pos, true)) {
        ids.emplace(m->value);
        pos = m->end;
    }
    if (ids.empty())
        return text;
    std::string out = text.substr(0, from);
    // Everything before `copied` is already in `out`; `i` runs ahead of it, so values that need no
    // suffix are carried over together with the next copy.
    std::size_t copied = from, i = from;
    while ((i = text.find("=\"", i)) != std::string::npos) {
        const std::size_t vb = i + 2;
        const std::size_t ve = text.find('"', vb);
        if (ve == std::string::npos)
            break;
        // A word byte before the "=" marks the end of an attribute name. The value must equal an
        // id as a whole: with the id "u1" the value "u12" stays as it is.
        const bool attribute = i > 0 && is_word_byte(static_cast<unsigned char>(text[i - 1]));
        if (attribute && ids.contains(std::string_view(text).substr(vb, ve - vb))) {
            // Copies up to the closing quote, which is left for the next copy, so that the suffix
            // lands inside the quotes.
            out.append(text, copied, ve - copied);
            out += suffix;
            copied = ve;
        }
        i = ve + 1;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

// The first ItemLayer="..." value with at least one character, anywhere.
std::string first_layer(std::string_view text)
{
    auto m = find_attr(text, "ItemLayer", 0, true, false);
    return m ? std::string(m->value) : std::string();
}

// Start of the first "</Spread>", white space, "</idPkg:Spread>".
std::size_t spread_close(std::string_view text)
{
    static constexpr std::string_view close = "</Spread>";
    static constexpr std::string_view outer = "</idPkg:Spread>";
    std::size_t pos = 0;
    while ((pos = text.find(close, pos)) != std::string_view::npos) {
        std::size_t i = pos + close.size();
        while (i < text.size() && is_ascii_space(text[i]))
            ++i;
        // A "</Spread>" counts only when nothing but white space parts it from the wrapper's end
        // tag; otherwise the search goes on one byte further.
        if (text.substr(i).starts_with(outer))
            return pos;
        pos += 1;
    }
    return std::string_view::npos;
}

} // namespace

// Carries each anchor through the rectangle's own ItemTransform before taking the extremes, so a
// turned rectangle gets the upright box around its real corners.
std::optional<Box> _cover_rect_bbox(std::string_view head, std::string_view inner)
{
    const Transform m = item_transform_of(head);
    const std::vector<Point> anchors = usable_anchors(inner);
    if (anchors.empty())
        return std::nullopt;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // The first point sets all four limits; starting from the zeros instead would stretch the box
    // to the spread's origin.
    bool first = true;
    for (Point p : anchors) {
        const Point q = _apply(p, m);
        x0 = first ? q.x : std::min(x0, q.x);
        y0 = first ? q.y : std::min(y0, q.y);
        x1 = first ? q.x : std::max(x1, q.x);
        y1 = first ? q.y : std::max(y1, q.y);
        first = false;
    }
    return Box{x0, y0, x1 - x0, y1 - y0};
}

// Cuts the rectangle at its first ">" and its last "</Rectangle>", so elements nested inside stay
// whole. Each failure returns the input text and leaves stats.inserted alone; _build_cover_spread
// compares that counter before and after to learn whether the image was placed.
std::string _insert_cover_image(std::string_view rect_xml, const fs::path& photo, std::string_view image_self,
                                CoverStats& stats)
{
    static constexpr std::string_view close = "</Rectangle>";
    const std::size_t gt = rect_xml.find('>');
    const std::size_t last = rect_xml.rfind(close);
    // The last test also keeps the length computed for `inner` from wrapping below zero.
    if (gt == std::string_view::npos || last == std::string_view::npos || last < gt + 1)
        return std::string(rect_xml);
    const std::string_view head = rect_xml.substr(0, gt + 1);
    const std::string_view inner = rect_xml.substr(gt + 1, last - gt - 1);

    const Size frame = _frame_size(inner);
    if (frame.width <= 0 || frame.height <= 0) {
        warn("обложка: пустая геометрия фрейма " + std::string(image_self));
        return std::string(rect_xml);
    }
    const PhotoInfo info = photo_info(photo);
    if (!info.size) {
        warn("обложка: не удалось прочитать размер " + core::files::to_utf8(photo));
        return std::string(rect_xml);
    }
    const int turn = exif_turn(info.orientation);
    const Point origin = _frame_origin(inner);
    FitOptions fit;
    fit.exif_rotation = turn;
    fit.origin_x = origin.x;
    fit.origin_y = origin.y;
    const double width = info.size->width, height = info.size->height;
    const std::string transform = _fit_transform(frame.width, frame.height, width, height, head, fit).transform;
    // After a quarter turn the image block takes the sides as they look when upright: a 4000 x
    // 3000 file with a turn of 90 is written as 3000 x 4000. _fit_transform gets the unswapped
    // sides, as it is told the turn separately.
    const bool swapped = turn == 90 || turn == 270;
    const std::string block = _image_block(image_self, _file_uri_to_indesign(photo), swapped ? height : width,
                                           swapped ? width : height, transform, _cover_image_format(photo));
    stats.inserted += 1;
    std::string out(head);
    out += inner;
    out += block;
    out += close;
    return out;
}

std::optional<CoverSpreadResult> _build_cover_spread(const fs::path& cover_template, const CoverData& cover_data,
                                                     std::int64_t index, bool verbose)
{
    const Template tpl(cover_template);
    const std::optional<TemplatePage> page = tpl.extract_page(1);
    if (!page) {
        warn("cover.idml: нет страницы 1");
        return std::nullopt;
    }
    std::string text = tpl.spread_text(page->src);
    const std::vector<SpreadPage> pages = _spread_pages(text);
    // The geometry must come from the entry of page 1 itself, since _spread_pages returns a list
    // for the whole spread text.
    auto entry = std::find_if(pages.begin(), pages.end(), [](const SpreadPage& p) { return p.page_id == 1; });
    if (entry == pages.end()) {
        warn("cover.idml: не прочитана геометрия страницы 1");
        return std::nullopt;
    }
    const double x0 = entry->x_min;
    const double W = entry->x_max - entry->x_min;
    // geom is ordered top, left, bottom, right, so geom[1] is passed as x and geom[0] as y. The
    // result is the page's top in spread coordinates, which places the note.
    const double y0 = _apply({entry->geom[1], entry->geom[0]}, entry->tf).y;
    const double H = std::abs(entry->geom[2] - entry->geom[0]);

    std::vector<Window> windows;
    for (const ElementRange& r : _iter_elements(text, "Rectangle")) {
        const std::optional<Box> box = _cover_rect_bbox(r.open_tag, r.inner);
        if (!box)
            continue;
        // Only the size decides what is full, not the position: on a 600 x 400 page a 596 x 398
        // rectangle is full, and so is a larger one that runs into the bleed.
        windows.push_back({r.start_open, r.end_after_close, box->x - x0, box->w >= 0.99 * W && box->h >= 0.99 * H});
    }
    if (windows.empty()) {
        warn("cover.idml: не найдено ни одного прямоугольника");
        return std::nullopt;
    }

    const std::string i = std::to_string(index);
    // These pointers refer to elements of `windows`, so nothing may be added to that vector from
    // here on; growth could move its elements.
    const Window* art_window = nullptr;
    std::vector<const Window*> photo_windows;
    for (const Window& w : windows) {
        if (w.full) {
            // The first full-size rectangle in document order takes the artwork; further ones
            // receive no image.
            if (!art_window)
                art_window = &w;
        } else {
            photo_windows.push_back(&w);
        }
    }
    // Left to right by the left edge; rectangles with the same x keep their document order, so the
    // choice of window does not vary between runs.
    std::stable_sort(photo_windows.begin(), photo_windows.end(),
                     [](const Window* a, const Window* b) { return a->x < b->x; });

    CoverStats stats;
    std::vector<Edit> edits;
    // Reads the rectangle from the still unedited text and only queues the result. An image that
    // could not be placed queues the rectangle's own text, which changes nothing when applied.
    auto place = [&](const Window& w, const fs::path& photo, const std::string& image_self) {
        const std::string_view rect = std::string_view(text).substr(w.start, w.end - w.start);
        const std::int64_t before = stats.inserted;
        edits.push_back({w.start, w.end, _insert_cover_image(rect, photo, image_self, stats)});
        return stats.inserted > before;
    };
    bool art_placed = false;
    if (art_window && cover_data.art)
        art_placed = place(*art_window, *cover_data.art, "cover" + i + "_art");
    const std::pair<const char*, const std::optional<fs::path>*> sides[] = {{"left", &cover_data.left},
                                                                            {"right", &cover_data.right}};
    // The side's index is also the window's index, whether or not the other photo is given: a
    // right photo alone goes into the second window, and with a single window it is reported and
    // left out.
    for (std::size_t k = 0; k < 2; ++k) {
        const auto& [side, photo] = sides[k];
        if (!*photo)
            continue;
        if (k >= photo_windows.size()) {
            warn(std::string("обложка: в шаблоне нет окна для фото ") + side +
                 " — фото не вставлено: " + core::files::to_utf8(**photo));
            continue;
        }
        place(*photo_windows[k], **photo, "cover" + i + "_" + side);
    }
    // Applied from the end of the text to its start, so a replacement of another length does not
    // shift the offsets still to be used: changing bytes 500 to 600 leaves a window at 100 where
    // it was.
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start > b.start; });
    for (const Edit& e : edits)
        text = text.substr(0, e.start) + e.text + text.substr(e.end);

    // Serves both as the spread's Self and as its file name in `src`, so the two agree.
    const std::string spread_self = "spreadCover" + i;
    if (auto tag = spread_tag(text)) {
        std::string head = text.substr(tag->first, tag->second - tag->first);
        head = replace_attr(head, "Self", spread_self);
        head = replace_attr_digits(head, "PageCount", "1");
        head = replace_attr_digits(head, "BindingLocation", "0");
        head = replace_attr(head, "ItemTransform", "1 0 0 1 0 0");
        text = text.substr(0, tag->first) + head + text.substr(tag->second);
    }
    text = rename_first_page(std::move(text), COVER_PAGE_NAME);
    // The first cover keeps the template's ids; for index 3 an id "u1a" becomes "u1a_cover3", so
    // covers made from one template do not clash. The tag is looked up again because its length
    // may have changed, and starting behind it leaves the spread's own Self without a suffix.
    if (index > 0) {
        if (auto tag = spread_tag(text))
            text = suffix_ids(text, tag->second, "_cover" + i);
    }

    const std::string note = cover_data.note;
    if (!note.empty()) {
        const std::string story_self = "uTsCover" + i;
        const std::string frame_self = "uTfCover" + i;
        // The story's text is not part of the spread: it is handed over in stats.stories under the
        // same id that the text frame refers to.
        stats.stories[story_self] = _story_xml(story_self, note, COVER_NOTE_FONT);
        // With the page's left edge at 0 the note frame starts at 0 - 24 - 240 = -264, and its
        // plate at -274 with a width of 260, so the plate ends at -14, clear of the page.
        const double note_x = x0 - COVER_NOTE_GAP - COVER_NOTE_W;
        const std::string frame = _text_frame_xml(frame_self, story_self, note_x, y0, COVER_NOTE_W, COVER_NOTE_H);
        const std::string plate =
            _note_plate_xml("uRcCover" + i, note_x - COVER_NOTE_PAD, y0 - COVER_NOTE_PAD,
                            COVER_NOTE_W + 2 * COVER_NOTE_PAD, COVER_NOTE_H + 2 * COVER_NOTE_PAD, first_layer(text));
        // The plate goes in before the text frame because later elements of a spread lie in front;
        // the other way round it would cover the note.
        if (const std::size_t at = spread_close(text); at != std::string::npos)
            text.insert(at, plate + "\n\t" + frame + "\n\t");
    }

    if (verbose) {
        // Counts the photos the book supplied, while stats.inserted counts what was really placed,
        // artwork included, so the two figures in the line may differ.
        const int given = (cover_data.left ? 1 : 0) + (cover_data.right ? 1 : 0);
        core::log_line("cover", core::files::to_utf8(cover_template.filename()) +
                                    ": артворк=" + (art_placed ? "да" : "нет") + ", фото=" + std::to_string(given) +
                                    ", вставлено=" + std::to_string(stats.inserted) +
                                    ", комментарий=" + (note.empty() ? "нет" : "да"));
    }
    return CoverSpreadResult{std::move(text), "Spreads/" + spread_self + ".xml", std::move(stats)};
}

// A comment by itself makes no note: without a name or a phone the result is empty, and
// _build_cover_spread then adds neither plate nor story. A book or customer that is no object ends
// the same way.
std::string _cover_note(const Json& book)
{
    std::string name, phone;
    if (book.is_object()) {
        const Json& customer = member(book, "customer");
        if (customer.is_object()) {
            name = std::string(strip_unicode_space(draft_text(member(customer, "name"))));
            phone = std::string(strip_unicode_space(draft_text(member(customer, "phone"))));
        }
    }
    if (name.empty() && phone.empty())
        return {};
    std::vector<std::string> lines;
    if (!name.empty())
        lines.push_back("Покупатель: " + name);
    if (!phone.empty())
        lines.push_back("Телефон: " + phone);
    const std::string comment(strip_unicode_space(draft_text(member(book, "comment"))));
    if (!comment.empty()) {
        // The empty entry becomes the blank line between the contact lines and the comment when
        // the lines are joined.
        lines.emplace_back();
        lines.push_back(comment);
    }
    std::string out;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (k)
            out += "\n";
        out += lines[k];
    }
    return out;
}

// The path runs from (0, 0) to (w, h) and the position is carried by ItemTransform alone, so x and
// y are spread coordinates of the plate's top left corner.
std::string _note_plate_xml(std::string_view rect_self, double x, double y, double w, double h, std::string_view layer)
{
    std::string out = "<Rectangle Self=\"" + std::string(rect_self) +
                      "\" ContentType=\"GraphicType\" StoryTitle=\"$ID/\" "
                      "AppliedObjectStyle=\"ObjectStyle/$ID/[None]\"";
    // Without a layer the attribute is left out altogether rather than written empty.
    if (!layer.empty())
        out += " ItemLayer=\"" + _xml_attr(layer) + "\"";
    out += " ItemTransform=\"1 0 0 1 " + _fmt_num(x) + " " + _fmt_num(y) + "\" FillColor=\"Color/Black\" FillTint=\"" +
           std::to_string(COVER_NOTE_TINT) + "\" StrokeColor=\"Swatch/None\" StrokeTint=\"-1\">\n";
    out += closed_path_properties({{0, 0}, {w, 0}, {w, h}, {0, h}});
    out += "\t\t</Rectangle>";
    return out;
}

} // namespace idml
