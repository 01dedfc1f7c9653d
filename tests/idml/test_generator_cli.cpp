/*
 * Tests the generator's command line at two levels. In-process, a table of argument lines is split
 * and passed to cli::main with recording builders in place of real ones, and the status is
 * compared together with the recorded call or the error text. Help and a throwing builder are
 * checked the same way. Last, the staged executable runs as a child process and its package is
 * compared with one written by a direct call to build_all_books. Status 0 stands for success or
 * help, 1 for a failed build and 2 for wrong usage.
 */
#include <sstream>

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "core/file_ops.h"
#include "idml_fixture.h"
#include "idml_generator/generator_cli.h"
#include "idml_generator/package_io.h"

using namespace idml;
namespace fs = std::filesystem;

namespace {

// QProcess::splitCommand breaks the line at spaces, so --book= stays one token with an empty
// value, which is how the rows spell an empty option.
std::vector<std::string> split_args(const QString& line)
{
    std::vector<std::string> out;
    for (const QString& a : QProcess::splitCommand(line))
        out.push_back(a.toStdString());
    return out;
}

QString text_of(const std::optional<fs::path>& p)
{
    return p ? QString::fromStdString(p->string()) : QString("<none>");
}

// What a run of main handed its builder, as one line.
struct Recorder {
    QString call;
    // The lambdas capture this, so the Recorder must outlive the Builders it returns. Both write
    // the same field, and the leading word, books or book, shows which one ran.
    cli::Builders builders()
    {
        cli::Builders b;
        b.build_all_books = [this](const fs::path& t, const fs::path& d, const fs::path& p, const fs::path& o,
                                   const PrintRunOptions& opt) {
            // The many-argument form of arg() fills all nine places in one pass, so a path that
            // itself holds %1 would not be expanded again.
            call = QString("books %1 %2 %3 %4 covers=%5 cover=%6 spread=%7 vignette=%8 vdir=%9")
                       .arg(QString::fromStdString(t.string()), QString::fromStdString(d.string()),
                            QString::fromStdString(p.string()), QString::fromStdString(o.string()),
                            text_of(opt.covers_folder), text_of(opt.cover_template), text_of(opt.spread_template),
                            text_of(opt.vignette_path), text_of(opt.vignette_folder));
            // These two flags have no place in the line, so they are checked here. On failure
            // QVERIFY returns from the lambda alone: the failure is recorded and the test function
            // goes on.
            QVERIFY(opt.verbose && opt.with_cover);
        };
        b.generate = [this](const fs::path& t, const fs::path& book, const fs::path& p, const GenerateOptions& opt) {
            // The output path comes from the options here, while the print run takes it as an
            // argument. Both land in the fourth place, so the rows share one layout.
            call = QString("book %1 %2 %3 %4 covers=%5 cover=%6 spread=%7 vignette=%8 vdir=%9")
                       .arg(QString::fromStdString(t.string()), QString::fromStdString(book.string()),
                            QString::fromStdString(p.string()), text_of(opt.out_path), text_of(opt.covers_folder),
                            text_of(opt.cover_template), text_of(opt.spread_template), text_of(opt.vignette_path),
                            text_of(opt.vignette_folder));
            QVERIFY(opt.verbose && opt.with_cover);
        };
        return b;
    }
};

// Keeps the order of the package, so comparing two of these lists checks the order as well as the
// names, though not the entries' contents.
std::vector<std::string> entry_names(const fs::path& package)
{
    std::vector<std::string> out;
    for (const PackageEntry& e : read_idml_entries(package))
        out.push_back(e.name);
    return out;
}

} // namespace

// The generator's command line: parsing, the builder calls, and the staged
// executable.
class TestGeneratorCli final : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _tmp;
    fs::path root() const { return fs::path(_tmp.path().toStdString()); }

private Q_SLOTS:
    // root() is built on this folder; when initTestCase fails, Qt Test skips the test functions.
    void initTestCase() { QVERIFY(_tmp.isValid()); }

    void parse_data()
    {
        QTest::addColumn<QString>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("result"); // the builder call, or the error after "ошибка: "
        // The tail of a call without path options: the cover and spread templates have default
        // names, the other three stay unset.
        const QString defaults = "covers=<none> cover=cover.idml spread=spreads.idml vignette=<none> vdir=<none>";
        QTest::newRow("print run with defaults")
            << "--books T --photos P" << 0 << "books template_21x21.idml T P test_idml/result.idml " + defaults;
        // --book is also the beginning of --books, yet the exact name is taken as it is; the
        // shorter --boo further down is ambiguous.
        QTest::newRow("one book with defaults")
            << "--book b.json --photos P" << 0 << "book template_21x21.idml b.json P test_idml/result.idml " + defaults;
        // --tem is enough for --template, and --out given as a.idml and then b.idml yields b.idml.
        QTest::newRow("values after =, abbreviations, the last repeat wins")
            << "--tem=m.idml --books=T --phot P --out a.idml --out=b.idml --covers C --vignette-p V --vignette-f VD"
            << 0 << "books m.idml T P b.idml covers=C cover=cover.idml spread=spreads.idml vignette=V vdir=VD";
        QTest::newRow("an empty --book counts as not given")
            << "--book= --books T --photos P" << 0 << "books template_21x21.idml T P test_idml/result.idml " + defaults;
        // An empty value is not the same as leaving the option out: it replaces the default
        // cover.idml with an unset path, not with an empty one.
        QTest::newRow("empty templates pass no value")
            << "--books T --photos P --cover-template= --spread-template=" << 0
            << "books template_21x21.idml T P test_idml/result.idml covers=<none> cover=<none> spread=<none> "
               "vignette=<none> vdir=<none>";
        QTest::newRow("neither mode") << "--photos P" << 2 << QString(cli::MODE_ERROR);
        QTest::newRow("both modes") << "--book b --books T --photos P" << 2 << QString(cli::MODE_ERROR);
        // This line breaks two rules at once, and the expected text fixes which of them is
        // reported.
        QTest::newRow("no photos, before the mode check")
            << "--book b --books T" << 2 << "не указан обязательный параметр: --photos";
        // Both words are reported, because an unknown option does not take the word after it as
        // its value.
        QTest::newRow("unknown option") << "--books T --photos P --colour red" << 2 << "лишние аргументы: --colour red";
        QTest::newRow("stray argument") << "--books T --photos P extra" << 2 << "лишние аргументы: extra";
        QTest::newRow("ambiguous abbreviation")
            << "--boo T --photos P" << 2 << "неоднозначный параметр --boo (подходят: --book, --books)";
        QTest::newRow("option without its value") << "--books T --photos" << 2 << "параметру --photos нужно значение";
        // --photos is not swallowed as the value of --books, so the error names --books and not a
        // missing --photos.
        QTest::newRow("value that looks like an option")
            << "--books --photos P" << 2 << "параметру --books нужно значение";
    }
    void parse()
    {
        QFETCH(QString, args);
        QFETCH(int, status);
        QFETCH(QString, result);
        Recorder rec;
        std::ostringstream out, err;
        QCOMPARE(cli::main(split_args(args), out, err, rec.builders()), status);
        if (status == 0) {
            QCOMPARE(rec.call, result);
            QVERIFY(err.str().empty());
        } else {
            // A usage error must be found before any builder is called.
            QVERIFY(rec.call.isEmpty());
            QCOMPARE(QString::fromStdString(err.str()),
                     QString::fromStdString(cli::usage_line()) + "idml_generator: ошибка: " + result + "\n");
        }
    }

    void help_and_builder_errors()
    {
        Recorder rec;
        std::ostringstream out, err;
        // --photos is missing here and the status is still 0, so help is answered before the
        // required options are checked.
        QCOMPARE(cli::main({"--books", "T", "-h"}, out, err, rec.builders()), 0);
        const QString help = QString::fromStdString(out.str());
        QVERIFY(help.startsWith("использование: idml_generator [-h] [--template TEMPLATE]"));
        QVERIFY(help.contains(cli::DESCRIPTION));
        // What the galleries tab passes: the gallery folder, or its «Фото».
        QVERIFY(help.contains("папка с фотографиями галереи (для --books — папка галереи или её «Фото»)"));
        QVERIFY(help.contains("по умолчанию spreads.idml в рабочей папке; пустое значение — рядом с TEMPLATE"));
        QVERIFY(rec.call.isEmpty());

        cli::Builders failing;
        failing.build_all_books = [](auto&&...) { throw std::runtime_error("ни в одной книге нет страниц"); };
        std::ostringstream out2, err2;
        // The exception text becomes a single [error] line with status 1, without the usage line
        // that comes with status 2.
        QCOMPARE(cli::run({"--books", "T", "--photos", "P"}, out2, err2, failing), 1);
        QCOMPARE(QString::fromStdString(err2.str()), QString("[error] ни в одной книге нет страниц\n"));
    }

    // The staged executable writes the print run's package with the entries
    // build_all_books writes, and reports failures by its status.
    void staged_executable()
    {
        const fs::path exe = idml_test::staged_file("idml_generator");
        QVERIFY2(fs::is_regular_file(exe), exe.c_str());
        const idml_test::PrintRun run = idml_test::make_print_run(root() / "run");
        const fs::path by_exe = root() / "exe.idml";
        QProcess p;
        // The default template names are relative, so the child's working directory decides where
        // they are looked for.
        p.setWorkingDirectory(QString::fromStdString(exe.parent_path().string()));
        p.start(QString::fromStdString(exe.string()),
                {"--books", QString::fromStdString(run.tirage_dir.string()), "--photos",
                 QString::fromStdString(run.photos_dir.string()), "--out", QString::fromStdString(by_exe.string()),
                 "--covers-folder", QString::fromStdString(run.covers_dir.string()), "--vignette-path",
                 QString::fromStdString(run.vignette_path.string())});
        // Returns false on a timeout, so a hanging child fails the test after two minutes instead
        // of blocking it.
        QVERIFY(p.waitForFinished(120000));
        const QByteArray err = p.readAllStandardError();
        // The exit code means something only after a normal exit, so a crash is ruled out first;
        // the child's stderr serves as the failure message.
        QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, err.constData());
        QVERIFY(p.readAllStandardOutput().contains("[books] найдено книг: 3"));

        PrintRunOptions options;
        options.verbose = false;
        options.covers_folder = run.covers_dir;
        options.vignette_path = run.vignette_path;
        // The direct call gets its template explicitly, as the command line's defaults do not
        // apply to it.
        const fs::path tpl = idml_test::staged_file("template_21x21.idml");
        const PrintRunResult direct =
            build_all_books(tpl, run.tirage_dir, run.photos_dir, root() / "direct.idml", options);
        QCOMPARE(entry_names(by_exe), entry_names(direct.out_path));

        QProcess bad;
        // The folder is never created under root(), so the run must stop with status 1 and name
        // the full path.
        bad.start(QString::fromStdString(exe.string()),
                  {"--books", QString::fromStdString((root() / "нет").string()), "--photos", "P"});
        QVERIFY(bad.waitForFinished(60000));
        QCOMPARE(bad.exitCode(), 1);
        QCOMPARE(QString::fromUtf8(bad.readAllStandardError()),
                 "[error] папка не найдена: " + QString::fromStdString((root() / "нет").string()) + "\n");

        QProcess usage;
        usage.start(QString::fromStdString(exe.string()), {"--photos", "P"});
        QVERIFY(usage.waitForFinished(60000));
        QCOMPARE(usage.exitCode(), 2);
    }
};

// The Q_OBJECT class is defined in a .cpp, so its moc output has to be included after it. The
// guiless main creates a QCoreApplication, with no display needed.
QTEST_GUILESS_MAIN(TestGeneratorCli)
#include "test_generator_cli.moc"
