/*
 * Checks how JSON is written and read back, both as exact bytes and through real files, and then
 * how loosely typed values are judged true, turned into whole numbers and compared. QtTest runs
 * the private slots one after another; a slot ending in _data fills a table, and the slot named
 * without that suffix runs once per row of it. The plain reading and writing tests share one
 * temporary folder and keep apart by using different file names, while the move-aside tests make a
 * folder of their own because the names already taken in it decide their result.
 */
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include "core/file_ops.h"
#include "core/json_io.h"
#include "core/stdout_capture.h"
#include "core/values.h"
#include "test_files.h"

using core::Json;
namespace fs = std::filesystem;

class TestJsonIo final : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object, so files written by one row or test are still there for
    // the next; the folder is removed when the object is destroyed.
    QTemporaryDir _tmp;
    fs::path dir() const { return fs::path(_tmp.path().toStdString()); }

private Q_SLOTS:
    void stored_form_is_byte_exact()
    {
        // The members go in out of alphabetical order, with "a" last, so the expected texts below
        // also prove that insertion order is kept.
        Json j = Json::object();
        j["theme"] = "dark";
        j["last_dir"] = "/Users/фото/Свадьба";
        j["splitter_sizes"] = Json::array({700, 300});
        // Empty containers have to stay on one line, as {} and [], even in the indented form.
        j["empty"] = Json::object();
        j["list"] = Json::array();
        j["a"] = 1.5;
        const std::string expected = "{\n"
                                     "  \"theme\": \"dark\",\n"
                                     "  \"last_dir\": \"/Users/фото/Свадьба\",\n"
                                     "  \"splitter_sizes\": [\n"
                                     "    700,\n"
                                     "    300\n"
                                     "  ],\n"
                                     "  \"empty\": {},\n"
                                     "  \"list\": [],\n"
                                     "  \"a\": 1.5\n"
                                     "}";
        // The stored form indents by two spaces, leaves Cyrillic unescaped and ends at the closing
        // brace, with no newline after it.
        QCOMPARE(core::dump_stored(j), expected);
        QCOMPARE(core::dump_compact(j),
                 std::string("{\"theme\":\"dark\",\"last_dir\":\"/Users/фото/Свадьба\","
                             "\"splitter_sizes\":[700,300],\"empty\":{},\"list\":[],\"a\":1.5}"));
        // Differs from the compact form just by a space after each comma and colon that separate
        // members; those inside texts are untouched.
        QCOMPARE(core::dump_spaced(j), std::string("{\"theme\": \"dark\", \"last_dir\": \"/Users/фото/Свадьба\", "
                                                   "\"splitter_sizes\": [700, 300], \"empty\": {}, \"list\": [], "
                                                   "\"a\": 1.5}"));
    }

    // `present`: read by default (a byte-order mark refused); `past_mark`:
    // read with the mark skipped.
    void reader_treats_broken_files_as_absent_data()
    {
        // The two flags hold the outcome of the two ways of reading the same bytes. A row that is
        // present is also past_mark, since skipping a mark changes nothing where there is none.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("present");
        QTest::addColumn<bool>("past_mark");
        QTest::newRow("object") << QByteArray("{\"a\": 1}") << true << true;
        QTest::newRow("array") << QByteArray("[1, 2]") << true << true;
        QTest::newRow("cyrillic") << QByteArray("{\"fio\": \"Иванов\"}") << true << true;
        // The hex escape ends at the brace because "{" is no hex digit; a digit or a letter a to f
        // in its place would be swallowed into the escape.
        QTest::newRow("bom") << QByteArray("\xEF\xBB\xBF{\"a\": 1}") << false << true;
        QTest::newRow("bom only") << QByteArray("\xEF\xBB\xBF") << false << false;
        // Skipping takes off one mark at most, so the second one is left in front of the object
        // and the text is no JSON.
        QTest::newRow("two boms") << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF{\"a\": 1}") << false << false;
        QTest::newRow("bom, then cut short") << QByteArray("\xEF\xBB\xBF{\"a\": ") << false << false;
        QTest::newRow("half a bom") << QByteArray("\xEF\xBB{\"a\": 1}") << false << false;
        QTest::newRow("latin1") << QByteArray("{\"a\": \"\xE9\"}") << false << false;
        QTest::newRow("truncated") << QByteArray("{\"a\": ") << false << false;
        QTest::newRow("empty") << QByteArray("") << false << false;
        QTest::newRow("trailing garbage") << QByteArray("{} x") << false << false;
        // ED A0 80 follows the three-byte pattern but would decode to U+D800, a surrogate, which
        // UTF-8 does not allow.
        QTest::newRow("surrogate") << QByteArray("{\"a\": \"\xED\xA0\x80\"}") << false << false;
    }
    void reader_treats_broken_files_as_absent()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, present);
        QFETCH(bool, past_mark);
        fs::path p = dir() / "r.json";
        core::files::write_file_in_place(p, std::string_view(bytes.constData(), bytes.size()));
        QCOMPARE(core::read_json_file(p).has_value(), present);
        const std::optional<Json> read = core::read_json_file(p, core::ByteOrderMark::skipped);
        QCOMPARE(read.has_value(), past_mark);
        // The expected value is parsed from the bytes after the mark. In the "bom" row present is
        // false, so 3 of the 11 bytes are dropped and the 8 bytes of the object remain; the other
        // readable rows are parsed whole.
        if (past_mark)
            QCOMPARE(*read, Json::parse(bytes.right(bytes.size() - (present ? 0 : 3)).toStdString()));
    }

    // Whatever stands at a record's name is renamed aside as it is: a file,
    // a folder with all it holds, a link (never followed: what it leads to
    // stays where it is). A name taken gets the next number; nothing is
    // replaced.
    void a_broken_record_is_moved_aside_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("taken"); // aside names already there
        QTest::newRow("a file cut short") << "file" << 0;
        QTest::newRow("a folder with files") << "folder" << 0;
        QTest::newRow("a link to a file elsewhere") << "link" << 0;
        QTest::newRow("a dangling link") << "dangling" << 0;
        QTest::newRow("a pipe") << "pipe" << 0;
        QTest::newRow("the first name taken") << "file" << 1;
        QTest::newRow("two names taken") << "folder" << 2;
    }
    void a_broken_record_is_moved_aside()
    {
        QFETCH(QString, kind);
        QFETCH(int, taken);
        const QTemporaryDir here;
        const fs::path d = here.path().toStdString();
        // The time is passed in and fixed, so the suffix is known beforehand; it is written in
        // UTC, whatever zone the machine is set to.
        const auto now = std::chrono::system_clock::from_time_t(1760000000); // 2025-10-09 08:53:20 UTC
        const fs::path record = d / "sent_orders.json";
        // Made for each kind, not just for links, so the check near the end can show that this
        // file is unchanged in all of them.
        const fs::path elsewhere = test_files::put(d / "elsewhere" / "orders.json", "{\"theirs\": 1}");
        if (kind == "file") {
            test_files::put(record, "{\"order_ids\": [");
        } else if (kind == "folder") {
            test_files::put(record / "inner" / "a.txt", "inside");
        } else if (kind == "link") {
            fs::create_symlink(elsewhere, record);
        } else if (kind == "dangling") {
            fs::create_symlink(d / "gone.json", record);
        } else {
            // A pipe has no content to compare, and opening one to read would wait for a writer,
            // so the checks below look at its type alone.
            QCOMPARE(::mkfifo(record.c_str(), 0600), 0);
        }
        const std::string base = "sent_orders.json.broken-20251009_085320";
        // The first name has no number and the second ends in "-2". With taken at 2, the base and
        // base-2 exist, and the record must land at base-3.
        for (int n = 1; n <= taken; ++n)
            test_files::put(d / (n == 1 ? base : base + "-" + std::to_string(n)), "earlier");
        // Noted before the move and without following links, so a link counts as a link and not as
        // the file it leads to.
        const fs::file_type type = fs::symlink_status(record).type();

        // Has to stand before the move, because the message is written during that call.
        StderrCapture err;
        const core::SetAside set = core::move_broken_aside(record, "order", now);

        const fs::path aside = d / (taken == 0 ? base : base + "-" + std::to_string(taken + 1));
        QCOMPARE(int(set.state), int(core::SetAside::State::moved));
        QCOMPARE(set.aside, aside);
        QCOMPARE(err.text(), "[order] sent_orders.json unreadable, moved aside: " + aside.string() + "\n");
        // Asking for the link's own status matters for the dangling row: a plain exists() follows
        // the link and would answer false even if it were still in place.
        QVERIFY(!fs::exists(fs::symlink_status(record)));
        QCOMPARE(fs::symlink_status(aside).type(), type);
        if (kind == "file")
            QCOMPARE(test_files::text_of(aside), std::string("{\"order_ids\": ["));
        if (kind == "folder")
            QCOMPARE(test_files::text_of(aside / "inner" / "a.txt"), std::string("inside"));
        if (kind == "link")
            QCOMPARE(fs::read_symlink(aside), elsewhere);
        QCOMPARE(test_files::text_of(elsewhere), std::string("{\"theirs\": 1}"));
        for (int n = 1; n <= taken; ++n)
            QCOMPARE(test_files::text_of(d / (n == 1 ? base : base + "-" + std::to_string(n))), std::string("earlier"));
    }

    // Nothing there any more (another reader moved it): gone. Every name
    // taken: it stays where it is, said on the console.
    void a_broken_record_that_cannot_be_moved()
    {
        const QTemporaryDir here;
        const fs::path d = here.path().toStdString();
        const auto now = std::chrono::system_clock::from_time_t(1760000000);
        const fs::path record = d / "galleries.json";
        {
            // The scope ends this capture before the second one begins, so the two outputs are not
            // mixed.
            StderrCapture err;
            QCOMPARE(int(core::move_broken_aside(record, "galleries_store", now).state),
                     int(core::SetAside::State::gone));
            QCOMPARE(err.text(), std::string());
        }
        test_files::put(record, "{");
        const std::string base = "galleries.json.broken-20251009_085320";
        // Takes the base name and the numbers 2 to 100, a hundred names in all, after which the
        // move gives up instead of trying further.
        for (int n = 1; n <= 100; ++n)
            test_files::put(d / (n == 1 ? base : base + "-" + std::to_string(n)), "earlier");
        StderrCapture err;
        QCOMPARE(int(core::move_broken_aside(record, "galleries_store", now).state), int(core::SetAside::State::stays));
        QCOMPARE(err.text(),
                 std::string("[galleries_store] galleries.json unreadable, not moved aside: no free name\n"));
        QCOMPARE(test_files::text_of(record), std::string("{"));
    }

    void reader_missing_and_folder()
    {
        QVERIFY(!core::read_json_file(dir() / "missing.json"));
        fs::create_directory(dir() / "folder.json");
        QVERIFY(!core::read_json_file(dir() / "folder.json"));
    }

    void atomic_write_replaces_and_cleans_up()
    {
        fs::path p = dir() / "s.json";
        core::write_json_atomic(p, Json{{"k", "v"}});
        // The second write meets an existing target, so this covers replacing a file as well as
        // creating one.
        core::write_json_atomic(p, Json{{"k", "w"}});
        QCOMPARE(core::read_json_file(p)->at("k").get<std::string>(), std::string("w"));
        QVERIFY(!fs::exists(dir() / "s.json.tmp"));
    }

    void atomic_write_failure_keeps_target()
    {
        // A folder standing where the target must go: the rename fails, the
        // temporary file goes away and the folder is untouched.
        fs::path p = dir() / "blocked.json";
        fs::create_directory(p);
        // The inner folder makes the target non-empty, so a rename cannot put anything in its
        // place, and it shows afterwards that nothing in there was removed.
        fs::create_directory(p / "inner");
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, core::write_json_atomic(p, Json{{"k", 1}}));
        QVERIFY(fs::is_directory(p / "inner"));
        QVERIFY(!fs::exists(dir() / "blocked.json.tmp"));
    }

    // A folder name in another encoding is never stored altered (it would
    // name a folder that does not exist): the write fails before any file
    // is touched, and the earlier record stays as it was.
    void text_that_is_not_utf8_is_never_stored()
    {
        const fs::path p = dir() / "session.json";
        core::write_json_atomic(p, Json{{"source_folder", "/Фото/Выпуск"}});
        const std::string before = *core::files::read_file(p);
        // C4 announces one continuation byte, but E5 is not one, so the text is already broken at
        // its first letter.
        const Json record = Json{{"source_folder", std::string("/\xc4\xe5\xf2\xe8")}}; // cp1251 "Дети"
        QVERIFY_THROWS_EXCEPTION(core::InvalidTextError, core::dump_stored(record));
        QVERIFY_THROWS_EXCEPTION(core::InvalidTextError, core::write_json_atomic(p, record));
        // The in-place write is the sharper case: it has no temporary file to fall back on, so the
        // text must be refused before the target is opened.
        QVERIFY_THROWS_EXCEPTION(core::InvalidTextError, core::write_json_in_place(p, record));
        QCOMPARE(*core::files::read_file(p), before);
        QVERIFY(!fs::exists(dir() / "session.json.tmp"));
        try {
            // The bad byte sits in an object inside a list, which shows that nested texts are
            // checked too; FF occurs nowhere in valid UTF-8.
            core::dump_stored(Json::array({Json{{"name", std::string("\xff")}}}));
            QFAIL("no InvalidTextError");
        } catch (const core::InvalidTextError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QString("Данные не сохранены: в них есть текст не в кодировке UTF-8 "
                                                          "(например, имя папки в другой кодировке)"));
        }
        // Texts meant for a request or a message still replace what they cannot write.
        QCOMPARE(core::dump_compact(Json(std::string("a\xff"))), std::string("\"a\xef\xbf\xbd\""));
    }

    void truthiness_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("truthy");
        QTest::newRow("null") << "null" << false;
        QTest::newRow("false") << "false" << false;
        QTest::newRow("zero") << "0" << false;
        QTest::newRow("zero float") << "0.0" << false;
        QTest::newRow("empty text") << "\"\"" << false;
        QTest::newRow("empty list") << "[]" << false;
        QTest::newRow("empty object") << "{}" << false;
        // Texts and lists are judged by whether they are empty, not by what they hold, so "0" here
        // and [0] below are true.
        QTest::newRow("text 0") << "\"0\"" << true;
        QTest::newRow("one") << "1" << true;
        QTest::newRow("negative") << "-3" << true;
        QTest::newRow("list") << "[0]" << true;
    }
    void truthiness()
    {
        QFETCH(QString, json);
        QFETCH(bool, truthy);
        QCOMPARE(core::values::truthy(Json::parse(json.toStdString())), truthy);
    }

    void whole_numbers_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("value");
        QTest::newRow("int") << "5" << true << qint64(5);
        // Fractions are cut toward zero, not rounded: 5.9 gives 5 and -2.5 gives -2.
        QTest::newRow("float truncates") << "5.9" << true << qint64(5);
        QTest::newRow("negative float") << "-2.5" << true << qint64(-2);
        QTest::newRow("text") << "\" 12 \"" << true << qint64(12);
        QTest::newRow("signed text") << "\"-7\"" << true << qint64(-7);
        QTest::newRow("plus text") << "\"+7\"" << true << qint64(7);
        QTest::newRow("true") << "true" << true << qint64(1);
        // Text is held to a stricter rule than numbers: outer blanks and one sign are accepted, a
        // decimal point is not, although the number 5.0 would convert.
        QTest::newRow("float text") << "\"5.0\"" << false << qint64(0);
        QTest::newRow("empty text") << "\"\"" << false << qint64(0);
        QTest::newRow("double sign") << "\"+-1\"" << false << qint64(0);
        QTest::newRow("null") << "null" << false << qint64(0);
        QTest::newRow("list") << "[1]" << false << qint64(0);
        // Far beyond 64 bits, so the conversion has to report failure; casting such a double to an
        // integer would be undefined.
        QTest::newRow("huge") << "1e300" << false << qint64(0);
    }
    void whole_numbers()
    {
        QFETCH(QString, json);
        QFETCH(bool, ok);
        QFETCH(qint64, value);
        auto r = core::values::to_int(Json::parse(json.toStdString()));
        QCOMPARE(r.has_value(), ok);
        if (ok)
            QCOMPARE(qint64(*r), value);
    }

    void equality_keeps_types_apart()
    {
        using core::values::same_value;
        // Whole and fractional numbers are one kind here and compare by value, whereas booleans,
        // texts and null do not match a number.
        QVERIFY(same_value(Json(5), Json(5.0)));
        QVERIFY(!same_value(Json(5), Json("5")));
        QVERIFY(!same_value(Json(true), Json(1)));
        QVERIFY(same_value(Json("a"), Json("a")));
        QVERIFY(!same_value(Json(nullptr), Json(0)));
    }
};

QTEST_GUILESS_MAIN(TestJsonIo)
#include "test_json_io.moc"
