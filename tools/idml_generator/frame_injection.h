#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_io.h"
#include "idml_generator/text_frames.h"

// Placing a page's photos into the rectangles of its copy of a template page
// (the template-page pipeline of legacy_pages.h, which only its own test and
// the generator benchmark reach): the outermost rectangles in reading order
// (rows of 0.5 % of the page from the top, then from the left), the entry
// whose frameIndex is N in the N-th of them, each frame reshaped by its
// override, moved onto the entry's box, turned about its centre, and the
// photo fitted in an Image block as its last child. All edits refer to the
// given text and are applied in one pass at the end.
namespace idml {

using core::Json;

// The row grid of the reading order, in percent of the page (or points
// without a page).
inline constexpr double FRAME_ROW_GRID = 0.5;

// `original` with the photos of `files` placed; `original` itself when it has
// no Rectangle, `files` is empty or nothing was placed. Every placed photo
// counts in stats.inserted. A slot number outside the frames, a missing
// photo, a second photo for one frame and a self-closing frame are skipped
// with a "[warn] " line. `page_geo` (the target page in the spread's points)
// absent or of no size: frames keep their template geometry and are ordered
// by their spread coordinates.
std::string _inject_images(std::string_view original, const Json& files, const std::filesystem::path& photos_dir,
                           BuildStats& stats, const Json& frame_overrides = Json(),
                           const std::optional<PageArea>& page_geo = std::nullopt);

} // namespace idml
