/*
 * Drives the settings getters and setters against a real settings.json under a temporary home.
 * put() plants raw bytes, an accessor runs, and text() or load_settings() shows what is on disk,
 * so both the returned value and the stored form are checked. A test with a partner ending in
 * _data runs once for each row that partner adds. The last two tests block the file with a link
 * loop, a file or a folder to separate the calls that throw from those that fail quietly.
 */
#include <QtTest>

#include <sys/stat.h>

#include "core/file_ops.h"
#include "core/settings.h"
#include "temp_home.h"

namespace fs = std::filesystem;
namespace files = core::files;
namespace settings = core::settings;
using core::Json;

// Table cells are stored as Qt meta-types, and this makes std::vector<int> usable in addColumn and
// QFETCH. The macro has to stand outside every namespace and class.
Q_DECLARE_METATYPE(std::vector<int>)

class TestSettings final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempHome> _home;
    fs::path home() const { return _home->path(); }
    fs::path file() const { return home() / ".config" / "Lumivast" / "settings.json"; }
    // Bypasses save_settings() on purpose, so a test can store bytes that are not valid JSON or
    // not valid UTF-8.
    void put(const std::string& bytes) const
    {
        fs::create_directories(file().parent_path());
        files::write_file_in_place(file(), bytes);
    }
    // The placeholder makes a comparison fail with a readable text when the file is absent,
    // instead of reading an empty optional.
    std::string text() const { return files::read_file(file()).value_or("<missing>"); }

private Q_SLOTS:
    // Called before each data row as well, so no row sees the file written by the one before.
    void init() { _home = std::make_unique<TempHome>(); }
    void cleanup() { _home.reset(); }

    void defaults_without_a_file_and_getters_write_nothing()
    {
        QCOMPARE(settings::settings_file(), file());
        QCOMPARE(settings::get_theme(), std::string("dark"));
        QCOMPARE(settings::get_last_dir(), home().string());
        QCOMPARE(settings::get_hint_collapsed(), false);
        QVERIFY(settings::get_splitter_sizes().empty());
        QCOMPARE(settings::load_settings(), Json::object());
        // Even the folder above the data folder must not appear: reading alone leaves the home
        // untouched.
        QVERIFY(!fs::exists(home() / ".config"));
    }

    void broken_file_reads_as_empty_and_is_replaced_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("opening brace only") << QByteArray("{");
        // Valid JSON, but settings must be an object, so it is treated like a damaged file.
        QTest::newRow("a list") << QByteArray("[1, 2]");
        // Apart from the mark the content is valid and differs from both defaults, so the test
        // would notice if the mark were skipped and the values used.
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"theme\": \"light\", \"hint_collapsed\": true}");
        // \xE9 alone is not valid UTF-8. A \x escape takes in all hex digits that follow it; here
        // the t and the escaped quote end it.
        QTest::newRow("not UTF-8") << QByteArray("{\"last_dir\": \"/Users/\xE9t\xE9\"}");
    }
    void broken_file_reads_as_empty_and_is_replaced()
    {
        QFETCH(QByteArray, bytes);
        put(bytes.toStdString());
        QCOMPARE(settings::get_theme(), std::string("dark"));
        QCOMPARE(settings::get_hint_collapsed(), false);
        QCOMPARE(settings::get_last_dir(), home().string());
        settings::set_theme("light");
        // Only the new key is there: nothing of the broken content is carried over into the file
        // that replaces it.
        QCOMPARE(text(), std::string("{\n  \"theme\": \"light\"\n}"));
    }

    void setters_keep_unknown_keys_and_write_the_stored_form()
    {
        // zoom and extra have no setter among those called below and must survive each rewrite,
        // nested values included.
        put("{\"zoom\": 3, \"theme\": \"dark\", \"extra\": {\"a\": [1]}}");
        settings::set_theme("light");
        settings::set_last_dir("/Users/фото/Свадьба 2024");
        settings::set_hint_collapsed(true);
        settings::set_splitter_sizes(std::vector<int>{700, 300});
        settings::set_last_drive("d:\\photos");
        const std::string expected = "{\n"
                                     "  \"zoom\": 3,\n"
                                     "  \"theme\": \"light\",\n"
                                     "  \"extra\": {\n"
                                     "    \"a\": [\n"
                                     "      1\n"
                                     "    ]\n"
                                     "  },\n"
                                     "  \"last_dir\": \"/Users/фото/Свадьба 2024\",\n"
                                     "  \"hint_collapsed\": true,\n"
                                     "  \"splitter_sizes\": [\n"
                                     "    700,\n"
                                     "    300\n"
                                     "  ],\n"
                                     "  \"last_drive\": \"D:\"\n"
                                     "}";
        QCOMPARE(text(), expected);
        QCOMPARE(settings::get_last_dir(), std::string("/Users/фото/Свадьба 2024"));
        QVERIFY(!fs::exists(file().string() + ".tmp"));
    }

    void stored_values_are_returned_unchecked()
    {
        // Only the type is checked: an unknown theme name and an empty folder come back as stored,
        // not replaced by the defaults.
        put("{\"theme\": \"blue\", \"last_dir\": \"\"}");
        QCOMPARE(settings::get_theme(), std::string("blue"));
        QCOMPARE(settings::get_last_dir(), std::string());
        put("{\"theme\": 5, \"last_dir\": [\"/x\"]}"); // hand-edited, not text: the defaults
        QCOMPARE(settings::get_theme(), std::string("dark"));
        QCOMPARE(settings::get_last_dir(), home().string());
    }

    // A drive is stored when a colon follows the first character: that character is upper-cased
    // and the rest dropped, so d:\photos becomes D:. Other input is ignored.
    void last_drive_data()
    {
        QTest::addColumn<QString>("drive");
        QTest::addColumn<QString>("stored"); // empty: nothing stored
        QTest::newRow("c:") << "c:"
                            << "C:";
        QTest::newRow("d:\\photos") << "d:\\photos"
                                    << "D:";
        // The letter takes two bytes in UTF-8, which puts the colon at the third byte. A check on
        // the second byte would miss it, and ASCII upper-casing would leave it small.
        QTest::newRow("cyrillic letter") << "д:\\фото"
                                         << "Д:";
        QTest::newRow("macOS path") << "/Users/photo"
                                    << "";
        QTest::newRow("single letter") << "C"
                                       << "";
        QTest::newRow("empty") << ""
                               << "";
    }
    void last_drive()
    {
        QFETCH(QString, drive);
        QFETCH(QString, stored);
        // The row starts without a settings file, so ignored input shows in the file never being
        // created.
        settings::set_last_drive(drive.toStdString());
        if (stored.isEmpty())
            QVERIFY(!fs::exists(file()));
        else
            QCOMPARE(settings::load_settings().value("last_drive", ""), stored.toStdString());
    }

    void hint_truth_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("collapsed");
        QTest::newRow("true") << QByteArray("true") << true;
        QTest::newRow("false") << QByteArray("false") << false;
        // The stored value is judged by being empty or not, never by its meaning: non-empty text
        // counts as true, even "no".
        QTest::newRow("text no") << QByteArray("\"no\"") << true;
        QTest::newRow("number 0") << QByteArray("0") << false;
        QTest::newRow("null") << QByteArray("null") << false;
        QTest::newRow("empty list") << QByteArray("[]") << false;
    }
    void hint_truth()
    {
        QFETCH(QByteArray, stored);
        QFETCH(bool, collapsed);
        // The cell is pasted in as raw JSON, which is why a text row has to bring its own quotes.
        put("{\"hint_collapsed\": " + stored.toStdString() + "}");
        QCOMPARE(settings::get_hint_collapsed(), collapsed);
    }

    void hint_is_stored_as_a_boolean()
    {
        settings::set_hint_collapsed(true);
        QCOMPARE(text(), std::string("{\n  \"hint_collapsed\": true\n}"));
        struct stat st {};
        QCOMPARE(::stat(file().parent_path().c_str(), &st), 0);
        // The mask drops the file type bits from the mode; 0700 leaves access to the owner alone.
        QCOMPARE(st.st_mode & 0777, 0700u); // the data folder, created by the first write
        // False is written out as a value; the key is not dropped although false is also the
        // default.
        settings::set_hint_collapsed(false);
        QCOMPARE(text(), std::string("{\n  \"hint_collapsed\": false\n}"));
    }

    void storing_splitter_sizes_data()
    {
        QTest::addColumn<QByteArray>("sizes");
        QTest::addColumn<QByteArray>("stored"); // empty: the file is left unchanged
        // Elements are converted one by one: 700.9 loses its fraction and becomes 700, and the
        // text "300" is read as the number 300.
        QTest::newRow("real and text") << QByteArray("[700.9, \"300\"]") << QByteArray("[700, 300]");
        QTest::newRow("booleans and negatives") << QByteArray("[true, -5]") << QByteArray("[1, -5]");
        QTest::newRow("three elements") << QByteArray("[1, 2, 3]") << QByteArray();
        QTest::newRow("not a list") << QByteArray("\"700,300\"") << QByteArray();
        // One element that cannot be converted rejects the pair, so a half-updated list is never
        // stored.
        QTest::newRow("text a and 1") << QByteArray("[\"a\", 1]") << QByteArray();
        QTest::newRow("null element") << QByteArray("[null, 1]") << QByteArray();
    }
    void storing_splitter_sizes()
    {
        QFETCH(QByteArray, sizes);
        QFETCH(QByteArray, stored);
        // Gives the rejected rows an earlier value to keep; the fallback [1, 2] below has to match
        // it.
        put("{\"splitter_sizes\": [1, 2]}");
        settings::set_splitter_sizes(Json::parse(sizes.toStdString()));
        const Json expected = Json::parse(stored.isEmpty() ? QByteArray("[1, 2]").toStdString() : stored.toStdString());
        QCOMPARE(settings::load_settings()["splitter_sizes"], expected);
    }

    void reading_splitter_sizes_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<std::vector<int>>("sizes");
        QTest::newRow("two integers") << QByteArray("[800, 400]") << std::vector<int>{800, 400};
        // There is no range check on reading, so the caller can receive zero or negative sizes.
        QTest::newRow("zero and negative") << QByteArray("[0, -5]") << std::vector<int>{0, -5};
        // Spaces around a number in text are ignored, and 400.7 is cut to 400.
        QTest::newRow("converted elements") << QByteArray("[\" 800 \", 400.7]") << std::vector<int>{800, 400};
        QTest::newRow("one element") << QByteArray("[1]") << std::vector<int>{};
        QTest::newRow("text") << QByteArray("\"800,400\"") << std::vector<int>{};
        QTest::newRow("null element") << QByteArray("[null, 1]") << std::vector<int>{};
        // 99999999999 is beyond the 2147483647 a 32-bit int can hold. The whole pair is refused
        // rather than wrapped to some other width.
        QTest::newRow("too large for a width") << QByteArray("[1, 99999999999]") << std::vector<int>{};
    }
    void reading_splitter_sizes()
    {
        QFETCH(QByteArray, stored);
        QFETCH(std::vector<int>, sizes);
        put("{\"splitter_sizes\": " + stored.toStdString() + "}");
        QCOMPARE(settings::get_splitter_sizes(), sizes);
    }

    void undeterminable_file_is_reported_except_by_the_splitter_accessors()
    {
        fs::create_directories(file().parent_path());
        fs::create_symlink(file(), file()); // a link loop: existence cannot be told
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, settings::load_settings());
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, settings::get_theme());
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, settings::set_theme("light"));
        QVERIFY(settings::get_splitter_sizes().empty());
        settings::set_splitter_sizes(std::vector<int>{1, 2});
        // A setter that went on to replace the file would have put a regular file where the link
        // is.
        QVERIFY(fs::is_symlink(file()));
    }

    void failed_writes_return_false_and_keep_the_old_file()
    {
        // A file where the data folder must go.
        fs::create_directories(home() / ".config");
        files::write_file_in_place(home() / ".config" / "Lumivast", "x");
        QVERIFY(!settings::save_settings(Json{{"theme", "light"}}));
        settings::set_theme("light");
        settings::set_splitter_sizes(std::vector<int>{1, 2});
        // A path below a regular file counts as not existing, so the default comes back here,
        // where the link loop above raises an error.
        QCOMPARE(settings::get_theme(), std::string("dark"));
        // Must go before put(), which needs to create a folder under this very name.
        fs::remove(home() / ".config" / "Lumivast");

        // The write cannot finish: the old file stays whole.
        put("{\"theme\": \"light\"}");
        // A folder now holds the name of the temporary file. It cannot be opened for writing, and
        // having content it cannot be removed as a file either.
        fs::create_directories(file().string() + ".tmp/blocker");
        QVERIFY(!settings::save_settings(Json{{"theme", "dark"}}));
        settings::set_hint_collapsed(true);
        // The compact spelling proves the file was not touched, since any successful save would
        // have indented it.
        QCOMPARE(text(), std::string("{\"theme\": \"light\"}"));
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
