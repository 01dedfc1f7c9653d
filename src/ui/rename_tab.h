#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QPointer>
#include <QString>
#include <QStringList>

#include "core/json_io.h"
#include "core/order_folder.h"
#include "core/renamer.h"
#include "core/stop_flag.h"
#include "ui/guard.h"
#include "ui/jobs.h"
#include "ui/rename_intake.h"
#include "ui/rename_keys.h"
#include "ui/step_dialog.h"
#include "ui/tab_base.h"

class QButtonGroup;
class QComboBox;
class QKeyEvent;
class QLabel;
class QPushButton;
class QRadioButton;
class QSplitter;
class QTimer;

namespace ui {

class FolderPulseButton;
class TabUI;

// What the tab calls outside itself that tests replace. The price loads run
// on the job helper's network pool and end early once `cancel` is raised (the
// tab went, or the program quits); the order size check runs on the disk
// pool. Each is copied when its job starts.
struct RenameTabServices {
    // The photobook price list (force: ask the server even when one is held).
    std::function<void(bool force, core::StopFlag cancel)> load_prices;
    // The photo and canvas price lists (no request while non-empty ones are held).
    std::function<void(core::StopFlag cancel)> load_photo_prices;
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
// The order side (options, live price, statistics, hand-over to the order)
// is in rename_tab_order.cpp.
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
    // True from a price-list load's start until its outcome has reached the
    // tab (its work may be over already).
    bool prices_loading() const { return _prices_loading; }
    // A rename key's session write is still waiting for the event loop.
    bool save_pending() const { return _save_pending; }
    // A rename key's session write is on the disk pool or queued behind one.
    bool save_writing() const { return _save_running != nullptr; }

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
    QLabel* calc_label = nullptr;  // live price; the order side fills it

    static QString _plural(std::int64_t n, const QString& one, const QString& few, const QString& many);

    void _reset_to_idle();
    // The floating bar moved off the right panel when it covers it.
    void _keep_bar_off_the_panel();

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

    // ---- tile list and selection
    void _rebuild_view() override;
    void _on_sort_clicked();
    void _load_files_from_folder(const std::filesystem::path& folder,
                                 const std::optional<std::vector<std::filesystem::path>>& files = std::nullopt);
    int _current_row() const;
    void _select_row(int row);
    void _move(int delta);

    // ---- session
    struct SessionSnapshot;
    // The session id of the file this tab wrote last, with that file's size
    // and time and the ticket it was written under, so that an unchanged
    // file is not read again on every save.
    struct WrittenSession {
        std::string id;
        std::uintmax_t size = 0;
        std::filesystem::file_time_type time{};
        std::uint64_t ticket = 0;
    };
    QString _ensure_batch_id();
    // Writes the latest state now (through the ticket order, after a key's
    // write that is running).
    void _save();
    // A rename key's save: the state is captured once control is back in the
    // event loop, so the next tile shows first, and written on the disk pool,
    // one write at a time in order; presses that come while a write runs share
    // the next one. Any direct _save writes the latest state and takes the
    // place of a pending one. The tab's end writes what is still outstanding.
    void _save_soon();
    std::shared_ptr<const SessionSnapshot> _capture_session(std::uint64_t ticket);
    void _write_in_background(std::shared_ptr<const SessionSnapshot> snapshot);
    void _save_written(const std::shared_ptr<const SessionSnapshot>& snapshot,
                       jobs::Result<std::optional<WrittenSession>>& result);
    void _flush_saves();

    // ---- back and restart
    void _on_back();
    void _restart();

    // ---- starting the rename
    void _on_rename_clicked();

    // ---- the order side (rename_tab_order.cpp): the options zone, the live
    // price, the print-run statistics, the hand-over to the order and the
    // clean-up after it. The one writer of _add_mode and _last_order_error;
    // it sets _add_source_tab (intake clears it). The hooks stay virtual so
    // that tests can count the calls.

    // What the named files of a working folder amount to, counted afresh on
    // every use (top level only; shared book 000 and end files left out).
    struct PrintRunStats {
        int books = 0;                    // distinct book numbers with a cover or a spread
        int covers = 0;                   // books with a cover (a doubled cover counts once)
        int total_spreads = 0;            // spread files over all books
        int max_spreads = 0;              // spread files of the thickest book
        std::map<int, int> spread_groups; // spreads per book -> books with that many
        std::vector<int> missing_covers;  // books with spreads and no cover
        std::vector<int> doubled_covers;  // books whose cover is there twice (.jpg and .jpeg)
    };
    static PrintRunStats _collect_tirazh_from_folder(const std::optional<std::filesystem::path>& folder);
    PrintRunStats _collect_tirazh() const;
    // Rich text for stats_label; every value inserted is escaped.
    static QString _format_stats(const PrintRunStats& stats);
    // The warning under the options for a book of more than 17 spreads, or
    // nothing; the lines for missing or doubled covers, shown under the price.
    static QString _thickness_warning(const PrintRunStats& stats);
    static QStringList _cover_warnings(const PrintRunStats& stats);
    void _show_stats(const PrintRunStats& stats);
    virtual void _show_stats_from_current();

    virtual void _fill_options_combos();
    virtual void _restore_options_from_manifest();
    bool _check_options_selected() const;
    // An option changed: priced again; while the order holds the run, the
    // change is refused ("Тираж уже в заказе") and the options go back to
    // those of its item, so the screen and the order never differ.
    void _on_options_changed();
    // The item of the current order that carries this run's batch.
    std::optional<core::Json> _batch_item_in_order() const;
    bool _options_differ(const core::Json& item) const;
    // The zone set to the item's options, without pricing or asking.
    void _show_item_options(const core::Json& item);
    virtual void _update_live_calc();
    // The price of the run with the chosen format and package, or nothing
    // without a price list or when its amounts are no whole roubles.
    std::optional<core::Json> _price_of(const PrintRunStats& stats) const;

    // The book item of the order for the run as the zone and the folder give it.
    core::Json _book_item(const PrintRunStats& stats) const;
    // Hands the run over to the current order: the batch and order sizes are
    // measured and the files copied on the disk pool under the step dialog.
    // A refusal or failure shows its one box ("Лимит заказа", or "Ошибка" with
    // _last_order_error, else `fallback`) and gives false; an unexpected error
    // is shown in "Ошибка" and `then` is not called.
    void _save_session_to_order(const QString& fallback, std::function<void(bool)> then);
    // True when "Добавить" or "Отправить в печать" may take the run: finished
    // or prepared, the options chosen, the prices loaded, books found.
    // Otherwise says why in a box.
    bool _run_ready_for_order();
    // True when the current order already holds this run's batch.
    bool _run_in_order() const;
    // Edits of a run that the order already holds are refused: true (after
    // the box) when the edit must not go on.
    bool _refuse_edit_in_order();
    virtual void _on_add_to_order();
    virtual void _send_to_print();
    virtual void _cleanup_rename_after_send();
    virtual void reset_if_saved();

    // ---- options zone widgets (built by _build_options_zone)
    QSplitter* calc_splitter = nullptr;
    QWidget* opts_widget = nullptr;
    QWidget* calc_widget = nullptr;
    QComboBox* combo_format = nullptr;
    QComboBox* combo_package = nullptr;
    QComboBox* combo_lamination = nullptr;
    QRadioButton* rb_spread_matte = nullptr;
    QRadioButton* rb_spread_glossy = nullptr;
    QRadioButton* rb_mat_1mm = nullptr;
    QRadioButton* rb_mat_05mm = nullptr;
    QButtonGroup* spread_group = nullptr;
    QButtonGroup* mat_group = nullptr;
    QLabel* _thickness_warning_label = nullptr;

    // The price list has been loaded (or its load failed and the old one
    // stays): the options zone, where shown, is filled and priced again.
    virtual void _on_prices_loaded();

Q_SIGNALS:
    // A price-list load of the tab has ended.
    void prices_loaded();
    // A hand-over to the order has ended (true: the run is in the order).
    void order_handover_finished(bool ok);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void _build_idle_content(QVBoxLayout* idle_layout) override;
    void _build_options_zone() override;
    // The right panel is kept as wide as the options zone needs.
    void _keep_options_whole();
    void _build_floating_buttons() override;
    QString _build_hint_text() override;
    QList<TileItem> _build_items() override;
    void _on_clone_signal(int book_num) override;
    void _on_work_page_built() override;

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
    // Starts a load when there is no usable photobook price list (entering
    // the options zone); the refill follows when it arrives.
    void _load_prices_if_missing();

    // Drops a pending save, then deletes the session file.
    void _clear_session();

    StepDialog _step;
    std::vector<jobs::Job> _step_jobs;
    jobs::Job _price_job;
    bool _prices_loading = false; // a load started whose outcome has not arrived

    bool _save_pending = false;
    std::uint64_t _save_ticket = 0; // of the pending key save
    QTimer* _save_timer = nullptr;
    jobs::Job _save_job;
    std::shared_ptr<const SessionSnapshot> _save_running; // written by _save_job
    std::shared_ptr<const SessionSnapshot> _save_next;    // captured while it runs
    std::optional<WrittenSession> _written_session;
};

template <class F> void RenameTab::_guarded(const char* tag, F&& body)
{
    guarded_box(this, tag, QStringLiteral("Ошибка"), std::forward<F>(body));
}

} // namespace ui
