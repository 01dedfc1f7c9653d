#include <QTemporaryDir>
#include <QtTest>

#include "core/file_ops.h"
#include "core/json_io.h"
#include "core/values.h"

using core::Json;
namespace fs = std::filesystem;

class TestJsonIo final : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _tmp;
    fs::path dir() const { return fs::path(_tmp.path().toStdString()); }

private Q_SLOTS:
    void stored_form_is_byte_exact()
    {
        Json j = Json::object();
        j["theme"] = "dark";
        j["last_dir"] = "/Users/фото/Свадьба";
        j["splitter_sizes"] = Json::array({700, 300});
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
        QCOMPARE(core::dump_stored(j), expected);
        QCOMPARE(core::dump_compact(j),
                 std::string("{\"theme\":\"dark\",\"last_dir\":\"/Users/фото/Свадьба\","
                             "\"splitter_sizes\":[700,300],\"empty\":{},\"list\":[],\"a\":1.5}"));
        QCOMPARE(core::dump_spaced(j), std::string("{\"theme\": \"dark\", \"last_dir\": \"/Users/фото/Свадьба\", "
                                                   "\"splitter_sizes\": [700, 300], \"empty\": {}, \"list\": [], "
                                                   "\"a\": 1.5}"));
    }

    void reader_treats_broken_files_as_absent_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("present");
        QTest::newRow("object") << QByteArray("{\"a\": 1}") << true;
        QTest::newRow("array") << QByteArray("[1, 2]") << true;
        QTest::newRow("cyrillic") << QByteArray("{\"fio\": \"Иванов\"}") << true;
        QTest::newRow("bom") << QByteArray("\xEF\xBB\xBF{\"a\": 1}") << false;
        QTest::newRow("latin1") << QByteArray("{\"a\": \"\xE9\"}") << false;
        QTest::newRow("truncated") << QByteArray("{\"a\": ") << false;
        QTest::newRow("empty") << QByteArray("") << false;
        QTest::newRow("trailing garbage") << QByteArray("{} x") << false;
        QTest::newRow("surrogate") << QByteArray("{\"a\": \"\xED\xA0\x80\"}") << false;
    }
    void reader_treats_broken_files_as_absent()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, present);
        fs::path p = dir() / "r.json";
        core::files::write_file_in_place(p, std::string_view(bytes.constData(), bytes.size()));
        QCOMPARE(core::read_json_file(p).has_value(), present);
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
        const Json record = Json{{"source_folder", std::string("/\xc4\xe5\xf2\xe8")}}; // cp1251 "Дети"
        QVERIFY_THROWS_EXCEPTION(core::InvalidTextError, core::dump_stored(record));
        QVERIFY_THROWS_EXCEPTION(core::InvalidTextError, core::write_json_atomic(p, record));
        QVERIFY_THROWS_EXCEPTION(core::InvalidTextError, core::write_json_in_place(p, record));
        QCOMPARE(*core::files::read_file(p), before);
        QVERIFY(!fs::exists(dir() / "session.json.tmp"));
        try {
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
        QTest::newRow("float truncates") << "5.9" << true << qint64(5);
        QTest::newRow("negative float") << "-2.5" << true << qint64(-2);
        QTest::newRow("text") << "\" 12 \"" << true << qint64(12);
        QTest::newRow("signed text") << "\"-7\"" << true << qint64(-7);
        QTest::newRow("plus text") << "\"+7\"" << true << qint64(7);
        QTest::newRow("true") << "true" << true << qint64(1);
        QTest::newRow("float text") << "\"5.0\"" << false << qint64(0);
        QTest::newRow("empty text") << "\"\"" << false << qint64(0);
        QTest::newRow("double sign") << "\"+-1\"" << false << qint64(0);
        QTest::newRow("null") << "null" << false << qint64(0);
        QTest::newRow("list") << "[1]" << false << qint64(0);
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
        QVERIFY(same_value(Json(5), Json(5.0)));
        QVERIFY(!same_value(Json(5), Json("5")));
        QVERIFY(!same_value(Json(true), Json(1)));
        QVERIFY(same_value(Json("a"), Json("a")));
        QVERIFY(!same_value(Json(nullptr), Json(0)));
    }
};

QTEST_GUILESS_MAIN(TestJsonIo)
#include "test_json_io.moc"
