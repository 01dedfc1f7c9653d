/*
 * Puts photos into the outermost rectangles of a page's XML text and returns the new text. The
 * frames are first measured and sorted into reading order, so an entry's frameIndex is a position
 * in that order and not in the document. Each entry then passes its skip tests, has its frame
 * reshaped and turned, and gets a photo fitted to the final frame. These steps only record edits
 * as offsets into the input, which the last loop splices together in document order.
 */
#include "idml_generator/frame_injection.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "core/values.h"
#include "idml_generator/book_reader.h"
#include "idml_generator/draft_values.h"
#include "idml_generator/frame_geometry.h"
#include "idml_generator/image_fit.h"
#include "idml_generator/image_header.h"
#include "idml_generator/photo_frame.h"
#include "idml_generator/template_geometry.h"
#include "idml_generator/warnings.h"

namespace idml {
namespace {

namespace fs = std::filesystem;
using core::values::member;
using core::values::truthy;

constexpr std::size_t RECT_CLOSE_LEN = 12; // "</Rectangle>"

// One outermost rectangle: s and e bound the whole element in the input text, and head and inner
// are views into that same text, which must outlive the slot. row is top snapped to the grid and
// serves only the ordering.
struct FrameSlot {
    std::size_t s = 0;
    std::size_t e = 0;
    std::string_view head;
    std::string_view inner;
    double top = 0;
    double left = 0;
    double row = 0;
};

// Replaces the half-open range [start, end) of the input by text; with start equal to end it is a
// plain insertion.
struct Edit {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string text;
};

// A value read as a number the way the pipeline converts: numbers, true and
// false, decimal text; nullopt for anything else.
std::optional<double> as_number(const Json& v)
{
    if (v.is_number())
        return v.get<double>();
    if (v.is_boolean())
        return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_string())
        return parse_number(strip_unicode_space(v.get_ref<const std::string&>()));
    return std::nullopt;
}

// A page geometry field: missing or empty counts as 0.
double geo(double v)
{
    return std::isfinite(v) ? v : 0.0;
}

// Returns a reference, so an object passed in must outlive its use. Anything but an object yields
// the static empty record, which is why a null temporary can be passed.
const Json& record_or_empty(const Json& v)
{
    static const Json empty = Json::object();
    return truthy(v) && v.is_object() ? v : empty;
}

std::string filename_text(const Json& v)
{
    return v.is_null() ? std::string("None") : draft_text(v);
}

} // namespace

std::string _inject_images(std::string_view original, const Json& files, const fs::path& photos_dir, BuildStats& stats,
                           const Json& frame_overrides, const std::optional<PageArea>& page_geo)
{
    const std::vector<ElementRange> rects = _iter_elements_all(original, "Rectangle");
    if (rects.empty() || !truthy(files) || !files.is_array())
        return std::string(original);

    // The outermost rectangles: ranges come in start order, so one lies in an
    // earlier one exactly when an earlier range ends at or after its end.
    std::vector<const ElementRange*> outer;
    std::size_t max_end = 0;
    for (const ElementRange& r : rects) {
        if (r.end_after_close > max_end)
            outer.push_back(&r);
        max_end = std::max(max_end, r.end_after_close);
    }
    if (outer.empty())
        for (const ElementRange& r : rects)
            outer.push_back(&r);

    // Without a page both sizes are 0, which switches off the percent conversion here and the move
    // onto the entry's box later.
    const double W = page_geo ? geo(page_geo->w) : 0.0;
    const double H = page_geo ? geo(page_geo->h) : 0.0;
    const double x0 = page_geo ? geo(page_geo->x0) : 0.0;
    const double y0 = page_geo ? geo(page_geo->y0) : 0.0;

    std::vector<FrameSlot> frames;
    frames.reserve(outer.size());
    for (const ElementRange* r : outer) {
        auto [top, left] = frame_top_left(r->open_tag, r->inner);
        if (H > 0)
            top = (top - y0) / H * 100;
        if (W > 0)
            left = (left - x0) / W * 100;
        // Snapping puts frames with slightly different tops in one row, to be ordered by left:
        // tops of 12.3 and 12.6 both give 12.5, since 24.6 and 25.2 round to 25.
        const double row = std::nearbyint(top / FRAME_ROW_GRID) * FRAME_ROW_GRID;
        frames.push_back({r->start_open, r->end_after_close, r->open_tag, r->inner, top, left, row});
    }
    std::stable_sort(frames.begin(), frames.end(), [](const FrameSlot& a, const FrameSlot& b) {
        return std::tie(a.row, a.left) < std::tie(b.row, b.left);
    });

    std::vector<const Json*> entries;
    for (const Json& f : files)
        entries.push_back(&f);
    // Stable, so of two entries with the same frameIndex the one earlier in files is tried first.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Json* a, const Json* b) { return member(*a, "frameIndex") < member(*b, "frameIndex"); });

    std::vector<Edit> edits;
    std::unordered_set<std::int64_t> taken;
    for (const Json* entry_ptr : entries) {
        const Json& entry = *entry_ptr;
        const std::int64_t fi = _as_int(member(entry, "frameIndex"), -1).value();
        if (fi < 0 || fi >= static_cast<std::int64_t>(frames.size())) {
            warn("frameIndex=" + std::to_string(fi) + " вне диапазона (" + std::to_string(frames.size()) + " фреймов)");
            continue;
        }
        const FrameSlot& slot = frames[static_cast<std::size_t>(fi)];
        const bool trusted = member(entry, ABS_PATH_FROM_VIGNETTE) == true;
        const std::optional<fs::path> photo =
            draft_photo(photos_dir, member(entry, "absPath"), member(entry, "filename"), trusted);
        // This test comes before the frame is marked as taken, so an entry without a photo leaves
        // the frame free for a later entry with the same index.
        if (!photo) {
            warn("нет файла фото: " + filename_text(member(entry, "filename")) + frame_book_note(entry));
            continue;
        }
        // A frame written as an empty element has no content to receive the
        // image, and a second photo for one frame would overlap the first.
        if (slot.inner.empty() && slot.e - slot.s == slot.head.size()) {
            warn("frameIndex=" + std::to_string(fi) + ": пустой фрейм без содержимого — фото " +
                 filename_text(member(entry, "filename")) + " не вставлено");
            continue;
        }
        if (!taken.insert(fi).second) {
            warn("frameIndex=" + std::to_string(fi) + ": фрейм уже занят — фото " +
                 filename_text(member(entry, "filename")) + " не вставлено");
            continue;
        }
        // Self-closing elements were skipped above, so this one ends with its close tag, and
        // cutting off those 12 characters gives the end of the content.
        const std::size_t inner_start = slot.s + slot.head.size();
        const std::size_t inner_end = slot.e - RECT_CLOSE_LEN;

        const Json* ov = _frame_override_for(frame_overrides, fi);
        std::string new_inner = ov ? _apply_vhsq_zoom_to_frame(slot.inner, *ov) : std::string(slot.inner);

        if (W > 0 && H > 0 && !truthy(member(entry, "crossPage"))) {
            const auto x = as_number(member(entry, "x"));
            const auto y = as_number(member(entry, "y"));
            const auto w = as_number(member(entry, "w"));
            const auto h = as_number(member(entry, "h"));
            if (x && y && w && h && *w != 0 && *h != 0) {
                // Percent of the page becomes points on the spread: with x0 = -300 and W = 600, x
                // = 25 gives -150 and w = 50 gives 300. The path handed on already carries the
                // override, and the box then sets the final width and height. When the rewrite
                // declines, that path is kept.
                const TargetBox target{x0 + *x / 100 * W, y0 + *y / 100 * H, *w / 100 * W, *h / 100 * H};
                if (auto rewritten = _rewrite_rect_geometry(slot.head, new_inner, target)) {
                    new_inner = std::move(*rewritten);
                    if (!_rect_is_straight(new_inner))
                        warn("frameIndex=" + std::to_string(fi) +
                             ": управляющие точки не совпали с Anchor — фрейм может выгнуться");
                }
            }
        }
        const bool changed = new_inner != slot.inner;
        const double template_rot = _frame_rotation(slot.head);
        const double frame_rot_user = draft_number(member(entry, "frameRotation"), 0.0).value_or(0.0);
        std::string new_head(slot.head);
        // The centre is taken from new_inner, so the turn must follow the move. A negligible angle
        // leaves the head as it was, which keeps the edit below limited to the content.
        if (std::fabs(_norm_angle(frame_rot_user)) > 1e-9)
            new_head = _rotate_head_about_center(slot.head, new_inner, frame_rot_user);

        const Size frame = _frame_size(new_inner);
        const PhotoHeader header = read_photo_header(*photo);
        const double img_w = header.size ? header.size->width : DEFAULT_IMG_SIZE.first;
        const double img_h = header.size ? header.size->height : DEFAULT_IMG_SIZE.second;

        const Json& override_rec = ov ? *ov : record_or_empty(Json());
        const Json& zoom = truthy(override_rec) ? record_or_empty(member(override_rec, "zoom")) : override_rec;
        const Json& image_meta = record_or_empty(member(entry, "image"));
        double photo_scale = 1.0;
        // The override's zoom goes before the entry's own scale, and the first truthy value ends
        // the search even when it is no number: an override of "abc" gives 1.0, not the entry's
        // 1.4.
        for (const Json* v : {&member(zoom, "photo"), &member(image_meta, "scale")}) {
            if (truthy(*v)) {
                photo_scale = as_number(*v).value_or(1.0);
                break;
            }
        }
        const Json& pan = truthy(override_rec) ? record_or_empty(member(override_rec, "pan")) : override_rec;
        // Here the presence of the key decides, not its truthiness: a pan of {"x": 0} gives 0 even
        // when offsetX is 12.
        const auto pan_value = [&](const char* axis, const char* offset) -> const Json& {
            return pan.contains(axis) ? pan.at(axis) : member(image_meta, offset);
        };
        const Json& pan_x_raw = pan_value("x", "offsetX");
        const Json& pan_y_raw = pan_value("y", "offsetY");
        std::optional<double> pan_x = truthy(pan_x_raw) ? as_number(pan_x_raw) : 0.0;
        std::optional<double> pan_y = truthy(pan_y_raw) ? as_number(pan_y_raw) : 0.0;
        // One unreadable axis drops both, so x = 10 with y = "abc" ends as 0 and 0.
        if (!pan_x || !pan_y)
            pan_x = pan_y = 0.0;
        const std::uint32_t exif_o = header.orientation && *header.orientation ? *header.orientation : 1;
        const int exif_rotation = exif_turn(exif_o);
        const Point origin = _frame_origin(new_inner);

        FitOptions fit;
        fit.photo_scale = photo_scale;
        fit.pan_pct_x = *pan_x;
        fit.pan_pct_y = *pan_y;
        fit.exif_rotation = exif_rotation;
        fit.origin_x = origin.x;
        fit.origin_y = origin.y;
        fit.photo_rotation = draft_number(member(entry, "rotation"), 0.0).value_or(0.0);
        fit.frame_rot = template_rot;
        const FitTransform placed = _fit_transform(frame.width, frame.height, img_w, img_h, new_head, fit);

        const auto self = find_attr(slot.head, "Self");
        const std::string base = self ? std::string(self->value) : std::string("u0");
        // A quarter turn exchanges the sides for the image block only: 3000 by 4000 goes into the
        // fit as it stands and into the block as 4000 by 3000.
        const bool swap = exif_rotation == 90 || exif_rotation == 270;
        const double raw_w = swap ? img_h : img_w;
        const double raw_h = swap ? img_w : img_h;
        const std::string block = _image_block(base + "_img", _file_uri_to_indesign(*photo), raw_w, raw_h,
                                               placed.transform, _cover_image_format(*photo));
        // Each form ends at inner_end, so the close tag is copied from the input and the block
        // becomes the last child. The range starts at the head only when the turn changed it; an
        // untouched frame gets a bare insertion.
        if (new_head != slot.head)
            edits.push_back({slot.s, inner_end, new_head + new_inner + block});
        else if (changed)
            edits.push_back({inner_start, inner_end, new_inner + block});
        else
            edits.push_back({inner_end, inner_end, block});
        ++stats.inserted;
    }

    if (edits.empty())
        return std::string(original);
    // Edits were recorded in frameIndex order, but the splice walks the input once from the front.
    // They cannot overlap, since the frames are not nested and each is used at most once.
    std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
    std::string out;
    std::size_t total = original.size();
    for (const Edit& e : edits)
        total += e.text.size();
    out.reserve(total);
    std::size_t prev = 0;
    // prev is the end of the input consumed so far. With edits [10, 20) and [30, 30) on 40
    // characters, the input supplies 0 to 10, 20 to 30 and 30 to 40, and the texts go in between.
    for (const Edit& e : edits) {
        if (e.start > prev)
            out.append(original.substr(prev, e.start - prev));
        out += e.text;
        prev = e.end;
    }
    if (prev < original.size())
        out.append(original.substr(prev));
    return out;
}

} // namespace idml
