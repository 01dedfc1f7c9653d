#pragma once

#include <filesystem>

#include <QImage>
#include <QSize>

// Reduced decodes of photos for the tile grids and the preview: plain
// functions that return a QImage, safe on any thread (the interface thread
// turns the image into a pixmap).
namespace core {

// The size a picture of `source` size is decoded at to fit `box`: the aspect
// ratio is kept and the longer side meets the box, so a smaller picture is
// enlarged. An invalid source gives an invalid size.
QSize fit_into(const QSize& source, const QSize& box);

// The photo at `path` decoded straight at the size that fits a `box` x `box`
// square (the reader reduces the decode itself; nothing is decoded at full
// size and shrunk afterwards), turned upright by its EXIF orientation. A
// photo whose size the reader cannot tell in advance is decoded at its own
// size. A null image when the file is missing, unreadable or not an image.
QImage load_thumbnail(const std::filesystem::path& path, int box);

} // namespace core
