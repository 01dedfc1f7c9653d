/*
 * Runs the removal of a session's leftovers against real files under a temporary home and checks
 * what stays on disk and what is printed. Tests fill the data folder, call the cleanup functions
 * and look at the remains. One path deletes in a single call, clear_session_data(); the other
 * moves the folders aside with set_session_data_aside() and deletes them afterwards with
 * remove_set_aside(). The last tests go below these calls, to the step tables and to the clearing
 * of the canvas draft alone.
 */
#include <QtTest>

#include "core/canvas_session.h"
#include "core/file_ops.h"
#include "core/session.h"
#include "core/session_cleanup.h"
#include "core/stdout_capture.h"
#include "temp_home.h"

namespace fs = std::filesystem;
namespace files = core::files;
namespace cleanup = core::session_cleanup;

class TestSessionCleanup final : public QObject {
    Q_OBJECT

private:
    // Null outside a running test: init() makes it and cleanup() drops it, so data() may be called
    // only in between.
    std::unique_ptr<TempHome> _home;
    fs::path data() const { return _home->path() / ".config" / "Lumivast"; }
    static void put(const fs::path& p, std::string_view bytes = "x")
    {
        fs::create_directories(p.parent_path());
        files::write_file_in_place(p, bytes);
    }
    // Leaves exactly five entries directly in data(): _work, three JSON files and orders. Only
    // order_001 is named by current.txt, so a removal limited to the current order would leave
    // order_002 behind.
    void fill_everything() const
    {
        put(data() / "_work" / "books" / "001-00.jpg");
        put(data() / "_work" / "photo" / "10x15" / "a.jpg");
        put(data() / "session.json", "{}");
        put(data() / "photo_order.json", "{}");
        put(data() / "canvas_order.json", "{}");
        put(data() / "orders" / "current.txt", "order_001");
        put(data() / "orders" / "order_001" / "manifest.json", "{}");
        put(data() / "orders" / "order_002" / "book_001" / "001-00.jpg");
    }

private Q_SLOTS:
    void init()
    {
        _home = std::make_unique<TempHome>();
        // The setting is held outside this object, so it is reset before and after each test; a
        // value left by one test would otherwise reach the next.
        core::session::detail::set_session_dir(std::nullopt);
    }
    // Qt Test calls this slot by name after each test. It shares that name with the namespace
    // alias above, but lookup of a name before :: ignores functions, so
    // cleanup::clear_session_data() still finds the namespace.
    void cleanup()
    {
        _home.reset();
        core::session::detail::set_session_dir(std::nullopt);
    }

    void removes_all_five_and_prints_nothing()
    {
        fill_everything();
        StdoutCapture out;
        cleanup::clear_session_data();
        QCOMPARE(out.text(), std::string());
        QCOMPARE(files::read_file(data() / "missing").has_value(), false);
        std::vector<std::string> left;
        // The iterator throws when its folder is missing, so data() itself has to outlive the call
        // and only its contents go.
        for (const auto& e : fs::directory_iterator(data()))
            left.push_back(e.path().filename().string());
        QVERIFY2(left.empty(), left.empty() ? "" : left.front().c_str());

        StdoutCapture again; // as at closing right after opening
        // Nothing is left to delete now; the silence below shows that an absent entry does not
        // count as a failed step.
        cleanup::clear_session_data();
        QCOMPARE(again.text(), std::string());
    }

    void creates_nothing_in_a_missing_data_folder()
    {
        StdoutCapture out;
        cleanup::clear_session_data();
        cleanup::set_session_data_aside();
        cleanup::remove_set_aside();
        QCOMPARE(out.text(), std::string());
        QVERIFY(!fs::exists(data()));
    }

    // At the opening the folders only move aside, so nothing of the previous
    // run is in place at once; the removal afterwards deletes them and a
    // stopped run's leftover, never a foreign entry or what a link points to.
    void the_folders_go_aside_first_and_are_removed_after()
    {
        fill_everything();
        put(data() / "orders" / "notes.txt");
        put(data() / "orders" / "removed_earlier" / "001-00.jpg");
        const fs::path outside = _home->path() / "outside";
        put(outside / "keep.jpg");
        fs::create_directory_symlink(outside, data() / "orders" / "order_003");
        // Returns the sorted names of a folder's ordinary entries and, apart from them, the number
        // of "removed_" ones. Sorting is needed because directory iteration has no fixed order. A
        // missing folder gives an empty list and 0.
        const auto listing = [](const fs::path& folder) {
            QStringList names;
            int aside = 0;
            if (fs::exists(folder))
                for (const auto& e : fs::directory_iterator(folder)) {
                    const QString name = QString::fromStdString(e.path().filename().string());
                    if (name.startsWith("removed_"))
                        ++aside;
                    else
                        names << name;
                }
            names.sort();
            return std::make_pair(names, aside);
        };

        StdoutCapture out;
        cleanup::set_session_data_aside();
        QCOMPARE(out.text(), std::string());
        // The JSON files are already gone here, and the 0 shows that nothing was parked in the
        // data folder itself: the place aside is inside orders.
        QCOMPARE(listing(data()), std::make_pair(QStringList{"orders"}, 0));
        // _work, order_001, order_002, the link order_003 and the leftover.
        QCOMPARE(listing(data() / "orders"), std::make_pair(QStringList{"notes.txt"}, 5));

        cleanup::remove_set_aside();
        QCOMPARE(listing(data() / "orders"), std::make_pair(QStringList{"notes.txt"}, 0));
        QVERIFY(fs::exists(outside / "keep.jpg"));
        // notes.txt was the one thing keeping orders in place. With it gone, the next call finds
        // the folder empty and removes it too.
        fs::remove(data() / "orders" / "notes.txt");
        cleanup::remove_set_aside();
        QVERIFY(!fs::exists(data() / "orders"));
    }

    // The orders root is a file, so the working folder cannot move into it:
    // it is deleted at once, and the file stays.
    void a_folder_that_cannot_go_aside_is_deleted_at_once()
    {
        put(data() / "_work" / "books" / "001-00.jpg");
        put(data() / "orders", "not a folder");
        cleanup::set_session_data_aside();
        QVERIFY(!fs::exists(data() / "_work"));
        cleanup::remove_set_aside();
        QVERIFY(fs::is_regular_file(data() / "orders"));
    }

    void foreign_entries_of_orders_stay()
    {
        fill_everything();
        put(data() / "orders" / "notes.txt");
        // Removal inside orders goes by the names it knows. Deleting the whole folder would be
        // simpler but would take notes.txt along.
        cleanup::clear_session_data();
        QVERIFY(fs::exists(data() / "orders" / "notes.txt"));
        QVERIFY(!fs::exists(data() / "orders" / "order_001"));
        QVERIFY(!fs::exists(data() / "orders" / "current.txt"));
    }

    // The session file's existence test fails (a link loop): one line, and the
    // drafts and the orders are removed all the same.
    void a_failing_step_prints_one_line_and_the_rest_runs()
    {
        fill_everything();
        fs::remove(data() / "session.json");
        // A relative target is resolved from the link's own folder, so the link points to itself.
        // The real file had to go first, since a link cannot be created over an existing name.
        fs::create_symlink("session.json", data() / "session.json");
        StdoutCapture out;
        cleanup::clear_session_data();
        std::string text = out.text();
        // rfind() with position 0 tests for a prefix. The text after it comes from the system and
        // varies, so it is not compared.
        QVERIFY2(text.rfind("[clear_session_data] session.json: ", 0) == 0, text.c_str());
        QCOMPARE(std::count(text.begin(), text.end(), '\n'), 1L);
        QCOMPARE(text.back(), '\n');
        QVERIFY(!fs::exists(data() / "photo_order.json"));
        QVERIFY(!fs::exists(data() / "canvas_order.json"));
        QVERIFY(!fs::exists(data() / "orders"));
        QVERIFY(!fs::exists(data() / "_work"));
    }

    void every_step_is_guarded_on_its_own()
    {
        std::vector<std::string> ran;
        std::vector<cleanup::detail::Step> table = {
            {"first",
             [&] {
                 ran.push_back("first");
                 throw std::runtime_error("boom");
             }},
            {"second",
             [&] {
                 ran.push_back("second");
                 // An int is not a std::exception and has no message, hence "unknown error" in the
                 // expected output.
                 throw 42;
             }},
            {"third", [&] { ran.push_back("third"); }},
        };
        StdoutCapture out;
        cleanup::detail::run_steps(table);
        QCOMPARE(out.text(),
                 std::string("[clear_session_data] first: boom\n[clear_session_data] second: unknown error\n"));
        QCOMPARE(ran.size(), size_t(3));
        QCOMPARE(cleanup::detail::steps().size(), size_t(5));
        QCOMPARE(cleanup::detail::steps()[1].label, std::string("session.json"));
        QCOMPARE(cleanup::detail::aside_steps().size(), size_t(5));
        // Both tables must list the same labels in the same order, so a change to one needs the
        // same change in the other.
        for (std::size_t i = 0; i < 5; ++i)
            QCOMPARE(cleanup::detail::aside_steps()[i].label, cleanup::detail::steps()[i].label);
    }

    void canvas_draft_clear()
    {
        // Clearing an absent draft is a success, also when repeated, and must not create the data
        // folder on the way.
        QVERIFY(core::canvas_session::clear_canvas_order());
        QVERIFY(core::canvas_session::clear_canvas_order());
        QVERIFY(!fs::exists(data()));
        put(data() / "canvas_order.json", "{\"positions\": []}");
        QCOMPARE(core::canvas_session::_session_path(), data() / "canvas_order.json");
        QVERIFY(core::canvas_session::clear_canvas_order());
        QVERIFY(!fs::exists(data() / "canvas_order.json"));
        fs::create_directories(data() / "canvas_order.json" / "inner"); // cannot be deleted as a file
        QVERIFY(!core::canvas_session::clear_canvas_order());
        QVERIFY(fs::exists(data() / "canvas_order.json" / "inner"));
    }
};

QTEST_GUILESS_MAIN(TestSessionCleanup)
#include "test_session_cleanup.moc"
