/*
 * Checks how the session record is saved, loaded and cleared, and how its id is obtained, using
 * real files in a temporary home folder. Qt Test calls init() and cleanup() around each test
 * function and each data row, so no test sees a record left by another. Results are judged both
 * through the session calls and by looking at the files on disk, including the temporary file
 * beside the record.
 */
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "core/file_ops.h"
#include "core/renamer.h"
#include "core/session.h"
#include "temp_home.h"

namespace fs = std::filesystem;
namespace files = core::files;
namespace session = core::session;
using core::Json;

class TestSession final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempHome> _home;
    // Spelled out here rather than taken from session_file(), so a changed folder or file name in
    // the session code makes the tests fail. Needs _home to be set, which holds between init() and
    // cleanup().
    fs::path data() const { return _home->path() / ".config" / "Lumivast"; }
    fs::path file() const { return data() / "session.json"; }
    // Bypasses save_session() so that a test can plant bytes it would not produce, such as broken
    // JSON. The folder has to be made first because a fresh home has none.
    void put(std::string_view bytes) const
    {
        fs::create_directories(data());
        files::write_file_in_place(file(), bytes);
    }
    static bool is_uuid4(const std::string& id)
    {
        // The third group must start with 4, the UUID version, and the fourth with 8, 9, a or b,
        // the variant. Upper-case digits do not match.
        static const QRegularExpression re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
        return re.match(QString::fromStdString(id)).hasMatch();
    }

private Q_SLOTS:
    void init()
    {
        _home = std::make_unique<TempHome>();
        // The location is kept after its first use, so it is reset once the new home exists;
        // otherwise a test could go on using the previous test's folder.
        session::detail::set_session_dir(std::nullopt);
    }
    void cleanup()
    {
        session::detail::set_session_dir(std::nullopt);
        _home.reset();
    }

    void first_save_creates_the_folder_and_writes_the_stored_layout()
    {
        QVERIFY(!fs::exists(data()));
        Json state = Json::parse(R"({"book_counter": 1, "history": [], "renamed_map": {}})");
        session::save_session("/Users/анна/Выпуск 2024", data() / "_work" / "books", state, true);
        // Compared byte for byte: key order, two-space indent, Cyrillic kept as plain UTF-8 and no
        // newline at the end. The arguments left out of the call appear as false for prepared and
        // null for both ids.
        const std::string expected = "{\n"
                                     "  \"source_folder\": \"/Users/анна/Выпуск 2024\",\n"
                                     "  \"target_folder\": \"" +
                                     (data() / "_work" / "books").string() +
                                     "\",\n"
                                     "  \"finished\": true,\n"
                                     "  \"prepared\": false,\n"
                                     "  \"session_id\": null,\n"
                                     "  \"batch_id\": null,\n"
                                     "  \"state\": {\n"
                                     "    \"book_counter\": 1,\n"
                                     "    \"history\": [],\n"
                                     "    \"renamed_map\": {}\n"
                                     "  }\n"
                                     "}";
        QCOMPARE(files::read_file(file()).value_or("<missing>"), expected);
        QVERIFY(!fs::exists(data() / "session.json.tmp"));
    }

    void saved_record_loads_back()
    {
        Json state = core::renamer::RenameState().to_dict();
        session::save_session("/src", "/work/books", state, false, true, "id-1", "batch-7");
        auto back = session::load_session();
        QVERIFY(back);
        QCOMPARE((*back)["source_folder"], Json("/src"));
        QCOMPARE((*back)["target_folder"], Json("/work/books"));
        QCOMPARE((*back)["finished"], Json(false));
        QCOMPARE((*back)["prepared"], Json(true));
        QCOMPARE((*back)["session_id"], Json("id-1"));
        QCOMPARE((*back)["batch_id"], Json("batch-7"));
        QCOMPARE((*back)["state"], state);
        // A stored id is returned as it is, on repeated calls too.
        QCOMPARE(session::ensure_session_id(), std::string("id-1"));
        QCOMPARE(session::ensure_session_id(), std::string("id-1"));
    }

    // Qt Test pairs this with the test of the same name without _data and runs that once per row.
    // The loads column tells whether load_session() should return a value.
    void unreadable_files_give_no_session_and_a_new_id_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("loads");
        QTest::newRow("empty file") << QByteArray("") << false;
        QTest::newRow("broken JSON") << QByteArray("{\"session_id\": \"a\"") << false;
        // E9 opens a three-byte UTF-8 sequence, but a quote follows instead of a continuation
        // byte.
        QTest::newRow("not UTF-8") << QByteArray("{\"session_id\": \"\xE9\"}") << false;
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"session_id\": \"a\"}") << false;
        // From here on the JSON parses, so a record loads, even from a list, yet it holds no
        // usable id and a new one is still made.
        QTest::newRow("session_id missing") << QByteArray("{}") << true;
        QTest::newRow("session_id null") << QByteArray("{\"session_id\": null}") << true;
        QTest::newRow("session_id empty") << QByteArray("{\"session_id\": \"\"}") << true;
        QTest::newRow("session_id a number") << QByteArray("{\"session_id\": 5}") << true;
        QTest::newRow("a list") << QByteArray("[\"session_id\"]") << true;
    }
    void unreadable_files_give_no_session_and_a_new_id()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, loads);
        put(bytes.toStdString());
        QCOMPARE(session::load_session().has_value(), loads);
        std::string a = session::ensure_session_id();
        std::string b = session::ensure_session_id();
        QVERIFY(is_uuid4(a) && is_uuid4(b));
        // A new id is neither stored nor remembered, so two calls give different ones.
        QVERIFY(a != b);
        QCOMPARE(files::read_file(file()).value_or(""), bytes.toStdString()); // nothing written
    }

    void no_file_no_session()
    {
        QVERIFY(!session::load_session());
        QVERIFY(is_uuid4(session::ensure_session_id()));
        // Clearing with no file must not throw, and none of the three calls may create the folder.
        session::clear_session();
        QVERIFY(!fs::exists(data()));
    }

    void failed_save_keeps_the_previous_record()
    {
        session::save_session("/a", "/b", Json::object(), false);
        const auto before = files::read_file(file());
        // A directory in that place cannot be opened for writing, and the inner one keeps it from
        // being removed as an empty folder.
        fs::create_directories(data() / "session.json.tmp" / "inner"); // the temporary file cannot be made
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, session::save_session("/c", "/d", Json::object(), true));
        QCOMPARE(files::read_file(file()), before);
    }

    void clear_removes_the_file_and_a_leftover_temporary()
    {
        session::save_session("/a", "/b", Json::object(), false);
        files::write_file_in_place(data() / "session.json.tmp", "{");
        session::clear_session();
        QVERIFY(!fs::exists(file()));
        QVERIFY(!fs::exists(data() / "session.json.tmp"));
        // A second call finds nothing to remove and must still succeed.
        session::clear_session();
    }

    void location_is_fixed_on_first_use()
    {
        fs::path first = session::session_file();
        // Lives until the end of the test, so the second lookup runs while another temporary home
        // exists. It is destroyed before cleanup() releases _home.
        const TempHome elsewhere;
        QCOMPARE(session::session_file(), first);
    }
};

// Runs the tests under QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestSession)
#include "test_session.moc"
