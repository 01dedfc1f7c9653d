#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_io.h"

// The customer's texts of a page as InDesign text: one TextFrame in the
// spread and one story document per text, the story registered in the build
// statistics for the package. XML written as text: numbers by _fmt_num, font
// names by _xml_attr, character data escaped. Pure functions but for the
// statistics record the caller passes.
namespace idml {

using core::Json;

// Font families and the styles each allows; the first style is the fallback.
inline const std::vector<std::pair<std::string, std::vector<std::string>>> TEXT_FONTS{
    {"Minion Pro", {"Regular"}},
    {"Myriad Pro", {"Regular", "Italic", "Bold", "Bold Italic"}},
};

// The draft's alignment word to the IDML justification.
inline const std::vector<std::pair<std::string, std::string>> TEXT_ALIGNS{
    {"left", "LeftAlign"},
    {"center", "CenterAlign"},
    {"right", "RightAlign"},
};

// The style of one story: family, style, size in points (4 to 200), swatch
// of the text colour and justification.
struct TextStyle {
    std::string font;
    std::string fontStyle;
    double size = 12.0;
    std::string color;
    std::string just;
    bool operator==(const TextStyle&) const = default;
};

// The statistics one package build shares across all its interior spreads:
// photos placed, the last photo frame and text numbers, and the stories by id
// (kept in id order, the order in which the package lists them).
struct BuildStats {
    std::int64_t inserted = 0;
    std::int64_t frame_seq = 0;
    std::int64_t text_seq = 0;
    std::map<std::string, std::string> stories;
    // The colour swatches the package defines ("Color/..."), when known: a
    // text colour outside them becomes "Color/Black" with a warning.
    std::optional<std::set<std::string>> colors;
};

// The page area texts are placed on, in the spread's points.
struct PageArea {
    double x0 = 0;
    double y0 = 0;
    double w = 0;
    double h = 0;
};

// The text frames of the texts of one page area: empty, or LF, the frames
// joined by LF, and LF. Every frame takes the next text number n ("uTf" n,
// its story "uTs" n) and registers its story in `stats`. Entries that are no
// object, blank texts and positions that are no number are skipped and take
// no number.
std::string _build_text_frames(const Json& texts, const PageArea& page_geo, BuildStats& stats);

// The safe style of a text entry (unknown fonts, styles, colours and
// alignments fall back to the defaults).
TextStyle _text_style(const Json& t);

// The TextFrame element: top-left corner (x, y), size w x h, fifteen lines
// joined by LF.
std::string _text_frame_xml(std::string_view frame_self, std::string_view story_self, double x, double y, double w,
                            double h);

// The story document of one text in one paragraph and character range; line
// breaks of the text become &#xD;.
std::string _story_xml(std::string_view story_self, std::string_view text, const TextStyle& style);

} // namespace idml
