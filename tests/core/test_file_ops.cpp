/*
 * Exercises the core::files and core::file_names functions on real files in a temporary folder
 * that is new for each test run. Failures and stops are brought about through two hooks, one that
 * can make a copy fail and one called at its steps; both are global to the process, so cleanup
 * resets them after each run. Most tests check two things: the outcome that is reported, and that
 * files which should be left alone still have their old content. Links, folders and FIFOs stand in
 * the way of many operations, because following or opening them is where data would be lost or the
 * program would hang.
 */
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/file_names.h"
#include "core/file_ops.h"
#include "test_files.h"

#include <atomic>
#include <limits>
#include <map>

namespace fs = std::filesystem;
namespace files = core::files;

class TestFileOps final : public QObject {
    Q_OBJECT

private:
    // Replaced by init before each test function and each data row; replacing or destroying it
    // deletes the old folder with its content.
    std::unique_ptr<QTemporaryDir> _tmp;
    fs::path dir() const { return fs::path(_tmp->path().toStdString()); }
    static void put(const fs::path& p, std::string_view bytes) { test_files::put(p, bytes); }

private Q_SLOTS:
    void init() { _tmp = std::make_unique<QTemporaryDir>(); }
    void cleanup()
    {
        // Hooks set below capture local variables by reference, so one left in place would reach
        // into a finished test. Qt calls cleanup after a failed check as well.
        files::set_copy_fault_hook({});
        files::set_copy_step_hook({});
    }

    void copy_keeps_bytes_mode_and_times()
    {
        fs::path src = dir() / "a.jpg";
        // The odd 17 bytes leave a partial block at the end, so a copy that handles only full
        // blocks comes out short.
        std::string big(3 * 1024 * 1024 + 17, 'x');
        // Marks the start of each 4096-byte block with its number modulo 256, so block 5 starts
        // with byte 5. In a run of equal bytes, a shifted or lost block would be harder to notice.
        for (size_t i = 0; i < big.size(); i += 4096)
            big[i] = static_cast<char>(i / 4096);
        put(src, big);
        ::chmod(src.c_str(), 0640);
        // The first entry is the access time, the second the modification time. The nanoseconds
        // are not zero, so times cut to whole seconds would fail below.
        struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
        ::utimensat(AT_FDCWD, src.c_str(), times, 0);

        fs::path dst = dir() / "b.jpg";
        files::copy_file_preserving(src, dst);
        QCOMPARE(*files::read_file(dst), big);
        struct stat s {
        }, d{};
        ::stat(src.c_str(), &s);
        ::stat(dst.c_str(), &d);
        // The mask drops the file type and keeps the permission bits together with setuid, setgid
        // and sticky.
        QCOMPARE(d.st_mode & 07777, 0640u);
        QCOMPARE(d.st_mtim.tv_sec, s.st_mtim.tv_sec);
        QCOMPARE(d.st_mtim.tv_nsec, s.st_mtim.tv_nsec);
        QCOMPARE(d.st_atim.tv_sec, s.st_atim.tv_sec);
    }

    void copy_never_overwrites_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("file") << "file";
        QTest::newRow("folder") << "folder";
        // fs::exists is false for a dangling link, so a copy that only asked whether the target
        // exists would go ahead and write through it.
        QTest::newRow("dangling link") << "link";
    }
    void copy_never_overwrites()
    {
        QFETCH(QString, kind);
        fs::path src = dir() / "a.jpg";
        put(src, "new");
        fs::path dst = dir() / "b.jpg";
        if (kind == "file")
            put(dst, "old");
        else if (kind == "folder")
            fs::create_directory(dst);
        else
            fs::create_symlink(dir() / "nowhere", dst);
        try {
            files::copy_file_preserving(src, dst);
            QFAIL("copy over an existing target must fail");
        } catch (const fs::filesystem_error& e) {
            // Equality of error codes includes the category, so the exception has to carry the
            // generic one; the same number in the system category would not match.
            QCOMPARE(e.code(), std::make_error_code(std::errc::file_exists));
        }
        if (kind == "file")
            QCOMPARE(*files::read_file(dst), std::string("old"));
        // A copy that followed the link would have created the file it points to.
        if (kind == "link")
            QVERIFY(!fs::exists(dir() / "nowhere"));
    }

    void failed_copy_removes_its_partial_target()
    {
        fs::path src = dir() / "a.jpg";
        put(src, std::string(100000, 'z'));
        // Returning false from the hook makes the copy fail; true lets it go on.
        files::set_copy_fault_hook([](const fs::path&) { return false; });
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, files::copy_file_preserving(src, dir() / "b.jpg"));
        QVERIFY(!fs::exists(dir() / "b.jpg"));
        QCOMPARE(files::read_file(src)->size(), size_t(100000));
    }

    // A stop raised during a long copy ends it at the next step, as an
    // error of its own that leaves no target.
    void a_stop_ends_a_copy_between_its_steps()
    {
        fs::path src = dir() / "a.jpg";
        // Four steps of data leave work to do after the second, so the copy cannot simply have
        // finished before it saw the flag.
        put(src, std::string(4 * files::COPY_STEP, 'z'));
        std::atomic_bool stop{false};
        int steps = 0;
        // The first call leaves the flag down and the second raises it. The copy must notice
        // before a third call, which is why steps is compared with exactly 2 afterwards.
        files::set_copy_step_hook([&](const fs::path&) {
            if (++steps == 2)
                stop = true;
        });
        try {
            files::copy_file_preserving(src, dir() / "b.jpg", &stop);
            QFAIL("the copy ran to its end");
        } catch (const fs::filesystem_error& e) {
            // A stop has its own code, so callers can tell it from a disk error, and reason_text
            // turns that code into STOPPED_TEXT.
            QCOMPARE(e.code(), std::make_error_code(std::errc::operation_canceled));
            QCOMPARE(files::reason_text(e.code()), std::string(files::STOPPED_TEXT));
        }
        QCOMPARE(steps, 2);
        QVERIFY(!fs::exists(dir() / "b.jpg"));
    }

    // Many files at once: each pair gets its own outcome in the given order,
    // a failure or an existing target touches no other copy, and progress
    // counts every pair once.
    void parallel_copy_reports_each_file()
    {
        std::vector<files::CopyPair> pairs;
        for (int i = 0; i < 40; ++i) {
            const std::string name = "IMG_" + std::to_string(i) + ".jpg";
            // Length and letter vary with the index, so contents that got mixed up between pairs
            // show. Files 0 and 26 are both filled with 'a' but hold 1000 and 1026 bytes.
            put(dir() / "in" / name, std::string(1000 + i, char('a' + i % 26)));
            pairs.push_back({dir() / "in" / name, dir() / "out" / name});
        }
        fs::create_directories(dir() / "out");
        // Pair 7 meets an existing target and pair 13 is failed by the hook, giving two different
        // causes of failure within one batch.
        put(dir() / "out" / "IMG_7.jpg", "earlier");
        files::set_copy_fault_hook([](const fs::path& target) { return target.filename() != "IMG_13.jpg"; });
        std::vector<std::size_t> reported;
        const auto outcomes =
            files::copy_files_preserving(pairs, 4, nullptr, [&](std::size_t n) { reported.push_back(n); });
        QCOMPARE(outcomes.size(), pairs.size());
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            // An outcome without a value means the copy succeeded; otherwise it holds the text of
            // the problem.
            QCOMPARE(outcomes[i].has_value(), i == 7 || i == 13);
            if (i != 7 && i != 13)
                QCOMPARE(test_files::text_of(pairs[i].target), test_files::text_of(pairs[i].source));
        }
        QVERIFY(outcomes[13]->find("IMG_13.jpg") != std::string::npos);
        QVERIFY(!fs::exists(pairs[13].target));
        QCOMPARE(test_files::text_of(pairs[7].target), std::string("earlier"));
        QCOMPARE(reported.size(), pairs.size());
        // Failed pairs count too, so the numbers run 1, 2, 3 up to 40 without a gap or a repeat,
        // whichever copy ends first.
        for (std::size_t i = 0; i < reported.size(); ++i)
            QCOMPARE(reported[i], i + 1);
    }

    // A raised stop flag starts no further copy; the rest read as stopped.
    void parallel_copy_stops_when_asked()
    {
        std::vector<files::CopyPair> pairs;
        for (int i = 0; i < 30; ++i) {
            put(dir() / ("s" + std::to_string(i)), "x");
            pairs.push_back({dir() / ("s" + std::to_string(i)), dir() / ("t" + std::to_string(i))});
        }
        std::atomic_bool stop{false};
        // The hook raises the flag but returns true, so the copy that raised it is still allowed
        // to finish. The flag is atomic because copies may run at the same time.
        files::set_copy_fault_hook([&](const fs::path&) {
            stop.store(true);
            return true;
        });
        const auto outcomes = files::copy_files_preserving(pairs, 2, &stop);
        std::size_t copied = 0;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            if (!outcomes[i]) {
                ++copied;
                QVERIFY(fs::exists(pairs[i].target));
            } else {
                // A pair that was stopped must leave no target behind, just like one that was
                // never started.
                QCOMPARE(*outcomes[i], std::string(files::STOPPED_TEXT));
                QVERIFY(!fs::exists(pairs[i].target));
            }
        }
        // The upper limit equals the 2 passed to the call: a second copy may already be under way
        // when the first raises the flag. The lower limit holds because the copy that raises it
        // completes.
        QVERIFY(copied >= 1 && copied <= 2);
    }

    void rename_never_replaces()
    {
        put(dir() / "a", "A");
        put(dir() / "b", "B");
        // A plain POSIX rename would silently replace "b". The refusal must also leave "a" in
        // place, since the next rename uses it.
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, files::rename_no_replace(dir() / "a", dir() / "b"));
        QCOMPARE(*files::read_file(dir() / "b"), std::string("B"));
        files::rename_no_replace(dir() / "a", dir() / "c");
        QVERIFY(!fs::exists(dir() / "a"));
        QCOMPARE(*files::read_file(dir() / "c"), std::string("A"));
    }

    void remove_tree_does_not_follow_links()
    {
        fs::create_directories(dir() / "outside" / "keep");
        put(dir() / "outside" / "keep" / "photo.jpg", "precious");
        fs::create_directories(dir() / "work" / "sub");
        put(dir() / "work" / "sub" / "x.jpg", "x");
        // The tree holds a link to a folder outside it; a removal that descended through the link
        // would delete the photo.
        fs::create_directory_symlink(dir() / "outside", dir() / "work" / "link");
        files::remove_tree(dir() / "work");
        QVERIFY(!fs::exists(dir() / "work"));
        QCOMPARE(*files::read_file(dir() / "outside" / "keep" / "photo.jpg"), std::string("precious"));

        // A link given as the tree itself goes as a link.
        fs::create_directory_symlink(dir() / "outside", dir() / "top");
        files::remove_tree(dir() / "top");
        QVERIFY(fs::exists(dir() / "outside" / "keep" / "photo.jpg"));
        files::remove_tree(dir() / "missing"); // no error
        // The lenient form returns its problems as a list and an empty list means success. Here
        // "outside" is a real folder, so it does go.
        QVERIFY(files::remove_tree_lenient(dir() / "outside").empty());
        QVERIFY(!fs::exists(dir() / "outside"));
    }

    // Folders are opened from `root` down without following a link: a link
    // at the folder or on the way is refused, the root itself is taken as
    // given (it may be a link), and nothing behind a refused link is removed.
    void folders_open_without_following_a_link_data()
    {
        QTest::addColumn<QString>("folder"); // below dir()
        QTest::addColumn<QString>("root");   // below dir(); "-" for none
        QTest::addColumn<int>("error");      // 0: opened
        QTest::newRow("a real folder") << "real/sub"
                                       << "-" << 0;
        // Even without a root, the last part of the path must not be a link.
        QTest::newRow("a link at the folder") << "real/link"
                                              << "-" << ELOOP;
        QTest::newRow("a link on the way below the root") << "real/link/keep"
                                                          << "real" << ELOOP;
        // The link is the root itself and is followed; only "sub" below it has to be real.
        QTest::newRow("a link on the way above the root") << "rootlink/sub"
                                                          << "rootlink" << 0;
        QTest::newRow("the root itself a link") << "rootlink"
                                                << "rootlink" << 0;
        QTest::newRow("a file on the way") << "real/file/sub"
                                           << "real" << ENOTDIR;
        QTest::newRow("missing") << "real/none"
                                 << "real" << ENOENT;
        // The folder exists, so EINVAL comes from comparing the two paths and not from a failed
        // open.
        QTest::newRow("not below the root") << "outside"
                                            << "real" << EINVAL;
        // The path begins with the root's own text, so a bare prefix comparison would accept it
        // although ".." leads out again.
        QTest::newRow("a way up out of the root") << "real/../outside"
                                                  << "real" << EINVAL;
    }
    void folders_open_without_following_a_link()
    {
        QFETCH(QString, folder);
        QFETCH(QString, root);
        QFETCH(int, error);
        put(dir() / "outside" / "keep" / "photo.jpg", "precious");
        put(dir() / "real" / "sub" / "a.jpg", "a");
        put(dir() / "real" / "file", "f");
        fs::create_directory_symlink(dir() / "outside", dir() / "real" / "link");
        fs::create_directory_symlink(dir() / "real", dir() / "rootlink");
        const fs::path path = dir() / folder.toStdString();
        // An empty base stands for no root.
        const fs::path base = root == "-" ? fs::path() : dir() / root.toStdString();

        // Stays 0 unless opening throws, so success and each errno value can be compared with the
        // row in one check.
        int got = 0;
        try {
            const files::OpenFolder opened(path, base);
            QVERIFY(opened.fd() >= 0);
            QCOMPARE(opened.path(), path);
        } catch (const fs::filesystem_error& e) {
            got = e.code().value();
        }
        QCOMPARE(got, error);
        int listed = 0;
        try {
            // A listing has to accept and refuse the same folders as OpenFolder, with the same
            // error.
            files::list_folder(path, base);
        } catch (const fs::filesystem_error& e) {
            listed = e.code().value();
        }
        QCOMPARE(listed, error);
        // A removal in the folder below a root reaches it only where it opens
        // (without a root the removal takes the folder as given).
        if (!base.empty()) {
            const std::vector<std::string> problems = files::remove_tree_lenient(path / "a.jpg", base);
            // A missing folder is no problem, as there is nothing to remove. For "rootlink/sub"
            // the file really goes, for "rootlink" there is no a.jpg, and both give an empty list;
            // ELOOP, ENOTDIR and EINVAL must each be reported.
            QCOMPARE(problems.empty(), error == 0 || error == ENOENT);
        }
        QCOMPARE(*files::read_file(dir() / "outside" / "keep" / "photo.jpg"), std::string("precious"));
    }

    void a_listing_tells_each_entry_as_it_is()
    {
        put(dir() / "d" / "file", "x");
        fs::create_directories(dir() / "d" / "folder");
        // The link points to a folder yet is expected as a symlink, so the type has to be that of
        // the entry itself and not of its target.
        fs::create_directory_symlink(dir() / "d" / "folder", dir() / "d" / "link");
        QVERIFY(::mkfifo((dir() / "d" / "fifo").c_str(), 0600) == 0);
        std::map<std::string, fs::file_type> types;
        for (const files::FolderEntry& entry : files::list_folder(dir() / "d")) {
            QCOMPARE(entry.path.parent_path(), dir() / "d");
            QVERIFY(entry.modified > std::chrono::system_clock::time_point());
            types[entry.path.filename().string()] = entry.type;
        }
        const std::map<std::string, fs::file_type> expected = {{"file", fs::file_type::regular},
                                                               {"folder", fs::file_type::directory},
                                                               {"link", fs::file_type::symlink},
                                                               {"fifo", fs::file_type::fifo}};
        QVERIFY(types == expected);

        // A time beyond the clock's range (the year 3000; a file system may
        // store less of it) stays in the future, never wrapped round.
        timespec far[2] = {{32503680000, 0}, {32503680000, 0}};
        // In nanoseconds this time is about 3.25e19, while a signed 64-bit count ends near
        // 9.22e18. A clock that counts so would overflow in a plain conversion and could land in
        // the past.
        QVERIFY(::utimensat(AT_FDCWD, (dir() / "d" / "folder").c_str(), far, 0) == 0);
        for (const files::FolderEntry& entry : files::list_folder(dir() / "d"))
            if (entry.path.filename() == "folder")
                QVERIFY(entry.modified > std::chrono::system_clock::now());

        // remove_file takes a file or a link, never a folder.
        QVERIFY(files::remove_file(dir() / "d" / "link"));
        // Only the link was removed; the folder it pointed to is still there.
        QVERIFY(fs::is_directory(dir() / "d" / "folder"));
        // A missing file gives false, while something that must not be removed throws, so callers
        // can tell the two apart.
        QVERIFY(!files::remove_file(dir() / "d" / "none"));
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, files::remove_file(dir() / "d" / "folder"));
        QVERIFY(files::remove_file(dir() / "d" / "file", dir()));
        QVERIFY(!fs::exists(dir() / "d" / "file"));
    }

    void in_place_write_refuses_a_link()
    {
        put(dir() / "real.txt", "keep");
        fs::create_symlink(dir() / "real.txt", dir() / "current.txt");
        // Writing in place through the link would overwrite real.txt, whose content is checked
        // next.
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, files::write_file_in_place(dir() / "current.txt", "x"));
        QCOMPARE(*files::read_file(dir() / "real.txt"), std::string("keep"));
    }

    void inside_checks()
    {
        fs::create_directories(dir() / "root" / "a");
        put(dir() / "root" / "a" / "f.jpg", "f");
        put(dir() / "other.jpg", "o");
        fs::create_symlink(dir() / "other.jpg", dir() / "root" / "link.jpg");
        // This link leads back to the parent of the root, so "root/up/other.jpg" looks inside by
        // its text, has no "..", and still names a file outside.
        fs::create_directory_symlink(dir(), dir() / "root" / "up");
        const fs::path root = dir() / "root";
        QVERIFY(files::is_regular_file_inside(root / "a" / "f.jpg", root));
        QVERIFY(!files::is_regular_file_inside(root / "link.jpg", root));
        QVERIFY(!files::is_regular_file_inside(root / ".." / "other.jpg", root));
        QVERIFY(!files::is_regular_file_inside(root / "up" / "other.jpg", root));
        QVERIFY(!files::is_regular_file_inside(dir() / "other.jpg", root));
        // Inside means strictly below: the root does not count as inside itself.
        QVERIFY(!files::is_inside(root, root));
        QVERIFY(files::is_inside(root / "a", root));
    }

    void tree_size_counts_files_not_links()
    {
        fs::create_directories(dir() / "t" / "s");
        put(dir() / "t" / "a", std::string(10, 'a'));
        put(dir() / "t" / "s" / "b", std::string(5, 'b'));
        put(dir() / "big", std::string(1000, 'c'));
        fs::create_symlink(dir() / "big", dir() / "t" / "l");
        // 10 + 5 bytes. Neither the 1000 bytes behind the link nor the link and the folders
        // themselves add to the sum.
        QCOMPARE(files::tree_size(dir() / "t"), std::uintmax_t(15));
        // A missing tree is an error and not a size of 0, which would look like an empty one.
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, files::tree_size(dir() / "nothing"));
    }

    // ---- file names -------------------------------------------------------

    void file_name_rules_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<bool>("jpeg");
        QTest::newRow("upper case") << "IMG_1.JPG"
                                    << ".JPG" << true;
        QTest::newRow("last dot counts") << "a.b.jpeg"
                                         << ".jpeg" << true;
        QTest::newRow("Cyrillic name") << "фото.Jpeg"
                                       << ".Jpeg" << true;
        // The leading dot does no harm here because a later dot starts the suffix; only a name
        // whose sole dot is the first character has none.
        QTest::newRow("companion file") << "._IMG_1.jpg"
                                        << ".jpg" << true;
        QTest::newRow("dot only in front") << ".jpg"
                                           << "" << false;
        // std::filesystem would give "." as the extension of this name; suffix gives an empty
        // string.
        QTest::newRow("dot at the end") << "photo."
                                        << "" << false;
        QTest::newRow("no dot") << "photo"
                                << "" << false;
        QTest::newRow("other suffix after") << "photo.jpg.txt"
                                            << ".txt" << false;
        // The suffix is returned for any name, but only .jpg and .jpeg, in either case, count as
        // JPEG among these rows.
        QTest::newRow("jpe") << "photo.jpe"
                             << ".jpe" << false;
    }
    void file_name_rules()
    {
        QFETCH(QString, name);
        QFETCH(QString, suffix);
        QFETCH(bool, jpeg);
        QCOMPARE(QString::fromStdString(core::file_names::suffix(name.toStdString())), suffix);
        QCOMPARE(core::file_names::is_jpeg_name(name.toStdString()), jpeg);
        // Lower-casing touches A..Z only; other letters stay as they are.
        QCOMPARE(core::file_names::lower_ascii("IMG_Фото.JPG"), std::string("img_Фото.jpg"));
    }

    void zero_padding_data()
    {
        QTest::addColumn<qint64>("value");
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("text");
        QTest::newRow("padded") << qint64(7) << 3 << "007";
        // The width is a minimum, so longer numbers are never cut.
        QTest::newRow("longer than the width") << qint64(1000) << 3 << "1000";
        QTest::newRow("zero") << qint64(0) << 2 << "00";
        // The width counts digits only, and the sign comes on top: -5 at width 3 takes four
        // characters.
        QTest::newRow("negative") << qint64(-5) << 3 << "-005";
        // The positive counterpart, 9223372036854775808, does not fit in qint64, so simply
        // negating the value before printing would overflow.
        QTest::newRow("lowest") << std::numeric_limits<qint64>::min() << 3 << "-9223372036854775808";
    }
    void zero_padding()
    {
        QFETCH(qint64, value);
        QFETCH(int, width);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(core::file_names::zero_padded(value, width)), text);
    }

    // A FIFO is no file to read: refused at once, never waited on.
    void read_file_refuses_a_fifo()
    {
        const fs::path fifo = dir() / "settings.json";
        QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
        // With no writer on the other end, an ordinary blocking open for reading would hang the
        // test here. The refusal is an empty result, not an exception.
        QVERIFY(!files::read_file(fifo));
    }

    // A system error reaches the user with its Russian reason, never with
    // the library's English text, however it was thrown.
    void system_errors_read_in_russian_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no space") << ENOSPC << QString("на диске нет места");
        QTest::newRow("no permission") << EACCES << QString("нет доступа");
        // EPERM and EACCES are separate codes that share one text for the user.
        QTest::newRow("not permitted") << EPERM << QString("нет доступа");
        QTest::newRow("read-only") << EROFS << QString("диск доступен только для чтения");
        QTest::newRow("name too long") << ENAMETOOLONG << QString("слишком длинное имя");
    }
    void system_errors_read_in_russian()
    {
        QFETCH(int, code);
        QFETCH(QString, reason);
        const std::string english = std::generic_category().message(code);
        // The same number in the two categories makes unequal error codes, so a lookup that
        // compares only with generic codes would miss those from the system category.
        const std::error_code codes[] = {std::error_code(code, std::generic_category()),
                                         std::error_code(code, std::system_category())};
        for (const std::error_code& ec : codes) {
            const fs::filesystem_error copy("copy", dir() / "a.jpg", dir() / "b.jpg", ec);
            const std::system_error write(ec, "write");
            // Both errors are passed as plain std::exception, so error_text has to find the code
            // from the object's real type. The casts give the list a single element type.
            for (const std::exception* error :
                 {static_cast<const std::exception*>(&copy), static_cast<const std::exception*>(&write)}) {
                const QString text = QString::fromStdString(files::error_text(*error));
                QVERIFY2(text.contains(reason), qPrintable(text));
                QVERIFY2(!text.contains(QString::fromStdString(english)), qPrintable(text));
            }
        }
        // describe has to name the file as well as the reason, so the user learns which one was
        // affected.
        const QString described = QString::fromStdString(files::describe(
            fs::filesystem_error("copy", dir() / "a.jpg", std::error_code(code, std::generic_category()))));
        QVERIFY(described.contains(reason));
        QVERIFY(described.contains(QString::fromStdString(files::to_utf8(dir() / "a.jpg"))));
    }
};

QTEST_GUILESS_MAIN(TestFileOps)
#include "test_file_ops.moc"
