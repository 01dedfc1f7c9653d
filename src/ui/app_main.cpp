#include "ui/app_main.h"

#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include <fontconfig/fontconfig.h>

#include <QDialog>
#include <QIcon>
#include <QLibraryInfo>
#include <QTimer>
#include <QLocale>
#include <QTranslator>

#include "core/cleanup.h"
#include "core/uploader.h"
#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/gallery_client.h"
#include "core/instance_lock.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/photo_prices.h"
#include "core/settings.h"
#include "core/text_convert.h"
#include "ui/guard.h"
#include "ui/jobs.h"
#include "ui/main_window.h"
#include "ui/prompt.h"
#include "ui/register_dialog.h"
#include "ui/style.h"

namespace fs = std::filesystem;

namespace ui {

using core::to_qpath;
using core::instance_lock::InstanceLock;
using core::instance_lock::LockNotAFileError;

namespace {

void set_if_absent(const char* name, const std::string& value)
{
    if (std::getenv(name) == nullptr)
        ::setenv(name, value.c_str(), 0);
}

const char* const QT_TRANSLATOR_NAME = "lumivast_qt_translations";

} // namespace

fs::path shipped_ca_bundle()
{
    return core::paths::get_resource_path("assets", "cacert.pem");
}

fs::path _icon_path()
{
    return core::paths::get_resource_path("assets", "icon.ico");
}

bool install_qt_translations(QApplication& app)
{
    if (app.findChild<QTranslator*>(QLatin1String(QT_TRANSLATOR_NAME), Qt::FindDirectChildrenOnly))
        return true;
    auto translator = std::make_unique<QTranslator>();
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!translator->load(QStringLiteral("qtbase_ru"), folder)) {
        core::log_error("startup", "Qt's Russian texts not found in " + core::to_utf8(folder));
        return false;
    }
    translator->setObjectName(QLatin1String(QT_TRANSLATOR_NAME));
    translator->setParent(&app);
    QCoreApplication::installTranslator(translator.release());
    return true;
}

void prepare_environment()
{
    std::string bundle;
    try {
        bundle = shipped_ca_bundle().string();
    } catch (const std::exception& e) {
        core::log_error("startup", std::string("CA bundle not found: ") + e.what());
    }
    if (!bundle.empty()) {
        set_if_absent("SSL_CERT_FILE", bundle);
        set_if_absent("CURL_CA_BUNDLE", bundle);
    }
    set_if_absent("QT_MAC_WANTS_LAYER", "1");
}

// ---------------------------------------------------------------- steps

StartupSteps default_startup_steps()
{
    StartupSteps s;
    s.lock_file = [] { return core::paths::ensure_app_data_dir() / core::instance_lock::INSTANCE_LOCK_FILE; };
    s.migrate_legacy_data = [] { (void)core::paths::migrate_legacy_data(); };
    s.cleanup_old_folder = [] { core::cleanup::cleanup_old_folder(); };
    s.cleanup_old_gallery_thumbs = [] { core::cleanup::cleanup_old_gallery_thumbs(); };
    s.remove_write_leftovers = [] { core::cleanup::remove_write_leftovers(); };
    s.remove_stale_order_folders = [] { core::uploader::remove_stale_order_folders(); };
    s.remove_print_run_leftovers = [](std::chrono::system_clock::time_point written_before) {
        core::cleanup::remove_print_run_leftovers(written_before);
    };
    s.apply_saved_theme = [](QApplication& app) {
        style::apply_theme(app, core::to_qstring(core::settings::get_theme()));
    };
    s.set_window_icon = [](QApplication& app) {
        const fs::path icon = _icon_path();
        std::error_code ec;
        if (!fs::exists(icon, ec))
            return;
        // Read once the first window is on screen (the windows take it up
        // then): the image plug-in and the decoding of every size would
        // only hold up that window.
        QTimer::singleShot(0, &app, [&app, file = to_qpath(icon)] { app.setWindowIcon(QIcon(file)); });
    };
    s.load_prices = [](core::StopFlag cancel) {
        (void)core::photo_prices::load_photo_prices(std::chrono::seconds(5), false, cancel);
    };
    s.has_client_record = [] { return core::client_config::load_client_data().has_value(); };
    s.sign_up = [] {
        RegisterDialog dialog;
        return dialog.exec() == QDialog::Accepted;
    };
    s.create_main_window = [] { return std::make_unique<MainWindow>(MainWindow::PagesBuild::after_first_frame); };
    s.exec = [](QApplication& app) { return app.exec(); };
    return s;
}

// ---------------------------------------------------------------- run

namespace {

void tell_already_running(const InstanceLock& lock, InstanceLock::State state)
{
    const QString title = QStringLiteral("Lumivast уже запущен");
    if (state == InstanceLock::State::running_elsewhere) {
        prompt::warning(nullptr, title,
                        QStringLiteral("Программа открыта на компьютере «") + lock.other_host() +
                            QStringLiteral("»: папку данных занимает её файл блокировки\n") + to_qpath(lock.file()) +
                            QStringLiteral("\n\nЗакройте программу на том компьютере. Если она там не запущена, "
                                           "удалите этот файл и запустите программу снова."));
        return;
    }
    prompt::information(nullptr, title,
                        QStringLiteral("Программа уже открыта. Переключитесь на её окно или закройте "
                                       "его, прежде чем запускать программу снова."));
}

// The box for an error that ended the start: a file-system error in the data
// folder names the folder and the reason, anything else its own text.
QString startup_error_text(const std::exception_ptr& error)
{
    fs::path folder;
    try {
        folder = core::paths::get_app_data_dir();
    } catch (const std::exception&) {
    }
    try {
        std::rethrow_exception(error);
    } catch (const fs::filesystem_error& e) {
        const fs::path& where = e.path1();
        if (!folder.empty() && (where.empty() || where == folder || core::files::is_inside(where, folder))) {
            QString reason = dynamic_cast<const LockNotAFileError*>(&e)
                                 ? QStringLiteral("на месте файла стоит канал, сокет или устройство")
                                 : core::to_qstring(core::files::reason_text(e.code()));
            if (!where.empty() && where != folder)
                reason += QStringLiteral(" (") + to_qpath(where) + QStringLiteral(")");
            return QStringLiteral("Не удалось открыть папку данных ") + to_qpath(folder) + QStringLiteral(": ") +
                   reason;
        }
    } catch (...) {
    }
    return QStringLiteral("Не удалось запустить программу.\n\nПричина: ") + exception_text(error);
}

// What the start does before it needs the application object: the font
// configuration read, the instance lock taken and, once it is held, the
// migration and the clean-ups it guards. It runs on a thread of its own while
// the application object connects to the display, and is awaited before the
// object is used: a plain thread, not a job, for the job pools need that
// object. None of it touches a widget or the application object; fontconfig
// is thread-safe. What it throws is told once the object is there.
class EarlySteps final {
public:
    explicit EarlySteps(const StartupSteps& steps)
        : _thread([this, &steps] {
              // The first text of the first window would otherwise wait for
              // every file of /etc/fonts and the font caches to be read.
              FcInit();
              try {
                  // One instance per user: the start-up and the main window
                  // delete the working folder and every order folder, which a
                  // running copy may be packing or uploading.
                  lock.emplace(steps.lock_file());
                  held = lock->acquire();
                  if (held != InstanceLock::State::acquired)
                      return;
                  steps.migrate_legacy_data();
                  steps.cleanup_old_folder();
                  steps.cleanup_old_gallery_thumbs();
                  steps.remove_write_leftovers();
              } catch (...) {
                  _error = std::current_exception();
              }
          })
    {}
    // Waits for the steps; rethrows what they threw.
    void finish()
    {
        if (_thread.joinable())
            _thread.join();
        if (_error)
            std::rethrow_exception(std::exchange(_error, nullptr));
    }
    // Waits for the steps and forgets what they threw (the start has already
    // failed for a reason of its own).
    void abandon()
    {
        if (_thread.joinable())
            _thread.join();
        _error = nullptr;
    }

    std::optional<InstanceLock> lock;
    InstanceLock::State held = InstanceLock::State::acquired;

private:
    std::exception_ptr _error;
    std::jthread _thread; // last: started once the members above exist
};

// Steps 2 onwards of the start, with the application object in place and the
// early steps over.
int start(QApplication& app, const StartupSteps& steps, EarlySteps& early, jobs::Job& prices)
{
    app.setApplicationName(QStringLiteral("Lumivast"));
    app.setStyle(style::make_app_style());
    // Number fields read and show numbers the Russian way (a decimal comma)
    // whatever the system's locale is.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    install_qt_translations(app);

    if (early.held != InstanceLock::State::acquired) {
        steps.apply_saved_theme(app);
        tell_already_running(*early.lock, early.held);
        return 0;
    }
    // What interrupted sends of ended runs left in the temporary folder (an
    // archive and its chunks, often hundreds of megabytes) and what cut-short
    // print-run builds left in the galleries' own folders go meanwhile. No
    // build of this run has started yet: what is written from now is its own.
    if (steps.remove_stale_order_folders || steps.remove_print_run_leftovers)
        jobs::run(
            &app, jobs::Pool::disk,
            [remove = steps.remove_stale_order_folders, print_runs = steps.remove_print_run_leftovers,
             started = std::chrono::system_clock::now()](const jobs::Context&) {
                try {
                    if (remove)
                        remove();
                } catch (const std::exception& e) {
                    core::log_error("upload", e.what());
                }
                try {
                    if (print_runs)
                        print_runs(started);
                } catch (const std::exception& e) {
                    core::log_error("cleanup", e.what());
                }
            },
            [](jobs::Result<jobs::Void>) {});
    steps.apply_saved_theme(app);
    steps.set_window_icon(app);
    // The price lists arrive in the background; the tabs price at 0 until
    // then. The load starts with the loop of the first window (the sign-up
    // form or the main window), once that window is shown: the network
    // library it loads would only hold up the window.
    QTimer price_start;
    price_start.setSingleShot(true);
    QObject::connect(&price_start, &QTimer::timeout, &app, [&prices, load = steps.load_prices, &app] {
        prices = jobs::run(
            &app, jobs::Pool::network,
            [load](const jobs::Context& ctx) {
                try {
                    load(&ctx.cancel_flag());
                } catch (const std::exception& e) {
                    core::log_error("prices", e.what());
                }
            },
            [](jobs::Result<jobs::Void>) {});
    });
    price_start.start(0);

    if (!steps.has_client_record() && !steps.sign_up()) {
        // Nothing will price anything: the box is the last thing of this run.
        price_start.stop();
        prices.cancel();
        prompt::information(nullptr, QStringLiteral("Регистрация отменена"),
                            QStringLiteral("Без регистрации приложение не может работать.\n"
                                           "Запустите приложение снова и заполните форму."));
        return 0;
    }
    std::unique_ptr<MainWindow> window = steps.create_main_window();
    if (window)
        window->show();
    return steps.exec(app);
}

} // namespace

int run(int& argc, char** argv, const StartupSteps& steps)
{
    std::unique_ptr<QApplication> own_app;
    EarlySteps early(steps);
    jobs::Job prices;
    int status = 0;
    try {
        // The application object comes first, so that every failure of the
        // start can be told in a box.
        auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
        if (!app) {
            own_app = std::make_unique<GuardedApplication>(argc, argv);
            app = own_app.get();
        }
        early.finish();
        status = start(*app, steps, early, prices);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        report_exception("startup", error);
        if (qobject_cast<QApplication*>(QCoreApplication::instance()))
            guarded("startup",
                    [&] { prompt::critical(nullptr, QStringLiteral("Ошибка запуска"), startup_error_text(error)); });
        status = 1;
    }
    early.abandon();
    // The windows are gone. What still runs in the background (a price load
    // waiting on the network, a window's last request) is cut off and
    // awaited, before the data folder is given up to a new start.
    prices.cancel();
    jobs::shutdown();
    // Own-photo downloads of gallery orders: cut off and joined (about 2 s).
    core::gallery_client::stop_own_downloads();
    // A copy of the client's record a load repaired is on the disk before a
    // new start may read it.
    core::client_config::wait_for_repairs();
    early.lock.reset();
    return status;
}

} // namespace ui
