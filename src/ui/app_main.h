#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include <QString>

#include "core/stop_flag.h"

class QApplication;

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

// Loads Qt's own Russian texts (the catalogue "qtbase_ru" in Qt's
// translations folder) into the application, once per application object,
// so that standard dialogs and buttons speak Russian. False when the
// catalogue is not there (the texts then stay English).
bool install_qt_translations(QApplication& app);

// The start-up steps in the order `run` calls them; each defaults to the
// program's real operation. Tests replace them to watch the order and the
// outcomes.
struct StartupSteps {
    std::function<std::filesystem::path()> lock_file; // where the instance lock lives
    std::function<void()> migrate_legacy_data;
    std::function<void()> cleanup_old_folder;
    std::function<void()> cleanup_old_gallery_thumbs;
    std::function<void()> remove_write_leftovers; // what cut-short writes left in the data folder
    // These two run as a background job on the disk pool once the lock is
    // held; the second is given the moment the job was started.
    std::function<void()> remove_stale_order_folders;
    std::function<void(std::chrono::system_clock::time_point)> remove_print_run_leftovers;
    std::function<void(QApplication&)> apply_saved_theme;
    std::function<void(QApplication&)> set_window_icon;
    // Runs as a background job; it should return soon after `cancel` is raised.
    std::function<void(core::StopFlag cancel)> load_prices;
    std::function<bool()> has_client_record;
    std::function<bool()> sign_up; // true when the dialog was accepted
    std::function<std::unique_ptr<MainWindow>()> create_main_window;
    std::function<int(QApplication&)> exec;
};
StartupSteps default_startup_steps();

// The program's run: application object (with Qt's Russian texts) while, on
// a thread of their own, the instance lock is taken and the migration and the
// clean-ups run; then name, theme, icon, price lists (in the background),
// client record, sign-up when there is none, main window, event loop. Returns the exit status: the loop's value; 0 when
// the sign-up is cancelled or another copy runs (after a box that says so); 1 when an error escapes start-up (after a
// box with the reason, and a report on the error stream). At the end every background job is cancelled and awaited: a
// price load still waiting on the network is cut off, it does not hold up the end. Reuses an application object that
// already exists.
int run(int& argc, char** argv, const StartupSteps& steps = default_startup_steps());

} // namespace ui
