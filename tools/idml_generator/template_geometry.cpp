/*
 * Works out where pages and items lie on a spread from their attribute text. Pages become ranges
 * of x, item anchors become a centre point, and _belongs_to matches the two by x alone. The
 * comparison holds because each side has first gone through its own ItemTransform, so both are in
 * spread coordinates.
 */
#include "idml_generator/template_geometry.h"

#include <algorithm>
#include <cmath>

namespace idml {
namespace {

// A missing attribute, text that _floats rejects and a wrong count of numbers all end as nullopt,
// so callers need only one value_or for every case.
template <std::size_t N> std::optional<std::array<double, N>> numbers_of(std::string_view tag, std::string_view attr)
{
    auto m = find_attr(tag, attr);
    if (!m)
        return std::nullopt;
    auto v = _floats(m->value);
    if (!v || v->size() != N)
        return std::nullopt;
    std::array<double, N> out{};
    std::copy(v->begin(), v->end(), out.begin());
    return out;
}

} // namespace

Transform item_transform_of(std::string_view head)
{
    return numbers_of<6>(head, "ItemTransform").value_or(IDENTITY_TRANSFORM);
}

std::vector<Point> usable_anchors(std::string_view inner, std::size_t limit)
{
    std::vector<Point> out;
    for (std::string_view value : anchor_values(inner, limit)) {
        auto v = _floats(value);
        if (v && v->size() == 2)
            out.push_back({(*v)[0], (*v)[1]});
    }
    return out;
}

std::vector<SpreadPage> _spread_pages(std::string_view text)
{
    std::vector<SpreadPage> pages;
    for (const ElementRange& r : _iter_elements(text, "Page")) {
        SpreadPage p;
        if (auto name = find_attr(r.open_tag, "Name"))
            p.page_id = parse_int_text(name->value);
        p.tf = item_transform_of(r.open_tag);
        p.geom = numbers_of<4>(r.open_tag, "GeometricBounds").value_or(DEFAULT_PAGE_BOUNDS);
        const auto [top, left, bottom, right] = p.geom;
        // All four corners are transformed because a rotated or mirrored page may have its
        // leftmost point at any of them. The default bounds moved right by 595.28 give the range
        // 595.28 to 1190.56.
        const Point corners[] = {{left, top}, {right, top}, {left, bottom}, {right, bottom}};
        // The first corner sets both ends; starting from the zero defaults would stretch the range
        // of a shifted page back to 0.
        bool first = true;
        for (const Point& c : corners) {
            double x = _apply(c, p.tf).x;
            if (first || x < p.x_min)
                p.x_min = x;
            if (first || x > p.x_max)
                p.x_max = x;
            first = false;
        }
        pages.push_back(p);
    }
    return pages;
}

Point _frame_spread_x(std::string_view head, std::string_view inner)
{
    std::vector<Point> pts = usable_anchors(inner, 8);
    if (pts.empty())
        return {0.0, 0.0};
    auto [xmin, xmax] = std::minmax_element(pts.begin(), pts.end(), [](auto& a, auto& b) { return a.x < b.x; });
    auto [ymin, ymax] = std::minmax_element(pts.begin(), pts.end(), [](auto& a, auto& b) { return a.y < b.y; });
    // This is the middle of the box, not the mean of the anchors: x values 0, 0, 10 and 100 give
    // 50.
    Point centre{(xmin->x + xmax->x) / 2, (ymin->y + ymax->y) / 2};
    return _apply(centre, item_transform_of(head));
}

Size _frame_size(std::string_view inner)
{
    std::vector<Point> pts = usable_anchors(inner);
    if (pts.empty())
        return {0.0, 0.0};
    auto [xmin, xmax] = std::minmax_element(pts.begin(), pts.end(), [](auto& a, auto& b) { return a.x < b.x; });
    auto [ymin, ymax] = std::minmax_element(pts.begin(), pts.end(), [](auto& a, auto& b) { return a.y < b.y; });
    return {xmax->x - xmin->x, ymax->y - ymin->y};
}

std::optional<std::int64_t> _belongs_to(double center_x, const std::vector<SpreadPage>& pages)
{
    if (pages.empty())
        return std::nullopt;
    const SpreadPage* nearest = nullptr;
    double nearest_d = 0;
    for (const SpreadPage& p : pages) {
        // Both ends are inclusive, so a centre on the shared edge of two pages goes to the one
        // listed first.
        if (p.x_min <= center_x && center_x <= p.x_max)
            return p.page_id;
        double d = std::min(std::fabs(center_x - p.x_min), std::fabs(center_x - p.x_max));
        if (!nearest || d < nearest_d) {
            nearest = &p;
            nearest_d = d;
        }
    }
    // The limit is strict. With pages 0 to 600 and 600 to 1200, a centre at 1229 is 29 away and
    // goes to the second page, while 1230 falls back to the first.
    if (nearest && nearest_d < NEAR_PAGE_DISTANCE)
        return nearest->page_id;
    return pages.front().page_id;
}

} // namespace idml
