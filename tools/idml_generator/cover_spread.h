#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_io.h"
#include "idml_generator/text_frames.h"

// The cover spread of a book: page 1 of the cover template with the printable
// artwork and up to two photos placed in its rectangles, the page named
// "Cover", ids of its own, and the customer note on a dark plate on the
// pasteboard left of the page. Blocking functions on the caller's thread;
// they write no file and print warnings and one progress line.
namespace idml {

using core::Json;

inline constexpr std::string_view COVER_PAGE_NAME = "Cover";
inline const TextStyle COVER_NOTE_FONT{"Myriad Pro", "Regular", 12.0, "Color/Paper", "LeftAlign"};
inline constexpr double COVER_NOTE_GAP = 24.0; // pt between the note frame and the cover page
inline constexpr double COVER_NOTE_W = 240.0;  // pt, width of the note frame
inline constexpr double COVER_NOTE_H = 340.0;  // pt, height of the note frame
inline constexpr double COVER_NOTE_PAD = 10.0; // pt of plate around the note frame
inline constexpr int COVER_NOTE_TINT = 70;     // percent of black on the plate

// What a cover spread needs of its book (made by _cover_data_for_book).
struct CoverData {
    std::optional<std::filesystem::path> art;   // the printable cover artwork
    std::optional<std::filesystem::path> left;  // photo of the left window
    std::optional<std::filesystem::path> right; // photo of the right window
    std::string variant_id;                     // the cover key; "" for none
    std::string note;                           // the customer note; "" for none
};

// Images placed in the cover's rectangles and the note's story (when set).
struct CoverStats {
    std::int64_t inserted = 0;
    std::map<std::string, std::string> stories;
};

struct CoverSpreadResult {
    std::string xml; // the spread file, UTF-8
    std::string src; // "Spreads/spreadCover<i>.xml"
    CoverStats stats;
};

// The cover spread of the book at position `index` of the print run, or
// nullopt (with a "[warn] " line) when the template has no page 1, no page
// geometry or no rectangle with a readable box. Template reading errors reach
// the caller. With `verbose` one "[cover] " line on standard output.
std::optional<CoverSpreadResult> _build_cover_spread(const std::filesystem::path& cover_template,
                                                     const CoverData& cover_data, std::int64_t index,
                                                     bool verbose = true);

// The box (x, y, width, height) in spread coordinates of a rectangle's path
// as its ItemTransform places it; nullopt without a usable anchor.
struct Box {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    bool operator==(const Box&) const = default;
};
std::optional<Box> _cover_rect_bbox(std::string_view head, std::string_view inner);

// The rectangle with the photo placed as its last child (filling it, upright
// on the page), counted in `stats`; `rect_xml` unchanged (with a "[warn] "
// line for an empty frame or an unreadable photo) when it cannot be placed.
std::string _insert_cover_image(std::string_view rect_xml, const std::filesystem::path& photo,
                                std::string_view image_self, CoverStats& stats);

// The customer note of a book draft: "Покупатель: " name, "Телефон: " phone
// and, after an empty line, the comment; "" without a name and a phone.
std::string _cover_note(const Json& book);

// The note plate: a black Rectangle at COVER_NOTE_TINT percent at (x, y) of
// size w x h, on `layer` when one is given.
std::string _note_plate_xml(std::string_view rect_self, double x, double y, double w, double h,
                            std::string_view layer = {});

} // namespace idml
