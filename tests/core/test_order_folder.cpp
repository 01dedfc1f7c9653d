/*
 * Runs the order folder functions on real files and compares what they return with what is left on
 * disk. init and cleanup give each test function and each data row its own TempHome, so no test
 * relies on another. Inside one test the calls are tied together through the disk: names in the
 * orders root decide the next number, current.txt decides which order is current, and the size
 * check measures that order. put, make_entries and sparse lay out starting trees, while the tests
 * on depth and descriptors also use system calls directly.
 */
#include <QtTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <cstring>

#include "core/file_ops.h"
#include "core/order_folder.h"
#include "temp_home.h"
#include "test_files.h"

namespace fs = std::filesystem;
namespace of = core::order_folder;

namespace {

using test_files::put;

// Makes a file that reports `size` bytes by setting its length without writing data, so cases of
// several gigabytes stay quick and small on file systems that support holes. Missing parent
// folders are made, and an existing file is emptied first.
void sparse(const fs::path& p, std::uint64_t size)
{
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QVERIFY(fd >= 0);
    QCOMPARE(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

// Makes entries described as "d:name" (folder), "f:name" (file) or
// "l:name>target" (symbolic link) inside `dir`.
void make_entries(const fs::path& dir, const QStringList& entries)
{
    // Done even for an empty list, so that a table row can ask for a folder that exists but has
    // nothing in it.
    fs::create_directories(dir);
    for (const QString& e : entries) {
        std::string what = e.mid(2).toStdString();
        if (e.startsWith("d:")) {
            fs::create_directories(dir / what);
        } else if (e.startsWith("f:")) {
            put(dir / what);
        } else {
            // For "l:order_004>elsewhere" the prefix is already gone and the cut falls at 9: the
            // link is order_004 and its target is elsewhere. A relative target is resolved from
            // `dir`, where the link stands.
            auto cut = what.find('>');
            fs::create_symlink(what.substr(cut + 1), dir / what.substr(0, cut));
        }
    }
}

// Removes a tree by descriptors, for trees too deep for path-based calls.
void remove_deep(int parent, const char* name)
{
    // O_NOFOLLOW makes the open fail on a symbolic link, so the link itself is unlinked below and
    // the tree it points to is never entered. A plain file fails on O_DIRECTORY and takes the same
    // way out.
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
        ::unlinkat(parent, name, 0);
        return;
    }
    // The names are collected before anything is removed, because deleting entries while readdir
    // walks the folder can upset the walk. It also lets the stream be closed before going deeper,
    // which leaves one open descriptor per level.
    std::vector<std::string> children;
    // closedir closes the descriptor it was given. The stream gets a duplicate, so `fd` stays open
    // as the parent for removing the children.
    if (DIR* d = ::fdopendir(::dup(fd))) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                children.emplace_back(e->d_name);
        ::closedir(d);
    }
    for (const auto& child : children)
        remove_deep(fd, child.c_str());
    ::close(fd);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Returns a set because directory_iterator gives entries in no fixed order; comparing sets makes
// the checks independent of it. The iterator throws if `dir` is missing or cannot be listed.
std::set<std::string> names_in(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().native());
    return names;
}

} // namespace

class TestOrderFolder final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempHome> _home;
    fs::path home() const { return _home->path(); }
    fs::path data() const { return home() / ".config" / "Lumivast"; }
    fs::path orders() const { return data() / "orders"; }
    fs::path work() const { return data() / "_work"; }

private Q_SLOTS:
    void init() { _home = std::make_unique<TempHome>(); }
    // Runs after a failed test as well. A copy fault hook left in place would go on failing copies
    // in the tests that follow, so it is cleared here and not at the end of the test that sets it.
    void cleanup()
    {
        core::files::set_copy_fault_hook({});
        _home.reset();
    }

    // ---- order folders and the pointer ------------------------------------

    void order_numbering_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("expected");
        // "-" is no entry but a marker: order_numbering then skips make_entries, and the orders
        // root does not exist at all. The next row has the root, but empty.
        QTest::newRow("no orders root") << QStringList{"-"} << "order_001";
        QTest::newRow("empty root") << QStringList{} << "order_001";
        QTest::newRow("gaps are not filled") << QStringList{"d:order_001", "d:order_005"} << "order_006";
        QTest::newRow("999 gives 1000") << QStringList{"d:order_999"} << "order_1000";
        // Numbers are compared by value. Sorted as text, order_1000 comes before order_002, and
        // taking the last name would wrongly give order_003.
        QTest::newRow("longer numbers in full") << QStringList{"d:order_1000", "d:order_002"} << "order_1001";
        QTest::newRow("leading zeros") << QStringList{"d:order_0007"} << "order_008";
        QTest::newRow("order_000 counts as 0") << QStringList{"d:order_000"} << "order_001";
        QTest::newRow("link to a folder counts") << QStringList{"d:elsewhere", "l:order_004>elsewhere"} << "order_005";
        // Only order_002 counts here, hence order_003. The others fail for different reasons: a
        // plain file, no digits, a letter after the digits, a capital letter, a blank before the
        // digit, another name, and a number too big for 64 bits, which must be skipped and not
        // wrap to some small value.
        QTest::newRow("foreign entries ignored")
            << QStringList{"f:order_050",   "d:order_",    "d:order_12a",
                           "d:Order_070",   "d:order_ 3",  "d:photos",
                           "f:current.txt", "d:order_002", "d:order_99999999999999999999999"}
            << "order_003";
    }
    void order_numbering()
    {
        QFETCH(QStringList, entries);
        QFETCH(QString, expected);
        if (entries != QStringList{"-"})
            make_entries(orders(), entries);
        auto folder = of::create_order_folder();
        QVERIFY(folder);
        QCOMPARE(*folder, orders() / expected.toStdString());
        QVERIFY(fs::is_directory(*folder));
        QVERIFY(fs::is_empty(*folder));
        // Making an order does not mark it as current. The second half lets through the row that
        // puts a current.txt there itself.
        QVERIFY(!fs::exists(orders() / "current.txt") || entries.contains("f:current.txt"));
    }

    // The next number comes from the folders present at that moment, not from a stored counter, so
    // deleting the highest order frees its number.
    void number_given_out_again_after_delete()
    {
        make_entries(orders(), {"d:order_001", "d:order_002"});
        auto third = of::create_order_folder();
        QVERIFY(of::delete_order_folder(third));
        QCOMPARE(of::create_order_folder()->filename().native(), "order_003");
    }

    // A file where the orders root belongs makes creation and the current order come back empty,
    // with no exception, and the file keeps its content. get_orders_root still returns the path,
    // so a returned path is no proof that a folder is there.
    void orders_root_blocked_by_a_file()
    {
        put(data() / "orders", "not a folder");
        QVERIFY(!of::create_order_folder());
        QCOMPARE(of::get_orders_root(), orders());
        QVERIFY(!of::get_current_order_folder());
        QCOMPARE(*core::files::read_file(orders()), "not a folder");
    }

    void pointer_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expected"); // empty: no current order
        QTest::newRow("name with blanks around") << QByteArray("  order_003\n") << "order_003";
        // U+3000 is a wide space and U+2028 a line separator, so trimming has to know Unicode
        // blanks and not just the ASCII ones.
        QTest::newRow("unicode blanks around") << QByteArray("\u3000order_003\u2028") << "order_003";
        QTest::newRow("any folder name counts") << QByteArray("archive") << "archive";
        QTest::newRow("only blanks") << QByteArray(" \t\n") << "";
        QTest::newRow("missing folder") << QByteArray("order_404") << "";
        QTest::newRow("plain file") << QByteArray("notes.txt") << "";
        QTest::newRow("not utf-8") << QByteArray("order_\xff\xfe") << "";
        // This path does lead to an existing order, as does "order_003/" below. They are refused
        // for their form, which shows that current.txt must hold a bare name and that checking
        // whether the folder exists is not enough.
        QTest::newRow("parent step") << QByteArray("../orders/order_003") << "";
        QTest::newRow("dot dot") << QByteArray("..") << "";
        // Joined to the orders root, a single dot would name the root itself as the current order.
        QTest::newRow("dot") << QByteArray(".") << "";
        QTest::newRow("separator") << QByteArray("order_003/") << "";
        // Joining an absolute path with fs::path drops the left side, so without a check on the
        // name this would lead out of the orders root to a folder that exists.
        QTest::newRow("absolute path") << QByteArray("/tmp") << "";
    }
    void pointer()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        make_entries(orders(), {"d:order_003", "d:archive", "f:notes.txt"});
        put(orders() / "current.txt", content.toStdString());
        auto current = of::get_current_order_folder();
        if (expected.isEmpty())
            QVERIFY(!current);
        else
            QCOMPARE(current.value_or(fs::path()), orders() / expected.toStdString());
        // Reading leaves the pointer file as it was, byte for byte, even when its content is of no
        // use.
        QCOMPARE(*core::files::read_file(orders() / "current.txt"), content.toStdString());
    }

    // Asking for the current order has a side effect: the orders root is created. No order and no
    // pointer file come with it.
    void pointer_missing_creates_root_only()
    {
        QVERIFY(!of::get_current_order_folder());
        QVERIFY(fs::is_directory(orders()));
        QVERIFY(fs::is_empty(orders()));
    }

    void pointer_as_folder_is_no_order()
    {
        make_entries(orders(), {"d:current.txt", "d:order_001"});
        QVERIFY(!of::get_current_order_folder());
    }

    // The pointer may be written before its folder exists. Until then there is no current order;
    // once the folder is made, the same pointer starts to count with no further call.
    void set_pointer_writes_bare_name_only()
    {
        of::set_current_order_folder("order_004");
        QCOMPARE(*core::files::read_file(orders() / "current.txt"), "order_004");
        QVERIFY(!of::get_current_order_folder());
        fs::create_directory(orders() / "order_004");
        QCOMPARE(*of::get_current_order_folder(), orders() / "order_004");

        // A bad name is ignored without an exception, and the earlier pointer stays in force.
        for (const char* bad : {"../order_004", "/tmp", "..", "", "a/b"}) {
            of::set_current_order_folder(bad);
            QCOMPARE(*core::files::read_file(orders() / "current.txt"), "order_004");
        }
    }

    void clear_pointer()
    {
        of::clear_current_order_folder();
        // Clearing a pointer that was never set must not create the data folder as a side effect.
        QVERIFY(!fs::exists(data()));

        make_entries(orders(), {"d:order_002"});
        of::set_current_order_folder("order_002");
        of::clear_current_order_folder();
        QVERIFY(!fs::exists(orders() / "current.txt"));
        QVERIFY(!of::get_current_order_folder());
        // Clearing removes only current.txt. order_002 is still on disk, so the next number is 3.
        QCOMPARE(of::create_order_folder()->filename().native(), "order_003");
    }

    void current_or_new_data()
    {
        QTest::addColumn<QStringList>("entries"); // in the orders root
        QTest::addColumn<QString>("expected");    // empty: no order
        QTest::addColumn<bool>("made");
        QTest::newRow("no order: a new one, marked current") << QStringList{"d:order_002"} << "order_003" << true;
        QTest::newRow("the current order is kept")
            << QStringList{"d:order_002", "d:order_005", "f:current.txt"} << "order_002" << false;
        QTest::newRow("a pointer to a missing folder: a new one")
            << QStringList{"d:order_002", "f:current.txt"} << "order_003" << true;
        // A batch that went into an order the pointer does not name would be
        // left out of the next send.
        QTest::newRow("the pointer cannot be written: none")
            << QStringList{"d:order_002", "d:current.txt"} << "" << false;
    }
    void current_or_new()
    {
        QFETCH(QStringList, entries);
        QFETCH(QString, expected);
        QFETCH(bool, made);
        make_entries(orders(), entries);
        // The pointer's content depends on the row. With order_005 in the list it names order_002,
        // which exists, so that order is kept although a higher one is there. Otherwise it names
        // order_007, which is missing, and a new order is expected.
        if (entries.contains("f:current.txt"))
            put(orders() / "current.txt", entries.contains("d:order_005") ? "order_002" : "order_007");
        // Starts as the opposite of the expected value, so the comparison passes only if the
        // function writes the flag in either case, also when it returns no folder.
        bool was_made = !made;
        const auto folder = of::current_or_new_order_folder(&was_made);
        QCOMPARE(was_made, made);
        if (expected.isEmpty()) {
            QVERIFY(!folder);
            // When the pointer cannot be written, the folder for the new order must not be left
            // behind either; it would use up a number and stand there as an empty order.
            QVERIFY(!fs::exists(orders() / "order_003"));
            return;
        }
        QCOMPARE(folder.value_or(fs::path()), orders() / expected.toStdString());
        QCOMPARE(of::get_current_order_folder(), folder);
        QVERIFY(fs::is_directory(*folder));
    }

    void delete_order()
    {
        // No path at all is a failure, but a path with nothing at it is a success: what counts is
        // that the order is gone afterwards.
        QVERIFY(!of::delete_order_folder(std::nullopt));
        QVERIFY(of::delete_order_folder(orders() / "order_404"));

        put(orders() / "order_001" / "photo_001" / "a.jpg");
        QVERIFY(of::delete_order_folder((orders() / "order_001").string()));
        QVERIFY(!fs::exists(orders() / "order_001"));

        // A link inside is removed as a link; what it points to stays.
        put(home() / "mine" / "keep.jpg");
        make_entries(orders() / "order_002", {"l:link>" + QString::fromStdString((home() / "mine").string())});
        QVERIFY(of::delete_order_folder(orders() / "order_002"));
        QVERIFY(fs::exists(home() / "mine" / "keep.jpg"));
    }

    // ---- batch folders -----------------------------------------------------

    void batch_numbering_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty order") << QStringList{} << "photo"
                                     << "photo_001";
        QTest::newRow("gap") << QStringList{"d:photo_001", "d:photo_002", "d:photo_005"} << "photo"
                             << "photo_006";
        QTest::newRow("999") << QStringList{"d:photo_999"} << "photo"
                             << "photo_1000";
        QTest::newRow("leading zeros") << QStringList{"d:photo_0007"} << "photo"
                                       << "photo_008";
        QTest::newRow("kinds count apart (photo)")
            << QStringList{"d:photo_001", "d:canvas_003", "d:book_004"} << "photo"
            << "photo_002";
        QTest::newRow("kinds count apart (canvas)")
            << QStringList{"d:photo_001", "d:canvas_003", "d:book_004"} << "canvas"
            << "canvas_004";
        // Only photo_001 counts. The file photo_004 does not raise the number, and neither do
        // names with a hyphen, a blank, letters or a capital P.
        QTest::newRow("ignored names") << QStringList{"f:photo_004", "d:photo_",   "d:photo_abc", "d:photo_12a",
                                                      "d:photo-003", "d:photo_ 3", "d:Photo_009", "d:photo_001"}
                                       << "photo"
                                       << "photo_002";
        // "big_order_x_001" begins with the prefix, but the rest, "x_001", is not a number. Only
        // 002 is left, which gives 003.
        QTest::newRow("big_order prefix exact") << QStringList{"d:big_order_x_001", "d:big_order_002"} << "big_order"
                                                << "big_order_003";
    }
    void batch_numbering()
    {
        QFETCH(QStringList, entries);
        QFETCH(QString, prefix);
        QFETCH(QString, expected);
        fs::path order = orders() / "order_001";
        make_entries(order, entries);
        // Any prefix other than photo and canvas ends up at next_big_order_folder, so a row for a
        // new kind needs its own branch here.
        std::optional<fs::path> folder = prefix == "photo"    ? of::next_photo_folder(order)
                                         : prefix == "canvas" ? of::next_canvas_folder(order)
                                                              : of::next_big_order_folder(order);
        QVERIFY(folder);
        QCOMPARE(*folder, order / expected.toStdString());
        QVERIFY(fs::is_directory(*folder));
    }

    // A file is not counted, so the next name is again photo_001, and that name is taken by the
    // file. The call then fails; it neither replaces the file nor moves on to photo_002.
    void batch_blocked_by_file()
    {
        fs::path order = orders() / "order_001";
        put(order / "photo_001", "keep");
        QVERIFY(!of::next_photo_folder(order));
        QCOMPARE(*core::files::read_file(order / "photo_001"), "keep");
    }

    // A batch folder can be asked for before its order folder exists: the missing parents are made
    // along with it.
    void batch_recreates_missing_order()
    {
        fs::path order = orders() / "order_007";
        QCOMPARE(of::next_canvas_folder(order).value_or(fs::path()), order / "canvas_001");
    }

    // ---- sizes and the limit ----------------------------------------------

    void total_size()
    {
        fs::path dir = home() / "t";
        // A folder that does not exist has a known size of 0. An empty optional is kept for a size
        // that could not be measured.
        QCOMPARE(of::get_total_size(dir), std::optional<std::uint64_t>(0));
        fs::create_directories(dir);
        QCOMPARE(of::get_total_size(dir), std::optional<std::uint64_t>(0));
        put(dir / "a", std::string(10, 'a'));
        // The function measures what a folder contains, so a path to a plain file gives 0 and not
        // the 10 bytes of the file.
        QCOMPARE(of::get_total_size(dir / "a"), std::optional<std::uint64_t>(0));
        put(dir / ".hidden", std::string(5, 'h'));
        put(dir / "sub" / "b", std::string(100, 'b'));
        // 10 + 5 + 100: hidden files and files in subfolders are part of the sum.
        QCOMPARE(of::get_total_size(dir), std::optional<std::uint64_t>(115));

        // Links are not followed: a link to a big file elsewhere adds nothing.
        sparse(home() / "outside" / "big", 1ULL << 32);
        fs::create_symlink(home() / "outside" / "big", dir / "link");
        fs::create_directory_symlink(home() / "outside", dir / "dirlink");
        QCOMPARE(of::get_total_size(dir), std::optional<std::uint64_t>(115));
        // A link as the folder itself is measured through.
        fs::create_directory_symlink(dir, home() / "via");
        QCOMPARE(of::get_total_size(home() / "via"), std::optional<std::uint64_t>(115));
    }

    void deep_tree_is_measured()
    {
        // Deeper than PATH_MAX: path-based calls fail there, the walk does not.
        fs::path order = orders() / "order_001";
        fs::create_directories(order);
        put(order / "a.jpg", std::string(7, 'a'));
        // The chain is built by descriptors as well, because mkdir with the full path would fail.
        // Twenty names of 250 characters with their separators make 5020 characters, above the
        // 4096 that Linux allows for one path. Each round makes a folder, opens it and closes its
        // parent.
        int fd = ::open(order.c_str(), O_RDONLY | O_DIRECTORY);
        std::string name(250, 'd');
        for (int i = 0; i < 20; ++i) {
            QCOMPARE(::mkdirat(fd, name.c_str(), 0755), 0);
            int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = sub;
        }
        int file = ::openat(fd, "deep.jpg", O_WRONLY | O_CREAT, 0644);
        QVERIFY(::write(file, "abc", 3) == 3);
        ::close(file);
        ::close(fd);
        // 7 bytes at the top plus 3 at the bottom. A walk that gave up on the way down would
        // report 7.
        QCOMPARE(of::get_total_size(order), std::optional<std::uint64_t>(10));
        // Removed here by descriptors, so that clearing the temporary home does not have to cope
        // with paths this long.
        remove_deep(AT_FDCWD, order.c_str());
    }

    void unreadable_size_is_a_failure()
    {
        // Out of descriptors part-way down: the walk cannot open the next
        // folder, and the size is unknown rather than 0 or a part.
        of::set_current_order_folder("order_001");
        // The pointer is set because check_order_size_limit, further down, looks for the current
        // order by itself; get_total_size is given the path.
        fs::path order = orders() / "order_001";
        fs::path deep = order;
        for (int i = 0; i < 6; ++i)
            deep /= "level";
        put(deep / "a.jpg", "abc");
        put(order / "b.jpg", "de");
        // First shows that the tree can be measured under the normal limit, 3 + 2 bytes. The
        // failures that follow are then due to the lowered limit alone.
        QCOMPARE(of::get_total_size(order), std::optional<std::uint64_t>(5));

        // open returns the lowest free descriptor, so this number tells where the free ones begin
        // in this process.
        int probe = ::open("/dev/null", O_RDONLY);
        ::close(probe);
        struct rlimit saved {};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        struct rlimit low = saved;
        // The soft limit is one above the highest descriptor allowed, so at most three more can be
        // opened: probe, probe + 1 and probe + 2. The tree goes six levels below the order, deeper
        // than that.
        low.rlim_cur = static_cast<rlim_t>(probe + 3);
        ::setrlimit(RLIMIT_NOFILE, &low);
        // The old limit is restored straight after the call and before any check. A failed QVERIFY
        // returns from the test at once, and the low limit would then stay for the rest of the
        // run.
        std::optional<std::uint64_t> size = of::get_total_size(order);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        QVERIFY(!size);

        ::setrlimit(RLIMIT_NOFILE, &low);
        // Even a batch of 0 bytes is refused when the size of the order is unknown. The size is
        // reported as 0, so only `error` tells this case from an empty order.
        of::SizeCheck check = of::check_order_size_limit(0);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        QVERIFY(!check.ok);
        QCOMPARE(check.current_size, 0u);
        QCOMPARE(check.error.value_or(""), "Не удалось определить размер текущего заказа");
    }

    void size_limit_data()
    {
        QTest::addColumn<qint64>("order_size"); // -1: no current order, -2: pointer to a missing folder
        QTest::addColumn<qint64>("new_size");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("current");
        const qint64 GiB = 1073741824;
        QTest::newRow("no order, 5 GiB batch") << qint64(-1) << 5 * GiB << true << qint64(0);
        QTest::newRow("pointer to missing folder") << qint64(-2) << 5 * GiB << true << qint64(0);
        // The limit is inclusive: 2147483648 + 1073741824 = 3221225472 still passes, and the next
        // row adds a single byte and fails.
        QTest::newRow("2 GiB + 1 GiB is exactly the limit") << 2 * GiB << GiB << true << 2 * GiB;
        QTest::newRow("one byte over") << 2 * GiB << GiB + 1 << false << 2 * GiB;
        QTest::newRow("3 GiB order, empty batch") << 3 * GiB << qint64(0) << true << 3 * GiB;
        // An empty batch does not get through automatically: the order is one byte over by itself,
        // so the sum is still too big.
        QTest::newRow("over the limit already") << 3 * GiB + 1 << qint64(0) << false << 3 * GiB + 1;
        // 10 + 9223372036854775807 does not fit a signed 64-bit sum. The batch has to be refused
        // without the total turning negative and passing as small.
        QTest::newRow("huge batch does not wrap")
            << qint64(10) << std::numeric_limits<qint64>::max() << false << qint64(10);
    }
    void size_limit()
    {
        QFETCH(qint64, order_size);
        QFETCH(qint64, new_size);
        QFETCH(bool, ok);
        QFETCH(qint64, current);
        // -2 writes the pointer but makes no folder, and -1 does neither. In both cases the order
        // counts as 0 bytes and only the batch is held against the limit.
        if (order_size == -2) {
            of::set_current_order_folder("order_001");
        } else if (order_size >= 0) {
            of::set_current_order_folder("order_001");
            // Sparse files: sizes as the files say, no space taken.
            sparse(orders() / "order_001" / "photo_001" / "a.jpg", static_cast<std::uint64_t>(order_size / 2));
            // The size is split between a batch folder and a file at the top of the order, so both
            // must be counted. Taking the rest by subtraction keeps the odd byte: 3221225473
            // becomes 1610612736 + 1610612737.
            sparse(orders() / "order_001" / "manifest.json", static_cast<std::uint64_t>(order_size - order_size / 2));
        }
        of::SizeCheck check = of::check_order_size_limit(static_cast<std::uint64_t>(new_size));
        QCOMPARE(check.ok, ok);
        QCOMPARE(check.current_size, static_cast<std::uint64_t>(current));
        QCOMPARE(check.max_size, 3221225472ULL);
        // Being over the limit is an answer, not an error, so `error` stays empty here even where
        // ok is false.
        QVERIFY(!check.error);
    }

    // The one refusal text, in the three wordings the tabs use.
    void size_limit_text_data()
    {
        // The wording travels as an int, a type Qt already knows, and is cast back to LimitWording
        // for the call; no meta-type declaration is needed for the enum.
        QTest::addColumn<int>("wording");
        QTest::addColumn<quint64>("current");
        QTest::addColumn<quint64>("batch");
        QTest::addColumn<QString>("text");
        const QString tail = "\n\nОтправьте текущий заказ и создайте новый.";
        QTest::newRow("photo batch")
            << int(of::LimitWording::batch) << 2684354560ULL << 805306368ULL
            << "Партия превысит лимит 3.0 ГБ.\n\nТекущий заказ: 2.50 ГБ\nНовая партия: 0.75 ГБ" + tail;
        // Sizes are rounded for display only: a batch of 1 byte shows as 0.00 but is still enough
        // to push a full order over.
        QTest::newRow("photobook run")
            << int(of::LimitWording::order) << 3221225472ULL << 1ULL
            << "Заказ превысит лимит 3.0 ГБ.\n\nТекущий заказ: 3.00 ГБ\nНовая партия: 0.00 ГБ" + tail;
        // The batch is exactly at the limit, 3221225472 bytes, so it would fit an order of its own
        // and the advice is to send the current one first. The last row has one byte more: it also
        // shows as 3.00, but gets the advice to split.
        QTest::newRow("big upload") << int(of::LimitWording::big_upload) << 268435456ULL << 3221225472ULL
                                    << "Заказ достигнет лимита 3.0 ГБ.\n\nТекущий: 0.25 ГБ\nПартия: 3.00 ГБ" + tail;
        // Sending the current order first would not help.
        const QString split = "\n\nПартия больше лимита сама по себе: разделите её на несколько заказов.";
        QTest::newRow("a big upload alone over the limit")
            << int(of::LimitWording::big_upload) << 0ULL << 3758096384ULL
            << "Заказ достигнет лимита 3.0 ГБ.\n\nТекущий: 0.00 ГБ\nПартия: 3.50 ГБ" + split;
        QTest::newRow("a photo batch alone over the limit")
            << int(of::LimitWording::batch) << 1073741824ULL << 3221225473ULL
            << "Партия превысит лимит 3.0 ГБ.\n\nТекущий заказ: 1.00 ГБ\nНовая партия: 3.00 ГБ" + split;
    }
    void size_limit_text()
    {
        QFETCH(int, wording);
        QFETCH(quint64, current);
        QFETCH(quint64, batch);
        QFETCH(QString, text);
        // Only ok and current_size are filled in by the test; the 3.0 in the text has to come out
        // right without max_size being set here.
        of::SizeCheck check;
        check.ok = false;
        check.current_size = current;
        QCOMPARE(QString::fromStdString(of::size_limit_text(check, batch, static_cast<of::LimitWording>(wording))),
                 text);
    }
    // ---- clearing all orders ----------------------------------------------

    void clear_all_creates_nothing()
    {
        // Called twice on purpose, first with no data folder and then with no orders root in it.
        // Neither call may create what it came to clear.
        of::clear_all_orders();
        QVERIFY(!fs::exists(data()));
        fs::create_directories(data());
        of::clear_all_orders();
        QVERIFY(!fs::exists(orders()));
    }

    void clear_all_removes_orders_and_root()
    {
        // Folders named removed_... go together with the numbered orders. Once they and the
        // pointer file are gone the root is empty and is removed too, while the data folder above
        // it stays.
        make_entries(orders(), {"d:order_001", "d:order_002/photo_001", "d:removed_0a1b/photo_001"});
        put(orders() / "order_002" / "photo_001" / "a.jpg");
        put(orders() / "removed_0a1b" / "photo_001" / "a.jpg"); // a sent order whose removal was cut short
        of::set_current_order_folder("order_002");
        of::clear_all_orders();
        QVERIFY(!fs::exists(orders()));
        QVERIFY(fs::exists(data()));
    }

    void clear_all_keeps_foreign_entries_and_link_targets()
    {
        put(home() / "mine" / "keep.jpg");
        const QString mine = QString::fromStdString((home() / "mine").string());
        make_entries(orders(), {"f:notes.txt", "d:archive", "f:order_009", "d:order_abc", "d:order_", "d:current.txt",
                                "l:order_010>" + mine, "d:order_011"});
        make_entries(orders() / "order_011", {"l:inner>" + mine});
        of::clear_all_orders();
        // Clearing is wider than numbering: the folders order_abc and order_ go although they have
        // no number, and the link order_010 goes as a link. Kept are the plain file order_009, a
        // folder that happens to be called current.txt, and the unrelated names. As something is
        // left, the root stays.
        QCOMPARE(names_in(orders()), (std::set<std::string>{"notes.txt", "archive", "order_009", "current.txt"}));
        QVERIFY(fs::exists(home() / "mine" / "keep.jpg"));
    }

    // An orders root that cannot be listed is no error for the caller.
    void clear_all_swallows_a_listing_error_data()
    {
        QTest::addColumn<QString>("orders"); // what stands where the orders root goes
        QTest::newRow("a plain file") << "file";
        QTest::newRow("a link loop") << "loop";
    }
    void clear_all_swallows_a_listing_error()
    {
        QFETCH(QString, orders);
        fs::create_directories(data());
        // The other row makes a link that points to its own name, so resolving it never ends and
        // listing fails with an error of another kind than for a plain file.
        if (orders == "file")
            put(data() / "orders", "not a folder");
        else
            fs::create_symlink("orders", data() / "orders");
        of::clear_all_orders();
        QVERIFY(fs::is_symlink(data() / "orders") || fs::is_regular_file(data() / "orders"));
    }

    // ---- working folders ----------------------------------------------------

    void work_folders_are_made_on_demand()
    {
        fs::path folder = of::get_work_photo_position_folder("10x15");
        QCOMPARE(folder, work() / "photo" / "10x15");
        QVERIFY(fs::is_directory(folder));
        // The file is there to show that asking for the folder again does not empty it; that is
        // left to the reset functions.
        put(folder / "a.jpg");
        QCOMPARE(of::get_work_photo_position_folder("10x15"), folder);
        QVERIFY(fs::exists(folder / "a.jpg"));
        // Formats name their folders unchanged.
        QVERIFY(of::get_work_photo_position_folder("10\u044515") != folder);
        QCOMPARE(of::get_work_canvas_position_folder("a4"), work() / "canvas" / "a4");
        QCOMPARE(of::get_work_books_folder(), work() / "books");
    }

    void work_format_must_be_a_bare_name_data()
    {
        QTest::addColumn<QString>("format");
        QTest::newRow("parent") << "..";
        QTest::newRow("dot") << ".";
        QTest::newRow("empty") << "";
        // From _work/photo two steps up lead to the data folder, so this format would place photos
        // among the orders if it were joined unchecked.
        QTest::newRow("separator") << "../../orders";
        QTest::newRow("absolute") << "/tmp";
    }
    void work_format_must_be_a_bare_name()
    {
        QFETCH(QString, format);
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, of::get_work_photo_position_folder(format.toStdString()));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, of::get_work_canvas_position_folder(format.toStdString()));
        // The folder getters throw on a bad format, but the copy function turns the same failure
        // into a result: no target folder and one error that names no file, since no single file
        // is to blame. Callers must therefore test `first` before using it.
        auto result = of::copy_photo_files_to_work({}, format.toStdString());
        QVERIFY(!result.target_folder);
        QCOMPARE(result.errors.size(), 1u);
        QVERIFY(!result.errors[0].first);
        QVERIFY(!fs::exists(home() / "tmp"));
    }

    // Each reset empties one area and leaves its neighbours alone; only reset_work_folder empties
    // them all. The folder exists again afterwards and its path is returned, ready for new copies.
    void resets_empty_their_own_folder()
    {
        put(work() / "photo" / "10x15" / "a.jpg");
        put(work() / "photo" / "20x30" / "b.jpg");
        put(work() / "books" / "c.jpg");
        put(work() / "canvas" / "A4" / "d.jpg");
        QCOMPARE(of::reset_work_photo_folder(), work() / "photo");
        QVERIFY(fs::is_empty(work() / "photo"));
        QVERIFY(fs::exists(work() / "books" / "c.jpg"));
        QVERIFY(fs::exists(work() / "canvas" / "A4" / "d.jpg"));
        QCOMPARE(of::reset_work_canvas_folder(), work() / "canvas");
        QVERIFY(fs::is_empty(work() / "canvas"));
        QCOMPARE(of::reset_work_folder(), work());
        QVERIFY(fs::is_directory(work()));
        QVERIFY(fs::is_empty(work()));
    }

    // A reset also works when there is nothing to empty: it creates the area and its parents.
    void reset_books_on_missing_area()
    {
        QCOMPARE(of::reset_work_books_folder(), work() / "books");
        QVERIFY(fs::is_directory(work() / "books"));
        QVERIFY(fs::is_empty(work() / "books"));
    }

    // With a file in place of _work the folder cannot be made, yet both calls return the usual
    // path and do not throw. The file is left alone, and the failure shows only when something is
    // put into the folder.
    void get_folder_blocked_by_file_returns_path()
    {
        put(work(), "file");
        QCOMPARE(of::get_work_photo_folder(), work() / "photo");
        QCOMPARE(of::reset_work_photo_folder(), work() / "photo");
        QCOMPARE(*core::files::read_file(work()), "file");
    }

    void clear_work()
    {
        // Unlike a reset, clearing removes _work itself and does not make it again. With nothing
        // there it does nothing, not even create the data folder.
        of::clear_work_folder();
        QVERIFY(!fs::exists(data()));
        put(work() / "photo" / "10x15" / "a.jpg");
        of::clear_work_folder();
        QVERIFY(!fs::exists(work()));
        QVERIFY(fs::is_directory(of::get_work_books_folder()));

        // A _work link goes as a link; the folder it names stays whole.
        of::clear_work_folder();
        put(home() / "mine" / "keep.jpg");
        fs::create_directory_symlink(home() / "mine", work());
        of::clear_work_folder();
        // symlink_status looks at the link itself. A plain exists would follow it and answer for
        // the target.
        QVERIFY(!fs::exists(fs::symlink_status(work())));
        QVERIFY(fs::exists(home() / "mine" / "keep.jpg"));
        // The same for a reset.
        fs::create_directory_symlink(home() / "mine", work());
        of::reset_work_folder();
        QVERIFY(!fs::is_symlink(work()));
        QVERIFY(fs::exists(home() / "mine" / "keep.jpg"));
    }

    // ---- copying into the working folders --------------------------------

    void copy_names_data()
    {
        QTest::addColumn<QStringList>("sources");
        QTest::addColumn<QStringList>("targets");
        // The counter starts at 2 for the second file of a name, so no copy is ever called
        // IMG_1_1.jpg.
        QTest::newRow("same name thrice") << QStringList{"a/IMG_1.jpg", "b/IMG_1.jpg", "c/IMG_1.jpg"}
                                          << QStringList{"IMG_1.jpg", "IMG_1_2.jpg", "IMG_1_3.jpg"};
        // The second x.jpg has taken x_2.jpg by the time the real x_2.jpg comes up. That one is
        // then numbered from its own full name and becomes x_2_2.jpg.
        QTest::newRow("numbered name given out first")
            << QStringList{"a/x.jpg", "b/x.jpg", "c/x_2.jpg"} << QStringList{"x.jpg", "x_2.jpg", "x_2_2.jpg"};
        QTest::newRow("suffix keeps its case") << QStringList{"a/P.JPG", "b/P.JPG"} << QStringList{"P.JPG", "P_2.JPG"};
        // Both names are kept as they are, which needs a file system that tells upper and lower
        // case apart.
        QTest::newRow("case tells names apart") << QStringList{"a/p.jpg", "b/P.jpg"} << QStringList{"p.jpg", "P.jpg"};
        QTest::newRow("same source twice") << QStringList{"a/s.jpeg", "a/s.jpeg"} << QStringList{"s.jpeg", "s_2.jpeg"};
        QTest::newRow("last suffix only")
            << QStringList{"a/a.tar.jpg", "b/a.tar.jpg"} << QStringList{"a.tar.jpg", "a.tar_2.jpg"};
    }
    void copy_names()
    {
        QFETCH(QStringList, sources);
        QFETCH(QStringList, targets);
        std::vector<fs::path> files;
        for (const QString& s : sources) {
            files.push_back(home() / "src" / s.toStdString());
            // A source listed twice is written once. Each file holds its own relative path, so the
            // content of a copy later tells which source it came from.
            if (!fs::exists(files.back()))
                put(files.back(), s.toStdString());
        }
        auto result = of::copy_photo_files_to_work(files, "10x15");
        QCOMPARE(result.target_folder.value_or(fs::path()), work() / "photo" / "10x15");
        QVERIFY(result.errors.empty());
        std::set<std::string> expected;
        // Sources and targets are paired by position: names follow the order of the list,
        // whichever copy finishes first.
        for (int i = 0; i < targets.size(); ++i) {
            expected.insert(targets[i].toStdString());
            QCOMPARE(*core::files::read_file(*result.target_folder / targets[i].toStdString()),
                     sources[i].toStdString());
        }
        // Comparing the whole folder also catches stray files, such as a leftover temporary copy.
        QCOMPARE(names_in(*result.target_folder), expected);
    }

    void copy_checks_each_file()
    {
        put(home() / "src" / "photo.png");
        put(home() / "src" / "photo.JPEG", "jpeg");
        fs::create_directories(home() / "src" / "folder.jpg");
        fs::create_symlink(home() / "src" / "gone.jpg", home() / "src" / "dead.jpg");
        ::chmod((home() / "src" / "photo.JPEG").c_str(), 0640);
        // missing.png gives an error but photo.png, which exists, is passed over without one, so
        // existence is checked before the type. The suffix check ignores case, since photo.JPEG is
        // copied.
        std::vector<fs::path> files = {home() / "src" / "missing.png", home() / "src" / "photo.png",
                                       home() / "src" / "photo.JPEG", home() / "src" / "folder.jpg",
                                       home() / "src" / "dead.jpg"};
        auto result = of::copy_canvas_files_to_work(files, "A4");
        QCOMPARE(result.target_folder.value_or(fs::path()), work() / "canvas" / "A4");
        QCOMPARE(result.errors.size(), 3u);
        // A missing file, a folder named like a picture and a link with no target all get the same
        // message. The errors keep the order of the input, here the files at 0, 3 and 4.
        for (std::size_t i = 0; i < 3; ++i)
            QCOMPARE(result.errors[i].second, "файл не существует");
        QCOMPARE(*result.errors[0].first, files[0]);
        QCOMPARE(*result.errors[1].first, files[3]);
        QCOMPARE(*result.errors[2].first, files[4]);
        QCOMPARE(names_in(work() / "canvas" / "A4"), (std::set<std::string>{"photo.JPEG"}));
        struct stat st {};
        ::stat((work() / "canvas" / "A4" / "photo.JPEG").c_str(), &st);
        // The copy carries the permission bits of its source. The mask drops the file type bits
        // that st_mode also holds.
        QCOMPARE(st.st_mode & 07777, 0640u);
    }

    // With no files to copy the call still makes the target folder and reports no error.
    void copy_empty_list_makes_folder()
    {
        auto result = of::copy_photo_files_to_work({}, "15x20");
        QCOMPARE(result.target_folder.value_or(fs::path()), work() / "photo" / "15x20");
        QVERIFY(result.errors.empty());
        QVERIFY(fs::is_directory(work() / "photo" / "15x20"));
    }

    void copy_failure_keeps_name_taken()
    {
        put(home() / "a" / "IMG_1.jpg", "first");
        put(home() / "b" / "IMG_1.jpg", "second");
        // The first file's copy (the one given the plain name) fails; the
        // copies run in parallel, so the fault goes by target, not by turn.
        core::files::set_copy_fault_hook([](const fs::path& target) { return target.filename() != "IMG_1.jpg"; });
        // A failed copy does not give its name back. The second file stays IMG_1_2.jpg though no
        // IMG_1.jpg was made, so one failure does not rename the others.
        auto result = of::copy_photo_files_to_work({home() / "a" / "IMG_1.jpg", home() / "b" / "IMG_1.jpg"}, "10x15");
        QCOMPARE(result.errors.size(), 1u);
        QCOMPARE(*result.errors[0].first, home() / "a" / "IMG_1.jpg");
        QVERIFY(!result.errors[0].second.empty());
        QCOMPARE(*core::files::read_file(work() / "photo" / "10x15" / "IMG_1_2.jpg"), "second");
    }

    void copy_never_replaces_an_earlier_copy()
    {
        put(home() / "a" / "IMG_1.jpg", "first pick");
        put(home() / "b" / "IMG_1.jpg", "second pick");
        of::copy_photo_files_to_work({home() / "a" / "IMG_1.jpg"}, "10x15");
        // Names already in the folder count as taken, not only those given out in this call, so a
        // second pick of the same name is numbered and the earlier copy keeps its content.
        auto result = of::copy_photo_files_to_work({home() / "b" / "IMG_1.jpg"}, "10x15");
        QVERIFY(result.errors.empty());
        QCOMPARE(*core::files::read_file(work() / "photo" / "10x15" / "IMG_1.jpg"), "first pick");
        QCOMPARE(*core::files::read_file(work() / "photo" / "10x15" / "IMG_1_2.jpg"), "second pick");
    }

    // The format is fine here, so the target path is returned although the folder cannot be made.
    // The failure is reported for each file with its source path, unlike the single error without
    // a file for a bad format.
    void copy_into_blocked_folder_fails_per_file()
    {
        put(work() / "photo", "file in the way");
        put(home() / "a" / "x.jpg");
        auto result = of::copy_photo_files_to_work({home() / "a" / "x.jpg"}, "10x15");
        QCOMPARE(result.target_folder.value_or(fs::path()), work() / "photo" / "10x15");
        QCOMPARE(result.errors.size(), 1u);
        QCOMPARE(*result.errors[0].first, home() / "a" / "x.jpg");
    }
};

QTEST_GUILESS_MAIN(TestOrderFolder)
#include "test_order_folder.moc"
