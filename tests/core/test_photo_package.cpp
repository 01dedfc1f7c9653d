/*
 * Follows a school's order from its folder tree to the copied files. The scan takes groups and
 * pupils in natural order, numbers them and returns a package for each pupil with photos, holding
 * a position per format folder; copying then puts the two numbers before each file name. Tests of
 * scanning and copying work on real files and links in a temporary folder, while those of sums and
 * lists use packages made up in memory. Two hooks make a copy or a folder listing fail on demand;
 * they outlive the test that set them, so cleanup() has to clear both.
 */
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

#include "core/file_ops.h"
#include "core/order_folder.h"
#include "core/photo_package.h"
#include "test_files.h"

namespace fs = std::filesystem;
namespace pp = core::photo_package;
using pp::PackagePosition;
using pp::PhotoPackage;
using test_files::put;

class TestPhotoPackage final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> _tmp;
    fs::path dir() const { return fs::path(_tmp->path().toStdString()); }
    // Cuts paths down to file names and keeps their order, so a comparison also checks how the
    // files were sorted.
    static std::vector<std::string> names(const std::vector<fs::path>& paths)
    {
        std::vector<std::string> out;
        for (const auto& p : paths)
            out.push_back(p.filename().native());
        return out;
    }
    // The folder is built from name before name is moved away. Braces guarantee this order from
    // left to right; the two arguments must not be swapped.
    static PhotoPackage package(int group, int person, std::string name, std::vector<PackagePosition> positions)
    {
        return PhotoPackage{group, person, "/root/" + name, std::move(name), std::move(positions)};
    }
    // Made-up paths with nothing on disk behind them, fit for code that counts files but not for
    // copying.
    static std::vector<fs::path> files(int n)
    {
        std::vector<fs::path> out;
        for (int i = 0; i < n; ++i)
            out.push_back("/p/" + std::to_string(i) + ".jpg");
        return out;
    }

private Q_SLOTS:
    void init() { _tmp = std::make_unique<QTemporaryDir>(); }
    // A failed check leaves the test early, past any line that would reset a hook. Some hooks hold
    // references to local variables of their test, which are gone by the time the next one runs.
    void cleanup()
    {
        core::files::set_copy_fault_hook({});
        pp::detail::set_listing_fault_hook({});
    }

    // ---- natural order ------------------------------------------------------

    void natural_order_data()
    {
        QTest::addColumn<QStringList>("found");
        QTest::addColumn<QStringList>("sorted");
        // Digits are compared as a number, so 2 comes before 10, and names that start with a digit
        // come before those that start with a letter.
        QTest::newRow("classes") << QStringList{"1 класс", "10 класс", "2 класс", "Подготовительная"}
                                 << QStringList{"1 класс", "2 класс", "10 класс", "Подготовительная"};
        // Equal numbers are decided by the text after them: nothing comes before "а", and in the
        // next row a space comes before it.
        QTest::newRow("10 before 10а") << QStringList{"10а", "10"} << QStringList{"10", "10а"};
        QTest::newRow("space before letter") << QStringList{"10а", "10 А"} << QStringList{"10 А", "10а"};
        // Both names give equal keys, as do 1 and 01 in the next row. The expected order is then
        // simply the order in which they were found.
        QTest::newRow("case folds, order kept")
            << QStringList{"Группа А", "группа а"} << QStringList{"Группа А", "группа а"};
        QTest::newRow("leading zeros, order kept")
            << QStringList{"IMG_1.jpg", "IMG_01.jpg"} << QStringList{"IMG_1.jpg", "IMG_01.jpg"};
        // The text before the first digit is "img" in one name and "img.jpg" in the other, and the
        // shorter one wins. A plain comparison of characters would put the dot, and so img.jpg,
        // first.
        QTest::newRow("shorter text piece first")
            << QStringList{"img.jpg", "img1.jpg"} << QStringList{"img1.jpg", "img.jpg"};
        QTest::newRow("latin before cyrillic") << QStringList{"Альфа", "Zeta"} << QStringList{"Zeta", "Альфа"};
        // Letters go by their code, not by the alphabet: ё lies behind я in Unicode. The same rule
        // puts Latin before Cyrillic and a leading dot before both.
        QTest::newRow("я before ё") << QStringList{"ёлка", "яблоко"} << QStringList{"яблоко", "ёлка"};
        QTest::newRow("hidden first") << QStringList{"Группа", "alpha", ".hidden"}
                                      << QStringList{".hidden", "alpha", "Группа"};
        QTest::newRow("fullwidth digits by value")
            << QStringList{"Класс １２", "Класс 3"} << QStringList{"Класс 3", "Класс １２"};
        // Full-width and plain digits side by side form one number, here 10, which is more than 9.
        QTest::newRow("mixed digit run") << QStringList{"a１0", "a9"} << QStringList{"a9", "a１0"};
        // Neither number fits into 64 bits; a conversion that overflowed or stopped at a maximum
        // could not tell them apart reliably.
        QTest::newRow("runs past 64 bits") << QStringList{"x100000000000000000000000", "x99999999999999999999999"}
                                           << QStringList{"x99999999999999999999999", "x100000000000000000000000"};
    }
    void natural_order()
    {
        QFETCH(QStringList, found);
        QFETCH(QStringList, sorted);
        std::vector<std::string> names;
        for (const QString& s : found)
            names.push_back(s.toStdString());
        // The sort must be a stable one: the rows with equal keys expect the found order to be
        // kept, which std::sort does not promise.
        std::stable_sort(names.begin(), names.end(),
                         [](const auto& a, const auto& b) { return pp::_natural_key(a) < pp::_natural_key(b); });
        QStringList result;
        for (const auto& n : names)
            result << QString::fromStdString(n);
        QCOMPARE(result, sorted);
    }

    // For names with plain digits both keys are the same, so the scan and the renamer sort alike.
    // The difference is full-width digits: here ０７ has the value 7, just as the plain 7 has in the
    // renamer.
    void natural_key_differs_from_renamer_only_in_digits()
    {
        QVERIFY(pp::_natural_key("Группа ０７b") == core::renamer::natural_key("Группа 7b"));
        QVERIFY(pp::_natural_key("IMG_12.JPG") == core::renamer::natural_key("IMG_12.JPG"));
        QCOMPARE(pp::_natural_key("10").pieces.size(), 3u);
    }

    // Case, a Cyrillic х and blanks around the name, a no-break space included, are forgiven.
    // Blanks inside, swapped sides, other sizes and added words are not: such a folder is no
    // format folder, and the scan passes over its photos.
    void normalize_format_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("format"); // empty: not a format folder
        QTest::newRow("latin") << "10x15"
                               << "10x15";
        QTest::newRow("latin capital") << "10X15"
                                       << "10x15";
        QTest::newRow("cyrillic") << "10\u044515"
                                  << "10x15";
        QTest::newRow("cyrillic capital") << "10\u042515"
                                          << "10x15";
        QTest::newRow("blanks around") << " \t30x45\u00a0 "
                                       << "30x45";
        QTest::newRow("20x30") << "20\u042530"
                               << "20x30";
        QTest::newRow("inner spaces") << "10 x 15"
                                      << "";
        QTest::newRow("swapped") << "15x10"
                                 << "";
        QTest::newRow("unknown size") << "9x13"
                                      << "";
        QTest::newRow("addition") << "10x15 см"
                                  << "";
    }
    void normalize_format()
    {
        QFETCH(QString, name);
        QFETCH(QString, format);
        // No match comes back as an empty optional and is turned into the empty text that the rows
        // use for it.
        auto result = pp::_normalize_format(name.toStdString());
        QCOMPARE(QString::fromStdString(result.value_or("")), format);
    }

    // ---- scanning -------------------------------------------------------------

    void scan_of_nothing()
    {
        // A root that is missing, or that is a file, gives an empty result and no exception,
        // unlike a folder that is there but cannot be listed.
        QVERIFY(pp::scan_big_order(dir() / "missing").empty());
        put(dir() / "file");
        QVERIFY(pp::scan_big_order(dir() / "file").empty());
        // Neither pupil makes a package: one has a photo in a folder not named after a format, the
        // other a format folder without a JPEG.
        put(dir() / "root" / "Группа" / "Иванов" / "photos" / "a.jpg");
        fs::create_directories(dir() / "root" / "Группа" / "Петров" / "10x15");
        put(dir() / "root" / "Группа" / "Петров" / "10x15" / "a.png");
        QVERIFY(pp::scan_big_order(dir() / "root").empty());
    }

    // Hidden folders (".Trashes", ".hidden") and a Mac's "._" side files are
    // no part of the school: they neither take a number nor count.
    void scan_tree()
    {
        fs::path root = dir() / "Школа";
        // This name would sort before both classes, so if it counted, Класс 1 would become group
        // 2.
        fs::create_directories(root / ".hidden" / "nobody");
        put(root / ".hidden" / "nobody" / "10x15" / "x.jpg");
        // A photo beside the groups belongs to no pupil and is ignored, like direct.jpg in the
        // pupil's own folder further down.
        put(root / "notes.jpg");
        fs::path ivanov = root / "Класс 1" / "Иванов";
        put(root / "Класс 1" / ".Trashes" / "10x15" / "IMG_0001.jpg");
        put(ivanov / "10x15" / "b.jpg");
        put(ivanov / "10x15" / "a.JPG");
        put(ivanov / "10x15" / "sub" / "c.jpeg");
        // Below a format folder the names of folders no longer matter. This inner 10x15 opens no
        // position of its own; d.Jpeg goes to the outer one.
        put(ivanov / "10x15" / "sub" / "10x15" / "d.Jpeg");
        put(ivanov / "10x15" / "._IMG_0001.jpg");
        put(ivanov / "10x15" / ".thumbnails" / "t.jpg");
        // All of these are left out: .jpe is not among the accepted extensions, ".jpg" is a hidden
        // name without an extension, and photo.jpg.txt counts as .txt.
        for (const char* other : {"x.png", "y.heic", "z.jpe", ".jpg", "photo.jpg.txt", "t.txt"})
            put(ivanov / "10x15" / other);
        // The second spelling of 10x15 gives a second position with the same format; the two are
        // not merged.
        put(ivanov / "10\u042515" / "e.jpg");
        put(ivanov / " 20x30 " / "f.jpg");
        put(ivanov / "10 x 15" / "g.jpg");
        put(ivanov / "9x13" / "h.jpg");
        // A format folder without photos adds no position, which is why 30x45 is missing from the
        // expected list.
        fs::create_directories(ivanov / "30x45");
        put(ivanov / "direct.jpg");
        fs::create_directories(root / "Класс 1" / "Петров" / "10x15");
        put(root / "Класс 1" / "Сидоров" / "15x20" / "i.jpg");
        // Класс 10 is the second group by order, so its number is 2 and not the 10 in its name.
        put(root / "Класс 10" / "Аня" / "10x15" / "j.jpg");

        std::vector<PhotoPackage> packages = pp::scan_big_order(root);
        QCOMPARE(packages.size(), 3u);
        QCOMPARE(packages[0].index(), "1.1");
        QCOMPARE(packages[0].name, "Иванов");
        QCOMPARE(packages[0].folder, ivanov);
        QCOMPARE(packages[1].index(), "1.3"); // Петров has no photos but keeps his number
        QCOMPARE(packages[2].index(), "2.1");
        QCOMPARE(packages[2].group_num, 2);

        // Format folders come in listing order: compare them as a set.
        std::vector<std::pair<std::string, std::vector<std::string>>> got;
        for (const auto& pos : packages[0].positions)
            got.emplace_back(pos.format, names(pos.files));
        // Sorts the positions but not the files inside them, so the order of a, b, c and d is
        // still checked. It runs across subfolders: b.jpg was written first and comes second.
        std::sort(got.begin(), got.end());
        decltype(got) expected = {
            {"10x15", {"a.JPG", "b.jpg", "c.jpeg", "d.Jpeg"}},
            {"10x15", {"e.jpg"}},
            {"20x30", {"f.jpg"}},
        };
        QCOMPARE(got, expected);
        QCOMPARE(packages[0].total_photos(), 6);
        // Two positions share the format 10x15, so the one wanted is picked by its four files. The
        // comparison above has already proved that it exists.
        auto tenfifteen = std::find_if(packages[0].positions.begin(), packages[0].positions.end(),
                                       [](const auto& p) { return p.files.size() == 4; });
        QCOMPARE(tenfifteen->files[2], ivanov / "10x15" / "sub" / "c.jpeg");
    }

    // One row for each level the scan walks through, down to a subfolder of a format folder.
    void a_folder_that_cannot_be_listed_fails_the_scan_data()
    {
        QTest::addColumn<QString>("failing"); // below the school's folder
        QTest::newRow("the school") << "";
        QTest::newRow("a group") << "Класс 1";
        QTest::newRow("a pupil") << "Класс 1/Иванов";
        QTest::newRow("a format folder") << "Класс 1/Иванов/10x15";
        QTest::newRow("a folder below a format folder") << "Класс 1/Иванов/10x15/camera";
    }

    // Photos of a folder the scan cannot read would be missing from the order unsaid.
    void a_folder_that_cannot_be_listed_fails_the_scan()
    {
        QFETCH(QString, failing);
        const fs::path root = dir() / "Школа";
        put(root / "Класс 1" / "Иванов" / "10x15" / "a.jpg");
        put(root / "Класс 1" / "Иванов" / "10x15" / "camera" / "b.jpg");
        put(root / "Класс 1" / "Петров" / "10x15" / "c.jpg");
        // An empty row must give root itself: root / "" would end in a separator and equal no
        // folder the scan visits.
        const fs::path blocked = failing.isEmpty() ? root : root / failing.toStdString();
        // Returning false makes the listing of that one folder fail; the other folders are read as
        // usual.
        pp::detail::set_listing_fault_hook([&](const fs::path& folder) { return folder != blocked; });
        try {
            pp::scan_big_order(root);
            // The hook is cleared on both ways out, since the last scan of this test has to read
            // every folder.
            pp::detail::set_listing_fault_hook({});
            QFAIL("the scan passed over the folder");
        } catch (const fs::filesystem_error& e) {
            pp::detail::set_listing_fault_hook({});
            QCOMPARE(e.path1(), blocked);
            QCOMPARE(QString::fromStdString(core::files::describe(e)),
                     "Ошибка файловой системы: нет доступа\n" + QString::fromStdString(blocked.string()));
        }
        // The same tree without the hook gives both pupils, so the error came from the blocked
        // folder alone.
        QCOMPARE(pp::scan_big_order(root).size(), 2u);
    }

    // Files are told apart by their path, not their name, so both photos stay in the position.
    // Copying gives them different names later, see copy_keeps_every_file_apart.
    void scan_equal_names_in_subfolders()
    {
        fs::path fmt = dir() / "r" / "g" / "p" / "10x15";
        put(fmt / "one" / "IMG_1.jpg", "one");
        put(fmt / "two" / "IMG_1.jpg", "two");
        auto packages = pp::scan_big_order(dir() / "r");
        QCOMPARE(packages.size(), 1u);
        QCOMPARE(packages[0].positions[0].files.size(), 2u);
    }

    // Links are followed for a group, a pupil and a format folder, but not below a format folder,
    // whether they lead to a file, to a folder or nowhere.
    void scan_links()
    {
        fs::path store = dir() / "store";
        put(store / "pupil" / "10x15" / "a.jpg");
        put(store / "formats" / "b.jpg");
        put(store / "lone.jpg");
        put(store / "deep" / "c.jpg");
        fs::path root = dir() / "root";
        fs::create_directories(root / "g1" / "real");
        // Taken as a group, store has three pupils: deep, formats and pupil. lone.jpg is a file
        // and takes no number. The first two have no format folder, so the group's one package is
        // number 3.
        fs::create_directory_symlink(store, root / "g0");                      // group by link
        fs::create_directory_symlink(store / "pupil", root / "g1" / "linked"); // pupil by link
        fs::create_directory_symlink(store / "formats", root / "g1" / "real" / "15x20");
        fs::create_directories(root / "g1" / "real" / "20x30");
        put(root / "g1" / "real" / "20x30" / "own.jpg");
        fs::create_symlink(store / "lone.jpg", root / "g1" / "real" / "20x30" / "lone.jpg");
        fs::create_directory_symlink(store / "deep", root / "g1" / "real" / "20x30" / "deep");
        fs::create_symlink(dir() / "gone.jpg", root / "g1" / "real" / "20x30" / "dead.jpg");

        auto packages = pp::scan_big_order(root);
        QCOMPARE(packages.size(), 3u);
        QCOMPARE(packages[0].index(), "1.3"); // g0 is a link: deep, formats, pupil
        QCOMPARE(packages[1].index(), "2.1");
        // The same folder has already been met as pupil 1.3. It is offered again under this name:
        // the scan does not look for folders it has seen.
        QCOMPARE(packages[1].name, "linked");
        QCOMPARE(names(packages[1].positions[0].files), std::vector<std::string>{"a.jpg"});
        QCOMPARE(packages[2].index(), "2.2");
        std::vector<std::pair<std::string, std::vector<std::string>>> got;
        for (const auto& pos : packages[2].positions)
            got.emplace_back(pos.format, names(pos.files));
        std::sort(got.begin(), got.end());
        // Below a format folder a link is no photo: the order-size check
        // does not count it, so it does not go into the order either.
        QCOMPARE(got, (decltype(got){{"15x20", {"b.jpg"}}, {"20x30", {"own.jpg"}}}));
    }

    // One rule for links in all three: the scan offers, copy_with_index
    // copies and get_total_size counts the same bytes, so the order-size
    // check measures what goes into the order.
    void links_are_left_out_alike()
    {
        const fs::path root = dir() / "school";
        const fs::path format = root / "1 класс" / "Аня" / "10x15";
        // The sizes tell the two files apart: 100 bytes mean that the link was left out, while
        // following it would add another 5000.
        put(format / "a.jpg", std::string(100, 'a'));
        put(dir() / "elsewhere" / "big.jpg", std::string(5000, 'b'));
        fs::create_symlink(dir() / "elsewhere" / "big.jpg", format / "link.jpg");
        std::vector<PhotoPackage> packages = pp::scan_big_order(root);
        QCOMPARE(packages.size(), 1u);
        QCOMPARE(names(packages[0].positions[0].files), std::vector<std::string>{"a.jpg"});
        QCOMPARE(core::order_folder::get_total_size(root), std::optional<std::uint64_t>(100));

        // A source that is a link (it became one after the scan) is not copied.
        packages[0].positions[0].files.push_back(format / "link.jpg");
        // The link is reported as an error and does not stop the copy; a.jpg still goes in.
        const pp::CopyResult result = pp::copy_with_index(packages[0], dir() / "out");
        QCOMPARE(result.count, 1);
        QCOMPARE(result.errors.size(), 1u);
        QCOMPARE(result.errors[0].first, format / "link.jpg");
        QCOMPARE(QString::fromStdString(result.errors[0].second), QString("на месте файла стоит ссылка"));
        QCOMPARE(core::order_folder::get_total_size(dir() / "out"), std::optional<std::uint64_t>(100));
    }

    void index_and_total()
    {
        PhotoPackage p = package(12, 3, "x", {{"10x15", files(3)}, {"15x20", files(4)}});
        QCOMPARE(p.index(), "12.3");
        QCOMPARE(p.total_photos(), 7);
        QCOMPARE(package(1, 1, "y", {}).total_photos(), 0);
    }

    // ---- copying ----------------------------------------------------------------

    void copy_without_target_or_positions()
    {
        // Without a target nothing is copied and nothing counts as an error, even though the photo
        // exists.
        PhotoPackage p = package(1, 1, "x", {{"10x15", {put(dir() / "a.jpg")}}});
        auto result = pp::copy_with_index(p, std::nullopt);
        QCOMPARE(result.count, 0);
        QVERIFY(result.errors.empty());
        // Folders are made per position: with no positions not even the target appears, while a
        // position without files still gets its empty format folder.
        auto none = pp::copy_with_index(package(1, 1, "x", {}), dir() / "out");
        QCOMPARE(none.count, 0);
        QVERIFY(!fs::exists(dir() / "out"));
        auto empty = pp::copy_with_index(package(1, 1, "x", {{"30x45", {}}}), dir() / "out");
        QCOMPARE(empty.count, 0);
        QVERIFY(fs::is_directory(dir() / "out" / "30x45"));
        QVERIFY(fs::is_empty(dir() / "out" / "30x45"));
    }

    void copy_names_and_failures()
    {
        // The source folder is spelled with a Cyrillic х. The target folder takes its name from
        // the format of the position, so the copies land in a plain 10x15.
        fs::path a = put(dir() / "src" / "10\u044515" / "A.JPG", "a");
        fs::path missing = dir() / "src" / "10\u044515" / "B.jpg";
        fs::path c = put(dir() / "src" / "10\u044515" / "c.jpeg", "c");
        fs::path d = put(dir() / "src" / "d.jpg", "d");
        PhotoPackage p = package(2, 5, "Иванов", {{"10x15", {a, missing, c}}, {"20x30", {d}}});
        int calls = 0;
        // The missing file does not reach the hook: a is call 1, c is call 2 and d is call 3. If
        // that changed, the fault would hit c instead.
        core::files::set_copy_fault_hook([&](const fs::path&) { return ++calls != 3; }); // d fails after its data
        auto result = pp::copy_with_index(p, dir() / "out");
        QCOMPARE(result.count, 2);
        // A failure is noted with its source path and the work goes on, over the rest of the
        // position and into the next one. The errors keep the order of the files.
        QCOMPARE(result.errors.size(), 2u);
        QCOMPARE(result.errors[0].first, missing);
        QCOMPARE(result.errors[1].first, d);
        // The short Russian reason; the paths concerned go to the log only.
        QCOMPARE(QString::fromStdString(result.errors[0].second), QString("файл или папка не найдены"));
        QCOMPARE(QString::fromStdString(result.errors[1].second), QString("ошибка ввода-вывода"));
        // The name is the index, an underscore and the old name with its case unchanged.
        QCOMPARE(*core::files::read_file(dir() / "out" / "10x15" / "2.5_A.JPG"), "a");
        QCOMPARE(*core::files::read_file(dir() / "out" / "10x15" / "2.5_c.jpeg"), "c");
        // A copy that failed after writing must not stay behind, or it would look like a finished
        // photo.
        QVERIFY(!fs::exists(dir() / "out" / "20x30" / "2.5_d.jpg"));
    }

    // Two files of one package can meet under the same name; the later one then gets _2 before its
    // extension. Another pupil's file needs no suffix, because the index in front already differs.
    void copy_keeps_every_file_apart()
    {
        fs::path one = put(dir() / "src" / "one" / "IMG_1.jpg", "one");
        fs::path two = put(dir() / "src" / "two" / "IMG_1.jpg", "two");
        fs::path other = put(dir() / "src" / "IMG_1.jpg", "other");
        auto first = pp::copy_with_index(package(1, 1, "a", {{"10x15", {one, two}}}), dir() / "out");
        auto second = pp::copy_with_index(package(1, 2, "b", {{"10x15", {other}}}), dir() / "out");
        QCOMPARE(first.count + second.count, 3);
        QCOMPARE(*core::files::read_file(dir() / "out" / "10x15" / "1.1_IMG_1.jpg"), "one");
        QCOMPARE(*core::files::read_file(dir() / "out" / "10x15" / "1.1_IMG_1_2.jpg"), "two");
        QCOMPARE(*core::files::read_file(dir() / "out" / "10x15" / "1.2_IMG_1.jpg"), "other");
        // A second copy of the same package never writes over the first.
        auto again = pp::copy_with_index(package(1, 2, "b", {{"10x15", {two}}}), dir() / "out");
        QCOMPARE(again.count, 1);
        QCOMPARE(*core::files::read_file(dir() / "out" / "10x15" / "1.2_IMG_1.jpg"), "other");
        QCOMPARE(*core::files::read_file(dir() / "out" / "10x15" / "1.2_IMG_1_2.jpg"), "two");
    }

    // A format folder that cannot be made is no matter of single files: the exception leaves
    // copy_with_index and does not end up in the list of errors.
    void copy_into_blocked_format_folder_throws()
    {
        put(dir() / "out" / "10x15", "file in the way");
        PhotoPackage p = package(1, 1, "x", {{"10x15", {put(dir() / "a.jpg")}}});
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, pp::copy_with_index(p, dir() / "out"));
    }

    // ---- summary and contents list ----------------------------------------------

    void summary()
    {
        pp::Summary none = pp::summarize({});
        QVERIFY(none.by_format.empty());
        QCOMPARE(none.total_photos, 0);
        QCOMPARE(none.total_packages, 0);
        pp::Summary s = pp::summarize({package(1, 1, "a", {{"15x20", files(2)}, {"10x15", files(1)}}),
                                       package(1, 2, "b", {{"10x15", files(3)}, {"30x45", files(4)}}),
                                       package(2, 1, "c", {{"20x30", {}}}), package(2, 2, "d", {})});
        using Row = std::pair<std::string, std::int64_t>;
        // Formats stand in the order in which they first appear, not by size. 10x15 collects 1 + 3
        // = 4 over two pupils, and 20x30 keeps its row although it has no photos.
        QCOMPARE(s.by_format, (std::vector<Row>{{"15x20", 2}, {"10x15", 4}, {"30x45", 4}, {"20x30", 0}}));
        QCOMPARE(s.total_photos, 10);
        // Counts all the packages given, also the one without positions and the one whose position
        // is empty.
        QCOMPARE(s.total_packages, 4);
    }

    void content_list()
    {
        QCOMPARE(pp::build_content_list({}), "\n");
        // The groups are given out of order on purpose: the list sorts them by number, so 2 comes
        // before 10.
        std::vector<PhotoPackage> packages = {
            package(10, 1, "Ян", {{"10x15", files(2)}}),
            package(2, 1, "Мария", {{"15x20", files(1)}, {"10x15", {}}, {"15x20", files(3)}}),
            package(2, 3, "Александр", {{"30x45", files(4)}}),
            package(1, 1, "Анна", {{"10x15", {}}}),
            package(2, 2, "Оля", {}),
        };
        // Group 1 keeps its heading although Анна has no photos; pupils without photos, she and
        // Оля, get no line, and an empty position is left out of Мария's. Her two 15x20 positions
        // are not added up. Names are padded to the longest one in their group plus two blanks,
        // counted in letters and not in bytes: Александр has 9, so Мария with 5 gets 6 blanks,
        // while Ян, alone in group 10, gets 2.
        QCOMPARE(pp::build_content_list(packages), "Гр1.\n"
                                                   "Гр2.\n"
                                                   "Мария      15x20 - 1шт, 15x20 - 3шт\n"
                                                   "Александр  30x45 - 4шт\n"
                                                   "Гр10.\n"
                                                   "Ян  10x15 - 2шт\n");
    }
};

QTEST_GUILESS_MAIN(TestPhotoPackage)
#include "test_photo_package.moc"
