/*
 * Runs the functions that check, clone, clean and fill a working folder of numbered book photos
 * against real files in a temporary home. A test lays out files by name, makes one or more calls,
 * then compares sorted folder listings, returned records and the RenameState passed in. The file
 * contents repeat the file names, so a copy can be traced to its source by reading it.
 * Table-driven tests take their rows from the slot of the same name ending in _data. Fresh folders
 * before a test and a cleared copy hook after it keep tests independent of their order.
 */
#include <QtTest>

#include <atomic>
#include <sys/stat.h>

#include "core/book_folder.h"
#include "core/file_ops.h"
#include "core/json_io.h"
#include "core/renamer.h"
#include "temp_home.h"

namespace fs = std::filesystem;
namespace bf = core::book_folder;
namespace files = core::files;
namespace rn = core::renamer;

namespace {

// Spaces separate the names, so a name with a space can't be written this way. Empty parts are
// dropped, which lets a long list be broken over two literals with a space at the join.
QStringList split(const char* list)
{
    return QString::fromUtf8(list).split(' ', Qt::SkipEmptyParts);
}

// Lists one level only, folders included. Directory iteration has no fixed order, hence the sort.
// It compares with case, so an expected list has to be written in that same order.
QStringList names_in(const fs::path& folder)
{
    QStringList out;
    for (const auto& entry : fs::directory_iterator(folder))
        out << QString::fromStdString(entry.path().filename().string());
    out.sort();
    return out;
}

// Keeps the order of the paths, unlike names_in, so a test can check that order or sort the result
// itself where it doesn't matter.
QStringList names_of(const std::vector<fs::path>& paths)
{
    QStringList out;
    for (const auto& path : paths)
        out << QString::fromStdString(path.filename().string());
    return out;
}

// Turns the UTF-8 texts into QStrings so that a failed comparison prints the Cyrillic messages
// readably.
QStringList lines(const std::vector<std::string>& problems)
{
    QStringList out;
    for (const auto& line : problems)
        out << QString::fromStdString(line);
    return out;
}

} // namespace

class TestBookFolder final : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> _home;
    fs::path _work; // the working folder inside the data folder's _work
    fs::path _src;  // the photographer's folder

    // A file whose content is its name, or a folder for a name ending in "/".
    static void make(const fs::path& folder, const QString& entry)
    {
        // Creates the parent first, so a test can name a folder that doesn't exist yet.
        fs::create_directories(folder);
        if (entry.endsWith('/'))
            fs::create_directory(folder / entry.chopped(1).toStdString());
        else
            files::write_file_in_place(folder / entry.toStdString(), entry.toStdString());
    }
    // Adds to what the working folder already holds, so a test can call it again to build up a
    // state in steps.
    void work(const QStringList& entries)
    {
        for (const QString& entry : entries)
            make(_work, entry);
    }
    // A file that can't be read yields a text that no file made here contains, so the comparison
    // fails instead of the test crashing on an empty optional.
    static std::string content(const fs::path& path) { return files::read_file(path).value_or("<missing>"); }

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row, so rows don't see one
    // another's files.
    void init()
    {
        // The temporary home has to exist before the two paths are taken from it.
        _home = std::make_unique<TempHome>();
        _work = _home->data_dir() / "_work" / "books";
        _src = _home->path() / "client";
        fs::create_directories(_work);
        fs::create_directories(_src);
    }
    void cleanup()
    {
        // The hook is set through a free function and would outlast the test object's files.
        // Clearing it here also covers a test that left early, since a failed QCOMPARE returns at
        // once.
        files::set_copy_fault_hook({});
        _home.reset();
    }

    // ---- name check

    void scan_filenames_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("problems");
        QTest::newRow("empty") << QStringList{} << QStringList{};
        QTest::newRow("only shared spreads") << split("000-01.jpg 000-02.jpg") << QStringList{};
        QTest::newRow("case ignored") << split("001-00.JPG 001-01.jpeg") << QStringList{};
        QTest::newRow("one wrong name") << split("x.jpg") << QStringList{"1 файлов с неверными именами: x.jpg"};
        QTest::newRow("three wrong names")
            << split("a.jpg b.jpg c.jpg") << QStringList{"3 файлов с неверными именами: a.jpg, b.jpg, c.jpg"};
        // Only the first three wrong names are spelled out, in the order given; the other two of
        // the five become "и ещё 2".
        QTest::newRow("wrong names, then the count of the rest")
            << split("1-01.jpg 001-1.jpg 001-01.png end.jpg copy2.jpg")
            << QStringList{"5 файлов с неверными именами: 1-01.jpg, 001-1.jpg, 001-01.png и ещё 2"};
        QTest::newRow("end files and backups are wrong names")
            << split("001-end.jpg 001-01.jpg.bak")
            << QStringList{"2 файлов с неверными именами: 001-end.jpg, 001-01.jpg.bak"};
        // Book 001 has spreads 00 and 02, so 01 is reported. The line on wrong names comes before
        // the lines on books, and the upper-case suffix still counts as the cover.
        QTest::newRow("wrong name and a gap")
            << split("x.jpg 001-00.JPG 001-02.jpg")
            << QStringList{"1 файлов с неверными именами: x.jpg", "Книга 001: пропущен разворот 01"};
        // Gaps are looked for from 01 up to the highest spread present: book 003 has 02 and 05,
        // which leaves 01, 03 and 04. Its missing cover gets a line of its own and isn't listed as
        // a missing spread 00. Book 002 has nothing but a cover.
        QTest::newRow("no cover, gaps after")
            << split("003-02.jpg 003-05.jpg 002-00.jpg")
            << QStringList{"Книга 002: обложка без разворотов", "Книга 003: развороты без обложки",
                           "Книга 003: пропущен разворот 01", "Книга 003: пропущен разворот 03",
                           "Книга 003: пропущен разворот 04"};
        // The input names book 010 first, yet the report is sorted by book number. It goes through
        // the books twice, once for covers and once for gaps.
        QTest::newRow("books by number, every cover line before the gaps")
            << split("010-02.jpg 002-01.jpg 002-03.jpg")
            << QStringList{"Книга 002: развороты без обложки", "Книга 010: развороты без обложки",
                           "Книга 002: пропущен разворот 02", "Книга 010: пропущен разворот 01"};
        // The two suffixes give the same book and spread, which is neither a gap nor a problem.
        QTest::newRow("a page twice counts once") << split("001-00.jpg 001-01.jpg 001-01.jpeg") << QStringList{};
    }

    void scan_filenames()
    {
        QFETCH(QStringList, names);
        QFETCH(QStringList, problems);
        std::vector<fs::path> paths;
        // These paths are not created on disk: the check must work from the names alone.
        for (const QString& name : names)
            paths.push_back(_src / name.toStdString());
        const bf::NameCheck check = bf::scan_filenames(paths);
        QCOMPARE(lines(check.problems), problems);
        // The flag has to agree with the list: ok means exactly that there are no problem lines.
        QCOMPARE(check.ok, problems.isEmpty());
    }

    void has_prepared_files_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<bool>("prepared");
        QTest::newRow("one numbered photo among others") << split("a.jpg 12.JPG") << true;
        QTest::newRow("numbered but no photo") << split("12.png") << false;
        QTest::newRow("a book name") << split("001-01.jpg") << false;
        // The slash makes a directory called 5.jpg, so the name alone is not enough; the entry
        // must be a file.
        QTest::newRow("a folder with a numbered name") << split("5.jpg/") << false;
    }

    void has_prepared_files()
    {
        QFETCH(QStringList, entries);
        QFETCH(bool, prepared);
        for (const QString& entry : entries)
            make(_src, entry);
        QCOMPARE(bf::has_prepared_files(_src), prepared);
    }

    void has_prepared_files_of_nothing()
    {
        // No folder chosen and a folder that doesn't exist both answer false rather than throw.
        QVERIFY(!bf::has_prepared_files(std::nullopt));
        QVERIFY(!bf::has_prepared_files(_src / "missing"));
    }

    // ---- cloning

    void clone_copies_one_book_and_stores_its_record()
    {
        // Book 2 has a cover, two spreads (one with an upper-case suffix) and its own end file.
        // Books 1 and 3 and the shared spread 000-03 are there to show that they are not picked
        // up.
        work(split("001-00.jpg 001-01.jpg 002-00.jpg 002-01.jpg 002-02.JPG 002-end.jpg 000-03.jpg 003-00.jpg"));
        ::chmod((_work / "002-01.jpg").c_str(), 0600);
        rn::RenameState state;
        // The highest book is 3, so the clone becomes book 4.
        state.book_counter = 3;
        const rn::CloneRecord record = bf::clone_book(state, _work, 2);
        // The book's own end and the shared spreads stay out of the clone.
        QCOMPARE(names_in(_work).filter("004-"), split("004-00.jpg 004-01.jpg 004-02.jpg"));
        // The content shows that 002-02.JPG was the source; the copy gets its suffix in lower
        // case.
        QCOMPARE(content(_work / "004-02.jpg"), std::string("002-02.JPG"));
        // The 0600 set above differs from the usual mode of a new file, so equal permissions mean
        // they were carried over from the source.
        QCOMPARE(fs::status(_work / "004-01.jpg").permissions(), fs::status(_work / "002-01.jpg").permissions());
        QCOMPARE(state.book_counter, 4);
        QCOMPARE(record.source_book, 2);
        QCOMPARE(record.new_book, 4);
        QStringList made = names_of(record.files);
        made.sort();
        QCOMPARE(made, split("004-00.jpg 004-01.jpg 004-02.jpg"));
        QCOMPARE(record.files.front().parent_path(), _work);
        QVERIFY(state.cloned_books.back() == record);

        // Stored exactly as the plain record the session has always held.
        std::string files_text;
        // Builds the expected JSON list in the record's own order, so the check doesn't depend on
        // the order of the files. Paths are put in unescaped, which works as long as they hold no
        // quotes or backslashes.
        for (const fs::path& path : record.files)
            files_text += (files_text.empty() ? "\"" : ",\"") + path.string() + "\"";
        QCOMPARE(core::dump_compact(state.to_dict()["cloned_books"]),
                 R"([{"source_book":2,"new_book":4,"files":[)" + files_text + "]}]");
        // Writing the state out, parsing it and reading it back must give an equal state, clone
        // record included.
        QVERIFY(rn::RenameState::from_dict(core::Json::parse(core::dump_stored(state.to_dict()))) == state);
    }

    void clones_are_undone_newest_first()
    {
        work(split("001-00.jpg 001-01.jpg 002-00.jpg 003-00.jpg"));
        rn::RenameState state;
        // With the counter at 3 the two clones become books 4 and 5, both copied from book 1.
        state.book_counter = 3;
        bf::clone_book(state, _work, 1);
        bf::clone_book(state, _work, 1);
        QCOMPARE(state.book_counter, 5);
        QVERIFY(bf::undo_last_clone(state));
        QCOMPARE(state.book_counter, 4);
        QVERIFY(!fs::exists(_work / "005-00.jpg") && fs::exists(_work / "004-00.jpg"));
        // A clone file deleted by hand is passed over.
        fs::remove(_work / "004-00.jpg");
        // 004-00.jpg is gone already, but 004-01.jpg must still be deleted and the counter must
        // still go back from 4 to 3.
        QVERIFY(bf::undo_last_clone(state));
        QCOMPARE(state.book_counter, 3);
        QCOMPARE(names_in(_work), split("001-00.jpg 001-01.jpg 002-00.jpg 003-00.jpg"));
        // With no record left the call reports false and leaves the counter alone.
        QVERIFY(!bf::undo_last_clone(state));
        QCOMPARE(state.book_counter, 3);
    }

    void clone_undo_deletes_only_working_files()
    {
        make(_src, "keep.jpg");
        rn::RenameState state;
        state.book_counter = 4;
        // This record points outside the working folder. Undoing it must drop the record but keep
        // the photographer's file.
        state.cloned_books.push_back({1, 5, {_src / "keep.jpg"}});
        // Added last, so it is the first to be undone.
        state.cloned_books.push_back({1, 0, {}});
        // No number: the counter stays.
        QVERIFY(bf::undo_last_clone(state));
        QCOMPARE(state.book_counter, 4);
        QVERIFY(bf::undo_last_clone(state));
        QVERIFY(fs::exists(_src / "keep.jpg"));
        QCOMPARE(state.book_counter, 4);
    }

    void clone_of_an_empty_book_and_past_999()
    {
        work(split("001-00.jpg"));
        rn::RenameState state;
        state.book_counter = 1;
        // Book 7 has no files, yet the clone still takes a number and leaves a record, so it can
        // be undone like another.
        const rn::CloneRecord empty = bf::clone_book(state, _work, 7);
        QVERIFY(empty.files.empty());
        QCOMPARE(state.book_counter, 2);
        QCOMPARE(state.cloned_books.size(), std::size_t(1));

        // The counter stands at 2, but a file of book 999 is present. The next number goes above
        // both, which gives 1000.
        work(split("999-00.jpg"));
        const QStringList before = names_in(_work);
        // Copies of the state and the listing show that the refusal comes before either is
        // touched.
        const rn::RenameState kept = state;
        try {
            bf::clone_book(state, _work, 1);
            QFAIL("a book 1000 must be refused");
        } catch (const rn::RenameError& e) {
            QCOMPARE(QString::fromUtf8(e.what()),
                     QStringLiteral("Номер книги 1000 больше 999: в тираже не может быть больше 999 книг"));
        }
        QVERIFY(state == kept);
        QCOMPARE(names_in(_work), before);
    }

    // ---- finishing

    void leftovers_and_shared_files()
    {
        // Only 17.jpg, 18.jpg and copy1.jpg are leftovers. Book names, a book's end, shared
        // spreads and the common end file have a place in the print run, notes.txt is no photo and
        // 5.jpg is a folder.
        work(split("001-00.jpg 001-01.jpg 001-end.jpg 002-00.jpg 003-00.jpg 000-03.jpg 000-04.JPG end.jpeg copy1.jpg "
                   "17.jpg 18.jpg notes.txt 5.jpg/"));
        QStringList found = names_of(bf::leftovers(_work));
        found.sort();
        QCOMPARE(found, split("17.jpg 18.jpg copy1.jpg"));

        // 17.jpg became a cover; copy1 and 18 were never renamed.
        rn::RenameState state;
        // The state records that 17.jpg has been renamed, so only two of the three leftovers count
        // as unrenamed.
        state.set_renamed("17.jpg", "001-00.jpg");
        QCOMPARE(bf::count_unrenamed(_work, state), std::size_t(2));

        const bf::SharedFiles shared = bf::shared_files(_work);
        QCOMPARE(shared.shared, 2);
        QVERIFY(shared.has_end);
        // Two shared spreads plus the end file make three files per book, so three books need 3 *
        // 3 = 9 copies.
        QCOMPARE(shared.copies_for(3), std::int64_t(9));

        // Removal goes by name and not by the rename state, so 17.jpg is deleted too and the count
        // is 3, not 2.
        QCOMPARE(bf::remove_leftovers(_work), 3);
        QCOMPARE(names_in(_work), split("000-03.jpg 000-04.JPG 001-00.jpg 001-01.jpg 001-end.jpg 002-00.jpg "
                                        "003-00.jpg 5.jpg end.jpeg notes.txt"));
        QVERIFY(bf::leftovers(_work / "missing").empty());
    }

    // The data folder may itself be a link (moved to another drive): the
    // walks below it clone, take back, remove and rename as before.
    void walks_below_a_data_folder_that_is_a_link()
    {
        const fs::path data = _home->data_dir();
        const fs::path real = _home->path() / "elsewhere";
        // Moves the data folder away and puts a link in its place. _work keeps its old path and
        // now passes through the link, while the checks list the real folder.
        fs::rename(data, real);
        fs::create_directory_symlink(real, data);
        work(split("001-00.jpg 001-01.jpg 17.jpg"));
        rn::RenameState state;
        QCOMPARE(bf::clone_book(state, _work, 1).files.size(), std::size_t(2));
        QCOMPARE(names_in(real / "_work" / "books"), split("001-00.jpg 001-01.jpg 002-00.jpg 002-01.jpg 17.jpg"));
        QVERIFY(bf::undo_last_clone(state));
        QCOMPARE(bf::remove_leftovers(_work), 1);
        // With the clone undone and 17.jpg removed, the two files of book 001 are left, and they
        // become 1.jpg and 2.jpg.
        QCOMPARE(rn::prepare_folder(_work), 2);
        QCOMPARE(names_in(real / "_work" / "books"), split("1.jpg 2.jpg"));
    }

    void shared_files_of_an_end_vignette_only()
    {
        work(split("001-00.jpg end.jpg"));
        const bf::SharedFiles shared = bf::shared_files(_work);
        // No shared spreads and one end file: one copy per book, so 5 for five books.
        QCOMPARE(shared.copies_for(5), std::int64_t(5));
        QVERIFY(!shared.empty());
        fs::remove(_work / "end.jpg");
        QVERIFY(bf::shared_files(_work).empty());
    }

    // ---- intake

    void copy_photos_keeps_metadata_and_names_a_failure()
    {
        for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
            make(_src, name);
        ::chmod((_src / "a.jpg").c_str(), 0640);
        // a.jpg is picked twice; the first one stays in its place and the repeat is dropped.
        const std::vector<fs::path> picked =
            bf::distinct_names({_src / "a.jpg", _src / "b.jpg", _src / "a.jpg", _src / "c.jpg"});
        QCOMPARE(names_of(picked), split("a.jpg b.jpg c.jpg"));

        // The hook gets the target path, and returning false makes that copy fail.
        files::set_copy_fault_hook([](const fs::path& target) { return target.filename() != "b.jpg"; });
        int copied = 0;
        try {
            bf::copy_photos(picked, _work, [&] { ++copied; });
            QFAIL("the copy of b.jpg must fail");
        } catch (const std::runtime_error& e) {
            // Only the start is compared, because the text after the colon gives the reason for
            // the failure.
            QVERIFY2(QString::fromUtf8(e.what()).startsWith(QStringLiteral("Не удалось скопировать файл b.jpg: ")),
                     e.what());
        }
        // The callback ran for a.jpg alone. b.jpg failed without leaving a partial file, and c.jpg
        // was not tried after it.
        QCOMPARE(copied, 1);
        QCOMPARE(names_in(_work), split("a.jpg"));
        QCOMPARE(fs::status(_work / "a.jpg").permissions(), fs::status(_src / "a.jpg").permissions());
        QCOMPARE(names_in(_src), split("a.jpg b.jpg c.jpg"));
    }

    void copy_photos_stops_when_asked()
    {
        for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
            make(_src, name);
        int asked = 0;
        // The question is asked before each copy: the first two answers are no and the third is
        // yes, so c.jpg is left out. Stopping this way throws nothing, and an empty progress
        // callback is accepted.
        bf::copy_photos({_src / "a.jpg", _src / "b.jpg", _src / "c.jpg"}, _work, {}, [&] { return ++asked > 2; });
        QCOMPARE(names_in(_work), split("a.jpg b.jpg"));
    }

    void refill_only_without_photos()
    {
        QVERIFY(bf::needs_refill(_work / "missing"));
        QVERIFY(bf::needs_refill(_work));
        // The second name ends in .jpg, but its leading dot keeps it from counting as a photo.
        work(split("notes.txt ._1.jpg"));
        QVERIFY(bf::needs_refill(_work));
        work(split("1.jpg"));
        QVERIFY(!bf::needs_refill(_work));
    }

    void batch_size_data()
    {
        QTest::addColumn<QStringList>("entries"); // "name/": a folder, "name@": a link that leads nowhere
        QTest::addColumn<qint64>("size");         // -1: unknown
        // A file's size is the length of its name: 1.jpg has 5 bytes and 22.jpg has 6, which makes
        // 11. The 9 bytes of notes.txt are not added.
        QTest::newRow("photos summed, others left out") << split("1.jpg 22.jpg notes.txt") << qint64(11);
        QTest::newRow("a photo gone since it was listed") << split("1.jpg gone.jpg") << qint64(-1);
        QTest::newRow("a folder named like a photo") << split("1.jpg album.jpg/") << qint64(-1);
        QTest::newRow("a link that leads nowhere") << split("1.jpg dead.jpg@") << qint64(-1);
    }

    // A photo that cannot be measured never lets the order limit pass on too small a size.
    void batch_size()
    {
        QFETCH(QStringList, entries);
        QFETCH(qint64, size);
        std::vector<fs::path> listed;
        for (const QString& entry : entries) {
            if (entry.endsWith('@'))
                fs::create_symlink(_src / "nowhere.jpg", _src / entry.chopped(1).toStdString());
            else if (entry != "gone.jpg")
                make(_src, entry);
            // The trailing mark only tells the test what to create, so it is cut off before the
            // path is listed.
            listed.push_back(_src /
                             (entry.endsWith('/') || entry.endsWith('@') ? entry.chopped(1) : entry).toStdString());
        }
        const std::optional<std::uint64_t> measured = bf::photos_size(listed);
        // An empty optional is shown as -1, which no real sum can equal.
        QCOMPARE(measured ? qint64(*measured) : qint64(-1), size);
    }
};

// Runs the slots with a core application and no display. The moc file is included because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestBookFolder)
#include "test_book_folder.moc"
