#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Test material for the IDML generator: JPEG and PNG bytes built to order and
// a small print run of three books as the gallery orders write it. Shared by
// every IDML test (toolkit, builders, assembly, driver).
namespace idml_test {

namespace fs = std::filesystem;

// ---- image bytes ------------------------------------------------------------

// One JPEG segment: FF, the marker, the big-endian length (payload + 2), the
// payload.
std::string jpeg_segment(unsigned char marker, const std::string& payload);

// The payload of an APP1 Exif segment ("Exif\0\0" and a TIFF block) whose
// first directory holds the Orientation tag, in either byte order; without an
// orientation the directory holds one other tag only.
std::string exif_payload(std::optional<std::uint16_t> orientation, bool little_endian = true);

// A frame header segment (SOF0 by default) for width x height.
std::string jpeg_sof(std::uint16_t width, std::uint16_t height, unsigned char marker = 0xC0);

// A real, decodable JPEG of the given stored size (solid colour), with an
// Exif segment right after the start marker when an orientation is given.
std::string make_jpeg(int width, int height, std::optional<std::uint16_t> orientation = std::nullopt,
                      bool little_endian = true);

// A real PNG of the given size.
std::string make_png(int width, int height);

void write_bytes(const fs::path& path, const std::string& bytes);

// The header of a real JPEG (its tables and scan header) with the frame size
// set to width x height, an Exif segment with room of a thumbnail and an
// ICC-sized APP2 block in front: what a camera photo begins with.
std::string camera_jpeg_header(std::uint16_t orientation, bool little_endian, std::uint16_t width = 6000,
                               std::uint16_t height = 4000);

// A photo of `size` bytes that takes a few kilobytes of disk: `header`, a
// hole, and the end marker in its last two bytes.
void make_sparse_photo(const fs::path& path, const std::string& header, std::uint64_t size);

// Bytes this process has read through read calls so far (the kernel's count),
// to tell how much of a file a function touched.
std::uint64_t bytes_read_so_far();

// A file the build stages beside the program (the templates): in the folder
// CTest names in LUMIVAST_STAGE_DIR, or for a direct run the "bin" folder
// beside the tests' folder.
fs::path staged_file(const char* name);

// ---- the print run ------------------------------------------------------------

// Three books of one gallery, drafts written as the gallery orders write them
// (the server's book keys, then "customer" and "comment"; stored JSON form):
//   book_1_Иванова_Мария.json  21x21, a cover with artwork and both windows,
//                               a customer note whose comment holds a control
//                               character, JPEGs with EXIF 1/3/6/8, a PNG
//                               across a spread, a text, the vignette spread;
//   book_2_Петров.json         21x21, no cover, a missing photo, a page
//                               without frames;
//   book_10_Сидорова.json      20x20, a photo with a Cyrillic name and a space
//                               found through its absPath inside the photo
//                               folder, one whose absPath lies outside it.
struct PrintRun {
    fs::path root;
    fs::path photos_dir;          // the gallery's photo folder ("Галерея Весна")
    fs::path tirage_dir;          // photos_dir / "Заказы" / "Тираж"
    fs::path covers_dir;          // photos_dir / "covers" (printable cover 009-00.jpg)
    fs::path vignette_dir;        // root / "Виньетка"
    fs::path vignette_path;       // vignette_dir / "009.jpg"
    fs::path outside_photo;       // root / "Чужая папка" / "004.jpg", named by an absPath
    std::vector<fs::path> drafts; // in book order: 1, 2, 10
    std::string missing_photo = "нет такого.jpg";
};

PrintRun make_print_run(const fs::path& root);

} // namespace idml_test
