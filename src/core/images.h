#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <QImage>

// The program's one image layer (libvips behind it) for the gallery images:
// decoding by content, EXIF orientation, fitting with a Lanczos filter and
// JPEG encoding. Every function may run on any thread, several at once; none
// keeps state between calls (the library's operation cache is off, so a file
// changed on disk is read afresh).
namespace core::images {

// A file or buffer that could not be opened, decoded or encoded; what() is
// the library's own description.
class ImageError : public std::runtime_error {
public:
    explicit ImageError(const std::string& message) : std::runtime_error(message) {}
};

// The image library itself could not be loaded (an incomplete installation):
// what() is a whole Russian sentence that names it.
class LibraryMissingError final : public ImageError {
public:
    using ImageError::ImageError;
};

// Throws LibraryMissingError when the image library cannot be loaded; loads
// it otherwise (without starting it).
void check_available();

// Starts the library when it has not started yet and tells whether it would
// run code compiled at run time for the processor's vector units (never: see
// images.cpp). Throws ImageError when the library does not start.
bool vector_code_enabled();

struct Encoded {
    std::string bytes; // JPEG
    int width = 0;
    int height = 0;
};

// The size that fits `width` x `height` into a `max_size` square, never
// enlarging: the longer side becomes `max_size`, the shorter one the floor or
// ceiling of its proportional length, whichever keeps the aspect ratio closer
// (the floor on a tie), at least 1. A size that fits already is returned as is.
std::pair<int, int> fit_size(int width, int height, int max_size);

// A file turned into an upright JPEG that fits a `max_size` square: format
// recognised by content, EXIF orientation applied, alpha dropped (not
// blended), grey kept grey, CMYK and other modes converted to RGB, reduced
// with Lanczos to fit_size (never enlarged, pixels untouched when it fits),
// encoded at `quality` without EXIF, XMP or ICC data. A truncated file is an
// error. Throws ImageError.
Encoded thumbnail_file(const std::filesystem::path& source, int max_size, int quality);

// Width and height from an image file's header (not decoded). Throws ImageError.
std::pair<int, int> file_size(const std::filesystem::path& path);

// Decodes an image (any format the library knows, by content) into an RGB
// QImage (Format_RGB888): alpha dropped, grey and other modes made RGB. No
// orientation is applied. Throws ImageError.
QImage decode_rgb(std::string_view bytes);
QImage decode_rgb_file(const std::filesystem::path& path);

// Encodes as an RGB JPEG at `quality` without metadata. Throws ImageError.
std::string encode_jpeg(const QImage& image, int quality);

} // namespace core::images
