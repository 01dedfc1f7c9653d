/*
 * Builds print runs from JSON drafts and checks the resulting package, the warnings and the
 * console text. The first tests cover finding and ordering book files and reading their format;
 * the next ones run build_all_books over whole folders, and the last one runs generate on a single
 * book. Each test writes its drafts into a new numbered folder, builds on the staged 21x21
 * template and reads the spread order back from designmap.xml. Warnings reach the tests through
 * PrintRunResult or through a WarningCollector that is alive during the call. The Scribus test
 * depends on the package left by the fixture test, so their order matters.
 */
#include <atomic>

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "core/file_ops.h"
#include "core/json_io.h"
#include "core/stdout_capture.h"
#include "idml_checker.h"
#include "idml_fixture.h"
#include "idml_generator/book_files.h"
#include "idml_generator/package_io.h"
#include "idml_generator/photo_frame.h"
#include "idml_generator/print_run.h"
#include "idml_generator/warnings.h"
#include "idml_generator/xml_text.h"

using namespace idml;
namespace fs = std::filesystem;

namespace {

// A QStringList lets QCOMPARE report the first element that differs.
QStringList lines_of(const std::vector<std::string>& lines)
{
    QStringList out;
    for (const std::string& w : lines)
        out << QString::fromStdString(w);
    return out;
}

// Drops the folders, so that expected lists can be written as bare file names.
QStringList names_in(const std::vector<fs::path>& paths)
{
    QStringList out;
    for (const fs::path& p : paths)
        out << QString::fromStdString(core::files::to_utf8(p.filename()));
    return out;
}

// The map sorts by name, so package order is lost here; tests that care about spread order take it
// from designmap.xml. The name is copied and only the data is moved out of the temporary entry.
std::map<std::string, std::string> entries_of(const fs::path& package)
{
    std::map<std::string, std::string> out;
    for (PackageEntry& e : read_idml_entries(package))
        out.emplace(e.name, std::move(e.data));
    return out;
}

// A spread of two separate pages without photos. It adds 2 to the page count of a build.
Json two_pages(int spread)
{
    return Json{{"spreadIndex", spread},
                {"left", Json{{"pageId", 1}, {"frames", Json::array()}}},
                {"right", Json{{"pageId", 2}, {"frames", Json::array()}}}};
}

// A spread that is filled as one piece. It adds 1 to the page count, and its single frame counts
// as a photo even though no file of that name is created.
Json whole_spread(int spread)
{
    return Json{{"spreadIndex", spread},
                {"crossPage", true},
                {"spreadTemplateId", 1},
                {"crossPageFrames", Json::array({Json{{"filename", "нет.jpg"}, {"frameIndex", 0}}})}};
}

// The format defaults to the one that has a template, so only tests about formats need to pass
// another.
Json book_of(Json spreads, Json format = "21x21")
{
    return Json{{"format", std::move(format)}, {"spreads", std::move(spreads)}};
}

} // namespace

// The print run's book files and the driver that builds one package from
// them on the staged templates.
class TestPrintRun final : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _tmp;
    int _n = 0;
    // Stays empty when the fixture test did not run or stopped early, and the Scribus test skips
    // itself then. Qt Test runs slots in the order of their declaration, so the test that sets
    // this must stay above the one that reads it.
    fs::path _fixture_package; // built by fixture_print_run_with_an_empty_draft
    fs::path root() const { return fs::path(_tmp.path().toStdString()); }
    // Gives case1, case2 and so on, so no two calls share a folder. It only makes the path; the
    // folder comes into being when a test writes into it.
    fs::path fresh() { return root() / ("case" + std::to_string(++_n)); }
    static fs::path tpl() { return idml_test::staged_file("template_21x21.idml"); }

    // Writes the draft through dump_stored, so the build reads text from the project's own JSON
    // writer. Broken drafts bypass this and are written as raw bytes.
    static void put_draft(const fs::path& path, const Json& draft)
    {
        idml_test::write_bytes(path, core::dump_stored(draft));
    }

private Q_SLOTS:
    // Qt Test calls this before the other slots, and a failure here keeps them from running
    // without a usable folder.
    void initTestCase() { QVERIFY(_tmp.isValid()); }

    // ---- book files ------------------------------------------------------------

    void book_files_are_found_and_ordered()
    {
        const fs::path dir = fresh();
        // The names mix what must be found with near misses: Book.json has no underscore after the
        // word, and the .bak and .txt files have other endings. Upper-case BOOK_2_A.JSON does
        // count.
        for (const char* name :
             {"book_10_b.json", "book_9_a.json", "book_3_b.json", "book_3_A.json", "book_x.json", "book_5.json",
              "BOOK_2_A.JSON", "book_007_x.json", "Book.json", "book_2_a.json.bak", "notes.txt"})
            idml_test::write_bytes(dir / name, "{}");
        // A folder whose name fits the pattern must still be left out, as only files are
        // collected.
        fs::create_directories(dir / "book_1_a.json");
        // Numbers sort by value, so 9 comes before 10 and 007 sits between 3 and 9. Files without
        // a usable number come last: book_5.json has no second underscore after its 5, so it
        // stands beside book_x.json.
        QCOMPARE(names_in(collect_book_files(dir)),
                 QStringList({"BOOK_2_A.JSON", "book_3_A.json", "book_3_b.json", "book_007_x.json", "book_9_a.json",
                              "book_10_b.json", "book_5.json", "book_x.json"}));
        QCOMPARE(_book_sort_key("book_007_x.json").number, std::uint64_t(7));
        // An empty number part gives the same key as a name without a number, which places such a
        // file after the numbered ones.
        QCOMPARE(_book_sort_key("book__y.json").number, UNNUMBERED_BOOK);

        // An empty folder is no error at this level and gives an empty list. The driver turns that
        // into its own message, which run_failures checks.
        fs::create_directories(dir / "empty");
        QVERIFY(collect_book_files(dir / "empty").empty());
        try {
            // A file standing where a folder is expected gives the same message as a folder that
            // does not exist.
            collect_book_files(dir / "notes.txt");
            QFAIL("no error");
        } catch (const std::runtime_error& e) {
            QCOMPARE(QString(e.what()), "папка не найдена: " + QString::fromStdString((dir / "notes.txt").string()));
        }
    }

    void format_keys_and_warning_data()
    {
        QTest::addColumn<QString>("draft");
        QTest::addColumn<QString>("key");
        // Holds the format as the warning prints it: strings stand in quotes with their original
        // characters, numbers stand bare.
        QTest::addColumn<QString>("shown"); // empty: no warning
        QTest::newRow("spaces and capital X") << R"({"format": "  21X21 "})"
                                              << "21x21"
                                              << "";
        QTest::newRow("multiplication sign") << R"({"format": "21×21"})"
                                             << "21x21"
                                             << "";
        // The letter between the numbers is the Cyrillic one, which looks like a Latin X but is
        // another character. It is turned into "x" and the inner spaces go, so "21 Х 21" becomes
        // "21x21".
        QTest::newRow("Cyrillic letters") << R"({"format": "21 Х 21"})"
                                          << "21x21"
                                          << "";
        QTest::newRow("missing") << R"({})"
                                 << "21x21"
                                 << "";
        // A zero is treated like a missing format and takes the default 21x21.
        QTest::newRow("zero") << R"({"format": 0})"
                              << "21x21"
                              << "";
        // A string of spaces is not treated as missing: the key comes out empty. No warning
        // follows all the same.
        QTest::newRow("blank") << R"({"format": "   "})"
                               << ""
                               << "";
        QTest::newRow("other format") << R"({"format": "26×26"})"
                                      << "26x26"
                                      << "'26×26'";
        // A number is turned into its digits for the key, and since "26" is not the supported
        // format the warning appears.
        QTest::newRow("a number") << R"({"format": 26})"
                                  << "26"
                                  << "26";
    }
    void format_keys_and_warning()
    {
        QFETCH(QString, draft);
        QFETCH(QString, key);
        QFETCH(QString, shown);
        const Json book = Json::parse(draft.toStdString());
        QCOMPARE(QString::fromStdString(_book_format_key(book)), key);
        // The collector is not passed to the function below. It has to exist before the call to
        // receive the warning.
        WarningCollector collector;
        _warn_unsupported_book_format(book, "book_1_a.json");
        const QStringList expected =
            shown.isEmpty() ? QStringList()
                            : QStringList{"book_1_a.json: формат " + shown +
                                          " — эталона IDML для него нет (есть только 21×21), сборка идёт по шаблону "
                                          "21×21. Нужен отдельный template для формата."};
        QCOMPARE(lines_of(collector.lines()), expected);
    }

    // ---- the driver --------------------------------------------------------------

    void pages_and_spreads_run_on_across_books()
    {
        const fs::path dir = fresh();
        // One whole spread and two spreads of two pages give 1 + 2 + 2 = 5 pages. The second book
        // adds 4, which makes the 9 checked below.
        put_draft(dir / "book_1_a.json", book_of(Json::array({whole_spread(0), two_pages(1), two_pages(2)})));
        put_draft(dir / "book_2_b.json", book_of(Json::array({two_pages(0), two_pages(1)})));
        // Must be created before the build, as it can only hold what is printed while it exists.
        StdoutCapture capture;
        const PrintRunResult r = build_all_books(tpl(), dir, dir, dir / "out.idml");
        const std::string out = capture.text();
        QCOMPARE(r.out_path, dir / "out.idml");
        QCOMPARE(r.pages, std::size_t(9));
        // Both books get a cover although neither draft has a cover section.
        QCOMPARE(r.covers, std::size_t(2));
        QCOMPARE(r.books, std::size_t(2));
        QVERIFY(out.starts_with("[books] найдено книг: 2\n  - book_1_a.json\n  - book_2_b.json\n"));
        QVERIFY(out.find("[books] book_1_a.json: страниц=5\n") != std::string::npos);
        QVERIFY(out.find("[books] всего страниц=9, фото=1, обложек=2\n") != std::string::npos);
        const auto dm = idml_test::summarize_designmap(entries_of(r.out_path).at("designmap.xml"));
        // Content spreads are numbered through the whole run: the first book takes 0 to 2 and the
        // second goes on with 3 and 4, although its own spreadIndex starts at 0 again. Each cover
        // stands directly before the spreads of its book.
        QCOMPARE(dm.spreads, (std::vector<std::string>{"Spreads/spreadCover0.xml", "Spreads/spreadNew0.xml",
                                                       "Spreads/spreadNew1.xml", "Spreads/spreadNew2.xml",
                                                       "Spreads/spreadCover1.xml", "Spreads/spreadNew3.xml",
                                                       "Spreads/spreadNew4.xml"}));
    }

    void gaps_close_and_an_empty_book_is_skipped_data()
    {
        QTest::addColumn<bool>("verbose");
        QTest::newRow("verbose") << true;
        QTest::newRow("quiet") << false;
    }
    void gaps_close_and_an_empty_book_is_skipped()
    {
        QFETCH(bool, verbose);
        const fs::path dir = fresh();
        // The indexes 3, 7 and 9 give order only. In the package they become spreadNew0,
        // spreadNew1 and spreadNew2.
        put_draft(dir / "book_1_a.json", book_of(Json::array({two_pages(3), two_pages(7), two_pages(9)})));
        put_draft(dir / "book_2_b.json", book_of(Json::array()));
        put_draft(dir / "book_3_c.json", book_of(Json::array({two_pages(0)})));
        PrintRunOptions options;
        options.verbose = verbose;
        // Stands outside the build to show that the collecting done for PrintRunResult does not
        // keep warnings from the caller.
        WarningCollector outer;
        StdoutCapture capture;
        const PrintRunResult r = build_all_books(tpl(), dir, dir, dir / "out.idml", options);
        const std::string out = capture.text();
        // The skipped book is reported by file name and also as a warning. Neither depends on
        // verbose, which only governs the "[books]" lines on the console.
        QCOMPARE(lines_of(r.skipped), QStringList{"book_2_b.json"});
        QVERIFY(r.warnings.size() == 1 && r.warnings[0] == "book_2_b.json: нет страниц — пропуск");
        // The caller's own collector receives the build's warnings as well.
        QCOMPARE(lines_of(outer.lines()), lines_of(r.warnings));
        QCOMPARE(out.find("[books]") != std::string::npos, verbose);
        const auto dm = idml_test::summarize_designmap(entries_of(r.out_path).at("designmap.xml"));
        // Covers are numbered by the position of the book file and not by the count of built
        // books. The files have positions 0, 1 and 2 and the middle one is skipped, so the last
        // cover is spreadCover2, while the content spreads go on from 2 to 3 without a gap.
        QCOMPARE(dm.spreads, (std::vector<std::string>{"Spreads/spreadCover0.xml", "Spreads/spreadNew0.xml",
                                                       "Spreads/spreadNew1.xml", "Spreads/spreadNew2.xml",
                                                       "Spreads/spreadCover2.xml", "Spreads/spreadNew3.xml"}));
    }

    // The cover warnings of a print run name the book they are about, as the
    // warnings of its photos do.
    void cover_warnings_name_their_book()
    {
        const fs::path dir = fresh();
        Json first = book_of(Json::array({two_pages(0)}));
        first["customer"] = Json{{"name", "Анна"}};
        first["cover"] = Json{{"variant_id", "t/covers/009.jpg"},
                              {"slots", Json::array({Json{{"side", "left"}, {"filename", "нет.jpg"}}})}};
        put_draft(dir / "book_1_a.json", first);
        Json second = book_of(Json::array({two_pages(0)}));
        // This book has no customer, so its warning must end with the book name alone and must not
        // carry over the customer of the book before it.
        second["cover"] = Json{{"variant_id", "t/covers/010.jpg"}};
        put_draft(dir / "book_2_b.json", second);
        PrintRunOptions options;
        options.verbose = false;
        const PrintRunResult r = build_all_books(tpl(), dir, dir, dir / "out.idml", options);
        const QString d = QString::fromStdString(dir.string());
        const QStringList warnings = lines_of(r.warnings);
        // The same folder serves as drafts and photos folder here, and the message lists both
        // places searched for the cover: the folder itself and its "covers" subfolder.
        QVERIFY2(warnings.contains("обложка не найдена: t/covers/009.jpg (искали в " + d + ", " + d +
                                   "/covers) (книга «book_1_a», покупатель Анна)"),
                 qPrintable(warnings.join('\n')));
        QVERIFY(warnings.contains("обложка: нет фото слота left: нет.jpg (книга «book_1_a», покупатель Анна)"));
        QVERIFY(warnings.contains("обложка не найдена: t/covers/010.jpg (искали в " + d + ", " + d +
                                  "/covers) (книга «book_2_b»)"));
    }

    void without_covers()
    {
        const fs::path dir = fresh();
        put_draft(dir / "book_1_a.json", book_of(Json::array({two_pages(0)})));
        // Covers switched off: none and no warning; no cover template found:
        // the warning (quiet on the console without verbose) and no covers.
        PrintRunOptions off;
        // Switching covers off is a choice and gives no warning, whereas the missing template
        // further down does. Both runs still build the book and report zero covers.
        off.with_cover = false;
        PrintRunResult r = build_all_books(tpl(), dir, dir, dir / "a.idml", off);
        QCOMPARE(r.covers, std::size_t(0));
        QVERIFY(r.warnings.empty());
        PrintRunOptions missing;
        missing.verbose = false;
        missing.cover_template = dir / "нет.idml";
        r = build_all_books(tpl(), dir, dir, dir / "b.idml", missing);
        QCOMPARE(r.covers, std::size_t(0));
        // With verbose off the warning is still in the result, so a caller that prints nothing can
        // show it.
        QCOMPARE(lines_of(r.warnings), QStringList{"cover.idml не найден — обложки не собираются"});
    }

    void run_failures_data()
    {
        // Selects the branch in the test body and, for the broken drafts, the key into the map of
        // raw bytes. The row titles are only for the test report.
        QTest::addColumn<QString>("case_name");
        QTest::addColumn<QString>("message"); // %1: the print-run folder
        QTest::newRow("no folder") << "no folder"
                                   << "папка не найдена: %1";
        QTest::newRow("no book files") << "no book files"
                                       << "в папке «%1» нет book_*.json";
        QTest::newRow("every book empty") << "every book empty"
                                          << "ни в одной книге нет страниц";
        QTest::newRow("a draft that is no JSON") << "no JSON"
                                                 << "book_2_b.json: это не JSON";
        QTest::newRow("a draft that is not UTF-8") << "not UTF-8"
                                                   << "book_2_b.json: текст не в кодировке UTF-8";
        QTest::newRow("a draft that is a list") << "list"
                                                << "book_2_b.json: черновик книги — не объект JSON";
        // The mark stands before an otherwise valid "{}", so it alone causes the refusal.
        QTest::newRow("a draft with a BOM") << "BOM"
                                            << "book_2_b.json: это не JSON";
    }
    void run_failures()
    {
        QFETCH(QString, case_name);
        QFETCH(QString, message);
        const fs::path base = fresh();
        const fs::path dir = base / "Тираж";
        fs::create_directories(dir);
        // The package lies beside the print-run folder and not in it, so it can exist even in the
        // case where that folder is removed.
        const fs::path out = base / "result_all.idml";
        idml_test::write_bytes(out, "previous package");
        if (case_name == "no folder") {
            // Works with a plain remove because the folder was just created and is still empty.
            fs::remove(dir);
        } else if (case_name == "no book files") {
            idml_test::write_bytes(dir / "notes.json", "{}");
        } else if (case_name == "every book empty") {
            // One empty book is merely skipped when others have pages. Only when no book has any
            // does the run end with an error, hence two empty drafts here.
            put_draft(dir / "book_1_a.json", book_of(Json::array()));
            put_draft(dir / "book_3_c.json", book_of(Json::array()));
        } else {
            // A sound book before and after the draft that stops the run.
            put_draft(dir / "book_1_a.json", book_of(Json::array({two_pages(0)})));
            put_draft(dir / "book_3_c.json", book_of(Json::array({two_pages(0)})));
            // Written as raw bytes, because a JSON writer could not produce most of these. The
            // lookup with at() throws if a row is added without an entry here.
            const std::map<QString, std::string> bad{{"no JSON", "{\"spreads\": ["},
                                                     {"not UTF-8", "{\"format\": \"\xff\"}"},
                                                     {"list", "[]"},
                                                     {"BOM", "\xEF\xBB\xBF{}"}};
            idml_test::write_bytes(dir / "book_2_b.json", bad.at(case_name));
        }
        // Only two of the messages name the folder. Calling arg() on a text without %1 would make
        // Qt print a warning.
        if (message.contains("%1"))
            message = message.arg(QString::fromStdString(dir.string()));
        try {
            build_all_books(tpl(), dir, dir, out);
            QFAIL("no error");
        } catch (const std::runtime_error& e) {
            QCOMPARE(QString(e.what()), message);
        }
        // Whatever stopped the run, the package from before must still have its old bytes.
        QCOMPARE(*core::files::read_file(out), std::string("previous package"));
    }

    void a_stop_or_a_failed_write_keeps_the_previous_package()
    {
        const fs::path dir = fresh();
        put_draft(dir / "book_1_a.json", book_of(Json::array({two_pages(0), two_pages(1)})));
        const fs::path out = dir / "result_all.idml";
        // A real build supplies the bytes that each of the three failed attempts below must leave
        // alone.
        const PrintRunResult first = build_all_books(tpl(), dir, dir, out);
        const std::string previous = *core::files::read_file(first.out_path);

        // Stopped before it starts, and stopped when the package is due.
        std::atomic_bool stop{true};
        PrintRunOptions options;
        // The options hold a pointer to the flag, so a caller can change it while the build runs,
        // and the flag has to outlive the build.
        options.stop = &stop;
        QVERIFY_THROWS_EXCEPTION(BuildStopped, build_all_books(tpl(), dir, dir, out, options));
        stop = false;
        QStringList stages;
        // The callback doubles as the trigger: it raises the flag when the package stage is
        // announced, after all spreads are done. The stage name is a string_view, so its length is
        // passed along and no closing zero is relied on.
        options.progress = [&](std::string_view stage, std::size_t done, std::size_t total) {
            stages << QString::fromUtf8(stage.data(), static_cast<qsizetype>(stage.size())) + " " +
                          QString::number(done) + "/" + QString::number(total);
            if (stage == "package")
                stop = true;
        };
        QVERIFY_THROWS_EXCEPTION(BuildStopped, build_all_books(tpl(), dir, dir, out, options));
        // The list ends with "package 0/1" and has no "1/1", which shows that the flag is looked
        // at again between announcing the package and finishing it. Spreads are reported once
        // done, so they start at 1/2.
        QCOMPARE(stages, QStringList({"books 0/1", "books 1/1", "spreads 1/2", "spreads 2/2", "package 0/1"}));
        QCOMPARE(*core::files::read_file(out), previous);

        // The temporary file cannot be written: a folder stands in its place.
        fs::create_directories(dir / "result_all.idml.tmp" / "x");
        // No options are passed here. The flag is still true from the step before, and with it the
        // build would stop before it reached the blocked temporary file.
        QVERIFY_THROWS_EXCEPTION(std::exception, build_all_books(tpl(), dir, dir, out));
        QCOMPARE(*core::files::read_file(out), previous);
    }

    // ---- the fixture print run ------------------------------------------------------

    void fixture_print_run_with_an_empty_draft()
    {
        const idml_test::PrintRun run = idml_test::make_print_run(fresh());
        // Adds a draft without pages to the fixture's three, which gives four book files and three
        // built books.
        put_draft(run.tirage_dir / "book_3_пусто.json", book_of(Json::array()));
        PrintRunOptions options;
        options.verbose = false;
        options.covers_folder = run.covers_dir;
        options.vignette_path = run.vignette_path;
        options.vignette_folder = run.vignette_dir;
        const fs::path out = run.tirage_dir / "result_all.idml";
        const PrintRunResult r = build_all_books(tpl(), run.tirage_dir, run.photos_dir, out, options);
        QCOMPARE(r.out_path, out);
        // Set before the remaining checks, so the Scribus test has a package to open even if one
        // of them fails.
        _fixture_package = out;
        QCOMPARE(r.book_files, std::size_t(4));
        QCOMPARE(r.books, std::size_t(3));

        const QStringList warnings = lines_of(r.warnings);
        // Matches a part of a warning, so the checks do not depend on what else the line says,
        // such as the book it names.
        const auto has = [&](const QString& part) {
            return std::any_of(warnings.begin(), warnings.end(), [&](const QString& w) { return w.contains(part); });
        };
        QVERIFY2(has("book_10_Сидорова.json: формат '20x20'"), qPrintable(warnings.join("\n")));
        QVERIFY(has("нет файла фото: " + QString::fromStdString(run.missing_photo)));
        QVERIFY(has("book_3_пусто.json: нет страниц — пропуск"));

        auto problems = idml_test::check_idml_package(out);
        QVERIFY2(problems.empty(), idml_test::describe_problems(problems).c_str());
        const auto dm = idml_test::summarize_designmap(entries_of(out).at("designmap.xml"));
        // The covers are 0, 1 and 3 because the empty draft holds position 2. With seven content
        // spreads the package has ten spread files, the same number the Scribus test expects as
        // pages.
        QCOMPARE(dm.spreads, (std::vector<std::string>{"Spreads/spreadCover0.xml", "Spreads/spreadNew0.xml",
                                                       "Spreads/spreadNew1.xml", "Spreads/spreadNew2.xml",
                                                       "Spreads/spreadNew3.xml", "Spreads/spreadCover1.xml",
                                                       "Spreads/spreadNew4.xml", "Spreads/spreadNew5.xml",
                                                       "Spreads/spreadCover3.xml", "Spreads/spreadNew6.xml"}));
    }

    // A gallery with a «Фото» folder: the build gets that folder, the clients'
    // own photos lie under the gallery's «Заказы». Every own photo is placed;
    // an absPath outside the gallery still is not.
    void own_photos_beside_a_photo_folder_are_placed()
    {
        const fs::path gallery = fresh() / "Галерея";
        const fs::path photos = gallery / "Фото";
        const fs::path tirage = gallery / "Заказы" / "Тираж";
        const fs::path own = gallery / "Заказы" / "Книги" / "5_Анна_20x20_1шт" / "своё.jpg";
        const fs::path own_cover = own.parent_path() / "обложка.jpg";
        // Lies one level above the gallery, next to it and outside both photo places.
        const fs::path stranger = gallery.parent_path() / "чужое.jpg";
        // All four files are real JPEGs, the outside one too, so it is turned away for where it
        // lies and not because it is missing or unreadable.
        for (const fs::path& p : {photos / "001.jpg", own, own_cover, stranger})
            idml_test::write_bytes(p, idml_test::make_jpeg(60, 40));
        // Leaves absPath out when no path is given; such a frame can only be found by its file
        // name.
        const auto frame = [](const char* name, const fs::path& abs) {
            Json f{{"filename", name}, {"x", 0}, {"y", 0}, {"w", 50}, {"h", 50}};
            if (!abs.empty())
                f["absPath"] = core::files::to_utf8(abs);
            return f;
        };
        // Three ways to a photo in one spread: by name in the photo folder, by absPath inside the
        // gallery but outside the photo folder, and by absPath outside the gallery.
        Json book = book_of(Json::array({Json{
            {"spreadIndex", 0},
            {"left", Json{{"pageId", 1}, {"frames", Json::array({frame("001.jpg", {}), frame("своё.jpg", own)})}}},
            {"right", Json{{"pageId", 2}, {"frames", Json::array({frame("чужое.jpg", stranger)})}}}}}));
        book["cover"] = Json{{"variant_id", ""},
                             {"slots", Json::array({Json{{"side", "left"},
                                                         {"filename", "обложка.jpg"},
                                                         {"absPath", core::files::to_utf8(own_cover)}}})}};
        // The spaces around the name must be gone in the warning checked below, and the phone
        // number is not part of that text.
        book["customer"] = Json{{"name", " Анна Петрова "}, {"phone", "+79001112233"}};
        put_draft(tirage / "book_5_Анна.json", book);

        PrintRunOptions options;
        options.verbose = false;
        const fs::path out = tirage / "result_all.idml";
        // The build is handed the photo folder, not the gallery, so it has to accept the gallery's
        // other folder on its own.
        const PrintRunResult r = build_all_books(tpl(), tirage, photos, out, options);
        const QStringList warnings = lines_of(r.warnings);
        // None of the placed photos may appear in any warning, whatever its wording.
        for (const char* name : {"своё.jpg", "обложка.jpg", "001.jpg"})
            QVERIFY2(!warnings.join("\n").contains(QString::fromUtf8(name)), qPrintable(warnings.join("\n")));
        // The outside path gives two warnings in turn: first the path is ignored and the file is
        // looked for by name, then that search finds nothing in the photo folder.
        QVERIFY2(warnings.contains("absPath вне папки фото, фото ищется по имени: " +
                                   QString::fromStdString(core::files::to_utf8(stranger))),
                 qPrintable(warnings.join("\n")));
        // The photo that is not there is named with its book and customer.
        QVERIFY2(warnings.contains("нет файла фото: чужое.jpg (книга «book_5_Анна», покупатель Анна Петрова)"),
                 qPrintable(warnings.join("\n")));

        // All spread files, covers included, are joined into one text, since it does not matter
        // here which of them holds a photo.
        std::string spreads;
        for (const auto& [name, data] : entries_of(out))
            if (name.starts_with("Spreads/"))
                spreads += data;
        // The link is built with the generator's own function, so Cyrillic names are encoded the
        // same way on both sides of the comparison.
        for (const fs::path& p : {photos / "001.jpg", own, own_cover})
            QVERIFY2(spreads.find(_file_uri_to_indesign(p)) != std::string::npos, p.c_str());
        QVERIFY(spreads.find(_file_uri_to_indesign(stranger)) == std::string::npos);
    }

    void fixture_package_opens_in_scribus()
    {
        // Without the environment variable the path points to no script, and the test is skipped
        // instead of failing.
        const QString script = qEnvironmentVariable("LUMIVAST_TEST_SOURCE_DIR") + "/tests/idml/open_in_scribus.sh";
        if (!QFileInfo::exists(script))
            QSKIP("open_in_scribus.sh not found (run through CTest)");
        if (_fixture_package.empty())
            QSKIP("the fixture package was not built");
        QProcess scribus;
        // Puts error output into the same report, so a failure message shows everything the script
        // printed.
        scribus.setProcessChannelMode(QProcess::MergedChannels);
        scribus.start(script, {QString::fromStdString(_fixture_package.string()) + "@10@15.984x7.992"});
        // Waits up to 400 seconds. The result is also false when the script could not be started.
        QVERIFY(scribus.waitForFinished(400000));
        const QByteArray report = scribus.readAll();
        // Exit code 77 means the script could not do the check, and its output becomes the reason
        // for the skip.
        if (scribus.exitCode() == 77)
            QSKIP(report.trimmed().constData());
        QVERIFY2(scribus.exitCode() == 0, report.constData());
        // The exit code alone is not enough: the report must also say that the document opened
        // with the ten pages passed to the script.
        QVERIFY(report.contains("opened True pages=10"));
    }

    // ---- one book ------------------------------------------------------------------

    void generate_one_book()
    {
        const fs::path dir = fresh();
        put_draft(dir / "book.json", book_of(Json::array({two_pages(0)}), "26x26"));
        put_draft(dir / "empty.json", book_of(Json::array()));
        // The package path is checked before the draft is read.
        try {
            // The draft does not exist either, so the exception type and text show which of the
            // two errors comes first.
            generate(tpl(), dir / "нет.json", dir);
            QFAIL("no error");
        } catch (const std::invalid_argument& e) {
            QCOMPARE(QString(e.what()), QString("не указан файл пакета (out_path)"));
        }
        GenerateOptions options;
        options.out_path = dir / "one.idml";
        try {
            // For a single book, having no pages is an error, while a print run skips such a book
            // and goes on. The check after it makes sure no package file was created.
            generate(tpl(), dir / "empty.json", dir, options);
            QFAIL("no error");
        } catch (const std::runtime_error& e) {
            QCOMPARE(QString(e.what()), "в " + QString::fromStdString((dir / "empty.json").string()) + " нет pages");
        }
        QVERIFY(!fs::exists(dir / "one.idml"));
        // Reading an empty draft succeeds and returns no pages; refusing it is left to generate.
        QVERIFY(read_pages_from_book_file(dir / "empty.json").empty());

        options.cover_template = dir / "нет.idml";
        WarningCollector collector;
        QCOMPARE(generate(tpl(), dir / "book.json", dir, options), dir / "one.idml");
        // Exactly two warnings in this order: the unsupported format 26x26 first, then the missing
        // cover template. Neither stops the build, and the package passes the full check without a
        // cover.
        QCOMPARE(collector.lines().size(), std::size_t(2));
        QVERIFY(collector.lines()[0].starts_with("book.json: формат '26x26'"));
        QCOMPARE(collector.lines()[1], std::string("cover.idml не найден — обложка не собрана"));
        auto problems = idml_test::check_idml_package(dir / "one.idml");
        QVERIFY2(problems.empty(), idml_test::describe_problems(problems).c_str());
    }
};

QTEST_GUILESS_MAIN(TestPrintRun)
#include "test_print_run.moc"
