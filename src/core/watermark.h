#pragma once

#include <string>
#include <utility>

#include <QFont>
#include <QImage>

// The watermark's drawing beside the image layer: a grid of one line of text,
// outlined glyphs drawn with QPainter, turned over a picture. The gallery
// service (core::gallery_client::apply_watermark) lays it over each thumbnail
// it sends back. Any thread, several at once: the font is loaded once and the
// grids drawn lately are kept under a lock.
namespace core::watermark {

inline constexpr int ANGLE = 30;     // degrees, counter-clockwise
inline constexpr int OPACITY = 51;   // alpha of the text, out of 255
inline constexpr int FONT_SIZE = 22; // pixels

// A copy of `img` (any format) as RGB with the text grid drawn over it at
// ANGLE: white at OPACITY with a 1 px black outline at half that. Needs a
// QGuiApplication (fonts); throws std::runtime_error without one.
QImage draw(const QImage& img, const std::string& text);

// Horizontal and vertical steps of the grid for a text of the given size.
std::pair<int, int> steps(int text_width, int text_height);

// The first font file of the candidates that loads (Arial on Windows, DejaVu
// Sans), at `size` pixels; else DejaVu Sans from the system, else the
// application font, at `size` pixels.
QFont load_font(int size);

} // namespace core::watermark
