#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_io.h"
#include "idml_generator/template_package.h"
#include "idml_generator/text_frames.h"

// The template-page pipeline (with frame_injection and frame_geometry, its
// own library lumivast_idml_template_pages). Neither the program nor the
// generator builds pages this way (they use spread_page); only its own test
// and the generator benchmark reach it. A book page is built by copying the main template's page that the page record
// names, moving it onto its side of the spread (left page from -W to 0,
// right page from 0 to W, both centred on y = 0), turning its backing shapes
// white and placing the photos into its own rectangles; one or two such pages
// make one spread file with page-unique ids. XML is edited as text only.
// Blocking functions on the caller's thread.
namespace idml {

using core::Json;

// The square page of the 21x21 format (pt), when a template page has no size.
inline constexpr double LEGACY_PAGE_SIDE = 575.433;

// Backing fills and service strokes of the template's pages, and what they
// become on a generated page.
inline const std::set<std::string> BACK_FILLS{"Color/uf7", "Color/ufc"};
inline const std::set<std::string> BACK_STROKES{"Color/uea", "Color/Black", "Color/C=100 M=0 Y=0 K=0"};
inline constexpr std::string_view WHITE_FILL = "Color/Paper";
inline constexpr std::string_view NONE_COLOR = "Swatch/None";

// One element's text with backing fills turned paper white, service strokes
// removed (every StrokeWeight then 0 once the text holds a "Swatch/None"
// stroke) and the digit opacities of BlendingSetting tags made 100.
std::string _make_white_backs(std::string_view xml_element);

// (W, H) of a template page: its bounds, else its width as a square, else
// LEGACY_PAGE_SIDE square.
std::pair<double, double> _page_size(const TemplatePage& tpl_page);

// The page's top edge in its template spread: the transform's vertical
// translation plus the bounds' top.
double _page_top_y(const TemplatePage& tpl_page);

// The item's element text with its own ItemTransform moved by delta_x
// (all six numbers rewritten); unchanged for |delta_x| < 1e-9 and for a head
// without a transform of six numbers.
std::string _shift_item_x(const TemplateItem& item, double delta_x);

// A page built from its template page: the complete Page element, the page
// items on it, and the template spread it came from.
struct BuiltPage {
    std::string tag = "Page";
    std::string head;
    std::string body;
    std::string used_src;
};

// The page record built as page number `target_index` on the left ("left")
// or right side; nullopt with a "[warn] " line when the template has no such
// page. A record without "template" throws std::invalid_argument.
std::optional<BuiltPage> build_page(const Template& tpl, const Json& page, std::int64_t target_index,
                                    std::string_view side, const std::filesystem::path& photos_dir, BuildStats& stats);

// The spread file (UTF-8) of one or two page records, left page first, and
// the template spreads the built pages came from.
std::pair<std::string, std::vector<std::string>> _make_spread_xml(std::string_view spread_self,
                                                                  const std::vector<Json>& pages, const Template& tpl,
                                                                  const std::filesystem::path& photos_dir,
                                                                  BuildStats& stats);

} // namespace idml
