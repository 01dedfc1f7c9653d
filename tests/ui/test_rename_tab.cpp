/*
 * Drives a RenameTab through intake, preparing, renaming, finishing, cloning, pricing and session
 * saving, and checks the files on disk along with the tab's own state. init() gives each case a
 * new temporary home and installs scripts that answer boxes, number prompts and file dialogs from
 * members of the test object; cleanup() takes them away again. The tab's longer steps end through
 * the event loop, so a case starts one and waits with steps_done(), settle() or prepare() before
 * it looks at the result. Cases that skip intake write the tab's private fields through
 * RenameTabTestAccess. Threading cases hold copies, removals or session writes at a gate and check
 * what the tab does meanwhile.
 */
#include <QtTest>

#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QListView>
#include <QProgressDialog>
#include <QPushButton>
#include <QScopeGuard>
#include <QThreadPool>
#include <QSplitter>
#include <QStackedLayout>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "core/file_ops.h"
#include "core/order_folder.h"
#include "core/photo_prices.h"
#include "core/renamer.h"
#include "core/session.h"
#include "ui/animated_widgets.h"
#include "ui/jobs.h"
#include "remove_gate.h"
#include "ui/photo_delegate.h"
#include "ui/prompt.h"
#include "ui/rename_tab.h"
#include "ui/tab_ui.h"
#include "core/lab_server_fixture.h"
#include "core/text_convert.h"
#include "copy_gate.h"
#include "temp_home.h"

namespace fs = std::filesystem;
namespace rn = core::renamer;
using ui::RenameTab;
using ui::rename_keys::Action;
using Mode = ui::RenameTab::Mode;

namespace ui {
// Sets a print run up the way intake, preparing or a restored session leave it.
struct RenameTabTestAccess {
    // These accessors return references, so a test assigns the private field itself and none of
    // the tab's own steps run. Whatever normally goes with the field, such as tiles or a saved
    // session, has to be set up separately.
    static std::optional<fs::path>& source(RenameTab& tab) { return tab._source_folder; }
    static std::optional<fs::path>& target(RenameTab& tab) { return tab._target_folder; }
    static RenameTab::Mode& mode(RenameTab& tab) { return tab._mode; }
    static bool& prepared(RenameTab& tab) { return tab._prepared; }
    static rn::RenameState& state(RenameTab& tab) { return tab._state; }
    static std::vector<fs::path>& selected(RenameTab& tab) { return tab._selected_files; }
    static QPointer<RenameTab>& add_source_tab(RenameTab& tab) { return tab._add_source_tab; }
    static QString& last_order_error(RenameTab& tab) { return tab._last_order_error; }
};
} // namespace ui
using Access = ui::RenameTabTestAccess;

// QTest::addColumn<Action>() and QFETCH carry values through Qt's meta-type system, so the enum
// has to be declared to it. The macro belongs at global scope, outside any namespace.
Q_DECLARE_METATYPE(ui::rename_keys::Action)

using core::to_qpath;

namespace {

// The shade gives pictures different colours and so different bytes, which lets bytes_of() tell
// later which source a copy came from. Shade 20 gives the colour (20, 140, 4), because 20 * 13 =
// 260 wraps to 4.
void make_jpeg(const fs::path& path, int shade)
{
    QImage image(48, 32, QImage::Format_RGB32);
    image.fill(QColor(shade % 256, (shade * 7) % 256, (shade * 13) % 256));
    // QVERIFY returns from this helper alone. The case is marked as failed, but its caller goes on
    // with the next line.
    QVERIFY(image.save(QString::fromStdString(path.string()), "JPG"));
}

std::string bytes_of(const fs::path& path)
{
    // Binary mode keeps the bytes as they are on every platform. A file that cannot be opened
    // yields an empty string, so existence is checked separately through names_in() or
    // fs::exists().
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Directory iteration has no fixed order, so the names are sorted to be comparable with a literal
// list. The sort is plain text: "001-00.jpg" comes before "1.jpg", and "10.jpg" would come before
// "2.jpg".
QStringList names_in(const fs::path& folder)
{
    QStringList names;
    // directory_iterator throws on a missing folder. Here a missing folder gives the same empty
    // list as an empty one.
    if (!fs::exists(folder))
        return names;
    for (const auto& entry : fs::directory_iterator(folder))
        names << QString::fromStdString(entry.path().filename().string());
    names.sort();
    return names;
}

// The longest time the event loop went without turning, measured by a timer
// that asks to run every 2 ms.
class PauseMeter {
public:
    // The timer belongs to the thread that creates the meter, so it measures that thread's event
    // loop. Create it right before the stretch to be measured, because the gap count starts here.
    PauseMeter()
    {
        _timer.setInterval(2);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            // restart() returns the time since the last tick and starts counting afresh, so each
            // tick measures one gap. If the loop is blocked for 300 ms, the next tick reports
            // about 300. A gap that is still open when longest_ms() is read is not yet counted.
            _longest = std::max(_longest, _since.restart());
            ++_ticks;
        });
        _since.start();
        _timer.start();
    }
    qint64 longest_ms() const { return _longest; }
    // Shows that the loop turned at all. Without it, a loop that never ran would report a longest
    // pause of 0 and look perfect.
    int ticks() const { return _ticks; }

private:
    QTimer _timer;
    QElapsedTimer _since;
    qint64 _longest = 0;
    int _ticks = 0;
};

// Counts how often the order side is asked to price the run again.
class PricedTab final : public RenameTab {
public:
    int priced = 0;
    // Replaces the real calculation by a count, so a case can check when pricing is triggered
    // without setting up an order.
    void _update_live_calc() override { ++priced; }
};

// Reaches the frame's thumbnail slot the way a loader's signal does.
class ThumbProbeTab final : public RenameTab {
public:
    using RenameTab::_on_thumbnail_ready;
};

} // namespace

// One object serves all the cases, and the prompt scripts are lambdas over its members. A case
// fills the answers before the step that asks for them and reads the recorded requests afterwards;
// init() empties both so that nothing leaks into the next case.
class TestRenameTab : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> _home;
    // Stands for the photographer's folder. Several cases check at the end that the tab has left
    // its contents alone.
    fs::path _source;
    // Scripted user: answers by box title (Yes = 0), numbers in turn, files.
    std::map<QString, int> _answers;
    // Boxes in the order they were shown. A case that cares about one step alone clears the list
    // just before it.
    QList<ui::prompt::BoxRequest> _boxes;
    // An entry of nullopt cancels its prompt, and so does an empty queue.
    std::deque<std::optional<int>> _numbers;
    QList<ui::prompt::IntRequest> _asked_numbers;
    // What the file dialog returns. Left empty, it acts as a cancelled dialog.
    QStringList _picked;
    int _file_dialogs = 0;

    fs::path books() const { return core::order_folder::get_work_books_folder(); }
    // Keeps the order of the boxes, so one comparison checks which boxes came, in what sequence,
    // and that no other box appeared.
    QStringList titles() const
    {
        QStringList out;
        for (const auto& box : _boxes)
            out << box.title;
        return out;
    }

    // A tab over the working folder as intake and preparing leave it.
    void into_mode(RenameTab& tab, Mode mode)
    {
        // A new tab has no work page; intake builds it along with the batch. A case that skips
        // intake has to ask for it before it uses the page's buttons and view.
        tab.ensure_work_page();
        Access::source(tab) = _source;
        Access::target(tab) = books();
        // Sets the mode field alone. Cases that press keys on tiles still need _rebuild_view() or
        // _setup_rename_mode() to fill the model.
        Access::mode(tab) = mode;
    }

    // Waits until the running step (intake, preparing, finishing) has ended.
    static void steps_done(RenameTab& tab) { QTRY_VERIFY_WITH_TIMEOUT(!tab.step_running(), 20000); }

    // Preparing, waited for; the result.
    static bool prepare(RenameTab& tab, bool auto_, bool silent)
    {
        // Empty means the callback has not come yet, which a plain bool could not tell apart from
        // a refusal.
        std::optional<bool> result;
        tab._prepare_folder(auto_, silent, [&](bool ok) { result = ok; });
        // On failure QTRY_VERIFY executes a bare return, which does not compile in a function
        // returning bool, so it sits in a void lambda. After a time-out the lambda returns, the
        // failure is recorded and value_or() reports false.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 20000); }();
        return result.value_or(false);
    }

    // Waits until the step and the thumbnails are in and their window-modal
    // dialogs have gone, so that the tab's window takes the keys again.
    void settle(RenameTab& tab)
    {
        steps_done(tab);
        QTRY_VERIFY(!tab.progress.is_open());
        // The dialogs held the activation while they were open. It is asked back for the tab and
        // then awaited, because activation can arrive later through the event loop.
        QApplication::setActiveWindow(&tab);
        QTRY_VERIFY(tab.isActiveWindow());
    }

    // Sends the press straight to the view, so it also works on a tab that was never shown. The
    // event is handled before the call returns. It carries no native scan code, so the Qt key and
    // the text decide the action.
    void key(RenameTab& tab, int k, const QString& text = {})
    {
        QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier, text);
        QApplication::sendEvent(tab.view, &press);
    }

private Q_SLOTS:
    void init()
    {
        // Comes first because the source folder below is placed inside it. Replacing the pointer
        // also drops a home left over from before.
        _home = std::make_unique<TempHome>();
        // Drops a session folder override, such as the blocked one that
        // a_failed_session_write_reaches_the_user() sets.
        core::session::detail::set_session_dir(std::nullopt);
        _source = _home->path() / "client";
        fs::create_directories(_source);
        _answers.clear();
        _boxes.clear();
        _numbers.clear();
        _asked_numbers.clear();
        _picked.clear();
        // Titles without an entry are answered 0, which is Yes, so a case lists only its refusals,
        // with 1 for No. find() is used rather than operator[] so that asking does not add entries
        // to the map.
        ui::prompt::set_box_script([this](const ui::prompt::BoxRequest& request) {
            _boxes << request;
            const auto it = _answers.find(request.title);
            return it == _answers.end() ? 0 : it->second;
        });
        // Hands out the queued numbers front to back and records each request first, so a
        // cancelled prompt can still be checked by its title.
        ui::prompt::set_int_script([this](const ui::prompt::IntRequest& request) -> std::optional<int> {
            _asked_numbers << request;
            if (_numbers.empty())
                return std::nullopt;
            const std::optional<int> value = _numbers.front();
            _numbers.pop_front();
            return value;
        });
        _file_dialogs = 0;
        // Counts the dialog even when nothing is picked, which lets a case prove that a second
        // intake opened none.
        ui::prompt::set_file_script([this](const ui::prompt::FileRequest&) {
            ++_file_dialogs;
            return _picked;
        });
        // Defaults first, then the two price loads are replaced by empty ones; in the other order
        // the defaults would overwrite the stubs. Cases about prices install their own loads on
        // top.
        ui::rename_tab_services() = ui::default_rename_tab_services();
        ui::rename_tab_services().load_prices = [](bool, core::StopFlag) {};
        ui::rename_tab_services().load_photo_prices = [](core::StopFlag) {};
        RenameTab::key_platform_override.clear();
    }

    // QTest calls this after a failed case too, so the process-wide scripts and services do not
    // carry over into the next one.
    void cleanup()
    {
        ui::prompt::set_box_script({});
        ui::prompt::set_int_script({});
        ui::prompt::set_file_script({});
        ui::rename_tab_services() = ui::default_rename_tab_services();
        // The price cache is shared by the whole process. A list loaded by one case would
        // otherwise still be there when a later case expects none.
        core::photo_prices::set_cached_prices_for_test(nullptr);
        RenameTab::key_platform_override.clear();
        core::session::detail::set_session_dir(std::nullopt);
        // The home goes last, after the session folder override and the services have been put
        // back.
        _home.reset();
    }

    // ---------------------------------------------------------------- keys

    void key_table_data()
    {
        // Rows stream their values in the order of these columns, and QTest checks each value's
        // type against its column. That is why the codes carry a u suffix and the Qt keys are cast
        // to int.
        QTest::addColumn<QString>("platform");
        QTest::addColumn<int>("key");
        // 0 here and in vkey stands for an event without a native code, as key() sends it. The
        // rows that expect a fallback rely on this.
        QTest::addColumn<uint>("scan");
        QTest::addColumn<uint>("vkey");
        QTest::addColumn<QString>("text");
        QTest::addColumn<Action>("expected");

        // X11/Wayland keycodes are evdev + 8: Z 52, X 53, Q 24, O 32.
        QTest::newRow("xcb Z key under a Russian layout") << "xcb" << 0x42F << 52u << 0u << "я" << Action::Spread;
        QTest::newRow("xcb keycode 24 is Q, not O") << "xcb" << int(Qt::Key_Q) << 24u << 0u << "q" << Action::General;
        QTest::newRow("xcb keycode 32 is O") << "xcb" << int(Qt::Key_O) << 32u << 0u << "o" << Action::Duplicate;
        QTest::newRow("xcb keycode 53 is X") << "xcb" << int(Qt::Key_X) << 53u << 0u << "x" << Action::Undo;
        // The printed key first: Z, X, Q and O act wherever a Latin layout puts them.
        QTest::newRow("QWERTZ: the printed Z on the Y place")
            << "xcb" << int(Qt::Key_Z) << 29u << 0u << "z" << Action::Spread;
        // Place 38 is A (evdev 30 + 8), which is no rename place, so the expected General can come
        // from the printed letter alone.
        QTest::newRow("AZERTY: the printed Q on the A place")
            << "xcb" << int(Qt::Key_Q) << 38u << 0u << "q" << Action::General;
        QTest::newRow("Dvorak: the printed O on the S place")
            << "xcb" << int(Qt::Key_O) << 39u << 0u << "o" << Action::Duplicate;
        // Here the two rules disagree: place 53 alone would give Undo, the printed Q gives
        // General. The row pins down that the printed letter wins.
        QTest::newRow("Dvorak: the printed Q on the X place is Q, not X")
            << "xcb" << int(Qt::Key_Q) << 53u << 0u << "q" << Action::General;
        // The place is in the virtual key on a Mac, and 0x0D is the W place. The cocoa rows all
        // carry scan code 1, which must not be taken for a place.
        QTest::newRow("AZERTY on a Mac: the printed Z on the W place")
            << "cocoa" << int(Qt::Key_Z) << 1u << 0x0Du << "z" << Action::Spread;
        // Then the place, for keys that print no rename letter.
        QTest::newRow("QWERTZ: the Y on the Z place acts as Z")
            << "xcb" << int(Qt::Key_Y) << 52u << 0u << "y" << Action::Spread;
        QTest::newRow("a key of no rename place and letter")
            << "xcb" << int(Qt::Key_J) << 44u << 0u << "j" << Action::None;
        // W prints no rename letter, so place 52 (evdev 44 + 8) decides and gives Z, exactly as
        // under xcb.
        QTest::newRow("wayland uses the XKB codes")
            << "wayland" << int(Qt::Key_W) << 52u << 0u << "w" << Action::Spread;
        // J prints no rename letter, so the place decides. The same number means different places:
        // 24 is O as a Windows scan code but Q as an XKB code (16 + 8), so the platform has to be
        // taken into account.
        QTest::newRow("windows scan code 24 is O")
            << "windows" << int(Qt::Key_J) << 24u << 0u << "j" << Action::Duplicate;
        QTest::newRow("windows scan code 16 is Q")
            << "windows" << int(Qt::Key_A) << 16u << 0u << "a" << Action::General;
        QTest::newRow("cocoa virtual key 0x06 is Z")
            << "cocoa" << int(Qt::Key_Y) << 1u << 0x06u << "y" << Action::Spread;
        QTest::newRow("cocoa virtual key 0x0C is Q")
            << "cocoa" << int(Qt::Key_A) << 1u << 0x0Cu << "a" << Action::General;
        QTest::newRow("no code: the Qt key decides")
            << "offscreen" << int(Qt::Key_Z) << 0u << 0u << "Z" << Action::Spread;
        // 0x429 is Щ, which sits on the O key of a Russian layout. With no native code, the letter
        // is all there is to go by.
        QTest::newRow("no code: the Russian letter decides")
            << "offscreen" << 0x429 << 0u << 0u << "щ" << Action::Duplicate;
        QTest::newRow("xcb without a code falls back") << "xcb" << int(Qt::Key_X) << 0u << 0u << "x" << Action::Undo;
        QTest::newRow("space everywhere") << "cocoa" << int(Qt::Key_Space) << 1u << 0x31u << " " << Action::Cover;
        // Return must stay None so that it remains free for other handling: photographer_run()
        // finishes the run with Ctrl+Return.
        QTest::newRow("enter is no rename key")
            << "offscreen" << int(Qt::Key_Return) << 0u << 0u << "\r" << Action::None;
    }

    void key_table()
    {
        QFETCH(QString, platform);
        QFETCH(int, key);
        QFETCH(uint, scan);
        QFETCH(uint, vkey);
        QFETCH(QString, text);
        QFETCH(Action, expected);
        // The platform is a plain argument, so the rows for X11, Wayland, Windows and the Mac can
        // run on one machine.
        QCOMPARE(ui::rename_keys::action_for(key, scan, vkey, text, platform), expected);
    }

    void keys_act_by_mode()
    {
        make_jpeg(books() / "1.jpg", 1);
        RenameTab tab;
        into_mode(tab, Mode::view);
        Access::prepared(tab) = true;
        tab._rebuild_view();

        // Outside rename mode the rename keys are taken and do nothing.
        QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QApplication::sendEvent(tab.view, &space);
        QVERIFY(space.isAccepted());
        QCOMPARE(names_in(books()), QStringList{"1.jpg"});
        // A key that is no rename key reaches the view untouched by the tab.
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_PageDown, Qt::NoModifier);
        // Calls the handler directly because the view might accept PageDown itself by scrolling. A
        // new key event starts out accepted, so the check below holds only if the tab explicitly
        // ignores it.
        tab.keyPressEvent(&enter);
        QVERIFY(!enter.isAccepted());

        // In rename mode under X11: the printed O on the Q place (keycode 24)
        // asks for the number of books, as O does; a key that prints no rename
        // letter on that place asks for a shared position, as Q does.
        RenameTab::key_platform_override = QStringLiteral("xcb");
        Access::mode(tab) = Mode::rename;
        // The arguments after the modifiers are the native scan code, virtual key and native
        // modifiers. Both events carry place 24, so they differ only in the letter they print.
        QKeyEvent o(QEvent::KeyPress, Qt::Key_O, Qt::NoModifier, 24, 0, 0, QStringLiteral("o"));
        QApplication::sendEvent(tab.view, &o);
        QKeyEvent place(QEvent::KeyPress, Qt::Key_Apostrophe, Qt::NoModifier, 24, 0, 0, QStringLiteral("'"));
        QApplication::sendEvent(tab.view, &place);
        // No numbers are queued, so both prompts are cancelled and no file changes. Their titles
        // alone show which action each key chose.
        QCOMPARE(_asked_numbers.size(), 2);
        QCOMPARE(_asked_numbers[0].title, QStringLiteral("Размножить обложку"));
        QCOMPARE(_asked_numbers[1].title, QStringLiteral("Общий разворот / виньетка"));
    }

    // ---------------------------------------------------------------- the whole run

    void photographer_run()
    {
        // Makes IMG_0001.jpg to IMG_0008.jpg with shades 20 to 160, so each finished file can be
        // traced back to its source by its bytes.
        for (int i = 1; i <= 8; ++i) {
            make_jpeg(_source / QStringLiteral("IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0')).toStdString(), i * 20);
            _picked << to_qpath(_source / QStringLiteral("IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0')).toStdString());
        }
        RenameTab tab;
        tab.resize(1300, 800);
        tab.show();
        QApplication::setActiveWindow(&tab);
        QVERIFY(QTest::qWaitForWindowActive(&tab));

        // Intake: the names are no books yet, so the folder is prepared.
        QTest::mouseClick(tab.idle_icon, Qt::LeftButton);
        settle(tab);
        QCOMPARE(tab.mode(), Mode::view);
        QVERIFY(titles().contains(QStringLiteral("Требуется подготовка")));
        QCOMPARE(names_in(books()),
                 (QStringList{"1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg", "6.jpg", "7.jpg", "8.jpg"}));
        // Numbering follows the source names, and the copy is byte for byte, with no re-encoding.
        QCOMPARE(bytes_of(books() / "1.jpg"), bytes_of(_source / "IMG_0001.jpg"));

        QTest::mouseClick(tab.btn_rename, Qt::LeftButton);
        settle(tab);
        QCOMPARE(tab.mode(), Mode::rename);
        QCOMPARE(tab._current_row(), 0);

        // A cover by mistake, taken back with the Russian X: the tile is the
        // photo again and the cover may still be duplicated.
        QTest::keyClick(tab.view, Qt::Key_Space);
        QVERIFY(fs::exists(books() / "001-00.jpg"));
        key(tab, 0x427, QStringLiteral("ч")); // Ч: X under a Russian layout
        QVERIFY(!fs::exists(books() / "001-00.jpg"));
        QCOMPARE(tab._current_row(), 0);
        // The row must show the old name again, not just lose its file, because the next keys work
        // on the tile and not on the disk.
        QCOMPARE(tab.model->items()[0].name.value(), QStringLiteral("1.jpg"));
        QVERIFY(!tab.model->items()[0].is_renamed.value());

        // O on the first photo: two books share its cover.
        _numbers = {2};
        // The prompt takes the queued 2. The first tile, 1.jpg, gives way to copy1.jpg and
        // copy2.jpg, which are added at the end of the list.
        QTest::keyClick(tab.view, Qt::Key_O);
        settle(tab);
        QVERIFY(fs::exists(books() / "copy1.jpg") && fs::exists(books() / "copy2.jpg"));
        // Tiles: 2..8, copy1, copy2. Right to copy1, cover of book 1; copy2 becomes current.
        for (int i = 0; i < 7; ++i)
            QTest::keyClick(tab.view, Qt::Key_Right);
        // Row 0 is 2.jpg after the duplication and rows 0 to 6 hold 2.jpg to 8.jpg, so seven steps
        // right land on row 7, copy1.jpg.
        QCOMPARE(tab.model->items()[tab._current_row()].name.value(), QStringLiteral("copy1.jpg"));
        QTest::keyClick(tab.view, Qt::Key_Space);
        // Back to 2.jpg (Up steps like Left) for the spreads of book 1.
        for (int i = 0; i < 8; ++i)
            QTest::keyClick(tab.view, Qt::Key_Up);
        QTest::keyClick(tab.view, Qt::Key_Z);
        QTest::keyClick(tab.view, Qt::Key_Z);
        // copy2 as cover of book 2, then 4.jpg and 5.jpg as its spreads.
        for (int i = 0; i < 6; ++i)
            QTest::keyClick(tab.view, Qt::Key_Down);
        QTest::keyClick(tab.view, Qt::Key_Space);
        for (int i = 0; i < 6; ++i)
            QTest::keyClick(tab.view, Qt::Key_Left);
        QTest::keyClick(tab.view, Qt::Key_Z);
        QTest::keyClick(tab.view, Qt::Key_Z);
        // 6.jpg shared spread at 3, 7.jpg the end vignette.
        _numbers = {3, 0};
        QTest::keyClick(tab.view, Qt::Key_Q);
        QTest::keyClick(tab.view, Qt::Key_Q);
        // Finish: 8.jpg is the one photo left unrenamed.
        _boxes.clear();
        QTest::keyClick(tab.view, Qt::Key_Return, Qt::ControlModifier);
        settle(tab);
        QCOMPARE(titles(), (QStringList{"Непереименованные файлы", "Завершить?"}));
        QVERIFY(_boxes[0].text.contains(QStringLiteral("Непереименованных файлов: 1.")));
        QVERIFY(_boxes[1].text.contains(QStringLiteral("примерно 4.")));
        QCOMPARE(tab.mode(), Mode::view);
        QVERIFY(tab.finished());
        const QStringList finished_books{"001-00.jpg", "001-01.jpg", "001-02.jpg", "001-03.jpg", "001-04.jpg",
                                         "002-00.jpg", "002-01.jpg", "002-02.jpg", "002-03.jpg", "002-04.jpg"};
        // The leftover 8.jpg, the cover copies and the shared files are gone from the working
        // folder; only numbered book files remain.
        QCOMPARE(names_in(books()), finished_books);
        const std::string cover = bytes_of(_source / "IMG_0001.jpg");
        QCOMPARE(bytes_of(books() / "001-00.jpg"), cover);
        QCOMPARE(bytes_of(books() / "002-00.jpg"), cover);
        QCOMPARE(bytes_of(books() / "001-03.jpg"), bytes_of(_source / "IMG_0006.jpg"));
        QCOMPARE(bytes_of(books() / "002-04.jpg"), bytes_of(_source / "IMG_0007.jpg"));
        QCOMPARE(bytes_of(books() / "002-02.jpg"), bytes_of(_source / "IMG_0005.jpg"));
        QCOMPARE(tab.model->get_mode(), QStringLiteral("grouped"));
        QVERIFY(tab._photo_delegate->allow_clone());
        const auto session = core::session::load_session();
        QVERIFY(session && (*session)["finished"] == true);

        // Clone book 1 from its cover's icon, then take the clone back with X.
        Q_EMIT tab._photo_delegate->clone_clicked(1);
        settle(tab);
        QCOMPARE(names_in(books()).filter(QStringLiteral("003-")),
                 (QStringList{"003-00.jpg", "003-01.jpg", "003-02.jpg", "003-03.jpg", "003-04.jpg"}));
        QCOMPARE(tab.state().book_counter, 3);
        // The mode is view again, where Space does nothing, yet X still acts: it removes the files
        // of the last clone and takes the counter from 3 back to 2.
        QTest::keyClick(tab.view, Qt::Key_X);
        QCOMPARE(names_in(books()), finished_books);
        QCOMPARE(tab.state().book_counter, 2);
        // Nothing of the photographer's folder has changed.
        QCOMPARE(names_in(_source).size(), 8);
    }

    // ---------------------------------------------------------------- intake and name check

    void intake_skips_companions_and_opens_books()
    {
        make_jpeg(_source / "001-00.jpg", 1);
        make_jpeg(_source / "001-01.JPG", 2);
        // macOS writes "._" companions next to files on some volumes; they share the extension but
        // hold no picture. This one is a real JPEG, so it can only be left out by its name.
        make_jpeg(_source / "._001-00.jpg", 3);
        _picked = {to_qpath(_source / "001-00.jpg"), to_qpath(_source / "001-01.JPG"),
                   to_qpath(_source / "._001-00.jpg")};
        RenameTab tab;
        QVERIFY(!tab.work_page_built());
        tab._on_open_folder();
        steps_done(tab);
        // A cover 00 and a spread 01 already form a complete book, so intake goes straight to
        // prepared_view without a box. The upper-case extension does not count as a wrong name and
        // is kept.
        QCOMPARE(tab.mode(), Mode::prepared_view);
        QVERIFY(_boxes.isEmpty());
        // The work page came with the batch and shows it.
        QVERIFY(tab.work_page_built());
        QCOMPARE(tab.outer_stack->currentWidget(), tab.main_splitter);
        QVERIFY(tab.btn_send->isVisibleTo(&tab) && tab.zone_calc->isVisibleTo(&tab));
        QVERIFY(tab.model->rowCount() > 0);
        QCOMPARE(names_in(books()), (QStringList{"001-00.jpg", "001-01.JPG"}));
        QVERIFY(tab.prepared() && !tab.finished());
        // Intake stores the session itself, before any key has been pressed.
        QVERIFY(core::session::load_session().has_value());
    }

    void intake_copy_error_returns_to_idle()
    {
        for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
            make_jpeg(_source / name, 3);
            _picked << to_qpath(_source / name);
        }
        // The hook gets the target path and returns false to make that copy fail, so the second of
        // three files breaks the intake halfway.
        core::files::set_copy_fault_hook([](const fs::path& target) { return target.filename() != "b.jpg"; });
        RenameTab tab;
        tab._on_open_folder();
        steps_done(tab);
        // Cleared before the checks: the hook is process-wide, and a failing check returns from
        // the case at once and would leave it set for the cases after it.
        core::files::set_copy_fault_hook({});
        QCOMPARE(titles(), QStringList{"Ошибка"});
        QVERIFY(_boxes[0].text.startsWith(QStringLiteral("Не удалось скопировать файл b.jpg: ")));
        QCOMPARE(tab.mode(), Mode::idle);
        // A failed copy must not leave a partial file under the photo's name.
        QVERIFY(!fs::exists(books() / "b.jpg"));
        QCOMPARE(names_in(_source), (QStringList{"a.jpg", "b.jpg", "c.jpg"}));
    }

    void intake_refuses_two_folders()
    {
        fs::create_directories(_source / "other");
        make_jpeg(_source / "a.jpg", 1);
        make_jpeg(_source / "other" / "b.jpg", 2);
        // A subfolder of the source counts as another folder: what matters is each file's direct
        // parent, not a common root.
        _picked = {to_qpath(_source / "a.jpg"), to_qpath(_source / "other" / "b.jpg")};
        RenameTab tab;
        tab._on_open_folder();
        steps_done(tab);
        QCOMPARE(titles(), QStringList{"Разные папки"});
        QCOMPARE(tab.mode(), Mode::idle);
        // The refusal leaves no batch behind, so the next intake starts from nothing.
        QVERIFY(!tab.batch_id());
    }

    void intake_copies_off_the_interface_thread()
    {
        for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"}) {
            make_jpeg(_source / name, 3);
            _picked << to_qpath(_source / name);
        }
        RenameTab tab;
        tab.show();
        // The gate has to stand before the intake starts, or the first copies could be through
        // before it closes.
        CopyGate gate;
        PauseMeter meter;
        tab._on_open_folder();
        // The copies wait at the gate while the window keeps running under a
        // window-modal dialog, and the tab takes no second intake meanwhile.
        QVERIFY(tab.step_running());
        auto* dialog = tab.findChild<QProgressDialog*>();
        QVERIFY(dialog && dialog->isVisible());
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        QCOMPARE(dialog->labelText(), QStringLiteral("Копирование фотографий..."));
        // More than ten ticks while the copies are held prove that the event loop keeps turning.
        QTRY_VERIFY(meter.ticks() > 10);
        tab._on_open_folder();
        // The count is 1 from the first intake. The second call returned before it opened a
        // dialog.
        QCOMPARE(_file_dialogs, 1);

        gate.release();
        steps_done(tab);
        QCOMPARE(titles(), QStringList{"Требуется подготовка"});
        QCOMPARE(tab.mode(), Mode::view);
        QCOMPARE(names_in(books()), (QStringList{"1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg"}));
        QCOMPARE(names_in(_source).size(), 5);
    }

    void intake_lists_five_problems_then_the_rest()
    {
        for (const char* name :
             {"x.jpg", "002-01.jpg", "003-01.jpg", "004-01.jpg", "005-01.jpg", "006-01.jpg", "007-01.jpg"}) {
            make_jpeg(_source / name, 4);
            _picked << to_qpath(_source / name);
        }
        // 1 answers No. The seven files give seven problems: one wrong name and the books 002 to
        // 007 without a cover. Five are listed and the rest become the "2" in the last line.
        _answers[QStringLiteral("Требуется подготовка")] = 1;
        RenameTab tab;
        tab._on_open_folder();
        steps_done(tab);
        QCOMPARE(titles(), QStringList{"Требуется подготовка"});
        QCOMPARE(_boxes[0].text, QStringLiteral("Обнаружены проблемы:\n\n"
                                                "• 1 файлов с неверными именами: x.jpg\n"
                                                "• Книга 002: развороты без обложки\n"
                                                "• Книга 003: развороты без обложки\n"
                                                "• Книга 004: развороты без обложки\n"
                                                "• Книга 005: развороты без обложки\n"
                                                "• ... и ещё 2\n"
                                                "\nДля продолжения необходима подготовка."));
        // No: back to idle, the copies stay in the working folder.
        QCOMPARE(tab.mode(), Mode::idle);
        QCOMPARE(names_in(books()).size(), 7);
    }

    void scan_filenames_reach_the_tab_as_text()
    {
        // The rules are core::book_folder's (tested there); the tab hands them on.
        RenameTab tab;
        // Neither file exists on disk; the check judges the names alone. x.jpg matches no book
        // pattern, and 001-00.jpg is a cover with no spread beside it.
        const auto [ok, lines] = tab._scan_filenames({_source / "x.jpg", _source / "001-00.jpg"});
        QVERIFY(!ok);
        QCOMPARE(lines, (QStringList{"1 файлов с неверными именами: x.jpg", "Книга 001: обложка без разворотов"}));
    }

    // ---------------------------------------------------------------- preparing

    void prepare_fills_a_missing_or_empty_folder_data()
    {
        QTest::addColumn<bool>("create_folder");
        QTest::newRow("missing folder") << false;
        QTest::newRow("folder without photos") << true;
    }

    void prepare_fills_a_missing_or_empty_folder()
    {
        QFETCH(bool, create_folder);
        make_jpeg(_source / "b.jpg", 1);
        make_jpeg(_source / "a.jpg", 2);
        // The path is taken once, so that the removal and the later checks refer to the same
        // folder.
        const fs::path target = books();
        if (!create_folder)
            fs::remove_all(target);
        RenameTab tab;
        Access::source(tab) = _source;
        Access::target(tab) = target;
        Access::mode(tab) = Mode::view;
        // Given in the order b, a. With no photos in the working folder, preparing copies these
        // anew in name order, so 1.jpg must hold the bytes of a.jpg.
        Access::selected(tab) = {_source / "b.jpg", _source / "a.jpg"};
        QVERIFY(prepare(tab, true, true));
        QCOMPARE(names_in(target), (QStringList{"1.jpg", "2.jpg"}));
        QCOMPARE(bytes_of(target / "1.jpg"), bytes_of(_source / "a.jpg"));
        QCOMPARE(names_in(_source), (QStringList{"a.jpg", "b.jpg"}));
        QVERIFY(tab.prepared());
    }

    void prepare_refuses_an_order_over_the_limit()
    {
        make_jpeg(_source / "a.jpg", 1);
        RenameTab tab;
        Access::source(tab) = _source;
        Access::target(tab) = books();
        // A current order already at the limit: one byte more is refused.
        const auto order = core::order_folder::create_order_folder();
        QVERIFY(order);
        core::order_folder::set_current_order_folder(order->filename().string());
        {
            // The inner block closes the stream, so the full size is on disk before the limit is
            // checked.
            std::ofstream big(*order / "big.bin", std::ios::binary);
            // Seeking to one byte before the limit and writing a single byte gives a file of
            // exactly MAX_ORDER_SIZE. Most file systems store the gap without filling it, so this
            // is quick.
            big.seekp(static_cast<std::streamoff>(core::order_folder::MAX_ORDER_SIZE) - 1);
            big.put('\0');
        }
        QVERIFY(!prepare(tab, true, true));
        QCOMPARE(titles(), QStringList{"Лимит заказа"});
        QVERIFY(_boxes[0].text.startsWith(QStringLiteral("Партия превысит лимит 3.0 ГБ.\n\nТекущий заказ: 3.00 ГБ")));
        QVERIFY(!tab.prepared());
    }

    void prepare_says_when_the_order_size_is_unknown()
    {
        make_jpeg(_source / "a.jpg", 1);
        make_jpeg(books() / "a.jpg", 1);
        // Stands in for the size check and reports that it failed. The tab must treat an unknown
        // size as a refusal and show the given text as it is.
        ui::rename_tab_services().check_order_size = [](std::uint64_t) {
            core::order_folder::SizeCheck check;
            check.ok = false;
            check.error = "Не удалось определить размер текущего заказа";
            return check;
        };
        RenameTab tab;
        into_mode(tab, Mode::view);
        QVERIFY(!prepare(tab, true, true));
        QCOMPARE(titles(), QStringList{"Лимит заказа"});
        QCOMPARE(_boxes[0].text, QStringLiteral("Не удалось определить размер текущего заказа"));
        QVERIFY(!tab.prepared());
        // The file still has its old name, so the size check comes before the first rename.
        QCOMPARE(names_in(books()), QStringList{"a.jpg"});
    }

    // ---------------------------------------------------------------- prices

    void price_loads_leave_the_window_free()
    {
        LabServerFixture lab;
        QVERIFY2(lab.start(), lab.error());
        lab.install();
        // The lab server stalls; each read gives up after a time-out far
        // longer than a busy machine keeps this thread from running, so a
        // window that waited for a read would show it as a pause.
        lab.add_fault({{"path", "/api/photo-prices"}, {"delay_ms", 3000}, {"times", -1}});
        // The reads give up after 1500 ms while the server answers after 3000 ms, so the load has
        // to fail and the case sees its slowest path.
        ui::rename_tab_services().load_photo_prices = [](core::StopFlag cancel) {
            core::photo_prices::load_photo_prices(std::chrono::milliseconds(1500), false, cancel);
        };
        make_jpeg(books() / "1.jpg", 1);
        RenameTab tab;
        tab.show();
        QSignalSpy loaded(&tab, &RenameTab::prices_loaded);
        PauseMeter meter;
        QElapsedTimer pressed;
        pressed.start();
        // Three presses of the folder button (dialog cancelled) and the rename
        // mode: every file dialog opens at once, one request goes out.
        for (int i = 0; i < 3; ++i)
            QTest::mouseClick(tab.idle_icon, Qt::LeftButton);
        QCOMPARE(_file_dialogs, 3);
        into_mode(tab, Mode::view);
        QVERIFY(tab._setup_rename_mode(_source));
        // The bound lies below the 1500 ms time-out, so a single press that waited for a read
        // would break it.
        QVERIFY2(pressed.elapsed() < 1000, qPrintable(QString::number(pressed.elapsed())));
        QVERIFY(tab.prices_loading());
        QVERIFY(loaded.wait(30000));
        qInfo("longest event-loop pause while the lab server stalled: %lld ms", meter.longest_ms());
        QVERIFY2(meter.longest_ms() < 1000, qPrintable(QStringLiteral("pause of %1 ms").arg(meter.longest_ms())));
        // Guards the pause check above: with hardly any ticks, the longest pause would mean
        // nothing.
        QVERIFY(meter.ticks() > 20);
        int requests = 0;
        for (const core::Json& entry : lab.requests())
            requests += entry["path"] == "/api/photo-prices";
        // Later presses find a load under way and start no second one.
        QCOMPARE(requests, 1);
        // A load that timed out leaves the cache empty instead of storing a partial list.
        QVERIFY(!core::photo_prices::cached_prices());
    }

    // A load whose work is over but whose outcome has not reached the tab
    // still counts as running: the tab has not taken the lists in yet.
    void a_price_load_runs_until_its_outcome_arrives()
    {
        std::atomic_bool ran{false};
        ui::rename_tab_services().load_prices = [&ran](bool, core::StopFlag) { ran = true; };
        RenameTab tab;
        QSignalSpy loaded(&tab, &RenameTab::prices_loaded);
        QTest::mouseClick(tab.idle_icon, Qt::LeftButton); // the file dialog is cancelled
        QDeadlineTimer limit(30000);
        // Yields without running the event loop. The load can finish its work on its own thread,
        // but its outcome cannot be delivered here.
        while (!ran && !limit.hasExpired())
            std::this_thread::yield();
        QVERIFY(ran);
        QElapsedTimer after;
        after.start();
        // Gives the flag half a second to change wrongly. The loop ends early if it does, and the
        // check below then fails.
        while (tab.prices_loading() && after.elapsed() < 500)
            std::this_thread::yield();
        QVERIFY(tab.prices_loading());
        // wait() runs the event loop, so the outcome is delivered now and the loading flag falls.
        QVERIFY(loaded.wait(30000));
        QVERIFY(!tab.prices_loading());
    }

    void a_tab_that_goes_does_not_wait_for_its_prices()
    {
        LabServerFixture lab;
        QVERIFY2(lab.start(), lab.error());
        lab.install();
        lab.add_fault({{"path", "/api/photo-prices"}, {"delay_ms", 8000}, {"times", -1}});
        // The program's own load, with its 5 s time-out per read.
        ui::rename_tab_services().load_photo_prices = ui::default_rename_tab_services().load_photo_prices;
        auto tab = std::make_unique<RenameTab>();
        // The file dialog is cancelled, since nothing is picked, but the price load starts all the
        // same.
        tab->_on_open_folder();
        QVERIFY(tab->prices_loading());
        // Waits until the request has reached the server, so the tab is destroyed while a read is
        // really in progress.
        QTRY_COMPARE(lab.requests().size(), std::size_t(1));
        // The tab goes (the window closed): its load is cancelled and ends
        // long before the read would have timed out.
        QElapsedTimer ended;
        ended.start();
        tab.reset();
        // 4 s is less than both the 5 s time-out and the 8 s delay, so the pool can empty in time
        // only if the cancellation interrupts the read.
        QVERIFY(ui::jobs::pool(ui::jobs::Pool::network)->waitForDone(4000));
        // The clock started before reset(), so a destructor that waited for the load would show up
        // here as well.
        QVERIFY2(ended.elapsed() < 4000, qPrintable(QString::number(ended.elapsed())));
    }

    void prices_are_used_when_they_arrive()
    {
        LabServerFixture lab;
        QVERIFY2(lab.start(), lab.error());
        lab.install();
        // A short delay keeps the lists from arriving before the check that nothing has been
        // priced yet.
        lab.add_fault({{"path", "/api/photo-prices"}, {"delay_ms", 300}, {"times", 1}});
        ui::rename_tab_services().load_photo_prices = [](core::StopFlag cancel) {
            core::photo_prices::load_photo_prices(std::chrono::seconds(5), false, cancel);
        };
        PricedTab tab;
        into_mode(tab, Mode::prepared_view);
        QSignalSpy loaded(&tab, &RenameTab::prices_loaded);
        tab._on_open_folder();
        QCOMPARE(tab.priced, 0);
        QVERIFY(loaded.wait(10000));
        QVERIFY(core::photo_prices::cached_prices());
        // The options zone is priced again with the lists that came.
        QCOMPARE(tab.priced, 1);
    }

    // ---------------------------------------------------------------- rename mode

    void already_renamed_answered_no_cancels_the_switch()
    {
        make_jpeg(_source / "1.jpg", 1);
        make_jpeg(_source / "2.jpg", 2);
        make_jpeg(books() / "001-00.jpg", 3);
        make_jpeg(books() / "001-01.jpg", 4);
        RenameTab tab;
        into_mode(tab, Mode::view);
        Access::prepared(tab) = true;
        tab.ui()->apply_view();
        // 1 answers No. Without this entry the script says Yes and the working folder would be
        // filled anew, as in starting_over_refills_the_working_folder().
        _answers[QStringLiteral("Уже переименовано")] = 1;
        tab._on_rename_clicked();
        steps_done(tab);
        QCOMPARE(titles(), QStringList{"Уже переименовано"});
        QCOMPARE(tab.mode(), Mode::view);
        QVERIFY(tab.prepared());
        QCOMPARE(names_in(books()), (QStringList{"001-00.jpg", "001-01.jpg"}));
        QVERIFY(tab.btn_rename->isVisibleTo(&tab));
    }

    void starting_over_refills_the_working_folder()
    {
        make_jpeg(_source / "b.jpg", 1);
        make_jpeg(_source / "a.jpg", 2);
        make_jpeg(books() / "001-00.jpg", 3);
        make_jpeg(books() / "001-01.jpg", 4);
        RenameTab tab;
        into_mode(tab, Mode::view);
        Access::selected(tab) = {_source / "b.jpg", _source / "a.jpg"};
        // The box is answered Yes by default, so the finished books are removed and the selected
        // photos are copied in again under plain numbers.
        tab._on_rename_clicked();
        steps_done(tab);
        QCOMPARE(titles(), QStringList{"Уже переименовано"});
        QCOMPARE(tab.mode(), Mode::rename);
        QCOMPARE(names_in(books()), (QStringList{"1.jpg", "2.jpg"}));
        QCOMPARE(bytes_of(books() / "1.jpg"), bytes_of(_source / "a.jpg")); // natural order of the names
        QCOMPARE(tab.model->items().size(), 2);
    }

    void rename_mode_resumes_only_its_own_session()
    {
        make_jpeg(books() / "1.jpg", 1);
        rn::RenameState stored;
        stored.book_counter = 4;
        // Source and target both match what into_mode() sets, so the first tab takes over the
        // counter, the flags and the batch id.
        core::session::save_session(_source, books(), stored.to_dict(), true, true, "s-1", "batch-1");
        RenameTab tab;
        into_mode(tab, Mode::view);
        QVERIFY(tab._setup_rename_mode(_source));
        QCOMPARE(tab.state().book_counter, 4);
        QVERIFY(tab.finished() && tab.prepared());
        QCOMPARE(tab.batch_id().value(), QStringLiteral("batch-1"));

        // The source is the same but the target is another folder. That is enough to reject the
        // session, and the second tab starts with counter 0 and cleared flags.
        core::session::save_session(_source, _source, stored.to_dict(), true, true, "s-1", "batch-2");
        RenameTab other;
        into_mode(other, Mode::view);
        QVERIFY(other._setup_rename_mode(_source));
        QCOMPARE(other.state().book_counter, 0);
        QVERIFY(!other.finished() && !other.prepared());
        QCOMPARE(other.sort_mode(), RenameTab::SortMode::book);
    }

    void rename_refusals_show_their_boxes()
    {
        make_jpeg(books() / "1.jpg", 1);
        make_jpeg(books() / "2.jpg", 2);
        RenameTab tab;
        into_mode(tab, Mode::view);
        Access::selected(tab) = {books() / "1.jpg", books() / "2.jpg"};
        QVERIFY(tab._setup_rename_mode(_source));
        // Z before any cover.
        key(tab, Qt::Key_Z);
        QCOMPARE(titles(), QStringList{"Ошибка"});
        QCOMPARE(_boxes[0].text, QStringLiteral("Сначала отметьте обложку (Пробел)"));
        QCOMPARE(tab._current_row(), 0);
        // A copy whose name is taken.
        make_jpeg(books() / "001-00.jpg", 3);
        _boxes.clear();
        key(tab, Qt::Key_Space);
        QCOMPARE(titles(), QStringList{"Конфликт имён"});
        QCOMPARE(_boxes[0].text, QStringLiteral("Файл 001-00.jpg уже существует в целевой папке.\nУдалите его "
                                                "вручную и попробуйте снова."));
    }

    void undo_that_cannot_delete_reaches_the_user()
    {
        make_jpeg(books() / "1.jpg", 1);
        RenameTab tab;
        into_mode(tab, Mode::view);
        Access::selected(tab) = {books() / "1.jpg"};
        QVERIFY(tab._setup_rename_mode(_source));
        key(tab, Qt::Key_Space);
        QVERIFY(fs::exists(books() / "001-00.jpg"));
        // The copy replaced by a folder behind the tab's back.
        fs::remove(books() / "001-00.jpg");
        // Undo expects a file to delete here, and a folder under that name makes the deletion
        // fail.
        fs::create_directory(books() / "001-00.jpg");
        _boxes.clear();
        key(tab, Qt::Key_X);
        QCOMPARE(titles(), QStringList{"Ошибка"});
        // The step stays in the state because its file could not be removed; rolling the counter
        // back alone would part the state from the disk.
        QCOMPARE(tab.state().book_counter, 1);
    }

    void a_failed_session_write_reaches_the_user()
    {
        make_jpeg(books() / "1.jpg", 1);
        RenameTab tab;
        into_mode(tab, Mode::view);
        Access::selected(tab) = {books() / "1.jpg"};
        QVERIFY(tab._setup_rename_mode(_source));
        // The session's folder is a file: the write after the key fails.
        const fs::path blocked = _home->path() / "not_a_folder";
        // The temporary stream closes at the end of the statement, so the file is in place before
        // it is used as a folder.
        std::ofstream(blocked) << "x";
        core::session::detail::set_session_dir(blocked);
        key(tab, Qt::Key_Space);
        // The save follows the key through the event loop and runs on a pool, so the box comes
        // later and has to be awaited.
        QTRY_COMPARE(titles(), QStringList{"Ошибка"});
        QCOMPARE(_boxes[0].kind, ui::prompt::Kind::Critical);
        // The rename itself stays made.
        QVERIFY(fs::exists(books() / "001-00.jpg"));
    }

    // A working folder that cannot be made is named with the reason in
    // Russian, never the system's English text; the mode stays as it was.
    void an_unmade_working_folder_is_told_in_russian_data()
    {
        QTest::addColumn<bool>("in_parent_place");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a file in its place") << false << QStringLiteral("файл уже существует");
        QTest::newRow("a file in its parent's place") << true << QStringLiteral("на месте папки стоит файл");
    }
    void an_unmade_working_folder_is_told_in_russian()
    {
        QFETCH(bool, in_parent_place);
        QFETCH(QString, reason);
        const fs::path file = _home->path() / "blocked";
        std::ofstream(file) << "x";
        // The two rows make folder creation fail in different ways: either the folder's own path
        // is a file, or its parent is one and nothing can be created below it.
        const fs::path target = in_parent_place ? file / "books" : file;
        RenameTab tab;
        into_mode(tab, Mode::view);
        // Replaces the target after into_mode(), which has just set it to the normal working
        // folder.
        Access::target(tab) = target;
        QVERIFY(!tab._setup_rename_mode(_source));
        QCOMPARE(titles(), QStringList{"Ошибка"});
        QCOMPARE(_boxes[0].text, QStringLiteral("Не удалось создать папку %1: %2")
                                     .arg(QString::fromStdString(target.filename().string()), reason));
        QCOMPARE(tab.mode(), Mode::view);
    }

    void duplication_refused_after_a_cover_data()
    {
        QTest::addColumn<int>("counter");
        QTest::addColumn<QString>("noun");
        // Russian picks the noun by the number's ending: 1 and 21 take книга, 2 to 4 take книги, 5
        // takes книг. The row for 21 catches code that looks at the whole number instead of its
        // last digits.
        QTest::newRow("1") << 1 << "книга";
        QTest::newRow("3") << 3 << "книги";
        QTest::newRow("5") << 5 << "книг";
        QTest::newRow("21") << 21 << "книга";
    }

    void duplication_refused_after_a_cover()
    {
        QFETCH(int, counter);
        QFETCH(QString, noun);
        make_jpeg(books() / "1.jpg", 1);
        RenameTab tab;
        into_mode(tab, Mode::rename);
        Access::prepared(tab) = true;
        tab._rebuild_view();
        // The counter alone says that books exist; no cover file is made. Duplication is allowed
        // only while it is 0, because it would change the cover under books already begun.
        Access::state(tab).book_counter = counter;
        key(tab, Qt::Key_O);
        QCOMPARE(titles(), QStringList{"Нельзя размножить"});
        QVERIFY(_boxes[0].text.startsWith(QStringLiteral("В сессии уже %1 %2.\n\n").arg(counter).arg(noun)));
    }

    // ---------------------------------------------------------------- cloning

    void clone_copies_a_book_and_refuses_past_999()
    {
        // Besides its cover, book 2 has a spread with an upper-case extension and an "end" file,
        // and there is one shared 000 file. They show what a clone takes along.
        for (const char* name : {"001-00.jpg", "001-01.jpg", "002-00.jpg", "002-01.jpg", "002-02.JPG", "002-end.jpg",
                                 "000-03.jpg", "003-00.jpg"})
            make_jpeg(books() / name, 5);
        RenameTab tab;
        into_mode(tab, Mode::prepared_view);
        Access::state(tab).book_counter = 3;
        tab._on_clone_book(2);
        // The new number is 3 + 1. Only the numbered files of book 2 are copied, neither
        // 002-end.jpg nor the shared 000-03.jpg, and 002-02.JPG gets a lower-case extension.
        QCOMPARE(names_in(books()).filter(QStringLiteral("004-")),
                 (QStringList{"004-00.jpg", "004-01.jpg", "004-02.jpg"}));
        QCOMPARE(tab.state().book_counter, 4);
        QCOMPARE(tab.state().cloned_books.size(), std::size_t(1));
        // The clone is in the saved session and on the tiles.
        const auto session = core::session::load_session();
        QVERIFY(session);
        QCOMPARE((*session)["state"]["cloned_books"][0]["new_book"], core::Json(4));
        QCOMPARE(tab.model->get_mode(), QStringLiteral("grouped"));

        QVERIFY(tab._undo_last_clone());
        QCOMPARE(names_in(books()).filter(QStringLiteral("004-")), QStringList{});
        QCOMPARE(tab.state().book_counter, 3);
        // One clone was recorded and has just been undone, so a second call finds nothing and
        // returns false.
        QVERIFY(!tab._undo_last_clone());

        // The counter is 3, yet the refusal names 1000, so the next number also takes the files on
        // disk into account: 999 + 1.
        make_jpeg(books() / "999-00.jpg", 6);
        const QStringList before = names_in(books());
        tab._on_clone_book(1);
        QCOMPARE(titles(), QStringList{"Клонирование невозможно"});
        QCOMPARE(_boxes[0].text, QStringLiteral("Номер книги 1000 больше 999: в тираже не может быть больше 999 книг"));
        // The refusal comes before the first copy, so no part of a book 1000 is left behind.
        QCOMPARE(names_in(books()), before);
        QVERIFY(tab.state().cloned_books.empty());
    }

    // ---------------------------------------------------------------- finishing

    void finish_asks_before_it_deletes()
    {
        for (const char* name : {"001-00.jpg", "001-01.jpg", "000-02.jpg", "17.jpg"})
            make_jpeg(books() / name, 7);
        RenameTab tab;
        into_mode(tab, Mode::rename);
        Access::state(tab).book_counter = 1;

        // The first of the two questions is refused: 17.jpg is the unrenamed photo, and everything
        // stays in place.
        _answers[QStringLiteral("Непереименованные файлы")] = 1;
        tab._finish();
        steps_done(tab);
        QCOMPARE(names_in(books()), (QStringList{"000-02.jpg", "001-00.jpg", "001-01.jpg", "17.jpg"}));

        _answers[QStringLiteral("Непереименованные файлы")] = 0;
        // Now the first question is accepted and the second refused, which must still leave the
        // folder as it was.
        _answers[QStringLiteral("Завершить?")] = 1;
        tab._finish();
        steps_done(tab);
        QCOMPARE(names_in(books()), (QStringList{"000-02.jpg", "001-00.jpg", "001-01.jpg", "17.jpg"}));
        QCOMPARE(tab.mode(), Mode::rename);

        _answers[QStringLiteral("Завершить?")] = 0;
        tab._finish();
        steps_done(tab);
        // With both accepted, 17.jpg is deleted and the shared 000-02.jpg becomes 001-02.jpg,
        // keeping its position in the book.
        QCOMPARE(names_in(books()), (QStringList{"001-00.jpg", "001-01.jpg", "001-02.jpg"}));
        QCOMPARE(tab.mode(), Mode::view);
        QVERIFY(tab.finished());
    }

    void finish_copies_off_the_interface_thread()
    {
        for (const char* name : {"001-00.jpg", "002-00.jpg", "000-02.jpg", "end.jpg"})
            make_jpeg(books() / name, 7);
        RenameTab tab;
        into_mode(tab, Mode::rename);
        Access::state(tab).book_counter = 2;
        CopyGate gate;
        tab._finish();
        QVERIFY(tab.step_running());
        auto* dialog = tab.findChild<QProgressDialog*>();
        QVERIFY(dialog && dialog->isVisible());
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Завершение"));
        QCOMPARE(dialog->maximum(), 4);
        // While the copies wait, the state is the old one and keys do nothing.
        PauseMeter meter;
        QTRY_VERIFY(meter.ticks() > 10);
        // In rename mode X would undo a step. While the finish is running it must not touch the
        // state the job works from.
        key(tab, Qt::Key_X);
        QCOMPARE(tab.mode(), Mode::rename);
        QVERIFY(!tab.finished());

        gate.release();
        steps_done(tab);
        QCOMPARE(titles(), QStringList{"Завершить?"});
        QCOMPARE(tab.mode(), Mode::view);
        QVERIFY(tab.finished());
        // Neither book has spreads of its own, so the two shared files fill 01 and 02 in both: 2
        // files times 2 books make 4 copies.
        QCOMPARE(names_in(books()),
                 (QStringList{"001-00.jpg", "001-01.jpg", "001-02.jpg", "002-00.jpg", "002-01.jpg", "002-02.jpg"}));
    }

    // The finish's removals (the shared files, the cover copies, the
    // leftovers) run in its disk job, with or without shared files to copy.
    void finish_removes_off_the_interface_thread_data()
    {
        QTest::addColumn<bool>("shared");
        // With no shared file there is nothing to copy, so the removals must reach the disk job
        // even when they are its only work.
        QTest::newRow("no shared spreads") << false;
        QTest::newRow("a shared spread") << true;
    }
    void finish_removes_off_the_interface_thread()
    {
        QFETCH(bool, shared);
        for (const char* name : {"001-00.jpg", "001-01.jpg", "17.jpg", "copy1.jpg", "copy2.jpg"})
            make_jpeg(books() / name, 7);
        if (shared)
            make_jpeg(books() / "000-02.jpg", 7);
        RenameTab tab;
        into_mode(tab, Mode::rename);
        Access::state(tab).book_counter = 1;
        // The tab knows cover copies by this list, so it has to be filled by hand when the
        // duplication itself is skipped.
        Access::state(tab).cover_duplicates = {books() / "copy1.jpg", books() / "copy2.jpg"};
        _answers[QStringLiteral("Непереименованные файлы")] = 0;
        _answers[QStringLiteral("Завершить?")] = 0;
        RemoveGate gate(books());
        tab._finish();
        // Waits until a removal has really arrived at the gate; checking at once could pass before
        // the job had begun.
        QTRY_VERIFY(gate.held() > 0);
        QVERIFY(tab.step_running());
        QVERIFY(fs::exists(books() / "17.jpg"));
        QVERIFY(!tab.finished());

        gate.release();
        steps_done(tab);
        // Collects the removals made on the interface thread; one entry would mean the window
        // could freeze on a slow disk.
        QVERIFY(gate.on_interface_thread().empty());
        QVERIFY(tab.finished());
        QCOMPARE(tab.mode(), Mode::view);
        QVERIFY(tab.state().cover_duplicates.empty());
        // The shared spread turns into 001-02.jpg. In both rows the leftover and the two cover
        // copies are gone.
        QCOMPARE(names_in(books()), shared ? (QStringList{"001-00.jpg", "001-01.jpg", "001-02.jpg"})
                                           : (QStringList{"001-00.jpg", "001-01.jpg"}));
    }

    void finish_conflict_keeps_everything()
    {
        for (const char* name : {"001-00.jpg", "002-00.jpg", "002-03.jpg", "000-03.jpg", "5.jpg"})
            make_jpeg(books() / name, 8);
        RenameTab tab;
        into_mode(tab, Mode::rename);
        Access::state(tab).book_counter = 2;
        // Position 3 of the shared file would become 001-03.jpg and 002-03.jpg, and the second one
        // is taken.
        tab._finish();
        steps_done(tab);
        QCOMPARE(titles(), (QStringList{"Непереименованные файлы", "Завершить?", "Конфликт имён"}));
        QCOMPARE(_boxes[2].text, QStringLiteral("Файл 002-03.jpg уже существует.\nИсправьте конфликт и повторите."));
        // 001-03.jpg is missing from the list although that name was free, and 5.jpg is still
        // there: the conflict stops the finish with no copy left behind and nothing deleted.
        QCOMPARE(names_in(books()), (QStringList{"000-03.jpg", "001-00.jpg", "002-00.jpg", "002-03.jpg", "5.jpg"}));
        QVERIFY(!tab.finished());
    }

    // ---------------------------------------------------------------- tiles, session, back

    void select_row_skips_non_file_rows()
    {
        RenameTab tab;
        // Rows 0, 1 and 4 are files; 2 is a separator, and 3 and 5 are placeholders, which must
        // not become current.
        tab.model->set_items({ui::TileItem::file("a", "a"), ui::TileItem::file("b", "b"), ui::TileItem::separator(),
                              ui::TileItem::placeholder(), ui::TileItem::file("c", "c"), ui::TileItem::placeholder()});
        tab._select_row(-5);
        QCOMPARE(tab._current_row(), 0);
        // 99 is cut to the last row, 5. That is a placeholder with no file after it, so the search
        // turns back to row 4.
        tab._select_row(99);
        QCOMPARE(tab._current_row(), 4);
        // Row 2 is a separator, and the search first goes forward, past the placeholder on 3, to
        // row 4.
        tab._select_row(2);
        QCOMPARE(tab._current_row(), 4);
        tab._select_row(1);
        // From row 1 one step gives row 2, which resolves to row 4 in the same way.
        tab._move(1);
        QCOMPARE(tab._current_row(), 4);
        tab._move(-1);
        QCOMPARE(tab._current_row(), 4); // the placeholder row before it resolves forward again
        tab._move(1);
        QCOMPARE(tab._current_row(), 4);
    }

    void thumbnail_for_a_changed_row_is_dropped()
    {
        ThumbProbeTab tab;
        tab.model->set_items({ui::TileItem::file("/w/1.jpg", "1.jpg"), ui::TileItem::file("/w/2.jpg", "2.jpg")});
        auto* loader = new ui::ThumbnailLoader(QStringList{"/w/1.jpg", "/w/2.jpg"});
        tab.loader = loader;
        // Maps the loader's picture numbers to rows of the model, so picture 0 belongs to row 0
        // and picture 1 to row 1.
        tab._thumb_indices = {0, 1};
        // Row 0 now stands for another path than the one the loader was given, so its late picture
        // must not be applied. Row 1 is unchanged and shows that matching pictures still arrive.
        tab.model->mark_renamed(0, "001-00.jpg", "/w/001-00.jpg");
        QPixmap picture(8, 8);
        picture.fill(Qt::red);
        tab._on_thumbnail_ready(loader, 0, QIcon(picture));
        tab._on_thumbnail_ready(loader, 1, QIcon(picture));
        QVERIFY(!tab.model->items()[0].icon.has_value());
        QVERIFY(tab.model->items()[1].icon.has_value());
    }

    void save_writes_only_while_renaming()
    {
        RenameTab tab;
        into_mode(tab, Mode::view);
        tab._save();
        QVERIFY(!fs::exists(core::session::session_file()));
        Access::mode(tab) = Mode::rename;
        tab._save();
        const auto first = core::session::load_session();
        QVERIFY(first);
        tab._save();
        // Repeated saves belong to one session, so the id is made once and then kept.
        QCOMPARE((*core::session::load_session())["session_id"], (*first)["session_id"]);
        QCOMPARE(QString::fromStdString((*first)["batch_id"].get<std::string>()), tab._ensure_batch_id());
        tab._reset_to_idle();
        QVERIFY(!tab.batch_id());
        // Going idle forgets the batch in memory but leaves the stored session on disk.
        QVERIFY(fs::exists(core::session::session_file()));
    }

    // Rename keys while the session write of the first one is held on the
    // disk pool: the keys go on, and what ends the burst decides what the
    // file holds.
    void key_saves_leave_the_interface_thread_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("the held write is let go: one more write holds the last key") << "release";
        QTest::newRow("the tab closes: the last key is on disk at once, the held write cannot undo it") << "close";
        QTest::newRow("the session is cleared meanwhile: the held write does not bring it back") << "clear";
    }

    void key_saves_leave_the_interface_thread()
    {
        QFETCH(QString, end);
        std::vector<fs::path> tiles;
        for (int i = 1; i <= 5; ++i) {
            // Five tiles: four are used up before the burst ends, and the fifth is for the extra
            // key in the "close" row.
            tiles.push_back(books() / (std::to_string(i) + ".jpg"));
            fs::create_directories(books());
            make_jpeg(tiles.back(), i);
        }
        auto tab = std::make_unique<RenameTab>();
        into_mode(*tab, Mode::view);
        Access::selected(*tab) = tiles;
        QVERIFY(tab->_setup_rename_mode(_source));

        std::promise<void> gate;
        const std::shared_future<void> opened = gate.get_future().share();
        std::atomic<int> writes{0};
        std::atomic<bool> held{false};
        std::atomic<bool> first_returned{false};
        core::session::detail::set_before_write([&] {
            // fetch_add() returns the old value, so the first write alone is held and later ones
            // pass straight through.
            if (writes.fetch_add(1) != 0)
                return;
            held = true;
            // The wait is limited to 10 s, so a case that goes wrong cannot block the disk pool
            // for good.
            opened.wait_for(std::chrono::seconds(10));
            first_returned = true;
        });
        // Can run twice, once in the case and once in the guard. A promise may be set only once,
        // so the second call throws, and that exception is dropped on purpose.
        const auto open_gate = [&] {
            try {
                gate.set_value();
            } catch (const std::future_error&) {
            }
        };
        const auto drain = [] { QVERIFY(ui::jobs::pool(ui::jobs::Pool::disk)->waitForDone(20000)); };
        // The hook refers to local variables, so no write may run it once they are gone. The guard
        // is declared after them and so runs before they are destroyed: it opens the gate, waits
        // for the pool and then removes the hook, in that order.
        const QScopeGuard unhook([&] {
            open_gate();
            drain();
            core::session::detail::set_before_write({});
        });

        key(*tab, Qt::Key_Space);
        QTRY_VERIFY(held.load());
        for (int i = 0; i < 3; ++i) {
            key(*tab, Qt::Key_Space);
            // Waiting until the save is no longer pending makes the tab capture its state after
            // each key, so the three keys really ask for three saves.
            QTRY_VERIFY(!tab->save_pending());
        }
        // Every key came back and captured its state while the first write
        // still waits: the interface thread waited for none of it.
        QVERIFY(!first_returned.load());
        QVERIFY(tab->save_writing());
        const core::Json last = tab->state().to_dict();
        // One entry for the first key and three for the loop. The state is read before the gate
        // opens, to compare it with the file afterwards.
        QCOMPARE(last["history"].size(), std::size_t(4));

        if (end == "release") {
            open_gate();
            QTRY_VERIFY_WITH_TIMEOUT(!tab->save_writing(), 20000);
            QCOMPARE(writes.load(), 2); // the held one, then one for the three keys after it
        } else if (end == "close") {
            key(*tab, Qt::Key_Space); // still waiting for the event loop
            const core::Json closing = tab->state().to_dict();
            // The destructor has to write the newest state itself, as the pool's write is still
            // held and holds an older one.
            tab.reset();
            const auto stored = core::session::load_session();
            QVERIFY(stored);
            QCOMPARE((*stored)["state"], closing);
            open_gate();
            drain();
            // The held write was captured four keys earlier. Once let go, it must notice that it
            // is out of date and leave the file alone.
            QCOMPARE((*core::session::load_session())["state"], closing);
            // This row has made its own comparison with a fifth key included, so the common check
            // at the end does not apply.
            return;
        } else {
            // Removes the file while an older write is still on its way; that write must not
            // create it again.
            core::session::clear_session();
            QVERIFY(!fs::exists(core::session::session_file()));
            open_gate();
            QTRY_VERIFY_WITH_TIMEOUT(!tab->save_writing(), 20000);
            QVERIFY(!fs::exists(core::session::session_file()));
            return;
        }
        const auto stored = core::session::load_session();
        QVERIFY(stored);
        QCOMPARE((*stored)["state"], last);
    }

    void reset_keeps_the_order_side_fields()
    {
        RenameTab tab;
        tab.ensure_work_page();
        QCOMPARE(tab.mode(), Mode::idle);
        QVERIFY(tab.last_order_error().isEmpty());
        // Any RenameTab will do as the pointer's target, so the tab points at itself.
        Access::add_source_tab(tab) = &tab;
        Access::last_order_error(tab) = QStringLiteral("нет связи");
        tab._reset_to_idle();
        QCOMPARE(tab.add_source_tab(), &tab);
        QCOMPARE(tab.last_order_error(), QStringLiteral("нет связи"));
        QCOMPARE(tab.preview->text(), QStringLiteral("Превью"));
        QCOMPARE(tab.model->rowCount(), 0);
    }

    void restart_and_back()
    {
        make_jpeg(_source / "a.jpg", 1);
        make_jpeg(books() / "1.jpg", 1);
        RenameTab tab;
        into_mode(tab, Mode::view);
        Access::selected(tab) = {books() / "1.jpg"};
        QVERIFY(tab._setup_rename_mode(_source));
        // Leaves a cover and a pending save, so the restart below has both a file and a session to
        // clear away.
        key(tab, Qt::Key_Space);
        // The key's save follows once the event loop runs again.
        QVERIFY(tab.save_pending());
        QTRY_VERIFY(fs::exists(core::session::session_file()));

        _answers[QStringLiteral("Начать заново?")] = 1;
        tab._restart();
        // A refused restart changes nothing: the mode, the renamed file and the working folder
        // stay.
        QCOMPARE(tab.mode(), Mode::rename);
        QVERIFY(fs::exists(books() / "001-00.jpg"));

        // Taken before the restart, so the check below looks at the very folder that was in use.
        const fs::path target = books();
        _answers[QStringLiteral("Начать заново?")] = 0;
        tab._restart();
        QCOMPARE(tab.mode(), Mode::view);
        QVERIFY(!fs::exists(target));
        // The session has to go with the folder, or a later start could resume a run whose files
        // no longer exist.
        QVERIFY(!fs::exists(core::session::session_file()));
        QCOMPARE(tab.state().book_counter, 0);
        QCOMPARE(tab.model->items().size(), 1);

        tab._on_back();
        QCOMPARE(tab.mode(), Mode::idle);
    }
};

// Creates the application object and runs the private slots in their order of declaration, with
// init() and cleanup() around each case and each data row. The .moc include must follow because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestRenameTab)
#include "test_rename_tab.moc"
