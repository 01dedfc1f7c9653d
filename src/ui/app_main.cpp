#include "ui/app_main.h"

#include <cstdlib>
#include <exception>
#include <optional>

#include <QDialog>
#include <QFuture>
#include <QIcon>
#include <QLockFile>
#include <QtConcurrent/QtConcurrentRun>

#include "core/cleanup.h"
#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/photo_prices.h"
#include "core/settings.h"
#include "ui/guard.h"
#include "ui/main_window.h"
#include "ui/prompt.h"
#include "ui/register_dialog.h"
#include "ui/style.h"

namespace fs = std::filesystem;

namespace ui {

namespace {

void set_if_absent(const char* name, const std::string& value)
{
    if (std::getenv(name) == nullptr)
        ::setenv(name, value.c_str(), 0);
}

QString to_qstring(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

} // namespace

fs::path shipped_ca_bundle()
{
    return core::paths::get_resource_path("assets", "cacert.pem");
}

fs::path _icon_path()
{
    return core::paths::get_resource_path("assets", "icon.ico");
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

// ---------------------------------------------------------------- instance lock

InstanceLock::InstanceLock(const fs::path& file) : _lock(std::make_unique<QLockFile>(to_qstring(file)))
{
    // A lock is never given up for its age: only a dead owner frees it.
    _lock->setStaleLockTime(0);
}

InstanceLock::~InstanceLock() = default;

bool InstanceLock::acquire()
{
    if (_lock->isLocked())
        return true;
    return _lock->tryLock(0);
}

// ---------------------------------------------------------------- steps

StartupSteps default_startup_steps()
{
    StartupSteps s;
    s.lock_file = [] { return core::paths::ensure_app_data_dir() / INSTANCE_LOCK_FILE; };
    s.migrate_legacy_data = [] { (void)core::paths::migrate_legacy_data(); };
    s.cleanup_old_folder = [] { core::cleanup::cleanup_old_folder(); };
    s.cleanup_old_gallery_thumbs = [] { core::cleanup::cleanup_old_gallery_thumbs(); };
    s.apply_saved_theme = [](QApplication& app) {
        style::apply_theme(app, QString::fromStdString(core::settings::get_theme()));
    };
    s.set_window_icon = [](QApplication& app) {
        const fs::path icon = _icon_path();
        std::error_code ec;
        if (fs::exists(icon, ec))
            app.setWindowIcon(QIcon(to_qstring(icon)));
    };
    s.load_prices = [] { (void)core::photo_prices::load_photo_prices(); };
    s.has_client_record = [] { return core::client_config::load_client_data().has_value(); };
    s.sign_up = [] {
        RegisterDialog dialog;
        return dialog.exec() == QDialog::Accepted;
    };
    s.create_main_window = [] { return std::make_unique<MainWindow>(); };
    s.exec = [](QApplication& app) { return app.exec(); };
    return s;
}

// ---------------------------------------------------------------- run

int run(int& argc, char** argv, const StartupSteps& steps)
{
    std::unique_ptr<QApplication> own_app;
    std::optional<InstanceLock> lock;
    QFuture<void> prices;
    auto application = [&]() -> QApplication& {
        if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance()))
            return *existing;
        own_app = std::make_unique<GuardedApplication>(argc, argv);
        return *own_app;
    };

    int status = 0;
    try {
        // One instance per user: the start-up and the main window delete the
        // working folder and every order folder, which a running copy may be
        // packing or uploading.
        lock.emplace(steps.lock_file());
        if (!lock->acquire()) {
            QApplication& app = application();
            app.setApplicationName(QStringLiteral("Lumivast"));
            steps.apply_saved_theme(app);
            prompt::information(nullptr, QStringLiteral("Lumivast уже запущен"),
                                QStringLiteral("Программа уже открыта. Переключитесь на её окно или закройте "
                                               "его, прежде чем запускать программу снова."));
            return 0;
        }

        steps.migrate_legacy_data();
        QApplication& app = application();
        steps.cleanup_old_folder();
        steps.cleanup_old_gallery_thumbs();
        app.setApplicationName(QStringLiteral("Lumivast"));
        steps.apply_saved_theme(app);
        steps.set_window_icon(app);
        // The price lists arrive in the background; the tabs price at 0 until then.
        prices = QtConcurrent::run([load = steps.load_prices] {
            try {
                load();
            } catch (const std::exception& e) {
                core::log_error("prices", e.what());
            }
        });

        if (!steps.has_client_record() && !steps.sign_up()) {
            prompt::information(nullptr, QStringLiteral("Регистрация отменена"),
                                QStringLiteral("Без регистрации приложение не может работать.\n"
                                               "Запустите приложение снова и заполните форму."));
            status = 0;
        } else {
            std::unique_ptr<MainWindow> window = steps.create_main_window();
            if (window)
                window->show();
            status = steps.exec(app);
        }
    } catch (...) {
        report_exception("startup", std::current_exception());
        status = 1;
    }
    // Nothing that touches the data folder runs after this point, so a new
    // start need not wait for a price request that is still ending.
    lock.reset();
    prices.waitForFinished();
    return status;
}

} // namespace ui
