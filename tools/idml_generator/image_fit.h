#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "idml_generator/xml_text.h"

// Placing a photo inside a frame: the ItemTransform of the Image that fills
// the frame (centred, at its own proportions, with the draft's zoom, pan and
// rotation, turned as its EXIF orientation needs and upright on the page),
// and the frame measurements it needs. Degrees turn clockwise on the page.
// Pure functions, safe on any thread.
namespace idml {

// The optional arguments of _fit_transform, by name.
struct FitOptions {
    double photo_scale = 1.0; // zoom over the fill; 0 counts as 1
    double pan_pct_x = 0.0;   // shift in percent of the placed width
    double pan_pct_y = 0.0;   // and height
    double exif_rotation = 0; // 0, 90, 180 or 270: turn of the stored pixels
    double origin_x = 0.0;    // top-left of the frame's path (_frame_origin)
    double origin_y = 0.0;
    double photo_rotation = 0.0;     // the draft's own turn of the photo
    std::optional<double> frame_rot; // turn the photo must not follow; absent: read from the frame head
};

// The placement: the transform text (six numbers by _fmt_num) and the placed
// size of the photo in points, upright and before any rotation. The template
// page pipeline reads the same record.
struct FitTransform {
    std::string transform;
    double graphic_w = 0;
    double graphic_h = 0;
};

// frame_w, frame_h: the frame in its own coordinates (points); img_w, img_h:
// the photo's displayed size in pixels (absent or 0 counts as 1); a frame
// size of 0 or less takes the image's.
FitTransform _fit_transform(double frame_w, double frame_h, std::optional<double> img_w, std::optional<double> img_h,
                            std::string_view frame_head, const FitOptions& options = {});

// The rotation of a frame from its head's ItemTransform, in (-180, 180]; 0
// for a head without a usable transform.
double _frame_rotation(std::string_view frame_head);

// An angle brought into (-180, 180]. The text form throws
// std::invalid_argument for text that is no number.
double _norm_angle(double deg);
double _norm_angle(std::string_view deg);

// The smallest anchor x and the smallest anchor y of a frame's path (its
// inner text), in its own coordinates; (0, 0) without usable anchors.
Point _frame_origin(std::string_view inner);

} // namespace idml
