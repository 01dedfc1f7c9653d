/*
 * Drives the real main window with its outside services replaced: balance requests, session
 * clean-up, process exit, login and message boxes all go to stubs that record calls or give
 * scripted answers. init() installs them before a window is built, because the constructor already
 * cleans up the session and starts a balance request. Background answers reach the window through
 * the event loop, so cases wait on its signals or poll. Some cases swap a single service first and
 * then build their own window. cleanup() puts the default services back for the next case.
 */
#include <QtTest>

#include <QAction>
#include <QActionGroup>
#include <QFrame>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSplitter>
#include <QStackedLayout>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "core/client_config.h"
#include "core/http.h"
#include "core/paths.h"
#include "core/session_cleanup.h"
#include "core/settings.h"
#include "core/stdout_capture.h"
#include "ui/big_order_tab.h"
#include "ui/gallery_tab.h"
#include "ui/photo_tab.h"
#include "ui/canvas_tab.h"
#include "ui/main_window.h"
#include "ui/orders_tab.h"
#include "ui/rename_tab.h"
#include "ui/prompt.h"
#include "ui/style.h"
#include "ui/tab_base.h"
#include "temp_home.h"

using ui::MainWindow;

namespace {

// The smallest page built on BaseTab, used where the window needs an additional page of that kind
// and its content does not matter.
class WorkPage final : public ui::BaseTab {
public:
    WorkPage() { _setup_tab(); }
};

// init() saves this record so that a window starts with a client logged in, and the re-login case
// saves it again as the outcome of its login.
const core::Json CLIENT = {{"client_id", "100001"},  {"fio", "Петрова Анна Сергеевна"},
                           {"phone", "79001234567"}, {"email", "anna@example.com"},
                           {"address", "Москва"},    {"registered_at", "2026-12-21"}};

std::filesystem::path data_dir()
{
    return core::paths::get_app_data_dir();
}

// Creates the parent folders as well. The content is a bare "{}", since the cases ask just whether
// the file is still there.
void touch(const std::filesystem::path& file)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "{}";
}

} // namespace

class TestMainWindow final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempHome> _home;
    // Requests for message boxes in the order they were made; the script in init() fills the list
    // in place of showing a box.
    QList<ui::prompt::BoxRequest> _boxes;
    QList<int> _answers; // scripted box answers, first in first out
    // What the stubbed balance request returns; left empty, it stands for a request that failed.
    std::optional<core::Json> _balance;
    // Atomic because the request runs off the test's thread while the test reads the count.
    std::atomic<int> _balance_calls{0};
    int _session_clears = 0;
    QList<int> _exits;
    // Tests assign this after init(). The service calls through the member, so the newest function
    // is the one used.
    std::function<bool()> _log_in;

private Q_SLOTS:
    void init()
    {
        _home = std::make_unique<TempHome>();
        _boxes.clear();
        _answers.clear();
        _balance.reset();
        _balance_calls = 0;
        _session_clears = 0;
        _exits.clear();
        _log_in = [] { return false; };
        // The returned number is the index of the button pressed. With no answers queued it is 0,
        // the first button, so a case that expects a refusal has to queue one.
        ui::prompt::set_box_script([this](const ui::prompt::BoxRequest& r) {
            _boxes.append(r);
            return _answers.isEmpty() ? 0 : _answers.takeFirst();
        });
        // Services not assigned below keep the initial values of the struct. A case that needs one
        // of them sets it on ui::shell_services() before it builds its window.
        ui::ShellServices s;
        // Reads _balance outside the test's thread. The cases therefore change it before their
        // window exists or after an answer has been shown, not while a request is running.
        s.load_balance = [this](core::StopFlag) -> std::optional<core::Json> {
            ++_balance_calls;
            return _balance;
        };
        // Counts the call and then does the real clean-up, so tests can check both how often it
        // ran and which files it removed.
        s.clear_session_data = [this] {
            ++_session_clears;
            core::session_cleanup::clear_session_data();
        };
        // Recording the code keeps the test process alive where the application would end.
        s.exit_application = [this](int code) { _exits.append(code); };
        s.log_in_again = [this] { return _log_in(); };
        ui::shell_services() = s;
        // The orders page asks for no history here.
        ui::orders_tab_services().sync_orders = [](const std::string&, core::StopFlag,
                                                   core::orders_history::SyncFailure*) { return core::Json::object(); };
        // Comes after the temporary home is set up, since it writes the client's record to disk.
        core::client_config::save_client_data(CLIENT);
    }

    // The temporary home goes last, after the stubs that work on its files have been replaced.
    void cleanup()
    {
        ui::prompt::set_box_script({});
        ui::shell_services() = ui::default_shell_services();
        ui::orders_tab_services() = ui::default_orders_tab_services();
        _home.reset();
    }

    // ---- construction

    void construction_builds_menus_corner_and_timers()
    {
        touch(data_dir() / "photo_order.json"); // a draft of the previous run
        MainWindow w;
        QVERIFY(!std::filesystem::exists(data_dir() / "photo_order.json"));
        // The constructor has cleaned up exactly once; the close and re-login cases count onward
        // from there.
        QCOMPARE(_session_clears, 1);
        QCOMPARE(w.windowTitle(), QString("Lumivast — v2.0.5"));
        QVERIFY(w.isVisible());
        QVERIFY(w.windowState() & Qt::WindowMaximized);
        QCOMPARE(w.tabs->count(), 6); // the pages built so far
        QCOMPARE(w.tabs->tabText(0), QString("📚 Фотокниги"));
        // Both sides of QCOMPARE need the same type, hence the cast of the page pointer to
        // QWidget*.
        QCOMPARE(w.tabs->widget(0), static_cast<QWidget*>(w.rename_tab));
        QCOMPARE(w.tabs->tabText(1), QString("📊 Мои заказы"));
        QCOMPARE(w.tabs->widget(1), static_cast<QWidget*>(w.orders_tab));
        QCOMPARE(w.tabs->tabText(2), QString("📷 Фотопечать"));
        QCOMPARE(w.tabs->widget(2), static_cast<QWidget*>(w.photo_tab));
        QCOMPARE(w.tabs->tabText(3), QString("🎨 Холсты"));
        QCOMPARE(w.tabs->widget(3), static_cast<QWidget*>(w.canvas_tab));
        QCOMPARE(w.tabs->tabText(4), QString("🏫 Большая загрузка"));
        QCOMPARE(w.tabs->widget(4), static_cast<QWidget*>(w.big_order_tab));
        QCOMPARE(w.tabs->tabText(5), QString("🖼️ Галереи"));
        QCOMPARE(w.tabs->widget(5), static_cast<QWidget*>(w.gallery_tab));
        QCOMPARE(w.rename_tab->mode(), ui::RenameTab::Mode::idle);

        const QList<QAction*> menus = w.menuBar()->actions();
        QCOMPARE(menus.size(), 2);
        QCOMPARE(menus[0]->text(), QString("Вид"));
        QCOMPARE(menus[0]->menu()->actions().front()->text(), QString("Тема"));
        QCOMPARE(menus[1]->text(), QString("Справка"));
        QCOMPARE(w.action_check_updates->text(), QString("Проверить обновления…"));
        QCOMPARE(w.action_about->text(), QString("О программе (v2.0.5)"));
        // Compared with the theme in force instead of a fixed name, so the case holds whichever
        // theme the window starts with.
        QCOMPARE(w.action_theme_dark->isChecked(), ui::style::get_current_theme() == "dark");
        QCOMPARE(w.action_theme_light->isChecked(), ui::style::get_current_theme() == "light");
        QVERIFY(w._theme_group->isExclusive());
        QCOMPARE(w.menuBar()->cornerWidget(Qt::TopRightCorner), w.balance_widget);
        QCOMPARE(w.btn_wallet->toolTip(), QString("Пополнить"));
        QCOMPARE(w.btn_logout->toolTip(), QString("Выйти из аккаунта"));

        // No events have been handled since construction, so no answer can have arrived yet and
        // the corner still shows its placeholders.
        QCOMPARE(w.label_fio->text(), QString("—"));
        QCOMPARE(w.label_balance->text(), QString("Ваш баланс: —"));
        QVERIFY(w._balance_timer->isActive());
        // Thirty seconds between balance refreshes. The backfill timer below fires a single time,
        // two seconds after the start.
        QCOMPARE(w._balance_timer->interval(), 30000);
        QVERIFY(w._backfill_timer->isActive());
        QVERIFY(w._backfill_timer->isSingleShot());
        QCOMPARE(w._backfill_timer->interval(), 2000);
    }

    // ---- balance corner

    void corner_texts_data()
    {
        // The second word is taken when there is one, otherwise the first, and a dash when there
        // is none. "Петрова Анна Сергеевна" gives "Анна", and so does "Анна" alone.
        QTest::addColumn<QString>("fio");
        QTest::addColumn<QString>("name");
        QTest::newRow("three words: the given name") << "Петрова Анна Сергеевна"
                                                     << "Анна";
        QTest::newRow("one word") << "Анна"
                                  << "Анна";
        QTest::newRow("empty") << ""
                               << "—";
        QTest::newRow("white space only") << " \t "
                                          << "—";
        // Leading blanks and mixed runs of spaces and tabs do not count as words, so "Анна" is
        // still the second one.
        QTest::newRow("runs of white space") << "  Петрова \t  Анна "
                                             << "Анна";
    }

    void corner_texts()
    {
        QFETCH(QString, fio);
        QFETCH(QString, name);
        QCOMPARE(ui::display_name_from_fio(fio.toStdString()), name);
    }

    void balance_texts_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero is a digit") << QByteArray(R"({"balance": 0})") << "Ваш баланс: 0 ₽";
        QTest::newRow("no grouping") << QByteArray(R"({"balance": 25000})") << "Ваш баланс: 25000 ₽";
        QTest::newRow("debt keeps its sign") << QByteArray(R"({"balance": -300})") << "Ваш баланс: -300 ₽";
        // An answer without a balance, or with null in its place, reads as zero. That differs from
        // having no answer, which gives the dash.
        QTest::newRow("missing balance is 0") << QByteArray(R"({"fio": "А"})") << "Ваш баланс: 0 ₽";
        QTest::newRow("null is 0") << QByteArray(R"({"balance": null})") << "Ваш баланс: 0 ₽";
        QTest::newRow("a fraction as sent") << QByteArray(R"({"balance": 2.5})") << "Ваш баланс: 2.5 ₽";
        // A value that is not a number is not shown at all, so markup sent as a balance does not
        // reach the label. The next row does the same for a boolean.
        QTest::newRow("a text is no balance") << QByteArray(R"({"balance": "<b>100</b>"})") << "Ваш баланс: —";
        QTest::newRow("true is no balance") << QByteArray(R"({"balance": true})") << "Ваш баланс: —";
        QTest::newRow("no answer") << QByteArray() << "Ваш баланс: —";
    }

    void balance_texts()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, text);
        std::optional<core::Json> parsed;
        // An empty row skips the parser and leaves the optional empty, the same form in which a
        // failed request arrives.
        if (!answer.isEmpty())
            parsed = core::Json::parse(answer.toStdString());
        QCOMPARE(ui::balance_label_text(parsed), text);
    }

    void balance_arrives_in_the_background_and_fails_to_placeholders()
    {
        _balance = core::Json{{"balance", -300}, {"status", "active"}, {"fio", "Иванов Иван Иванович"}};
        MainWindow w;
        // The spy can be attached after construction because the answer is delivered through the
        // event loop, which first runs inside wait().
        QSignalSpy shown(&w, &MainWindow::balance_shown);
        QVERIFY(shown.wait());
        QCOMPARE(w.label_fio->text(), QString("Иван"));
        QCOMPARE(w.label_balance->text(), QString("Ваш баланс: -300 ₽"));
        QVERIFY(_boxes.isEmpty()); // a debt is only shown

        _balance.reset(); // the next refresh fails: the corner blanks
        // Called directly to spare the test the timer's 30 seconds. A failed refresh has to blank
        // the old name and sum, or they would pass for current values.
        w._refresh_balance();
        QVERIFY(shown.wait());
        QCOMPARE(w.label_fio->text(), QString("—"));
        QCOMPARE(w.label_balance->text(), QString("Ваш баланс: —"));
    }

    // Server texts never become markup in the corner.
    void corner_shows_server_text_as_plain_text()
    {
        _balance = core::Json{{"balance", 5}, {"fio", "Иванов <b>Иван</b>"}};
        MainWindow w;
        QSignalSpy shown(&w, &MainWindow::balance_shown);
        QVERIFY(shown.wait());
        QCOMPARE(w.label_fio->textFormat(), Qt::PlainText);
        QCOMPARE(w.label_balance->textFormat(), Qt::PlainText);
        // The second word of the name includes its tags. They have to appear as typed characters,
        // which the plain text format checked above ensures.
        QCOMPARE(w.label_fio->text(), QString("<b>Иван</b>"));
    }

    // The real request against a server that cannot be reached: the corner
    // shows its placeholders and nothing reaches the console.
    void a_failed_balance_request_logs_nothing()
    {
        // Puts the real request back in place of the stub for this one case.
        ui::shell_services().load_balance = ui::default_shell_services().load_balance;
        core::http::ServerSettings nowhere;
        // A port on the local machine where no server is expected, so the connection fails without
        // leaving the computer.
        nowhere.lab_base_url = "https://127.0.0.1:1";
        nowhere.gallery_base_url = nowhere.lab_base_url;
        core::http::set_server_settings_override(nowhere);
        StdoutCapture out;
        StderrCapture err;
        {
            MainWindow w;
            QSignalSpy shown(&w, &MainWindow::balance_shown);
            QVERIFY(shown.wait(10000));
            QCOMPARE(w.label_balance->text(), QString("Ваш баланс: —"));
        }
        // The window was destroyed at the end of the block above. With its timers gone, no refresh
        // of its own can start once the override is lifted and the normal server settings apply
        // again.
        core::http::set_server_settings_override(std::nullopt);
        // Our lines begin with their "[tag]"; Qt's own warnings may appear.
        const QStringList lines = QString::fromStdString(out.text() + err.text()).split('\n');
        // filter() keeps the lines that start with "[", so an empty list means that none of the
        // program's tagged lines was printed.
        QCOMPARE(lines.filter(QRegularExpression("^\\[")), QStringList());
    }

    // A window that goes takes its running balance request with it.
    void a_window_that_goes_cancels_its_balance_request()
    {
        // Released by the request itself, so the test goes on once the work is really running and
        // not merely queued.
        QSemaphore started;
        QAtomicInt cancelled = 0;
        ui::shell_services().load_balance = [&](core::StopFlag cancel) -> std::optional<core::Json> {
            started.release();
            // Ends on the stop flag alone, so reaching the line after the loop proves that the
            // cancel arrived.
            while (!core::stop_requested(cancel))
                QThread::msleep(5);
            cancelled.storeRelease(1);
            return std::nullopt;
        };
        auto w = std::make_unique<MainWindow>();
        QVERIFY(started.tryAcquire(1, 5000));
        QVERIFY(w->balance_request_running());
        w.reset();
        // The work notices the flag up to about 5 ms later, hence the polling. Waiting here also
        // keeps the two local variables alive until the work has touched them for the last time.
        QTRY_COMPARE(cancelled.loadAcquire(), 1);
    }

    void balance_refreshes_never_overlap()
    {
        // Each release lets one held request finish, so the test chooses how long a request counts
        // as running.
        QSemaphore release;
        QAtomicInt calls = 0;
        ui::shell_services().load_balance = [&](core::StopFlag) -> std::optional<core::Json> {
            calls.fetchAndAddOrdered(1);
            release.acquire();
            return core::Json{{"balance", 1}, {"fio", "А Б"}};
        };
        MainWindow w;
        QTRY_COMPARE(calls.loadAcquire(), 1);
        // Two more refreshes while the first is held. They have to be dropped, not queued, which
        // is why the count is still 1 after the answer has arrived.
        w._refresh_balance();
        w._refresh_balance();
        QVERIFY(w.balance_request_running());
        release.release();
        // Attached after the release without missing the signal, because delivery needs the event
        // loop and that does not run between the two lines.
        QSignalSpy shown(&w, &MainWindow::balance_shown);
        QVERIFY(shown.wait());
        QCOMPARE(calls.loadAcquire(), 1);
        w._refresh_balance(); // free again: a new request goes out
        QTRY_COMPARE(calls.loadAcquire(), 2);
        // The second request needs its own release; without it the work would stay blocked in
        // acquire().
        release.release();
        QVERIFY(shown.wait());
    }

    void corner_style_follows_the_theme_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("background");
        QTest::addColumn<QString>("text");
        QTest::newRow("light") << "light"
                               << "#f0f0f0"
                               << "#1c1c1c";
        QTest::newRow("dark") << "dark"
                              << "#2b2b2b"
                              << "#e0e0e0";
        // An unknown name gets the dark colours, so "light" is the one value with a look of its
        // own.
        QTest::newRow("any other name") << "sepia"
                                        << "#2b2b2b"
                                        << "#e0e0e0";
    }

    void corner_style_follows_the_theme()
    {
        QFETCH(QString, theme);
        QFETCH(QString, background);
        QFETCH(QString, text);
        QCOMPARE(ui::balance_style_for(theme),
                 "QWidget { background-color: " + background + "; }QLabel { color: " + text +
                     "; background: transparent; }QToolButton { background: transparent; border: none; }");
        // The icons in the corner use the same colour as its text, so one expected column serves
        // both checks.
        QCOMPARE(ui::corner_icon_color_for(theme), text);
    }

    void top_up_opens_the_balance_dialog_when_there_is_one()
    {
        {
            // Without a dialog service the top-up button is disabled. The block ends this window
            // before the service is set, and the second window is built with the service in place.
            MainWindow w;
            QVERIFY(!w.btn_wallet->isEnabled());
        }
        int opened = 0;
        ui::shell_services().open_balance_dialog = [&](QWidget* parent) {
            // A failed check returns from the lambda before the counter is raised, so a wrong
            // parent also shows up as zero openings.
            QVERIFY(qobject_cast<MainWindow*>(parent));
            ++opened;
        };
        MainWindow w;
        QVERIFY(w.btn_wallet->isEnabled());
        w.btn_wallet->click();
        QCOMPARE(opened, 1);
    }

    // ---- menus

    void theme_switch_applies_and_stores()
    {
        MainWindow w;
        w.action_theme_light->trigger();
        QCOMPARE(ui::style::get_current_theme(), QString("light"));
        // The sheet of the whole application is compared, the light sheet followed by its text
        // rules, in that order.
        QCOMPARE(qApp->styleSheet(), ui::style::get_stylesheet_light() + ui::style::LIGHT_THEME_TEXT_QSS);
        QVERIFY(w.action_theme_light->isChecked());
        QVERIFY(!w.action_theme_dark->isChecked());
        QCOMPARE(w.balance_widget->styleSheet(), ui::balance_style_for("light"));
        QCOMPARE(core::settings::get_theme(), std::string("light"));

        // Switching back makes at least one of the two triggers a real change, whichever theme the
        // window began with.
        w.action_theme_dark->trigger();
        QCOMPARE(ui::style::get_current_theme(), QString("dark"));
        QVERIFY(w.action_theme_dark->isChecked());
        QCOMPARE(core::settings::get_theme(), std::string("dark"));
        QCOMPARE(w.balance_widget->styleSheet(), ui::balance_style_for("dark"));
    }

    void about_box_shows_the_version()
    {
        MainWindow w;
        w.action_about->trigger();
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("О программе"));
        QVERIFY(_boxes[0].text.startsWith("Lumivast v2.0.5\n\n"));
        // Two of the three line breaks follow the version, which leaves one blank line and two
        // lines of text below it.
        QCOMPARE(_boxes[0].text.count('\n'), 3);
    }

    void update_check_runs_over_the_window()
    {
        QWidget* asked = nullptr;
        ui::shell_services().check_updates = [&](QWidget* parent) { asked = parent; };
        MainWindow w;
        w.action_check_updates->trigger();
        QCOMPARE(asked, &w);
    }

    // Built for the start-up, the window shows the photobook page and every
    // title at once, and builds the other pages right after its first frame,
    // in the same order, calling no selection hook while it does; a title
    // picked before that selects its page once the page is there.
    void later_pages_come_after_the_first_frame()
    {
        // Replaces the stub from init() to count how often the orders page asks for its history.
        std::atomic<int> syncs{0};
        ui::orders_tab_services().sync_orders = [&](const std::string&, core::StopFlag,
                                                    core::orders_history::SyncFailure*) {
            ++syncs;
            return core::Json::object();
        };
        MainWindow w(MainWindow::PagesBuild::after_first_frame);
        QSignalSpy built(&w, &MainWindow::pages_built);
        QVERIFY(w.pages_pending());
        const QStringList titles{"📚 Фотокниги", "📊 Мои заказы",       "📷 Фотопечать",
                                 "🎨 Холсты",    "🏫 Большая загрузка", "🖼️ Галереи"};
        // All six titles are there although one page exists; the others hold their places until
        // the real pages arrive.
        QCOMPARE(w.tabs->count(), titles.size());
        for (int i = 0; i < titles.size(); ++i)
            QCOMPARE(w.tabs->tabText(i), titles[i]);
        QCOMPARE(w.tabs->widget(0), static_cast<QWidget*>(w.rename_tab));
        QVERIFY(!w.orders_tab && !w.photo_tab && !w.canvas_tab && !w.big_order_tab && !w.gallery_tab);
        // The photobook page opens on its idle screen, its work page to come.
        QVERIFY(!w.rename_tab->work_page_built());
        // Picks the second title while its page is still missing. The choice has to outlast the
        // building, which the check of the current widget further down confirms.
        w.tabs->setCurrentIndex(1);
        // The balance is asked for with the later pages, not before the frame.
        QCOMPARE(_balance_calls.load(), 0);

        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(built.wait());
        QTRY_COMPARE(_balance_calls.load(), 1);
        QVERIFY(!w.pages_pending());
        // Building the later pages does not build the photobook page's work area, which still
        // waits until it is needed.
        QVERIFY(!w.rename_tab->work_page_built());
        QCOMPARE(w.tabs->count(), titles.size());
        const QList<QWidget*> pages{w.rename_tab, w.orders_tab,    w.photo_tab,
                                    w.canvas_tab, w.big_order_tab, w.gallery_tab};
        for (int i = 0; i < titles.size(); ++i) {
            QCOMPARE(w.tabs->tabText(i), titles[i]);
            // Checked before the comparison below, where a null page could otherwise equal a null
            // tab.
            QVERIFY(pages[i]);
            QCOMPARE(w.tabs->widget(i), pages[i]);
        }
        QCOMPARE(w.tabs->currentWidget(), static_cast<QWidget*>(w.orders_tab));
        QTRY_COMPARE(syncs.load(), 1); // its hook ran once, for the selection
        w.switch_to("canvas");
        QCOMPARE(w.tabs->currentWidget(), static_cast<QWidget*>(w.canvas_tab));
        // The switch to another page after the build does not start a second one.
        QCOMPARE(built.size(), 1);
    }

    // Anything that selects a page before the first frame builds the pages
    // at once, and only once; a window closed before then builds none.
    void later_pages_on_demand_and_never_after_close()
    {
        {
            MainWindow w(MainWindow::PagesBuild::after_first_frame);
            QSignalSpy built(&w, &MainWindow::pages_built);
            w.switch_to("gallery");
            // No events ran since the switch, so the pages were built inside switch_to() itself.
            QCOMPARE(built.size(), 1);
            QCOMPARE(w.tabs->count(), 6);
            QCOMPARE(w.tabs->currentWidget(), static_cast<QWidget*>(w.gallery_tab));
            // The first frame arrives after the pages are already there. Neither it nor the
            // explicit call below may build them again: six tabs and one signal, as before.
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            w.ensure_pages();
            QCOMPARE(w.tabs->count(), 6);
            QCOMPARE(built.size(), 1);
        }
        MainWindow w(MainWindow::PagesBuild::after_first_frame);
        w.close();
        // After close() both ways of asking for the pages have to do nothing, or a closed window
        // would fill up with new pages and their work.
        w.ensure_pages();
        w.switch_to("photo");
        QVERIFY(!w.photo_tab && !w.gallery_tab);
    }

    // ---- navigation

    void switch_to_selects_pages_by_name()
    {
        MainWindow w;
        QWidget* books = w.rename_tab;
        auto* orders = new QWidget;
        auto* canvas = new WorkPage;
        int orders_shown = 0;
        int banners = 0;
        // The fields are, in order: the name known to switch_to(), the page, the hook run on
        // selection, that hook's name for error lines, and the hook run when switch_to() is given
        // true. This page has an empty name and so cannot be reached by name.
        w._add_page({"", orders, [&] { ++orders_shown; }, {}, {}}, "📊 Мои заказы");
        w._add_page({"extra", canvas, {}, {}, [&] { ++banners; }}, "Ещё");
        QCOMPARE(w.tabs->currentIndex(), 0);

        w.switch_to("canvas");
        QCOMPARE(w.tabs->currentWidget(), static_cast<QWidget*>(w.canvas_tab));
        w.switch_to("extra");
        QCOMPARE(w.tabs->currentWidget(), canvas);
        // Selecting by name alone leaves the fifth hook uncalled; passing true as well makes it
        // run.
        QCOMPARE(banners, 0);
        w.switch_to("books", true);
        QCOMPARE(w.tabs->currentWidget(), books);
        w.switch_to("extra", true);
        QCOMPARE(banners, 1);
        // Names that lead nowhere leave the selection as it is. Upper and lower case count,
        // "orders" is not a known name even though that page exists, and the empty name does not
        // find the page added with one.
        for (const char* other : {"orders", "Extra", "", "prints"}) {
            w.switch_to(other, true);
            QCOMPARE(w.tabs->currentWidget(), canvas);
        }

        // The orders page syncs every time it becomes current, never when it already is.
        w.tabs->setCurrentWidget(orders);
        // The tab widget reports a change just when the current page differs, so this repeated
        // call adds nothing to the count.
        w.tabs->setCurrentWidget(orders);
        QCOMPARE(orders_shown, 1);
        // Leaves the orders page so that the next selection is a change again and its hook runs a
        // second time.
        w.switch_to("books");
        w.tabs->setCurrentIndex(w.tabs->indexOf(orders));
        QCOMPARE(orders_shown, 2);

        w.switch_to("gallery");
        QVERIFY(_boxes.empty());
        QCOMPARE(w.tabs->currentWidget(), static_cast<QWidget*>(w.gallery_tab));
    }

    // Pages are built before the window listens to page changes: a change
    // while they are built (the first page added becomes current, a page may
    // select itself) calls no page's selection hook.
    void building_the_pages_calls_no_selection_hook()
    {
        int selected = 0;
        // Called from inside the window's constructor, so it has to be set before the window is
        // built.
        ui::shell_services().add_later_pages = [&](MainWindow& window) {
            window._add_page({"extra", new WorkPage, [&] { ++selected; }, {}, {}}, "Ещё");
            window._add_page({"later", new WorkPage, [&] { ++selected; }, {}, {}}, "Потом");
            // Stands for a page that selects itself during the build: both calls change the
            // current page while the window is not yet listening.
            window.tabs->setCurrentIndex(3);
            window.tabs->setCurrentIndex(1);
        };
        MainWindow w;
        // Six standard pages and two additional ones. The new pages take positions 5 and 6, which
        // moves the galleries page to 7.
        QCOMPARE(w.tabs->count(), 8); // the galleries page stays last
        QCOMPARE(w.tabs->tabText(5), QString("Ещё"));
        QCOMPARE(w.tabs->tabText(7), QString("🖼️ Галереи"));
        QCOMPARE(selected, 0);
        // The first selection after construction does run the hook, so the zero above comes from
        // the build order and not from hooks that were never connected.
        w.switch_to("later");
        QCOMPARE(selected, 1);
    }

    void a_failing_selection_hook_is_reported_and_the_loop_goes_on()
    {
        MainWindow w;
        w._add_page({"canvas", new QWidget, {}, {}, {}}, "🎨 Холсты");
        // The exception starts in a hook called from a tab change signal. It must be caught there,
        // since Qt does not support exceptions leaving a slot it has called.
        w._add_page({"extra", new WorkPage, [] { throw std::runtime_error("нет папки"); }, "reset_if_saved", {}},
                    "Ещё");
        StdoutCapture out;
        w.switch_to("extra");
        // The page stays selected although its hook failed; the failure costs one printed line and
        // nothing else.
        QCOMPARE(w.tabs->currentIndex(), w.tabs->count() - 1);
        QCOMPARE(out.text(), std::string("[_on_tab_changed] reset_if_saved: нет папки\n"));
    }

    // ---- close

    void close_saves_the_work_page_splitter_and_clears_the_session_data()
    {
        // A pair that the splitter is not given below, so the sizes found after the close must
        // have been written by it.
        core::settings::set_splitter_sizes(std::vector<int>{111, 222});
        MainWindow w;
        ui::BaseTab* page = w.rename_tab;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The work page is built on demand, and the stack, view and splitter used below belong to
        // it.
        page->ensure_work_page();
        page->idle_widget->hide(); // the work page on screen
        page->outer_stack->setCurrentIndex(0);
        page->view->show();
        page->right_frame->show();
        // Sizes count once the splitter has been laid out. Before that a close keeps the stored
        // pair, as the next case shows.
        QTRY_VERIFY(page->splitter_laid_out());
        page->main_splitter->setSizes({900, 400});
        // QSplitter fits the requested 900 and 400 to the width it really has, so the result is
        // read back and used as the expected value.
        const QList<int> sizes = page->main_splitter->sizes();
        touch(data_dir() / "orders" / "order_001" / "manifest.json");
        // The constructor has already cleaned up once, so the close is measured against the count
        // at this point.
        const int clears = _session_clears;

        w.close();
        QCOMPARE(core::settings::get_splitter_sizes(), std::vector<int>({sizes[0], sizes[1]}));
        QCOMPARE(_session_clears, clears + 1);
        QVERIFY(!std::filesystem::exists(data_dir() / "orders" / "order_001"));
        // Timers left running would go on starting requests for a window that is no longer shown.
        QVERIFY(!w._balance_timer->isActive());
        QVERIFY(!w._backfill_timer->isActive());
        QVERIFY(!w.isVisible());
    }

    // The photobook page opens on its idle screen: a close there keeps the
    // user's pair instead of the sizes of a splitter never laid out.
    void close_from_the_idle_screen_keeps_the_stored_sizes()
    {
        core::settings::set_splitter_sizes(std::vector<int>{983, 933});
        MainWindow w;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Makes sure the idle screen is really showing; otherwise the case would repeat the one
        // before it.
        QVERIFY(w.rename_tab->idle_widget->isVisible());
        w.close();
        QCOMPARE(core::settings::get_splitter_sizes(), std::vector<int>({983, 933}));
    }

    // The window's own clean-up: nothing of the previous run is in place when
    // it returns, and its files are deleted in the background.
    void the_default_clean_up_leaves_nothing_in_place_and_deletes_later()
    {
        const std::filesystem::path work = data_dir() / "_work" / "books" / "001-00.jpg";
        const std::filesystem::path order = data_dir() / "orders" / "order_001" / "manifest.json";
        // One example each of a working folder, an order's folder and a draft file in the data
        // folder itself.
        for (const auto& file : {work, order, data_dir() / "photo_order.json"})
            touch(file);
        // Calls the default service, because the stub from init() uses the direct clean-up.
        ui::default_shell_services().clear_session_data();
        QVERIFY(!std::filesystem::exists(data_dir() / "_work"));
        // Checked without polling: the order must be out of its place the moment the call returns,
        // so that a new session cannot pick it up.
        QVERIFY(!std::filesystem::exists(order.parent_path()));
        QVERIFY(!std::filesystem::exists(data_dir() / "photo_order.json"));
        // The parent folder may outlast the call and goes when the background deletion is through,
        // hence the polling here and not above.
        QTRY_VERIFY(!std::filesystem::exists(data_dir() / "orders"));
    }

    void close_on_a_plain_page_keeps_the_stored_sizes()
    {
        core::settings::set_splitter_sizes(std::vector<int>{111, 222});
        MainWindow w;
        // A plain QWidget has no splitter to read, so closing with it in front must leave the
        // stored pair alone.
        w._add_page({"", new QWidget, {}, {}, {}}, "📊 Мои заказы");
        w.tabs->setCurrentIndex(w.tabs->count() - 1);
        w.close();
        QCOMPARE(core::settings::get_splitter_sizes(), std::vector<int>({111, 222}));
    }

    // ---- identity backfill

    void backfill_reports_on_the_console_data()
    {
        QTest::addColumn<QByteArray>("result");
        QTest::addColumn<QString>("line");
        QTest::newRow("galleries sent") << QByteArray(R"({"ok": 3, "failed": 0})")
                                        << "[identity] галерей привязано к клиенту: 3\n";
        // A line is printed when at least one gallery was sent. Two failures without a success
        // stay silent, and so does a skipped run.
        QTest::newRow("nothing sent") << QByteArray(R"({"ok": 0, "failed": 2})") << "";
        QTest::newRow("skipped") << QByteArray(R"({"ok": 0, "failed": 0, "skipped": "нет входа"})") << "";
        QTest::newRow("an error") << QByteArray() << "[identity] ошибка привязки: нет связи\n";
    }

    void backfill_reports_on_the_console()
    {
        QFETCH(QByteArray, result);
        QFETCH(QString, line);
        ui::shell_services().identity_backfill = [result](core::StopFlag) -> core::Json {
            // An empty row stands for a backfill that throws. The exception has to cross from the
            // background work to the window and end as one printed line.
            if (result.isEmpty())
                throw std::runtime_error("нет связи");
            return core::Json::parse(result.toStdString());
        };
        MainWindow w;
        QSignalSpy done(&w, &MainWindow::backfill_finished);
        // Starts after the window is built, so output from its construction is not part of the
        // comparison.
        StdoutCapture out;
        // Stopped so that its expiry after two seconds cannot start a run beside the one begun by
        // hand on the next line.
        w._backfill_timer->stop(); // what its expiry starts
        w._start_identity_backfill();
        QVERIFY(done.wait(5000));
        QCOMPARE(QString::fromStdString(out.text()), line);
    }

    void close_stops_and_awaits_the_backfill()
    {
        QSemaphore started;
        ui::shell_services().identity_backfill = [&](core::StopFlag stop) -> core::Json {
            started.release();
            // The work would go on until stopped, so the close below can finish just by raising
            // the stop flag.
            while (!core::stop_requested(stop))
                QThread::msleep(5);
            return core::Json{{"ok", 0}};
        };
        MainWindow w;
        w._start_identity_backfill();
        QVERIFY(started.tryAcquire(1, 5000));
        QVERIFY(w.backfill_running());
        w.close();
        // Read straight after close() with no polling: the close has to wait for the work to end
        // and not merely ask it to.
        QVERIFY(!w.backfill_running());
    }

    // ---- logout and re-login

    void logout_answered_no_changes_nothing()
    {
        int dialogs = 0;
        // The comma expression counts the call and then reports a login that did not succeed.
        _log_in = [&] { return ++dialogs, false; };
        MainWindow w;
        // Index 1 is the No button.
        _answers = {1};
        w.btn_logout->click();
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Выход из аккаунта"));
        QCOMPARE(_boxes[0].text, QString("Вы уверены, что хотите выйти?\n\nЛокальные данные (галереи, кэш заказов) "
                                         "сохранятся и будут доступны при повторном входе."));
        // No is preselected, so pressing Enter by accident does not log the user out.
        QCOMPARE(_boxes[0].default_index, 1); // No
        QCOMPARE(dialogs, 0);
        QVERIFY(core::client_config::load_client_data().has_value());
    }

    // While the login dialog is open, the previous user's name, balance and
    // work are gone from the window behind it.
    void the_login_after_a_logout_shows_nothing_of_the_previous_account()
    {
        _balance = core::Json{{"balance", 1500}, {"fio", "Иванова Анна Петровна"}};
        MainWindow w;
        // Waits for real values first. Without them the placeholders checked later would prove
        // nothing, since a new window shows the same ones.
        QTRY_VERIFY(w.label_balance->text() != QString("Ваш баланс: —"));
        QVERIFY(w.label_fio->text() != QString("—"));
        QString fio, balance;
        bool pages_shown = true;
        // Runs in the middle of the logout, at the point where the dialog would be open, and notes
        // what the window behind it shows then. Checks made after the click would come too late to
        // see that moment.
        _log_in = [&] {
            fio = w.label_fio->text();
            balance = w.label_balance->text();
            pages_shown = w.tabs->isVisible();
            return false;
        };
        // The first 0 confirms the logout, the second dismisses the notice that the application
        // will close.
        _answers = {0, 0};
        w.btn_logout->click();
        QCOMPARE(fio, QString("—"));
        QCOMPARE(balance, QString("Ваш баланс: —"));
        QVERIFY(!pages_shown);
        // A running timer could fetch the balance again and bring the old account's values back.
        QVERIFY(!w._balance_timer->isActive());
    }

    void logout_without_a_new_login_ends_the_application()
    {
        MainWindow w;
        _answers = {0, 0};
        w.btn_logout->click();
        QCOMPARE(_boxes.size(), 2);
        QCOMPARE(_boxes[1].title, QString("Выход"));
        QCOMPARE(_boxes[1].text, QString("Без входа приложение не может работать.\nПриложение будет закрыто."));
        // A single exit with code 0: giving up the login is an ordinary end, not an error.
        QCOMPARE(_exits, QList<int>({0}));
        QVERIFY(!core::client_config::load_client_data().has_value());
        // The backup copy has to go with the main record, or the old client's data would remain on
        // disk.
        QVERIFY(!std::filesystem::exists(core::client_config::backup_file()));
    }

    void relogin_replaces_the_window_and_retires_the_old_one()
    {
        // Saves a record as a successful login does and returns whether the saving worked, so the
        // window goes on as logged in.
        _log_in = [] { return core::client_config::save_client_data(CLIENT); };
        MainWindow w;
        // QPointer turns null by itself when the page is deleted, which makes the deletion visible
        // to the test.
        QPointer<ui::BaseTab> page = w.rename_tab;
        page->_rebuild_view();
        touch(data_dir() / "canvas_order.json");
        const int clears = _session_clears;
        // One answer is enough: a successful login leads to no second box.
        _answers = {0};

        w.btn_logout->click();
        QVERIFY(w._new_window != nullptr);
        QVERIFY(w._new_window->isVisible());
        QVERIFY(!w.isVisible());
        QVERIFY(page.isNull()); // the old pages are gone with what they ran
        // The old window object lives on in this function but has handed back all its pages.
        QCOMPARE(w.tabs->count(), 0);
        QVERIFY(!w._balance_timer->isActive());
        QVERIFY(!w._backfill_timer->isActive());
        QVERIFY(w._new_window->_balance_timer->isActive());
        // For example from 1 to 3: one clean-up when the old window closes and one in the
        // constructor of the new one.
        QCOMPARE(_session_clears, clears + 2); // on close and in the new window
        QVERIFY(!std::filesystem::exists(data_dir() / "canvas_order.json"));
        // Has to be on after the handover, so that closing the new window later ends the
        // application.
        QVERIFY(QGuiApplication::quitOnLastWindowClosed());
        QVERIFY(_exits.isEmpty());
        const QWidgetList tops = QApplication::topLevelWidgets();
        // The old window still exists as an object, so the count takes visible main windows and
        // expects exactly one.
        QCOMPARE(std::count_if(tops.begin(), tops.end(),
                               [](QWidget* top) { return qobject_cast<MainWindow*>(top) && top->isVisible(); }),
                 1);
    }
};

QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
