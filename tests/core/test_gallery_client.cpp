#include <QtTest>

#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <functional>
#include <thread>

#include <vips/vips8>

#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/galleries_store.h"
#include "core/gallery_client.h"
#include "core/http.h"
#include "core/images.h"
#include "core/images_table.h"
#include "core/lab_server_fixture.h"
#include "core/stdout_capture.h"
#include "temp_home.h"
#include "test_files.h"

using core::Json;
namespace fs = std::filesystem;
namespace gc = core::gallery_client;
using vips::VImage;

namespace {

// ---- image fixtures ----

// Upright test picture: the top quarter red, below it green on the left and
// blue on the right, so that a turned or mirrored copy shows.
VImage upright_pattern(int width, int height)
{
    // xyz() gives an image whose band 0 holds each pixel's column and band 1 its row. Comparing a
    // band with a number gives a mask, from which ifthenelse() picks a colour for each pixel.
    const VImage x = VImage::xyz(width, height)[0];
    const VImage y = VImage::xyz(width, height)[1];
    // For a 4000x6000 picture the red band is rows 0 to 1499 and the green and blue halves meet at
    // column 2000.
    const VImage top = y < height / 4;
    const VImage left = x < width / 2;
    // Each colour leads its other two channels by at least 160, far more than the 40 that
    // dominant() asks for, so scaling and JPEG loss do not change which channel wins.
    const std::vector<double> red = {220, 30, 30}, green = {30, 200, 40}, blue = {30, 40, 210};
    const VImage below = left.ifthenelse(green, blue);
    // Eight bits a channel and an sRGB tag, so that the grey and CMYK fixtures convert from a
    // known colour space.
    return top.ifthenelse(red, below)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Orientation 0 means that no tag is written; EXIF values start at 1, so 0 cannot be mistaken for
// one.
void save_jpeg(const fs::path& path, VImage image, int orientation = 0)
{
    if (orientation) {
        // Setting metadata changes the image object itself, so a copy takes the tag and an image
        // shared with the caller stays as it was.
        image = image.copy();
        image.set(VIPS_META_ORIENTATION, orientation);
    }
    image.jpegsave(path.c_str(), VImage::option()->set("Q", 92));
}

// Stored turned a quarter counter-clockwise, with EXIF Orientation 6 saying
// "turn it a quarter clockwise to show it".
void save_rotated(const fs::path& path, int upright_w, int upright_h)
{
    // An upright 4000x6000 picture is stored as 6000x4000 pixels. A reader that ignores the tag
    // gets both the size and the colour layout wrong, which the tests tell apart.
    save_jpeg(path, upright_pattern(upright_w, upright_h).rot270(), 6);
}

// Written with one band, so the file is a real one-component JPEG and not a colour file that
// merely looks grey.
void save_grey(const fs::path& path, int w, int h)
{
    save_jpeg(path, upright_pattern(w, h).colourspace(VIPS_INTERPRETATION_B_W));
}

// Gives a JPEG with four colour components, which the thumbnail code has to bring to three before
// the picture can show normally.
void save_cmyk(const fs::path& path, int w, int h)
{
    const VImage cmyk = upright_pattern(w, h).colourspace(VIPS_INTERPRETATION_CMYK);
    // QVERIFY returns from this helper only. If the conversion failed, the test is marked as
    // failed but its function goes on, without the file.
    QVERIFY(cmyk.bands() == 4);
    cmyk.jpegsave(path.c_str(), VImage::option()->set("Q", 92));
}

// A PNG with an alpha channel that is 0 everywhere, saved under a .jpg name.
void save_png_as_jpg(const fs::path& path, int w, int h)
{
    // With an sRGB tag a fourth band counts as alpha, and 0 makes the whole picture transparent.
    // The colour bands keep their values, so a reader that drops the alpha still shows the
    // pattern.
    const VImage rgba = upright_pattern(w, h).bandjoin_const({0}).copy(
        VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    rgba.pngsave(path.c_str());
}

// The first 40 % of a real JPEG.
void save_truncated(const fs::path& path)
{
    // The helper file lies in the same folder but has a suffix other than .jpg, and it is deleted
    // before the cut file is written, so it does not turn up in the counts of photos.
    const fs::path whole = path.parent_path() / ".whole.tmpjpg";
    save_jpeg(whole, upright_pattern(400, 300));
    const std::string bytes = test_files::text_of(whole);
    fs::remove(whole);
    // A file of 10000 bytes is cut to its first 4000. The beginning is still that of a proper
    // JPEG, so a look at the first bytes would not reveal the damage; the picture has to be
    // decoded.
    test_files::put(path, bytes.substr(0, bytes.size() * 2 / 5));
}

// What a Mac puts beside a photo on a foreign disk.
void save_apple_double(const fs::path& path)
{
    // The length 24 is needed because the literal begins with a zero byte: built from a plain C
    // string, the text would be empty. With the padding the file has 4024 bytes and a photo's
    // name, but no picture.
    test_files::put(path,
                    std::string("\x00\x05\x16\x07\x00\x02\x00\x00Mac OS X        ", 24) + std::string(4000, '\0'));
}

// ---- checks on JPEG bytes ----

int jpeg_components(const std::string& bytes)
{
    // Walks the JPEG segments, starting after the two bytes that open the file. The loop's bound
    // keeps i + 9 inside the string, the farthest byte read in a round, so short or empty input
    // ends in -1.
    for (std::size_t i = 2; i + 9 < bytes.size();) {
        // Each segment has to start with 0xFF; anything else means that the walk has lost its
        // place or reached picture data.
        if (static_cast<unsigned char>(bytes[i]) != 0xFF)
            return -1;
        const auto marker = static_cast<unsigned char>(bytes[i + 1]);
        // The length is big-endian and counts its own two bytes but not the marker. Bytes 00 11
        // give 17, so the next segment starts at i + 2 + 17. The casts keep bytes above 127 from
        // turning negative.
        const std::size_t length =
            (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
        // These are the baseline, extended and progressive frame headers. After marker and length
        // come one byte of precision, two of height and two of width, which puts the component
        // count at i + 9.
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2)
            return static_cast<unsigned char>(bytes[i + 9]);
        i += 2 + length;
    }
    return -1;
}

bool has_metadata(const std::string& bytes)
{
    // The explicit length keeps the two zero bytes in the search text; without it the search would
    // be for the four letters alone. The two texts open the EXIF and the colour profile segments
    // of a JPEG.
    return bytes.find(std::string("Exif\0\0", 6)) != std::string::npos ||
           bytes.find("ICC_PROFILE") != std::string::npos;
}

QImage decoded(const std::string& bytes)
{
    // Bytes that cannot be decoded give a null image of size 0x0, so a comparison of sizes fails
    // before any pixel is read. One pixel format for all results lets the same checks read grey
    // and colour files.
    return QImage::fromData(QByteArray::fromStdString(bytes)).convertToFormat(QImage::Format_RGB888);
}

// The channel that stands out of a pixel: 0 red, 1 green, 2 blue, -1 none.
int dominant(QRgb pixel)
{
    const int c[3] = {qRed(pixel), qGreen(pixel), qBlue(pixel)};
    // The winner must lead both other channels by more than 40: (220, 30, 30) gives 0, while a
    // grey (120, 120, 120) gives -1. The remainders by 3 name the other two channels.
    for (int i = 0; i < 3; ++i)
        if (c[i] > c[(i + 1) % 3] + 40 && c[i] > c[(i + 2) % 3] + 40)
            return i;
    return -1;
}

// Red on top, green bottom left, blue bottom right.
bool upright(const QImage& image)
{
    // The three points stay clear of the colour borders. In a 700x300 picture they are (350, 30),
    // (140, 225) and (560, 225), with borders at row 75 and column 350. A half turn puts red at
    // the lower points, and a left-right mirror swaps green and blue.
    const int w = image.width();
    const int h = image.height();
    return dominant(image.pixel(w / 2, h / 10)) == 0 && dominant(image.pixel(w / 5, h * 3 / 4)) == 1 &&
           dominant(image.pixel(w * 4 / 5, h * 3 / 4)) == 2;
}

bool grey_pixels(const QImage& image)
{
    // Samples every 17th pixel in both directions. The channels must be exactly equal, which holds
    // for a one-component JPEG because it has no colour to round. An empty image would pass, so
    // callers compare the size first.
    for (int y = 0; y < image.height(); y += 17)
        for (int x = 0; x < image.width(); x += 17) {
            const QRgb p = image.pixel(x, y);
            if (qRed(p) != qGreen(p) || qGreen(p) != qBlue(p))
                return false;
        }
    return true;
}

// Lists hidden files too, so a temporary file left behind shows up. Sorting is needed because
// directory_iterator gives entries in no fixed order; a missing folder raises.
std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Turns a JSON list into plain strings for comparison. An item that is not a string raises instead
// of being skipped.
std::vector<std::string> texts(const Json& list)
{
    std::vector<std::string> out;
    for (const Json& item : list)
        out.push_back(item.get<std::string>());
    return out;
}

// Lower-cased because HTTP header names ignore case. Repeated names are kept, so comparing the
// whole list also catches a header that was added or sent twice.
std::vector<std::string> header_names(const Json& entry)
{
    std::vector<std::string> names;
    for (const Json& header : entry["headers"])
        names.push_back(QString::fromStdString(header[0].get<std::string>()).toLower().toStdString());
    std::sort(names.begin(), names.end());
    return names;
}

// The id is also a path component: this client's cache lies under galleries/C-1 in the data
// folder.
const gc::Identity ANNA{"C-1", "Анна Иванова"};

Json gallery_data(const std::string& name, const fs::path& folder)
{
    // The order of the members matters, because one test compares the request body built from this
    // record as whole text.
    return Json{{"name", name},
                {"source_folder", folder.string()},
                {"days", 9},
                {"client_info", "Забрать до пятницы"},
                {"products", Json::array({Json{{"group", "Фото"}, {"size", "10×15"}, {"price", 30}}})}};
}

// Raises `flag` on a thread of its own once `arrived()` holds (30 s at the
// most), for a call that must stop promptly while a request stalls.
class StopOnArrival {
public:
    // The thread starts inside the constructor, so the object is built just before the call under
    // test. `arrived` runs on that thread, beside the call.
    explicit StopOnArrival(std::function<bool()> arrived)
        : _raiser([this, arrived = std::move(arrived)] {
              const QDeadlineTimer limit(30000);
              while (!limit.hasExpired() && !arrived())
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              // Reached after the time limit as well, so a request that never arrives still ends
              // in a stop and the test does not wait for good. The time is stored first, then the
              // flag goes up.
              _raised_at = _clock.elapsed();
              flag = true;
          })
    {}
    // Joins when a test left before calling returned_after(), since destroying a std::thread that
    // is still joinable ends the program. The wait can last as long as the thread's own limit.
    ~StopOnArrival()
    {
        if (_raiser.joinable())
            _raiser.join();
    }
    // Called once the call has returned: how long after the flag, in ms.
    qint64 returned_after()
    {
        // The clock is read before the join, so waiting for the thread does not count as time the
        // call took. The result is negative if the call returned before the flag went up, which is
        // why callers also check how the call ended.
        const qint64 returned_at = _clock.elapsed();
        _raiser.join();
        return returned_at - _raised_at.load();
    }

    // Tests hand its address to the client as the cancel pointer, so this object has to outlive
    // the call.
    std::atomic_bool flag{false};

private:
    // A QElapsedTimer gives no usable time until it is started. Making a running one here lets the
    // member's initialiser start it before the thread exists.
    static QElapsedTimer started()
    {
        QElapsedTimer clock;
        clock.start();
        return clock;
    }

    QElapsedTimer _clock = started();
    std::atomic<qint64> _raised_at{0};
    std::thread _raiser; // last: it reads the members above
};

} // namespace

// Qt Test runs the private slots in their order here. A slot whose name ends in _data fills the
// table for the slot without that ending, which then runs once for each row, with init() and
// cleanup() around every row.
class TestGalleryClient final : public QObject {
    Q_OBJECT

private:
    LabServerFixture _lab;
    // Held by pointer so that it can be destroyed and made again between tests. home() and
    // photos() are therefore usable only between init() and cleanup().
    std::unique_ptr<TempHome> _home;

    fs::path home() const { return _home->path(); }
    // The name is not ASCII, so the paths built on it also exercise the handling of such names by
    // the client and the image code.
    fs::path photos() const { return home() / "Фото"; }

    // The gallery's thumbnails as the stand-in stores them.
    fs::path object(const std::string& key) const
    {
        return _lab.state_dir() / "galleries" / key.substr(0, key.find('/')) / "objects" /
               key.substr(key.find('/') + 1);
    }

    // A fresh gallery on the stand-in, for the calls that need one.
    std::string new_token()
    {
        // Sends a real create request, which lands in the log. Tests that count requests therefore
        // call _lab.reset() afterwards; the gallery itself survives that.
        return gc::create_gallery(ANNA, gallery_data("Проба", photos()))["token"].get<std::string>();
    }

    Json log_of(const std::string& method, const std::string& path_start) const
    {
        // Keeps the log's order. The path is matched by its beginning, so "/api/gallery/T" also
        // finds "/api/gallery/T/upload-url"; callers rely on the method to tell such requests
        // apart.
        Json out = Json::array();
        for (const Json& entry : _lab.requests())
            if (entry["method"] == method && entry["path"].get<std::string>().rfind(path_start, 0) == 0)
                out.push_back(entry);
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Started by the program's image layer, with the program's settings,
        // before the fixtures below call the library directly.
        QVERIFY(!core::images::vector_code_enabled());
        // If the server does not start, this leaves initTestCase() with a failure, and Qt Test
        // then runs none of the tests.
        QVERIFY2(_lab.start(), _lab.error());
        _lab.install();
    }
    void init()
    {
        // The home has to exist before photos() is used below. A new one for each row means that
        // no cached thumbnail or client record carries over.
        _home = std::make_unique<TempHome>();
        _lab.reset();
        // Some tests change these two settings. They are set here again because a test that fails
        // midway returns before it puts them back.
        _lab.gallery_control(Json{{"action", "lifetime"}, {"seconds", 900}});
        _lab.gallery_control(Json{{"action", "vignette_keys_outside"}, {"on", false}});
        fs::create_directories(photos());
    }
    void cleanup() { _home.reset(); }

    // ---------------------------------------------------------- images

    void fitted_sizes_data()
    {
        QTest::addColumn<int>("w");
        QTest::addColumn<int>("h");
        QTest::addColumn<int>("max");
        QTest::addColumn<int>("fw");
        QTest::addColumn<int>("fh");
        // The longer side becomes 700 and the other follows: 4000 * 700 / 6000 = 466.67, rounded
        // to 467. Cutting off the fraction would give 466.
        QTest::newRow("6000x4000") << 6000 << 4000 << 700 << 700 << 467;
        QTest::newRow("4000x6000") << 4000 << 6000 << 700 << 467 << 700;
        QTest::newRow("4032x3024") << 4032 << 3024 << 700 << 700 << 525;
        QTest::newRow("1000x1000") << 1000 << 1000 << 700 << 700 << 700;
        // One pixel over the limit is already scaled: 700 * 700 / 701 = 699.001, so the shorter
        // side loses a pixel too.
        QTest::newRow("701x700") << 701 << 700 << 700 << 700 << 699;
        QTest::newRow("700x701") << 700 << 701 << 700 << 699 << 700;
        // Sizes within the limit stay as they are; nothing is enlarged, so 10x10 remains 10x10.
        QTest::newRow("700x300 fits") << 700 << 300 << 700 << 700 << 300;
        QTest::newRow("10x10 fits") << 10 << 10 << 700 << 10 << 10;
        // 1 * 700 / 5000 = 0.14 would round to 0, and a picture without rows cannot be stored, so
        // a side is kept at 1 or more.
        QTest::newRow("5000x1 at least 1") << 5000 << 1 << 700 << 700 << 1;
        QTest::newRow("1x5000 at least 1") << 1 << 5000 << 700 << 1 << 700;
        QTest::newRow("3000x2000 floor on a tie") << 3000 << 2000 << 700 << 700 << 467;
        QTest::newRow("1399x1000") << 1399 << 1000 << 700 << 700 << 500;
        QTest::newRow("4000x3000 cover") << 4000 << 3000 << 700 << 700 << 525;
        // The limit is a parameter: with 1800 the same rule gives 2000 * 1800 / 4000 = 900.
        QTest::newRow("4000x2000 vignette") << 4000 << 2000 << 1800 << 1800 << 900;
    }
    void fitted_sizes()
    {
        QFETCH(int, w);
        QFETCH(int, h);
        QFETCH(int, max);
        QFETCH(int, fw);
        QFETCH(int, fh);
        QCOMPARE(core::images::fit_size(w, h, max), std::make_pair(fw, fh));
    }

    void thumbnails_of_odd_photos_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("components");
        // The expected size is that of the turned picture. Scaling the stored 6000x4000 pixels
        // without regard to the tag would give 700x467.
        QTest::newRow("EXIF 6, stored 6000x4000") << "rotated" << 467 << 700 << 3;
        // 600 * 700 / 1000 = 420. The single component shows that a grey photo is not blown up to
        // three channels.
        QTest::newRow("grey stays grey") << "grey" << 700 << 420 << 1;
        QTest::newRow("CMYK with a profile") << "cmyk" << 700 << 700 << 3;
        QTest::newRow("PNG named .jpg, alpha dropped") << "png" << 700 << 350 << 3;
        QTest::newRow("small enough stays") << "small" << 700 << 300 << 3;
    }
    void thumbnails_of_odd_photos()
    {
        QFETCH(QString, kind);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, components);
        const fs::path file = photos() / "photo.jpg";
        // Every kind is written under the same .jpg name, so the PNG row passes only if the format
        // is found from the content and not from the name.
        if (kind == "rotated")
            save_rotated(file, 4000, 6000);
        else if (kind == "grey")
            save_grey(file, 1000, 600);
        else if (kind == "cmyk")
            save_cmyk(file, 900, 900);
        else if (kind == "png")
            save_png_as_jpg(file, 800, 400);
        else
            save_jpeg(file, upright_pattern(700, 300));
        const gc::Thumbnail thumb = gc::generate_thumbnail(file);
        QCOMPARE(thumb.width, width);
        QCOMPARE(thumb.height, height);
        QCOMPARE(jpeg_components(thumb.bytes), components);
        // The pixels are already turned, so an orientation tag left in the thumbnail would make a
        // viewer turn it a second time.
        QVERIFY(!has_metadata(thumb.bytes));
        const QImage image = decoded(thumb.bytes);
        // Checks that the bytes really have the size the struct reports, and also that they decode
        // at all, before single pixels are read.
        QCOMPARE(image.size(), QSize(width, height));
        // The colour layout cannot be tested on a grey picture, because dominant() answers -1 for
        // each of its pixels.
        if (kind == "grey") {
            QVERIFY(grey_pixels(image));
        } else {
            // Upright, and a transparent PNG keeps its colours (not blended to black).
            QVERIFY2(upright(image), qPrintable(kind));
        }
    }

    void undecodable_files_raise_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("truncated JPEG") << "truncated";
        QTest::newRow("resource file") << "apple";
        QTest::newRow("empty file") << "empty";
        QTest::newRow("missing file") << "missing";
    }
    void undecodable_files_raise()
    {
        QFETCH(QString, kind);
        const fs::path file = photos() / "bad.jpg";
        // The "missing" row has no branch: init() has just made an empty folder, so bad.jpg does
        // not exist.
        if (kind == "truncated")
            save_truncated(file);
        else if (kind == "apple")
            save_apple_double(file);
        else if (kind == "empty")
            test_files::put(file, "");
        // All four cases end in the same error type, the missing file too, so a caller that skips
        // bad photos has one type to catch.
        QVERIFY_THROWS_EXCEPTION(core::images::ImageError, gc::generate_thumbnail(file));
    }

    void vignette_size()
    {
        save_jpeg(photos() / "v.jpg", upright_pattern(4000, 2000));
        // The second argument replaces the usual limit of 700, under which this picture would come
        // out as 700x350.
        const gc::Thumbnail thumb = gc::generate_thumbnail(photos() / "v.jpg", gc::VIGNETTE_PREVIEW_MAX);
        QCOMPARE(std::make_pair(thumb.width, thumb.height), std::make_pair(1800, 900));
    }

    // ---------------------------------------------------------- local cache

    void thumbs_folder_names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("folder");
        // Each character that is not a letter, digit, hyphen or underscore becomes one underscore,
        // and runs are not merged: the blank, slash and blank in the middle give three.
        QTest::newRow("signs and blanks") << "Выпускной 2024 / 11 «А»"
                                          << "Выпускной_2024___11__А_";
        QTest::newRow("hyphen and Ё stay") << "Ёлка-2025"
                                           << "Ёлка-2025";
        // Blanks and tabs at the ends are removed before anything is replaced; otherwise they
        // would turn into underscores.
        QTest::newRow("trimmed") << "  Сад \t"
                                 << "Сад";
        QTest::newRow("dots") << "..."
                              << "___";
        // A name that is blank after trimming falls back to "gallery". Three dots are not blank,
        // so the row above keeps its underscores.
        QTest::newRow("blanks only") << "   "
                                     << "gallery";
        QTest::newRow("empty") << ""
                               << "gallery";
        // The cut counts letters, not bytes. This letter takes two bytes in UTF-8, so the 50 that
        // remain fill 100 bytes and none is cut in half.
        QTest::newRow("60 letters give 50") << QString(60, QChar(0x0416)) << QString(50, QChar(0x0416));
        QTest::newRow("underscore kept") << "Лето_2024"
                                         << "Лето_2024";
        QTest::newRow("blank made underscore") << "Лето 2024"
                                               << "Лето_2024";
    }
    void thumbs_folder_names()
    {
        QFETCH(QString, name);
        QFETCH(QString, folder);
        QCOMPARE(QString::fromStdString(gc::legacy_thumbs_folder_name(name.toStdString())), folder);
        // The folder in use: that name, "_" and 16 hex digits of the trimmed name.
        const QString used = QString::fromStdString(gc::thumbs_folder_name(name.toStdString()));
        // The hexadecimal part tells apart names whose readable parts are equal. escape() makes
        // the expected folder text match literally inside the pattern.
        QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(folder) + "_[0-9a-f]{16}$").match(used).hasMatch(),
                 qPrintable(used));
        // Blanks around the name do not change the digest either, so a name typed with a stray
        // blank finds the same cache.
        QCOMPARE(used, QString::fromStdString(gc::thumbs_folder_name(("\t" + name + "  ").toStdString())));
    }

    // Names that share the readable part of the folder name get folders of their own.
    void thumbs_folders_tell_galleries_apart()
    {
        // The first two pairs differ only in signs that become underscores. The third differs in
        // its 61st character, beyond the cut at 50. In the last, the empty name falls back to the
        // very text of the other.
        const std::vector<std::pair<std::string, std::string>> pairs = {
            {"Лето 2024", "Лето_2024"},
            {"Лето/2024", "Лето 2024"},
            {std::string(60, 'a') + "1", std::string(60, 'a') + "2"},
            {"", "gallery"},
        };
        for (const auto& [a, b] : pairs) {
            QCOMPARE(gc::legacy_thumbs_folder_name(a), gc::legacy_thumbs_folder_name(b));
            QVERIFY2(gc::thumbs_folder_name(a) != gc::thumbs_folder_name(b), (a + " / " + b).c_str());
            // The full cache path has to differ as well, since that is what the client writes to.
            QVERIFY(gc::get_thumbs_dir(ANNA, a) != gc::get_thumbs_dir(ANNA, b));
        }
    }

    void photo_selection()
    {
        // The files hold a single letter, so selection cannot depend on readable pictures; it goes
        // by name and by kind of entry. "sub/x.jpg" shows that subfolders are not searched, and
        // ".jpg" is a name without an extension.
        for (const char* name : {"IMG_1.JPEG", "IMG_2.jpg", "IMG_10.jpg", "a.jpg", "B.jpg", "notes.txt", "scan.png",
                                 "raw.heic", "._IMG_2.jpg", ".jpg", "sub/x.jpg"})
            test_files::put(photos() / name, "x");
        // A folder with a photo's name is left out. A link to a real file counts as a photo, and a
        // link to nothing does not.
        fs::create_directories(photos() / "dir.jpg");
        fs::create_symlink(photos() / "IMG_2.jpg", photos() / "link.jpg");
        fs::create_symlink(photos() / "gone.jpg", photos() / "dangling.jpg");
        std::vector<std::string> hidden;
        std::vector<std::string> names;
        for (const fs::path& path : gc::select_photos(photos(), &hidden))
            names.push_back(path.filename().string());
        // The order goes by character codes: capitals come before small letters, "." before "0"
        // puts IMG_1.JPEG ahead of IMG_10.jpg, and "1" before "2" puts IMG_10 ahead of IMG_2.
        QCOMPARE(names,
                 (std::vector<std::string>{"B.jpg", "IMG_1.JPEG", "IMG_10.jpg", "IMG_2.jpg", "a.jpg", "link.jpg"}));
        // Of the names that start with a dot, only the resource file is reported; plain ".jpg" is
        // left out silently.
        QCOMPARE(hidden, std::vector<std::string>{"._IMG_2.jpg"});
        // A folder that does not exist raises, so it cannot be mistaken for one without photos.
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, gc::select_photos(photos() / "none"));
    }

    void local_run_makes_every_thumbnail_in_photo_order()
    {
        save_rotated(photos() / "IMG_0001.jpg", 800, 1200);
        save_grey(photos() / "IMG_0002.JPEG", 1000, 600);
        save_cmyk(photos() / "IMG_0003.jpg", 900, 900);
        save_truncated(photos() / "IMG_0004.jpg");
        save_apple_double(photos() / "._IMG_0001.jpg");
        // In the cache both files are called same.jpg. This one is turned by half so that
        // upright() can tell which thumbnail stayed. "same.jpeg" sorts before "same.jpg", so the
        // second file is the last in order.
        save_jpeg(photos() / "same.jpeg", upright_pattern(300, 200).rot180()); // red at the bottom
        save_jpeg(photos() / "same.jpg", upright_pattern(300, 200));
        test_files::put(photos() / "notes.txt", "x");
        const fs::path thumbs = gc::get_thumbs_dir(ANNA, "Выпуск 2024");
        QCOMPARE(thumbs, TempHome::data_dir() / "galleries" / "C-1" / "thumbs" / gc::thumbs_folder_name("Выпуск 2024"));
        // An older thumbnail of the photo that is now broken.
        test_files::put(thumbs / "IMG_0004.jpg", "old thumbnail");

        std::vector<std::pair<int, int>> seen;
        gc::CallOptions options;
        // Three photos are worked on at a time, yet the reports must count up in order and `made`
        // must follow the order of the photos. `seen` has no lock, so the reports also have to
        // come one at a time.
        options.threads = 3;
        StdoutCapture out;
        const gc::ThumbsRun run = gc::save_thumbs_locally(
            ANNA, "Выпуск 2024", photos(), [&](int done, int total) { seen.emplace_back(done, total); }, options);
        const std::string log = out.text();

        QCOMPARE(run.folder, thumbs);
        // Four numbered photos and the two called "same" make six. The broken photo counts and is
        // reported like the others; the resource file and the text file do not count.
        QCOMPARE(run.total, 6);
        QCOMPARE(seen, (std::vector<std::pair<int, int>>{{1, 6}, {2, 6}, {3, 6}, {4, 6}, {5, 6}, {6, 6}}));
        std::vector<std::string> made;
        for (const gc::LocalThumb& thumb : run.made)
            made.push_back(thumb.thumb.filename().string() + " " + std::to_string(thumb.width) + "x" +
                           std::to_string(thumb.height));
        // same.jpeg and same.jpg share a target: the last one's thumbnail stays and only it counts.
        QCOMPARE(made, (std::vector<std::string>{"IMG_0001.jpg 467x700", "IMG_0002.jpg 700x420", "IMG_0003.jpg 700x700",
                                                 "same.jpg 300x200"}));
        // Six photos less the broken one and the overwritten same.jpeg leave four entries, so
        // index 3 is the last. Its source has to be the file whose thumbnail is in the folder.
        QCOMPARE(run.made[3].source, photos() / "same.jpg");
        QCOMPARE(run.skipped, (std::vector<std::string>{"._IMG_0001.jpg", "IMG_0004.jpg"}));
        QVERIFY(upright(decoded(test_files::text_of(thumbs / "same.jpg"))));
        QVERIFY(upright(decoded(test_files::text_of(thumbs / "IMG_0001.jpg"))));
        // The failed photo's old file is not touched; no temporary file is left.
        QCOMPARE(test_files::text_of(thumbs / "IMG_0004.jpg"), std::string("old thumbnail"));
        QCOMPARE(names_in(thumbs), (std::vector<std::string>{"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg",
                                                             "IMG_0004.jpg", "same.jpg"}));
        // A position of 0 means that the heading is the very first thing the run prints.
        QVERIFY(log.find("[thumbs] save_thumbs_locally: dir=" + thumbs.string() + ", files=6\n") == 0);
        // The line that announces a photo and its OK line follow each other directly, although
        // several threads are at work.
        QVERIFY(log.find("[thumbs] 1/6: IMG_0001.jpg -> " + (thumbs / "IMG_0001.jpg").string() + "\n[thumbs] OK: ") !=
                std::string::npos);
    }

    void local_run_edges()
    {
        std::vector<std::pair<int, int>> seen;
        // A folder without photos is not an error: the cache folder is made, the total is 0 and no
        // progress is reported. The empty gallery name is usable as well.
        const gc::ThumbsRun empty =
            gc::save_thumbs_locally(ANNA, "", photos(), [&](int d, int t) { seen.emplace_back(d, t); });
        QCOMPARE(empty.total, 0);
        QVERIFY(seen.empty());
        QVERIFY(fs::is_directory(empty.folder));
        QCOMPARE(empty.folder.filename().string(), gc::thumbs_folder_name(""));
        // A missing photo folder raises the same error type as in select_photos().
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, gc::save_thumbs_locally(ANNA, "x", photos() / "none"));
        // The cache folder cannot be made: a file stands in its place.
        test_files::put(TempHome::data_dir() / "galleries" / "C-1" / "thumbs" / gc::thumbs_folder_name("y"), "file");
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, gc::save_thumbs_locally(ANNA, "y", photos()));
    }

    void a_cancelled_run_stops_between_photos_and_leaves_no_temporary_file()
    {
        // Numbering from 10 to 21 makes each thumbnail's name exactly seven characters long, as in
        // "p10.jpg", which the last check uses to spot other files.
        for (int i = 0; i < 12; ++i)
            save_jpeg(photos() / ("p" + std::to_string(10 + i) + ".jpg"), upright_pattern(1600, 1200));
        std::atomic_bool cancel{false};
        gc::CallOptions options;
        options.cancel = &cancel;
        options.threads = 2;
        int calls = 0;
        // The stop is raised from inside the second report. A local run ends a stop with an
        // exception, unlike a watermark run, which returns a result marked as stopped.
        QVERIFY_THROWS_EXCEPTION(core::http::CancelledError, gc::save_thumbs_locally(
                                                                 ANNA, "c", photos(),
                                                                 [&](int, int) {
                                                                     if (++calls == 2)
                                                                         cancel = true;
                                                                 },
                                                                 options));
        // No third report may follow, even if another thread finishes its photo after the flag
        // went up.
        QCOMPARE(calls, 2);
        const std::vector<std::string> left = names_in(gc::get_thumbs_dir(ANNA, "c"));
        // The count is bounded and not fixed: with two threads, a photo in work at the moment of
        // the stop may or may not have reached the folder.
        QVERIFY(left.size() < 12);
        for (const std::string& name : left)
            QVERIFY2(name.front() != '.' && name.size() == 7, name.c_str()); // "pNN.jpg", no temporary file
    }

    // ---------------------------------------------------------- watermark drawing

    void watermark_steps_data()
    {
        QTest::addColumn<int>("tw");
        QTest::addColumn<int>("th");
        QTest::addColumn<int>("sx");
        QTest::addColumn<int>("sy");
        // The rows fit a step of the text's size plus 60, at least 160 across and 110 down. A
        // width of 180 gives 240 and a height of 70 gives 130, while a width of 40 would give 100
        // and is raised to 160.
        QTest::newRow("small text keeps the minimum") << 100 << 50 << 160 << 110;
        QTest::newRow("180 wide") << 180 << 20 << 240 << 110;
        QTest::newRow("estimate for 10 characters") << 110 << 22 << 170 << 110;
        QTest::newRow("tall") << 40 << 70 << 160 << 130;
    }
    void watermark_steps()
    {
        QFETCH(int, tw);
        QFETCH(int, th);
        QFETCH(int, sx);
        QFETCH(int, sy);
        QCOMPARE(gc::_watermark_steps(tw, th), std::make_pair(sx, sy));
    }

    void watermark_is_a_faint_grid_over_the_whole_picture()
    {
        QCOMPARE(gc::_load_watermark_font(22).family(), QStringLiteral("DejaVu Sans"));
        // pixelSize() is -1 for a font sized in points, so this also makes sure that the size is
        // set in pixels and does not follow the screen's resolution.
        QCOMPARE(gc::_load_watermark_font(22).pixelSize(), 22);
        QImage grey(700, 467, QImage::Format_Grayscale8);
        // On an even background of 100, each pixel with another value must belong to the mark.
        grey.fill(100);
        // Text in every quarter, faint: nothing near white or black.
        auto faint_all_over = [](const QImage& marked) {
            // One counter for each quarter: 0 and 1 for the upper left and right, 2 and 3 for the
            // lower. In a 700x467 picture the pixel (600, 50) counts in quarter 1.
            int touched[4] = {};
            for (int y = 0; y < marked.height(); ++y)
                for (int x = 0; x < marked.width(); ++x) {
                    const int v = qGray(marked.pixel(x, y));
                    // Values from 61 to 149 pass. One pixel outside that range is enough to call
                    // the mark too strong.
                    if (v <= 60 || v >= 150)
                        return false;
                    if (v != 100)
                        ++touched[(y < marked.height() / 2 ? 0 : 2) + (x < marked.width() / 2 ? 0 : 1)];
                }
            // Each quarter needs more than 500 changed pixels, so a mark that sits only in the
            // middle or in one corner fails.
            return std::all_of(std::begin(touched), std::end(touched), [](int count) { return count > 500; });
        };
        const QImage marked = gc::apply_watermark_to_image(grey, "Lumivast");
        QCOMPARE(marked.size(), grey.size());
        // The grey input has one channel; the marked picture comes back with three.
        QCOMPARE(marked.format(), QImage::Format_RGB888);
        QVERIFY(faint_all_over(marked));
        // A grid drawn once serves its own text and size only.
        const QImage tall = gc::apply_watermark_to_image(grey.transformed(QTransform().rotate(90)), "Lumivast");
        QCOMPARE(tall.size(), QSize(467, 700));
        QVERIFY(faint_all_over(tall));
        const QImage other = gc::apply_watermark_to_image(grey, "Проба");
        QVERIFY(faint_all_over(other));
        QVERIFY(other != marked);
        // After another size and another text, the first request must again give the same picture
        // to the pixel. Nothing may remain from the calls in between, and the drawing must be
        // repeatable.
        QCOMPARE(gc::apply_watermark_to_image(grey, "Lumivast"), marked);
        // The input is not changed; an empty picture stays empty.
        QCOMPARE(qGray(grey.pixel(10, 10)), 100);
        QVERIFY(gc::apply_watermark_to_image(QImage(), "x").isNull());
    }

    // ---------------------------------------------------------- identity, addresses

    void identity_from_the_client_record_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        QTest::newRow("none") << QByteArray() << ""
                              << "";
        // The number 42 becomes the text "42", and the name loses the blanks around it.
        QTest::newRow("number id, trimmed fio") << QByteArray(R"({"client_id": 42, "fio": "  Анна  "})") << "42"
                                                << "Анна";
        QTest::newRow("no fio") << QByteArray(R"({"client_id": "C-9"})") << "C-9"
                                << "";
        // An id of 0 counts as no id, but the name beside it is still taken.
        QTest::newRow("zero id") << QByteArray(R"({"client_id": 0, "fio": "Ф"})") << ""
                                 << "Ф";
        // Valid JSON that is not an object gives an empty identity and no error.
        QTest::newRow("a list") << QByteArray(R"([1, 2])") << ""
                                << "";
    }
    void identity_from_the_client_record()
    {
        QFETCH(QByteArray, record);
        QFETCH(QString, id);
        QFETCH(QString, name);
        // For the "none" row no file is written, so this row tests a home without a client record.
        if (!record.isEmpty())
            test_files::put(TempHome::data_dir() / "client.json", record.toStdString());
        const gc::Identity identity = gc::client_identity();
        QCOMPARE(QString::fromStdString(identity.client_id), id);
        QCOMPARE(QString::fromStdString(identity.client_name), name);
    }

    void addresses_are_cut_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("cut");
        // The query is removed because it carries the signature; host, port and path stay, so a
        // message still says what was asked for.
        QTest::newRow("signature") << "https://s3.example.org:9000/b/t/x.jpg?X-Amz-Signature=abc&e=1"
                                   << "https://s3.example.org:9000/b/t/x.jpg";
        QTest::newRow("user and fragment") << "https://user:pw@host/p#f"
                                           << "https://host/p";
        QTest::newRow("plain") << "https://host/api/gallery/abc"
                               << "https://host/api/gallery/abc";
        // Text that is no address still loses everything from the question mark on, so an odd
        // value cannot carry its query into a message.
        QTest::newRow("not an address") << "x?y"
                                        << "x";
    }
    void addresses_are_cut()
    {
        QFETCH(QString, url);
        QFETCH(QString, cut);
        QCOMPARE(QString::fromStdString(gc::cut_url(url.toStdString())), cut);
        // The first six characters and an ellipsis are enough to recognise a gallery in a log
        // without showing the token, which opens its page.
        QCOMPARE(gc::short_token("abcdefghij"), std::string("abcdef…"));
    }

    // ---------------------------------------------------------- server calls

    void record_bodies_carry_the_author_last()
    {
        Json data = gallery_data("Осень", photos());
        // The record already names another client. The identity passed to the call has to win, and
        // the comparison below shows where the member ends up.
        data["client_id"] = "someone else";
        const Json before = data;
        const Json answer = gc::create_gallery(ANNA, data);
        QCOMPARE(data, before); // the caller's map is not changed
        QVERIFY(core::galleries_store::is_valid_token(answer["token"].get<std::string>()));
        QCOMPARE(answer["url"].get<std::string>(), _lab.base_url() + "/g/" + answer["token"].get<std::string>());
        QVERIFY(QString::fromStdString(answer["expires_at"].get<std::string>()).endsWith('Z'));
        // An empty identity, to see that an update still sends both author members.
        gc::update_gallery(gc::Identity{}, answer["token"], gallery_data("Осень", photos()));
        // A canned answer for one request; the request is logged all the same and becomes the
        // third entry. create_gallery() returns an answer without a token as it is, because the
        // token is checked in publish_gallery().
        _lab.add_fault(Json{{"path", "/api/gallery/create"}, {"status", 200}, {"body", "{}"}, {"times", 1}});
        gc::create_gallery(ANNA, Json());
        const Json log = _lab.requests();
        QCOMPARE(log.size(), std::size_t(3));
        // Own client_id keeps its place and takes the identity's value.
        const std::string created =
            std::string("{\"name\":\"Осень\",\"source_folder\":\"") + photos().string() +
            "\",\"days\":9,\"client_info\":\"Забрать до пятницы\",\"products\":[{\"group\":\"Фото\","
            "\"size\":\"10×15\",\"price\":30}],\"client_id\":\"C-1\",\"client_name\":\"Анна Иванова\"}";
        // Compared as text and not as parsed JSON, so the order of the members and the unescaped
        // UTF-8 are checked too.
        QCOMPARE(LabServerFixture::body_of(log[0]), created);
        QCOMPARE(log[1]["method"].get<std::string>(), std::string("PUT"));
        QCOMPARE(log[1]["path"].get<std::string>(), "/api/gallery/" + answer["token"].get<std::string>());
        const std::string updated = LabServerFixture::body_of(log[1]);
        const std::string no_author = "\"client_id\":\"\",\"client_name\":\"\"}";
        // The body must end with the two empty members: the last place where that text is found
        // has to be exactly its own length before the end.
        QVERIFY(updated.rfind(no_author) == updated.size() - no_author.size());
        const std::string only_author = "{\"client_id\":\"C-1\",\"client_name\":\"Анна Иванова\"}";
        // A null record is sent as an object that holds only the author.
        QCOMPARE(LabServerFixture::body_of(log[2]), only_author);
        for (const Json& entry : log) {
            const std::vector<std::string> names = header_names(entry);
            // No User-Agent header may go out with the client's requests.
            QVERIFY(std::find(names.begin(), names.end(), "user-agent") == names.end());
            QVERIFY(entry["raw_head"].get<std::string>().find("Content-Type: application/json\r\n") !=
                    std::string::npos);
        }
    }

    void upload_address_bodies_data()
    {
        QTest::addColumn<int>("width");  // -1: none
        QTest::addColumn<int>("height"); // -1: none
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("key_kind");
        QTest::newRow("thumbnail size") << 700 << 467 << ""
                                        << "{\"filename\":\"IMG 1.JPEG\",\"width\":700,\"height\":467}"
                                        << "thumbnails";
        // Zero is a value like any other and is sent. Only an absent size leaves its member out,
        // so a test for truth in the client would fail this row.
        QTest::newRow("width 0 is sent") << 0 << -1 << ""
                                         << "{\"filename\":\"IMG 1.JPEG\",\"width\":0}"
                                         << "thumbnails";
        // An empty kind is not sent at all, and the server then files the object under thumbnails.
        QTest::newRow("no size, no kind") << -1 << -1 << ""
                                          << "{\"filename\":\"IMG 1.JPEG\"}"
                                          << "thumbnails";
        QTest::newRow("covers") << -1 << -1 << "covers"
                                << "{\"filename\":\"IMG 1.JPEG\",\"kind\":\"covers\"}"
                                << "covers";
        QTest::newRow("vignette") << -1 << -1 << "vignette"
                                  << "{\"filename\":\"IMG 1.JPEG\",\"kind\":\"vignette\"}"
                                  << "vignette";
    }
    void upload_address_bodies()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QString, kind);
        QFETCH(QString, body);
        QFETCH(QString, key_kind);
        const std::string token = new_token();
        // Drops the create request from the log, so exactly one entry is expected below.
        _lab.reset();
        const Json answer = gc::_get_upload_url(token, "IMG 1.JPEG", width < 0 ? std::nullopt : std::optional(width),
                                                height < 0 ? std::nullopt : std::optional(height), kind.toStdString());
        // The key is made of token, kind and file name, and the blank in the name is kept as it
        // is.
        QCOMPARE(answer["key"].get<std::string>(), token + "/" + key_kind.toStdString() + "/IMG 1.JPEG");
        const Json log = _lab.requests();
        QCOMPARE(log.size(), std::size_t(1));
        QCOMPARE(log[0]["path"].get<std::string>(), "/api/gallery/" + token + "/upload-url");
        QCOMPARE(QString::fromStdString(LabServerFixture::body_of(log[0])), body);
    }

    void storage_put_is_bare_and_stored_as_sent()
    {
        const std::string token = new_token();
        save_jpeg(photos() / "a.jpg", upright_pattern(300, 200));
        const gc::Thumbnail thumb = gc::generate_thumbnail(photos() / "a.jpg");
        const Json answer = gc::_get_upload_url(token, "a.jpg", thumb.width, thumb.height);
        _lab.reset();
        gc::_s3_put_file(answer["upload_url"], thumb.bytes);
        const Json log = _lab.requests();
        QCOMPARE(log.size(), std::size_t(1));
        QCOMPARE(log[0]["method"].get<std::string>(), std::string("PUT"));
        QCOMPARE(header_names(log[0]), (std::vector<std::string>{"content-length", "content-type", "host"}));
        QVERIFY(log[0]["raw_head"].get<std::string>().find("Content-Type: image/jpeg\r\n") != std::string::npos);
        // The same bytes are compared twice, in the request and in the stored file, so a change on
        // either side of the server shows.
        QCOMPARE(LabServerFixture::body_of(log[0]), thumb.bytes);
        QCOMPARE(test_files::text_of(object(token + "/thumbnails/a.jpg")), thumb.bytes);
    }

    void failures_read_as_request_errors_with_cut_addresses()
    {
        const std::string token = new_token();
        const std::string prefix = "for url: " + _lab.base_url();
        // An update of a gallery the server does not know.
        try {
            // The token has an acceptable form, so the request really goes out and the 404 is the
            // server's answer, not a check in the client.
            gc::update_gallery(ANNA, "NoSuchGallery", gallery_data("x", photos()));
            QFAIL("no error");
        } catch (const gc::HttpError& e) {
            QCOMPARE(e.status(), 404L);
            QCOMPARE(std::string(e.what()), "404 Client Error: Not Found " + prefix + "/api/gallery/NoSuchGallery");
        }
        // An expired address: 403, and the error shows no signature.
        _lab.gallery_control(Json{{"action", "lifetime"}, {"seconds", -5}});
        const std::string url = gc::_get_upload_url(token, "a.jpg")["upload_url"];
        QVERIFY(url.find("signature=") != std::string::npos);
        try {
            gc::_s3_put_file(url, "\xFF\xD8\xFF\xD9");
            QFAIL("no error");
        } catch (const gc::HttpError& e) {
            QCOMPARE(e.status(), 403L);
            // The message ends with the path; the query with expiry and signature is gone.
            QCOMPARE(std::string(e.what()),
                     "403 Client Error: Forbidden " + prefix + "/s3/" + token + "/thumbnails/a.jpg");
        }
        QCOMPARE(log_of("PUT", "/s3/").size(), std::size_t(1)); // asked once, never again
        // A server error.
        _lab.add_fault(Json{{"path", "/api/gallery/create"}, {"status", 502}, {"body", "{}"}, {"times", 1}});
        QVERIFY_THROWS_EXCEPTION(gc::HttpError, gc::create_gallery(ANNA, Json()));
        try {
            // A second server error, this time for its text: codes from 500 read "Server Error",
            // those from 400 "Client Error".
            _lab.add_fault(Json{{"path", "/api/gallery/create"}, {"status", 503}, {"body", "{}"}, {"times", 1}});
            gc::create_gallery(ANNA, Json());
        } catch (const gc::HttpError& e) {
            QCOMPARE(std::string(e.what()), "503 Server Error: Service Unavailable " + prefix + "/api/gallery/create");
        }
        // A create answered 200 with an empty body; a storage PUT answered so succeeds.
        _lab.add_fault(Json{{"path", "/api/gallery/create"}, {"status", 200}, {"body", ""}, {"times", 1}});
        // Status 200 alone is not enough: a create answer has to hold JSON. It is not an HttpError
        // case, since the status was good.
        QVERIFY_THROWS_EXCEPTION(gc::RequestError, gc::create_gallery(ANNA, Json()));
        _lab.gallery_control(Json{{"action", "lifetime"}, {"seconds", 900}});
        const std::string fresh = gc::_get_upload_url(token, "b.jpg")["upload_url"];
        // Cuts the path out of the full address, from the end of the base address up to the
        // question mark, because faults are set by path alone.
        const std::string path = fresh.substr(_lab.base_url().size(), fresh.find('?') - _lab.base_url().size());
        _lab.add_fault(Json{{"path", path}, {"status", 200}, {"body", ""}, {"content_type", "text/plain"}});
        // This call must not raise: an answer to a storage upload is judged by its status and its
        // body is not read as JSON.
        gc::_s3_put_file(fresh, "\xFF\xD8\xFF\xD9");
    }

    void slow_and_odd_upload_addresses()
    {
        const std::string token = new_token();
        const std::string path = "/api/gallery/" + token + "/upload-url";
        // The answer would take 4 seconds and the limit below is 0.3. Returning in less than 3
        // seconds proves that the limit ended the wait and not the answer.
        _lab.add_fault(Json{{"path", path}, {"delay_ms", 4000}, {"status", 200}, {"body", "{}"}, {"times", 1}});
        gc::CallOptions quick;
        quick.timeouts.upload_url = std::chrono::milliseconds(300);
        QElapsedTimer timer;
        timer.start();
        QVERIFY_THROWS_EXCEPTION(gc::RequestError, gc::_get_upload_url(token, "a.jpg", {}, {}, {}, quick));
        QVERIFY(timer.elapsed() < 3000);
        // The answer is proper JSON with status 200 but has no upload address, which has to end in
        // an error and not in an upload to nowhere.
        _lab.add_fault(Json{{"path", path}, {"status", 200}, {"body", "{\"key\": \"k\"}"}, {"times", 1}});
        QVERIFY_THROWS_EXCEPTION(gc::RequestError, gc::_get_upload_url(token, "a.jpg"));
        // The address is refused for its plain http, and the message quotes it without its query.
        _lab.add_fault(Json{{"path", path},
                            {"status", 200},
                            {"body", "{\"upload_url\": \"http://127.0.0.1:1/x.jpg?sig=1\"}"},
                            {"times", 1}});
        try {
            gc::_get_upload_url(token, "a.jpg");
            QFAIL("no error");
        } catch (const gc::RequestError& e) {
            QCOMPARE(std::string(e.what()), std::string("адрес загрузки не https: http://127.0.0.1:1/x.jpg"));
        }
        // The upload function checks the scheme on its own too, so an address that did not come
        // through _get_upload_url() is refused as well.
        QVERIFY_THROWS_EXCEPTION(gc::RequestError, gc::_s3_put_file("http://127.0.0.1:1/x.jpg", "x"));
        // Nobody listens: the transport's own text, and the address without its signature.
        try {
            gc::_s3_put_file("https://127.0.0.1:1/t/x.jpg?expires=1&signature=SECRET", "x");
            QFAIL("no error");
        } catch (const gc::RequestError& e) {
            const std::string text = e.what();
            QVERIFY2(text.find("SECRET") == std::string::npos && text.find("expires") == std::string::npos, e.what());
            // 36 is the length of the expected ending, "for url: " with 9 characters and the cut
            // address with 27.
            QVERIFY(text.size() > 36 && text.substr(text.size() - 36) == "for url: https://127.0.0.1:1/t/x.jpg");
        }
        // The token becomes part of the request path, so a token with a slash could lead to
        // another address. Both calls have to fail.
        QVERIFY_THROWS_EXCEPTION(gc::RequestError, gc::_get_upload_url("../x", "a.jpg"));
        QVERIFY_THROWS_EXCEPTION(gc::RequestError, gc::update_gallery(ANNA, "a/b", Json()));
        // The flag is up before the call starts, and the call then ends as cancelled, not as a
        // failed request.
        std::atomic_bool cancel{true};
        gc::CallOptions cancelled;
        cancelled.cancel = &cancel;
        QVERIFY_THROWS_EXCEPTION(core::http::CancelledError, gc::create_gallery(ANNA, Json(), cancelled));
    }

    // The stand-in's own rules for pre-signed addresses, asked by hand.
    void stand_in_checks_presigned_addresses_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("status");
        QTest::newRow("as signed") << "" << 200;
        QTest::newRow("tampered signature") << "signature" << 403;
        QTest::newRow("later expiry") << "expiry" << 403;
        QTest::newRow("another method") << "get" << 403;
        QTest::newRow("png content type") << "type" << 403;
        QTest::newRow("extra header") << "header" << 400;
        QTest::newRow("not a jpeg") << "body" << 400;
    }
    void stand_in_checks_presigned_addresses()
    {
        QFETCH(QString, change);
        QFETCH(int, status);
        const std::string token = new_token();
        std::string url = gc::_get_upload_url(token, "a.jpg")["upload_url"];
        core::http::Request request;
        // The request is built by hand, so each row can change one thing that the client itself
        // would send correctly.
        request.method = core::http::Method::Put;
        request.bare = true;
        request.body = "\xFF\xD8\xFF\xE0 jpeg \xFF\xD9";
        request.options.extra_ca_files = {_lab.ca_file()};
        request.options.headers = {{"Content-Type", "image/jpeg"}};
        // The signature is the last thing in the address, so changing its last character spoils
        // it. A "0" becomes "1" and all else becomes "0", so the character differs in every case.
        if (change == "signature")
            url.back() = url.back() == '0' ? '1' : '0';
        if (change == "expiry") {
            // "expires=" has 8 characters; the value runs from there to the next "&". The new date
            // lies far ahead, so a refusal can only mean that the signature covers the date.
            const auto at = url.find("expires=") + 8;
            url.replace(at, url.find('&', at) - at, "99999999999");
        }
        // Method and content type are covered by the signature as well, so changing either gives
        // 403, while a wrong header or body gives 400.
        if (change == "get")
            request.method = core::http::Method::Get;
        if (change == "type")
            request.options.headers = {{"Content-Type", "image/png"}};
        if (change == "header")
            request.options.headers.emplace_back("X-Amz-Meta", "1");
        if (change == "body")
            request.body = "plain text";
        request.url = url;
        // perform() hands the status back where the gallery calls would raise, so the accepted row
        // and the refused ones can share one comparison.
        QCOMPARE(core::http::perform(request).status, long(status));
    }

    void stand_in_refuses_path_names_data()
    {
        QTest::addColumn<QString>("filename");
        QTest::newRow("slash") << "a/b.jpg";
        QTest::newRow("dot dot") << "..";
        // Two dots are refused even inside a name that could not climb out of a folder.
        QTest::newRow("dot dot inside") << "a..b.jpg";
        QTest::newRow("backslash") << "a\\b.jpg";
    }
    void stand_in_refuses_path_names()
    {
        QFETCH(QString, filename);
        const std::string token = new_token();
        try {
            // The client passes the name on as it is; the refusal comes from the server, hence an
            // HttpError with status 400.
            gc::_get_upload_url(token, filename.toStdString());
            QFAIL("no error");
        } catch (const gc::HttpError& e) {
            QCOMPARE(e.status(), 400L);
        }
    }

    // The stand-in's gallery orders (read by the next layer) and deleted galleries.
    void stand_in_orders_with_own_photos_and_deleted_galleries()
    {
        const std::string token = new_token();
        const std::string own = "\xFF\xD8\xFF\xE0 own photo \xFF\xD9";
        // Places an order as a customer's page would. The photo's bytes are not valid text, so
        // they travel as base64 inside the JSON.
        const Json placed = _lab.gallery_control(Json{
            {"action", "order"},
            {"token", token},
            {"order", Json{{"customer_name", "Мария"}, {"product_type", "photo"}, {"items", Json::array()}}},
            {"own_photos", Json::array({Json{{"filename", "своё.jpg"},
                                             {"base64", QByteArray::fromStdString(own).toBase64().toStdString()}}})}});
        QCOMPARE(placed["order_number"].get<int>(), 1);
        const Json orders = core::http::get_json(_lab.base_url() + "/api/gallery/" + token + "/orders");
        QCOMPARE(orders["count"].get<int>(), 1);
        const Json& order = orders["orders"][0];
        QCOMPARE(order["order_id"], placed["order_id"]);
        QCOMPARE(order["customer_name"].get<std::string>(), std::string("Мария"));
        QCOMPARE(order["own_photos"][0]["filename"].get<std::string>(), std::string("своё.jpg"));
        // The order lists the photo by address only; fetching it shows that the address works and
        // that the bytes came through the base64 unchanged.
        const core::http::Response photo = _lab.fetch(order["own_photos"][0]["url"].get<std::string>());
        QCOMPARE(photo.status, 200L);
        QCOMPARE(photo.body, own);

        _lab.gallery_control(Json{{"action", "delete"}, {"token", token}});
        // Both the orders and the gallery record itself must answer 404 with the same explanation.
        for (const char* path : {"/orders", ""}) {
            try {
                core::http::get_json(_lab.base_url() + "/api/gallery/" + token + path);
                QFAIL("no error");
            } catch (const core::http::StatusError& e) {
                QCOMPARE(e.status(), 404L);
                QCOMPARE(e.detail().value_or(""), std::string("Галерея удалена"));
            }
        }
        // The share page and new upload addresses end with the gallery too.
        QCOMPARE(_lab.fetch(_lab.base_url() + "/g/" + token).status, 404L);
        QVERIFY_THROWS_EXCEPTION(gc::HttpError, gc::_get_upload_url(token, "a.jpg"));
    }

    // ---------------------------------------------------------- publishing

    void a_failure_after_creation_carries_the_answer_and_a_retry_updates()
    {
        for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
            save_jpeg(photos() / name, upright_pattern(900, 600));
        const Json data = gallery_data("Повтор", photos());
        // The test learns the new token only when the publication has ended. Comparing the
        // server's list before and during the run finds it while the run is still going.
        const Json known = _lab.gallery_state("")["tokens"];
        int calls = 0;
        auto fail_second_address = [&](int, int) {
            // The fifth report is the first upload's (the fourth, (0, 3), opens
            // the upload pass): the gallery exists.
            if (++calls != 5)
                return;
            // Any token not known before must be the gallery just created. Its next address
            // request, the one for the second photo, then fails once.
            const Json now = _lab.gallery_state("")["tokens"];
            for (const Json& token : now)
                if (std::find(known.begin(), known.end(), token) == known.end())
                    _lab.add_fault(Json{{"path", "/api/gallery/" + token.get<std::string>() + "/upload-url"},
                                        {"status", 500},
                                        {"body", "{}"},
                                        {"times", 1}});
        };
        Json answer;
        try {
            gc::publish_gallery(ANNA, data, photos(), fail_second_address);
            QFAIL("no error");
        } catch (const gc::PublishError& e) {
            // The error carries the create answer, without which a retry could not know that a
            // gallery exists and would create another.
            answer = e.create_answer();
            QVERIFY(QString(e.what()).startsWith("500 Server Error: "));
        }
        const std::string token = answer["token"].get<std::string>();
        // The first photo was stored before the failure, and nothing after it.
        QCOMPARE(texts(_lab.gallery_state(token)["objects"]), std::vector<std::string>{token + "/thumbnails/a.jpg"});

        _lab.reset();
        std::vector<std::pair<int, int>> seen;
        // With the kept answer as the last argument, the publication resumes: it updates the
        // gallery and sends all photos again, the one already stored included.
        const Json result = gc::publish_gallery(
            ANNA, data, photos(), [&](int d, int t) { seen.emplace_back(d, t); }, {}, answer);
        QCOMPARE(result["token"].get<std::string>(), token);
        QCOMPARE(result["uploaded"]["saved"].get<int>(), 3);
        // Three local reports, one that opens the upload pass, and three uploads.
        QCOMPARE(seen.size(), std::size_t(7));
        QCOMPARE(seen[3], std::make_pair(0, 3));
        // Creating nothing is the point of the resume. The log was reset above, so it holds only
        // the second attempt.
        QVERIFY(log_of("POST", "/api/gallery/create").empty());
        QCOMPARE(log_of("PUT", "/api/gallery/" + token).size(), std::size_t(1));
        QCOMPARE(_lab.gallery_state(token)["gallery"]["updates"].get<int>(), 1);
        QCOMPARE(texts(_lab.gallery_state(token)["objects"]),
                 (std::vector<std::string>{token + "/thumbnails/a.jpg", token + "/thumbnails/b.jpg",
                                           token + "/thumbnails/c.jpg"}));
    }

    // One photo after the other, each one's address request and upload over
    // connections kept from the photo before: the reports, the lists and the
    // storage are those of the photos in order, each request made once.
    void uploads_keep_their_connections()
    {
        std::vector<std::string> good;
        for (int k = 1; k <= 13; ++k) {
            const std::string file = QString("p%1.jpg").arg(k, 2, 10, QChar('0')).toStdString();
            // One broken photo in the middle, to see that a skipped photo does not upset the order
            // or the count of the rest.
            if (k == 5) {
                save_truncated(photos() / file);
                continue;
            }
            // Widths from 310 to 430, different for each photo and below the limit, so nothing is
            // scaled.
            save_jpeg(photos() / file, upright_pattern(300 + 10 * k, 200));
            good.push_back(file);
        }
        const std::string token = new_token();
        const gc::ThumbsRun run = gc::save_thumbs_locally(ANNA, "Проба", photos());
        // This list still has the broken photo; the upload has to notice from `run` that it has no
        // thumbnail.
        const std::vector<fs::path> files = gc::select_photos(photos());
        _lab.reset();
        std::vector<std::pair<int, int>> seen;
        const Json summary = gc::upload_thumbnails(token, files, run, [&](int d, int t) { seen.emplace_back(d, t); });
        std::vector<std::pair<int, int>> steps;
        // All 13 photos are reported, the skipped one too, although only 12 are sent.
        for (int i = 1; i <= 13; ++i)
            steps.emplace_back(i, 13);
        QCOMPARE(seen, steps);
        QCOMPARE(summary["saved"].get<int>(), 12);
        QCOMPARE(texts(summary["files"]), good);
        QCOMPARE(texts(summary["skipped"]), std::vector<std::string>{"p05.jpg"});

        // 24 requests, each of them once; the connections carried several each
        // (a fresh one per request would be 24).
        const Json addresses = log_of("POST", "/api/gallery/" + token + "/upload-url");
        const Json puts = log_of("PUT", "/s3/");
        QCOMPARE(addresses.size(), std::size_t(12));
        QCOMPARE(puts.size(), std::size_t(12));
        // Each connection comes from a port of its own on the client's side, so the number of
        // different ports is the number of connections used.
        std::set<int> ports;
        for (const Json* list : {&addresses, &puts})
            for (const Json& entry : *list)
                ports.insert(entry["remote_port"].get<int>());
        // At most 12 for 24 requests, so on average each connection has to serve two or more. The
        // bound leaves room for some connections to be closed and opened again.
        QVERIFY2(ports.size() <= 12, qPrintable(QString("%1 connections for 24 requests").arg(ports.size())));
    }

    void an_answer_without_a_valid_token_is_a_failed_publication_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("no token") << QByteArray("{\"url\": \"https://x/g/\"}");
        // A token goes into request paths, so an answer with slashes and dots has to be refused
        // before it is used.
        QTest::newRow("a path for a token") << QByteArray("{\"token\": \"../../etc\"}");
        QTest::newRow("a number") << QByteArray("{\"token\": 12}");
        QTest::newRow("not an object") << QByteArray("[\"t\"]");
    }
    void an_answer_without_a_valid_token_is_a_failed_publication()
    {
        QFETCH(QByteArray, answer);
        save_jpeg(photos() / "a.jpg", upright_pattern(300, 200));
        _lab.add_fault(
            Json{{"path", "/api/gallery/create"}, {"status", 200}, {"body", answer.toStdString()}, {"times", 1}});
        StdoutCapture out;
        try {
            gc::publish_gallery(ANNA, gallery_data("Т", photos()), photos());
            QFAIL("no error");
        } catch (const gc::PublishError&) {
            // A PublishError would offer an answer for a retry, but here there is no usable token,
            // so the plain request error is expected.
            QFAIL("no token to keep");
        } catch (const gc::RequestError& e) {
            QCOMPARE(std::string(e.what()), std::string("Сервер не выдал корректный токен галереи"));
        }
        // The prefix matches both the create request and address requests, so a count of 1 means
        // that nothing followed the creation.
        QVERIFY(log_of("POST", "/api/gallery/").size() == 1);
        QVERIFY(out.text().find("create") == std::string::npos);
    }

    // Without the image library no photo can be made: the publication names
    // the library and creates no gallery, rather than a gallery with every
    // photo left out.
    void a_missing_image_library_publishes_nothing()
    {
        save_jpeg(photos() / "a.jpg", upright_pattern(300, 200));
        // Remembered in order to be put back below, because the setting holds for the whole
        // process.
        const QByteArray part = qgetenv("LUMIVAST_IMAGES_PART");
        // Points the image layer at a file that does not exist.
        core::images::detail::use_part(home() / "нет" / "lumivast_images.so");
        QString text;
        try {
            gc::publish_gallery(ANNA, gallery_data("Т", photos()), photos());
        } catch (const core::images::LibraryMissingError& e) {
            // The error is only noted here. Checking it inside the handler could leave the test
            // before the library is put back.
            text = QString::fromUtf8(e.what());
        } catch (const std::exception& e) {
            qWarning() << e.what();
        }
        // Comes before the checks: a failing QVERIFY returns at once, and the tests that follow
        // would then run without an image library.
        core::images::detail::use_part(part.toStdString());
        QVERIFY2(text.startsWith("Установка программы неполна: не загружается библиотека изображений ("),
                 qPrintable(text));
        QVERIFY2(text.endsWith("lumivast_images.so не найдена). Переустановите программу."), qPrintable(text));
        QCOMPARE(log_of("POST", "/api/gallery/").size(), std::size_t(0));
    }

    // ---------------------------------------------------------- covers, vignette

    void covers_get_their_own_storage_names()
    {
        const std::string token = new_token();
        // The second a.jpg needs a folder of its own. With a.png, three covers now want the
        // storage name a.jpg.
        fs::create_directories(photos() / "other");
        save_jpeg(photos() / "a.jpg", upright_pattern(4000, 3000));
        save_png_as_jpg(photos() / "a.png", 300, 200);
        save_jpeg(photos() / "other" / "a.jpg", upright_pattern(200, 300));
        save_jpeg(photos() / "b.JPEG", upright_pattern(500, 500));
        std::vector<std::pair<int, int>> seen;
        std::vector<std::string> stored;
        // The last argument also collects the stored keys for the caller; they must match the list
        // in the answer.
        const Json result = gc::upload_covers(
            token, {photos() / "a.jpg", photos() / "a.png", photos() / "other" / "a.jpg", photos() / "b.JPEG"},
            [&](int d, int t) { seen.emplace_back(d, t); }, {}, &stored);
        // The first cover keeps its name and later ones of the same name get _2 and _3 in the
        // order given. Each name ends in .jpg, whatever the source was, because a JPEG is stored.
        const std::string expected =
            "{\"status\":\"ok\",\"token\":\"" + token + "\",\"covers\":[\"" + token + "/covers/a.jpg\",\"" + token +
            "/covers/a_2.jpg\",\"" + token + "/covers/a_3.jpg\",\"" + token +
            "/covers/b.jpg\"],\"files\":[\"a.jpg\",\"a_2.jpg\",\"a_3.jpg\",\"b.jpg\"],\"storage\":\"s3\"}";
        QCOMPARE(core::dump_compact(result), expected);
        QCOMPARE(seen, (std::vector<std::pair<int, int>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
        QCOMPARE(Json(stored), result["covers"]);
        QCOMPARE(decoded(test_files::text_of(object(token + "/covers/a.jpg"))).size(), QSize(700, 525));
        // The 200x300 cover stored as a_3.jpg shows that the numbered names belong to the right
        // pictures, and that small covers are not enlarged.
        QCOMPARE(decoded(test_files::text_of(object(token + "/covers/a_3.jpg"))).size(), QSize(200, 300));
        for (const Json& entry : log_of("POST", "/api/gallery/" + token + "/upload-url")) {
            const Json body = Json::parse(LabServerFixture::body_of(entry));
            QCOMPARE(body.size(), std::size_t(2)); // filename and kind, no size
            QCOMPARE(body["kind"].get<std::string>(), std::string("covers"));
        }
        // An empty list is no error and gives an answer with no covers.
        const Json none = gc::upload_covers(token, {});
        QCOMPARE(none["covers"].size(), std::size_t(0));
    }

    void vignette_checks_come_before_any_request_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("error");
        QTest::newRow("tif") << "v.tif"
                             << "Виньетка должна быть JPEG или PNG";
        // "<path>" stands for the full path, which is known only when the test runs and is filled
        // in before the comparison.
        QTest::newRow("missing") << "none.jpg"
                                 << "файл виньетки не найден: <path>";
        QTest::newRow("a folder") << "dir.png"
                                  << "файл виньетки не найден: <path>";
    }
    void vignette_checks_come_before_any_request()
    {
        QFETCH(QString, name);
        QFETCH(QString, error);
        const std::string token = new_token();
        _lab.reset();
        // The .tif file exists, so it is its extension that is refused. The folder has an allowed
        // extension, so it reaches the second check and is reported as not found.
        test_files::put(photos() / "v.tif", "x");
        fs::create_directories(photos() / "dir.png");
        const fs::path path = photos() / name.toStdString();
        try {
            gc::upload_vignette(token, path);
            QFAIL("no error");
        } catch (const std::exception& e) {
            QCOMPARE(QString(e.what()), error.replace("<path>", QString::fromStdString(path.string())));
        }
        // All three cases must be settled before the server is asked for anything.
        QVERIFY(_lab.requests().empty());
    }

    void vignette_keys_must_lie_under_the_vignette_folder()
    {
        const std::string token = new_token();
        save_jpeg(photos() / "v.jpg", upright_pattern(4000, 2000));
        // A link with a capital extension, to see which parts of the answer follow the link's name
        // and which its target.
        fs::create_symlink(photos() / "v.jpg", photos() / "link.JPG");
        _lab.gallery_control(Json{{"action", "vignette_keys_outside"}, {"on", true}});
        try {
            gc::upload_vignette(token, photos() / "v.jpg");
            QFAIL("no error");
        } catch (const gc::RequestError& e) {
            // The quoted key lies under covers/, which is how a server that does not know the
            // vignette kind would file it.
            QCOMPARE(std::string(e.what()),
                     "Сервер не принял виньетку (ключ '" + token + "/covers/v.jpg'). Обновите server/main на сервере.");
        }
        // The key is checked between the address request and the upload, so the picture is not
        // sent to the wrong place.
        QVERIFY(log_of("PUT", "/s3/").empty());
        _lab.gallery_control(Json{{"action", "vignette_keys_outside"}, {"on", false}});

        // An answer without a key: the default key, which passes the check.
        const Json real = gc::_get_upload_url(token, "link.jpg", {}, {}, "vignette");
        _lab.add_fault(Json{{"path", "/api/gallery/" + token + "/upload-url"},
                            {"status", 200},
                            {"body", core::dump_compact(Json{{"upload_url", real["upload_url"]}})},
                            {"times", 1}});
        int calls = 0;
        // The next call gets a bare file name, which is resolved against the current folder.
        QDir::setCurrent(QString::fromStdString(photos().string()));
        const Json result = gc::upload_vignette(token, "link.JPG", [&](int d, int t) {
            QCOMPARE(std::make_pair(d, t), std::make_pair(1, 1));
            ++calls;
        });
        QCOMPARE(calls, 1);
        // The stored name follows the link, with its extension in small letters, while source_path
        // is the absolute path of the file that the link leads to.
        const std::string expected = "{\"status\":\"ok\",\"token\":\"" + token + "\",\"vignette\":\"" + token +
                                     "/vignette/link.jpg\",\"filename\":\"link.jpg\",\"source_path\":\"" +
                                     (photos() / "v.jpg").string() + "\",\"folder\":\"" + photos().string() +
                                     "\",\"storage\":\"s3\"}";
        QCOMPARE(core::dump_compact(result), expected);
        QCOMPARE(decoded(test_files::text_of(object(token + "/vignette/link.jpg"))).size(), QSize(1800, 900));
    }

    // ---------------------------------------------------------- watermark runs

    void watermark_uses_the_local_thumbnail_or_the_photo_and_lists_the_rest()
    {
        const std::string token = new_token();
        const std::string name = "Метки";
        save_jpeg(photos() / "a.jpg", upright_pattern(1200, 800));
        save_jpeg(photos() / "b.jpg", upright_pattern(800, 1200));
        // As in the local run, two photos that share one cache name, told apart by a half turn.
        save_jpeg(photos() / "dup.jpeg", upright_pattern(300, 300).rot180());
        save_jpeg(photos() / "dup.jpg", upright_pattern(300, 300));
        const gc::ThumbsRun run = gc::save_thumbs_locally(ANNA, name, photos());
        gc::upload_thumbnails(token, gc::select_photos(photos()), run);
        // gone.jpg is stored but has neither a photo nor a local thumbnail;
        // b.jpg's local thumbnail was removed and is made again from the photo.
        const Json address = gc::_get_upload_url(token, "gone.jpg");
        // The fifth object on the server, under a name for which this computer has nothing.
        gc::_s3_put_file(address["upload_url"], gc::generate_thumbnail(photos() / "a.jpg").bytes);
        fs::remove(run.folder / "b.jpg");
        // Taken before the run, to show afterwards that the cached file was not touched.
        const std::string local_a = test_files::text_of(run.folder / "a.jpg");
        _lab.reset();

        std::vector<std::pair<int, int>> seen;
        // The blanks around the text are to be trimmed: the expected pictures further down are
        // drawn with the bare word.
        const gc::WatermarkResult result = gc::apply_watermark(ANNA, token, name, photos(), "  Проба  ",
                                                               [&](int d, int t) { seen.emplace_back(d, t); });
        QCOMPARE(result.total, 5);
        QCOMPARE(result.processed, 4);
        QCOMPARE(result.skipped, std::vector<std::string>{"gone.jpg"});
        // The total counts all five objects, but the one that is left out gets no report of its
        // own, so the count ends at 4 of 5.
        QCOMPARE(seen, (std::vector<std::pair<int, int>>{{1, 5}, {2, 5}, {3, 5}, {4, 5}}));
        QCOMPARE(test_files::text_of(run.folder / "a.jpg"), local_a); // never marked locally
        QVERIFY(fs::exists(run.folder / "b.jpg"));                    // made again and kept
        // Builds the expected bytes with the client's own steps: decode the cached thumbnail, mark
        // it, encode it. Equal bytes then show that the upload came from that thumbnail and was
        // marked once.
        auto marked = [&](const fs::path& thumb) {
            return core::images::encode_jpeg(
                gc::apply_watermark_to_image(core::images::decode_rgb_file(thumb), "Проба"), gc::JPEG_QUALITY);
        };
        QCOMPARE(test_files::text_of(object(token + "/thumbnails/a.jpg")), marked(run.folder / "a.jpg"));
        QCOMPARE(test_files::text_of(object(token + "/thumbnails/b.jpg")), marked(run.folder / "b.jpg"));
        // dup.jpeg and dup.jpg share "dup.jpg" in the cache: each is made from its own photo.
        QVERIFY(upright(decoded(test_files::text_of(object(token + "/thumbnails/dup.jpg")))));
        QVERIFY(!upright(decoded(test_files::text_of(object(token + "/thumbnails/dup.jpeg")))));
        // The request of each address names the file only.
        for (const Json& entry : log_of("POST", "/api/gallery/" + token + "/upload-url"))
            QCOMPARE(Json::parse(LabServerFixture::body_of(entry)).size(), std::size_t(1));
        // A blank text asks nothing.
        _lab.reset();
        // A text of blanks alone counts as empty and ends the run before the gallery is even asked
        // for its photos.
        QCOMPARE(gc::apply_watermark(ANNA, token, name, photos(), " \t ").processed, 0);
        QVERIFY(_lab.requests().empty());
    }

    // "Лето 2024" and "Лето_2024" once shared one cache folder: publishing
    // the second overwrote the first one's thumbnails, and the first one's
    // watermark then published the second one's photos. Two galleries of one
    // name still share it.
    void galleries_of_one_readable_folder_name_watermark_their_own_photos_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("space and underscore") << "Лето 2024"
                                              << "Лето_2024";
        QTest::newRow("one name") << "Лето 2024"
                                  << "Лето 2024";
    }

    void galleries_of_one_readable_folder_name_watermark_their_own_photos()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        const std::vector<std::string> names{first.toStdString(), second.toStdString()};
        // Two folders with the same file name inside, so only the content can tell whose photo was
        // used.
        const std::vector<fs::path> folders{photos() / "первая", photos() / "вторая"};
        for (const fs::path& folder : folders)
            fs::create_directories(folder);
        save_jpeg(folders[0] / "001.jpg", upright_pattern(900, 600));
        save_jpeg(folders[1] / "001.jpg", upright_pattern(900, 600).rot180());
        std::vector<std::string> tokens;
        // Both galleries are published before either is marked, so the second has had its chance
        // to overwrite the cache of the first.
        for (std::size_t i = 0; i < 2; ++i)
            tokens.push_back(
                gc::publish_gallery(ANNA, gallery_data(names[i], folders[i]), folders[i])["token"].get<std::string>());
        for (std::size_t i = 0; i < 2; ++i) {
            const gc::WatermarkResult result = gc::apply_watermark(ANNA, tokens[i], names[i], folders[i], "Проба");
            QCOMPARE(result.marked, std::vector<std::string>{"001.jpg"});
        }
        QVERIFY(upright(decoded(test_files::text_of(object(tokens[0] + "/thumbnails/001.jpg")))));
        // In the "one name" row the two share a cache folder, so the run for the first gallery may
        // not take the cached file at its word; it has to end with the photo from its own folder.
        QVERIFY(!upright(decoded(test_files::text_of(object(tokens[1] + "/thumbnails/001.jpg")))));
    }

    // A run that fails on the third photo names the two it marked; one
    // without a photo or a thumbnail is named as left unmarked.
    void a_watermark_run_names_what_it_marked_and_what_it_left()
    {
        const std::string name = "Метки";
        for (const char* file : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"})
            save_jpeg(photos() / file, upright_pattern(600, 400));
        const Json published = gc::publish_gallery(ANNA, gallery_data(name, photos()), photos());
        const std::string token = published["token"].get<std::string>();
        // Both the photo and its cached thumbnail go, so nothing is left to mark. The object on
        // the server stays and is still counted in the total.
        fs::remove(photos() / "b.jpg");
        fs::remove(gc::get_thumbs_dir(ANNA, name) / "b.jpg");

        const gc::WatermarkResult whole = gc::apply_watermark(ANNA, token, name, photos(), "Проба");
        QCOMPARE(whole.marked, (std::vector<std::string>{"a.jpg", "c.jpg", "d.jpg"}));
        QCOMPARE(whole.skipped, std::vector<std::string>{"b.jpg"});
        QCOMPARE(whole.total, 4);

        // Without a number of times the fault stays, so every upload of d.jpg fails with 500.
        _lab.add_fault(Json{{"path", "/s3/" + token + "/thumbnails/d.jpg"}, {"method", "PUT"}, {"status", 500}});
        try {
            gc::apply_watermark(ANNA, token, name, photos(), "Проба");
            QFAIL("the run did not fail");
        } catch (const gc::WatermarkError& e) {
            // Two photos were already replaced in the storage when the third upload failed, and
            // the error has to say which.
            QCOMPARE(e.partial().marked, (std::vector<std::string>{"a.jpg", "c.jpg"}));
            QCOMPARE(e.partial().processed, 2);
            QCOMPARE(e.partial().skipped, std::vector<std::string>{"b.jpg"});
            QVERIFY2(std::string(e.what()).find("500") != std::string::npos, e.what());
        }
    }

    // The photos are made ready on several threads while the ready ones are
    // sent: each is still sent and reported in the server's order with its
    // own picture, and a stop raised during the run sends nothing more.
    void photos_made_side_by_side_go_out_in_order_and_stop_at_once()
    {
        const std::string name = "Метки";
        std::map<std::string, QSize> sizes;
        for (int k = 0; k < 8; ++k) {
            const std::string file = "p" + std::to_string(k) + ".jpg";
            // Widths run from 300 to 580, all below the limit of 700, so each thumbnail keeps its
            // photo's size and can be recognised by it.
            sizes[file] = QSize(300 + 40 * k, 200); // a size of its own tells the photo
            save_jpeg(photos() / file, upright_pattern(sizes[file].width(), sizes[file].height()));
        }
        const Json published = gc::publish_gallery(ANNA, gallery_data(name, photos()), photos());
        const std::string token = published["token"].get<std::string>();
        const std::vector<std::string> order = texts(published["uploaded"]["files"]);
        QCOMPARE(order.size(), std::size_t(8));
        _lab.reset();

        gc::CallOptions options;
        options.threads = 3;
        std::vector<std::pair<int, int>> seen;
        const gc::WatermarkResult result = gc::apply_watermark(
            ANNA, token, name, photos(), "Проба", [&](int d, int t) { seen.emplace_back(d, t); }, options);
        QCOMPARE(result.marked, order);
        std::vector<std::pair<int, int>> steps;
        for (int i = 1; i <= 8; ++i)
            steps.emplace_back(i, 8);
        QCOMPARE(seen, steps);
        // The uploads as the server received them, by the last part of the path, to compare with
        // the published order.
        std::vector<std::string> sent;
        for (const Json& entry : log_of("PUT", "/s3/"))
            sent.push_back(fs::path(entry["path"].get<std::string>()).filename().string());
        QCOMPARE(sent, order);
        // Sizes prove that no picture went out under another photo's name although several were in
        // work together.
        for (const std::string& file : order)
            QCOMPARE(decoded(test_files::text_of(object(token + "/thumbnails/" + file))).size(), sizes[file]);

        _lab.reset();
        std::atomic_bool cancel{false};
        options.cancel = &cancel;
        const gc::WatermarkResult stopped = gc::apply_watermark(
            ANNA, token, name, photos(), "Проба",
            [&](int d, int) {
                // The stop comes from within the third report, when other photos may already be
                // prepared.
                if (d == 3)
                    cancel = true;
            },
            options);
        // A watermark run returns its partial result on a stop and does not raise. Exactly three
        // uploads went out, so prepared photos were thrown away and not sent.
        QVERIFY(stopped.stopped);
        QCOMPARE(stopped.marked, std::vector<std::string>(order.begin(), order.begin() + 3));
        QCOMPARE(log_of("PUT", "/s3/").size(), std::size_t(3));
    }

    // A stop of a publication ends within a few seconds whatever request the
    // server holds back: the update of a resumed gallery, an upload address,
    // a storage upload. (The creation: below.)
    void a_publication_stops_promptly_whatever_request_stalls_data()
    {
        QTest::addColumn<QString>("stalled");
        QTest::newRow("the update of a resumed gallery") << "update";
        QTest::newRow("an upload address") << "address";
        QTest::newRow("a storage upload") << "storage";
    }
    void a_publication_stops_promptly_whatever_request_stalls()
    {
        QFETCH(QString, stalled);
        for (const char* file : {"a.jpg", "b.jpg"})
            save_jpeg(photos() / file, upright_pattern(500, 300));
        // Made beforehand and passed to publish_gallery() below, so the publication starts with an
        // update and not with a creation.
        const Json created = gc::create_gallery(ANNA, gallery_data("Стоп", photos()));
        const std::string token = created["token"].get<std::string>();
        _lab.reset();
        const std::string path = stalled == "update"    ? "/api/gallery/" + token
                                 : stalled == "address" ? "/api/gallery/" + token + "/upload-url"
                                                        : "/s3/" + token + "/thumbnails/a.jpg";
        // The server holds the request back for a minute, far longer than the 3 seconds allowed,
        // so the call can only pass by giving the request up.
        _lab.add_fault(Json{{"path", path}, {"method", stalled == "address" ? "POST" : "PUT"}, {"delay_ms", 60000}});
        // The stop is tied to the request's arrival, not to a fixed pause, so it falls into the
        // stall no matter how long the photos take to prepare.
        StopOnArrival stop([&] { return !log_of(stalled == "address" ? "POST" : "PUT", path).empty(); });
        gc::CallOptions options;
        options.cancel = &stop.flag;
        bool kept = false;
        try {
            gc::publish_gallery(ANNA, gallery_data("Стоп", photos()), photos(), {}, options, created);
        } catch (const gc::PublishError& e) {
            // The stop has to come as an error that still carries the gallery's answer, so the
            // publication can be resumed once more.
            kept = e.create_answer()["token"] == Json(token);
        }
        // Called straight after the publication, since the time is taken at this call.
        const qint64 after = stop.returned_after();
        QVERIFY(kept);
        QVERIFY2(after < 3000, qPrintable(QStringLiteral("returned %1 ms after the stop").arg(after)));
    }

    // A stop while the create request waits for its answer: an answer that
    // comes within a few seconds is kept (the gallery is resumable), else
    // the gallery may exist and the error says so.
    void a_stop_during_the_creation_waits_briefly_for_its_answer_data()
    {
        QTest::addColumn<int>("delay");
        QTest::addColumn<bool>("kept");
        // The answer comes about 1.5 seconds after the request, within the time the client still
        // waits after a stop. A minute is beyond it.
        QTest::newRow("the answer comes soon after the stop") << 1500 << true;
        QTest::newRow("the answer does not come") << 60000 << false;
    }
    void a_stop_during_the_creation_waits_briefly_for_its_answer()
    {
        QFETCH(int, delay);
        QFETCH(bool, kept);
        save_jpeg(photos() / "a.jpg", upright_pattern(500, 300));
        _lab.reset();
        _lab.add_fault(Json{{"path", "/api/gallery/create"}, {"delay_ms", delay}, {"times", 1}});
        StopOnArrival stop([&] { return !log_of("POST", "/api/gallery/create").empty(); });
        gc::CallOptions options;
        options.cancel = &stop.flag;
        std::string token;
        bool unknown = false;
        try {
            gc::publish_gallery(ANNA, gallery_data("Стоп", photos()), photos(), {}, options);
        } catch (const gc::PublishError& e) {
            // The two outcomes exclude each other: either the answer came and its token is kept,
            // or it is unknown whether the gallery exists.
            token = e.create_answer()["token"].get<std::string>();
        } catch (const gc::CreationUnknownError&) {
            unknown = true;
        }
        const qint64 after = stop.returned_after();
        QCOMPARE(!token.empty(), kept);
        QCOMPARE(unknown, !kept);
        // The kept gallery must not receive any upload after the stop.
        if (kept)
            QCOMPARE(log_of("POST", "/api/gallery/" + token + "/upload-url").size(), std::size_t(0));
        // The bound is wider than for the other stalled requests because of the short wait for the
        // answer.
        QVERIFY2(after < 6000, qPrintable(QStringLiteral("returned %1 ms after the stop").arg(after)));
    }

    // A stop raised while the storage holds back its answer to a photo's
    // upload ends the run within seconds of the flag; that photo's mark had
    // gone out whole, the storage keeps it, and it counts among those stored.
    void a_watermark_stops_promptly_while_an_upload_stalls()
    {
        const std::string name = "Метки";
        for (const char* file : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"})
            save_jpeg(photos() / file, upright_pattern(500, 300));
        const Json published = gc::publish_gallery(ANNA, gallery_data(name, photos()), photos());
        const std::string token = published["token"].get<std::string>();
        _lab.reset();
        // The stored thumbnail before the run, to recognise later that the marked one has replaced
        // it.
        const std::string unmarked = test_files::text_of(object(token + "/thumbnails/c.jpg"));
        // The answer is held for 8 seconds and the run may take less than 5 after the flag, so
        // passing means that it did not wait for the answer.
        _lab.add_fault(Json{{"path", "/s3/" + token + "/thumbnails/c.jpg"}, {"method", "PUT"}, {"delay_ms", 8000}});

        // Stops once the stalled upload has reached the stand-in.
        StopOnArrival stop([&] { return !log_of("PUT", "/s3/" + token + "/thumbnails/c.jpg").empty(); });
        gc::CallOptions options;
        options.cancel = &stop.flag;
        const gc::WatermarkResult result = gc::apply_watermark(ANNA, token, name, photos(), "Проба", {}, options);
        const qint64 after = stop.returned_after();
        QVERIFY(result.stopped);
        QVERIFY2(after < 5000, qPrintable(QStringLiteral("returned %1 ms after the stop").arg(after)));
        // c.jpg counts although its answer had not come, because leaving it out would make a
        // caller believe that the stored picture is unmarked.
        QCOMPARE(result.marked, (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
        QCOMPARE(result.processed, 3);
        // The stalled storage stores it once it answers; d.jpg was never sent.
        QTRY_VERIFY_WITH_TIMEOUT(test_files::text_of(object(token + "/thumbnails/c.jpg")) != unmarked, 20000);
        QCOMPARE(log_of("PUT", "/s3/" + token + "/thumbnails/d.jpg").size(), std::size_t(0));
    }

    // ---------------------------------------------------------- the whole road

    // A folder with a turned, a grey, a CMYK, a misnamed, a broken photo and a
    // resource file is published, then gets covers, a vignette and two
    // watermark runs; storage, the store and the request log are checked.
    void a_gallery_from_publication_to_watermark()
    {
        // The blanks around the name are deliberate: the server's record is checked below for the
        // trimmed one.
        QVERIFY(core::client_config::save_client_data(Json{{"client_id", "C-1"}, {"fio", " Анна Иванова "}}));
        const gc::Identity identity = gc::client_identity(); // as the action starts
        const std::string name = "Выпускной 11 «А»";
        save_rotated(photos() / "IMG_0001.jpg", 2000, 3000);
        save_grey(photos() / "IMG_0002.JPEG", 1500, 1000);
        save_cmyk(photos() / "IMG_0003.jpg", 1200, 1200);
        save_png_as_jpg(photos() / "IMG_0004.jpg", 1000, 500);
        save_truncated(photos() / "IMG_0005.jpg");
        save_apple_double(photos() / "._IMG_0001.jpg");
        test_files::put(photos() / "notes.txt", "заметки");
        const fs::path thumbs = gc::get_thumbs_dir(identity, name);
        // A readable thumbnail already waits under the broken photo's name. It must not be
        // published in that photo's place, which the last checks on IMG_0005 confirm.
        test_files::put(thumbs / "IMG_0005.jpg",
                        gc::generate_thumbnail(photos() / "IMG_0004.jpg").bytes); // older, other

        // Both output streams are captured before the first call, because the log checks at the
        // end cover the whole run.
        StdoutCapture out;
        StderrCapture err;
        std::vector<std::pair<int, int>> seen;
        const Json data = gallery_data(name, photos());
        const Json result =
            gc::publish_gallery(identity, data, photos(), [&](int d, int t) { seen.emplace_back(d, t); });
        const std::string token = result["token"].get<std::string>();
        QVERIFY(core::galleries_store::is_valid_token(token));
        QCOMPARE(seen.size(), std::size_t(11)); // 5 local, the upload's start, 5 uploads
        QCOMPARE(seen[4], std::make_pair(5, 5));
        QCOMPARE(seen[5], std::make_pair(0, 5));
        QCOMPARE(seen[10], std::make_pair(5, 5));
        // On the server the photos keep their own names, so .JPEG stays, while the cached files
        // end in .jpg.
        QCOMPARE(texts(result["uploaded"]["files"]),
                 (std::vector<std::string>{"IMG_0001.jpg", "IMG_0002.JPEG", "IMG_0003.jpg", "IMG_0004.jpg"}));
        QCOMPARE(texts(result["skipped"]), (std::vector<std::string>{"._IMG_0001.jpg", "IMG_0005.jpg"}));
        QCOMPARE(result["uploaded"]["saved"].get<int>(), 4);

        // The galleries tab stores the record on the interface thread.
        QVERIFY(core::galleries_store::put_gallery(Json{{"name", name},
                                                        {"token", token},
                                                        {"source_folder", photos().string()},
                                                        {"days", 9},
                                                        {"expires_at", result["expires_at"]},
                                                        {"client_info", data["client_info"]},
                                                        {"products", data["products"]},
                                                        {"created_at", "2026-12-26T12:00:00+00:00"}}));

        fs::create_directories(home() / "Обложки");
        save_jpeg(home() / "Обложки" / "cover1.jpg", upright_pattern(3000, 2000));
        // The same stem as the first cover, which makes the second one cover1_2.jpg in the
        // storage.
        save_png_as_jpg(home() / "Обложки" / "cover1.png", 600, 600);
        const Json covers =
            gc::upload_covers(token, {home() / "Обложки" / "cover1.jpg", home() / "Обложки" / "cover1.png"});
        QVERIFY(core::galleries_store::update_gallery_by_token(
            token, Json{{"covers", covers["covers"]}, {"covers_folder", (home() / "Обложки").string()}}));
        // The update is sent as the full record with the covers added, and the server's copy is
        // compared with it further down.
        Json resent = data;
        resent["covers"] = covers["covers"];
        resent["covers_folder"] = (home() / "Обложки").string();
        gc::update_gallery(identity, token, resent);

        save_jpeg(home() / "Обложки" / "vignette.jpg", upright_pattern(4000, 2000));
        const Json vignette = gc::upload_vignette(token, home() / "Обложки" / "vignette.jpg");
        QVERIFY(
            core::galleries_store::update_gallery_by_token(token, Json{{"vignette", vignette["vignette"]},
                                                                       {"vignette_path", vignette["source_path"]},
                                                                       {"vignette_folder", vignette["folder"]},
                                                                       {"vignette_filename", vignette["filename"]}}));

        // The cached bytes before any marking, under their cache names, so IMG_0002 appears here
        // with .jpg.
        std::map<std::string, std::string> unmarked;
        for (const char* file : {"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg", "IMG_0004.jpg"})
            unmarked[file] = test_files::text_of(thumbs / file);
        // Two texts in a row: the second run has to start again from the unmarked thumbnails, or
        // both texts would show.
        for (const char* text : {"Черновик", "Lumivast"}) {
            const gc::WatermarkResult marked = gc::apply_watermark(identity, token, name, photos(), text);
            QCOMPARE(marked.processed, 4);
            QVERIFY(marked.skipped.empty());
            QVERIFY(core::galleries_store::update_gallery_by_token(token, Json{{"watermark", text}}));
        }
        // Read once here; what the test itself fetches afterwards is not part of the text.
        const std::string logs = out.text() + err.text();

        // Object storage: four thumbnails, two covers, one vignette.
        const Json state = _lab.gallery_state(token);
        QCOMPARE(texts(state["objects"]),
                 (std::vector<std::string>{token + "/covers/cover1.jpg", token + "/covers/cover1_2.jpg",
                                           token + "/thumbnails/IMG_0001.jpg", token + "/thumbnails/IMG_0002.JPEG",
                                           token + "/thumbnails/IMG_0003.jpg", token + "/thumbnails/IMG_0004.jpg",
                                           token + "/vignette/vignette.jpg"}));
        QCOMPARE(state["gallery"]["record"]["client_name"].get<std::string>(), std::string("Анна Иванова"));
        QCOMPARE(state["gallery"]["record"]["covers"], covers["covers"]);

        // The thumbnails fetched back: upright, at most 700 px, marked once with the second text.
        const fs::path look = qEnvironmentVariableIsSet("LUMIVAST_LOOK_DIR")
                                  ? fs::path(qEnvironmentVariable("LUMIVAST_LOOK_DIR").toStdString())
                                  : fs::path();
        const Json gallery = core::http::get_json(_lab.base_url() + "/api/gallery/" + token);
        QCOMPARE(gallery["photos"].size(), std::size_t(4));
        for (const Json& photo : gallery["photos"]) {
            const std::string file = photo["filename"].get<std::string>();
            const core::http::Response fetched = _lab.fetch(photo["thumbnail_url"].get<std::string>());
            QCOMPARE(fetched.status, 200L);
            const QImage image = decoded(fetched.body);
            QVERIFY(std::max(image.width(), image.height()) <= 700);
            // The grey photo is left out, because it has no colours to show its orientation.
            if (file != "IMG_0002.JPEG")
                QVERIFY2(upright(image), file.c_str());
            // Leads from the name on the server to the name in the cache: IMG_0002.JPEG to
            // IMG_0002.jpg.
            const std::string cached = fs::path(file).stem().string() + ".jpg";
            const std::string local = unmarked[cached];
            QCOMPARE(test_files::text_of(thumbs / cached), local); // the cache stays unmarked
            const QImage base = core::images::decode_rgb(local);
            QCOMPARE(fetched.body,
                     core::images::encode_jpeg(gc::apply_watermark_to_image(base, "Lumivast"), gc::JPEG_QUALITY));
            // The counterpart of the check above: the picture must not equal one marked with both
            // texts.
            QVERIFY(fetched.body !=
                    core::images::encode_jpeg(
                        gc::apply_watermark_to_image(gc::apply_watermark_to_image(base, "Черновик"), "Lumivast"),
                        gc::JPEG_QUALITY));
            if (!look.empty())
                test_files::put(look / file, fetched.body);
        }

        // The share page lists the four thumbnails.
        const core::http::Response page = _lab.fetch(result["url"].get<std::string>());
        QCOMPARE(page.status, 200L);
        std::size_t images = 0;
        // Counts the images with an https address; searching on from the next character finds each
        // one once.
        for (auto at = page.body.find("<img src=\"https://"); at != std::string::npos;
             at = page.body.find("<img src=\"https://", at + 1))
            ++images;
        QCOMPARE(images, std::size_t(4));
        // Its links open: the first image's address, as a browser reads it.
        const auto src = page.body.find("<img src=\"") + 10;
        QString link = QString::fromStdString(page.body.substr(src, page.body.find('"', src) - src));
        // In HTML the "&" between query members is written as "&amp;". It has to be turned back,
        // or the signature would not be found in the query.
        QCOMPARE(_lab.fetch(link.replace("&amp;", "&").toStdString()).status, 200L);
        QVERIFY(page.body.find("Выпускной 11 «А»") != std::string::npos);
        if (!look.empty())
            test_files::put(look / "page.html", page.body);

        // The store.
        const std::optional<Json> stored = core::galleries_store::get_gallery_by_token(token);
        QVERIFY(stored);
        std::vector<std::string> keys;
        for (const auto& [key, value] : stored->items())
            keys.push_back(key);
        // Members added by the later updates follow those of the first record in the order they
        // were added, and a second watermark replaces the text without adding a member.
        QCOMPARE(keys,
                 (std::vector<std::string>{"name", "token", "source_folder", "days", "expires_at", "client_info",
                                           "products", "created_at", "covers", "covers_folder", "vignette",
                                           "vignette_path", "vignette_folder", "vignette_filename", "watermark"}));
        QCOMPARE((*stored)["watermark"].get<std::string>(), std::string("Lumivast"));
        QCOMPARE((*stored)["vignette"].get<std::string>(), token + "/vignette/vignette.jpg");
        QCOMPARE(core::galleries_store::get_store_path(),
                 TempHome::data_dir() / "galleries" / "C-1" / "galleries.json");

        // The request log: the create body's members in order; each
        // thumbnail's address request with its size and no kind, the covers'
        // with a kind and no size; every storage PUT bare.
        const Json log = _lab.requests();
        // The log was last reset in init(), so the creation is its first entry.
        QCOMPARE(log[0]["path"].get<std::string>(), std::string("/api/gallery/create"));
        std::vector<std::string> members;
        const Json create_body = Json::parse(LabServerFixture::body_of(log[0]));
        for (const auto& [key, value] : create_body.items())
            members.push_back(key);
        QCOMPARE(members, (std::vector<std::string>{"name", "source_folder", "days", "client_info", "products",
                                                    "client_id", "client_name"}));
        std::vector<std::string> bodies;
        for (const Json& entry : log_of("POST", "/api/gallery/" + token + "/upload-url"))
            bodies.push_back(LabServerFixture::body_of(entry));
        // Four thumbnails, two covers, one vignette, and four photos in each of two watermark runs
        // make 15.
        QCOMPARE(bodies.size(), std::size_t(4 + 2 + 1 + 8));
        QCOMPARE(bodies[0], std::string("{\"filename\":\"IMG_0001.jpg\",\"width\":467,\"height\":700}"));
        // The size sent is the thumbnail's, not the photo's: 1500x1000 becomes 700x467, since 1000
        // * 700 / 1500 = 466.67.
        QCOMPARE(bodies[1], std::string("{\"filename\":\"IMG_0002.JPEG\",\"width\":700,\"height\":467}"));
        QCOMPARE(bodies[2], std::string("{\"filename\":\"IMG_0003.jpg\",\"width\":700,\"height\":700}"));
        QCOMPARE(bodies[3], std::string("{\"filename\":\"IMG_0004.jpg\",\"width\":700,\"height\":350}"));
        QCOMPARE(bodies[4], std::string("{\"filename\":\"cover1.jpg\",\"kind\":\"covers\"}"));
        QCOMPARE(bodies[5], std::string("{\"filename\":\"cover1_2.jpg\",\"kind\":\"covers\"}"));
        QCOMPARE(bodies[6], std::string("{\"filename\":\"vignette.jpg\",\"kind\":\"vignette\"}"));
        // The eighth request opens the first watermark run, which sends a file name and neither
        // size nor kind.
        QCOMPARE(bodies[7], std::string("{\"filename\":\"IMG_0001.jpg\"}"));
        const Json puts = log_of("PUT", "/s3/");
        // One upload for each address request, so no address was asked for in vain and none was
        // used twice.
        QCOMPARE(puts.size(), std::size_t(15));
        for (const Json& entry : puts)
            QCOMPARE(header_names(entry), (std::vector<std::string>{"content-length", "content-type", "host"}));
        QCOMPARE(log_of("GET", "/api/gallery/" + token).size(), std::size_t(2 + 1)); // two runs, one check above
        // Storage paths contain the file name, so this shows that the broken photo was not
        // uploaded, its older thumbnail included.
        for (const Json& entry : log)
            QVERIFY(entry["path"].get<std::string>().find("IMG_0005") == std::string::npos);

        // Logs: tokens shortened, no address signature, no create answer.
        QVERIFY(logs.find(token) == std::string::npos);
        // The shortened form must appear, so the check above cannot pass merely because nothing
        // about the gallery was logged.
        QVERIFY(logs.find(token.substr(0, 6) + "…") != std::string::npos);
        QVERIFY(logs.find("signature") == std::string::npos);
        QVERIFY(logs.find("[gallery_client] thumb error IMG_0005.jpg: ImageError: ") != std::string::npos);
    }
};

// Supplies main() and runs the class. The include below it is needed because a class with Q_OBJECT
// is defined in this .cpp, so its generated code has to be compiled here.
QTEST_MAIN(TestGalleryClient)
#include "test_gallery_client.moc"
