#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

// Pixel size and EXIF orientation of JPEG and PNG photos, read from the bytes
// of their headers: no picture is decoded and no image library is used. Pure
// functions, safe on any thread.
namespace idml {

// Orientations whose display turns the stored picture by a quarter turn, so
// that width and height change places.
inline constexpr std::array<std::uint32_t, 4> EXIF_SWAP_ORIENTATIONS{5, 6, 7, 8};
bool is_exif_swap_orientation(std::uint32_t orientation);

// Size the legacy page pipeline assumes when a photo cannot be measured.
inline constexpr std::pair<int, int> DEFAULT_IMG_SIZE{1024, 768};

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const ImageSize&) const = default;
};

// (width, height) as the photo is shown (JPEG sizes swapped for orientations
// 5 to 8), or nullopt for a file that cannot be read or measured. Reads only
// the blocks of the file that the header walk touches.
std::optional<ImageSize> image_size(const std::filesystem::path& path);

// The EXIF Orientation tag (0x0112) of the first Exif APP1 segment of JPEG
// bytes, as stored (0 to 65535), or nullopt. Never fails on any bytes.
std::optional<std::uint32_t> _exif_orientation(std::string_view data);

// image_size and the _exif_orientation of the file's bytes from one walk over
// its header blocks, so that a photo of many megabytes costs a few kilobytes
// of reading. A file that cannot be read gives both absent.
struct PhotoHeader {
    std::optional<ImageSize> size;
    std::optional<std::uint32_t> orientation;
};
PhotoHeader read_photo_header(const std::filesystem::path& path);

} // namespace idml
