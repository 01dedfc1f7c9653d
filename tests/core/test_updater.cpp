#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include "core/file_ops.h"
#include "core/lab_server_fixture.h"
#include "test_files.h"
#include "core/updater.h"

using core::Json;
namespace fs = std::filesystem;
namespace up = core::updater;

namespace {

// One archive entry for write_zip. A name ending in '/' makes a folder entry, and its data is then
// ignored.
struct Member {
    std::string name;
    std::string data;
    unsigned unix_mode = 0; // 0: no Unix attributes
};

// Writes the members in the order given. A failed QVERIFY normally returns from this helper alone:
// the test is marked as failed, but its caller carries on with whatever is on disk.
void write_zip(const fs::path& path, const std::vector<Member>& members)
{
    int error = 0;
    // ZIP_TRUNCATE drops what an earlier call left at the same path, so zip_bytes can reuse one
    // file name within a test.
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    QVERIFY(za);
    for (const Member& m : members) {
        zip_int64_t index = -1;
        if (!m.name.empty() && m.name.back() == '/') {
            index = zip_dir_add(za, m.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The source borrows the member's bytes, and the final 0 tells libzip not to free
            // them. They are read only when the archive is closed, so the vector must stay alive
            // and unchanged until zip_close.
            zip_source_t* src = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
            index = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        }
        QVERIFY(index >= 0);
        // Unix attributes keep the mode in the upper 16 bits: 0100755 is 0x81ED and is stored as
        // 0x81ED0000. The file type bits travel with the permissions, which is how the symbolic
        // link and fifo rows further down are made.
        if (m.unix_mode)
            zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(m.unix_mode) << 16);
    }
    // The archive is written out here, so a bad source or a full disk shows up only in this
    // result.
    QCOMPARE(zip_close(za), 0);
}

// Gives lower-case hex, 64 characters, worked out by Qt and so independent of the updater's own
// hashing.
std::string sha_of(const std::string& bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

// Catches UpdateError alone; any other exception type leaves this helper and fails the test. A
// body that returns normally yields "no error", so a missing failure shows up as a readable
// mismatch in the caller's comparison.
QString error_of(const std::function<void()>& body)
{
    try {
        body();
    } catch (const up::UpdateError& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("no error");
}

// Appends the low `bytes` bytes of v, lowest first: put_le(h, 0x0021, 2) adds 0x21 and then 0x00.
// Higher bits are dropped without notice, so a size of 4 GiB or more would not survive a four-byte
// field.
void put_le(std::string& out, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// An archive whose one member "updater.exe" unpacks to `real` zero bytes
// while its headers declare `declared`. The deflate data is one compressed
// MiB of zeros repeated (each copy ends with a full flush, so the copies join),
// so a 2 GiB member takes about 2 MB and no time to make.
std::string zero_bomb(std::uint64_t real, std::uint64_t declared)
{
    const std::string zeros(1 << 20, '\0');
    z_stream zs{};
    // Negative window bits make zlib write bare deflate data without its own header and checksum,
    // which is the form a ZIP member holds.
    deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string piece(1 << 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = static_cast<uInt>(zeros.size());
    zs.next_out = reinterpret_cast<Bytef*>(piece.data());
    zs.avail_out = static_cast<uInt>(piece.size());
    // A full flush ends on a byte boundary and forgets earlier input, so the piece refers to
    // nothing before itself and can be repeated. Z_FINISH would mark the block as the last one,
    // and unpacking would stop after the first copy.
    deflate(&zs, Z_FULL_FLUSH);
    // avail_out is the part of the buffer left unused; cutting it off leaves just the compressed
    // bytes.
    piece.resize(piece.size() - zs.avail_out);
    deflateEnd(&zs);
    const uLong one_crc = crc32(0L, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
    std::string data;
    uLong crc = 0;
    // Works in whole MiB: 2 GiB takes 2048 rounds, and a `real` that is no multiple of 1 MiB is
    // rounded up to the next one.
    for (std::uint64_t done = 0; done < real; done += zeros.size()) {
        data += piece;
        // crc32_combine gets the checksum of two joined runs from their separate checksums and the
        // length of the second, so the 2 GiB of zeros are never produced or read here.
        crc = done == 0 ? one_crc : crc32_combine(crc, one_crc, static_cast<z_off_t>(zeros.size()));
    }
    // The length is given because the second byte is zero; built from a plain C string, the text
    // would end after one byte.
    data += std::string("\x03\x00", 2); // the final, empty block

    const std::string name = "updater.exe";
    // Builds both the record in front of the data and the one in the central directory, since they
    // share a run of fields; `central` adds one field before that run and five after it. It
    // captures by reference, so `data` and `crc` must be complete before the first call.
    auto header = [&](std::uint32_t signature, bool central) {
        std::string h;
        put_le(h, signature, 4);
        if (central)
            put_le(h, 20, 2);
        put_le(h, 20, 2);
        put_le(h, 0, 2);
        put_le(h, 8, 2);
        put_le(h, 0, 2);
        put_le(h, 0x0021, 2);
        put_le(h, crc, 4);
        put_le(h, data.size(), 4);
        // Only this field follows `declared`. The checksum and the compressed size above it are
        // the true ones, so the size is the one thing the headers can be wrong about.
        put_le(h, declared, 4);
        put_le(h, name.size(), 2);
        put_le(h, 0, 2);
        if (central) {
            put_le(h, 0, 2);
            put_le(h, 0, 2);
            put_le(h, 0, 2);
            put_le(h, 0, 4);
            put_le(h, 0, 4);
        }
        return h + name;
    };
    std::string out = header(0x04034b50, false) + data;
    // Must be taken after the first record and the data but before the central record is appended.
    // Here it equals 41 + data.size(): 30 bytes of fixed fields and the 11 letters of the name
    // come before the data.
    const std::size_t cd_offset = out.size();
    const std::string central = header(0x02014b50, true);
    out += central;
    put_le(out, 0x06054b50, 4);
    put_le(out, 0, 4);
    put_le(out, 1, 2);
    put_le(out, 1, 2);
    // A ZIP reader starts from this closing record and finds the central one by its length and
    // offset, so both must match the layout of `out` to the byte.
    put_le(out, central.size(), 4);
    put_le(out, cd_offset, 4);
    put_le(out, 0, 2);
    return out;
}

// Download folders of the program in the (private) temporary folder.
std::vector<std::string> update_folders()
{
    // temp_directory_path reads TMPDIR at each call, so the result depends on what init has set.
    // Symbolic links with a matching name are listed as well as real folders.
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        if (entry.path().filename().string().rfind("Lumivast_update", 0) == 0)
            out.push_back(entry.path().filename().string());
    // Directory iteration has no defined order; sorting lets callers compare the whole list with
    // ==.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

class TestUpdater final : public QObject {
    Q_OBJECT

private:
    // Replaced in init, which deletes the previous test's directory with everything in it. It is
    // null until the first init, so dir() must not be used in initTestCase.
    std::unique_ptr<QTemporaryDir> _tmp;
    // Shared by all tests: started once in initTestCase and reset before each one, so faults and
    // logged requests do not carry over.
    LabServerFixture _lab;
    // The TMPDIR value found by init, put back by cleanup.
    QByteArray _saved_tmpdir;
    fs::path dir() const { return fs::path(_tmp->path().toStdString()); }

    void serve_update(const Json& answer) const { core::write_json_atomic(_lab.state_dir() / "update.json", answer); }
    // Puts an archive on the stand-in and returns its address.
    std::string publish(const std::string& name, const std::string& bytes) const
    {
        // Succeeds when the folder already exists, so a test may publish more than once.
        fs::create_directories(_lab.state_dir() / "updates");
        core::files::write_file_in_place(_lab.state_dir() / "updates" / name, bytes);
        return _lab.base_url() + "/updates/" + name;
    }
    // libzip writes to a path, so the archive makes a detour through made.zip and is read back.
    // The next call overwrites that file, but strings returned earlier keep their bytes.
    std::string zip_bytes(const std::vector<Member>& members) const
    {
        const fs::path path = dir() / "made.zip";
        write_zip(path, members);
        return test_files::text_of(path);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A failure in initTestCase makes Qt Test skip the test functions, so none of them runs
        // without a server.
        QVERIFY2(_lab.start(), _lab.error());
        _lab.install();
    }
    // Qt calls this before every test function and, for tests with data, before every row.
    void init()
    {
        _tmp = std::make_unique<QTemporaryDir>();
        _lab.reset();
        // A temporary folder of this test's own, so that what other runs and
        // other users left in the system's one is neither seen nor touched.
        _saved_tmpdir = qgetenv("TMPDIR");
        // A subfolder, so archives and targets that tests create directly in dir() stay out of the
        // updater's temporary folder. It must exist before use, because temp_directory_path
        // reports an error for a path that is not a directory.
        fs::create_directories(dir() / "tmp");
        qputenv("TMPDIR", QByteArray::fromStdString((dir() / "tmp").string()));
    }
    // Qt runs this after a failed test too. The development-run override and a download still held
    // by the updater outlive the test object's own state, so both are cleared here, the downloads
    // while TMPDIR still names this test's folder.
    void cleanup()
    {
        up::set_development_run_override(std::nullopt);
        up::discard_update_downloads();
        qputenv("TMPDIR", _saved_tmpdir);
    }

    void check_update_answers_a_newer_version_whole()
    {
        serve_update(Json{{"version", "2.1.0"},
                          {"url", "https://x/u.zip"},
                          {"sha256", "ab"},
                          {"mandatory", true},
                          {"notes", "Новое"}});
        const std::optional<Json> info = up::check_update("2.0.5");
        QVERIFY(info);
        // The whole object must come back, not only the version: the download and install steps
        // need url and sha256 from it. Comparing the compact text makes a mismatch readable.
        QCOMPARE(core::dump_compact(*info), core::dump_compact(Json{{"version", "2.1.0"},
                                                                    {"url", "https://x/u.zip"},
                                                                    {"sha256", "ab"},
                                                                    {"mandatory", true},
                                                                    {"notes", "Новое"}}));
        const Json log = _lab.requests();
        // One entry means that the check neither repeats its request nor makes a second one. The
        // exact target below also rules out a query string: the local version travels in the
        // User-Agent header.
        QCOMPARE(log.size(), std::size_t(1));
        QCOMPARE(log[0]["method"].get<std::string>(), std::string("GET"));
        QCOMPARE(log[0]["target"].get<std::string>(), std::string("/api/check-update"));
        QCOMPARE(LabServerFixture::header_of(log[0], "User-Agent"), std::string("Lumivast/2.0.5"));
        QCOMPARE(log[0]["body_size"].get<long long>(), 0LL);
    }

    // No row is an error. A missing or unreadable version counts as 0.0.0, which cannot be newer
    // than 2.0.5, so the check ends with an empty optional.
    void check_update_without_newer_version_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("same version") << QByteArray("{\"version\": \"2.0.5\"}");
        QTest::newRow("older version") << QByteArray("{\"version\": \"2.0.4\"}");
        QTest::newRow("no version key") << QByteArray("{\"url\": \"https://x\"}");
        QTest::newRow("unreadable version") << QByteArray("{\"version\": \"v3\"}");
    }
    void check_update_without_newer_version()
    {
        QFETCH(QByteArray, answer);
        serve_update(Json::parse(answer.toStdString()));
        QVERIFY(!up::check_update("2.0.5"));
    }

    // A failed check must never look like "no update": each failure names its cause.
    void check_update_failures_are_errors_data()
    {
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<QString>("prefix");
        // The status is judged before the body: a 500 is an error even though its body offers
        // version 9.0.
        QTest::newRow("error status with newer body")
            << QByteArray("{\"status\": 500, \"body\": \"{\\\"version\\\": \\\"9.0\\\"}\"}")
            << "сервер ответил ошибкой 500";
        // If the error body is a JSON object with a "detail" text, that text is added after the
        // status.
        QTest::newRow("status with detail")
            << QByteArray("{\"status\": 503, \"body\": \"{\\\"detail\\\": \\\"Работы\\\"}\"}")
            << "сервер ответил ошибкой 503: Работы";
        // The expected text stops at the colon, because what follows comes from the parser and is
        // not fixed here.
        QTest::newRow("not json") << QByteArray(
                                         "{\"status\": 200, \"body\": \"<html>\", \"content_type\": \"text/html\"}")
                                  << "неверный ответ сервера: ";
        // This and the next row are valid JSON, so parsing succeeds and the refusal comes from the
        // demand for an object.
        QTest::newRow("json list") << QByteArray("{\"status\": 200, \"body\": \"[1, 2]\"}")
                                   << "неверный ответ сервера: ожидался объект JSON";
        QTest::newRow("json text") << QByteArray("{\"status\": 200, \"body\": \"\\\"2.1\\\"\"}")
                                   << "неверный ответ сервера: ожидался объект JSON";
        QTest::newRow("slower than the time-out") << QByteArray("{\"delay_ms\": 2500}") << "неверный ответ сервера: ";
    }
    void check_update_failures_are_errors()
    {
        QFETCH(QByteArray, fault);
        QFETCH(QString, prefix);
        // A newer version is served underneath, so a fault that did not take effect ends in "no
        // error" and fails the row instead of passing by chance.
        serve_update(Json{{"version", "2.1.0"}});
        Json f = Json::parse(fault.toStdString());
        f["path"] = "/api/check-update";
        _lab.add_fault(f);
        const QString message = error_of([] { up::check_update("2.0.5", std::chrono::seconds(1)); });
        QVERIFY2(message.startsWith(prefix), qPrintable(message));
    }

    void check_update_stops_when_asked()
    {
        serve_update(Json{{"version", "2.1.0"}});
        // Set before the call starts, so the result does not depend on timing. The message differs
        // from those for time-outs and bad answers, which lets a caller tell a cancelled check
        // from a failed one.
        const std::atomic<bool> cancel{true};
        const QString message = error_of([&cancel] { up::check_update("2.0.5", std::chrono::seconds(5), &cancel); });
        QCOMPARE(message, QString("проверка обновлений отменена"));
    }

    void check_update_unreachable_server()
    {
        QVERIFY(LabServerFixture::install_unreachable());
        const QString message = error_of([] { up::check_update("2.0.5"); });
        // Goes before the check on the message: a failing QVERIFY2 returns at once, and later
        // tests would still be directed at the unreachable server.
        _lab.install();
        QVERIFY2(message.startsWith("не удалось связаться с сервером: "), qPrintable(message));
    }

    void download_verifies_unpacks_and_reports_blocks()
    {
        // Pseudo-random bytes hardly compress, so the archive stays near 30000 bytes and the
        // transfer has some length to report on. The fixed seed gives the same bytes on every run.
        std::string noise(30000, '\0');
        std::uint32_t seed = 12345;
        for (char& c : noise) {
            // Relies on unsigned arithmetic wrapping at 32 bits. The top byte is used because the
            // low bits of such a generator repeat after short periods.
            seed = seed * 1103515245u + 12345u;
            c = static_cast<char>(seed >> 24);
        }
        const std::string padded = zip_bytes({{"updater.exe", "MZ"}, {"lib/core.dll", noise}});
        const std::string url = publish("u.zip", padded);
        std::vector<std::pair<std::int64_t, std::int64_t>> reports;
        // The digest is passed in upper case while sha_of gives lower case, so success also shows
        // that the comparison ignores case.
        const fs::path new_dir =
            up::download_update(Json{{"version", "2.1.0"},
                                     {"url", url},
                                     {"sha256", QString::fromStdString(sha_of(padded)).toUpper().toStdString()}},
                                [&](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); });
        QCOMPARE(new_dir.filename().string(), std::string("new"));
        QCOMPARE(test_files::text_of(new_dir / "updater.exe"), std::string("MZ"));
        QCOMPARE(test_files::text_of(new_dir.parent_path() / "Lumivast_2.1.0.zip"), padded);
        // A private folder made for this download, not a fixed shared name.
        QVERIFY(new_dir.parent_path().filename().string().rfind("Lumivast_update-", 0) == 0);
        // Exactly mode 0700: the owner has full access, and group and others have none.
        QCOMPARE(fs::status(new_dir.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

        const std::int64_t total = static_cast<std::int64_t>(padded.size());
        QVERIFY(!reports.empty());
        // The first report comes with nothing received yet, so a progress display learns the total
        // before any data arrives.
        QCOMPARE(reports.front(), std::make_pair(std::int64_t(0), total));
        QCOMPARE(reports.back(), std::make_pair(total, total));
        // Every report between the first and the last stands at a whole number of blocks. Writing
        // the bound as i + 1 < size avoids subtracting from an unsigned size.
        for (std::size_t i = 1; i + 1 < reports.size(); ++i)
            QCOMPARE(reports[i].first, std::int64_t(i) * up::DOWNLOAD_BLOCK);
        // One report per started block plus the opening one. For a total of two and a half blocks
        // the division rounds up to 3 and the count is 4: at zero, one block, two blocks and the
        // total.
        QCOMPARE(reports.size(), std::size_t((total + up::DOWNLOAD_BLOCK - 1) / up::DOWNLOAD_BLOCK + 1));

        const Json log = _lab.requests();
        QCOMPARE(LabServerFixture::header_of(log.back(), "User-Agent"), std::string("<none>"));

        // The next download removes everything the previous one left.
        const fs::path second = up::download_update(Json{{"url", url}, {"sha256", sha_of(padded)}});
        QVERIFY(!fs::exists(new_dir.parent_path()));
        // This update information has no version, so the archive's name carries "new" in its
        // place.
        QVERIFY(fs::exists(second.parent_path() / "Lumivast_new.zip"));
        QCOMPARE(update_folders().size(), std::size_t(1));
    }

    void download_with_a_wrong_digest_leaves_no_archive()
    {
        const std::string bytes = zip_bytes({{"updater.exe", "MZ"}});
        const std::string url = publish("w.zip", bytes);
        // Has the length and alphabet of a real digest, so the refusal comes from the comparison
        // and not from the form of the value.
        const std::string wrong(64, 'a');
        fs::path folder;
        const QString message = error_of([&] {
            up::download_update(Json{{"version", "3.0"}, {"url", url}, {"sha256", wrong}},
                                [&](std::int64_t, std::int64_t) {});
        });
        QCOMPARE(message,
                 QString::fromStdString("SHA-256 не совпал.\nОжидался: " + wrong + "\nПолучен: " + sha_of(bytes)));
        // The whole download folder is gone, not just the archive inside it.
        QCOMPARE(update_folders(), std::vector<std::string>());
    }

    void download_failures_data()
    {
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("missing file") << QByteArray() << "Ошибка скачивания: HTTP 404";
        // The connection closes after 5 of 16 bytes. A transfer that ends early is reported as a
        // download error and never reaches the digest comparison.
        QTest::newRow("short transfer") << QByteArray(
                                               "{\"status\": 200, \"body\": \"0123456789abcdef\", \"drop_after\": 5}")
                                        << "Ошибка скачивания: ";
        // Also sends 5 of 16 bytes, but then goes quiet for 4 seconds, longer than the one second
        // the test allows, so the time limit ends the wait.
        QTest::newRow("stalled transfer")
            << QByteArray("{\"status\": 200, \"body\": \"0123456789abcdef\", \"drop_after\": 5, \"stall_ms\": 4000}")
            << "Ошибка скачивания: ответ сервера прервался: нет данных";
    }
    void download_failures()
    {
        QFETCH(QByteArray, fault);
        QFETCH(QString, prefix);
        if (!fault.isEmpty()) {
            Json f = Json::parse(fault.toStdString());
            f["path"] = "/updates/gone.zip";
            _lab.add_fault(f);
        }
        const QString message = error_of([&] {
            up::download_update(Json{{"url", _lab.base_url() + "/updates/gone.zip"}, {"sha256", std::string(64, 'a')}},
                                {}, std::chrono::seconds(1));
        });
        QVERIFY2(message.startsWith(prefix), qPrintable(message));
        QCOMPARE(update_folders(), std::vector<std::string>());
    }

    void download_ends_when_the_progress_callback_throws()
    {
        // The content need not be an archive, nor match the digest given below: the callback ends
        // the download before either is looked at.
        const std::string url = publish("big.zip", std::string(100000, 'z'));
        const QString message = error_of([&] {
            up::download_update(Json{{"url", url}, {"sha256", std::string(64, 'a')}},
                                [](std::int64_t done, std::int64_t) {
                                    // The opening report has done == 0 and passes, so the
                                    // exception arrives once data is flowing. It is a plain
                                    // runtime_error, and the updater hands it on as an UpdateError
                                    // with the download prefix, which is what error_of can catch.
                                    if (done > 0)
                                        throw std::runtime_error("окно закрыто");
                                });
        });
        QCOMPARE(message, QString("Ошибка скачивания: окно закрыто"));
    }

    void download_of_a_damaged_archive()
    {
        const std::string bytes = "PK not really a zip";
        const std::string url = publish("d.zip", bytes);
        // The digest is correct for these bytes, so the download passes that check and the failure
        // comes from unpacking.
        const QString message = error_of([&] { up::download_update(Json{{"url", url}, {"sha256", sha_of(bytes)}}); });
        QVERIFY2(message.startsWith("Ошибка распаковки: "), qPrintable(message));
        QCOMPARE(update_folders(), std::vector<std::string>());
    }

    // A small archive that unpacks to far more than it weighs is refused,
    // whether its headers say so or hide it, and leaves nothing behind.
    void download_of_an_archive_that_unpacks_too_far_data()
    {
        QTest::addColumn<qint64>("real");
        QTest::addColumn<qint64>("declared");
        QTest::newRow("2 GiB declared") << qint64(2LL << 30) << qint64(2LL << 30);
        // The declared size is far below any limit, so this row is refused only if the bytes
        // actually unpacked are counted; checking headers alone would let it through.
        QTest::newRow("2 GiB behind a declared 1000 bytes") << qint64(2LL << 30) << qint64(1000);
    }
    void download_of_an_archive_that_unpacks_too_far()
    {
        QFETCH(qint64, real);
        QFETCH(qint64, declared);
        const std::string bytes = zero_bomb(static_cast<std::uint64_t>(real), static_cast<std::uint64_t>(declared));
        // Guards the premise of the test: the archive has to stay small, so that the refusal is
        // about what it unpacks to and not about its own size.
        QVERIFY(bytes.size() < 3u << 20);
        const std::string url = publish("bomb.zip", bytes);
        const QString message = error_of([&] { up::download_update(Json{{"url", url}, {"sha256", sha_of(bytes)}}); });
        QCOMPARE(message, QString("Ошибка распаковки: архив слишком велик"));
        QCOMPARE(update_folders(), std::vector<std::string>());
    }

    void unpack_limit_scales_with_the_archive()
    {
        // The limit grows with the archive between two bounds. 10 MiB may unpack to 200 MiB,
        // twenty times its size; an empty archive still gets the floor, while 1 GiB and the
        // largest 64-bit size both end at the ceiling.
        QCOMPARE(up::unpack_limit(0), up::UNPACK_FLOOR);
        QCOMPARE(up::unpack_limit(10ull << 20), std::uint64_t(200ull << 20));
        QCOMPARE(up::unpack_limit(1ull << 30), up::UNPACK_CEILING);
        QCOMPARE(up::unpack_limit(~0ull), up::UNPACK_CEILING);
        // The bound counts every member: two of 40 bytes pass 79 but not 80.
        const fs::path archive = dir() / "two.zip";
        write_zip(archive, {{"a", std::string(40, 'a')}, {"b", std::string(40, 'b')}});
        fs::create_directories(dir() / "n1");
        QCOMPARE(error_of([&] { up::unpack_update_archive(archive, dir() / "n1", 79); }),
                 QString("Ошибка распаковки: архив слишком велик"));
        // Member "a" alone would fit into 79 bytes, yet nothing of it may remain once the archive
        // as a whole is refused.
        QVERIFY(fs::is_empty(dir() / "n1"));
        fs::create_directories(dir() / "n2");
        // 40 + 40 equals the limit exactly, and that is still allowed.
        up::unpack_update_archive(archive, dir() / "n2", 80);
        QCOMPARE(test_files::text_of(dir() / "n2" / "b"), std::string(40, 'b'));
    }

    // Folders of earlier runs go at the next check; what is not this user's
    // own ended download stays, and none of it is an error.
    void a_check_removes_what_earlier_runs_left()
    {
        const fs::path tmp = fs::temp_directory_path();
        // Copies the layout of a real download, a "new" folder with updater.exe in it, so removal
        // has to deal with folders that are not empty.
        auto make = [&](const std::string& name) {
            fs::create_directories(tmp / name / "new");
            core::files::write_file_in_place(tmp / name / "new" / "updater.exe", "MZ");
            return tmp / name;
        };
        // Linux gives out no process ids this high, so no running process can match the one in the
        // name.
        make("Lumivast_update-999999999-aaaaaa");                           // its program has ended
        make("Lumivast_update-bbbbbb");                                     // older name without a process id
        // The parent process is alive and is not this one, which makes its id fit for a download
        // still in use elsewhere.
        make("Lumivast_update-" + std::to_string(::getppid()) + "-cccccc"); // a running program's
        fs::create_directories(dir() / "elsewhere");
        core::files::write_file_in_place(dir() / "elsewhere" / "keep.txt", "keep");
        // The id in the link's name belongs to no process either, so the link stays because it is
        // a link. Its target is checked at the end: following the link during removal would delete
        // keep.txt.
        fs::create_directory_symlink(dir() / "elsewhere", tmp / "Lumivast_update-999999998-link");
        std::vector<std::string> expected = {"Lumivast_update-" + std::to_string(::getppid()) + "-cccccc",
                                             "Lumivast_update-999999998-link"};
        // Only root can give files away, so this part is left out for other users. Root could also
        // delete the folder despite its permissions, so its survival shows that the owner is
        // checked and not that removal failed.
        if (::geteuid() == 0) {
            // Another user's folder, closed to everyone else.
            const fs::path foreign = make("Lumivast_update-999999997-foreign");
            QCOMPARE(::chown((foreign / "new" / "updater.exe").c_str(), 65534, 65534), 0);
            QCOMPARE(::chown((foreign / "new").c_str(), 65534, 65534), 0);
            QCOMPARE(::chown(foreign.c_str(), 65534, 65534), 0);
            fs::permissions(foreign, fs::perms::owner_all);
            expected.push_back("Lumivast_update-999999997-foreign");
        }
        // update_folders returns a sorted list, and where the parent's id falls among the other
        // names changes from run to run.
        std::sort(expected.begin(), expected.end());

        serve_update(Json{{"version", "2.0.5"}});
        // No newer version is offered, so the clean-up belongs to the check itself and does not
        // wait for a download to start.
        QVERIFY(!up::check_update("2.0.5"));
        QCOMPARE(update_folders(), expected);
        QCOMPARE(test_files::text_of(dir() / "elsewhere" / "keep.txt"), std::string("keep"));
    }

    void the_download_folder_goes_once_it_is_done_with()
    {
        const std::string bytes = zip_bytes({{"updater.exe", "MZ"}});
        const std::string url = publish("ok.zip", bytes);
        const Json info{{"url", url}, {"sha256", sha_of(bytes)}};
        const fs::path new_dir = up::download_update(info);
        QCOMPARE(update_folders().size(), std::size_t(1));
        up::discard_update_downloads();
        QVERIFY(!fs::exists(new_dir.parent_path()));

        // A failed install step removes the folder it was given.
        const fs::path again = up::download_update(info);
        // Makes apply_update refuse at its first condition, before anything is launched. The
        // folder handed to it must go even then.
        up::set_development_run_override(true);
        QVERIFY(error_of([&] { up::apply_update(again, info); }).startsWith("Обновление работает только"));
        QCOMPARE(update_folders(), std::vector<std::string>());
    }

    void version_comparison_data()
    {
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("local");
        QTest::addColumn<bool>("newer");
        QTest::newRow("numeric not text order") << "2.0.10"
                                                << "2.0.5" << true;
        QTest::newRow("first differing number decides") << "2.1"
                                                        << "2.0.9" << true;
        QTest::newRow("equal") << "2.0.5"
                               << "2.0.5" << false;
        QTest::newRow("older") << "2.0.4"
                               << "2.0.5" << false;
        // The text from the dash on is ignored, so a pre-release compares equal to its release:
        // 2.0.5-beta is not newer than 2.0.5, while 2.0.6-rc1 is.
        QTest::newRow("suffix dropped") << "2.0.5-beta"
                                        << "2.0.5" << false;
        QTest::newRow("suffix on newer") << "2.0.6-rc1"
                                         << "2.0.5" << true;
        // Parts are compared from left to right, and when one list runs out the longer one wins:
        // {2, 0, 0} is above {2, 0}, although a reader may take them as equal.
        QTest::newRow("longer wins over its beginning") << "2.0.0"
                                                        << "2.0" << true;
        QTest::newRow("shorter is not newer") << "2.0"
                                              << "2.0.0" << false;
        // In this row and the next three, text that cannot be read as numbers must not pass for an
        // update. For "v9.0" that holds even though the digits after the letter are larger.
        QTest::newRow("letter in a part") << "2.0.5b"
                                          << "2.0.5" << false;
        QTest::newRow("leading v") << "v9.0"
                                   << "2.0.5" << false;
        QTest::newRow("empty") << ""
                               << "2.0.5" << false;
        QTest::newRow("empty part") << "2..5"
                                    << "2.0.5" << false;
        QTest::newRow("spaces around a part") << "2.0.6 "
                                              << "2.0.5" << true;
        QTest::newRow("leading zeros") << "2.0.05"
                                       << "2.0.5" << false;
        // The same rule on the local side: "x" becomes {0, 0, 0}, so even 0.0.1 is offered to a
        // program whose own version cannot be read.
        QTest::newRow("unreadable local counts as 0.0.0") << "0.0.1"
                                                          << "x" << true;
        // The first part is above the largest 64-bit number. It has to be rejected, since a
        // wrapped value could come out larger than 2.
        QTest::newRow("part beyond 64 bits unreadable") << "99999999999999999999999.0"
                                                        << "2.0.5" << false;
    }
    void version_comparison()
    {
        QFETCH(QString, remote);
        QFETCH(QString, local);
        QFETCH(bool, newer);
        // The remote version comes first; swapping the arguments would turn the answer around.
        QCOMPARE(up::_is_newer(remote.toStdString(), local.toStdString()), newer);
    }

    void version_tuple_reads_parts_and_non_text()
    {
        QCOMPARE(up::_version_tuple("2.0.05"), (std::vector<std::uint64_t>{2, 0, 5}));
        QCOMPARE(up::_version_tuple("3"), (std::vector<std::uint64_t>{3}));
        // The JSON number 3 is not text and gives the fallback of three zeros, while the string
        // "3" above gives the single part {3}. A null value falls back the same way.
        QCOMPARE(up::_version_tuple(Json(3)), (std::vector<std::uint64_t>{0, 0, 0}));
        QCOMPARE(up::_version_tuple(Json()), (std::vector<std::uint64_t>{0, 0, 0}));
    }

    void sha256_of_a_file_over_several_blocks()
    {
        const fs::path small = dir() / "abc";
        core::files::write_file_in_place(small, "abc");
        // The published digest of "abc" is a fixed reference that needs no second implementation;
        // the large file below is compared with Qt's result instead.
        QCOMPARE(up::_sha256(small), std::string("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

        std::string big(200000, '\0');
        // The pattern repeats every 251 bytes, an odd length that does not line up with
        // power-of-two blocks, so a block read twice or left out would change the digest. For i =
        // 9 the value is 279 % 251 = 28.
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>(i * 31 % 251);
        const fs::path large = dir() / "large";
        core::files::write_file_in_place(large, big);
        const QByteArray expected =
            QCryptographicHash::hash(QByteArray::fromStdString(big), QCryptographicHash::Sha256).toHex();
        QCOMPARE(up::_sha256(large), expected.toStdString());
        // A file that cannot be opened raises an error rather than giving the digest of empty
        // input.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, up::_sha256(dir() / "missing"));
    }

    void unpack_writes_files_and_folders_inside()
    {
        const fs::path archive = dir() / "ok.zip";
        // Only "lib/" has a folder entry; the folders for the last two members must be made while
        // unpacking. The name "./docs//readme.txt" loses its dot and double slash and lands in
        // docs/readme.txt.
        write_zip(archive, {{"updater.exe", "MZ", 0100755},
                            {"lib/", "", 040755},
                            {"lib/qt.dll", "dll"},
                            {"./docs//readme.txt", "Привет"},
                            {"Фото/файл.txt", "ф"}});
        const fs::path target = dir() / "new";
        fs::create_directories(target);
        up::unpack_update_archive(archive, target);
        QCOMPARE(test_files::text_of(target / "updater.exe"), std::string("MZ"));
        QCOMPARE(test_files::text_of(target / "lib" / "qt.dll"), std::string("dll"));
        QCOMPARE(test_files::text_of(target / "docs" / "readme.txt"), std::string("Привет"));
        QCOMPARE(test_files::text_of(target / "Фото" / "файл.txt"), std::string("ф"));
        QVERIFY((fs::status(target / "updater.exe").permissions() & fs::perms::owner_exec) != fs::perms::none);
    }

    void unpack_refuses_names_and_links_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<unsigned>("mode");
        QTest::addColumn<QString>("message");
        QTest::newRow("parent step") << "../evil.txt" << 0u
                                     << "Ошибка распаковки: недопустимое имя в архиве: ../evil.txt";
        // Begins with a harmless folder and leaves the target only at the second "..", so looking
        // at the start of the name would not be enough.
        QTest::newRow("inner parent step")
            << "a/../../evil.txt" << 0u << "Ошибка распаковки: недопустимое имя в архиве: a/../../evil.txt";
        QTest::newRow("absolute") << "/tmp/evil.txt" << 0u
                                  << "Ошибка распаковки: недопустимое имя в архиве: /tmp/evil.txt";
        // A drive letter and a backslash are ordinary file name characters on Linux, yet this row
        // and the next expect both to be refused there too.
        QTest::newRow("drive letter") << "C:/evil.txt" << 0u
                                      << "Ошибка распаковки: недопустимое имя в архиве: C:/evil.txt";
        QTest::newRow("backslash parent")
            << "..\\evil.txt" << 0u << "Ошибка распаковки: недопустимое имя в архиве: ..\\evil.txt";
        QTest::newRow("symbolic link") << "link" << unsigned(S_IFLNK | 0777)
                                       << "Ошибка распаковки: в архиве ссылка или особый файл: link";
        QTest::newRow("fifo") << "pipe" << unsigned(S_IFIFO | 0644)
                              << "Ошибка распаковки: в архиве ссылка или особый файл: pipe";
    }
    void unpack_refuses_names_and_links()
    {
        QFETCH(QString, name);
        QFETCH(unsigned, mode);
        QFETCH(QString, message);
        const fs::path archive = dir() / "bad.zip";
        // For the symbolic link row the data is the path that the link would point to.
        write_zip(archive, {{name.toStdString(), "/etc/passwd", mode}});
        // Two levels deep on purpose: one step up from "new" ends in "box", so a name that did
        // escape would still land inside this test's directory, where the checks below look for
        // it.
        const fs::path target = dir() / "box" / "new";
        fs::create_directories(target);
        try {
            up::unpack_update_archive(archive, target);
            QFAIL("no error");
        } catch (const up::UpdateError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), message);
        }
        QVERIFY(!fs::exists(dir() / "box" / "evil.txt"));
        QVERIFY(!fs::exists(dir() / "evil.txt"));
        // Refused names and entry types leave nothing behind in the target, not even a folder for
        // the first part of the name.
        QVERIFY(fs::is_empty(target));
    }

    void unpack_reports_a_broken_archive()
    {
        const fs::path archive = dir() / "not.zip";
        core::files::write_file_in_place(archive, "this is no zip");
        try {
            up::unpack_update_archive(archive, dir());
            QFAIL("no error");
        } catch (const up::UpdateError& e) {
            // Just the prefix is fixed; the rest depends on how the archive failed to open.
            QVERIFY(QString::fromUtf8(e.what()).startsWith("Ошибка распаковки: "));
        }
    }

    void download_refuses_unsafe_update_information_data()
    {
        QTest::addColumn<QByteArray>("info");
        QTest::addColumn<QString>("message");
        QTest::newRow("no url") << QByteArray("{\"version\": \"2.1.0\", \"sha256\": \"ab\"}")
                                << "URL обновления не указан";
        QTest::newRow("empty url") << QByteArray("{\"url\": \"\", \"sha256\": \"ab\"}") << "URL обновления не указан";
        QTest::newRow("plain http") << QByteArray("{\"url\": \"http://example.org/u.zip\", \"sha256\": \"ab\"}")
                                    << "Адрес обновления должен начинаться с https://";
        QTest::newRow("file address") << QByteArray("{\"url\": \"file:///etc/passwd\", \"sha256\": \"ab\"}")
                                      << "Адрес обновления должен начинаться с https://";
        // The address itself is acceptable, and the message is about the missing digest instead of
        // a failed connection, so the digest is required before any transfer starts.
        QTest::newRow("no sha256") << QByteArray("{\"url\": \"https://127.0.0.1:9/u.zip\"}")
                                   << "Сервер не передал контрольную сумму SHA-256 обновления";
        QTest::newRow("empty sha256") << QByteArray("{\"url\": \"https://127.0.0.1:9/u.zip\", \"sha256\": \"\"}")
                                      << "Сервер не передал контрольную сумму SHA-256 обновления";
        // A digest of the wrong JSON type is treated like a missing one and must not surface as a
        // JSON type error.
        QTest::newRow("sha256 not text") << QByteArray("{\"url\": \"https://127.0.0.1:9/u.zip\", \"sha256\": 5}")
                                         << "Сервер не передал контрольную сумму SHA-256 обновления";
    }
    void download_refuses_unsafe_update_information()
    {
        QFETCH(QByteArray, info);
        QFETCH(QString, message);
        try {
            up::download_update(Json::parse(info.toStdString()));
            QFAIL("no error");
        } catch (const up::UpdateError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), message);
        }
    }

    // Walks through the conditions in the order apply_update checks them: kind of run, folder,
    // updater.exe, then url and sha256. Each step satisfies the one before, so a changed order
    // shows up as a different message.
    void apply_update_preconditions()
    {
        const Json info{{"url", "https://example.org/u.zip"}, {"sha256", "ab"}};
        // Like error_of, lets exceptions other than UpdateError through, so an unexpected kind of
        // failure is not taken for a refused condition.
        auto message_of = [](const fs::path& new_dir, const Json& i) {
            try {
                up::apply_update(new_dir, i);
            } catch (const up::UpdateError& e) {
                return QString::fromUtf8(e.what());
            }
            return QString("no error");
        };
        up::set_development_run_override(true);
        QCOMPARE(message_of(dir(), info), QString("Обновление работает только для собранного exe"));

        // Stands in for a built program, so the checks behind the first one can be reached from a
        // test binary.
        up::set_development_run_override(false);
        const QString missing = QString::fromStdString((dir() / "missing").string());
        QCOMPARE(message_of(dir() / "missing", info), "Папка обновления не найдена: " + missing);
        // The directory exists but holds just the "tmp" folder made by init, so the missing
        // updater.exe is what stops the call.
        QCOMPARE(message_of(dir(), info), "updater.exe не найден в " + QString::fromStdString(dir().string()));
        core::files::write_file_in_place(dir() / "updater.exe", "MZ");
        QCOMPARE(message_of(dir(), Json{{"url", "https://example.org/u.zip"}}),
                 QString("В update_info нет url или sha256"));
        QCOMPARE(message_of(dir(), Json{{"url", ""}, {"sha256", "ab"}}), QString("В update_info нет url или sha256"));

        // Everything in place: this system lacks the detached-launch flags, so
        // the launch fails with a general error and the process goes on.
        try {
            up::apply_update(dir(), info);
            QFAIL("returned");
        } catch (const up::UpdateError&) {
            // Handled apart from the general case below, so that a refused condition cannot pass
            // for a failed launch.
            QFAIL("an UpdateError");
        } catch (const std::runtime_error& e) {
            QVERIFY(QString::fromUtf8(e.what()).contains("DETACHED_PROCESS"));
        }
    }

    void updater_command_line_keeps_the_contract()
    {
        const Json info{{"url", "https://example.org/u.zip"}, {"sha256", "ABCD"}};
        const std::vector<std::string> args = up::updater_command_line(dir(), info);
        // The program path plus six pairs of option and value. The test fixes their order too, so
        // moving a pair counts as a change of the contract.
        QCOMPARE(args.size(), std::size_t(13));
        QCOMPARE(args[0], (dir() / "updater.exe").string());
        QCOMPARE(args[1], std::string("--target"));
        // The target is the folder of the running executable, which on Linux is what
        // /proc/self/exe points to, and not the current directory.
        QCOMPARE(args[2], fs::read_symlink("/proc/self/exe").parent_path().string());
        QCOMPARE(args[3], std::string("--url"));
        QCOMPARE(args[4], std::string("https://example.org/u.zip"));
        QCOMPARE(args[5], std::string("--sha256"));
        // The digest is passed on exactly as received; its upper case is kept.
        QCOMPARE(args[6], std::string("ABCD"));
        QCOMPARE(args[7], std::string("--source"));
        QCOMPARE(args[8], dir().string());
        QCOMPARE(args[9], std::string("--pid"));
        // The id of the calling process, the one that has to make way for the installer.
        QCOMPARE(args[10], std::to_string(::getpid()));
        QCOMPARE(args[11], std::string("--exe"));
        QCOMPARE(args[12], std::string("main.exe"));
    }
};

// Runs the tests with a QCoreApplication and so without a display. The .moc include below is
// needed because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestUpdater)
#include "test_updater.moc"
