#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "idml_generator/image_header.h"
#include "idml_generator/template_package.h"

// The XML of one placed photo, written as text: the photo frame (a Rectangle
// made from the main template's donor rectangle) and the image block (the
// Image with its Link to the photo file). Numbers go through _fmt_num, ids
// and the link URI through _xml_attr. Pure functions but for the donor slot
// of the template and the path resolution of the file URI.
namespace idml {

// The whole Rectangle of a photo frame at (x, y) of size w x h (points, the
// spread's coordinates), turned by `frame_rot` degrees about its centre, with
// `image_block` as its last child. The head comes from _donor_rect_head of
// `tpl` (whose error it passes on), with its Self, ItemTransform, fill and
// stroke set.
std::string _make_photo_frame_xml(Template& tpl, double x, double y, double w, double h, double frame_rot,
                                  std::string_view image_block, std::string_view frame_self);

// The frame's ItemTransform text: a turn by `angle` degrees (absent: none)
// about the centre of the rectangle (x, y, w, h).
std::string _rect_item_transform(double x, double y, double w, double h, std::optional<double> angle);

// The four PathPointType lines of a w x h frame: corners (0,0), (0,h), (w,h),
// (w,0), five tabs each, LF after each.
std::string _rect_path_inner(double w, double h);

// The Properties element of a closed straight path through `corners` (in the
// item's own space) as photo frames, text frames and the note plate write
// it: one PathPointType line per corner, anchor and both directions on the
// corner, LF line ends.
std::string closed_path_properties(std::initializer_list<Point> corners);

// The Image element (with its Link) for a graphic of w x h in its own units,
// placed by `transform`; it begins with CR LF and ends with "</Image>".
std::string _image_block(std::string_view image_self, std::string_view file_uri, double w, double h,
                         std::string_view transform, std::string_view fmt = "JPEG");

// "file:" and the absolute path with links resolved (the file need not
// exist), percent-encoded but for ASCII letters, digits and _ . - ~ / :.
// A path that cannot be resolved throws std::filesystem::filesystem_error.
std::string _file_uri_to_indesign(const std::filesystem::path& path);

// "PNG" for a last suffix ".png" in any letter case, else "JPEG".
std::string _cover_image_format(const std::filesystem::path& path);

// The EXIF turn of an orientation: 6 gives 90, 8 gives 270, 3 gives 180,
// every other value 0.
int exif_turn(std::uint32_t orientation);

// Size as displayed and EXIF orientation of a photo file, as the page and
// cover builders read them: the orientation only from names ending ".jpg" or
// ".jpeg" (1 when unreadable or 0). Reads only the header blocks.
struct PhotoInfo {
    std::optional<ImageSize> size;
    std::uint32_t orientation = 1;
};
PhotoInfo photo_info(const std::filesystem::path& path);

} // namespace idml
