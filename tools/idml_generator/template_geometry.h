#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "idml_generator/xml_text.h"

// Page and item geometry of an IDML spread, measured from its XML text with
// the element scanner. Coordinates are points, x to the right, y downward.
// Nothing here fails on malformed content: each value falls back to its
// default. Pure functions, safe on any thread.
namespace idml {

// A4 portrait, the bounds of a page without usable GeometricBounds.
inline constexpr Bounds DEFAULT_PAGE_BOUNDS{0, 0, 841.89, 595.28};

// Distance (pt) within which an item centre outside every page still goes to
// the nearest page.
inline constexpr double NEAR_PAGE_DISTANCE = 30.0;

// One page of a spread with its horizontal extent on the spread.
struct SpreadPage {
    std::optional<std::int64_t> page_id; // Name as a whole number
    double x_min = 0;
    double x_max = 0;
    Transform tf = IDENTITY_TRANSFORM;
    Bounds geom = DEFAULT_PAGE_BOUNDS;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

// One record per top-level Page element of a spread text, in order.
std::vector<SpreadPage> _spread_pages(std::string_view text);

// The centre of a page item (its first eight usable anchors' box, through the
// item's own ItemTransform); (0, 0) when it has no usable anchor.
Point _frame_spread_x(std::string_view head, std::string_view inner);

// Width and height of the box of all usable anchors, untransformed.
Size _frame_size(std::string_view inner);

// The page a centre belongs to: the first page holding it, else the nearest
// page closer than NEAR_PAGE_DISTANCE, else the first page; nullopt for no
// pages or when the chosen page has no number.
std::optional<std::int64_t> _belongs_to(double center_x, const std::vector<SpreadPage>& pages);

// The transform of a tag's first ItemTransform when it holds six numbers,
// else the identity.
Transform item_transform_of(std::string_view head);

// Anchor points of the text that hold exactly two numbers, from the first
// `limit` Anchor values.
std::vector<Point> usable_anchors(std::string_view inner, std::size_t limit = SIZE_MAX);

} // namespace idml
