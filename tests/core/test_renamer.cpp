/*
 * Checks the renaming of photos into the numbered pages of a print run: covers, spreads, shared
 * pages and the end vignette, with undo, cover duplicates and the finishing step that gives the
 * shared pages to each book. The steps copy files into a working folder and record what they did
 * in a RenameState, so most tests look at both, often by comparing a snapshot of the folder and a
 * copy of the state taken before and after. Each test gets a fresh temporary home with a working
 * folder and a photographer's folder beside it. Copy errors are provoked through a process-wide
 * hook that cleanup() removes. The last test plays a whole run through these steps in order.
 */
#include <QtTest>

#include <map>
#include <regex>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/file_ops.h"
#include "core/paths.h"
#include "core/renamer.h"
#include "temp_home.h"

namespace fs = std::filesystem;
namespace files = core::files;
namespace rn = core::renamer;
using core::Json;
using rn::ConflictError;
using rn::RenameError;
using rn::RenameState;

namespace {

// Bytes, mode and times of every entry of a folder (links as their target
// text, folders as "<dir>"): two snapshots compare equal when nothing changed.
struct Entry {
    std::string bytes;
    unsigned mode = 0;
    // Only the modification time is kept; the access time may move when the snapshot itself reads
    // the file.
    long mtime_sec = 0, mtime_nsec = 0;
    bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

// Looks at one level only and leaves out the folder's own entry, so a file made and deleted again
// in between leaves no difference. A missing folder gives an empty snapshot.
Snapshot snapshot(const fs::path& folder)
{
    Snapshot out;
    if (!fs::exists(folder))
        return out;
    for (const auto& e : fs::directory_iterator(folder)) {
        // lstat describes a link itself; stat would report the mode and times of the file it
        // points to.
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        Entry entry;
        entry.mode = st.st_mode;
        entry.mtime_sec = st.st_mtim.tv_sec;
        entry.mtime_nsec = st.st_mtim.tv_nsec;
        if (S_ISLNK(st.st_mode))
            entry.bytes = "-> " + fs::read_symlink(e.path()).string();
        else if (S_ISDIR(st.st_mode))
            entry.bytes = "<dir>";
        else
            entry.bytes = files::read_file(e.path()).value_or("<unreadable>");
        out[e.path().filename().string()] = entry;
    }
    return out;
}

// Sorted by character code, so expected lists must be written in that order: digits, then
// capitals, then small letters. Folders and links are listed too.
QStringList names(const fs::path& folder)
{
    QStringList out;
    for (const auto& [name, entry] : snapshot(folder))
        out << QString::fromStdString(name);
    out.sort();
    return out;
}

// Keeps the given order, unlike names(), because callers check the order in which paths were
// returned or recorded.
QStringList texts(const std::vector<fs::path>& paths)
{
    QStringList out;
    for (const auto& p : paths)
        out << QString::fromStdString(p.filename().string());
    return out;
}

// File names in these lists cannot contain a space. An empty text gives an empty list.
QStringList split(const char* list)
{
    return QString::fromUtf8(list).split(' ', Qt::SkipEmptyParts);
}

} // namespace

// A slot whose name ends in _data fills the rows for the slot of the same name. Qt runs init() and
// cleanup() around each row, so a row never sees the files of the row before it.
class TestRenamer final : public QObject {
    Q_OBJECT

private:
    // Held by pointer so that each test can get a new home and give it up in cleanup().
    std::unique_ptr<TempHome> _home;
    fs::path _work; // the print run's working folder, inside the data folder's _work
    fs::path _src;  // the photographer's own folder

    fs::path tmp() const { return _home->path(); }
    static void put(const fs::path& p, std::string_view bytes = "jpeg")
    {
        fs::create_directories(p.parent_path());
        files::write_file_in_place(p, bytes);
    }
    // A photo in the working folder (content = its name, so copies are traceable).
    fs::path work(const std::string& name)
    {
        put(_work / name, name);
        return _work / name;
    }
    // The same for the photographer's folder: the content equals the name, so a copy found later
    // tells which photo it came from.
    fs::path photo(const std::string& name)
    {
        put(_src / name, name);
        return _src / name;
    }
    // A failed read gives a marker text, so the comparison fails with a readable message instead
    // of an exception.
    static std::string content(const fs::path& p) { return files::read_file(p).value_or("<missing>"); }
    void fail_copy_to(const std::string& name)
    {
        // The hook returns false for the one target name that must fail. The name is captured by
        // value because the hook stays installed after this function returns.
        files::set_copy_fault_hook([name](const fs::path& t) { return t.filename() != name; });
    }

private Q_SLOTS:
    void init()
    {
        _home = std::make_unique<TempHome>();
        // The working folder has to lie inside the data folder: clearing, undo and the removal of
        // copies refuse or skip paths elsewhere.
        _work = _home->data_dir() / "_work" / "books";
        _src = tmp() / "photos";
        fs::create_directories(_work);
        fs::create_directories(_src);
    }
    void cleanup()
    {
        // Runs after a failed test as well. A hook left installed would make copies fail in the
        // tests that follow.
        files::set_copy_fault_hook({});
        _home.reset();
    }

    // ---- names and ordering -------------------------------------------------

    void photo_test_data()
    {
        // The text after the last dot decides, in any letter case, and there must be something
        // before that dot: ".jpg" alone is no photo.
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("photo");
        QTest::newRow("upper JPG") << "IMG_0001.JPG" << true;
        QTest::newRow("jpeg") << "a.jpeg" << true;
        QTest::newRow("mixed Jpeg") << "a.Jpeg" << true;
        QTest::newRow("companion file") << "._IMG_0001.jpg" << true;
        QTest::newRow("png") << "photo.png" << false;
        QTest::newRow("double suffix") << "photo.jpg.txt" << false;
        QTest::newRow("only the suffix") << ".jpg" << false;
        QTest::newRow("ends in a dot") << "photo.jpg." << false;
        QTest::newRow("no dot") << "jpg" << false;
    }
    void photo_test()
    {
        QFETCH(QString, name);
        QFETCH(bool, photo);
        // The path need not exist, since the name alone is judged.
        QCOMPARE(rn::is_valid_photo(fs::path("/some/folder") / name.toStdString()), photo);
    }

    // The fast matchers and the shared regular expressions give one answer.
    void name_classes_data()
    {
        // The second column spells out the expected class with its numbers: "renamed 12 34" is
        // book 12, spread 34. Book numbers take exactly three digits and spreads exactly two; book
        // 000 marks a shared page.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("cls");
        QTest::newRow("cover") << "001-00.jpg"
                               << "renamed 1 0";
        QTest::newRow("cover JPEG") << "001-00.JPEG"
                                    << "renamed 1 0";
        QTest::newRow("spread") << "012-34.jpg"
                                << "renamed 12 34";
        QTest::newRow("shared 00") << "000-00.jpg"
                                   << "general 0";
        QTest::newRow("shared") << "000-07.JpG"
                                << "general 7";
        QTest::newRow("end") << "END.JPG"
                             << "end";
        QTest::newRow("book end") << "004-End.jpeg"
                                  << "bookend 4";
        QTest::newRow("copy") << "Copy3.Jpeg"
                              << "copy 3";
        QTest::newRow("copy leading zeros") << "copy007.jpg"
                                            << "copy 7";
        QTest::newRow("short book") << "1-01.jpg"
                                    << "none";
        QTest::newRow("long book") << "0001-01.jpg"
                                   << "none";
        QTest::newRow("short spread") << "001-1.jpg"
                                      << "none";
        QTest::newRow("three-digit spread") << "001-100.jpg"
                                            << "none";
        QTest::newRow("png cover") << "001-00.png"
                                   << "none";
        QTest::newRow("copy without number") << "copy.jpg"
                                             << "none";
        QTest::newRow("end with prefix") << "theend.jpg"
                                         << "none";
    }
    void name_classes()
    {
        QFETCH(QString, name);
        QFETCH(QString, cls);
        std::string n = name.toStdString();
        QStringList got;
        // The shared form is asked first, so a book 000 name is reported as shared whether or not
        // the renamed matcher accepts it too.
        if (auto g = rn::match_general(n))
            got << QString("general %1").arg(*g);
        else if (auto r = rn::match_renamed(n))
            got << QString("renamed %1 %2").arg(r->book).arg(r->spread);
        // These checks are independent of each other, so a name taken by two matchers would show
        // up as two classes and fail the row.
        if (rn::match_end(n))
            got << "end";
        if (auto b = rn::match_book_end(n))
            got << QString("bookend %1").arg(*b);
        // The copy number comes back as text without leading zeros, not as an integer.
        if (auto c = rn::match_copy(n))
            got << QString("copy %1").arg(QString::fromStdString(*c));
        QCOMPARE(got.isEmpty() ? QString("none") : got.join(", "), cls);

        // Matchers and expressions must be changed together: a name accepted by only one of the
        // two fails here.
        QCOMPARE(std::regex_match(n, rn::RENAMED_RE), rn::match_renamed(n).has_value());
        QCOMPARE(std::regex_match(n, rn::GENERAL_RE), rn::match_general(n).has_value());
        QCOMPARE(std::regex_match(n, rn::END_RE), rn::match_end(n));
        QCOMPARE(std::regex_match(n, rn::BOOK_END_RE), rn::match_book_end(n).has_value());
        QCOMPARE(std::regex_match(n, rn::COPY_RE), rn::match_copy(n).has_value());
    }

    // The order column is -1 or 0 only, so a row names the earlier text first. The 25-digit rows
    // exceed what a 64-bit integer holds, so digit runs cannot be compared by converting them.
    // "photo1.jpg" comes before "photo.jpg" because its first piece "photo" is a prefix of the
    // other's "photo.jpg". Temporary names sort before letters, as the underscore has a lower code
    // than "a".
    void natural_order_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order"); // -1: a first, 0: equal
        QTest::newRow("numbers by value") << "IMG_2.jpg"
                                          << "IMG_10.jpg" << -1;
        QTest::newRow("empty first piece sorts first") << "10.jpg"
                                                       << "a.jpg" << -1;
        QTest::newRow("shorter text piece first") << "photo1.jpg"
                                                  << "photo.jpg" << -1;
        QTest::newRow("case folds") << "A.JPG"
                                    << "a.jpg" << 0;
        QTest::newRow("Cyrillic case folds") << "ФОТО_1.jpg"
                                             << "фото_01.jpg" << 0;
        QTest::newRow("leading zeros do not count") << "img_007.jpg"
                                                    << "IMG_7.jpg" << 0;
        QTest::newRow("25 digits by value") << "a1234567890123456789012346"
                                            << "a9999999999999999999999999" << -1;
        QTest::newRow("25 digits against a longer run") << "a9999999999999999999999999"
                                                        << "a10000000000000000000000000" << -1;
        QTest::newRow("character codes, no locale") << "Zebra"
                                                    << "ábc" << -1;
        QTest::newRow("prefix key sorts first") << "img"
                                                << "img2" << -1;
        QTest::newRow("temporary name after digits") << "9.jpg"
                                                     << "__tmp_prep_00001__.jpg" << -1;
        QTest::newRow("temporary name before letters") << "__tmp_prep_00001__.jpg"
                                                       << "a.jpg" << -1;
    }
    void natural_order()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        auto ka = rn::natural_key(a.toStdString());
        auto kb = rn::natural_key(b.toStdString());
        // Checks the ordering, the equality and natural_less against each other; a key type whose
        // operators disagree would break sorting.
        QCOMPARE((ka <=> kb) < 0, order < 0);
        QCOMPARE(ka == kb, order == 0);
        // No row expects b first, so the reverse comparison must be false throughout.
        QVERIFY(!(kb < ka));
        QCOMPARE(rn::natural_less(a.toStdString(), b.toStdString()), order < 0);
    }

    // Text pieces carry 1 and digit pieces 0. A name that starts with a digit gets an empty text
    // piece in front, so "10.JPG" becomes "", "10", ".jpg" and text is compared with text at the
    // same place in both keys.
    void natural_key_pieces()
    {
        auto key = rn::natural_key("10.JPG");
        QCOMPARE(key.pieces.size(), size_t(3));
        QCOMPARE(key.pieces[0], (rn::NaturalPiece{1, ""}));
        QCOMPARE(key.pieces[1], (rn::NaturalPiece{0, "10"}));
        QCOMPARE(key.pieces[2], (rn::NaturalPiece{1, ".jpg"}));
        auto empty = rn::natural_key("");
        QCOMPARE(empty.pieces.size(), size_t(1));
        QCOMPARE(empty.pieces[0], (rn::NaturalPiece{1, ""}));
    }

    // Covers and the book end come first, then the shared page, then spreads by spread number
    // before book: 001-01 and 003-01 precede 001-02. End pages follow, and the other names close
    // the list in natural order.
    void folder_order_is_page_by_page()
    {
        std::vector<fs::path> listing;
        for (const char* n :
             {"003-01.jpg", "001-02.jpg", "001-01.jpg", "002-00.jpg", "000-02.jpg", "end.jpg", "001-00.jpg",
              "copy10.jpg", "copy2.jpg", "IMG_5.jpg", "002-end.jpg", "001-01.jpeg", "END.JPEG", "abc.jpg"})
            listing.emplace_back(_work / n);
        // The sort must be stable: end.jpg and END.JPEG have equal keys and keep their listing
        // order, although natural order would put .jpeg before .jpg.
        std::stable_sort(listing.begin(), listing.end(), rn::sort_less);
        QCOMPARE(texts(listing),
                 split("001-00.jpg 002-00.jpg 002-end.jpg 000-02.jpg 001-01.jpg 001-01.jpeg 003-01.jpg 001-02.jpg "
                       "end.jpg END.JPEG abc.jpg copy2.jpg copy10.jpg IMG_5.jpg"));
        QCOMPARE(rn::sort_key("000-00.jpg").cls, 1);
    }

    // Shared pages, book ends and the end vignette count as renamed; numbered copies do not, and
    // neither does a folder that carries such a name.
    void renamed_files_in_folder_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("renamed");
        QTest::newRow("empty") << QStringList{} << false;
        QTest::newRow("unrenamed and copies") << split("1.jpg IMG_2.JPG copy1.jpg copy2.jpeg") << false;
        QTest::newRow("renamed-looking text file") << split("001-00.txt") << false;
        QTest::newRow("end only") << split("END.JPG") << true;
        QTest::newRow("shared spread") << split("a.jpg 000-03.jpg") << true;
        QTest::newRow("book end") << split("001-end.jpg") << true;
        QTest::newRow("renamed folder only") << split("001-00.jpg/") << false;
    }
    void renamed_files_in_folder()
    {
        QFETCH(QStringList, files);
        QFETCH(bool, renamed);
        for (const QString& f : files) {
            // A trailing slash in a row asks for a folder instead of a file.
            if (f.endsWith('/'))
                fs::create_directory(_work / f.chopped(1).toStdString());
            else
                work(f.toStdString());
        }
        QCOMPARE(rn::target_has_renamed_files(_work), renamed);
        // A missing folder is answered with false, not with an exception.
        QCOMPARE(rn::target_has_renamed_files(_work / "missing"), false);
    }

    void clear_target_folder_removes_links_not_their_targets()
    {
        photo("keep.jpg");
        work("001-00.jpg");
        fs::create_directories(_work / "sub");
        // The link leads to the photographer's folder from inside the tree being deleted;
        // following it would take keep.jpg away.
        fs::create_symlink(_src, _work / "sub" / "link");
        rn::clear_target_folder(_work);
        QVERIFY(!fs::exists(_work));
        QCOMPARE(names(_src), split("keep.jpg"));
        rn::clear_target_folder(_work); // missing: nothing happens
    }

    // Three ways to reach the photographer's folder: through a link placed next to the working
    // folder, directly, and by a path that starts inside the data folder but climbs out with "..".
    // A check of the path's beginning alone would let the last one pass.
    void clear_target_folder_refuses_links_and_outside_folders()
    {
        photo("keep.jpg");
        fs::path link = _work.parent_path() / "link";
        fs::create_directory_symlink(_src, link);
        QVERIFY_THROWS_EXCEPTION(RenameError, rn::clear_target_folder(link));
        QVERIFY_THROWS_EXCEPTION(RenameError, rn::clear_target_folder(_src));
        QVERIFY_THROWS_EXCEPTION(RenameError, rn::clear_target_folder(_work / ".." / ".." / ".." / ".." / "photos"));
        QCOMPARE(names(_src), split("keep.jpg"));
        QVERIFY(fs::is_symlink(link));
    }

    // ---- state and errors -----------------------------------------------------

    void fresh_state_stored_form()
    {
        // Compares the exact text, so renaming or reordering a key fails here. Unset paths are
        // stored as null, except the cover source, which is left out.
        QCOMPARE(core::dump_compact(RenameState().to_dict()),
                 std::string(R"({"book_counter":0,"spread_counter":0,"current_book":0,"history":[],)"
                             R"("last_renamed":null,"general_positions":[],"general_files":[],"end_file":null,)"
                             R"("renamed_map":{},"cover_duplicates":[],"cloned_books":[]})"));
        // Missing keys fall back to the defaults of a new state.
        QCOMPARE(RenameState::from_dict(Json::object()), RenameState());
    }

    // Fills the fields with values that differ from the defaults, so a field forgotten in to_dict
    // or from_dict breaks the final comparison.
    void state_round_trip_keeps_everything()
    {
        RenameState s;
        s.book_counter = 3;
        s.spread_counter = 2;
        s.current_book = 3;
        s.history = {{_src / "a.jpg", _work / "001-00.jpg"},
                     {_src / "Фото б.jpg", _work / "003-02.jpg"},
                     rn::HistoryEntry::marker()};
        s.last_renamed = _work / "003-02.jpg";
        s.general_positions = {2, 5};
        // Not sorted by number on purpose of the check: the order in which files were recorded
        // must survive storing, unlike the positions, which are kept ascending.
        s.general_files = {_work / "000-05.jpg", _work / "000-02.jpg"};
        s.end_file = _work / "end.jpg";
        // "z.jpg" goes in before "a.jpg" so that the check on the first stored key can tell
        // insertion order from alphabetical order.
        s.set_renamed("z.jpg", "001-00.jpg");
        s.set_renamed("a.jpg", "003-02.jpg");
        s.cover_duplicates = {_work / "copy1.jpg", _work / "copy2.jpg"};
        s.cover_source = _work / "cover.jpg";
        s.cloned_books = {rn::CloneRecord{1, 3, {"/w/003-00.jpg", "/w/003-01.jpg"}}};

        Json d = s.to_dict();
        QCOMPARE(d["history"][2], Json::parse(R"(["__DUPLICATE__", null])"));
        QCOMPARE(core::dump_compact(d["cloned_books"]),
                 std::string(R"([{"source_book":1,"new_book":3,"files":["/w/003-00.jpg","/w/003-01.jpg"]}])"));
        QCOMPARE(d["renamed_map"].begin().key(), std::string("z.jpg"));
        // Goes through the stored text and a parser, so the Cyrillic name with a space must
        // survive encoding as well.
        RenameState back = RenameState::from_dict(Json::parse(core::dump_stored(d)));
        QVERIFY(back == s);
        QVERIFY(back.history.back().is_duplicate_marker());
        // The key appears only when a cover source is set.
        QVERIFY(!RenameState().to_dict().contains("cover_source"));
    }

    // An empty text reads like null, both for a single path and inside a history pair. Whatever
    // follows the duplicate marker is dropped, and unknown keys are ignored.
    void state_reading_rules()
    {
        auto s = RenameState::from_dict(Json::parse(
            R"({"last_renamed": "", "end_file": null, "history": [["", "/w/001-00.jpg"], ["__DUPLICATE__", "x"]],
                "unknown": 1})"));
        QVERIFY(!s.last_renamed && !s.end_file);
        QVERIFY(!s.history[0].first);
        QCOMPARE(s.history[0].second->string(), std::string("/w/001-00.jpg"));
        QVERIFY(s.history[1].is_duplicate_marker() && !s.history[1].second);

        // A clone record without its number: the undo keeps the counter.
        s = RenameState::from_dict(Json::parse(R"({"cloned_books": [{"source_book": 2, "files": []}]})"));
        // The absent number reads as 0.
        QVERIFY((s.cloned_books == std::vector<rn::CloneRecord>{{2, 0, {}}}));
    }

    // A missing key is accepted, but a present one of the wrong type is refused and not converted:
    // "2" is no counter and null is no history. Null stays valid for single paths such as
    // end_file.
    void broken_stored_state_is_refused_data()
    {
        QTest::addColumn<QString>("json");
        QTest::newRow("history element of three") << R"({"history": [["a", "b", "c"]]})";
        QTest::newRow("history element not a list") << R"({"history": ["a"]})";
        QTest::newRow("null history") << R"({"history": null})";
        QTest::newRow("null renamed_map") << R"({"renamed_map": null})";
        QTest::newRow("number as a path") << R"({"last_renamed": 5})";
        QTest::newRow("number in general_files") << R"({"general_files": [5]})";
        QTest::newRow("text counter") << R"({"book_counter": "2"})";
        QTest::newRow("clone record not a map") << R"({"cloned_books": [1]})";
        QTest::newRow("clone files not a list") << R"({"cloned_books": [{"new_book": 2, "files": 5}]})";
        QTest::newRow("clone number as text") << R"({"cloned_books": [{"new_book": "2"}]})";
        QTest::newRow("not an object") << R"([1])";
    }
    void broken_stored_state_is_refused()
    {
        QFETCH(QString, json);
        // The rows are valid JSON, so the exception has to come from from_dict and must be a
        // RenameError, not an error type of the JSON library.
        QVERIFY_THROWS_EXCEPTION(RenameError, RenameState::from_dict(Json::parse(json.toStdString())));
    }

    // The message shows only the file name while the full path stays in the path field.
    // ConflictError is also a RenameError, so a handler for conflicts has to stand before one for
    // the base class.
    void conflict_error_names_the_file()
    {
        ConflictError e("/x/y/002-03.jpg");
        QCOMPARE(std::string(e.what()), std::string("Файл 002-03.jpg уже существует"));
        QCOMPARE(e.path, fs::path("/x/y/002-03.jpg"));
        const RenameError& base = e;
        QCOMPARE(std::string(base.what()), std::string(e.what()));
    }

    // ---- copy-rename and preparation ----------------------------------------------

    void copy_and_rename_never_overwrites()
    {
        fs::path src = photo("a.jpg");
        ::chmod(src.c_str(), 0640);
        // The copy must take over the 0640 set above, which is compared with the source further
        // down.
        fs::path made = rn::copy_and_rename(src, _work, "001-00.jpg");
        QCOMPARE(made, _work / "001-00.jpg");
        QCOMPARE(content(made), std::string("a.jpg"));
        QCOMPARE(fs::status(made).permissions(), fs::status(src).permissions());
        QCOMPARE(content(src), std::string("a.jpg"));

        // The name is taken by a file with other content, so an overwrite would be visible in the
        // last check.
        put(_work / "001-01.jpg", "old");
        try {
            rn::copy_and_rename(src, _work, "001-01.jpg");
            // QFAIL returns from the slot and throws nothing, so the handler below cannot swallow
            // it.
            QFAIL("a taken name must raise ConflictError");
        } catch (const ConflictError& e) {
            QCOMPARE(e.path, _work / "001-01.jpg");
        }
        QCOMPARE(content(_work / "001-01.jpg"), std::string("old"));
    }

    // Natural order ignoring case is img_1, IMG_2, IMG_10, which become 1.jpeg, 2.jpg and 3.jpg:
    // the suffix is lower-cased but jpeg is not turned into jpg. The text file keeps its name.
    void prepare_numbers_in_natural_order()
    {
        work("IMG_2.JPG");
        work("IMG_10.jpg");
        work("img_1.jpeg");
        work("notes.txt");
        std::vector<std::pair<int, int>> calls;
        int n = rn::prepare_folder(_work, [&](int done, int total) { calls.emplace_back(done, total); });
        QCOMPARE(n, 3);
        QCOMPARE(names(_work), split("1.jpeg 2.jpg 3.jpg notes.txt"));
        QCOMPARE(content(_work / "1.jpeg"), std::string("img_1.jpeg"));
        QCOMPARE(content(_work / "2.jpg"), std::string("IMG_2.JPG"));
        QCOMPARE(content(_work / "3.jpg"), std::string("IMG_10.jpg"));
        // Progress comes once per photo and counts from 1 up to the total, even though photos pass
        // through temporary names.
        QVERIFY((calls == std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
    }

    // Twelve photos are needed to tell the orders apart: sorted as text, 10.jpg would come before
    // 2.jpg and the contents would change places.
    void prepare_keeps_an_already_prepared_folder()
    {
        for (int i = 1; i <= 12; ++i)
            work(std::to_string(i) + ".jpg");
        QCOMPARE(rn::prepare_folder(_work), 12);
        Snapshot after = snapshot(_work);
        QCOMPARE(int(after.size()), 12);
        for (int i = 1; i <= 12; ++i)
            QCOMPARE(after[std::to_string(i) + ".jpg"].bytes, std::to_string(i) + ".jpg");
    }

    void prepare_without_photos_does_nothing()
    {
        work("notes.txt");
        // A folder with a photo's suffix is not counted or renumbered.
        fs::create_directory(_work / "sub.jpg");
        bool called = false;
        QCOMPARE(rn::prepare_folder(_work, [&](int, int) { called = true; }), 0);
        QVERIFY(!called);
        QCOMPARE(names(_work), split("notes.txt sub.jpg"));
    }

    // An interrupted preparation left a photo under the temporary name that
    // another photo now needs: both photos keep their content.
    void prepare_never_deletes_a_temporary_name_holder()
    {
        work("1.jpg");
        work("__tmp_prep_00001__.jpg");
        work("__tmp_prep_00003__.jpg");
        // 1.jpg sorts first and would take the temporary number 00001, which is held by the second
        // photo. The three contents must end up in their sorted order under 1, 2 and 3.
        QCOMPARE(rn::prepare_folder(_work), 3);
        QCOMPARE(names(_work), split("1.jpg 2.jpg 3.jpg"));
        QCOMPARE(content(_work / "1.jpg"), std::string("1.jpg"));
        QCOMPARE(content(_work / "2.jpg"), std::string("__tmp_prep_00001__.jpg"));
        QCOMPARE(content(_work / "3.jpg"), std::string("__tmp_prep_00003__.jpg"));
    }

    void prepare_stops_at_a_folder_on_a_final_name()
    {
        work("b.jpg");
        // The folder stands where the only photo has to go, so the move from the temporary name to
        // the final one fails.
        fs::create_directories(_work / "1.jpg" / "inner");
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, rn::prepare_folder(_work));
        QVERIFY(fs::is_directory(_work / "1.jpg" / "inner"));
        // The photo is left under its temporary name with its content intact, not lost and not
        // moved back.
        QCOMPARE(content(_work / "__tmp_prep_00001__.jpg"), std::string("b.jpg"));
        // A later preparation takes the temporary name up again.
        fs::remove_all(_work / "1.jpg");
        QCOMPARE(rn::prepare_folder(_work), 1);
        QCOMPARE(names(_work), split("1.jpg"));
    }

    // ---- rename steps --------------------------------------------------------------------

    void first_cover()
    {
        // The first cover turns the counters from 0 to book 1, spread 0, and the copy is named
        // after both: 001-00. The suffix is lower-cased, and the photo itself stays where it was.
        RenameState s;
        fs::path src = photo("photo.JPG");
        QCOMPARE(rn::rename_cover(s, src, _work), _work / "001-00.jpg");
        QCOMPARE(s.book_counter, 1);
        QCOMPARE(s.current_book, 1);
        QCOMPARE(s.spread_counter, 0);
        QCOMPARE(s.history.size(), size_t(1));
        QCOMPARE(*s.history[0].first, src);
        QCOMPARE(*s.last_renamed, _work / "001-00.jpg");
        // The map is looked up by the file name of the photo, not by its full path.
        QCOMPARE(*s.renamed_name("photo.JPG"), std::string("001-00.jpg"));
        QCOMPARE(content(src), std::string("photo.JPG"));
    }

    // The position matters only to the "general" step; other rows leave it at 0. In the last row
    // both the type and the position are wrong, and the message about the type must win.
    void refused_steps_change_nothing_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("message");
        QTest::newRow("spread before cover") << "spread"
                                             << "a.jpg" << 0 << "Сначала отметьте обложку (Пробел)";
        QTest::newRow("cover of a png") << "cover"
                                        << "a.png" << 0 << "Файл a.png не JPG/JPEG";
        QTest::newRow("end of a png") << "end"
                                      << "a.png" << 0 << "Файл a.png не JPG/JPEG";
        QTest::newRow("position 0") << "general"
                                    << "a.jpg" << 0 << "Позиция должна быть от 1 до 99";
        QTest::newRow("position 100") << "general"
                                      << "a.jpg" << 100 << "Позиция должна быть от 1 до 99";
        QTest::newRow("photo checked first") << "general"
                                             << "a.tif" << 0 << "Файл a.tif не JPG/JPEG";
    }
    void refused_steps_change_nothing()
    {
        QFETCH(QString, step);
        QFETCH(QString, name);
        QFETCH(int, position);
        QFETCH(QString, message);
        RenameState s;
        fs::path src = photo(name.toStdString());
        try {
            if (step == "spread")
                rn::rename_spread(s, src, _work);
            else if (step == "cover")
                rn::rename_cover(s, src, _work);
            else if (step == "end")
                rn::rename_end(s, src, _work);
            else
                rn::rename_general(s, src, _work, position);
            QFAIL("the step must be refused");
        } catch (const RenameError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), message);
        }
        // A refusal has to come before the first change: the counters are untouched and no copy
        // was made.
        QVERIFY(s == RenameState());
        QVERIFY(names(_work).isEmpty());
    }

    // A book number has three digits, and a name such as 1000-00.jpg would no longer be recognised
    // as renamed. From counter 998 the next cover is 999 and is made; from 999 it would be 1000.
    // Two duplicates are allowed from 997, as 997 + 2 = 999, but not from 998.
    void book_numbers_stop_at_999_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<int>("books");
        QTest::addColumn<bool>("made");
        QTest::addColumn<QString>("message");
        const QString past = "Номер книги 1000 больше 999: в тираже не может быть больше 999 книг";
        QTest::newRow("cover 999 is made") << "cover" << 998 << true << "";
        QTest::newRow("cover 1000") << "cover" << 999 << false << past;
        QTest::newRow("spread of a stored book 1000") << "spread" << 1000 << false << past;
        QTest::newRow("duplicates up to 999 are made") << "duplicate" << 997 << true << "";
        QTest::newRow("duplicates past 999") << "duplicate" << 998 << false << past;
        QTest::newRow("finishing 1000 books") << "finish" << 1000 << false << past;
    }
    void book_numbers_stop_at_999()
    {
        QFETCH(QString, step);
        QFETCH(int, books);
        QFETCH(bool, made);
        QFETCH(QString, message);
        RenameState s;
        s.book_counter = books;
        s.current_book = books;
        // Gives the finishing step something to share; without it that step would be refused for
        // having no shared page, with another message.
        work("000-03.jpg");
        const fs::path src = photo("a.jpg");
        const RenameState before = s;
        const Snapshot folder = snapshot(_work);
        try {
            if (step == "cover")
                rn::rename_cover(s, src, _work);
            else if (step == "spread")
                rn::rename_spread(s, src, _work);
            else if (step == "duplicate")
                rn::duplicate_cover(s, src, _work, 2);
            else
                rn::copy_shared_to_all(_work, s);
            // Reaching this line means the step went through, which is right only for rows marked
            // as made.
            QVERIFY2(made, "the step must be refused");
        } catch (const RenameError& e) {
            QVERIFY2(!made, e.what());
            QCOMPARE(QString::fromUtf8(e.what()), message);
            QVERIFY(s == before);
            QCOMPARE(snapshot(_work), folder);
        }
        QVERIFY(names(_work).filter("1000").isEmpty());
        if (step == "cover" && made)
            QVERIFY(fs::exists(_work / "999-00.jpg"));
    }

    // The current book is 2. Spread 01 is free; then 02 is shared and 03 already exists for this
    // book, so the next is 04, followed by 05.
    void spreads_skip_shared_positions_and_own_numbers()
    {
        RenameState s;
        rn::rename_cover(s, photo("a.jpg"), _work);
        rn::rename_cover(s, photo("b.jpg"), _work);
        work("000-02.jpg");
        work("002-03.jpg");
        work("001-01.jpg"); // another book's spread blocks nothing
        QCOMPARE(rn::rename_spread(s, photo("c.jpg"), _work).filename(), fs::path("002-01.jpg"));
        QCOMPARE(rn::rename_spread(s, photo("d.jpg"), _work).filename(), fs::path("002-04.jpg"));
        QCOMPARE(rn::rename_spread(s, photo("e.jpg"), _work).filename(), fs::path("002-05.jpg"));
        // The counter holds the last number given, not how many spreads were made: three spreads
        // leave it at 5.
        QCOMPARE(s.spread_counter, 5);
        QCOMPARE(s.book_counter, 2);
    }

    // Numbering goes on from the counter: with 5 the next spread is 06, although 01 to 05 are
    // absent from the folder. A current book of 0 is treated as book 1 and stored that way.
    void spreads_do_not_refill_gaps_and_default_to_book_one()
    {
        RenameState s;
        s.book_counter = 1;
        s.current_book = 0;
        s.spread_counter = 5;
        QCOMPARE(rn::rename_spread(s, photo("a.JPEG"), _work).filename(), fs::path("001-06.jpeg"));
        QCOMPARE(s.current_book, 1);
    }

    void spread_number_above_99_is_refused()
    {
        RenameState s;
        rn::rename_cover(s, photo("a.jpg"), _work);
        // The next candidate, 99, is taken by the shared page, so the search reaches 100, which
        // two digits cannot hold.
        s.spread_counter = 98;
        work("000-99.jpg");
        RenameState before = s;
        try {
            rn::rename_spread(s, photo("b.jpg"), _work);
            QFAIL("spread 100 must be refused");
        } catch (const RenameError& e) {
            QCOMPARE(std::string(e.what()),
                     std::string("В книге 001 больше нет свободных номеров разворотов (не более 99)"));
        }
        // The search must not leave its progress behind: the counter is still 98 after the
        // refusal.
        QVERIFY(s == before);
        QCOMPARE(names(_work), split("000-99.jpg 001-00.jpg"));
    }

    // Positions are kept ascending and without repeats, while the files stay in the order they
    // were made. Position 2 is used twice with different suffixes, so it appears once among the
    // positions and twice among the files.
    void shared_spreads_are_recorded_once_in_order()
    {
        RenameState s;
        rn::rename_general(s, photo("a.jpg"), _work, 7);
        rn::rename_general(s, photo("b.jpg"), _work, 2);
        rn::rename_general(s, photo("c.JPG"), _work, 5);
        rn::rename_general(s, photo("d.jpeg"), _work, 2); // same position, other suffix
        QVERIFY((s.general_positions == std::vector<std::int64_t>{2, 5, 7}));
        QCOMPARE(texts(s.general_files), split("000-07.jpg 000-02.jpg 000-05.jpg 000-02.jpeg"));
        // Here the whole name 000-07.jpg is taken, so the step is refused and the history keeps
        // its four entries.
        QVERIFY_THROWS_EXCEPTION(ConflictError, rn::rename_general(s, photo("e.jpg"), _work, 7));
        QCOMPARE(s.history.size(), size_t(4));

        QCOMPARE(rn::rename_end(s, photo("f.JPG"), _work), _work / "end.jpg");
        QCOMPARE(*s.end_file, _work / "end.jpg");
        QVERIFY_THROWS_EXCEPTION(ConflictError, rn::rename_end(s, photo("g.jpg"), _work));
        QCOMPARE(*s.end_file, _work / "end.jpg");
        // Shared pages and the end vignette belong to no book, so they work before the first cover
        // and start no book.
        QCOMPARE(s.book_counter, 0);
    }

    // A name conflict uses the number up; any other copy error gives it back.
    void failed_copies_and_counters_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("next");
        // The last column is the name the following attempt must get. After a conflict on 002-00
        // the cover moves on to 003-00; after a copy error 002-00 is tried again.
        QTest::newRow("cover, conflict") << "cover"
                                         << "conflict"
                                         << "003-00.jpg";
        QTest::newRow("cover, copy error") << "cover"
                                           << "fault"
                                           << "002-00.jpg";
        QTest::newRow("spread, conflict") << "spread"
                                          << "conflict"
                                          << "001-03.jpg";
        QTest::newRow("spread, copy error") << "spread"
                                            << "fault"
                                            << "001-02.jpg";
    }
    void failed_copies_and_counters()
    {
        QFETCH(QString, step);
        QFETCH(QString, failure);
        QFETCH(QString, next);
        RenameState s;
        rn::rename_cover(s, photo("a.jpg"), _work);
        rn::rename_spread(s, photo("b.jpg"), _work);
        // The name the second attempt will choose: the cover of book 2, or spread 2 of book 1.
        const std::string failing = step == "cover" ? "002-00.jpg" : "001-02.jpg";
        if (failure == "conflict") {
            // A folder does not count as a used spread number, so the step still picks this name
            // and runs into it when copying. A file there would simply be skipped.
            fs::create_directory(_work / failing); // a folder standing where the copy must go
        } else {
            fail_copy_to(failing);
        }
        RenameState before = s;
        Snapshot folder = snapshot(_work);
        auto run = [&](const fs::path& src) {
            return step == "cover" ? rn::rename_cover(s, src, _work) : rn::rename_spread(s, src, _work);
        };
        if (failure == "conflict")
            QVERIFY_THROWS_EXCEPTION(ConflictError, run(photo("c.jpg")));
        else
            QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, run(photo("c.jpg")));
        // In both cases the records of finished steps stay as they were; only the counters may
        // move, and only after a conflict.
        QVERIFY(s.history == before.history && s.renamed_map == before.renamed_map &&
                s.last_renamed == before.last_renamed);
        QCOMPARE(snapshot(_work), folder);
        if (failure == "fault")
            QVERIFY(s == before);
        // With the hook gone the same copy can succeed. In the conflict rows the folder stays in
        // the way, and the new number avoids it.
        files::set_copy_fault_hook({});
        QCOMPARE(run(photo("d.jpg")).filename().string(), next.toStdString());
    }

    // ---- undo -------------------------------------------------------------------------------

    void undo_of_the_first_cover()
    {
        // Undo returns the original photo's path, and last_renamed then points at that photo, as
        // its copy is gone. With an empty history a further undo returns nothing.
        RenameState s;
        fs::path src = photo("a.jpg");
        rn::rename_cover(s, src, _work);
        QCOMPARE(*rn::undo_last(s), src);
        QVERIFY(names(_work).isEmpty());
        QCOMPARE(s.book_counter, 0);
        QCOMPARE(s.current_book, 0);
        QCOMPARE(s.spread_counter, 0);
        QVERIFY(s.history.empty());
        QVERIFY(!s.renamed_name("a.jpg"));
        QCOMPARE(*s.last_renamed, src);
        QVERIFY(!rn::undo_last(s));
    }

    // Each row starts from book 3, current book 3, spread 7, shared position 5 and an end file.
    // The copy's name decides what is taken back: 003-00 lowers both book numbers to 2 and sets
    // the spread to 0, while 002-04 makes book 2 current with spread 3 and leaves the count of
    // books. Names of other kinds change no counter.
    void undo_rolls_back_by_the_copy_name_data()
    {
        QTest::addColumn<QString>("copy");
        QTest::addColumn<QString>("expected"); // book current spread | positions | files | end
        QTest::newRow("cover 003") << "003-00.jpg"
                                   << "2 2 0 | 5 | 000-05.jpg | end";
        QTest::newRow("spread 002-04") << "002-04.jpg"
                                       << "3 2 3 | 5 | 000-05.jpg | end";
        QTest::newRow("shared 000-05") << "000-05.jpg"
                                       << "3 3 7 |  |  | end";
        QTest::newRow("end") << "end.jpg"
                             << "3 3 7 | 5 | 000-05.jpg | none";
        QTest::newRow("book end") << "002-end.jpg"
                                  << "3 3 7 | 5 | 000-05.jpg | end";
        QTest::newRow("other name") << "copy1.jpg"
                                    << "3 3 7 | 5 | 000-05.jpg | end";
    }
    void undo_rolls_back_by_the_copy_name()
    {
        QFETCH(QString, copy);
        QFETCH(QString, expected);
        RenameState s;
        s.book_counter = 3;
        s.current_book = 3;
        s.spread_counter = 7;
        s.general_positions = {5};
        s.general_files = {_work / "000-05.jpg"};
        s.end_file = _work / "end.jpg";
        fs::path src = photo("a.jpg");
        fs::path made = work(copy.toStdString());
        // The history entry is written by hand, so the result depends on the name of the copy and
        // not on how the state came about.
        s.history.push_back({src, made});
        s.set_renamed("a.jpg", copy.toStdString());
        QCOMPARE(*rn::undo_last(s), src);
        QVERIFY(!fs::exists(made));
        QVERIFY(s.renamed_map.empty());
        QString got = QString("%1 %2 %3 | %4 | %5 | %6")
                          .arg(s.book_counter)
                          .arg(s.current_book)
                          .arg(s.spread_counter)
                          .arg(s.general_positions.empty() ? "" : QString::number(s.general_positions[0]))
                          .arg(texts(s.general_files).join(","))
                          .arg(s.end_file ? "end" : "none");
        // Empty fields leave double spaces in the built text; simplified() evens them out on both
        // sides.
        QCOMPARE(got.simplified(), expected.simplified());
    }

    void undo_of_a_spread_gives_its_number_again()
    {
        RenameState s;
        rn::rename_cover(s, photo("a.jpg"), _work);
        rn::rename_cover(s, photo("b.jpg"), _work);
        for (const char* n : {"c.jpg", "d.jpg", "e.jpg", "f.jpg"})
            rn::rename_spread(s, photo(n), _work);
        // Takes back 002-04 and sets the counter to 3, so the next spread gets 04 again.
        rn::undo_last(s);
        QCOMPARE(s.spread_counter, 3);
        QCOMPARE(rn::rename_spread(s, photo("g.jpg"), _work).filename(), fs::path("002-04.jpg"));
    }

    // The marker stands for a set of cover copies, not for a single file. Undo drops it and
    // returns nothing, but the copies and their record stay; removing them is the work of
    // remove_cover_duplicates.
    void undo_of_the_marker_and_of_a_twice_renamed_photo()
    {
        RenameState s;
        s.history.push_back(rn::HistoryEntry::marker());
        s.cover_duplicates = {work("copy1.jpg")};
        QVERIFY(!rn::undo_last(s));
        QVERIFY(s.history.empty());
        QCOMPARE(s.cover_duplicates.size(), size_t(1));
        QVERIFY(fs::exists(_work / "copy1.jpg"));

        fs::path src = photo("a.jpg");
        rn::rename_cover(s, src, _work);
        rn::rename_cover(s, src, _work);
        QCOMPARE(*s.renamed_name("a.jpg"), std::string("002-00.jpg"));
        rn::undo_last(s);
        // The map holds one name per photo. The second rename replaced the first entry, so undo
        // removes it altogether, even though 001-00.jpg still exists.
        QVERIFY(!s.renamed_name("a.jpg"));
        QCOMPARE(names(_work), split("001-00.jpg copy1.jpg"));
    }

    // A missing copy is no reason to refuse: there is nothing to delete, and the counters must
    // still go back.
    void undo_of_a_copy_already_gone_still_rolls_back()
    {
        RenameState s;
        rn::rename_cover(s, photo("a.jpg"), _work);
        fs::remove(_work / "001-00.jpg");
        QVERIFY(rn::undo_last(s));
        QCOMPARE(s.book_counter, 0);
    }

    // Stored copy paths that are no regular file of the working folder are
    // never deleted, and the undo does not pretend to have happened.
    void undo_refuses_what_it_cannot_delete_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a folder at the copy path") << "folder";
        QTest::newRow("a link at the copy path") << "link";
        QTest::newRow("a path outside the working folder") << "outside";
    }
    void undo_refuses_what_it_cannot_delete()
    {
        QFETCH(QString, kind);
        RenameState s;
        rn::rename_cover(s, photo("a.jpg"), _work);
        fs::path copy = _work / "001-00.jpg";
        // The real copy is removed first, so that something else can stand at the path recorded in
        // the history.
        fs::remove(copy);
        if (kind == "folder") {
            fs::create_directories(copy / "inner");
        } else if (kind == "link") {
            fs::create_symlink(_src / "a.jpg", copy);
        } else {
            // The history is pointed at a file in the photographer's folder, as a damaged or
            // foreign stored state could do. Its name looks like a regular copy, so only its place
            // can give it away.
            copy = photo("001-00.jpg");
            s.history.back().second = copy;
        }
        RenameState before = s;
        Snapshot src_before = snapshot(_src);
        QVERIFY_THROWS_EXCEPTION(RenameError, rn::undo_last(s));
        QVERIFY(s == before);
        // symlink_status looks at the link itself, so the check does not depend on the link's
        // target.
        QVERIFY(fs::exists(fs::symlink_status(copy)));
        QCOMPARE(snapshot(_src), src_before);
    }

    // ---- finishing --------------------------------------------------------------------------

    void finishing_refusals_data()
    {
        // Ordinary spreads, numbered copies and book ends are not shared pages, so the second row
        // has nothing to hand out. In the third, book 1 already ends at 99 and the vignette would
        // need 100.
        QTest::addColumn<int>("books");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("message");
        QTest::newRow("no book") << 0 << split("000-01.jpg end.jpg") << "Нет ни одной книги";
        QTest::newRow("nothing shared") << 2 << split("001-00.jpg 001-01.jpg copy1.jpg 001-end.jpg")
                                        << "Нет общих разворотов и виньетки";
        QTest::newRow("end vignette beyond 99")
            << 1 << split("001-99.jpg end.jpg")
            << "В книге 001 нет свободного номера разворота для виньетки (не более 99)";
    }
    void finishing_refusals()
    {
        QFETCH(int, books);
        QFETCH(QStringList, files);
        QFETCH(QString, message);
        for (const QString& f : files)
            work(f.toStdString());
        RenameState s;
        s.book_counter = books;
        RenameState before = s;
        Snapshot folder = snapshot(_work);
        try {
            rn::copy_shared_to_all(_work, s);
            QFAIL("finishing must be refused");
        } catch (const RenameError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), message);
        }
        // The refusal must be found before the first copy is written, so folder and state are
        // compared as a whole.
        QVERIFY(s == before);
        QCOMPARE(snapshot(_work), folder);
    }

    // Shared pages keep their position in every book. The end vignette takes the first number
    // after the book's own last spread that no shared page uses.
    void finishing_places_shared_pages_data()
    {
        QTest::addColumn<int>("books");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("made");
        // Book 1 ends at 05 and gets 06, book 2 has no spreads and gets 01, and book 3 has only 07
        // and gets 08: gaps before the last spread are not filled.
        QTest::newRow("end vignette after each book's spreads")
            << 3 << split("001-01.jpg 001-02.jpg 001-03.jpg 001-04.jpg 001-05.jpg 003-07.jpg end.jpg")
            << split("001-06.jpg 002-01.jpg 003-08.jpg");
        // The own spreads end at 02, and 03 and 04 are shared, so the vignette lands on 05.
        QTest::newRow("end vignette skips shared positions")
            << 1 << split("001-00.jpg 001-01.jpg 001-02.jpg 000-03.jpg 000-04.jpg end.jpg")
            << split("001-03.jpg 001-04.jpg 001-05.jpg");
        // The vignette takes 03 and does not wait for the shared page at 10, which therefore
        // follows it in the book.
        QTest::newRow("shared spread beyond the end vignette")
            << 1 << split("001-01.jpg 001-02.jpg 000-10.jpg end.jpg") << split("001-03.jpg 001-10.jpg");
        QTest::newRow("suffixes lower-cased")
            << 2 << split("000-02.JPEG END.JPG") << split("001-01.jpg 001-02.jpeg 002-01.jpg 002-02.jpeg");
        QTest::newRow("copies and book ends left alone")
            << 1 << split("000-01.jpg copy1.jpg 001-end.jpg") << split("001-01.jpg");
    }
    void finishing_places_shared_pages()
    {
        QFETCH(int, books);
        QFETCH(QStringList, files);
        QFETCH(QStringList, made);
        QStringList expected;
        for (const QString& f : files) {
            work(f.toStdString());
            // Shared pages and the end vignette are removed once each book has its copy, so they
            // are missing from the expected list; the other files stay.
            if (!rn::match_general(f.toStdString()) && !rn::match_end(f.toStdString()))
                expected << f;
        }
        expected << made;
        expected.sort();
        RenameState s;
        s.book_counter = books;
        // The records do not match the files of most rows. The copies must follow from the
        // folder's content and the book counter, and the stale records must still be emptied.
        s.history.push_back({_src / "x.jpg", _work / "001-01.jpg"});
        s.general_positions = {3};
        s.general_files = {_work / "000-03.jpg"};
        s.end_file = _work / "end.jpg";
        s.set_renamed("x.jpg", "001-01.jpg");
        std::vector<std::pair<int, int>> calls;
        rn::copy_shared_to_all(_work, s, [&](int done, int total) { calls.emplace_back(done, total); });
        QCOMPARE(names(_work), expected);
        // Progress is reported once per copy, and the last report has done equal to total.
        QCOMPARE(int(calls.size()), int(made.size()));
        QVERIFY((calls.back() == std::pair<int, int>{int(made.size()), int(made.size())}));
        QVERIFY(s.history.empty() && s.general_files.empty() && s.general_positions.empty() && !s.end_file);
        // The book count and the map of renamed photos outlive the finishing, while the history is
        // emptied and leaves nothing to undo.
        QCOMPARE(s.book_counter, books);
        QCOMPARE(*s.renamed_name("x.jpg"), std::string("001-01.jpg"));
    }

    void finishing_copies_keep_content_and_times()
    {
        fs::path shared = work("000-01.jpg");
        // The first element is the access time, the second the modification time. The 500
        // nanoseconds show whether a copy keeps more than whole seconds.
        struct timespec times[2] = {{1000000000, 0}, {1100000000, 500}};
        ::utimensat(AT_FDCWD, shared.c_str(), times, 0);
        // Taken before finishing, because the shared file is deleted by it and could not be
        // compared afterwards.
        Entry original = snapshot(_work)["000-01.jpg"];
        RenameState s;
        s.book_counter = 2;
        rn::copy_shared_to_all(_work, s);
        Snapshot after = snapshot(_work);
        QVERIFY(after["001-01.jpg"] == original);
        QVERIFY(after["002-01.jpg"] == original);
    }

    // Any failure in the copy phase leaves the folder and the state exactly
    // as they were; the last copy is the one that fails.
    void finishing_rolls_back_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("a folder at the last copy's name") << "folder";
        QTest::newRow("copy error at the last copy") << "fault";
        QTest::newRow("progress callback raises at the last copy") << "callback";
        // Its target in book 1 would be 001-00.jpg, which exists already.
        QTest::newRow("shared 000-00 meets a cover") << "cover";
    }
    // Three books with two shared pages and a vignette need 3 * 3 = 9 copies. Book 3 has no
    // spreads, so its vignette becomes 003-01.jpg and comes last, when eight copies have to be
    // taken back.
    void finishing_rolls_back()
    {
        QFETCH(QString, failure);
        for (const char* n : {"001-00.jpg", "001-01.jpg", "002-00.jpg", "000-02.jpg", "000-03.jpg", "end.jpg"})
            work(n);
        RenameState s;
        s.book_counter = 3;
        s.history.push_back({_src / "x.jpg", _work / "001-01.jpg"});
        s.end_file = _work / "end.jpg";
        if (failure == "folder")
            fs::create_directory(_work / "003-01.jpg"); // book 3's end vignette, the last copy
        else if (failure == "fault")
            fail_copy_to("003-01.jpg");
        else if (failure == "cover")
            work("000-00.jpg");
        RenameState before = s;
        Snapshot folder = snapshot(_work);
        int calls = 0;
        // Throwing on the last report tests the latest possible moment: the copies are complete,
        // but the shared originals must not be deleted yet.
        rn::ProgressCallback progress = [&](int done, int total) {
            ++calls;
            if (failure == "callback" && done == total)
                throw std::runtime_error("cancelled");
        };
        bool thrown = false;
        // The order of the handlers matters: filesystem_error derives from runtime_error and would
        // otherwise end in the general handler.
        try {
            rn::copy_shared_to_all(_work, s, progress);
        } catch (const ConflictError& e) {
            thrown = failure == "folder" || failure == "cover";
            QCOMPARE(e.path, failure == "cover" ? _work / "001-00.jpg" : _work / "003-01.jpg");
        } catch (const fs::filesystem_error&) {
            thrown = failure == "fault";
        } catch (const std::runtime_error& e) {
            thrown = failure == "callback" && std::string(e.what()) == "cancelled";
        }
        QVERIFY(thrown);
        QVERIFY(s == before);
        // Equal snapshots mean that new copies are gone, the shared files are still there and no
        // modification time has changed.
        QCOMPARE(snapshot(_work), folder);
        if (failure == "callback")
            QCOMPARE(calls, 9);
    }

    // ---- cover duplicates --------------------------------------------------------------------

    void duplicate_count_limits_data()
    {
        // Both ends of the range 2 to 99 are accepted, and their neighbours are refused.
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("1") << 1 << false;
        QTest::newRow("2") << 2 << true;
        QTest::newRow("99") << 99 << true;
        QTest::newRow("100") << 100 << false;
    }
    void duplicate_count_limits()
    {
        QFETCH(int, count);
        QFETCH(bool, accepted);
        RenameState s;
        fs::path src = photo("IMG_7.jpg");
        if (accepted) {
            QCOMPARE(int(rn::duplicate_cover(s, src, _work, count).size()), count);
            // The source lies outside the working folder, so the folder holds the copies and
            // nothing else.
            QCOMPARE(names(_work).size(), count);
        } else {
            try {
                rn::duplicate_cover(s, src, _work, count);
                QFAIL("the count must be refused");
            } catch (const RenameError& e) {
                QCOMPARE(std::string(e.what()), std::string("Количество книг: от 2 до 99"));
            }
            QVERIFY(s == RenameState());
        }
    }

    // Copies are numbered from 1 and get a lower-case suffix, and a single marker is put in the
    // history for the whole set.
    void duplicate_from_outside_keeps_the_source()
    {
        RenameState s;
        fs::path src = photo("IMG_7.JPEG");
        auto copies = rn::duplicate_cover(s, src, _work, 3);
        QCOMPARE(texts(copies), split("copy1.jpeg copy2.jpeg copy3.jpeg"));
        QCOMPARE(texts(s.cover_duplicates), texts(copies));
        QVERIFY(s.history.back().is_duplicate_marker());
        QCOMPARE(content(_work / "copy3.jpeg"), std::string("IMG_7.JPEG"));
        QCOMPARE(names(_src), split("IMG_7.JPEG"));
        // Set only when the source was in the working folder and lost its name to copy1; here the
        // photo was merely copied.
        QVERIFY(!s.cover_source);
    }

    void duplicate_refusals()
    {
        RenameState s;
        try {
            // This path was never created, so the refusal concerns the missing file.
            rn::duplicate_cover(s, _src / "IMG_0007.jpg", _work, 3);
            QFAIL("a missing source must be refused");
        } catch (const RenameError& e) {
            QCOMPARE(std::string(e.what()), std::string("Файл IMG_0007.jpg не найден"));
        }
        // One copy is enough to refuse a new set, whatever its number and letter case; the message
        // gives how many were found.
        work("Copy3.JPG");
        try {
            rn::duplicate_cover(s, photo("a.jpg"), _work, 3);
            QFAIL("present copies must be refused");
        } catch (const RenameError& e) {
            QCOMPARE(
                std::string(e.what()),
                std::string("В папке уже есть 1 копий обложки. Откатите их (клавиша X) перед новым размножением."));
        }
        QVERIFY(s == RenameState());
    }

    // Sorted by number, so copy10 comes last. A name without a number and a folder named like a
    // copy are passed over, and no folder or a missing one gives an empty list.
    void existing_copies_in_natural_order()
    {
        work("copy10.jpg");
        work("copy2.jpg");
        work("copy1.jpg");
        work("copyx.jpg");
        fs::create_directory(_work / "copy3.jpg");
        QCOMPARE(texts(rn::find_existing_copies(_work)), split("copy1.jpg copy2.jpg copy10.jpg"));
        QVERIFY(rn::find_existing_copies(std::nullopt).empty());
        QVERIFY(rn::find_existing_copies(_work / "missing").empty());
    }

    // A failing copy (the last one) removes every copy again; where copy1 was
    // the renamed cover photo it gets its name back.
    void duplicate_rolls_back_data()
    {
        QTest::addColumn<bool>("inside");
        QTest::addColumn<QString>("failure");
        QTest::newRow("outside source, folder at copy4") << false << "folder";
        QTest::newRow("outside source, copy error at copy4") << false << "fault";
        QTest::newRow("inside source, folder at copy4") << true << "folder";
        QTest::newRow("inside source, copy error at copy4") << true << "fault";
    }
    // The first three copies succeed before copy4 fails, so there is something to take back. With
    // the source inside the folder, that includes turning copy1.jpg back into cover.jpg.
    void duplicate_rolls_back()
    {
        QFETCH(bool, inside);
        QFETCH(QString, failure);
        fs::path src = inside ? work("cover.jpg") : photo("cover.jpg");
        if (failure == "folder")
            fs::create_directory(_work / "copy4.jpg");
        else
            fail_copy_to("copy4.jpg");
        RenameState s;
        Snapshot folder = snapshot(_work);
        Snapshot sources = snapshot(_src);
        if (failure == "folder") {
            try {
                rn::duplicate_cover(s, src, _work, 4);
                QFAIL("copy4 is taken");
            } catch (const ConflictError& e) {
                QCOMPARE(e.path, _work / "copy4.jpg");
            }
        } else {
            QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, rn::duplicate_cover(s, src, _work, 4));
        }
        QVERIFY(s == RenameState());
        // The snapshot includes modification times, so a cover photo written anew instead of
        // renamed back would be noticed.
        QCOMPARE(snapshot(_work), folder);
        QCOMPARE(snapshot(_src), sources);
    }

    // A source inside the working folder becomes copy1 itself, which is why cover.jpg is gone
    // after duplicating. The state remembers its old name, and removing the copies uses it.
    void removing_copies_gives_the_cover_photo_its_name_back()
    {
        RenameState s;
        fs::path src = work("cover.jpg");
        rn::duplicate_cover(s, src, _work, 3);
        QCOMPARE(names(_work), split("copy1.jpg copy2.jpg copy3.jpg"));
        // Sent through the stored form, since the old name must still be known after the state is
        // saved and read again.
        RenameState restored = RenameState::from_dict(s.to_dict());
        // The copy that gets its old name back counts as removed too, so the result is 3 although
        // only two files were deleted.
        QCOMPARE(rn::remove_cover_duplicates(restored), 3);
        QCOMPARE(names(_work), split("cover.jpg"));
        QCOMPARE(content(src), std::string("cover.jpg"));
        QVERIFY(restored.cover_duplicates.empty() && restored.history.empty() && !restored.cover_source);
    }

    void removing_copies_counts_what_went()
    {
        RenameState s;
        rn::duplicate_cover(s, photo("a.jpg"), _work, 5);
        fs::remove(_work / "copy2.jpg");
        fs::remove(_work / "copy4.jpg");
        // Adds a step above the marker. This cover is a separate copy, so it survives the removal
        // of copy1.jpg.
        rn::rename_cover(s, _work / "copy1.jpg", _work);
        // Two of the five copies were deleted by hand, so three are left to remove. Missing ones
        // cause no error, and the record is emptied all the same.
        QCOMPARE(rn::remove_cover_duplicates(s), 3);
        QVERIFY(s.cover_duplicates.empty());
        QCOMPARE(s.history.size(), size_t(2)); // the marker stays below the newer step
        QVERIFY(s.history[0].is_duplicate_marker());
        QCOMPARE(names(_work), split("001-00.jpg"));

        // With no copies recorded the result is 0, but a marker at the end of the history is
        // dropped nevertheless.
        RenameState empty;
        empty.history.push_back(rn::HistoryEntry::marker());
        QCOMPARE(rn::remove_cover_duplicates(empty), 0);
        QVERIFY(empty.history.empty());
    }

    void removing_copies_deletes_only_working_files()
    {
        RenameState s;
        fs::path outside = photo("copy1.jpg");
        fs::create_symlink(_src / "copy1.jpg", _work / "copy2.jpg");
        // Of the three recorded paths one lies outside the working folder and one is a link. Both
        // are left in place and not counted, so only copy3.jpg goes.
        s.cover_duplicates = {outside, _work / "copy2.jpg", work("copy3.jpg")};
        QCOMPARE(rn::remove_cover_duplicates(s), 1);
        QVERIFY(fs::exists(outside));
        QVERIFY(fs::is_symlink(_work / "copy2.jpg"));
        QVERIFY(!fs::exists(_work / "copy3.jpg"));
    }

    // ---- a whole print run ------------------------------------------------------------------

    void whole_run_leaves_the_photos_alone_and_ends_with_the_expected_files()
    {
        // The photographer's folder, with distinct times and modes.
        std::vector<std::string> shots = {"IMG_1.JPG",  "IMG_2.JPG",  "IMG_3.JPG", "IMG_4.JPG", "IMG_10.JPG",
                                          "IMG_11.JPG", "IMG_12.JPG", "cover.jpg", "end.JPG"};
        for (size_t i = 0; i < shots.size(); ++i) {
            fs::path p = photo(shots[i]);
            ::chmod(p.c_str(), i % 2 ? 0600 : 0644);
            // The times differ from photo to photo, so a swapped or rewritten file would change
            // the snapshot taken below.
            struct timespec times[2] = {{1500000000 + long(i), 7}, {1400000000 + long(i), 11}};
            ::utimensat(AT_FDCWD, p.c_str(), times, 0);
        }
        const Snapshot user_before = snapshot(_src);

        // Intake copies them into the working folder, which is then prepared.
        for (const auto& shot : shots)
            if (shot != "cover.jpg")
                files::copy_file_preserving(_src / shot, _work / shot);
        QCOMPARE(rn::prepare_folder(_work), 8); // 1 = end.JPG, 2..8 = IMG_1..IMG_12

        RenameState s;
        // Taken straight from the photographer's folder, which is why the intake above left this
        // photo out.
        rn::duplicate_cover(s, _src / "cover.jpg", _work, 2);
        rn::rename_cover(s, _work / "copy1.jpg", _work); // book 1
        rn::rename_spread(s, _work / "2.jpg", _work);
        rn::rename_spread(s, _work / "3.jpg", _work);
        // IMG_3 becomes the shared page 000-03, which both books receive when the run is finished.
        rn::rename_general(s, _work / "4.jpg", _work, 3);
        rn::rename_cover(s, _work / "copy2.jpg", _work); // book 2
        rn::rename_spread(s, _work / "5.jpg", _work);    // 002-01: 03 is shared
        rn::rename_spread(s, _work / "6.jpg", _work);    // 002-02, undone below
        rn::rename_end(s, _work / "1.jpg", _work);
        // Undo runs backwards through the history: first the end vignette, then spread 002-02. The
        // vignette is then made again, its name being free.
        QCOMPARE(*rn::undo_last(s), _work / "1.jpg");
        QCOMPARE(*rn::undo_last(s), _work / "6.jpg");
        rn::rename_end(s, _work / "1.jpg", _work);
        // Saves and reads the state in the middle of the run; the steps after it must go on as if
        // nothing had happened.
        s = RenameState::from_dict(Json::parse(core::dump_stored(s.to_dict())));
        rn::rename_spread(s, _work / "7.jpg", _work); // 002-02 again
        // Both books have their own spreads 01 and 02 and get the shared page as 03, so the
        // vignette becomes 04 in each.
        rn::copy_shared_to_all(_work, s);
        // Finishing emptied the history, but the record of cover copies is separate and still
        // allows their removal.
        QCOMPARE(rn::remove_cover_duplicates(s), 2);

        // The prepared photos 1 to 8 remain, because steps copy and do not move; the shared
        // originals and the cover copies are gone.
        QCOMPARE(names(_work), split("001-00.jpg 001-01.jpg 001-02.jpg 001-03.jpg 001-04.jpg "
                                     "002-00.jpg 002-01.jpg 002-02.jpg 002-03.jpg 002-04.jpg "
                                     "1.jpg 2.jpg 3.jpg 4.jpg 5.jpg 6.jpg 7.jpg 8.jpg"));
        QCOMPARE(content(_work / "001-00.jpg"), std::string("cover.jpg"));
        QCOMPARE(content(_work / "002-03.jpg"), std::string("IMG_3.JPG"));
        QCOMPARE(content(_work / "002-04.jpg"), std::string("end.JPG"));
        // 7.jpg is IMG_11, which took over the number freed by undoing 6.jpg, so the undone photo
        // appears in neither book.
        QCOMPARE(content(_work / "002-02.jpg"), std::string("IMG_11.JPG"));
        QCOMPARE(s.book_counter, 2);
        QVERIFY(s.history.empty());
        // Content, modes and modification times in the photographer's folder must be the same
        // after the whole run.
        QCOMPARE(snapshot(_src), user_before);
    }
};

// Runs the slots in the order of their declaration, without a display. The .moc include that
// follows is needed because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestRenamer)
#include "test_renamer.moc"
