#pragma once

#include <filesystem>
#include <functional>
#include <memory>

class QApplication;
class QLockFile;

namespace ui {

class MainWindow;

// Sets, each only when absent from the environment (an empty value stays),
// SSL_CERT_FILE and CURL_CA_BUNDLE to the shipped CA bundle and
// QT_MAC_WANTS_LAYER to "1". Runs before anything else of the program.
void prepare_environment();
// The CA bundle shipped beside the program: assets/cacert.pem.
std::filesystem::path shipped_ca_bundle();
// The window icon file: assets/icon.ico among the resources (not checked).
std::filesystem::path _icon_path();

// The one-instance lock: a lock file in the data folder, held for the life of
// the object. A lock left by a process that has died is taken over.
class InstanceLock final {
public:
    explicit InstanceLock(const std::filesystem::path& file);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // False when another running process holds the lock.
    bool acquire();

private:
    std::unique_ptr<QLockFile> _lock;
};

inline constexpr const char* INSTANCE_LOCK_FILE = "lumivast.lock";

// The start-up steps in the order `run` calls them; each defaults to the
// program's real operation. Tests replace them to watch the order and the
// outcomes.
struct StartupSteps {
    std::function<std::filesystem::path()> lock_file; // where the instance lock lives
    std::function<void()> migrate_legacy_data;
    std::function<void()> cleanup_old_folder;
    std::function<void()> cleanup_old_gallery_thumbs;
    std::function<void(QApplication&)> apply_saved_theme;
    std::function<void(QApplication&)> set_window_icon;
    std::function<void()> load_prices; // runs on a worker thread
    std::function<bool()> has_client_record;
    std::function<bool()> sign_up; // true when the dialog was accepted
    std::function<std::unique_ptr<MainWindow>()> create_main_window;
    std::function<int(QApplication&)> exec;
};
StartupSteps default_startup_steps();

// The program's run: instance lock, migration, application object, clean-ups,
// name, theme, icon, price lists (in the background), client record, sign-up
// when there is none, main window, event loop. Returns the exit status: the
// loop's value, 0 when the sign-up is cancelled or another instance runs, 1
// when an error escapes start-up (reported on the error stream). Reuses an
// application object that already exists.
int run(int& argc, char** argv, const StartupSteps& steps = default_startup_steps());

} // namespace ui
