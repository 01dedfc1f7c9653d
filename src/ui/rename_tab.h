#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QPointer>
#include <QString>
#include <QStringList>

#include "core/order_folder.h"
#include "core/renamer.h"
#include "ui/guard.h"
#include "ui/jobs.h"
#include "ui/rename_intake.h"
#include "ui/rename_keys.h"
#include "ui/tab_base.h"

class QKeyEvent;
class QLabel;
class QPushButton;
class QTimer;

namespace ui {

class FolderPulseButton;
class TabUI;

// What the tab calls outside itself that tests replace. The price loads run
// on the job helper's network pool and end early once `cancel` is raised (the
// tab went, or the program quits); the order size check runs on the disk
// pool. Each is copied when its job starts.
struct RenameTabServices {
    // The photobook price list (force: ask the server even when one is held);
    // empty until the photobook price module exists.
    std::function<void(bool force, const std::atomic<bool>& cancel)> load_prices;
    // The photo and canvas price lists (no request while non-empty ones are held).
    std::function<void(const std::atomic<bool>& cancel)> load_photo_prices;
    // May a batch of this many bytes join the current order?
    std::function<core::order_folder::SizeCheck(std::uint64_t new_size)> check_order_size;
};
RenameTabServices& rename_tab_services();
RenameTabServices default_rename_tab_services();

// The photobook tab: intake of one folder's photos into the working folder
// _work/books, preparing them, renaming the copies by single keys into covers,
// spreads, shared spreads and the end vignette of numbered books, cover
// duplication, book cloning, undo and finishing. One per main window, which
// owns it; interface thread only. The folder rules live in core::renamer and
// core::book_folder; intake and preparing are in rename_intake.cpp. Copying,
// preparing and finishing run as jobs under a window-modal progress dialog.
// The order side (options, live price, hand-over to the order) fills the
// virtual hooks near the end of the class, in a file of its own.
class RenameTab : public BaseTab {
    Q_OBJECT

public:
    enum class Mode { idle, view, prepared_view, rename };
    Q_ENUM(Mode)
    // Order of the books in the grouped tiles.
    enum class SortMode { book, spreads_asc, spreads_desc };
    Q_ENUM(SortMode)
    // The modes' names in console lines and for the tile builders: "idle",
    // "view", "prepared_view", "rename"; "book", "spreads_asc", "spreads_desc".
    static QString mode_text(Mode mode);
    static QString sort_mode_text(SortMode mode);

    explicit RenameTab(QWidget* parent = nullptr);
    ~RenameTab() override;

    // ---- the print run, as the main window, the order side and tests read it
    Mode mode() const { return _mode; }
    SortMode sort_mode() const { return _sort_mode; }
    const std::optional<std::filesystem::path>& source_folder() const { return _source_folder; }
    const std::optional<std::filesystem::path>& target_folder() const { return _target_folder; }
    const core::renamer::RenameState& state() const { return _state; }
    bool finished() const { return _finished; }
    bool prepared() const { return _prepared; }
    const std::vector<std::filesystem::path>& selected_files() const { return _selected_files; }
    const std::optional<QString>& batch_id() const { return _batch_id; }
    bool add_mode() const { return _add_mode; }
    RenameTab* add_source_tab() const { return _add_source_tab; }
    const QString& last_order_error() const { return _last_order_error; }
    int next_row() const { return _next_row; }
    TabUI* ui() const { return _ui.get(); }
    // True while intake, preparing or finishing has a job running under its
    // progress dialog; the tab's actions do nothing meanwhile.
    bool step_running() const { return _step.is_open(); }
    // True while a price-list load of the tab runs.
    bool prices_loading() const { return _price_job.running(); }
    // A rename key's session write is still waiting for the event loop.
    bool save_pending() const { return _save_pending; }

    // ---- widgets made by the hooks
    FolderPulseButton* idle_icon = nullptr;
    QPushButton* btn_sort = nullptr;
    QPushButton* btn_rename = nullptr;
    QPushButton* btn_finish = nullptr;
    QPushButton* btn_send = nullptr;
    QPushButton* btn_add = nullptr;
    QPushButton* btn_repeat = nullptr;
    QPushButton* btn_back = nullptr;
    QLabel* stats_label = nullptr; // print-run statistics; the order side fills it
    QLabel* calc_label = nullptr;  // live price; none until the order side builds it

    static QString _plural(std::int64_t n, const QString& one, const QString& few, const QString& many);

    void _reset_to_idle();

    // ---- intake (rename_intake.cpp)
    void _on_open_folder();
    void _setup_view_mode();
    void _setup_prepared_view_mode();

    // ---- name check
    static bool _has_prepared_files(const std::optional<std::filesystem::path>& folder);
    std::pair<bool, QStringList> _scan_filenames(const std::vector<std::filesystem::path>& files) const;

    // ---- preparing (rename_intake.cpp). Runs as jobs; `then` gets the result
    // once they have ended (true: renumbered and the state reset). A refusal
    // or a failed renumbering shows its box and gives false; an unexpected
    // error (listing the source folder, a session write) is shown in "Ошибка"
    // and `then` is not called, so the caller's step ends there.
    void _prepare_folder(bool auto_ = false, bool silent = false, std::function<void(bool)> then = {});

    // ---- rename mode; false when the switch was cancelled and the tab left as it was
    bool _setup_rename_mode(const std::filesystem::path& source);
    void keyPressEvent(QKeyEvent* event) override;
    // The platform whose key codes are read; empty: the running one.
    static inline QString key_platform_override;

    // ---- rename actions, duplication, undo, cloning
    using RenameStep = std::function<std::filesystem::path(core::renamer::RenameState&, const std::filesystem::path&,
                                                           const std::filesystem::path&)>;
    void _on_cover();
    void _on_spread();
    void _on_general();
    void _do_rename(const RenameStep& func);
    void _on_duplicate_cover();
    void _on_undo();
    void _on_clone_book(int book_num);
    bool _undo_last_clone();

    // ---- finishing
    void _finish();
    void _cleanup_target_folder();

    // ---- tile list and selection
    void _rebuild_view() override;
    void _on_sort_clicked();
    void _load_files_from_folder(const std::filesystem::path& folder,
                                 const std::optional<std::vector<std::filesystem::path>>& files = std::nullopt);
    int _current_row() const;
    void _select_row(int row);
    void _move(int delta);

    // ---- session
    QString _ensure_batch_id();
    void _save();
    // A rename key's save: written once control is back in the event loop,
    // so the next tile shows first; quick presses share one write. Any direct
    // _save writes the latest state and takes the place of a pending one.
    void _save_soon();

    // ---- back and restart
    void _on_back();
    void _restart();

    // ---- starting the rename
    void _on_rename_clicked();

    // ---- the order side's hooks. Empty until the order side exists; it
    // lands as methods of this class in a file of its own (options zone, live
    // price, statistics, hand-over), replacing these defaults, and is the one
    // writer of _add_mode, _add_source_tab and _last_order_error.
    virtual void reset_if_saved() {}
    virtual void _cleanup_rename_after_send() {}
    virtual void _fill_options_combos() {}
    virtual void _update_live_calc() {}
    virtual void _restore_options_from_manifest() {}
    virtual void _show_stats_from_current() {}
    virtual void _send_to_print() { Q_EMIT send_to_print_requested(); }
    virtual void _on_add_to_order() { Q_EMIT add_to_order_requested(); }
    // The price lists have been loaded (or their load failed and the old ones
    // stay): the options zone, where shown, is filled and priced again.
    virtual void _on_prices_loaded();

Q_SIGNALS:
    // The send and add buttons were pressed; the order side takes them.
    void send_to_print_requested();
    void add_to_order_requested();
    // A price-list load of the tab has ended.
    void prices_loaded();

protected:
    void _build_idle_content(QVBoxLayout* idle_layout) override;
    void _build_options_zone() override;
    void _build_floating_buttons() override;
    QString _build_hint_text() override;
    QList<TileItem> _build_items() override;
    void _on_clone_signal(int book_num) override;

private:
    friend struct RenameTabTestAccess; // tests and the benchmark set a print run up through it

    // ---- state of the print run
    std::optional<std::filesystem::path> _source_folder;
    std::optional<std::filesystem::path> _target_folder;
    core::renamer::RenameState _state;
    bool _finished = false;
    bool _prepared = false;
    Mode _mode = Mode::idle;
    SortMode _sort_mode = SortMode::book;
    std::vector<std::filesystem::path> _selected_files;
    bool _add_mode = false;
    QPointer<RenameTab> _add_source_tab;
    std::optional<QString> _batch_id;
    QString _last_order_error;
    int _next_row = 0;
    std::unique_ptr<TabUI> _ui;
    // The photographer's own picks of the last intake (never the copies):
    // what a working folder that has lost its photos is filled from again.
    std::vector<std::filesystem::path> _chosen_files;

    // Runs a slot's body; whatever escapes reaches the user in an "Ошибка" box.
    template <class F> void _guarded(const char* tag, F&& body);
    // The same for the tab's buttons, keys and shortcuts, which do nothing
    // while a step's job runs.
    void _act(const char* tag, const std::function<void()>& body);
    void _drop_loader();
    // Deletes the folder; when that fails, says why in "Ошибка" and returns false.
    bool _clear_folder_or_say_why(const std::filesystem::path& folder);
    // The shared part of every rename step on the current tile: the checks,
    // the engine call with its boxes, the tile patch, the session save and the
    // move on. False when nothing was renamed.
    bool _rename_current(const RenameStep& func, bool log_step);
    void _after_finish();
    void _finish_copied(ui::jobs::Result<core::renamer::RenameState>& result);

    // ---- steps that run as jobs (rename_intake.cpp)
    void _begin_step(const QString& label, const QString& title, int maximum);
    // Closes the step's dialog; the tab takes input again.
    void _end_step();
    // The step's jobs are cancelled (their results never arrive) and its dialog closed.
    void _abandon_step();
    // Runs a step's continuation: whatever escapes ends the step and reaches
    // the user in an "Ошибка" box.
    void _in_step(const char* tag, const std::function<void()>& body);
    void _intake_copy(intake::IntakePlan plan);
    void _intake_copied(const std::exception_ptr& error);
    void _prepare_measured(intake::PrepareBatch batch, bool auto_, bool silent, const std::function<void(bool)>& then);
    void _prepare_renumber(int offset, bool silent, const std::function<void(bool)>& then);
    void _prepare_failed(const std::exception_ptr& error, const std::function<void(bool)>& then);
    void _prepare_done(int count, bool silent, const std::function<void(bool)>& then);
    // Loads the price lists on the network pool, one load at a time.
    void _load_prices(bool force);

    // Drops a pending save, then deletes the session file.
    void _clear_session();
    std::string _session_id_for_save();

    intake::StepDialog _step;
    std::vector<jobs::Job> _step_jobs;
    jobs::Job _price_job;

    bool _save_pending = false;
    QTimer* _save_timer = nullptr;
    // The session id of the file this tab wrote last, with that file's size
    // and time, so that an unchanged file is not read again on every save.
    struct WrittenSession {
        std::string id;
        std::uintmax_t size = 0;
        std::filesystem::file_time_type time{};
    };
    std::optional<WrittenSession> _written_session;
};

template <class F> void RenameTab::_guarded(const char* tag, F&& body)
{
    guarded_box(this, tag, QStringLiteral("Ошибка"), std::forward<F>(body));
}

} // namespace ui
