/*
 * Checks reading a picture's size and its EXIF orientation from header bytes alone. Small helpers
 * glue JPEG segments into byte strings, and the data slots pair such strings with the expected
 * answer; Qt Test then runs the slot of the same name once per row. Size rows go through a file in
 * a temporary folder, because image_size takes a path, while orientation rows hand the bytes
 * straight to _exif_orientation. The last slots cut the data at every length and count the bytes
 * read from a large photo.
 */
#include <QTemporaryDir>
#include <QtTest>

#include "idml_fixture.h"
#include "idml_generator/image_header.h"

using namespace idml;
using namespace idml_test;
namespace fs = std::filesystem;

namespace {

const std::string SOI("\xFF\xD8", 2);
const std::string EOI("\xFF\xD9", 2);

// An empty orientation builds an EXIF segment that lacks the tag; little picks the II byte order,
// otherwise MM.
std::string app1_exif(std::optional<std::uint16_t> o, bool little = true)
{
    return jpeg_segment(0xE1, exif_payload(o, little));
}

std::string dht()
{
    return jpeg_segment(0xC4, std::string(20, '\x01'));
}
std::string sos()
{
    // The explicit count 6 keeps the zero bytes, at which a plain literal would end after two. The
    // 64 bytes behind the segment play the scan data, which no length field covers.
    return jpeg_segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6)) + std::string(64, '\x55');
}

QByteArray q(const std::string& s)
{
    // Passing the size keeps zero bytes inside the picture data.
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

} // namespace

class TestImageHeader final : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _tmp;
    // Rows that keep the default name share one path, so a returned path describes its bytes only
    // until the next call.
    fs::path file(const std::string& bytes, const char* name = "photo.bin")
    {
        fs::path p = fs::path(_tmp.path().toStdString()) / name;
        write_bytes(p, bytes);
        return p;
    }

private Q_SLOTS:
    void size_from_headers_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("width"); // 0: absent
        QTest::addColumn<int>("height");
        const std::string sof = jpeg_sof(4000, 3000);
        const std::string tail = sof + sos() + EOI;
        QTest::newRow("no exif") << q(SOI + tail) << 4000 << 3000;
        for (int o = 1; o <= 8; ++o) {
            // Orientations 5 to 8 lie on their side, so 4000 x 3000 is reported as 3000 x 4000.
            const bool swap = o >= 5;
            QTest::addRow("exif %d II", o)
                << q(SOI + app1_exif(o) + tail) << (swap ? 3000 : 4000) << (swap ? 4000 : 3000);
            QTest::addRow("exif %d MM", o)
                << q(SOI + app1_exif(o, false) + tail) << (swap ? 3000 : 4000) << (swap ? 4000 : 3000);
        }
        QTest::newRow("orientation 0 no swap") << q(SOI + app1_exif(0) + tail) << 4000 << 3000;
        QTest::newRow("orientation 9 no swap") << q(SOI + app1_exif(9) + tail) << 4000 << 3000;
        // C4 sits among the frame header markers but holds Huffman tables. Taken for a frame
        // header, its bytes of 01 would give 257 x 257.
        QTest::newRow("progressive after huffman table")
            << q(SOI + dht() + jpeg_sof(640, 480, 0xC2) + sos() + EOI) << 640 << 480;
        // A thumbnail frame header inside APP1 is never measured.
        std::string thumb = exif_payload(6) + SOI + jpeg_sof(160, 120) + EOI;
        QTest::newRow("thumbnail inside exif skipped") << q(SOI + jpeg_segment(0xE1, thumb) + tail) << 3000 << 4000;
        // The size scan gets past the fill byte, yet orientation 6 is not seen and nothing is
        // swapped; orientation_from_bytes has the matching row.
        QTest::newRow("fill byte before app1") << q(SOI + std::string("\xFF", 1) + app1_exif(6) + tail) << 4000 << 3000;
        QTest::newRow("xmp before exif") << q(SOI + jpeg_segment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x/>") +
                                              app1_exif(6) + tail)
                                         << 3000 << 4000;
        // The first EXIF block settles the matter even without the tag, so the 6 in the second one
        // causes no swap.
        QTest::newRow("first exif without orientation wins")
            << q(SOI + app1_exif(std::nullopt) + app1_exif(6) + tail) << 4000 << 3000;
        // D0 and 01 carry no length. Reading the next two bytes, FF 01, as one would jump 65281
        // bytes, far past the end.
        QTest::newRow("markers without length stepped over")
            << q(SOI + std::string("\xFF\xD0\xFF\x01", 4) + tail) << 4000 << 3000;
        QTest::newRow("height 0") << q(SOI + jpeg_sof(4000, 0) + sos()) << 0 << 0;
        QTest::newRow("cut before frame header") << q(SOI + app1_exif(1) + dht()) << 0 << 0;
        // Nine bytes are marker 2, length 2, precision 1, height 2 and width 2. The reader wants
        // one byte more, whatever its value, as the next row shows.
        const std::string last_byte = SOI + jpeg_sof(4000, 3000).substr(0, 9);
        QTest::newRow("size byte is the last byte") << q(last_byte) << 0 << 0;
        QTest::newRow("one byte after the size") << q(last_byte + "x") << 4000 << 3000;
        // A segment length counts its own two bytes, so 1 is impossible and the scan gives up.
        QTest::newRow("length below 2") << q(SOI + std::string("\xFF\xE0\x00\x01", 4) + tail) << 0 << 0;
        QTest::newRow("png") << q(make_png(50, 30)) << 50 << 30;
        // Signature 8, chunk length 4, chunk name 4, width 4 and height 4 make 24 bytes, the least
        // that holds a PNG size. The width starts at offset 16.
        std::string png24 = make_png(7, 9).substr(0, 24);
        QTest::newRow("png of 24 bytes") << q(png24) << 7 << 9;
        QTest::newRow("png of 23 bytes") << q(png24.substr(0, 23)) << 0 << 0;
        std::string png_w0 = png24;
        png_w0.replace(16, 4, std::string(4, '\0'));
        QTest::newRow("png width 0") << q(png_w0) << 0 << 0;
        QTest::newRow("gif") << QByteArray("GIF89a\x01\x00\x01\x00") << 0 << 0;
        QTest::newRow("empty") << QByteArray() << 0 << 0;
        QTest::newRow("real jpeg exif 6") << q(make_jpeg(60, 40, 6)) << 40 << 60;
        QTest::newRow("real jpeg exif 3") << q(make_jpeg(60, 40, 3, false)) << 60 << 40;
    }
    void size_from_headers()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, width);
        QFETCH(int, height);
        auto size = image_size(file(bytes.toStdString()));
        if (width == 0) {
            QVERIFY(!size);
        } else {
            QVERIFY(size);
            // The inner parentheses keep the macro from splitting its arguments at the comma
            // between the braces.
            QCOMPARE(*size, (ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)}));
        }
    }

    // Both paths must give an absent size; an exception would fail the slot.
    void unreadable_paths_are_absent()
    {
        fs::path dir = fs::path(_tmp.path().toStdString());
        QVERIFY(!image_size(dir / "нет.jpg"));
        QVERIFY(!image_size(dir)); // a folder
    }

    void orientation_from_bytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("orientation"); // -1: absent
        QTest::newRow("little endian") << q(SOI + app1_exif(6)) << 6;
        QTest::newRow("big endian") << q(SOI + app1_exif(8, false)) << 8;
        // The stored number comes back unfiltered, even outside 1 to 8.
        QTest::newRow("stored as is") << q(SOI + app1_exif(65535)) << 65535;
        QTest::newRow("not jpeg") << q("\x89PNG") << -1;
        QTest::newRow("no exif") << q(SOI + jpeg_sof(1, 1)) << -1;
        QTest::newRow("stops at start of scan") << q(SOI + sos() + app1_exif(6)) << -1;
        QTest::newRow("stray byte") << q(SOI + "x" + app1_exif(6)) << -1;
        // The fill byte is read as a marker with E1 and the high length byte
        // as its length (0xE100), which runs past these bytes.
        QTest::newRow("fill byte") << q(SOI + std::string("\xFF", 1) + app1_exif(6)) << -1;
        std::string bad_order = exif_payload(6);
        // Six bytes of Exif mark come first, so index 6 is the first letter of the byte order.
        bad_order[6] = 'X';
        QTest::newRow("byte order unknown") << q(SOI + jpeg_segment(0xE1, bad_order)) << -1;
        std::string payload = exif_payload(6);
        // The cut keeps 34 bytes: mark 6, TIFF header 8, count 2, one entry 12 and 6 more. The
        // zeros lie behind the segment, so bounding reads by the whole text instead of the segment
        // would let the reader run on.
        QTest::newRow("directory cut by segment end")
            << q(SOI + jpeg_segment(0xE1, payload.substr(0, 6 + 8 + 2 + 12 + 6)) + std::string(40, '\0')) << -1;
        QTest::newRow("tiff block shorter than 8") << q(SOI + jpeg_segment(0xE1, payload.substr(0, 12))) << -1;
        std::string far = payload;
        far[6 + 4] = '\x7F'; // first directory offset far beyond the block
        QTest::newRow("offset past block") << q(SOI + jpeg_segment(0xE1, far)) << -1;
        QTest::newRow("empty") << QByteArray() << -1;
    }
    void orientation_from_bytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, orientation);
        auto got = _exif_orientation(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        if (orientation < 0)
            QVERIFY(!got);
        else
            QCOMPARE(got, std::optional<std::uint32_t>(static_cast<std::uint32_t>(orientation)));
    }

    void orientation_never_fails_on_cut_data()
    {
        const std::string full = SOI + app1_exif(6) + jpeg_sof(10, 10);
        // The result is dropped: the point is that no prefix, from empty to complete, makes the
        // reader throw or crash.
        for (std::size_t n = 0; n <= full.size(); ++n)
            (void)_exif_orientation(std::string_view(full).substr(0, n));
    }

    void a_large_photo_is_measured_from_a_few_kilobytes()
    {
        // The frame header lies behind a segment of 60000 bytes and before 8 MiB of scan data, so
        // reading the whole file would break the 128 KiB limit checked below.
        std::string big = SOI + app1_exif(8) + jpeg_segment(0xE2, std::string(60000, 'i')) + jpeg_sof(4000, 3000) +
                          sos() + std::string(8 * 1024 * 1024, '\x55') + EOI;
        fs::path p = file(big, "big.jpg");
        big.clear();
        // Sampled after the photo is written, so the difference covers the image_size call.
        std::uint64_t before = bytes_read_so_far();
        auto size = image_size(p);
        std::uint64_t read = bytes_read_so_far() - before;
        QCOMPARE(size, std::optional<ImageSize>(ImageSize{3000, 4000}));
        QVERIFY2(read < 128 * 1024, qPrintable(QString("read %1 bytes").arg(read)));
    }
};

QTEST_GUILESS_MAIN(TestImageHeader)
#include "test_image_header.moc"
