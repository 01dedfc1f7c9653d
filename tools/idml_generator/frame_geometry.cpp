/*
 * Measures and rewrites frame geometry directly in IDML text. Attributes are located by offset,
 * their numbers read, mapped and written back, and the bytes between them copied as they stand.
 * _rewrite_rect_geometry and _apply_vhsq_zoom_to_frame move the path points and leave
 * ItemTransform alone; _rotate_head_about_center does the reverse. Input that does not fit comes
 * back unchanged from the last two but as nullopt from the first, so callers must treat the
 * results differently. No state is kept between calls.
 */
#include "idml_generator/frame_geometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "core/values.h"
#include "idml_generator/draft_values.h"
#include "idml_generator/image_fit.h"

namespace idml {
namespace {

// Largest deviation of the four matrix terms from 1 0 0 1 at which a transform still counts as a
// pure shift.
constexpr double TRANSLATION_TOLERANCE = 0.001;
// Largest distance, per coordinate, between an anchor and its direction points at which the corner
// still counts as straight.
constexpr double STRAIGHT_TOLERANCE = 0.01;

// The opening tags of the self-closing elements named `tag`: the first ">"
// after the name must close "/>".
std::vector<std::string_view> self_closing_tags(std::string_view text, std::string_view tag)
{
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while ((pos = find_open_tag(text, tag, pos)) != std::string_view::npos) {
        const std::size_t gt = text.find('>', pos + 1 + tag.size());
        if (gt == std::string_view::npos)
            break;
        // A tag that ends without "/" is an element with content and is skipped; the search then
        // resumes one byte further.
        if (text[gt - 1] == '/') {
            out.push_back(text.substr(pos, gt + 1 - pos));
            pos = gt + 1;
        } else {
            pos += 1;
        }
    }
    return out;
}

// name="value" pairs of a tag as (\w+)="([^"]*)" finds them; a later
// duplicate wins.
std::optional<std::string_view> tag_attr(std::string_view tag, std::string_view name)
{
    std::optional<std::string_view> found;
    std::size_t i = 0;
    while (i < tag.size()) {
        if (!is_word_byte(static_cast<unsigned char>(tag[i]))) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < tag.size() && is_word_byte(static_cast<unsigned char>(tag[j])))
            ++j;
        if (j + 1 < tag.size() && tag[j] == '=' && tag[j + 1] == '"') {
            const std::size_t close = tag.find('"', j + 2);
            if (close == std::string_view::npos)
                break;
            // Names are compared whole, so asking for "Anchor" does not match a longer name that
            // contains it. The scan goes on after a match, which is what lets a later duplicate
            // win.
            if (tag.substr(i, j - i) == name)
                found = tag.substr(j + 2, close - j - 2);
            i = close + 1;
        } else {
            i = j + 1;
        }
    }
    return found;
}

// The two numbers of a point value, or nullopt.
std::optional<Point> point_of(std::string_view value)
{
    auto v = _floats(value);
    if (!v || v->size() != 2)
        return std::nullopt;
    return Point{(*v)[0], (*v)[1]};
}

// Every match of `name`="([^"]*)" (\b in front when `boundary`) with a value of
// exactly two numbers replaced by the mapped point; other text unchanged.
template <class Map>
std::string map_points(std::string_view text, std::string_view name, bool boundary, bool nonempty, const Map& map)
{
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t copied = 0, pos = 0;
    while (auto m = find_attr(text, name, pos, nonempty, boundary)) {
        // A value that is not exactly two numbers is not touched: `copied` stays behind and the
        // text goes over with the next append, while `pos` moves on.
        if (auto pt = point_of(m->value)) {
            const Point q = map(*pt);
            out.append(text.substr(copied, m->value_begin - copied));
            out += _fmt_num(q.x) + " " + _fmt_num(q.y);
            copied = m->value_end;
        }
        pos = m->end;
    }
    out.append(text.substr(copied));
    return out;
}

// Held as smallest and largest coordinates, not as a position and a size.
struct Box {
    double x0, y0, x1, y1;
};

std::optional<Box> box_of(const std::vector<Point>& pts)
{
    if (pts.empty())
        return std::nullopt;
    Box b{pts[0].x, pts[0].y, pts[0].x, pts[0].y};
    for (const Point& p : pts) {
        b.x0 = std::min(b.x0, p.x);
        b.y0 = std::min(b.y0, p.y);
        b.x1 = std::max(b.x1, p.x);
        b.y1 = std::max(b.y1, p.y);
    }
    return b;
}

// The four corners of a box carried through `tf`.
std::array<Point, 4> carried_corners(const Box& b, const Transform& tf)
{
    // All four corners are needed, since under a rotation any of them may become the topmost or
    // leftmost one.
    return {_apply({b.x0, b.y0}, tf), _apply({b.x0, b.y1}, tf), _apply({b.x1, b.y0}, tf), _apply({b.x1, b.y1}, tf)};
}

// Falls back to identity for a malformed matrix as well as for a missing one; _frame_translation
// keeps the two cases apart.
Transform transform_or_identity(std::string_view head)
{
    if (auto m = find_attr(head, "ItemTransform")) {
        auto v = _floats(m->value);
        if (v && v->size() == 6)
            return {(*v)[0], (*v)[1], (*v)[2], (*v)[3], (*v)[4], (*v)[5]};
    }
    return IDENTITY_TRANSFORM;
}

// A zoom factor of an override: missing, zero, empty or false is 1; a value
// that is no finite number is 1.
double zoom_factor(const Json& value)
{
    const std::optional<double> v = draft_number(value, 1.0);
    return v && std::isfinite(*v) ? *v : 1.0;
}

} // namespace

// Goes on right behind the opening tag's name and not behind the element's end, so elements of the
// same name nested inside are listed too, each after the one that holds it. The list ends early at
// an element whose range cannot be found.
std::vector<ElementRange> _iter_elements_all(std::string_view text, std::string_view tag)
{
    std::vector<ElementRange> out;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = find_open_tag(text, tag, from);
        if (at == std::string_view::npos)
            break;
        auto r = _find_element_range(text, tag, at);
        if (!r)
            break;
        out.push_back(*r);
        from = at + 1 + tag.size();
    }
    return out;
}

// Returns y before x. The box is taken in the path's own coordinates and its corners are then
// transformed, so for a turned frame this is the corner of the upright box around it. Without a
// readable anchor the result is (0, 0), whatever the transform says.
std::pair<double, double> frame_top_left(std::string_view head, std::string_view inner)
{
    std::vector<Point> pts;
    for (std::string_view a : anchor_values(inner))
        if (auto p = point_of(a))
            pts.push_back(*p);
    const auto box = box_of(pts);
    if (!box)
        return {0.0, 0.0};
    const auto corners = carried_corners(*box, transform_or_identity(head));
    double top = corners[0].y, left = corners[0].x;
    for (const Point& c : corners) {
        top = std::min(top, c.y);
        left = std::min(left, c.x);
    }
    return {top, left};
}

// One handle away from its anchor makes the whole path curved: anchor "10 20" with handle "10
// 20.005" passes, with "10 20.5" it does not. Points lacking one of the three values are skipped,
// so a text without path points counts as straight.
bool _rect_is_straight(std::string_view inner)
{
    for (std::string_view tag : self_closing_tags(inner, "PathPointType")) {
        const auto a = _floats(tag_attr(tag, "Anchor").value_or(""));
        const auto l = _floats(tag_attr(tag, "LeftDirection").value_or(""));
        const auto r = _floats(tag_attr(tag, "RightDirection").value_or(""));
        if (!a || !l || !r || a->empty() || l->empty() || r->empty())
            continue;
        for (std::size_t i = 0; i < 2; ++i) {
            if (std::fabs(a->at(i) - l->at(i)) > STRAIGHT_TOLERANCE)
                return false;
            if (std::fabs(a->at(i) - r->at(i)) > STRAIGHT_TOLERANCE)
                return false;
        }
    }
    return true;
}

// A missing ItemTransform means identity, but one that does not hold six numbers gives nullopt,
// which makes _rewrite_rect_geometry refuse the frame.
std::optional<Transform> _frame_translation(std::string_view head)
{
    const auto m = find_attr(head, "ItemTransform");
    if (!m)
        return IDENTITY_TRANSFORM;
    auto v = _floats(m->value);
    if (!v || v->size() != 6)
        return std::nullopt;
    return Transform{(*v)[0], (*v)[1], (*v)[2], (*v)[3], (*v)[4], (*v)[5]};
}

std::optional<std::string> _rewrite_rect_geometry(std::string_view head, std::string_view inner,
                                                  const TargetBox& target)
{
    const auto tf = _frame_translation(head);
    if (!tf)
        return std::nullopt;
    const auto [a, b, c, d, tx, ty] = *tf;
    // The target is brought into the path's coordinates by subtracting tx and ty only, which is
    // right for a pure shift; a scaled or turned frame is refused.
    if (std::fabs(a - 1.0) > TRANSLATION_TOLERANCE || std::fabs(d - 1.0) > TRANSLATION_TOLERANCE ||
        std::fabs(b) > TRANSLATION_TOLERANCE || std::fabs(c) > TRANSLATION_TOLERANCE)
        return std::nullopt;
    std::vector<Point> pts;
    std::size_t pos = 0;
    while (auto m = find_attr(inner, "Anchor", pos, true, false)) {
        auto p = point_of(m->value);
        // One unreadable anchor stops the rewrite, because moving only the others would distort
        // the shape.
        if (!p)
            return std::nullopt;
        pts.push_back(*p);
        pos = m->end;
    }
    if (pts.size() < 2)
        return std::nullopt;
    const Box box = *box_of(pts);
    const double cur_w = box.x1 - box.x0, cur_h = box.y1 - box.y0;
    // Both sides are divisors below, so a path without width or height cannot be scaled.
    if (cur_w <= 0 || cur_h <= 0)
        return std::nullopt;
    const double lx = target.x - tx, ly = target.y - ty;
    const double kx = target.w / cur_w, ky = target.h / cur_h;
    // Example for x: tx 100, a path from 0 to 200, and a target at 150 of width 100 give lx 50 and
    // kx 0.5. The point 200 becomes 150, which the shift carries to 250, the target's right edge.
    const auto map = [&](Point p) { return Point{lx + (p.x - box.x0) * kx, ly + (p.y - box.y0) * ky}; };
    std::string out = map_points(inner, "Anchor", false, true, map);
    // The direction points go through the same map, based on the box of the anchors, so curves
    // keep their form relative to the corners.
    out = map_points(out, "LeftDirection", false, true, map);
    return map_points(out, "RightDirection", false, true, map);
}

// The pointer leads into `frame_overrides` and is valid only while that object lives unchanged. An
// entry that is no object counts as no override.
const Json* _frame_override_for(const Json& frame_overrides, std::int64_t frame_index)
{
    if (!frame_overrides.is_object() || frame_overrides.empty())
        return nullptr;
    // JSON object keys are always text: the decimal text is the one key.
    const auto it = frame_overrides.find(std::to_string(frame_index));
    if (it != frame_overrides.end() && it->is_object())
        return &*it;
    return nullptr;
}

// Reshapes the frame first and scales it second, both about the centre of its path. The work is
// done in the path's own coordinates, so ItemTransform is neither read nor changed.
std::string _apply_vhsq_zoom_to_frame(std::string_view frame_xml, const Json& frame_override)
{
    if (frame_xml.empty() || !frame_override.is_object())
        return std::string(frame_xml);
    const Json& vhsq_value = core::values::member(frame_override, "vhsq");
    const std::string vhsq = vhsq_value.is_string() ? vhsq_value.get<std::string>() : std::string();
    const Json& zoom = core::values::member(frame_override, "zoom");
    const double zoom_frame = zoom.is_object() ? zoom_factor(core::values::member(zoom, "frame")) : 1.0;
    const bool has_vhsq = vhsq == "v" || vhsq == "h" || vhsq == "sq";
    // Zoom can only enlarge: factors of 1 or less, negative ones included, are ignored, and the
    // small margin keeps rounding noise from triggering a rewrite.
    const bool has_zoom = zoom_frame > 1.000000001;
    if (!has_vhsq && !has_zoom)
        return std::string(frame_xml);

    std::vector<Point> pts;
    for (std::string_view tag : self_closing_tags(frame_xml, "PathPointType")) {
        // The last non-empty Anchor before the tag's end, as the greedy
        // pattern takes it.
        std::optional<std::string_view> anchor;
        std::size_t p = 0;
        while (auto m = find_attr(tag, "Anchor", p, true)) {
            anchor = m->value;
            p = m->end;
        }
        if (!anchor)
            continue;
        auto v = _floats(*anchor);
        if (!v || v->size() < 2)
            return std::string(frame_xml);
        pts.push_back({(*v)[0], (*v)[1]});
    }
    // Fewer than four readable points do not make a rectangle, so the frame is left as it is.
    if (pts.size() < 4)
        return std::string(frame_xml);
    const Box box = *box_of(pts);
    const double width = box.x1 - box.x0, height = box.y1 - box.y0;
    if (width <= 0 || height <= 0)
        return std::string(frame_xml);
    const double cx = (box.x0 + box.x1) / 2, cy = (box.y0 + box.y1) / 2;
    double new_w = width, new_h = height;
    // For a 300 x 150 frame "sq" gives 150 x 150, "h" keeps the width and gives 300 x 200, and "v"
    // keeps the height and gives 100 x 150. A zoom of 1.2 then turns the 300 x 200 into 360 x 240.
    if (vhsq == "sq") {
        new_w = new_h = std::min(width, height);
    } else if (vhsq == "h") {
        new_h = width / 1.5;
    } else if (vhsq == "v") {
        new_w = height / 1.5;
    }
    if (has_zoom) {
        new_w *= zoom_frame;
        new_h *= zoom_frame;
    }
    // Each factor is finite, but their product may still overflow; such a size must not reach the
    // XML.
    if (!std::isfinite(new_w) || !std::isfinite(new_h))
        return std::string(frame_xml);
    const double nx0 = cx - new_w / 2, ny0 = cy - new_h / 2;
    const auto map = [&](Point p) {
        // Each point keeps its relative place in the box: one at a quarter of the old width lies
        // at a quarter of the new one.
        return Point{nx0 + (p.x - box.x0) / width * new_w, ny0 + (p.y - box.y0) / height * new_h};
    };
    std::string out = map_points(frame_xml, "Anchor", true, false, map);
    out = map_points(out, "LeftDirection", true, false, map);
    return map_points(out, "RightDirection", true, false, map);
}

std::string _rotate_head_about_center(std::string_view head, std::string_view inner, double angle_deg)
{
    const double ang = _norm_angle(angle_deg);
    if (std::fabs(ang) < 1e-9)
        return std::string(head);
    const auto m = find_attr(head, "ItemTransform");
    // Without an ItemTransform there is no value to replace, so the head is returned without a
    // turn.
    if (!m)
        return std::string(head);
    const Transform cur = transform_or_identity(head);
    const auto [a, b, c, d, tx, ty] = cur;
    std::vector<Point> pts;
    std::size_t pos = 0;
    while (auto am = find_attr(inner, "Anchor", pos, true, false)) {
        if (auto p = point_of(am->value))
            pts.push_back(*p);
        pos = am->end;
    }
    // The pivot is the centre of the transformed box, in the coordinates ItemTransform maps into;
    // a path without readable anchors turns about its translation point instead.
    double cx = tx, cy = ty;
    if (const auto box = box_of(pts)) {
        const auto corners = carried_corners(*box, cur);
        double minx = corners[0].x, maxx = minx, miny = corners[0].y, maxy = miny;
        for (const Point& q : corners) {
            minx = std::min(minx, q.x);
            maxx = std::max(maxx, q.x);
            miny = std::min(miny, q.y);
            maxy = std::max(maxy, q.y);
        }
        cx = (minx + maxx) / 2.0;
        cy = (miny + maxy) / 2.0;
    }
    const double rad = ang * (std::numbers::pi / 180.0);
    const double cs = std::cos(rad), sn = std::sin(rad);
    // The rotation is applied after the existing matrix: (a, b) and (c, d) are the images of the
    // two axes, and each pair is turned by the angle, so an earlier scale or turn is kept.
    const double na = cs * a - sn * b;
    const double nb = sn * a + cs * b;
    const double nc = cs * c - sn * d;
    const double nd = sn * c + cs * d;
    // Turning the translation about the pivot keeps the centre in place. With identity, a box of
    // 100 x 50 and a quarter turn (cs 0, sn 1) the centre is (50, 25) and the new translation (75,
    // -25), which maps (50, 25) onto itself.
    const double ntx = cs * (tx - cx) - sn * (ty - cy) + cx;
    const double nty = sn * (tx - cx) + cs * (ty - cy) + cy;
    const std::string value = _fmt_num(na) + " " + _fmt_num(nb) + " " + _fmt_num(nc) + " " + _fmt_num(nd) + " " +
                              _fmt_num(ntx) + " " + _fmt_num(nty);
    std::string out(head.substr(0, m->value_begin));
    out += value;
    out.append(head.substr(m->value_end));
    return out;
}

bool _frame_is_flipped(std::string_view head)
{
    const auto m = find_attr(head, "ItemTransform");
    if (!m)
        return false;
    auto v = _floats(m->value);
    if (!v || v->size() != 6)
        return false;
    // Both diagonal terms must be negative, as in the half turn -1 0 0 -1. A mirror along one axis
    // or an exact quarter turn does not count, while a turn of 120 degrees, with both terms at
    // -0.5, does.
    return (*v)[0] < 0 && (*v)[3] < 0;
}

} // namespace idml
