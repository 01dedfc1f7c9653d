/*
 * Drives the order sending code from end to end against a local HTTP server that records requests
 * and can be told to fail. A test writes photos and a manifest into a temporary order folder,
 * calls the uploader, then compares the logged requests, the stored archive and the leftover files
 * with what it expects. Smaller tests call the uploader's inner steps directly: planning archive
 * names and the order sheet, cutting chunks, framing a chunk request, reducing items and logging
 * in. The server is started once and shared, so init() resets its log and redirects TMPDIR before
 * a test, and cleanup() puts the environment, the space probe and the server settings back. Faults
 * have to be queued before the request they are meant for.
 */
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/file_ops.h"
#include "core/lab_server_fixture.h"
#include "core/stdout_capture.h"
#include "core/order_manifest.h"
#include "core/uploader.h"
#include "core/values.h"
#include "core/zip.h"

using core::Json;
namespace fs = std::filesystem;
namespace up = core::uploader;

namespace {

// Gives the same bytes for the same size and seed on every run, because the output sequence of
// mt19937 is fixed by the standard. Such bytes hardly compress, so an archive built from them
// stays about as large as its input and really fills several chunks.
std::string noise(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string out(size, '\0');
    // Each step keeps the low eight bits of a 32-bit number, so zero bytes, quotes and line ends
    // all turn up in the content and the chunk bodies are tested with more than text.
    for (char& c : out)
        c = static_cast<char>(random());
    return out;
}

// A file that cannot be read gives the text "<missing>" instead of throwing, so a comparison with
// real content fails as an ordinary test failure.
std::string bytes_of(const fs::path& path)
{
    return core::files::read_file(path).value_or("<missing>");
}

// Turns an exception into its text so that a message can be compared in one line. A body that
// returns normally gives "no error", which matches none of the expected messages. Something thrown
// that is not a std::exception passes through.
QString failure(const std::function<void()>& body)
{
    try {
        body();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return "no error";
}

// The kind a failed lab call of the send is told by, with the status and the
// lab's reason where it has them ("server_error 413 Велик"); "plain" for an
// error of another type. `text` gets what().
QString kind_of(const std::function<void()>& body, QString* text = nullptr)
{
    using Kind = up::SendError::Kind;
    try {
        body();
    } catch (const up::SendError& e) {
        // The text pointer is optional: callers that compare the kind alone leave it out.
        if (text)
            *text = QString::fromUtf8(e.what());
        // The switch has no default branch. A kind without a case here would leave the switch and
        // reach the last return, being told as "no error", so a new kind needs its own case.
        switch (e.kind()) {
        case Kind::no_connection:
            return "no_connection";
        case Kind::no_answer:
            return "no_answer";
        case Kind::unreadable_answer:
            return "unreadable_answer";
        case Kind::stopped:
            return "stopped";
        case Kind::server_error:
            return "server_error " + QString::number(e.status()) + " " + QString::fromStdString(e.reason());
        }
    } catch (const std::exception& e) {
        if (text)
            *text = QString::fromUtf8(e.what());
        return "plain";
    }
    return "no error";
}

// Cuts the text of an order sheet into lines without their ends. The first three bytes are skipped
// as the UTF-8 byte order mark, and each line, the last one included, has to end in CRLF. After
// the mark, "a", CRLF, CRLF, "b", CRLF gives the three lines "a", "" and "b", so blank lines stay
// visible to the comparison.
std::vector<std::string> split_sheet(const std::string& text)
{
    std::vector<std::string> lines;
    std::string body = text.substr(3);
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t end = body.find("\r\n", at);
        lines.push_back(body.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

using Calls = std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>;

} // namespace

// QtTest runs the private slots as tests. A slot whose name has a partner ending in _data runs
// once for each row of that partner, with init() before and cleanup() after each row. A failing
// QCOMPARE or QVERIFY returns from the slot at once, so whatever has to be undone in any case
// belongs in cleanup().
class TestUploader final : public QObject {
    Q_OBJECT

private:
    // One server serves the whole run. What it keeps on disk is reached through state_dir(), which
    // is how tests look at arrived archives, chunks and recorded orders.
    LabServerFixture _lab;
    // Registered once in initTestCase() and used by the sends of all later tests, across the
    // resets of the server.
    std::string _client_id;
    // Replaced in init(). Giving the pointer a new folder destroys the earlier object, and
    // QTemporaryDir removes its folder with everything the earlier test wrote.
    std::unique_ptr<QTemporaryDir> _tmp;
    // The value of TMPDIR before init() changed it, kept so that cleanup() can restore it.
    QByteArray _saved_tmpdir;

    fs::path dir() const { return fs::path(_tmp->path().toStdString()); }
    fs::path order() const { return dir() / "order_001"; }
    // Writes one file of the order. The path is UTF-8 and relative to the order folder, and
    // missing parent folders are made on the way, so a test can name "photo_001/p/a.jpg" without
    // preparing anything.
    fs::path put(const std::string& rel, const std::string& bytes) const
    {
        const fs::path path = order() / core::files::from_utf8(rel);
        fs::create_directories(path.parent_path());
        core::files::write_file_in_place(path, bytes);
        return path;
    }
    // Creates the order folder first, because some tests write a manifest and no photo at all.
    // Total is passed as JSON rather than as a number so that tests can store a text or a null
    // there.
    void manifest(const Json& items, const Json& total) const
    {
        fs::create_directories(order());
        core::write_json_atomic(order() / "manifest.json", Json{{"items", items}, {"price_total", total}});
    }
    // The send's temporary folders still in this test's temporary folder.
    std::vector<std::string> leftovers() const
    {
        // Returns names rather than a flag, and expects the "tmp" folder that init() makes.
        // Folders with another prefix are passed over, so files a test put there for itself do not
        // count as leftovers.
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir() / "tmp"))
            if (entry.path().filename().string().rfind("lumivast_order_", 0) == 0)
                out.push_back(entry.path().filename().string());
        return out;
    }
    // Plans the archive without writing it and maps each file's path inside the order folder to
    // its name in the archive. Both sides are UTF-8 text, so the tests can look names up with
    // plain string literals.
    std::map<std::string, std::string> plan_names() const
    {
        std::map<std::string, std::string> out;
        for (const auto& [path, name] : up::_plan_order_zip(order()).entries)
            out[core::files::to_utf8(path.lexically_relative(order()))] = name;
        return out;
    }

    // The orders the stand-in recorded for the test's account.
    int orders_recorded() const
    {
        // Gives -1 when the accounts file cannot be read and 0 when the account has no orders yet,
        // so the two cases can be told apart. Orders of earlier tests may still be counted, which
        // is why the caller compares the number before a send with the number after it.
        const auto accounts = core::read_json_file(_lab.state_dir() / "accounts.json");
        if (!accounts)
            return -1;
        const Json& account = (*accounts)["accounts"][_client_id];
        return account.contains("orders") ? static_cast<int>(account["orders"].size()) : 0;
    }
    // The archive name that init announced in this test.
    std::string announced_archive() const
    {
        // Takes the first init request in the log and gives an empty string when there is none.
        for (const Json& e : _lab.requests())
            if (e["path"] == "/api/upload/init")
                return Json::parse(LabServerFixture::body_of(e))["filename"].get<std::string>();
        return {};
    }

    // An order of every kind: a photobook batch, a photo-print position with
    // copies, a canvas batch of two sizes and a big upload of two pupils.
    Json full_order() const
    {
        // The seed counts from 1 and sets both content and size. The first file has 23000 bytes
        // and the seventeenth 71000, about 799000 together, so no two files are alike and the
        // archive spans many chunks of 65536 bytes.
        unsigned seed = 1;
        for (const char* rel :
             {"book_001/001-00.jpg", "book_001/001-01.jpg", "book_001/001-02.jpg", "book_001/002-00.JPG",
              "book_001/002-01.jpg", "book_001/notes.txt", "photo_001/10x15 фото/1K.jpg", "photo_001/10x15 фото/2K.JPG",
              "photo_001/10x15 фото/b.jpg", "photo_001/10x15 фото/b_2psc.jpg", "photo_001/10x15 фото/extra.jpg",
              "canvas_001/A3/IMG_0003.jpg", "canvas_001/A4/IMG_0004.jpg", "big_order_001/10x15/1.1_IMG_1.jpg",
              "big_order_001/10x15/1.1_IMG_2.jpg", "big_order_001/10x15/1.2_IMG_3.jpg",
              "big_order_001/15x20/1.2_IMG_4.jpg"}) {
            put(rel, noise(20000 + 3000 * seed, seed));
            ++seed;
        }
        // A manifest inside a batch folder is bookkeeping and has to stay out of the archive. The
        // list of expected entry names and the count of 17 archive reports both depend on that.
        put("book_001/manifest.json", "{}");
        // The items hold several traps. The copies 18, 1, 2 and 4 add up to the quantity 25, but
        // gone.jpg has no file on disk. The canvas item A4 stands before A3, while the folders
        // sort the other way. The two pupils share one folder, so their files can be told apart
        // only by the index that starts the file name.
        const Json items = Json::array({
            {{"format", "21x21"},
             {"package", "medium"},
             {"lamination_type", "matte"},
             {"spread_type", "glossy"},
             {"material", "1mm"},
             {"books_count", 2},
             {"spreads_count", 3},
             {"unit_price", 1000},
             {"total_price", 5200},
             {"type", "book"},
             {"book_number", 1},
             {"batch_id", "6f1c1a9e-0d5b-4b0e-9a37-2f1d2c3b4a59"},
             {"batch_folder", "book_001"},
             {"folder_name", "book_001"}},
            {{"type", "photo"},
             {"batch_folder", "photo_001"},
             {"folder_name", "10x15 фото"},
             {"format", "10x15"},
             {"material", "none"},
             {"paper_type", "fuji_glossy"},
             {"quantity", 25},
             {"unit_price", 30},
             {"total_price", 750},
             {"files", Json::array({{{"name", "1K.jpg"}, {"copies", 18}},
                                    {{"name", "2K.JPG"}, {"copies", 1}},
                                    {{"name", "b.jpg"}, {"copies", 2}},
                                    {{"name", "gone.jpg"}, {"copies", 4}}})}},
            {{"type", "canvas"},
             {"batch_folder", "canvas_001"},
             {"folder_name", "A4"},
             {"format", "A4"},
             {"quantity", 1},
             {"unit_price", 2000},
             {"total_price", 2000}},
            {{"type", "canvas"},
             {"batch_folder", "canvas_001"},
             {"folder_name", "A3"},
             {"format", "A3"},
             {"quantity", 1},
             {"unit_price", 2500},
             {"total_price", 2500}},
            {{"type", "photo"},
             {"batch_folder", "big_order_001"},
             {"folder_name", "10x15"},
             {"format", "10x15"},
             {"package_index", "1.1"},
             {"package_name", "Иванов Иван"},
             {"material", "none"},
             {"paper_type", "fuji_glossy"},
             {"quantity", 2},
             {"unit_price", 30},
             {"total_price", 60}},
            {{"type", "photo"},
             {"batch_folder", "big_order_001"},
             {"folder_name", "10x15"},
             {"format", "10x15"},
             {"package_index", "1.2"},
             {"package_name", "Петров Пётр"},
             {"material", "none"},
             {"paper_type", "fuji_glossy"},
             {"quantity", 1},
             {"unit_price", 30},
             {"total_price", 30}},
            {{"type", "photo"},
             {"batch_folder", "big_order_001"},
             {"folder_name", "15x20"},
             {"format", "15x20"},
             {"package_index", "1.2"},
             {"package_name", "Петров Пётр"},
             {"material", "none"},
             {"paper_type", "fuji_glossy"},
             {"quantity", 1},
             {"unit_price", 40},
             {"total_price", 40}},
        });
        // The total is the sum of the items: 5200 + 750 + 2000 + 2500 + 60 + 30 + 40 = 10580.
        manifest(items, 10580);
        // The order data is read back from the manifest just written and then extended. The null
        // comment is set on purpose: it has to reach the final request as null rather than be
        // dropped.
        Json info = core::order_manifest::load_manifest(order());
        info["order_name"] = "Выпуск 2025";
        info["comment"] = nullptr;
        return info;
    }

    // A small order of one photo batch, for the failure cases.
    Json small_order() const
    {
        // Five files of 30000 noise bytes make an archive a little over 150000 bytes. With the
        // chunk size of 32768 used by the failure test that is five chunks, so even after a
        // refused third chunk there is something left that must not be sent.
        for (int i = 0; i < 5; ++i)
            put("photo_001/10x15 фото/" + std::to_string(i) + ".jpg", noise(30000, 100 + i));
        manifest(Json::array({{{"type", "photo"},
                               {"batch_folder", "photo_001"},
                               {"folder_name", "10x15 фото"},
                               {"format", "10x15"},
                               {"quantity", 5},
                               {"total_price", 150}}}),
                 150);
        return core::order_manifest::load_manifest(order());
    }

    // The requests of `log` to `path` whose body holds `marker`: the test's
    // own, not a late one of an earlier test that reaches the stand-in after
    // its reset on a busy machine.
    // A request of another caller, as a late one of an earlier test.
    static void another_request()
    {
        // The answer is thrown away; what counts is the entry this leaves in the server's log.
        // Unlike the login request it carries a User-Agent header, so a test that picked the wrong
        // entry would notice.
        core::http::Options agent;
        agent.user_agent = "Lumivast/1.0.9";
        (void)core::http::get_json(core::http::lab_base_url() + "/api/prices", agent);
    }

    // Keeps the entries that match both the path and the marker, in log order. An empty marker is
    // found in any body, so passing "" selects by path alone. Tests that may share the log with a
    // late chunk pass an upload id of their own as the marker.
    static Json own_requests(const Json& log, const std::string& path, const std::string& marker)
    {
        Json out = Json::array();
        for (const Json& entry : log)
            if (entry["path"] == path && LabServerFixture::body_of(entry).find(marker) != std::string::npos)
                out.push_back(entry);
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A failure here ends the run before the first test, since QtTest runs no test function
        // after a failed initTestCase().
        QVERIFY2(_lab.start(), _lab.error());
        _lab.install();
        // The password has blanks at both ends. The login test needs them, because it shows that
        // the phone is trimmed while the password goes out as typed.
        _client_id = _lab.register_account("+79001112233", "  pass word ");
    }
    void init()
    {
        // The order of these steps matters. QTemporaryDir picks its place from TMPDIR, so it is
        // created while the variable still has its outer value, and that value is saved before it
        // is replaced. From then on the temporary files of a send land in this test's own "tmp"
        // folder, where leftovers() looks for them.
        _lab.reset();
        _tmp = std::make_unique<QTemporaryDir>();
        _saved_tmpdir = qgetenv("TMPDIR");
        fs::create_directories(dir() / "tmp");
        qputenv("TMPDIR", QByteArray::fromStdString((dir() / "tmp").string()));
    }
    // Runs after a failed test too. Some tests swap the space probe or the server settings halfway
    // through, and a check that fails before they swap them back would otherwise spoil the tests
    // that follow.
    void cleanup()
    {
        qputenv("TMPDIR", _saved_tmpdir);
        up::_set_space_probe({});
        _lab.install();
    }

    // ---- the whole send ------------------------------------------------------

    void an_order_uploads_in_chunks_and_arrives_whole()
    {
        const Json info = full_order();
        Calls calls;
        std::string built; // the archive as the driver built it, taken while it splits
        const up::StageProgress progress = [&](const std::string& stage, std::int64_t done, std::int64_t total) {
            calls.emplace_back(stage, done, total);
            // The temporary folder is removed before the send returns, so the archive can be
            // copied only from inside the callback. The first "split" report is the right moment:
            // packing is finished by then and the file still exists. The check for an empty string
            // keeps the copy to a single read.
            if (stage == "split" && built.empty())
                for (const auto& tmp : fs::directory_iterator(dir() / "tmp"))
                    for (const auto& file : fs::directory_iterator(tmp.path()))
                        if (file.path().extension() == ".zip")
                            built = bytes_of(file.path());
        };
        // The client's name has blanks around it and a full stop at its end, all of which have to
        // vanish from the archive name. The chunk size of 65536 is small enough to give many
        // chunks from this order.
        const Json result =
            up::upload_order_from_folder(order(), _client_id, "  Студия Север. ", info, progress, 65536);
        QVERIFY(!built.empty());
        QCOMPARE(leftovers(), std::vector<std::string>());
        QCOMPARE(result["size_bytes"].get<std::int64_t>(), static_cast<std::int64_t>(built.size()));

        // The stand-in reassembled exactly the archive that was built.
        const Json log = _lab.requests();
        // The server log was emptied in init(), so the first entry is the init call. The archive
        // name has a time stamp in it and cannot be known beforehand; it is read from the request
        // and checked against a pattern.
        const Json init = Json::parse(LabServerFixture::body_of(log[0]));
        const std::string zip_name = init["filename"];
        QVERIFY2(
            QRegularExpression("^Студия_Север_\\d{8}_\\d{6}\\.zip$").match(QString::fromStdString(zip_name)).hasMatch(),
            zip_name.c_str());
        // The order id is turned into text first, so the path works whether the answer gives it as
        // a number or as a string.
        const fs::path arrived = _lab.state_dir() / "orders" / core::values::to_text(result["order_id"]) / zip_name;
        QVERIFY(bytes_of(arrived) == built);

        // It unpacks to the batch top folders, the copies in the names and the sheet.
        core::zip::Reader reader(arrived);
        std::vector<std::string> names;
        for (const auto& e : reader.entries())
            names.push_back(e.name);
        QCOMPARE(names.back(), std::string("_заказ.txt"));
        // How the names come about: book 001 has two inner pages, so its cover 001-00 goes into
        // "2р", and book 002 has one, so its cover goes into "1р". 1K.jpg with 18 copies becomes
        // 1K_18psc.jpg, while a single copy adds nothing. b.jpg with 2 copies would become
        // b_2psc.jpg, but a file of that name exists already, so it becomes b_2psc_2.jpg.
        // notes.txt is no page and keeps its original folder.
        const std::set<std::string> expected = {"book1_21x21_medium/2р/001-00.jpg",
                                                "book1_21x21_medium/001-01.jpg",
                                                "book1_21x21_medium/001-02.jpg",
                                                "book1_21x21_medium/1р/002-00.JPG",
                                                "book1_21x21_medium/002-01.jpg",
                                                "book_001/notes.txt",
                                                "photo1_10x15_glossy/10x15 фото/1K_18psc.jpg",
                                                "photo1_10x15_glossy/10x15 фото/2K.JPG",
                                                "photo1_10x15_glossy/10x15 фото/b_2psc_2.jpg",
                                                "photo1_10x15_glossy/10x15 фото/b_2psc.jpg",
                                                "photo1_10x15_glossy/10x15 фото/extra.jpg",
                                                "canvas1_a3/IMG_0003.jpg",
                                                "canvas2_a4/IMG_0004.jpg",
                                                "big_order1_glossy/10x15/1.1_IMG_1.jpg",
                                                "big_order1_glossy/10x15/1.1_IMG_2.jpg",
                                                "big_order1_glossy/10x15/1.2_IMG_3.jpg",
                                                "big_order1_glossy/15x20/1.2_IMG_4.jpg",
                                                "_заказ.txt"};
        QCOMPARE(std::set<std::string>(names.begin(), names.end()), expected);
        // The set above swallows repeated names, so the plain count is compared as well. Two
        // entries with one name would pass the first check and fail here.
        QCOMPARE(names.size(), expected.size());
        QVERIFY(reader.read(*reader.find("photo1_10x15_glossy/10x15 фото/1K_18psc.jpg"), 1 << 20) ==
                bytes_of(order() / "photo_001" / "10x15 фото" / "1K.jpg"));
        const std::vector<std::string> sheet = split_sheet(reader.read(*reader.find("_заказ.txt"), 1 << 20));
        // The sheet follows the order of the manifest, so A4 comes before A3 here even though the
        // archive numbers A3 first. gone.jpg gets no row because no such file was packed.
        // b_2psc.jpg and extra.jpg were packed but have no entry in the files list, so their rows
        // say that no count was given.
        const std::vector<std::string> expected_sheet = {
            "ЗАКАЗ НА ПЕЧАТЬ",
            "================",
            "",
            "Книги 21x21 × 2 шт (3 разворотов) — 5200 ₽",
            "",
            "Фотопечать 10x15 (фото, глянец) — 25 шт — 750 ₽",
            "  в имени файла — количество копий:",
            "    1K_18psc.jpg — 18 шт",
            "    2K.JPG — 1 шт",
            "    b_2psc_2.jpg — 2 шт",
            "    b_2psc.jpg — количество не передано",
            "    extra.jpg — количество не передано",
            "",
            "Холсты A4 × 1 шт — 2000 ₽",
            "",
            "Холсты A3 × 1 шт — 2500 ₽",
            // Each pupil's block lists that pupil's own files only.
            "",
            "Фотопечать 10x15 (фото, глянец) — 2 шт — 60 ₽",
            "  в имени файла — количество копий:",
            "    1.1_IMG_1.jpg — 1 шт",
            "    1.1_IMG_2.jpg — 1 шт",
            "",
            "Фотопечать 10x15 (фото, глянец) — 1 шт — 30 ₽",
            "  в имени файла — количество копий:",
            "    1.2_IMG_3.jpg — 1 шт",
            "",
            "Фотопечать 15x20 (фото, глянец) — 1 шт — 40 ₽",
            "  в имени файла — количество копий:",
            "    1.2_IMG_4.jpg — 1 шт",
            "",
            "Итого: 10580 ₽",
        };
        // The pupils' items carry no files list. Their quantity equals the number of their own
        // files, 2 for pupil 1.1 and 1 for each of the others, and the rows then show one copy per
        // file.
        QCOMPARE(sheet, expected_sheet);

        // The wire: init, every chunk in order, finish.
        const std::size_t chunks = (built.size() + 65535) / 65536;
        // The number of chunks is the archive size divided by 65536 and rounded up. Fewer than
        // four would make the check of their order worth little, so a smaller test order fails
        // here.
        QVERIFY(chunks >= 4);
        QCOMPARE(log.size(), chunks + 2);
        // Compared as text and not as parsed JSON, so the order of the members counts too.
        QCOMPARE(LabServerFixture::body_of(log[0]),
                 core::dump_compact(Json{{"client_id", _client_id}, {"filename", zip_name}, {"total_chunks", chunks}}));
        std::set<std::string> boundaries;
        // The log holds requests, so the id that the server gave out is read back from the final
        // request and then looked for in each chunk.
        const std::string upload_id = Json::parse(LabServerFixture::body_of(log.back()))["upload_id"];
        for (std::size_t i = 0; i < chunks; ++i) {
            const Json& entry = log[i + 1];
            const std::string head = entry["raw_head"];
            // The pattern covers the request head from its first to its last byte. An additional
            // header, or the same headers in another order, makes the match fail.
            const QRegularExpressionMatch m =
                QRegularExpression(
                    "^POST /api/upload/chunk HTTP/1.1\r\nHost: 127\\.0\\.0\\.1:" + QString::number(_lab.port()) +
                    "\r\nContent-Type: multipart/form-data; boundary=(----LumivastBoundary[0-9a-f]{16})"
                    "\r\nContent-Length: (\\d+)\r\n\r\n$")
                    .match(QString::fromStdString(head));
            QVERIFY2(m.hasMatch(), head.c_str());
            const std::string boundary = m.captured(1).toStdString();
            boundaries.insert(boundary);
            char suffix[48];
            // The part number has at least four digits, so chunk 7 is called ".part0007". The
            // suffix follows the full archive name, extension included.
            std::snprintf(suffix, sizeof suffix, ".part%04zu", i);
            // The boundary is random, so it is taken from the header that was sent. With it the
            // frame is built anew, and the body has to be that frame around the matching slice of
            // the archive. The slice of the last chunk is simply shorter, because substr stops at
            // the end of the string.
            const up::ChunkFrame frame =
                up::_chunk_frame(boundary, upload_id, static_cast<std::int64_t>(i), zip_name + suffix);
            const std::string body = frame.preamble + built.substr(i * 65536, 65536) + frame.epilogue;
            QVERIFY(LabServerFixture::body_of(entry) == body);
            QCOMPARE(m.captured(2).toULongLong(), static_cast<qulonglong>(body.size()));
        }
        // A set that is as large as the number of chunks means that no boundary was used twice.
        QCOMPARE(boundaries.size(), chunks);
        std::set<int> ports; // every call came over a connection of its own
        for (const Json& entry : log)
            ports.insert(entry["remote_port"].get<int>());
        QCOMPARE(ports.size(), log.size());
        const Json finish = Json::parse(LabServerFixture::body_of(log.back()));
        // The expected items come from _finish_items itself, so this checks that its result is
        // sent unchanged and in this member order. What that function does to an item is tested in
        // finish_items().
        QCOMPARE(core::dump_compact(finish), core::dump_compact(Json{{"upload_id", upload_id},
                                                                     {"price_total", 10580},
                                                                     {"order_name", "Выпуск 2025"},
                                                                     {"comment", nullptr},
                                                                     {"items", up::_finish_items(info["items"])}}));
        QCOMPARE(finish["items"].size(), std::size_t(7));

        // Stage reports: a file at a time, a chunk at a time, then finish.
        std::vector<std::string> stages;
        // Runs of equal stage names are folded into one entry. A stage that came back after
        // another had begun would show up as a further entry and break the comparison.
        for (const auto& [stage, done, total] : calls)
            if (stages.empty() || stages.back() != stage)
                stages.push_back(stage);
        QCOMPARE(stages, (std::vector<std::string>{"archive", "split", "upload", "finish"}));
        // One report for each of the 17 packed files. The manifests and the added sheet cause
        // none.
        QCOMPARE(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return std::get<0>(c) == "archive"; }),
                 std::ptrdiff_t(17));
        // Searching from the back finds the last archive report, which has to say that everything
        // is done, or a progress bar would stop short of its end.
        const auto last_archive =
            std::find_if(calls.rbegin(), calls.rend(), [](const auto& c) { return std::get<0>(c) == "archive"; });
        QCOMPARE(std::get<1>(*last_archive), std::get<2>(*last_archive));
        QCOMPARE(calls.back(), std::make_tuple(std::string("finish"), std::int64_t(1), std::int64_t(1)));
        QCOMPARE(calls[calls.size() - 2],
                 std::make_tuple(std::string("upload"), std::int64_t(chunks), std::int64_t(chunks)));
    }

    // Each failure gives its text, nothing follows a failed call, and the
    // temporary folder is gone.
    void every_failure_gives_its_text_and_leaves_nothing_data()
    {
        // The fault column is JSON for the server, assembled from text. Since the body in it is
        // mostly JSON as well, the inner quotes are escaped twice. The value -1 in chunks_sent
        // means that the number of chunks is not checked for that row.
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<int>("fail_chunk"); // -1: the fault is set before the send
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("chunks_sent");
        QTest::addColumn<bool>("finish_sent");
        QTest::addColumn<QString>("kind"); // the kind it is told by (kind_of)
        // With "times" at 1 the fault is used up by a single request to that path. A send that
        // wrongly tried again would get a normal answer, and the check on its error would fail.
        const QByteArray init = "\"path\": \"/api/upload/init\", \"times\": 1";
        const QByteArray chunk = "\"path\": \"/api/upload/chunk\", \"times\": 1";
        const QByteArray finish = "\"path\": \"/api/upload/finish\", \"times\": 1";
        QTest::newRow("init refused with a detail")
            << "{" + init + ", \"status\": 400, \"body\": \"{\\\"detail\\\": \\\"Клиент заблокирован\\\"}\"}" << -1
            << "/api/upload/init: HTTP 400: Клиент заблокирован" << 0 << false
            << "server_error 400 Клиент заблокирован";
        // A body that is not JSON has no detail to pick out, so its raw text stands both in the
        // message and in the reason.
        QTest::newRow("init error page") << "{" + init + ", \"status\": 502, \"body\": \"<html>bad gateway</html>\"}"
                                         << -1 << "/api/upload/init: HTTP 502: <html>bad gateway</html>" << 0 << false
                                         << "server_error 502 <html>bad gateway</html>";
        QTest::newRow("init 404 without body") << "{" + init + ", \"status\": 404, \"body\": \"\"}" << -1
                                               << "/api/upload/init: HTTP 404: " << 0 << false << "server_error 404 ";
        // The message is the name of the missing member and nothing else, because an answer that
        // parses can still lack what the send needs next.
        QTest::newRow("init answer without upload_id")
            << "{" + init + ", \"status\": 200, \"body\": \"{\\\"ok\\\": true}\"}" << -1 << "'upload_id'" << 0 << false
            << "unreadable_answer";
        QTest::newRow("init answer not JSON")
            << "{" + init + ", \"status\": 200, \"body\": \"<html>ok</html>\"}" << -1
            << "не удалось прочитать ответ сервера: это не JSON" << 0 << false << "unreadable_answer";
        // The server stops after three bytes of the body. That counts as no answer, unlike a
        // complete body that cannot be parsed, which counts as unreadable.
        QTest::newRow("init answer cut off")
            << "{" + init + ", \"status\": 200, \"body\": \"{\\\"upload_id\\\": \\\"u1\\\"}\", \"drop_after\": 3}" << -1
            << "ответ сервера прервался: " << 0 << false << "no_answer";
        QTest::newRow("first chunk refused")
            << "{" + chunk + ", \"status\": 413, \"body\": \"{\\\"detail\\\": \\\"Велик\\\"}\"}" << 0
            << "Server error 413: {\"detail\": \"Велик\"}" << 1 << false << "server_error 413 Велик";
        // A fail_chunk of 2 means that the fault is queued when the callback reports two finished
        // chunks. Chunk three is then refused, so three chunk requests are in the log.
        QTest::newRow("third chunk refused")
            << "{" + chunk + ", \"status\": 500, \"body\": \"{\\\"detail\\\": \\\"Сбой\\\"}\"}" << 2
            << "Server error 500: {\"detail\": \"Сбой\"}" << 3 << false << "server_error 500 Сбой";
        // A chunk answered with status 200 and an empty body has the wording of a network error,
        // yet its kind is "unreadable_answer". The kind column is there to keep such cases apart.
        QTest::newRow("second chunk answered with nothing") << "{" + chunk + ", \"status\": 200, \"body\": \"\"}" << 1
                                                            << "Network error: " << 2 << false << "unreadable_answer";
        QTest::newRow("second chunk cut off")
            << "{" + chunk + ", \"status\": 200, \"body\": \"{\\\"ok\\\": true}\", \"drop_after\": 3}" << 1
            << "Network error: " << 2 << false << "no_answer";
        QTest::newRow("finish refused") << "{" + finish +
                                               ", \"status\": 500, \"body\": \"{\\\"detail\\\": \\\"Нет\\\"}\"}"
                                        << -1 << "/api/upload/finish: HTTP 500: Нет" << -1 << true
                                        << "server_error 500 Нет";
    }
    void every_failure_gives_its_text_and_leaves_nothing()
    {
        QFETCH(QByteArray, fault);
        QFETCH(int, fail_chunk);
        QFETCH(QString, message);
        QFETCH(int, chunks_sent);
        QFETCH(bool, finish_sent);
        QFETCH(QString, kind);
        const Json info = small_order();
        const Json f = Json::parse(fault.toStdString());
        // A fault for the init call, the final call or the first chunk has to be in place before
        // the send starts. No report comes ahead of the first chunk, so the callback below could
        // not set it in time.
        if (fail_chunk <= 0)
            _lab.add_fault(f);
        Calls uploads;
        const up::StageProgress progress = [&](const std::string& stage, std::int64_t done, std::int64_t total) {
            if (stage != "upload")
                return;
            uploads.emplace_back(stage, done, total);
            // A fault is matched by path, so setting this one earlier would hit the first chunk.
            // The callback runs between two chunks and places it exactly before the next request.
            if (done == fail_chunk)
                _lab.add_fault(f); // the next chunk fails
        };
        StderrCapture err;
        QString text;
        const QString told =
            kind_of([&] { up::upload_order_from_folder(order(), _client_id, "Клиент", info, progress, 32768); }, &text);
        const std::string lines = err.text();
        // An expected text that ends in a blank is a beginning: what follows it, such as the
        // network library's own words, is left open. Other texts have to match in full.
        QVERIFY2(message.endsWith(' ') ? text.startsWith(message) : text == message, qPrintable(text));
        QCOMPARE(told, kind);
        QCOMPARE(leftovers(), std::vector<std::string>());

        const Json log = _lab.requests();
        int chunk_requests = 0;
        bool finish_request = false;
        for (const Json& e : log) {
            chunk_requests += e["path"] == "/api/upload/chunk";
            finish_request = finish_request || e["path"] == "/api/upload/finish";
        }
        if (chunks_sent >= 0) {
            // A refused chunk is sent but not reported. With the third one refused there are three
            // requests and two reports; with the first one refused there is one request and no
            // report. The max() covers rows in which init fails and no chunk goes out.
            QCOMPARE(chunk_requests, chunks_sent);
            // Reports for the chunks accepted before the failure, and no more.
            QCOMPARE(uploads.size(), std::size_t(std::max(0, chunks_sent - 1)));
        }
        QCOMPARE(finish_request, finish_sent);
        // A failed final call also writes its payload to the error output, so the order can still
        // be traced. For failures before that call the same marker must not appear there.
        if (finish_sent) {
            QVERIFY2(QString::fromStdString(lines).contains(
                         "[FINISH] Ошибка: /api/upload/finish: HTTP 500: Нет\n[FINISH] payload: {\"upload_id\": \""),
                     lines.c_str());
        } else {
            QVERIFY(lines.find("[FINISH]") == std::string::npos);
        }
    }

    void failures_before_anything_is_sent()
    {
        // The cases below reuse this one order folder, and each is stopped at a different step.
        // The last check shows that none of them got a request through to the server.
        small_order();
        // The order folder is gone: the file system's reason, in Russian.
        QCOMPARE(failure([&] { up::upload_order_from_folder(dir() / "gone", _client_id, "К", Json()); }),
                 "Ошибка файловой системы: файл или папка не найдены\n" +
                     QString::fromStdString((dir() / "gone").string()));
        // Not enough room for the archive and its chunks.
        up::_set_space_probe([](const fs::path&) { return std::uint64_t(1000); });
        // The probe claims 1000 free bytes, far less than the archive needs. The message has to
        // name the temporary folder, which is the one that init() set through TMPDIR.
        const QString space = failure([&] { up::upload_order_from_folder(order(), _client_id, "К", Json()); });
        QVERIFY2(space.startsWith("Недостаточно места во временной папке " +
                                  QString::fromStdString((dir() / "tmp").string()) + ": для отправки заказа нужно "),
                 qPrintable(space));
        // Removed at once, or the cases below would stop at the space check and not reach the
        // errors they are about.
        up::_set_space_probe({});
        // A progress callback that throws ends the send.
        QCOMPARE(failure([&] {
                     up::upload_order_from_folder(order(), _client_id, "К", Json(),
                                                  [](const std::string&, std::int64_t, std::int64_t) {
                                                      throw std::runtime_error("окно закрыто");
                                                  });
                 }),
                 QString("окно закрыто"));
        // Order data that is not an object is refused before packing.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 up::upload_order_from_folder(order(), _client_id, "К", Json::array({1})));
        // The server cannot be reached.
        LabServerFixture gone;
        // A second server is started and stopped again to get an address that nothing listens on.
        // Its settings are read while it still runs.
        QVERIFY2(gone.start(), gone.error());
        const auto settings = gone.settings();
        gone.stop();
        core::http::set_server_settings_override(settings);
        // Null order data is accepted, unlike the array above: this send gets as far as connecting
        // before it fails.
        QCOMPARE(kind_of([&] { up::upload_order_from_folder(order(), _client_id, "К", Json()); }),
                 QString("no_connection"));
        // Points the calls back at the shared server, as the override above would stay in force
        // otherwise.
        _lab.install();
        QCOMPARE(leftovers(), std::vector<std::string>());
        QVERIFY(_lab.requests().empty());
    }

    // Once the final request is out, no failure says whether the lab has the
    // order: every one is a FinishError naming the archive, and the
    // temporary folder goes all the same.
    void a_failed_finish_is_told_apart_data()
    {
        // An empty message fits any text, so those rows rest on the kind and on the number of
        // recorded orders.
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<QString>("message"); // the start of what()
        QTest::addColumn<int>("recorded");    // orders the stand-in has afterwards
        QTest::addColumn<QString>("kind");    // the kind it is told by (kind_of)
        const QByteArray finish = "\"path\": \"/api/upload/finish\", \"times\": 1";
        // The body is valid JSON with status 200 and still counts as a failure, because the answer
        // to the final call has to be an object. The next two rows do the same with a list and a
        // number.
        QTest::newRow("answer null") << "{" + finish + ", \"status\": 200, \"body\": \"null\"}"
                                     << "/api/upload/finish: ответ сервера не объект JSON: null" << 0
                                     << "unreadable_answer";
        QTest::newRow("answer a list") << "{" + finish + ", \"status\": 200, \"body\": \"[1]\"}"
                                       << "/api/upload/finish: ответ сервера не объект JSON: [1]" << 0
                                       << "unreadable_answer";
        QTest::newRow("answer a number") << "{" + finish + ", \"status\": 200, \"body\": \"42\"}"
                                         << "/api/upload/finish: ответ сервера не объект JSON: 42" << 0
                                         << "unreadable_answer";
        QTest::newRow("answer not JSON") << "{" + finish + ", \"status\": 200, \"body\": \"{oops\"}"
                                         << "не удалось прочитать ответ сервера: это не JSON" << 0
                                         << "unreadable_answer";
        // With "process" set, the server records the order first and then spoils its answer. This
        // is the case that makes a failed final call special: the client sees an error while the
        // order exists.
        QTest::newRow("recorded, answer cut off") << "{" + finish + ", \"process\": true, \"drop_after\": 5}"
                                                  << "" << 1 << "no_answer";
        QTest::newRow("recorded, a proxy's page instead")
            << "{" + finish + ", \"process\": true, \"status\": 502, \"body\": \"<html>Bad Gateway</html>\"}"
            << "/api/upload/finish: HTTP 502: <html>Bad Gateway</html>" << 1
            << "server_error 502 <html>Bad Gateway</html>";
        // The answer is held back for four seconds, while the send below is given a time-out of
        // one second.
        QTest::newRow("recorded, answer stalls past the time-out")
            << "{" + finish + ", \"process\": true, \"drop_after\": 0, \"stall_ms\": 4000}"
            << "" << 1 << "no_answer";
    }
    void a_failed_finish_is_told_apart()
    {
        QFETCH(QByteArray, fault);
        QFETCH(QString, message);
        QFETCH(int, recorded);
        QFETCH(QString, kind);
        const Json info = small_order();
        _lab.add_fault(Json::parse(fault.toStdString()));
        // The orders of earlier tests are still counted for this account, so the check further
        // down looks at the difference, which is 0 or 1.
        const int orders_before = orders_recorded();
        StderrCapture err;
        const auto before = std::chrono::system_clock::now();
        // Holds a copy of the exception, so its members can be checked after the handler has
        // ended.
        std::optional<up::FinishError> caught;
        try {
            // A null cancel flag means that nothing can stop the send from outside. The one-second
            // limit is what the row with the stalled answer relies on.
            up::upload_order_from_folder(order(), _client_id, "Клиент", info, {}, up::CHUNK_SIZE, nullptr,
                                         std::chrono::seconds(1));
        } catch (const up::FinishError& e) {
            caught = e;
        }
        err.text();
        QVERIFY(caught);
        QVERIFY2(QString::fromUtf8(caught->what()).startsWith(message), caught->what());
        // Throwing the copy again sends it through the handler for SendError. That it arrives
        // there with its kind shows that a FinishError can be caught as a SendError, so a handler
        // for the narrower type has to come first.
        QCOMPARE(kind_of([&] { throw *caught; }), kind);
        QVERIFY(!caught->cancelled());
        QCOMPARE(caught->archive_name(), announced_archive());
        // The time of sending has to lie between the moment before the call and now. Both ends are
        // allowed, since the clock may not have advanced between two readings.
        QVERIFY(caught->sent_at() >= before && caught->sent_at() <= std::chrono::system_clock::now());
        QCOMPARE(orders_recorded() - orders_before, recorded);
        QCOMPARE(leftovers(), std::vector<std::string>());
    }

    // A raised flag ends a request that waits on a stalled server within
    // about a second: before the final request nothing is at the lab
    // (UploadCancelled), during it the outcome is unknown (FinishError).
    void a_cancel_ends_a_stalled_request_data()
    {
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<bool>("at_finish");
        // The server waits twenty seconds before it deals with the chunk. That is far longer than
        // the limit of 1.5 seconds checked below, so only the raised flag can end the call in
        // time.
        QTest::newRow("chunk") << QByteArray(R"({"path": "/api/upload/chunk", "times": 1, "delay_ms": 20000})")
                               << false;
        // Here the server records the order and then sends nothing for twenty seconds. The order
        // may therefore exist, which is why the cancel has to come back as a FinishError.
        QTest::newRow("finish") << QByteArray(R"({"path": "/api/upload/finish", "times": 1, "process": true,
                                               "drop_after": 0, "stall_ms": 20000})")
                                << true;
    }
    void a_cancel_ends_a_stalled_request()
    {
        QFETCH(QByteArray, fault);
        QFETCH(bool, at_finish);
        const Json info = small_order();
        _lab.add_fault(Json::parse(fault.toStdString()));
        std::atomic<bool> cancel{false};
        using Clock = std::chrono::steady_clock;
        std::atomic<Clock::rep> raised_at{0};
        // Raised once the stalled request is at the stand-in (requests are
        // logged as they arrive; a chunk after its delay, so after init).
        const std::string waits_for = at_finish ? "/api/upload/finish" : "/api/upload/init";
        // The flag is raised from a second thread because the send blocks this one. The thread
        // polls the server log every 20 milliseconds and gives up after 15 seconds, so a send that
        // never gets that far still lets the test end.
        std::thread canceller([&] {
            const auto give_up = Clock::now() + std::chrono::seconds(15);
            bool seen = false;
            while (!seen && Clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                for (const Json& e : _lab.requests())
                    seen = seen || e["path"] == waits_for;
            }
            // For a chunk the log shows only that init has arrived. The extra 300 milliseconds
            // give the send time to pack, cut and begin the chunk request that then hangs.
            if (!at_finish)
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // The time is stored before the flag is raised. In the other order the send could end
            // before the time was set, and the measured wait would be wrong.
            raised_at = Clock::now().time_since_epoch().count();
            cancel = true;
        });
        const up::StageProgress progress = {};
        StderrCapture err;
        QString kind;
        try {
            up::upload_order_from_folder(order(), _client_id, "Клиент", info, progress, up::CHUNK_SIZE, &cancel);
            // The handlers below go from the narrow types to std::exception, since the first one
            // that fits is taken.
            kind = "no error";
        } catch (const up::UploadCancelled& e) {
            kind = "cancelled: " + QString::fromUtf8(e.what());
        } catch (const up::FinishError& e) {
            kind = e.cancelled() ? "finish cancelled" : "finish failed";
        } catch (const std::exception& e) {
            kind = QString::fromUtf8(e.what());
        }
        // Read before the join, so that time spent waiting for the other thread does not count as
        // time the send took.
        const auto ended = Clock::now();
        // Has to come before the checks. A failing check returns from the slot, and destroying a
        // thread that was not joined ends the whole program.
        canceller.join();
        err.text();
        QCOMPARE(kind, at_finish ? QString("finish cancelled") : QString("cancelled: Отправка отменена"));
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            ended - Clock::time_point(Clock::duration(raised_at)));
        QVERIFY2(waited < std::chrono::milliseconds(1500), qPrintable(QString::number(waited.count())));
        QCOMPARE(leftovers(), std::vector<std::string>());
    }

    // Folders that ended sends left behind go at start; a running program's,
    // this process's, another user's and anything that is no real folder stay.
    void leftover_send_folders_of_ended_runs_go()
    {
        const fs::path tmp = dir() / "tmp";
        // A child that exits at once provides a process id that belonged to a real process and is
        // no longer in use. It leaves through _exit, so none of the parent's exit handlers run in
        // it. The waitpid call matters as well: until the child is collected, its id still counts
        // as existing.
        const pid_t dead = ::fork();
        if (dead == 0)
            ::_exit(0);
        QVERIFY(dead > 0);
        ::waitpid(dead, nullptr, 0);
        // Builds a folder with a subfolder and a file in it, so a removal that handles empty
        // folders only would be noticed.
        auto folder = [&](const std::string& name) {
            fs::create_directories(tmp / name / "sub");
            core::files::write_file_in_place(tmp / name / "sub" / "a.zip.part0000", "x");
            return tmp / name;
        };
        // The name holds the id of the process that made the folder, then a hyphen and a suffix.
        // The id decides: an ended process means removal, while the parent process and this
        // process are both still running.
        const fs::path ended = folder("lumivast_order_" + std::to_string(dead) + "-a1b2c3");
        const fs::path running = folder("lumivast_order_" + std::to_string(::getppid()) + "-d4e5f6");
        const fs::path own = folder("lumivast_order_" + std::to_string(::getpid()) + "-g7h8i9");
        // A name without a process id says nothing about its owner, so age decides. The folder
        // just made stays and the one set back by 30 hours goes.
        const fs::path old_fresh = folder("lumivast_order_Xy12zW");
        const fs::path old_stale = folder("lumivast_order_Ab34cD");
        // The time is set after the contents exist, because creating the subfolder inside would
        // have set it to now again.
        fs::last_write_time(old_stale, fs::file_time_type::clock::now() - std::chrono::hours(30));
        // Only root can give a folder to another user: as anyone else that
        // case is left out and the rest still runs.
        std::vector<fs::path> kept_folders{running, own, old_fresh};
        if (::geteuid() == 0) {
            // The id in this name belongs to the ended child, so the owner is the one thing that
            // keeps this folder.
            const fs::path foreign = folder("lumivast_order_" + std::to_string(dead) + "-foreign");
            QCOMPARE(::chown(foreign.c_str(), 54321, 54321), 0);
            kept_folders.push_back(foreign);
        } else {
            qInfo("not root: the folder of another user is left out");
        }
        // The link to this folder bears the name of an ended run. It must not be followed, or the
        // contents of the target would be deleted, and the link itself has to stay as well. The
        // plain file with such a name is left alone too.
        const fs::path target = folder("kept_target");
        kept_folders.push_back(target);
        fs::create_directory_symlink(target, tmp / ("lumivast_order_" + std::to_string(dead) + "-link"));
        core::files::write_file_in_place(tmp / ("lumivast_order_" + std::to_string(dead) + "-file"), "x");

        up::remove_stale_order_folders();

        QVERIFY(!fs::exists(ended));
        QVERIFY(!fs::exists(old_stale));
        // The file deep inside is checked rather than the folder, so a folder that was emptied but
        // not removed would also fail.
        for (const fs::path& kept : kept_folders)
            QVERIFY2(fs::exists(kept / "sub" / "a.zip.part0000"), kept.c_str());
        QVERIFY(fs::is_symlink(tmp / ("lumivast_order_" + std::to_string(dead) + "-link")));
        QVERIFY(fs::is_regular_file(tmp / ("lumivast_order_" + std::to_string(dead) + "-file")));
    }

    void an_empty_order_info_sends_nulls()
    {
        // With an empty client name the archive is called "client_" and the time stamp. With an
        // empty order object the price, the name and the comment go out as null and the items as
        // an empty list, so the final request has the same members as for a full order.
        small_order();
        up::upload_order_from_folder(order(), _client_id, "", Json::object());
        // By path: a chunk an earlier test gave up on may still reach the log.
        const Json log = _lab.requests();
        const Json inits = own_requests(log, "/api/upload/init", "");
        const Json finishes = own_requests(log, "/api/upload/finish", "");
        QCOMPARE(inits.size(), std::size_t(1));
        QCOMPARE(finishes.size(), std::size_t(1));
        QCOMPARE(Json::parse(LabServerFixture::body_of(inits[0]))["filename"].get<std::string>().rfind("client_", 0),
                 std::size_t(0));
        const Json finish = Json::parse(LabServerFixture::body_of(finishes[0]));
        QCOMPARE(core::dump_compact(finish), core::dump_compact(Json{{"upload_id", finish["upload_id"]},
                                                                     {"price_total", nullptr},
                                                                     {"order_name", nullptr},
                                                                     {"comment", nullptr},
                                                                     {"items", Json::array()}}));
    }

    // ---- the wire ------------------------------------------------------------

    void a_chunk_request_is_exactly_the_protocol()
    {
        // A real init call comes first, because the chunk is stored under an upload id that the
        // server itself gave out.
        const std::string id = Json::parse(
            core::http::post_json(_lab.base_url() + "/api/upload/init",
                                  Json{{"client_id", _client_id}, {"filename", "Заказ.zip"}, {"total_chunks", 1}})
                .dump())["upload_id"];
        // Empties the log so that the init call is not in it. The upload stays known to the
        // server: the chunk is found under its id further down.
        _lab.reset();
        // Three mebibytes and five bytes, so the size is no round multiple of a read or send
        // buffer and a lost or repeated tail would show.
        const std::string content = noise(3 * 1048576 + 5, 9);
        const fs::path chunk = dir() / "Заказ.zip.part0000";
        core::files::write_file_in_place(chunk, content);
        up::_api_post_chunk(id, 0, chunk);
        // Only this id's: a chunk an earlier test gave up on may still arrive.
        const Json log = own_requests(_lab.requests(), "/api/upload/chunk", id);
        QCOMPARE(log.size(), std::size_t(1));
        const std::string body = LabServerFixture::body_of(log[0]);
        const std::string head = log[0]["raw_head"];
        // The 9 is the length of "boundary=", so the value starts right behind it and runs to the
        // end of the header line.
        const std::size_t at = head.find("boundary=") + 9;
        const std::string boundary = head.substr(at, head.find("\r\n", at) - at);
        const up::ChunkFrame frame = up::_chunk_frame(boundary, id, 0, "Заказ.zip.part0000");
        // 223 + 3 × L bytes plus the id, the index digits and the name's UTF-8 bytes.
        QCOMPARE(frame.preamble.size(),
                 223 + 3 * boundary.size() + id.size() + 1 + std::string("Заказ.zip.part0000").size());
        // A line end and two hyphens stand before the boundary, two hyphens and a line end behind
        // it, which makes 8. With the 36 characters of a real boundary the closing part is 44
        // bytes long.
        QCOMPARE(frame.epilogue.size(), 8 + boundary.size());
        QVERIFY(body == frame.preamble + content + frame.epilogue);
        QCOMPARE(head, "POST /api/upload/chunk HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(_lab.port()) +
                           "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        // Looks at what the server stored, which shows that the file part was read out of the
        // frame without a byte more or less.
        QVERIFY(bytes_of(_lab.state_dir() / "uploads" / id / "chunk_0") == content);
        // A number as upload id goes as its digits.
        QCOMPARE(up::_chunk_frame("B", "7", 12, "x").preamble,
                 std::string("--B\r\nContent-Disposition: form-data; name=\"upload_id\"\r\n\r\n7\r\n--B\r\n"
                             "Content-Disposition: form-data; name=\"chunk_index\"\r\n\r\n12\r\n--B\r\n"
                             "Content-Disposition: form-data; name=\"chunk\"; filename=\"x\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n"));
    }

    // A chunk given up while the lab is not reading it is over when the call
    // returns: the next chunk request never meets it still arriving.
    void a_chunk_given_up_is_over_before_the_next()
    {
        // The upload is announced with two chunks, because this test sends part 0 and then part 1.
        const std::string id = Json::parse(
            core::http::post_json(_lab.base_url() + "/api/upload/init",
                                  Json{{"client_id", _client_id}, {"filename", "Заказ.zip"}, {"total_chunks", 2}})
                .dump())["upload_id"];
        _lab.reset();
        // More than the system holds for a connection on both sides, so that
        // part of it still waits to be sent when the client gives up.
        const fs::path chunk = dir() / "Заказ.zip.part0000";
        // These are 48 mebibytes, or 50331648 bytes.
        core::files::write_file_in_place(chunk, std::string(48u << 20, 'x'));
        // The server leaves the chunk unread for three seconds, while the client gives up after
        // one. For about two seconds an abandoned request could still be arriving.
        _lab.add_fault({{"path", "/api/upload/chunk"}, {"delay_ms", 3000}, {"times", 1}});
        const QString first = failure([&] { up::_api_post_chunk(id, 0, chunk, std::chrono::seconds(1)); });
        QVERIFY2(first.startsWith("Network error: "), qPrintable(first));
        // The second chunk is one byte long and has ten seconds, enough to outlast the delay.
        // Whether it succeeds does not matter here, so its result is dropped.
        const fs::path next = dir() / "Заказ.zip.part0001";
        core::files::write_file_in_place(next, "x");
        (void)failure([&] { up::_api_post_chunk(id, 1, next, std::chrono::seconds(10)); });
        // The server counts how many chunk requests it was handling at one time. A first chunk
        // still arriving when the second one came would make this 2.
        QCOMPARE(_lab.stats()["max_concurrent_chunks"].get<int>(), 1);
    }

    void chunks_that_are_refused_before_sending_data()
    {
        // These three characters have a meaning of their own in the header line that carries the
        // file name: a quote ends the name, and a line break ends the line.
        QTest::addColumn<QString>("name");
        QTest::newRow("double quote") << "a\"b.part0000";
        QTest::newRow("carriage return") << "a\rb.part0000";
        QTest::newRow("line feed") << "a\nb.part0000";
    }
    void chunks_that_are_refused_before_sending()
    {
        QFETCH(QString, name);
        const fs::path chunk = dir() / name.toStdString();
        core::files::write_file_in_place(chunk, "data");
        // Both failures are thrown as their own types and not as a network error, because they are
        // found before a connection is needed. The file of the first case exists, so its name
        // alone is the reason for the refusal.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, up::_api_post_chunk("refused-id", 0, chunk));
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error,
                                 up::_api_post_chunk("refused-id", 0, dir() / "missing.part0000"));
        // Only this test's id: a chunk an earlier test gave up on may still
        // reach the stand-in's log after the reset on a busy machine.
        QVERIFY(own_requests(_lab.raw_requests(), "/api/upload/chunk", "refused-id").empty());
    }

    // The chunk goes over TLS checked like every call: a server whose
    // certificate nothing vouches for gets no request.
    void a_chunk_needs_a_trusted_server()
    {
        const fs::path chunk = dir() / "a.zip.part0000";
        core::files::write_file_in_place(chunk, "data");
        // A copy of the working settings without the additional certificate authorities. Address
        // and port stay right, so a failure can only come from the certificate check.
        core::http::ServerSettings untrusted = _lab.settings();
        untrusted.extra_ca_files.clear();
        core::http::set_server_settings_override(untrusted);
        const QString text = failure([&] { up::_api_post_chunk("untrusted-id", 0, chunk); });
        // Restored before the next call, which could not succeed without the certificate either.
        _lab.install();
        // Puts an unrelated request into the log, which the filter by path and id has to pass
        // over.
        another_request();
        QVERIFY2(text.startsWith("Network error: "), qPrintable(text));
        QVERIFY(own_requests(_lab.raw_requests(), "/api/upload/chunk", "untrusted-id").empty());
    }

    void boundaries_are_fresh_and_random()
    {
        std::set<std::string> seen;
        for (int i = 0; i < 50; ++i) {
            // Sixteen hexadecimal digits are 64 random bits, so a repeat among 50 boundaries would
            // point to a poor source and not to chance.
            const std::string b = up::_new_boundary();
            QVERIFY(
                QRegularExpression("^----LumivastBoundary[0-9a-f]{16}$").match(QString::fromStdString(b)).hasMatch());
            seen.insert(b);
        }
        QCOMPARE(seen.size(), std::size_t(50));
    }

    // The answer is read to its length, not until the server closes.
    void a_chunk_answer_is_read_to_its_length()
    {
        const fs::path chunk = dir() / "a.zip.part0000";
        core::files::write_file_in_place(chunk, "data");
        const std::string answer = "{\"ok\": true}";
        // The server sends the full 12 bytes of the answer and then keeps the connection open for
        // four seconds. A reader that waits for the connection to close would need those four
        // seconds.
        _lab.add_fault({{"path", "/api/upload/chunk"},
                        {"status", 200},
                        {"body", answer},
                        {"drop_after", answer.size()},
                        {"stall_ms", 4000}});
        QElapsedTimer timer;
        timer.start();
        // The time-out of ten seconds is longer than the stall, so a quick return cannot be the
        // time-out at work. The check below allows two seconds.
        const Json got = up::_api_post_chunk("id", 0, chunk, std::chrono::seconds(10));
        QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(got["ok"].get<bool>(), true);
    }

    void json_posts_and_their_error_texts_data()
    {
        // The message starts with the path and the status. Behind them stands the "detail" member
        // if there is one, written as JSON when it is not text, and otherwise the body as it came.
        // An empty body leaves the text ending after the colon and a blank.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("detail text") << 400 << QByteArray("{\"detail\": \"Нет\"}") << "/api/upload/init: HTTP 400: Нет";
        QTest::newRow("no detail member")
            << 409 << QByteArray("{\"error\": 1}") << "/api/upload/init: HTTP 409: {\"error\": 1}";
        QTest::newRow("detail not text") << 422 << QByteArray("{\"detail\": [1]}") << "/api/upload/init: HTTP 422: [1]";
        QTest::newRow("empty body") << 404 << QByteArray() << "/api/upload/init: HTTP 404: ";
        // A success whose body cannot be parsed is worded differently: it names neither the path
        // nor the status.
        QTest::newRow("success that is not JSON")
            << 200 << QByteArray("<html>") << "не удалось прочитать ответ сервера: это не JSON";
        QTest::newRow("success cut short")
            << 200 << QByteArray("{\"order_id\": ") << "не удалось прочитать ответ сервера: это не JSON";
    }
    void json_posts_and_their_error_texts()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        _lab.add_fault({{"path", "/api/upload/init"}, {"status", status}, {"body", body.toStdString()}});
        const QString text = failure([] { up::_api_post_json("/api/upload/init", Json::object()); });
        QCOMPARE(text, message);
    }

    void split_file_cuts_exact_chunks_data()
    {
        // The sizes sit at the edges of the chunk length of 1000. An exact multiple must give no
        // empty chunk at the end, one byte more gives a chunk of one byte, and an empty file gives
        // no chunk at all.
        QTest::addColumn<int>("size");
        QTest::addColumn<QList<int>>("chunks");
        QTest::newRow("empty") << 0 << QList<int>{};
        QTest::newRow("two whole chunks") << 2000 << QList<int>{1000, 1000};
        QTest::newRow("one byte more") << 2001 << QList<int>{1000, 1000, 1};
        QTest::newRow("less than a chunk") << 10 << QList<int>{10};
    }
    void split_file_cuts_exact_chunks()
    {
        QFETCH(int, size);
        QFETCH(QList<int>, chunks);
        const std::string content = noise(static_cast<std::size_t>(size), 3);
        const fs::path file = dir() / "A.zip";
        core::files::write_file_in_place(file, content);
        // A leftover part of 5000 bytes lies where the first chunk goes. Writing into it without
        // cutting it off would leave 4000 old bytes behind the new ones, and the size check would
        // fail.
        core::files::write_file_in_place(dir() / "A.zip.part0000", std::string(5000, 'x')); // replaced
        std::vector<std::pair<std::int64_t, std::int64_t>> calls;
        const std::vector<fs::path> parts =
            up::split_file(file, 1000, [&](std::int64_t d, std::int64_t t) { calls.emplace_back(d, t); });
        QCOMPARE(parts.size(), static_cast<std::size_t>(chunks.size()));
        std::string joined;
        std::int64_t done = 0;
        for (int i = 0; i < chunks.size(); ++i) {
            char suffix[48];
            std::snprintf(suffix, sizeof suffix, "A.zip.part%04d", i);
            QCOMPARE(parts[static_cast<std::size_t>(i)], dir() / suffix);
            QCOMPARE(fs::file_size(parts[static_cast<std::size_t>(i)]), static_cast<std::uintmax_t>(chunks[i]));
            joined += bytes_of(parts[static_cast<std::size_t>(i)]);
            done += chunks[i];
            // Each report holds the bytes written so far and the total. For 2001 bytes these are
            // 1000, 2000 and 2001 of 2001.
            QCOMPARE(calls[static_cast<std::size_t>(i)], std::make_pair(done, std::int64_t(size)));
        }
        QCOMPARE(calls.size(), parts.size());
        QVERIFY(joined == content);
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, up::split_file(dir() / "missing.zip", 1000));
    }

    void chunk_names_past_four_digits()
    {
        const fs::path file = dir() / "B.zip";
        // With chunks of one byte, 10001 bytes give the parts 0 to 10000. Four digits are the
        // least width and no limit, so part 9999 is followed by part 10000. Sorted as text,
        // part10000 would stand before part9999, so the order has to come from the returned list
        // and not from the names.
        core::files::write_file_in_place(file, std::string(10001, 'b'));
        const std::vector<fs::path> parts = up::split_file(file, 1);
        QCOMPARE(parts[9999].filename().string(), std::string("B.zip.part9999"));
        QCOMPARE(parts[10000].filename().string(), std::string("B.zip.part10000"));
    }

    // ---- names ---------------------------------------------------------------

    void top_folders_and_entry_names_data()
    {
        QTest::addColumn<QByteArray>("items");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("names");
        // The folder book_001 has an item, so format and package join its name in the archive. For
        // book_abc there is no number to read and no item, so it gets its position, 2, and nothing
        // more. In it two pages belong to cover 002-00, hence "2р".
        QTest::newRow("book folders by number or by position")
            << QByteArray("[{\"type\": \"book\", \"folder_name\": \"book_001\", \"format\": \"21×21\", \"package\": "
                          "\"Medium\"}]")
            << QStringList{"book_001/001-00.jpg", "book_001/001-01.jpg", "book_abc/002-00.JPG", "book_abc/002-01.jpg",
                           "book_abc/002-02.jpg"}
            << QStringList{"book1_21x21_medium/1р/001-00.jpg", "book1_21x21_medium/001-01.jpg", "book2/2р/002-00.JPG",
                           "book2/002-01.jpg", "book2/002-02.jpg"};
        // Neither 1-01.jpg, whose number is not three digits long, nor the page in the inner
        // folder "extra" counts as a page of cover 001, so that cover goes into "0р". Files that
        // do not fit the pattern keep their full original path, the folder name book_001 included.
        QTest::newRow("covers, second covers and files that keep their paths")
            << QByteArray("[]")
            << QStringList{"book_001/001-00.jpeg", "book_001/001-00.jpg",       "book_001/003-00.jpg",
                           "book_001/1-01.jpg",    "book_001/extra/001-01.jpg", "book_001/000-01.jpg",
                           "book_001/.DS_Store"}
            << QStringList{"book_001/001-00.jpeg", "book1/0р/001-00.jpg",       "book1/0р/003-00.jpg",
                           "book_001/1-01.jpg",    "book_001/extra/001-01.jpg", "book1/000-01.jpg",
                           "book_001/.DS_Store"};
        // The two formats of one photo batch are joined with a plus sign, material and paper
        // follow, and the "fuji_" of the paper code is dropped. The material "none" leaves no
        // trace. Blanks around a batch folder are ignored. Canvas sizes become top folders of
        // their own, numbered by folder and not by item, so A3 is number 1.
        QTest::newRow("the worked example of the three batch kinds")
            << QByteArray(
                   "[{\"type\": \"photo\", \"batch_folder\": \"photo_001\", \"folder_name\": \"10x15 пенокартон\","
                   " \"format\": \"10x15\", \"material\": \"foam\", \"paper_type\": \"fuji_lustre\"},"
                   " {\"type\": \"photo\", \"batch_folder\": \"photo_001\", \"folder_name\": \"15x20 пенокартон\","
                   " \"format\": \"15x20\", \"material\": \"foam\", \"paper_type\": \"fuji_lustre\"},"
                   " {\"type\": \"canvas\", \"batch_folder\": \"canvas_001\", \"format\": \"A4\"},"
                   " {\"type\": \"canvas\", \"batch_folder\": \"canvas_001\", \"format\": \"A3\"},"
                   " {\"type\": \"photo\", \"batch_folder\": \" big_order_001 \", \"material\": \"none\","
                   " \"paper_type\": \"fuji_glossy\"}]")
            << QStringList{"photo_001/10x15 пенокартон/IMG_0001.jpg",
                           "photo_001/15x20 пенокартон/IMG_0002.jpg",
                           "canvas_001/A3/IMG_0003.jpg",
                           "canvas_001/A4/IMG_0004.jpg",
                           "canvas_001/A4/extra/x.jpg",
                           "big_order_001/10x15/1.1_IMG_0005.jpg",
                           "big_order_001/15x20/1.2_IMG_0006.jpg"}
            << QStringList{"photo1_10x15+15x20_foam_lustre/10x15 пенокартон/IMG_0001.jpg",
                           "photo1_10x15+15x20_foam_lustre/15x20 пенокартон/IMG_0002.jpg",
                           "canvas1_a3/IMG_0003.jpg",
                           "canvas2_a4/IMG_0004.jpg",
                           "canvas2_a4/extra/x.jpg",
                           "big_order1_glossy/10x15/1.1_IMG_0005.jpg",
                           "big_order1_glossy/15x20/1.2_IMG_0006.jpg"};
        // photo_extra has no number and is the third photo folder after photo_002 and photo_009,
        // so it becomes photo3. Canvas numbers run on across the folders: canvas_002 holds a size
        // folder and a loose file and uses up 2 and 3, which makes canvas_003 number 4. The item
        // with a folder_name but no batch_folder lends its format to no one, so photo_009 is plain
        // photo9.
        QTest::newRow("batches without records and odd folders")
            << QByteArray("[{\"type\": \"photo\", \"folder_name\": \"photo_009\", \"format\": \"99x99\"}]")
            << QStringList{"photo_002/20x30 фото/a.jpg",
                           "photo_extra/b.jpg",
                           "canvas_001/c.jpg",
                           "canvas_002/A4/d.jpg",
                           "canvas_002/e.jpg",
                           "canvas_003/A5/f.jpg",
                           "Photo_001/g.jpg",
                           "loose.jpg",
                           "photo_009/h.jpg"}
            << QStringList{"photo2_20x30/20x30 фото/a.jpg",
                           "photo3/b.jpg",
                           "canvas1/c.jpg",
                           "canvas2_a4/d.jpg",
                           "canvas3/e.jpg",
                           "canvas4_a5/f.jpg",
                           "Photo_001/g.jpg",
                           "loose.jpg",
                           "photo9/h.jpg"};
        // a.jpg asks for a_2psc.jpg, which a real file holds, as another holds a_2psc_2.jpg, so it
        // ends up as a_2psc_3.jpg. The text "3" counts as 3 and 2.9 as 2, while true and the text
        // "2.5" add nothing to the name. The mark goes before the extension; names without one,
        // with a leading dot alone or with a dot at the end get it at their end.
        QTest::newRow("copies in names, clashes counted on")
            << QByteArray(
                   "[{\"type\": \"photo\", \"batch_folder\": \"photo_001\", \"folder_name\": \"p\","
                   " \"files\": [{\"name\": \"a.jpg\", \"copies\": 2}, {\"name\": \"IMG.JPG\", \"copies\": \"3\"},"
                   " {\"name\": \"a.b.jpg\", \"copies\": 2.9}, {\"name\": \"scan\", \"copies\": 2},"
                   " {\"name\": \".hidden\", \"copies\": 2}, {\"name\": \"x.\", \"copies\": 2},"
                   " {\"name\": \"one.jpg\", \"copies\": true}, {\"name\": \"no.jpg\", \"copies\": \"2.5\"}]}]")
            << QStringList{"photo_001/p/a.jpg",   "photo_001/p/a_2psc.jpg", "photo_001/p/a_2psc_2.jpg",
                           "photo_001/p/IMG.JPG", "photo_001/p/a.b.jpg",    "photo_001/p/scan",
                           "photo_001/p/.hidden", "photo_001/p/x.",         "photo_001/p/one.jpg",
                           "photo_001/p/no.jpg"}
            << QStringList{"photo1_p/p/a_2psc_3.jpg", "photo1_p/p/a_2psc.jpg",   "photo1_p/p/a_2psc_2.jpg",
                           "photo1_p/p/IMG_3psc.JPG", "photo1_p/p/a.b_2psc.jpg", "photo1_p/p/scan_2psc",
                           "photo1_p/p/.hidden_2psc", "photo1_p/p/x._2psc",      "photo1_p/p/one.jpg",
                           "photo1_p/p/no.jpg"};
        // The files list names a.jpg without a folder, so both files get 2 copies. Names are made
        // unique across the inner folders of the item, so the second one becomes a_2psc_2.jpg
        // although the folders differ.
        QTest::newRow("one name in two inner folders shares a count")
            << QByteArray("[{\"type\": \"photo\", \"batch_folder\": \"photo_001\", \"folder_name\": \"p\","
                          " \"files\": [{\"name\": \"a.jpg\", \"copies\": 2}]}]")
            << QStringList{"photo_001/p/x/a.jpg", "photo_001/p/y/a.jpg"}
            << QStringList{"photo1_p/p/x/a_2psc.jpg", "photo1_p/p/y/a_2psc_2.jpg"};
        // A file system that ignores letter case would keep one file of each pair.
        QTest::newRow("names differing in letter case only")
            << QByteArray("[{\"type\": \"photo\", \"batch_folder\": \"photo_001\", \"folder_name\": \"p\","
                          " \"files\": [{\"name\": \"a.jpg\", \"copies\": 2}]},"
                          " {\"type\": \"canvas\", \"batch_folder\": \"canvas_001\", \"format\": \"A4\"}]")
            << QStringList{"photo_001/p/A_2psc.jpg",  "photo_001/p/a.jpg",
                           "photo_001/p/IMG_1.JPG",   "photo_001/p/img_1.jpg",
                           "photo_001/p/img_1_2.JPG", "photo_001/p/Фото.jpg",
                           "photo_001/p/фото.jpg",    "canvas_001/IMG.JPG",
                           "canvas_001/img.jpg",      "_ЗАКАЗ.TXT"}
            << QStringList{"photo1_p/p/A_2psc.jpg",  "photo1_p/p/a_2psc_2.jpg",
                           "photo1_p/p/IMG_1.JPG",   "photo1_p/p/img_1_3.jpg",
                           "photo1_p/p/img_1_2.JPG", "photo1_p/p/Фото.jpg",
                           "photo1_p/p/фото_2.jpg",  "canvas1_a4/IMG.JPG",
                           "canvas1_a4/img_2.jpg",   "_ЗАКАЗ_2.TXT"};
        // A number in place of the files list is treated as an empty list and not as an error, and
        // the quantity of 2 does not find its way into the names.
        QTest::newRow("non-list files and items count as empty")
            << QByteArray(
                   "[{\"type\": \"photo\", \"batch_folder\": \"photo_001\", \"folder_name\": \"p\", \"files\": 5,"
                   " \"quantity\": 2}]")
            << QStringList{"photo_001/p/a.jpg", "photo_001/p/b.jpg"}
            << QStringList{"photo1_p/p/a.jpg", "photo1_p/p/b.jpg"};
    }
    void top_folders_and_entry_names()
    {
        QFETCH(QByteArray, items);
        QFETCH(QStringList, files);
        QFETCH(QStringList, names);
        for (const QString& f : files)
            put(f.toStdString(), "x");
        manifest(Json::parse(items.toStdString()), 0);
        put("photo_001_manifest_check/manifest.json", "{}");
        fs::remove_all(order() / "photo_001_manifest_check");
        const std::map<std::string, std::string> plan = plan_names();
        // The count is checked before the names, so an additional entry fails as well. The
        // manifest that was just written is in the order folder and must not be part of the plan.
        QCOMPARE(plan.size(), static_cast<std::size_t>(files.size()));
        // A file that is missing from the plan makes at() throw, which ends the test as a failure
        // instead of comparing with an empty name.
        for (int i = 0; i < files.size(); ++i)
            QCOMPARE(QString::fromStdString(plan.at(files[i].toStdString())), names[i]);
    }

    void manifest_files_links_and_hidden_files()
    {
        // No manifest is written at the top of this order, so this also shows that a plan can be
        // made without one.
        put("photo_001/p/a.jpg", "a");
        put("photo_001/manifest.json", "{}");
        put("photo_001/Manifest.json", "{}");
        put("photo_001/p/.hidden", "h");
        // The link points to a file that is packed itself. It is left out, so the same photo does
        // not go into the archive twice.
        fs::create_symlink(order() / "photo_001" / "p" / "a.jpg", order() / "photo_001" / "p" / "link.jpg");
        const std::map<std::string, std::string> plan = plan_names();
        // The three are a.jpg, .hidden and Manifest.json. The name of the manifest is compared
        // with its letter case, so the capital M makes it an ordinary file.
        QCOMPARE(plan.size(), std::size_t(3));
        QVERIFY(plan.count("photo_001/Manifest.json"));
        QVERIFY(plan.count("photo_001/p/.hidden"));
    }

    void entries_never_share_a_name()
    {
        // The folders book_7 and book_007 both give the number 7, so their first pages meet at
        // book7/001-01.jpg. Names that are exactly equal are refused with both sources named,
        // while names that differ in letter case alone are made unique by a counter.
        put("book_7/001-01.jpg", "a");
        put("book_007/001-01.jpg", "b");
        const QString text = failure([&] { up::create_order_zip(order(), dir() / "o.zip"); });
        QCOMPARE(text, QString("Два файла получили в архиве одно имя «book7/001-01.jpg»: book_007/001-01.jpg и "
                               "book_7/001-01.jpg"));
        // The clash leaves no archive behind, so a caller cannot take half an order for a whole
        // one.
        QVERIFY(!fs::exists(dir() / "o.zip"));
        // The sheet's own name is taken by no file either.
        fs::remove_all(order());
        put("_заказ.txt", "mine");
        // The photo item is what brings a sheet into the archive; without it the user's own file
        // would have nothing to clash with.
        manifest(Json::array({{{"type", "photo"}}}), 0);
        QVERIFY(failure([&] { up::create_order_zip(order(), dir() / "o.zip"); }).contains("_заказ.txt"));
    }

    void an_order_of_only_a_manifest_is_the_empty_archive()
    {
        manifest(Json::array(), 0);
        int calls = 0;
        // A zip archive with no entries consists of its closing record alone, and that is 22 bytes
        // long. Without items there is no sheet either, and without files there is no progress
        // report.
        QCOMPARE(up::create_order_zip(order(), dir() / "e.zip", [&](std::int64_t, std::int64_t) { ++calls; }),
                 std::int64_t(22));
        QCOMPARE(calls, 0);
        // An existing target is replaced.
        core::files::write_file_in_place(dir() / "e.zip", std::string(1000, 'z'));
        QCOMPARE(up::create_order_zip(order(), dir() / "e.zip"), std::int64_t(22));
    }

    void progress_after_each_file()
    {
        put("x/a.bin", std::string(100, 'a'));
        put("x/b.bin", std::string(200, 'b'));
        std::vector<std::pair<std::int64_t, std::int64_t>> calls;
        up::create_order_zip(order(), dir() / "p.zip",
                             [&](std::int64_t d, std::int64_t t) { calls.emplace_back(d, t); });
        // The total is the size of the files before packing, 100 + 200 bytes. The first report
        // comes when a.bin is done and the second when b.bin is done.
        QCOMPARE(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{100, 300}, {300, 300}}));
    }

    // ---- the sheet -----------------------------------------------------------

    void the_sheet_of_the_worked_example()
    {
        // The numbers agree with each other: 2 and 1 copies make the quantity 3, and 90 + 5200 +
        // 2500 make 7790.
        put("photo_001/10x15 фото/IMG_0001.jpg", "1");
        put("photo_001/10x15 фото/IMG_0002.jpg", "2");
        manifest(Json::array({{{"type", "photo"},
                               {"batch_folder", "photo_001"},
                               {"folder_name", "10x15 фото"},
                               {"format", "10x15"},
                               {"material", "none"},
                               {"paper_type", "fuji_glossy"},
                               {"quantity", 3},
                               {"total_price", 90},
                               {"files", Json::array({{{"name", "IMG_0001.jpg"}, {"copies", 2}},
                                                      {{"name", "IMG_0002.jpg"}, {"copies", 1}}})}},
                              {{"type", "book"},
                               {"format", "21x21"},
                               {"books_count", 2},
                               {"spreads_count", 20},
                               {"total_price", 5200}},
                              {{"type", "canvas"}, {"format", "A3"}, {"quantity", 1}, {"total_price", 2500}}}),
                 7790);
        // The sheet starts with a byte order mark and uses CRLF, and the last line is closed as
        // well. The whole text is compared here, since split_sheet() in the other test drops
        // exactly these bytes.
        const std::string expected = "\xEF\xBB\xBF"
                                     "ЗАКАЗ НА ПЕЧАТЬ\r\n================\r\n\r\n"
                                     "Фотопечать 10x15 (фото, глянец) — 3 шт — 90 ₽\r\n"
                                     "  в имени файла — количество копий:\r\n"
                                     "    IMG_0001_2psc.jpg — 2 шт\r\n"
                                     "    IMG_0002.jpg — 1 шт\r\n\r\n"
                                     "Книги 21x21 × 2 шт (20 разворотов) — 5200 ₽\r\n\r\n"
                                     "Холсты A3 × 1 шт — 2500 ₽\r\n\r\n"
                                     "Итого: 7790 ₽\r\n";
        up::create_order_zip(order(), dir() / "s.zip");
        core::zip::Reader reader(dir() / "s.zip");
        QCOMPARE(reader.entries().back().name, std::string("_заказ.txt"));
        // The low nine bits of the mode are the access rights. The sheet is readable and writable
        // for its owner alone, and the value is checked because the sheet is made in memory and
        // has no file to take rights from.
        QCOMPARE(*reader.entries().back().unix_mode & 0777u, 0600u);
        QCOMPARE(reader.read(reader.entries().size() - 1, 1 << 20), expected);
    }

    void sheet_lines_data()
    {
        QTest::addColumn<QByteArray>("items");
        QTest::addColumn<QByteArray>("total");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("lines"); // after the two title lines; empty: no sheet
        // A sheet is written only if the order has a photo item. For books and canvases alone the
        // plan holds no lines at all, not even the title.
        QTest::newRow("photobooks and canvases only: no sheet")
            << QByteArray("[{\"type\": \"book\"}, {\"type\": \"canvas\"}]") << QByteArray("0") << QStringList{}
            << QStringList{};
        QTest::newRow("Photo with a capital is no photo item")
            << QByteArray("[{\"type\": \"Photo\"}]") << QByteArray("0") << QStringList{} << QStringList{};
        // The photo item in the middle is enough to bring the other items onto the sheet too.
        // Numbers given as text are converted, so "2" and "1500" count, and 2999.9 is cut to 2999
        // and not rounded. Missing numbers show as 0.
        QTest::newRow("sheet follows manifest order; totals converted")
            << QByteArray("[{\"type\": \"book\", \"total_price\": 100}, {\"type\": \"photo\"},"
                          " {\"type\": \"canvas\", \"format\": \"A4\", \"quantity\": \"2\", \"total_price\": 2999.9}]")
            << QByteArray("\"1500\"") << QStringList{}
            << QStringList{"",
                           "Книги × 0 шт (0 разворотов) — 100 ₽",
                           "",
                           "Фотопечать (фото) — 0 шт — 0 ₽",
                           "  файлы позиции в архиве не найдены",
                           "",
                           "Холсты A4 × 2 шт — 2999 ₽",
                           "",
                           "Итого: 1500 ₽"};
        // A missing material and "none" both read as plain photo paper, while one made of blanks
        // is left out of the title. Known codes are recognised in any letter case. An unknown
        // paper is shown as its code, trimmed and in small letters, and there "fuji_silk" keeps
        // its prefix.
        QTest::newRow("titles from material and paper codes")
            << QByteArray("[{\"type\": \"photo\", \"format\": \"10x15\", \"material\": \"  \", \"paper_type\": "
                          "\"fuji_glossy\"},"
                          " {\"type\": \"photo\", \"format\": \"10x15\", \"material\": \"Foam\", \"paper_type\": "
                          "\"FUJI_LUSTRE\"},"
                          " {\"type\": \"photo\", \"format\": \"20x30\", \"paper_type\": \" Silk \"},"
                          " {\"type\": \"photo\", \"format\": \"20x30\", \"material\": \"none\", \"paper_type\": "
                          "\"fuji_silk\"}]")
            << QByteArray("1499.9") << QStringList{}
            << QStringList{"",
                           "Фотопечать 10x15 (глянец) — 0 шт — 0 ₽",
                           "  файлы позиции в архиве не найдены",
                           "",
                           "Фотопечать 10x15 (пенокартон, мат) — 0 шт — 0 ₽",
                           "  файлы позиции в архиве не найдены",
                           "",
                           "Фотопечать 20x30 (фото, silk) — 0 шт — 0 ₽",
                           "  файлы позиции в архиве не найдены",
                           "",
                           "Фотопечать 20x30 (фото, fuji_silk) — 0 шт — 0 ₽",
                           "  файлы позиции в архиве не найдены",
                           "",
                           "Итого: 1499 ₽"};
        // The second file is renamed in the archive, since the two names differ in letter case
        // alone. Its row has to show the new name, or the lab would look for a file that is not
        // there.
        QTest::newRow("a row follows its name made unique for letter case")
            << QByteArray("[{\"type\": \"photo\", \"batch_folder\": \"photo_001\", \"folder_name\": \"p\","
                          " \"files\": [{\"name\": \"IMG_1.JPG\", \"copies\": 1},"
                          " {\"name\": \"img_1.jpg\", \"copies\": 1}]}]")
            << QByteArray("0") << QStringList{"photo_001/p/IMG_1.JPG", "photo_001/p/img_1.jpg"}
            << QStringList{"",
                           "Фотопечать (фото) — 0 шт — 0 ₽",
                           "  в имени файла — количество копий:",
                           "    IMG_1.JPG — 1 шт",
                           "    img_1_2.jpg — 1 шт",
                           "",
                           "Итого: 0 ₽"};
        // The first item has three files and a quantity of 9 but no counts, so there is no telling
        // how the 9 are shared out and the rows list names only. They are sorted without regard to
        // letter case: a, B, c. In the second item one file has a count, so the other says that
        // its own is missing.
        QTest::newRow("rows without counts, and a row without a count among counted ones")
            << QByteArray(
                   "[{\"type\": \"photo\", \"batch_folder\": \"photo_001\", \"folder_name\": \"p\", \"quantity\": 9},"
                   " {\"type\": \"photo\", \"batch_folder\": \"photo_002\", \"folder_name\": \"q\","
                   " \"files\": [{\"name\": \"a.jpg\", \"copies\": 1}]}]")
            << QByteArray("null")
            << QStringList{"photo_001/p/B.jpg", "photo_001/p/a.jpg", "photo_001/p/c.jpg", "photo_002/q/a.jpg",
                           "photo_002/q/b.jpg"}
            << QStringList{"",
                           "Фотопечать (фото) — 9 шт — 0 ₽",
                           "  количество по файлам не передано (известен только общий тираж):",
                           "    a.jpg",
                           "    B.jpg",
                           "    c.jpg",
                           "",
                           "Фотопечать (фото) — 0 шт — 0 ₽",
                           "  в имени файла — количество копий:",
                           "    a.jpg — 1 шт",
                           "    b.jpg — количество не передано",
                           "",
                           "Итого: 0 ₽"};
    }
    void sheet_lines()
    {
        QFETCH(QByteArray, items);
        QFETCH(QByteArray, total);
        QFETCH(QStringList, files);
        QFETCH(QStringList, lines);
        for (const QString& f : files)
            put(f.toStdString(), "x");
        // The total is parsed as JSON, so a row can pass a text, a fraction or null just as a
        // manifest might hold it.
        manifest(Json::parse(items.toStdString()), Json::parse(total.toStdString()));
        const up::OrderZipPlan plan = up::_plan_order_zip(order());
        // An empty list stands for "no sheet". The plan is then checked for having no lines, and
        // the test ends before it reads the title from them.
        if (lines.isEmpty()) {
            QVERIFY(plan.sheet.empty());
            return;
        }
        QCOMPARE(plan.sheet[0], std::string("ЗАКАЗ НА ПЕЧАТЬ"));
        QCOMPARE(plan.sheet[1], std::string("================"));
        QStringList got;
        for (std::size_t i = 2; i < plan.sheet.size(); ++i)
            got << QString::fromStdString(plan.sheet[i]);
        QCOMPARE(got, lines);
    }

    // ---- tokens, names, items ------------------------------------------------

    void tokens_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("paper");
        // The multiplication sign and the Cyrillic letter that looks like an x both become a Latin
        // x, so one format written in three ways gives one folder name.
        QTest::newRow("multiplication sign") << QByteArray("\"21×21\"") << "21x21"
                                             << "21x21";
        QTest::newRow("Cyrillic capital Ha") << QByteArray("\"21Х21\"") << "21x21"
                                             << "21x21";
        // Blanks are removed inside the value too, and a no-break space counts as one.
        QTest::newRow("blanks inside") << QByteArray("\" 20 x\\u00a030 \"") << "20x30"
                                       << "20x30";
        // A character that has no place in a token becomes a hyphen, one for each letter: six
        // letters give six hyphens.
        QTest::newRow("Cyrillic word") << QByteArray("\"глянец\"") << "------"
                                       << "------";
        QTest::newRow("slash") << QByteArray("\"1/2\"") << "1-2"
                               << "1-2";
        QTest::newRow("number") << QByteArray("21") << "21"
                                << "21";
        QTest::newRow("zero and false") << QByteArray("0") << ""
                                        << "";
        // The two functions differ in this one respect: the paper token loses the leading "fuji_"
        // after it was put into small letters.
        QTest::newRow("paper prefix") << QByteArray("\"Fuji_Lustre\"") << "fuji_lustre"
                                      << "lustre";
        QTest::newRow("none") << QByteArray("\"none\"") << "none"
                              << "none";
        QTest::newRow("missing") << QByteArray("null") << ""
                                 << "";
    }
    void tokens()
    {
        QFETCH(QByteArray, value);
        QFETCH(QString, token);
        QFETCH(QString, paper);
        const Json v = Json::parse(value.toStdString());
        QCOMPARE(QString::fromStdString(up::_token(v)), token);
        QCOMPARE(QString::fromStdString(up::_paper_token(v)), paper);
    }

    void folder_numbers_and_uniq()
    {
        // The number is read from the digits after the last underscore, without leading zeros. The
        // second argument is used when there are no digits, when letters follow them, when there
        // is no underscore, or when the number does not fit into 64 bits, as with the twenty
        // nines.
        QCOMPARE(up::_folder_num("book_007", 5), std::int64_t(7));
        QCOMPARE(up::_folder_num("big_order_012", 5), std::int64_t(12));
        QCOMPARE(up::_folder_num("book_", 5), std::int64_t(5));
        QCOMPARE(up::_folder_num("book_12a", 5), std::int64_t(5));
        QCOMPARE(up::_folder_num("book", 5), std::int64_t(5));
        QCOMPARE(up::_folder_num("book_99999999999999999999", 5), std::int64_t(5));
        // Empty texts are dropped and repeats are kept once, at their first place. This order
        // shows in the archive names, where several formats are joined.
        QCOMPARE(up::_uniq({"10x15", "", "10x15", "20x30"}), (std::vector<std::string>{"10x15", "20x30"}));
    }

    void client_names_in_archive_names_data()
    {
        QTest::addColumn<QString>("fio");
        QTest::addColumn<QString>("safe");
        QTest::newRow("one space") << "Студия Север"
                                   << "Студия_Север";
        // Blanks at the ends go first, then each space inside becomes an underscore, so two spaces
        // give two. Tabs and full stops are removed without a substitute, while the hyphen stays.
        QTest::newRow("two spaces, ends, tab, dots")
            << "  Анна  Петрова-Сидорова\t.И. " << QString("Анна__Петрова-СидороваИ");
        // When nothing usable is left, the name falls back to "client", the same as for an empty
        // one.
        QTest::newRow("punctuation only") << "«№.,'!»"
                                          << "client";
        QTest::newRow("empty") << ""
                               << "client";
        QTest::newRow("no-break space removed") << "А\u00a0Б"
                                                << "АБ";
        // The limit counts characters and not bytes. The letter takes two bytes in UTF-8, so the
        // result is 100 bytes long, and cutting by bytes would leave 25 letters.
        QTest::newRow("cut to fifty characters") << QString(60, QChar(0x0416)) << QString(50, QChar(0x0416));
    }
    void client_names_in_archive_names()
    {
        QFETCH(QString, fio);
        QFETCH(QString, safe);
        QCOMPARE(QString::fromStdString(up::_sanitize_fio(fio.toStdString())), safe);
        QVERIFY(QRegularExpression("^\\d{8}_\\d{6}$").match(QString::fromStdString(up::_now_timestamp())).hasMatch());
    }

    void finish_items_data()
    {
        QTest::addColumn<QByteArray>("item");
        QTest::addColumn<QByteArray>("sent"); // "null": dropped
        QTest::addColumn<QString>("warning");
        // Fields come out in a fixed order, whatever order they had. Numbers are cut towards zero,
        // so 2.9 gives 2 and -1.5 gives -1, and the text "12" gives 12. A quantity of "2.5" and a
        // unit price of true are no numbers and are left out, as is the blank package. Text fields
        // turn other values into text: 2 becomes "2", false becomes "False", and an object becomes
        // its JSON.
        QTest::newRow("type trimmed, fields kept in order, others dropped")
            << QByteArray("{\"batch_folder\": \"book_001\", \"total_price\": \"12\", \"type\": \" book \","
                          " \"folder_name\": \" book_001 \", \"format\": \"21x21\", \"books_count\": 2.9,"
                          " \"spreads_count\": -1.5, \"quantity\": \"2.5\", \"unit_price\": true, \"files\": [],"
                          " \"package\": \"   \", \"material\": 2, \"paper_type\": false,"
                          " \"spread_distribution\": {\"а\": [1, 2]}, \"package_index\": 1.0}")
            << QByteArray(
                   "{\"type\": \"book\", \"folder_name\": \"book_001\", \"package_index\": \"1.0\","
                   " \"format\": \"21x21\", \"material\": \"2\", \"spread_distribution\": \"{\\\"а\\\": [1, 2]}\","
                   " \"paper_type\": \"False\", \"books_count\": 2, \"spreads_count\": -1, \"total_price\": 12}")
            << "";
        // The type is compared with its letter case after trimming. A text that is no known type
        // drops the item with a warning.
        QTest::newRow("unknown type") << QByteArray("{\"type\": \"Book\", \"folder_name\": \"x\"}")
                                      << QByteArray("null") << "[FINISH] пропущен item с неизвестным type='Book'\n";
        // A folder name that is not text counts as missing, so a number does not stand in for it.
        QTest::newRow("no folder name") << QByteArray("{\"type\": \"photo\", \"folder_name\": 5}") << QByteArray("null")
                                        << "[FINISH] пропущен item без folder_name: type='photo'\n";
        QTest::newRow("blank folder name")
            << QByteArray("{\"type\": \" canvas\", \"folder_name\": \"  \"}") << QByteArray("null")
            << "[FINISH] пропущен item без folder_name: type='canvas'\n";
        // Without a usable type there is nothing to name in a warning, so this item and the two
        // below are dropped without one.
        QTest::newRow("no type, silently") << QByteArray("{\"folder_name\": \"x\"}") << QByteArray("null") << "";
        QTest::newRow("type not text, silently")
            << QByteArray("{\"type\": 1, \"folder_name\": \"x\"}") << QByteArray("null") << "";
        QTest::newRow("not an object, silently") << QByteArray("[1]") << QByteArray("null") << "";
    }
    void finish_items()
    {
        QFETCH(QByteArray, item);
        QFETCH(QByteArray, sent);
        QFETCH(QString, warning);
        StderrCapture err;
        const std::optional<Json> got = up::_finish_item(Json::parse(item.toStdString()));
        QCOMPARE(QString::fromStdString(err.text()), warning);
        const Json expected = Json::parse(sent.toStdString());
        if (expected.is_null())
            QVERIFY(!got);
        else
            QCOMPARE(core::dump_compact(*got), core::dump_compact(expected));
        // Anything that is not a list of items gives an empty list, so the final request has its
        // "items" member in any case.
        QCOMPARE(up::_finish_items(Json::object()), Json::array());
        QCOMPARE(up::_finish_items(Json()), Json::array());
    }

    // ---- the older packer ----------------------------------------------------

    void older_packer_puts_covers_under_their_spread_counts()
    {
        // This packer has no batches and no manifest: it drops the folders and puts files side by
        // side. The files of cover 001 are 001-01.jpg, 001-01.jpeg and sub/001-02.jpg, so it goes
        // into "3р", counted across folders. The covers 002 and 004 have no pages and go into
        // "0р". The number 000, a number of one digit and the ending .bak are not treated as
        // covers.
        const fs::path src = dir() / "run";
        for (const char* rel :
             {"001-00.jpg", "001-01.jpg", "001-01.jpeg", "sub/001-02.jpg", "002-00.JPG", "003-01.jpg", "000-00.jpg",
              "000-05.jpg", "1-00.jpg", "001-00.jpg.bak", ".DS_Store", "sub/004-00.Jpeg"}) {
            fs::create_directories((src / rel).parent_path());
            core::files::write_file_in_place(src / rel, rel);
        }
        std::vector<std::int64_t> done;
        const std::int64_t size =
            up::create_zip(src, dir() / "old.zip", [&](std::int64_t d, std::int64_t) { done.push_back(d); });
        QCOMPARE(size, static_cast<std::int64_t>(fs::file_size(dir() / "old.zip")));
        // One report for each of the twelve files, those with unusual names included.
        QCOMPARE(done.size(), std::size_t(12));
        core::zip::Reader reader(dir() / "old.zip");
        std::set<std::string> names;
        for (const auto& e : reader.entries())
            names.insert(e.name);
        QCOMPARE(names, (std::set<std::string>{"3р/001-00.jpg", "001-01.jpg", "001-01.jpeg", "001-02.jpg",
                                               "0р/002-00.JPG", "003-01.jpg", "000-00.jpg", "000-05.jpg", "1-00.jpg",
                                               "001-00.jpg.bak", ".DS_Store", "0р/004-00.Jpeg"}));
        // Each file holds its own relative path as content, so this shows which source file ended
        // up under the shortened name.
        QCOMPARE(reader.read(*reader.find("001-02.jpg"), 100), std::string("sub/001-02.jpg"));

        // The same name twice: refused, never one photo silently dropped.
        core::files::write_file_in_place(src / "sub" / "003-01.jpg", "again");
        QCOMPARE(failure([&] { up::create_zip(src, dir() / "dup.zip"); }),
                 QString("Два файла получили в архиве одно имя «003-01.jpg»: 003-01.jpg и sub/003-01.jpg"));
        // The same name in other letters: the second made unique.
        fs::remove(src / "sub" / "003-01.jpg");
        // The counter goes before the extension, and the extension keeps its own letters, which
        // gives 003-01_2.JPG.
        core::files::write_file_in_place(src / "sub" / "003-01.JPG", "again");
        up::create_zip(src, dir() / "case.zip");
        core::zip::Reader again(dir() / "case.zip");
        const auto second = again.find("003-01_2.JPG");
        QVERIFY(again.find("003-01.jpg") && second);
        QCOMPARE(again.read(*second, 100), std::string("again"));
        // A missing folder packs to the empty archive.
        QCOMPARE(up::create_zip(dir() / "none", dir() / "none.zip"), std::int64_t(22));
    }

    // ---- login ---------------------------------------------------------------

    void login_sends_trimmed_phone_and_returns_the_answer()
    {
        // Puts a request of another caller ahead of the login, so that the test has to find its
        // own entry and cannot simply take the first.
        another_request();
        // The phone is trimmed at its ends but keeps its inner blanks and hyphens. The password
        // goes out with its own blanks, which are part of the one registered in initTestCase().
        const Json answer = core::uploader::login("  +7 900 111-22-33 \t", "  pass word ");
        QCOMPARE(answer["fio"].get<std::string>(), std::string("Тестовый Клиент"));
        QVERIFY(answer.contains("client_id"));
        const Json log = own_requests(_lab.raw_requests(), "/api/login", "+7 900 111-22-33");
        QCOMPARE(log.size(), std::size_t(1));
        QCOMPARE(log[0]["method"].get<std::string>(), std::string("POST"));
        QCOMPARE(log[0]["target"].get<std::string>(), std::string("/api/login"));
        // The body is compared as text, so the order of the members and the blank after each colon
        // and comma count too.
        QCOMPARE(LabServerFixture::body_of(log[0]),
                 std::string("{\"phone\": \"+7 900 111-22-33\", \"password\": \"  pass word \"}"));
        bool content_type = false;
        for (const Json& h : log[0]["headers"]) {
            const QString name = QString::fromStdString(h[0].get<std::string>());
            // Header names have no letter case in HTTP, so they are compared without regard to it.
            // The login sends no User-Agent at all, unlike the other caller's request above.
            QVERIFY(name.compare("User-Agent", Qt::CaseInsensitive) != 0);
            if (name.compare("Content-Type", Qt::CaseInsensitive) == 0) {
                content_type = true;
                QCOMPARE(h[1].get<std::string>(), std::string("application/json"));
            }
        }
        QVERIFY(content_type);
    }

private:
    // Tells the two ways a login fails apart by the type that was thrown. The types
    // std::invalid_argument and std::runtime_error are not related, so the order of the handlers
    // does not matter. Other exceptions pass through, among them the JSON parser's.
    static QString login_failure(const std::function<void()>& body, QString* kind)
    {
        try {
            body();
        } catch (const std::invalid_argument& e) {
            *kind = "value";
            return QString::fromUtf8(e.what());
        } catch (const std::runtime_error& e) {
            *kind = "runtime";
            return QString::fromUtf8(e.what());
        }
        *kind = "none";
        return {};
    }

private Q_SLOTS:
    void failures_by_status_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        // Status 401 alone gives the "value" kind, meaning the user typed something wrong. The
        // server's detail is shown if it can be read, and a fixed sentence otherwise. The other
        // statuses in this table give the "runtime" kind.
        QTest::newRow("401 with detail") << 401 << QByteArray("{\"detail\": \"Нет такого\"}") << "value"
                                         << "Нет такого";
        QTest::newRow("401 empty") << 401 << QByteArray() << "value"
                                   << "Неверный телефон или пароль";
        QTest::newRow("401 not json") << 401 << QByteArray("nope") << "value"
                                      << "Неверный телефон или пароль";
        QTest::newRow("403 detail text") << 403 << QByteArray("{\"detail\": \"Заблокирован\"}") << "runtime"
                                         << "Server error: Заблокирован";
        QTest::newRow("403 detail message")
            << 403 << QByteArray("{\"detail\": {\"message\": \"Нет доступа\"}}") << "runtime"
            << "Server error: Нет доступа";
        // An empty message says nothing, so the whole detail is shown instead, as JSON without
        // blanks between its parts.
        QTest::newRow("403 empty message gives whole detail")
            << 403 << QByteArray("{\"detail\": {\"message\": \"\", \"code\": 7}}") << "runtime"
            << "Server error: {\"message\":\"\",\"code\":7}";
        // With no body to quote, the status number is all that is left to show.
        QTest::newRow("403 empty body") << 403 << QByteArray() << "runtime"
                                        << "Server error: 403";
        QTest::newRow("500 html") << 500 << QByteArray("<html>Сбой</html>") << "runtime"
                                  << "Server error: <html>Сбой</html>";
        QTest::newRow("422 detail") << 422 << QByteArray("{\"detail\": [1]}") << "runtime"
                                    << "Server error: [1]";
    }
    void failures_by_status()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, kind);
        QFETCH(QString, message);
        // The phone and password do not decide the result here: the queued fault answers the login
        // request in their place.
        _lab.add_fault(Json{{"path", "/api/login"}, {"status", status}, {"body", body.toStdString()}});
        QString got_kind;
        QCOMPARE(login_failure([] { core::uploader::login("+79001112233", "x"); }, &got_kind), message);
        QCOMPARE(got_kind, kind);
    }

    void success_that_is_not_json_fails_in_the_parser()
    {
        // The body "ok" is no JSON. The login lets the parser's own exception through, where the
        // posts of the order sending turn the same case into a message of their own.
        _lab.add_fault(Json{{"path", "/api/login"}, {"status", 200}, {"body", "ok"}});
        QVERIFY_THROWS_EXCEPTION(Json::parse_error, core::uploader::login("+79001112233", "x"));
    }

    void unreachable_server_is_a_network_error()
    {
        QVERIFY(LabServerFixture::install_unreachable());
        QString kind;
        // The limit of two seconds keeps the test short even if the connection attempt hangs
        // instead of being refused at once.
        const QString message =
            login_failure([] { core::uploader::login("+79001112233", "x", std::chrono::seconds(2)); }, &kind);
        // Called before the checks, so the working settings are back even when one of them fails.
        _lab.install();
        QCOMPARE(kind, QString("runtime"));
        QVERIFY2(message.startsWith("Network error: "), qPrintable(message));
    }
};

// Starts the tests with a QCoreApplication and no window system, so they run on a machine without
// a display. The include below it brings in the code that moc makes for a Q_OBJECT class declared
// in a source file.
QTEST_GUILESS_MAIN(TestUploader)
#include "test_uploader.moc"
