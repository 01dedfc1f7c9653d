/*
 * Builds the image files and the order drafts that the IDML tests read. Qt encodes each picture as
 * one solid colour, and the segment builders then splice Exif or size data into the bytes. The
 * draft builders assemble JSON books from shared frame and block helpers. make_print_run writes
 * the pictures first and then the three drafts that name them. Some names in the drafts have no
 * file in the photo folder, so drafts and pictures have to be changed together.
 */
#include "idml_fixture.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>

#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include "core/file_ops.h"
#include "core/json_io.h"

namespace idml_test {
namespace {

using core::Json;

// Low byte first for little-endian, high byte first otherwise: 0x0112 becomes 12 01 or 01 12.
// JPEG's own lengths and sizes are big-endian whatever the order of the TIFF block inside, so
// those callers pass false.
void put16(std::string& s, std::uint16_t v, bool little)
{
    if (little) {
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>(v >> 8));
    } else {
        s.push_back(static_cast<char>(v >> 8));
        s.push_back(static_cast<char>(v & 0xFF));
    }
}

// The order of the two halves has to follow the same flag as the bytes within them: 8 becomes 08
// 00 00 00 or 00 00 00 08.
void put32(std::string& s, std::uint32_t v, bool little)
{
    if (little) {
        put16(s, static_cast<std::uint16_t>(v & 0xFFFF), true);
        put16(s, static_cast<std::uint16_t>(v >> 16), true);
    } else {
        put16(s, static_cast<std::uint16_t>(v >> 16), false);
        put16(s, static_cast<std::uint16_t>(v & 0xFFFF), false);
    }
}

std::string encode(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format, 85))
        throw std::runtime_error(std::string("cannot encode ") + format);
    return bytes.toStdString();
}

QImage solid(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(200, 120, 60));
    return image;
}

Json frame(const char* file, double x, double y, double w, double h, int index = 0)
{
    Json f = Json::object();
    f["frameIndex"] = index;
    f["filename"] = file;
    f["x"] = x;
    f["y"] = y;
    f["w"] = w;
    f["h"] = h;
    f["rotation"] = 0;
    f["frameRotation"] = 0;
    f["image"] = Json{{"scale", 1}, {"offsetX", 0}, {"offsetY", 0}};
    return f;
}

Json block(int page_id, Json frames, Json texts = Json::array())
{
    return Json{{"pageId", page_id}, {"frames", std::move(frames)}, {"texts", std::move(texts)}};
}

Json with_customer(Json book, const char* name, const char* phone, const char* comment)
{
    book["customer"] = Json{{"name", name}, {"phone", phone}};
    book["comment"] = comment;
    return book;
}

// The reader turns these four spreads into pages 1, 2, 3, 5, 7 and 8: a spread with one photo
// across it is a single record under its left page number. TestBookReader lists these pages, so a
// change here needs one there.
Json book_ivanova()
{
    Json text = Json::object();
    text["text"] = "Выпуск 2024";
    text["x"] = 10;
    text["y"] = 80;
    text["w"] = 80;
    text["h"] = 10;
    text["font"] = "Myriad Pro";
    text["fontStyle"] = "Bold";
    text["size"] = 18;
    text["color"] = "Color/Black";
    text["align"] = "center";

    Json s0 = Json::object();
    s0["spreadIndex"] = 0;
    s0["leftPageId"] = 1;
    s0["rightPageId"] = 2;
    s0["left"] = block(1, Json::array({frame("001.jpg", 5, 5, 90, 90)}));
    Json turned = frame("003.jpg", 53, 5, 42, 60, 1);
    turned["frameRotation"] = 5;
    s0["right"] = block(2, Json::array({frame("002.jpg", 5, 5, 42, 60), turned}), Json::array({text}));

    Json s1 = Json::object();
    s1["spreadIndex"] = 1;
    s1["crossPage"] = true;
    s1["spreadTemplateId"] = 7;
    s1["crossPageFrames"] = Json::array({frame("005.png", 0, 0, 100, 100)});
    // The reader leaves this block out because the photo across the spread takes its place: page 3
    // comes out without texts.
    s1["left"] = block(3, Json::array(), Json::array({Json{{"text", "на развороте не читается"}}}));

    Json vignette = frame("009.jpg", 0, 0, 100, 100);
    vignette["isVignette"] = true;
    Json s2 = Json::object();
    s2["spreadIndex"] = 2;
    s2["isVignette"] = true;
    s2["crossPage"] = true;
    s2["crossPageFrames"] = Json::array({vignette});

    Json zoomed = frame("004.jpg", 10, 10, 80, 80);
    zoomed["image"] = Json{{"scale", 1.5}, {"offsetX", 10}, {"offsetY", -5}};
    Json s3 = Json::object();
    s3["spreadIndex"] = 3;
    s3["left"] = block(4, Json::array({zoomed}));
    s3["right"] = block(5, Json::array({frame("001.jpg", 0, 0, 100, 50)}));

    Json book = Json::object();
    book["format"] = "21x21";
    book["cover"] = Json{{"variant_id", "tok123/covers/009-00.jpg"},
                         {"slots", Json::array({Json{{"side", "left"}, {"filename", "001.jpg"}},
                                                Json{{"side", "right"}, {"filename", "Мама и я.jpg"}}})}};
    book["vignette"] = Json{{"variant_id", "tok123/vignette/009.jpg"}, {"filename", "009.jpg"}};
    book["spreads"] = Json::array({s0, s1, s2, s3});
    return with_customer(std::move(book), "Иванова Мария", "+7 900 000-00-01",
                         "Спасибо!\nСделайте, пожалуйста, \a поярче");
}

// One frame names a file that is never written, and one page has an empty frame list yet still
// counts as a page. Spread 1 repeats the ids 1 and 2 with the sides swapped; page numbers follow
// the spread index, so they still run from 1 to 4.
Json book_petrov(const std::string& missing)
{
    Json s0 = Json::object();
    s0["spreadIndex"] = 0;
    s0["left"] = block(1, Json::array({frame("004.jpg", 0, 0, 100, 100), frame(missing.c_str(), 10, 10, 30, 30, 1)}));
    s0["right"] = block(2, Json::array());
    Json s1 = Json::object();
    s1["spreadIndex"] = 1;
    s1["left"] = block(2, Json::array({frame("002.jpg", 0, 0, 50, 100)}));
    s1["right"] = block(1, Json::array({frame("005.png", 0, 0, 100, 100)}));
    Json book = Json::object();
    book["format"] = "21x21";
    book["spreads"] = Json::array({s0, s1});
    return with_customer(std::move(book), "Петров", "", "");
}

// The second photo's name, 004.jpg, also exists in the photo folder as a different file, so the
// name alone and the absPath lead to different pictures.
Json book_sidorova(const fs::path& photos_dir, const fs::path& outside)
{
    Json inside = frame("Мама и я.jpg", 0, 0, 100, 100);
    inside["absPath"] = core::files::to_utf8(photos_dir / "Мама и я.jpg");
    Json elsewhere = frame("004.jpg", 0, 0, 100, 100);
    elsewhere["absPath"] = core::files::to_utf8(outside);
    Json s0 = Json::object();
    s0["spreadIndex"] = 0;
    s0["left"] = block(1, Json::array({inside}));
    s0["right"] = block(1, Json::array({elsewhere}));
    Json book = Json::object();
    book["format"] = "20x20";
    book["cover"] = Json{{"variant_id", ""}, {"slots", Json::array()}};
    book["spreads"] = Json::array({s0});
    return with_customer(std::move(book), "Сидорова", "+7 900 000-00-10", "Без пожеланий");
}

} // namespace

// The length counts its own two bytes but not the marker: a 9-byte payload gives 00 0B. The field
// has 16 bits, so a payload may have at most 65533 bytes.
std::string jpeg_segment(unsigned char marker, const std::string& payload)
{
    std::string s;
    s.push_back(static_cast<char>(0xFF));
    s.push_back(static_cast<char>(marker));
    put16(s, static_cast<std::uint16_t>(payload.size() + 2), false);
    return s + payload;
}

// Offsets count from the byte order mark, so 8 places the directory right behind the 8-byte TIFF
// header. The block has 38 bytes: header 8, entry count 2, two entries of 12, next-directory
// offset 4.
std::string exif_payload(std::optional<std::uint16_t> orientation, bool little_endian)
{
    std::string tiff = little_endian ? "II" : "MM";
    put16(tiff, 42, little_endian);
    put32(tiff, 8, little_endian);
    put16(tiff, 2, little_endian); // two entries: ImageWidth (0x0100), then Orientation or Make
    put16(tiff, 0x0100, little_endian);
    put16(tiff, 3, little_endian);
    put32(tiff, 1, little_endian);
    // The value field of an entry is four bytes wide. A 16-bit value fills the first two in either
    // byte order and the zero after it pads the rest; put32 would move it to the last two in
    // big-endian order.
    put16(tiff, 640, little_endian);
    put16(tiff, 0, little_endian);
    put16(tiff, orientation ? 0x0112 : 0x010F, little_endian);
    put16(tiff, 3, little_endian);
    put32(tiff, 1, little_endian);
    put16(tiff, orientation.value_or(0), little_endian);
    put16(tiff, 0, little_endian);
    put32(tiff, 0, little_endian); // no next directory
    // The explicit length keeps the two zero bytes, which would otherwise end the text after
    // "Exif".
    return std::string("Exif\0\0", 6) + tiff;
}

// Height comes before width. The length 3 keeps the final zero byte of the component's three
// bytes.
std::string jpeg_sof(std::uint16_t width, std::uint16_t height, unsigned char marker)
{
    std::string p;
    p.push_back(8);
    put16(p, height, false);
    put16(p, width, false);
    p.push_back(1);
    p += std::string("\x01\x11\x00", 3);
    return jpeg_segment(marker, p);
}

std::string make_jpeg(int width, int height, std::optional<std::uint16_t> orientation, bool little_endian)
{
    std::string jpeg = encode(solid(width, height), "JPEG");
    if (!orientation)
        return jpeg;
    // The first two bytes are the start marker, and the Exif segment goes directly behind it. The
    // pixels are not turned: 60 x 40 with orientation 6 stays stored as 60 x 40.
    return jpeg.substr(0, 2) + jpeg_segment(0xE1, exif_payload(orientation, little_endian)) + jpeg.substr(2);
}

std::string make_png(int width, int height)
{
    return encode(solid(width, height), "PNG");
}

// Walks the segments of a small encoded picture, starting behind the start marker, to borrow its
// tables. The compressed data is cut off, so the result has a header to read but no picture to
// decode.
std::string camera_jpeg_header(std::uint16_t orientation, bool little_endian, std::uint16_t width, std::uint16_t height)
{
    std::string jpeg = encode(solid(64, 64), "JPEG");
    std::size_t i = 2, sos_end = 0;
    while (i + 4 < jpeg.size()) {
        unsigned char marker = static_cast<unsigned char>(jpeg[i + 1]);
        std::size_t len = static_cast<unsigned char>(jpeg[i + 2]) * 256u + static_cast<unsigned char>(jpeg[i + 3]);
        // Marker, length and precision come first, so height sits at i + 5 and width at i + 7. The
        // default 6000 x 4000 writes 0F A0 17 70.
        if (marker == 0xC0) {
            jpeg[i + 5] = static_cast<char>(height >> 8);
            jpeg[i + 6] = static_cast<char>(height & 0xFF);
            jpeg[i + 7] = static_cast<char>(width >> 8);
            jpeg[i + 8] = static_cast<char>(width & 0xFF);
        }
        // The walk has to end here: compressed data follows the scan header and carries no segment
        // lengths.
        if (marker == 0xDA) {
            sos_end = i + 2 + len;
            break;
        }
        i += 2 + len;
    }
    const std::string exif = exif_payload(orientation, little_endian) + std::string(8 * 1024, '\x11');
    return jpeg.substr(0, 2) + jpeg_segment(0xE1, exif) +
           jpeg_segment(0xE2, std::string("ICC_PROFILE\0\x01\x01", 14) + std::string(3000, '\x22')) +
           jpeg.substr(2, sos_end - 2);
}

// The range between the two writes is never written and reads as zeros. The size has to be at
// least the header's length plus 2, or the end marker lands inside the header. The folder must
// exist already, since open creates just the file.
void make_sparse_photo(const fs::path& path, const std::string& header, std::uint64_t size)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && ::pwrite(fd, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size()) &&
                    ::pwrite(fd, "\xFF\xD9", 2, static_cast<off_t>(size - 2)) == 2;
    if (fd >= 0)
        ::close(fd);
    if (!ok)
        throw std::runtime_error("cannot write " + path.string());
}

void write_bytes(const fs::path& path, const std::string& bytes)
{
    core::files::ensure_dir(path.parent_path());
    core::files::write_file_atomic(path, bytes);
}

fs::path staged_file(const char* name)
{
    QString dir = qEnvironmentVariable("LUMIVAST_STAGE_DIR");
    if (dir.isEmpty())
        dir = QCoreApplication::applicationDirPath() + "/../bin";
    return fs::path(dir.toStdString()) / name;
}

// The count covers the whole process and keeps growing, so a test compares two calls. Reads served
// from the page cache count, memory-mapped access does not. Without a readable entry the result is
// 0.
std::uint64_t bytes_read_so_far()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

PrintRun make_print_run(const fs::path& root)
{
    PrintRun run;
    run.root = root;
    run.photos_dir = root / "Галерея Весна";
    run.tirage_dir = run.photos_dir / "Заказы" / "Тираж";
    run.covers_dir = run.photos_dir / "covers";
    run.vignette_dir = root / "Виньетка";
    run.vignette_path = run.vignette_dir / "009.jpg";
    run.outside_photo = root / "Чужая папка" / "004.jpg";

    write_bytes(run.photos_dir / "001.jpg", make_jpeg(60, 40));
    write_bytes(run.photos_dir / "002.jpg", make_jpeg(60, 40, 6, true));
    write_bytes(run.photos_dir / "003.jpg", make_jpeg(60, 40, 8, false));
    write_bytes(run.photos_dir / "004.jpg", make_jpeg(60, 40, 3, false));
    write_bytes(run.photos_dir / "005.png", make_png(50, 30));
    write_bytes(run.photos_dir / "Мама и я.jpg", make_jpeg(40, 60, 1, true));
    write_bytes(run.covers_dir / "009-00.jpg", make_jpeg(120, 60));
    write_bytes(run.vignette_path, make_jpeg(120, 60));
    write_bytes(run.outside_photo, make_jpeg(60, 40));

    // This order becomes the order of the drafts. Sorting the names as bytes would give 10, 1, 2,
    // because "0" sorts before "_".
    const std::pair<const char*, Json> books[] = {
        {"book_1_Иванова_Мария.json", book_ivanova()},
        {"book_2_Петров.json", book_petrov(run.missing_photo)},
        {"book_10_Сидорова.json", book_sidorova(run.photos_dir, run.outside_photo)},
    };
    core::files::ensure_dir(run.tirage_dir);
    for (const auto& [name, book] : books) {
        fs::path path = run.tirage_dir / name;
        core::write_json_atomic(path, book);
        run.drafts.push_back(path);
    }
    return run;
}

} // namespace idml_test
