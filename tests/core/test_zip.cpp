/*
 * Drives the ZIP writer and reader against real files in a temporary folder and compares the
 * results with literal values, with the source bytes, or with header fields parsed here by hand.
 * Before a test function or data row runs, init() builds a new folder with the same four source
 * files, so tests share no state. Many tests then call write_sample(), whose entry order fixes the
 * indexes they use, and reopen the archive through zip::Reader. raw_entries() decodes the central
 * directory without the reader, so a mistake common to writer and reader cannot hide there. An
 * archive is complete once close() has returned, which is why tests close before they read.
 */
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <random>

#include <sys/stat.h>
#include <sys/time.h>

#include "core/file_ops.h"
#include "core/zip.h"

namespace fs = std::filesystem;
namespace zip = core::zip;

namespace {

// Bytes go through unsigned char first, because a negative char would sign-extend: 0xFF would
// become 0xFFFFFFFF and swamp the other three. The widening to 32 bits comes before the shift, so
// a high byte of 0x80 or more does not land in the sign bit of an int. The caller must keep at + 3
// inside the string.
std::uint32_t le32(const std::string& b, std::size_t at)
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(const std::string& b, std::size_t at)
{
    // Both operands are promoted to int for the shift and the OR, so the result is narrowed back
    // explicitly. Bytes 34 12 give 0x1234.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// One central-directory record as the bytes say, beside its local header's flags.
struct RawEntry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t local_flags = 0;
    std::uint16_t method = 0;
    std::uint32_t dos = 0;
    std::uint32_t external = 0;
    std::uint16_t extra_length = 0;
};

// Walks the central directory from the end of the archive. A record with a wrong signature gives
// an empty list, the same result as an archive without entries, so a test that expects entries
// should check the size before it indexes.
std::vector<RawEntry> raw_entries(const std::string& b)
{
    // The end record is 22 bytes when it has no archive comment, so it is found by plain
    // subtraction instead of a search. An archive with a comment cannot be parsed this way.
    const std::size_t end = b.size() - 22;
    std::size_t at = le32(b, end + 16);
    const std::uint16_t count16 = le16(b, end + 10);
    std::size_t count = count16;
    // The ZIP64 locator takes the 20 bytes just before the end record. If it is there, the count
    // and directory offset come from the ZIP64 end record it points to, since the classic fields
    // may be saturated. The low 32 bits of these 64-bit fields are enough for archives of test
    // size.
    if (end >= 20 && le32(b, end - 20) == 0x07064b50) {
        const std::size_t end64 = le32(b, end - 12);
        count = le32(b, end64 + 32);
        at = le32(b, end64 + 48);
    }
    std::vector<RawEntry> out;
    for (std::size_t i = 0; i < count; ++i) {
        if (le32(b, at) != 0x02014b50)
            return {};
        RawEntry e;
        e.flags = le16(b, at + 8);
        e.method = le16(b, at + 10);
        // The date word sits above the time word, the layout dos_date_time() returns, so the two
        // compare directly. Date 0x0021 and time 0 give 0x00210000.
        e.dos = static_cast<std::uint32_t>(le16(b, at + 14)) << 16 | le16(b, at + 12);
        const std::uint16_t name_length = le16(b, at + 28);
        e.extra_length = le16(b, at + 30);
        e.external = le32(b, at + 38);
        // An offset of 0xFFFFFFFF means that the real one is in the ZIP64 extra field, which is
        // not decoded here; local_flags then stays 0.
        std::size_t local = le32(b, at + 42);
        e.name = b.substr(at + 46, name_length);
        if (local != 0xFFFFFFFFu && le32(b, local) == 0x04034b50)
            e.local_flags = le16(b, local + 6);
        out.push_back(e);
        // The fixed part is 46 bytes, followed by name, extra field and comment. Leaving any of
        // the three out would put the next signature check at the wrong place.
        at += 46 + name_length + e.extra_length + le16(b, at + 32);
    }
    return out;
}

// Pseudo-random bytes that deflate can hardly shrink. The generator's sequence is fixed by the C++
// standard, so one seed gives the same content on every run, and different seeds keep the source
// files distinct.
std::string noise(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(random());
    return out;
}

// Text that deflate shrinks, so blocks really are compressed.
std::string words(std::size_t size)
{
    static const std::string vocabulary = "фото печать book spread cover заказ 10x15 ";
    std::string out;
    std::uint32_t state = 7;
    while (out.size() < size) {
        state = state * 1103515245u + 12345u;
        // The start is 0 to 29 and the vocabulary is longer than 35 bytes, so each step adds
        // exactly six bytes and the loop ends. Cuts may fall inside a two-byte Cyrillic letter:
        // the result is compressible bytes, not valid UTF-8. The upper bits of the state are used
        // because the low bits of such a generator repeat quickly.
        out += vocabulary.substr((state >> 16) % 30, 6);
    }
    out.resize(size);
    return out;
}

// Sets access and modification time to the same whole second. Call it after the file is written,
// since writing moves the modification time.
void set_mtime(const fs::path& path, std::time_t when)
{
    const struct timeval times[2] = {{when, 0}, {when, 0}};
    QCOMPARE(::utimes(path.c_str(), times), 0);
}

// Turns an exception into its text so that a test can compare exact wording. A body that throws
// nothing gives "no error", which differs from the expected messages and so fails the comparison.
// Exceptions not derived from std::exception pass through.
QString message_of(const std::function<void()>& body)
{
    try {
        body();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return "no error";
}

} // namespace

// Qt Test runs the private slots as tests; a slot ending in _data fills the table for the slot of
// the same name, and init() runs before each row.
class TestZip final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> _tmp;
    fs::path dir() const { return fs::path(_tmp->path().toStdString()); }
    // The name may contain folders, as in "src/big.txt"; missing ones are created first.
    fs::path put(const std::string& name, const std::string& bytes) const
    {
        const fs::path path = dir() / name;
        fs::create_directories(path.parent_path());
        core::files::write_file_in_place(path, bytes);
        return path;
    }
    // If the file yields no content, the text "<missing>" stands in, so a comparison with real
    // content fails visibly instead of throwing.
    static std::string bytes_of(const fs::path& path) { return core::files::read_file(path).value_or("<missing>"); }

    // An archive of a multi-block file, a small file, an empty file, a stored
    // file and a memory entry, written with the given options.
    std::uint64_t write_sample(const fs::path& target, zip::WriterOptions options) const
    {
        // Tests rely on this order: 0 is big.txt, 1 small.jpg, 2 empty, 3 stored.bin, 4 the memory
        // entry. A new entry belongs at the end, and the tests that expect five entries must
        // follow.
        zip::Writer writer(target, options);
        writer.add_file("книга/big.txt", dir() / "src" / "big.txt");
        writer.add_file("small.jpg", dir() / "src" / "small.jpg");
        writer.add_file("empty", dir() / "src" / "empty");
        writer.add_file("stored.bin", dir() / "src" / "stored.bin", zip::Method::Store);
        writer.add_bytes("_заказ.txt", "\xEF\xBB\xBFИтого\r\n", 1700000000, 0600);
        return writer.close();
    }

private Q_SLOTS:
    void init()
    {
        // Assigning the new folder destroys the previous QTemporaryDir, which removes the old
        // folder with everything the last test left in it.
        _tmp = std::make_unique<QTemporaryDir>();
        // 350000 bytes make 86 blocks of 4096 but a single block of 1 << 20, so both the split and
        // the unsplit path run. The noise at the tail adds blocks that barely shrink to those that
        // shrink well.
        put("src/big.txt", words(300000) + noise(50000, 1));
        put("src/small.jpg", noise(3000, 2));
        put("src/empty", "");
        put("src/stored.bin", noise(20000, 3));
        ::chmod((dir() / "src" / "small.jpg").c_str(), 0640);
        // The time and the mode 0640 are what the header test expects to find again, so they are
        // set rather than left to the clock and the umask.
        set_mtime(dir() / "src" / "small.jpg", 1600000000);
    }

    // Blocks deflated on several threads join into the same bytes as on one,
    // and libzip (an independent reader) gets every entry back intact.
    void entries_round_trip_and_threads_change_nothing_data()
    {
        QTest::addColumn<unsigned>("threads");
        QTest::addColumn<int>("block");
        // The operators chain from the left, so this streams two column values and shifts nothing.
        // The last row needs its brackets to get a real shift.
        QTest::newRow("one thread, small blocks") << 1u << 4096;
        QTest::newRow("four threads, small blocks") << 4u << 4096;
        QTest::newRow("default threads and blocks") << 0u << (1 << 20);
    }
    void entries_round_trip_and_threads_change_nothing()
    {
        QFETCH(unsigned, threads);
        QFETCH(int, block);
        zip::WriterOptions options;
        options.threads = threads;
        options.block_size = static_cast<std::size_t>(block);
        const fs::path archive = dir() / "a.zip";
        const std::uint64_t size = write_sample(archive, options);
        QCOMPARE(size, static_cast<std::uint64_t>(fs::file_size(archive)));

        // The block size matches the archive under test, since other block borders could change
        // the deflated bytes. The thread count is left as the one difference.
        zip::WriterOptions reference;
        reference.threads = 1;
        reference.block_size = static_cast<std::size_t>(block);
        write_sample(dir() / "reference.zip", reference);
        QVERIFY(bytes_of(archive) == bytes_of(dir() / "reference.zip"));

        zip::Reader reader(archive);
        const auto& entries = reader.entries();
        QCOMPARE(entries.size(), std::size_t(5));
        const std::vector<std::pair<std::string, fs::path>> files = {
            {"книга/big.txt", "big.txt"}, {"small.jpg", "small.jpg"}, {"empty", "empty"}, {"stored.bin", "stored.bin"}};
        for (std::size_t i = 0; i < files.size(); ++i) {
            QCOMPARE(entries[i].name, files[i].first);
            // The second argument is the size limit; 1 << 30 is far above every source file, so
            // the limit plays no part here.
            QVERIFY(reader.read(i, 1 << 30) == bytes_of(dir() / "src" / files[i].second));
        }
        QCOMPARE(reader.read(4, 100), std::string("\xEF\xBB\xBFИтого\r\n"));
        QVERIFY(entries[0].compressed_size < entries[0].size); // really deflated
        QCOMPARE(entries[3].compressed_size, entries[3].size); // stored as it is
    }

    void names_times_and_modes_in_the_headers()
    {
        write_sample(dir() / "a.zip", {});
        const std::vector<RawEntry> raw = raw_entries(bytes_of(dir() / "a.zip"));
        // This check guards the fixed indexes below.
        QCOMPARE(raw.size(), std::size_t(5));
        // The UTF-8 flag only where the name is not plain ASCII, the same in both headers.
        QCOMPARE(raw[0].flags & 0x0800, 0x0800);
        QCOMPARE(raw[1].flags & 0x0800, 0);
        QCOMPARE(raw[4].flags & 0x0800, 0x0800);
        for (const RawEntry& e : raw)
            QCOMPARE(e.local_flags, e.flags);
        // In the ZIP format 8 is deflate and 0 is stored.
        QCOMPARE(raw[0].method, std::uint16_t(8));
        QCOMPARE(raw[3].method, std::uint16_t(0));
        QCOMPARE(raw[1].dos, zip::dos_date_time(1600000000));
        QCOMPARE(raw[4].dos, zip::dos_date_time(1700000000));
        // The upper 16 bits of the external attributes hold the Unix mode with its file type,
        // hence S_IFREG beside the permission bits. Entry 1 takes its mode from the file on disk,
        // entry 4 from the argument of add_bytes().
        QCOMPARE(raw[1].external >> 16, std::uint32_t(S_IFREG | 0640));
        QCOMPARE(raw[4].external >> 16, std::uint32_t(S_IFREG | 0600));

        zip::Reader reader(dir() / "a.zip");
        QCOMPARE(*reader.entries()[1].unix_mode, unsigned(S_IFREG | 0640));
        for (const auto& e : reader.entries())
            QVERIFY(!e.is_directory);
    }

    void times_outside_the_dos_range_data()
    {
        QTest::addColumn<qint64>("when");
        QTest::addColumn<uint>("expected");
        // 1975 lies before the first DOS year, so the value is raised to 1980-01-01: year 0, month
        // 1, day 1 pack into 1 << 5 | 1 = 0x21, with time 0 below.
        QTest::newRow("1975 becomes 1980-01-01 00:00") << qint64(157766400) << uint(0x00210000);
        QTest::newRow("before the epoch") << qint64(-1000) << uint(0x00210000);
        // 0xFF9F is year 127 (2107), month 12, day 31; 0xBF7D is 23:59:58, as DOS seconds count in
        // twos. Clamped values such as these do not depend on the time zone.
        QTest::newRow("after 2107 is the last moment") << qint64(4481049600LL) << uint(0xFF9FBF7D);
    }
    void times_outside_the_dos_range()
    {
        QFETCH(qint64, when);
        QFETCH(uint, expected);
        QCOMPARE(zip::dos_date_time(static_cast<std::time_t>(when)), std::uint32_t(expected));
        // A file dated so is packed, never refused.
        set_mtime(dir() / "src" / "small.jpg", static_cast<std::time_t>(when));
        zip::Writer writer(dir() / "old.zip");
        writer.add_file("old.jpg", dir() / "src" / "small.jpg");
        writer.close();
        // Reads the field back from the archive, so the clamping is shown on the path through
        // add_file() and not just in the function called above.
        QCOMPARE(raw_entries(bytes_of(dir() / "old.zip"))[0].dos, std::uint32_t(expected));
    }

    void an_archive_without_entries_is_the_end_record_alone()
    {
        zip::Writer writer(dir() / "empty.zip");
        QCOMPARE(writer.close(), std::uint64_t(22));
        // The signature and 18 zero bytes: no entries, a directory of size 0 at offset 0 and no
        // comment.
        QCOMPARE(bytes_of(dir() / "empty.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
        QVERIFY(zip::Reader(dir() / "empty.zip").entries().empty());
    }

    void an_existing_target_is_replaced()
    {
        // The old content is far longer than the new archive, so a target overwritten without
        // truncation would keep a tail and fail the size check.
        put("t.zip", std::string(100000, 'x'));
        zip::Writer writer(dir() / "t.zip");
        writer.close();
        QCOMPARE(fs::file_size(dir() / "t.zip"), std::uintmax_t(22));
    }

    void refused_entries_leave_the_writer_usable_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");
        QTest::newRow("duplicate") << "small.jpg"
                                   << "в архиве уже есть запись с именем small.jpg";
        QTest::newRow("folder entry") << "folder/"
                                      << "записи папок в архив не пишутся: folder/";
        QTest::newRow("absolute") << "/etc/x"
                                  << "имя записи архива не может начинаться с «/»: /etc/x";
        QTest::newRow("empty") << ""
                               << "пустое имя записи архива";
    }
    void refused_entries_leave_the_writer_usable()
    {
        QFETCH(QString, name);
        QFETCH(QString, message);
        zip::Writer writer(dir() / "r.zip");
        writer.add_file("small.jpg", dir() / "src" / "small.jpg");
        // The source file exists and is readable, so the refusal can come only from the name. Both
        // ways of adding must give the same message.
        QCOMPARE(message_of([&] { writer.add_file(name.toStdString(), dir() / "src" / "empty"); }), message);
        QCOMPARE(message_of([&] { writer.add_bytes(name.toStdString(), "x", 0, 0644); }), message);
        writer.add_bytes("после.txt", "ok", 1700000000, 0644);
        writer.close();
        zip::Reader reader(dir() / "r.zip");
        // Just the first entry and the one added after the refusals are there, so a refused call
        // leaves no directory record behind.
        QCOMPARE(reader.entries().size(), std::size_t(2));
        QCOMPARE(reader.read(1, 10), std::string("ok"));
    }

    void names_that_are_not_utf8_and_sources_that_are_not_files()
    {
        zip::Writer writer(dir() / "n.zip");
        // C0 AF is an overlong encoding of "/", which UTF-8 forbids.
        QVERIFY_THROWS_EXCEPTION(zip::ZipError, writer.add_bytes("\xC0\xAF", "x", 0, 0644));
        QVERIFY_THROWS_EXCEPTION(zip::ZipError, writer.add_file("dir", dir() / "src"));
        // The link leads to a regular file that could be packed by itself, so the error is about
        // the link and not about what it points to.
        fs::create_symlink(dir() / "src" / "small.jpg", dir() / "link.jpg");
        QVERIFY_THROWS_EXCEPTION(zip::ZipError, writer.add_file("link.jpg", dir() / "link.jpg"));
        QVERIFY_THROWS_EXCEPTION(zip::ZipError, writer.add_file("gone", dir() / "gone"));
        // 22 bytes is the bare end record: none of the four refused calls wrote anything that
        // stays in the archive.
        QCOMPARE(writer.close(), std::uint64_t(22));
    }

    void progress_reports_bytes_per_block_in_entry_order()
    {
        put("src/ten.bin", noise(10000, 4));
        zip::WriterOptions options;
        options.block_size = 4096;
        options.threads = 3;
        std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> calls;
        // The inner lambda copies the name, because the outer parameter is gone by the time the
        // callback runs. The list is captured by reference and must outlive the writer, so it is
        // declared first.
        auto on = [&calls](const std::string& name) {
            return [&calls, name](std::uint64_t done, std::uint64_t total) { calls.emplace_back(name, done, total); };
        };
        zip::Writer writer(dir() / "p.zip", options);
        writer.add_file("ten", dir() / "src" / "ten.bin", zip::Method::Deflate, on("ten"));
        writer.add_file("empty", dir() / "src" / "empty", zip::Method::Deflate, on("empty"));
        writer.add_bytes("mem", std::string(5000, 'm'), 0, 0644, zip::Method::Store, on("mem"));
        writer.close();
        using Call = std::tuple<std::string, std::uint64_t, std::uint64_t>;
        // 10000 bytes in blocks of 4096 are 4096 + 4096 + 1808, reported as running totals. An
        // empty file still gets one call, with 0 of 0, and a stored memory entry is reported by
        // block as well. Comparing the whole list also fixes the order across three threads.
        const std::vector<Call> expected = {{"ten", 4096, 10000}, {"ten", 8192, 10000}, {"ten", 10000, 10000},
                                            {"empty", 0, 0},      {"mem", 4096, 5000},  {"mem", 5000, 5000}};
        QCOMPARE(calls, expected);
    }

    void cancel_and_callback_errors_end_the_writing()
    {
        put("src/many.bin", noise(200000, 5));
        std::atomic<bool> cancel{false};
        zip::WriterOptions options;
        options.block_size = 4096;
        // The writer gets a pointer to the flag, so the flag is declared before the writer and is
        // destroyed after it.
        options.cancel = &cancel;
        zip::Writer writer(dir() / "c.zip", options);
        writer.add_file("one", dir() / "src" / "small.jpg");
        cancel = true;
        // The flag was raised between two entries, so the next add_file() has to notice it. After
        // that close() must fail too, so that a cancelled archive is not taken for a finished one.
        QVERIFY_THROWS_EXCEPTION(zip::CancelledError, writer.add_file("many", dir() / "src" / "many.bin"));
        QVERIFY_THROWS_EXCEPTION(zip::ZipError, writer.close());

        zip::Writer second(dir() / "d.zip");
        // close() is inside the body because the callback's exception may come out of either call;
        // the test asks only that its text arrives unchanged.
        QCOMPARE(message_of([&] {
                     second.add_file("x", dir() / "src" / "small.jpg", zip::Method::Deflate,
                                     [](std::uint64_t, std::uint64_t) { throw std::runtime_error("окно закрыто"); });
                     second.close();
                 }),
                 QString("окно закрыто"));
    }

    // ZIP64 records where the format's fields run out: the limits are lowered
    // so that a small archive needs them for sizes, offsets and the count.
    void zip64_records_read_back()
    {
        zip::WriterOptions options;
        // big.txt is 350000 bytes and its noise alone keeps the packed size above 5000, so its
        // sizes and the offset of the entry after it pass the limit. Four entries pass the count
        // of 3.
        options.zip64_limit = 5000;
        options.zip64_entries = 3;
        options.block_size = 4096;
        zip::Writer writer(dir() / "z.zip", options);
        writer.add_file("big.txt", dir() / "src" / "big.txt");     // sizes over the limit
        writer.add_file("small.jpg", dir() / "src" / "small.jpg"); // offset over the limit
        writer.add_bytes("a", "1", 0, 0644);
        writer.add_bytes("b", "2", 0, 0644, zip::Method::Store);
        writer.close();
        const std::string bytes = bytes_of(dir() / "z.zip");
        // PK 06 06 opens the ZIP64 end record and PK 06 07 its locator; without these checks the
        // test could pass on a classic archive.
        QVERIFY(bytes.find(std::string("PK\x06\x06", 4)) != std::string::npos);
        QVERIFY(bytes.find(std::string("PK\x06\x07", 4)) != std::string::npos);
        zip::Reader reader(dir() / "z.zip");
        QCOMPARE(reader.entries().size(), std::size_t(4));
        QVERIFY(reader.read(0, 1 << 30) == bytes_of(dir() / "src" / "big.txt"));
        QVERIFY(reader.read(1, 1 << 30) == bytes_of(dir() / "src" / "small.jpg"));
        QCOMPARE(reader.read(3, 10), std::string("2"));
    }

    void more_entries_than_the_classic_count_holds()
    {
        zip::Writer writer(dir() / "many.zip");
        // The classic count is 16 bits wide and ends at 65535, so 70000 entries need the ZIP64
        // count. The numbers serve as unique names and as contents, so the last entry can be
        // looked up and verified.
        for (int i = 0; i < 70000; ++i)
            writer.add_bytes(std::to_string(i), std::to_string(i), 1700000000, 0644, zip::Method::Store);
        writer.close();
        zip::Reader reader(dir() / "many.zip");
        QCOMPARE(reader.entries().size(), std::size_t(70000));
        QCOMPARE(reader.read(*reader.find("69999"), 10), std::string("69999"));
    }

    void reading_keeps_to_its_bounds()
    {
        write_sample(dir() / "a.zip", {});
        zip::Reader reader(dir() / "a.zip");
        QCOMPARE(*reader.find("small.jpg"), std::size_t(1));
        QVERIFY(!reader.find("missing"));
        QVERIFY_THROWS_EXCEPTION(zip::LimitError, reader.read(0, 1000));
        // The limit equals the entry's size of 3000, which shows that it is inclusive. The mode
        // passed here, 0600, wins over the 0640 recorded in the archive.
        QCOMPARE(reader.extract(1, dir() / "out.jpg", 3000, 0600), std::uint64_t(3000));
        QVERIFY(bytes_of(dir() / "out.jpg") == bytes_of(dir() / "src" / "small.jpg"));
        QCOMPARE(fs::status(dir() / "out.jpg").permissions() & fs::perms::all,
                 fs::perms::owner_read | fs::perms::owner_write);
        // A refused extraction must leave no partial file at the target.
        QVERIFY_THROWS_EXCEPTION(zip::LimitError, reader.extract(0, dir() / "big.out", 1000));
        QVERIFY(!fs::exists(dir() / "big.out"));
        // An existing file or a link at the target is never written through.
        QVERIFY_THROWS_EXCEPTION(zip::ZipError, reader.extract(1, dir() / "out.jpg", 3000));
        // The link dangles on purpose: writing through it would create "elsewhere", which the last
        // check would see.
        fs::create_symlink(dir() / "elsewhere", dir() / "link");
        QVERIFY_THROWS_EXCEPTION(zip::ZipError, reader.extract(1, dir() / "link", 3000));
        QVERIFY(!fs::exists(dir() / "elsewhere"));
    }

    void damaged_archives_are_errors()
    {
        // These 16 bytes begin like an archive but are shorter than the 22-byte end record.
        put("not.zip", "PK but not a zip");
        QVERIFY(message_of([&] { zip::Reader r(dir() / "not.zip"); }).contains("файл не является архивом ZIP"));
        QVERIFY_THROWS_EXCEPTION(zip::ZipError, zip::Reader(dir() / "missing.zip"));

        // One flipped byte in the stored data: the checksum catches it.
        write_sample(dir() / "a.zip", {});
        std::string bytes = bytes_of(dir() / "a.zip");
        const std::string stored = bytes_of(dir() / "src" / "stored.bin");
        // Stored data appears in the archive unchanged, so its first 64 bytes locate it.
        const std::size_t at = bytes.find(stored.substr(0, 64));
        QVERIFY(at != std::string::npos);
        // XOR with a nonzero value is certain to change the byte. Offset 100 is well inside the
        // 20000 data bytes, so headers and sizes stay intact and the archive still opens; the
        // error comes when the entry is read.
        bytes[at + 100] = static_cast<char>(bytes[at + 100] ^ 0x55);
        core::files::write_file_in_place(dir() / "bad.zip", bytes);
        zip::Reader reader(dir() / "bad.zip");
        QVERIFY_THROWS_EXCEPTION(zip::ZipError, reader.read(3, 1 << 20));
        QVERIFY_THROWS_EXCEPTION(zip::ZipError, reader.extract(3, dir() / "bad.out", 1 << 20));
        QVERIFY(!fs::exists(dir() / "bad.out"));
    }

    void a_zip_library_that_cannot_load_is_a_zip_error_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("named");
        const QTemporaryDir folder;
        // The folder "nowhere" is not created, so the path stays missing after the temporary
        // folder itself is removed at the end of this function.
        const QString missing = folder.filePath("nowhere/libzip.so.4");
        QTest::newRow("no such file") << missing << missing;
        // This library can be loaded but has no zip_open, which tests the symbol lookup and not
        // the loading.
        QTest::newRow("another library") << "libz.so.1"
                                         << "libz.so.1: нет функции zip_open";
    }
    void a_zip_library_that_cannot_load_is_a_zip_error()
    {
        QFETCH(QString, file);
        QFETCH(QString, named);
        // The temporary QByteArray lives until the end of the full expression, so the pointer
        // stays valid during the call.
        const QString text = message_of([&] { zip::detail::load_zip_library(file.toUtf8().constData()); });
        QVERIFY2(text.startsWith("библиотека ZIP не загрузилась: "), qPrintable(text));
        QVERIFY2(text.contains(named), qPrintable(text));
    }
};

// Runs the tests with a core application and needs no display.
QTEST_GUILESS_MAIN(TestZip)
#include "test_zip.moc"
