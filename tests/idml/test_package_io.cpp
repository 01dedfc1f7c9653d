/*
 * Writes small IDML packages with write_idml and reads them back through read_idml_entries, the
 * zip reader or Template to check what landed on disk. The expected path is that entry names are
 * checked first, the bytes go to a file named after the target plus ".tmp", and a rename then puts
 * it in place. The failure tests therefore look at two things: the bytes at the target and whether
 * a ".tmp" is left beside it. All tests share one temporary folder and keep apart by using
 * different file names.
 */
#include <sys/stat.h>

#include <QTemporaryDir>
#include <QtTest>

#include "core/cleanup.h"
#include "core/file_ops.h"
#include "core/json_io.h"
#include "core/zip.h"
#include "idml_checker.h"
#include "idml_fixture.h"
#include "idml_generator/package_io.h"

using namespace idml;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Keeps the order in which the entries stand in the package, because the tests compare order as
// well as presence.
std::vector<std::string> entry_names(const fs::path& package)
{
    std::vector<std::string> out;
    for (const PackageEntry& e : read_idml_entries(package))
        out.push_back(e.name);
    return out;
}

} // namespace

class TestPackageIo final : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _tmp;
    fs::path dir() const { return fs::path(_tmp.path().toStdString()); }

private Q_SLOTS:
    void entries_come_in_package_order()
    {
        // The map holds more than gets written: its mimetype text must lose to the constant, and
        // Spread_old.xml is missing from the name list below, so it must not appear.
        EntryMap raw{{"mimetype", "something else"},     {"designmap.xml", "<Document/>"},
                     {"Resources/Graphic.xml", "<g/>"},  {"Spreads/Spread_old.xml", "<old/>"},
                     {"Stories/Story_uTs1.xml", "<s/>"}, {"Ресурсы/фото.xml", "<ф/>"}};
        const fs::path out = dir() / "order" / "deeper" / "result.idml"; // folders created
        // The list is deliberately untidy. Seven names go in and five entries come out: mimetype
        // and designmap.xml move to the front, the second Resources/Graphic.xml is dropped, and
        // no/content.xml goes because the map has nothing for it. The rest keep their list order.
        write_idml(out,
                   {"Resources/Graphic.xml", "designmap.xml", "mimetype", "Ресурсы/фото.xml", "Resources/Graphic.xml",
                    "no/content.xml", "Stories/Story_uTs1.xml"},
                   raw);
        QCOMPARE(entry_names(out), (std::vector<std::string>{"mimetype", "designmap.xml", "Resources/Graphic.xml",
                                                             "Ресурсы/фото.xml", "Stories/Story_uTs1.xml"}));
        auto entries = read_idml_entries(out);
        QCOMPARE(entries[0].data, std::string(MIMETYPE));
        QCOMPARE(entries[0].data.size(), std::size_t(43));
        QCOMPARE(entries[3].data, std::string("<ф/>"));
        core::zip::Reader reader(out);
        // A compressed size equal to the 43 bytes of content shows that mimetype is stored and not
        // deflated.
        QCOMPARE(reader.entries()[0].compressed_size, std::uint64_t(43));
        QVERIFY(!reader.entries()[0].unix_mode); // external attributes 0
        QVERIFY(reader.entries()[1].unix_mode);
        QVERIFY(!fs::exists(out.string() + ".tmp"));
        // The bytes of the first local header: stored, no extra field.
        std::vector<std::string> problems = idml_test::check_idml_package(out);
        // Only complaints that mention mimetype fail the test. The other entries are stubs such as
        // "<g/>", so what the checker says about them is let through.
        for (const std::string& p : problems)
            QVERIFY2(p.find("mimetype") == std::string::npos, p.c_str());
    }

    void start_entries_without_content_and_empty_lists()
    {
        const fs::path a = dir() / "a.idml";
        // With an empty list, mimetype and designmap.xml are still written, but x.xml is not:
        // being in the map is not enough for an ordinary entry.
        write_idml(a, {}, EntryMap{{"designmap.xml", "<Document/>"}, {"x.xml", "<x/>"}});
        QCOMPARE(entry_names(a), (std::vector<std::string>{"mimetype", "designmap.xml"}));
        const fs::path b = dir() / "b.idml";
        // Without a designmap.xml in the map none is made up, while mimetype needs no content from
        // the caller.
        write_idml(b, {"x.xml"}, EntryMap{{"x.xml", "<x/>"}});
        QCOMPARE(entry_names(b), (std::vector<std::string>{"mimetype", "x.xml"}));
    }

    void an_existing_package_is_replaced()
    {
        const fs::path out = dir() / "replace.idml";
        idml_test::write_bytes(out, "old bytes");
        write_idml(out, {"a.xml"}, EntryMap{{"a.xml", "<a/>"}});
        QCOMPARE(entry_names(out), (std::vector<std::string>{"mimetype", "a.xml"}));
    }

    void unsafe_names_are_refused_before_anything_is_written_data()
    {
        // The column is a QByteArray so that the raw byte 0xFF in the last row reaches the check
        // unchanged; a QString would have decoded it first.
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("climbing out") << QByteArray("../evil.xml");
        // The first ".." only cancels "Spreads"; the second one climbs above the package root.
        QTest::newRow("inner dot dot") << QByteArray("Spreads/../../evil.xml");
        QTest::newRow("absolute") << QByteArray("/etc/evil.xml");
        QTest::newRow("empty component") << QByteArray("Spreads//a.xml");
        QTest::newRow("dot component") << QByteArray("./a.xml");
        QTest::newRow("backslash") << QByteArray("Spreads\\a.xml");
        QTest::newRow("folder") << QByteArray("Spreads/");
        QTest::newRow("control character") << QByteArray("a\n.xml");
        QTest::newRow("not utf-8") << QByteArray("a\xFF.xml");
    }
    void unsafe_names_are_refused_before_anything_is_written()
    {
        QFETCH(QByteArray, name);
        const fs::path out = dir() / "unsafe.idml";
        idml_test::write_bytes(out, "the previous package");
        const std::string n = name.toStdString();
        QVERIFY(!is_safe_entry_name(n));
        // The good name a.xml comes first on purpose: a check made entry by entry during writing
        // would have started the file before it met the bad name.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 write_idml(out, {"a.xml", n}, EntryMap{{"a.xml", "1"}, {n, "2"}}));
        QCOMPARE(core::files::read_file(out), std::optional<std::string>("the previous package"));
        QVERIFY(!fs::exists(out.string() + ".tmp"));
    }

    void a_failed_write_keeps_the_previous_package_byte_identical()
    {
        const fs::path out = dir() / "kept.idml";
        write_idml(out, {"a.xml"}, EntryMap{{"a.xml", "<a>first</a>"}});
        const auto before = core::files::read_file(out);
        // Without this check two failed reads would both give an empty optional and compare as
        // equal further down.
        QVERIFY(before);
        // The temporary file cannot be made: a folder with content stands there.
        fs::create_directories(out.string() + ".tmp/busy");
        QVERIFY_THROWS_EXCEPTION(std::exception, write_idml(out, {"a.xml"}, EntryMap{{"a.xml", "<a>second</a>"}}));
        QCOMPARE(core::files::read_file(out), before);
        fs::remove_all(out.string() + ".tmp");
        // A pipe stands at the temporary name: the build says so and leaves it.
        QCOMPARE(::mkfifo((out.string() + ".tmp").c_str(), 0644), 0);
        // Stays empty if nothing is thrown, so the comparison below fails then. Opening a pipe for
        // writing normally blocks until a reader comes, so the refusal has to come before such an
        // open.
        QString refused;
        try {
            write_idml(out, {"a.xml"}, EntryMap{{"a.xml", "<a>second</a>"}});
        } catch (const std::runtime_error& e) {
            refused = QString::fromUtf8(e.what());
        }
        QCOMPARE(refused, "Пакет " + QString::fromStdString(out.string()) +
                              " не записан: на месте его временного файла " + QString::fromStdString(out.string()) +
                              ".tmp стоит канал, сокет или устройство. Удалите его и соберите тираж "
                              "снова.");
        QCOMPARE(core::files::read_file(out), before);
        QVERIFY(fs::is_fifo(out.string() + ".tmp"));
        // Frees the name again for the stale file written at the end of this test.
        fs::remove(out.string() + ".tmp");
        // The target is a folder: the rename fails, the folder stays and no
        // temporary file is left behind.
        const fs::path folder = dir() / "folder.idml";
        idml_test::write_bytes(folder / "inside.txt", "x");
        QVERIFY_THROWS_EXCEPTION(std::exception, write_idml(folder, {"a.xml"}, EntryMap{{"a.xml", "<a/>"}}));
        QCOMPARE(core::files::read_file(folder / "inside.txt"), std::optional<std::string>("x"));
        QVERIFY(!fs::exists(folder.string() + ".tmp"));
        // A stale temporary file of an interrupted write is replaced.
        idml_test::write_bytes(out.string() + ".tmp", "stale");
        write_idml(out, {"a.xml"}, EntryMap{{"a.xml", "<a>third</a>"}});
        // Index 1, because mimetype takes index 0.
        QCOMPARE(read_idml_entries(out)[1].data, std::string("<a>third</a>"));
    }

    // A start of the program while a build (here or in another process)
    // writes a gallery's package leaves the package alone, and the build ends
    // with it; a second build of the same package meanwhile is refused and
    // leaves the first one's file as it is.
    void a_start_during_a_build_leaves_its_package_alone()
    {
        const fs::path gallery = dir() / "Выпуск";
        const fs::path out = gallery / "Заказы" / "Тираж" / "result_all.idml";
        const fs::path tmp = out.string() + ".tmp";
        // The cleanup receives only this data folder; the path of the gallery stands in its
        // galleries.json as source_folder.
        const fs::path data = dir() / "data";
        fs::create_directories(data / "galleries" / "42");
        core::write_json_atomic(
            data / "galleries" / "42" / "galleries.json",
            {{"version", 1}, {"galleries", {{{"token", "t"}, {"source_folder", core::files::to_utf8(gallery)}}}}});
        bool seen = false;
        QString refused;
        // The hook runs inside the outer write_idml, while the temporary file exists. It clears
        // itself first, or the nested write could enter it again.
        detail::set_write_hook([&](const fs::path& written) {
            detail::set_write_hook({});
            seen = fs::exists(written);
            // The time passed lies an hour ahead, so the file just written counts as an hour old
            // and cannot be spared merely for being new.
            core::cleanup::detail::remove_print_run_leftovers_in(data, std::chrono::system_clock::now() + 1h);
            try {
                write_idml(out, {"b.xml"}, EntryMap{{"b.xml", "<b/>"}});
            } catch (const std::runtime_error& e) {
                refused = QString::fromUtf8(e.what());
            }
        });
        write_idml(out, {"a.xml"}, EntryMap{{"a.xml", "<a/>"}});
        // The hook refers to locals of this test, so it must not stay set after the test returns,
        // even if it was not called.
        detail::set_write_hook({});
        QVERIFY(seen);
        QCOMPARE(refused, "Пакет " + QString::fromStdString(out.string()) +
                              " сейчас записывает другая сборка тиража. Дождитесь её окончания.");
        // The entry a.xml, and not b.xml, shows that the outer write finished with its own
        // content.
        QCOMPARE(entry_names(out), (std::vector<std::string>{"mimetype", "a.xml"}));
        QVERIFY(!fs::exists(tmp));
        // Once the build has ended its lock is gone: the next one writes.
        write_idml(out, {"b.xml"}, EntryMap{{"b.xml", "<b/>"}});
        QCOMPARE(entry_names(out), (std::vector<std::string>{"mimetype", "b.xml"}));
    }

    void a_written_package_opens_as_a_template()
    {
        const fs::path out = dir() / "template.idml";
        // The designmap refers to the spread file and the spread holds one page, which gives
        // extract_page(1) something to find.
        EntryMap raw{{"designmap.xml", "<Document><idPkg:Spread src=\"Spreads/s.xml\" /></Document>"},
                     {"Spreads/s.xml", "<Spread Self=\"s\"><Page Self=\"p\" Name=\"1\" /></Spread>"}};
        write_idml(out, {"Spreads/s.xml"}, raw);
        Template t(out);
        QCOMPARE(t.names(), (std::vector<std::string>{"mimetype", "designmap.xml", "Spreads/s.xml"}));
        QCOMPARE(t.raw().at("Spreads/s.xml"), raw.at("Spreads/s.xml"));
        QVERIFY(t.extract_page(1));
    }

    void unreadable_packages_fail_with_the_archive_error()
    {
        // A missing file and a file that is no archive end in the same exception type, so a caller
        // needs one handler for both.
        QVERIFY_THROWS_EXCEPTION(core::zip::ZipError, Template(dir() / "нет.idml"));
        idml_test::write_bytes(dir() / "text.idml", "not a zip archive");
        QVERIFY_THROWS_EXCEPTION(core::zip::ZipError, Template(dir() / "text.idml"));
    }
};

// Runs the slots without a GUI application. The moc file is included below because the Q_OBJECT
// class is defined in this source file.
QTEST_GUILESS_MAIN(TestPackageIo)
#include "test_package_io.moc"
