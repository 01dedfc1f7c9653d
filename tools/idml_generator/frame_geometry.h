#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_io.h"
#include "idml_generator/xml_text.h"

// Frame geometry of the template-page pipeline (legacy_pages.h; only its own
// test and the generator benchmark reach it), on the text of one Rectangle
// (its opening tag `head` and its content `inner`): every element of a tag
// at all levels, the frame's top-left corner on the spread and its
// straightness, the move and resize of its path onto a target box, the
// per-frame format and zoom overrides, and the turn of its ItemTransform about
// its centre. Only the changed attribute values differ from the input; every
// other character comes back as it was. Pure functions, safe on any thread.
namespace idml {

using core::Json;

// Every element named `tag` in text order, the elements nested in another of
// the same name included; the list ends at the first element that cannot be
// bounded. The ranges view `text`.
std::vector<ElementRange> _iter_elements_all(std::string_view text, std::string_view tag);

// (top, left): the smallest y and x of the box of the frame's path points
// (PathPointType anchors of two numbers) carried through the head's
// ItemTransform (the identity when it is missing or unreadable); (0, 0)
// without a usable anchor.
std::pair<double, double> frame_top_left(std::string_view head, std::string_view inner);

// True when every self-closing PathPointType of the text has both direction
// points within 0.01 pt of its anchor (points with an unreadable value are
// passed over). A point whose values hold a single number cannot be tested
// and throws std::out_of_range.
bool _rect_is_straight(std::string_view inner);

// The six numbers of the head's first ItemTransform, the identity without
// one, nullopt for a value that is not exactly six numbers.
std::optional<Transform> _frame_translation(std::string_view head);

// A target box in the spread's points.
struct TargetBox {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
};

// The content with its path moved and scaled so that the anchors' box lands
// on `target` through the unchanged ItemTransform; nullopt for a frame that
// is not a pure translation (tolerance 0.001), an anchor that is not two
// numbers, fewer than two anchors or a box without width or height.
std::optional<std::string> _rewrite_rect_geometry(std::string_view head, std::string_view inner,
                                                  const TargetBox& target);

// The override record of frame `frame_index` in a page's "frameOverrides"
// map: under the decimal text key, else under the number (a key that holds
// no object does not count); nullptr otherwise.
const Json* _frame_override_for(const Json& frame_overrides, std::int64_t frame_index);

// The frame's path reshaped about its centre as the override asks: "vhsq"
// "v" (2:3, height kept), "h" (3:2, width kept) or "sq" (the smaller side),
// then "zoom"."frame" above 1 enlarges it. Text unchanged when there is
// nothing to do or fewer than four usable path points. Factors that are no
// finite number count as none.
std::string _apply_vhsq_zoom_to_frame(std::string_view frame_xml, const Json& frame_override);

// The head with its first ItemTransform turned by `angle_deg` (clockwise on
// the page) about the centre of the frame's box on the spread; unchanged for
// a whole number of turns and for a head without ItemTransform.
std::string _rotate_head_about_center(std::string_view head, std::string_view inner, double angle_deg);

// True when the head's ItemTransform reverses both axes (a < 0 and d < 0).
bool _frame_is_flipped(std::string_view head);

} // namespace idml
