#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QHash>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include "core/order_folder.h"
#include "core/stop_flag.h"
#include "ui/jobs.h"
#include "ui/price_wait.h"
#include "ui/step_dialog.h"
#include "ui/tab_base.h"

class QLabel;
class QPushButton;
class QScrollArea;

namespace ui {

class FolderPulseButton;
class PhotoGroupWidget;
class PrintOrderTabUI;
class PulseButton;

// What a print-order tab asks of the window that holds it; tests replace them.
struct PrintOrderServices {
    // Whether the tab sits in a window that can switch pages.
    std::function<bool(QWidget* tab)> has_window;
    std::function<void(QWidget* tab, const QString& name, bool show_banner)> switch_to;
    std::function<void(QWidget* tab)> open_order_flow;
    // Fetches the photo price list afresh into core::photo_prices (the photo
    // print tab, when its list is missing); runs on a network job.
    std::function<void(core::StopFlag cancel)> load_photo_prices;
};
PrintOrderServices default_print_order_services();

// A print format and the accent colour of its folder buttons.
struct FormatColor {
    const char* format;
    const char* color;
};
// The colour `table` gives `format`; "#1473e6" for a format it does not name.
QString accent_color(const std::vector<FormatColor>& table, const QString& format);

// The frame shared by the photo print and the canvas tab: per print format a
// folder button on the idle screen and one in the bottom panel, the chooser
// with its checks (JPEG files of one folder), the copy of the chosen photos
// into the working folder as a disk job under the step dialog, the format
// groups of tiles with their thumbnails and preview, the floating bar (add to
// the order, send, clear) and the hand-over of the batch to the current order
// as a second disk job. A tab gives its formats, texts and services at
// construction and fills in its order model, its options zone, the groups'
// contents, the intake's bookkeeping and the hand-over's core call. Two
// modes: idle (the start screen) and view (the work area). Interface thread
// only; owns its thumbnail loader.
class PrintOrderTab : public BaseTab {
    Q_OBJECT

public:
    enum class Mode { idle, view };
    Q_ENUM(Mode)

    ~PrintOrderTab() override;

    Mode mode() const { return _mode; }
    // Working-copy path -> thumbnail, so that a rebuild loads only new photos.
    const QHash<QString, QPixmap>& thumb_cache() const { return _thumb_cache; }
    PrintOrderTabUI* ui() const { return _ui.get(); }
    // An intake or hand-over job runs: the buttons do nothing meanwhile.
    bool busy() const { return _step.is_open(); }
    // The price list is being fetched.
    bool prices_loading() const { return _prices && _prices->loading(); }
    PriceWait* price_wait() const { return _prices; }

    // Widgets.
    std::vector<std::pair<QString, FolderPulseButton*>> btn_format;      // idle screen, by format
    std::vector<std::pair<QString, FolderPulseButton*>> _bottom_buttons; // bottom panel, by format
    QScrollArea* groups_area = nullptr;
    QWidget* groups_widget = nullptr;
    QVBoxLayout* groups_layout = nullptr;
    QLabel* total_label = nullptr;
    QPushButton* btn_clear_all = nullptr;

    // The tab's "btn_" fields by name: the idle format buttons
    // ("btn_format_<format>") and the floating-bar buttons.
    std::vector<std::pair<QString, QWidget*>> named_buttons() const;
    FolderPulseButton* format_button(const QString& format) const;
    FolderPulseButton* bottom_button(const QString& format) const;
    PulseButton* add_button() const { return _add_button; }
    PulseButton* send_button() const { return _send_button; }
    // The groups of the last rebuild, in the order of the positions.
    std::vector<PhotoGroupWidget*> groups() const;

    void _reset_to_idle();
    // The window's add-banner hooks: this tab has no banner, so both do nothing.
    void show_add_banner() {}
    void hide_add_banner() {}

    // The chooser for a format; JPEG files of one folder go on to _take_photos.
    void _on_format_clicked(const QString& fmt);
    void _on_bottom_folder_clicked(const QString& fmt);
    void _resize_bottom_panel();

    void _rebuild_view() override;
    void _build_groups();
    void _start_thumbnails(const QStringList& files);
    void _on_thumb_ready(const ThumbnailLoader* from, int index, const QIcon& icon);
    void _on_tile_clicked(const QString& path);

    void _on_add_to_order();
    void _on_send_order();
    void _on_clear_all();
    // Hands the batch to the current order on a disk job; `done(ok)` runs
    // when it has ended (a failure has been shown by then).
    virtual void _save_to_order_folder(std::function<void(bool ok)> done) = 0;
    // Empties the tab (order, draft, working folder, loader, thumbnails).
    virtual void _do_send_cleanup() = 0;

Q_SIGNALS:
    // A choice of photos has ended; `taken` when photos joined the order.
    void intake_finished(bool taken);
    // A hand-over has ended; `ok` when the batch is in the order.
    void handover_finished(bool ok);
    // A preview picture has been shown.
    void preview_shown();
    // A price load has ended, loaded or not.
    void prices_loaded();

protected:
    // What tells the tabs apart; fixed at construction.
    struct Kind {
        const char* page = "";                             // the tab's page name, also the console tags' stem
        const std::vector<FormatColor>* formats = nullptr; // the print formats, in button order
        PrintOrderServices& (*services)() = nullptr;
        QString title;    // idle heading
        QString subtitle; // the line under it
        QString hint;     // rich text of the hint panel
        QString add_name; // field names of the floating-bar buttons
        QString send_name;
        // Whether the page chosen after an added batch shows its banner.
        bool (*banner_for)(const QString& page) = nullptr;
        // The box's text when no price list could be had.
        QString prices_missing;
    };

    // A hand-over's outcome as the tab shows it.
    struct HandOverOutcome {
        bool ok = false;
        QString error;          // the box's details when !ok
        QStringList not_copied; // named in a warning when ok
    };

    PrintOrderTab(Kind kind, QWidget* parent);

    // Builds the frame (the hooks run now), the mode switch, goes idle and
    // sizes the bottom panel once control is back in the event loop. Called
    // once by the tab's constructor once its order is loaded.
    void _set_up();

    void _build_idle_content(QVBoxLayout* idle_layout) override;
    void _build_floating_buttons() override;
    QString _build_hint_text() override { return _kind.hint; }
    void _build_bottom_panel(QHBoxLayout* layout) override;
    QWidget* _build_content_area() override;
    void resizeEvent(QResizeEvent* event) override;

    // The tab's order has no position.
    virtual bool _order_empty() const = 0;
    // The question of "Очистить всё".
    virtual QString _clear_question() const = 0;
    // What the price list held now says of the tab's order. Without prices
    // for the whole order nothing goes to it: add and send wait for a load
    // when no list is held, and say what is missing otherwise (PriceWait).
    virtual PriceWait::Verdict _price_verdict() const = 0;
    // The prices shown (total, positions, group headers) with the list held now.
    virtual void _refresh_prices() = 0;
    // Fetches the list when none is held (at intake and when the tab is shown).
    void _load_prices_if_none();
    void showEvent(QShowEvent* event) override;
    // The chosen JPEG files of one folder for `format`: refuse them, or
    // start their copy with _copy_to_work.
    virtual void _take_photos(const std::string& format, const std::vector<std::filesystem::path>& files) = 0;
    // The copy of `files` has ended (the step dialog is closed).
    virtual void _after_intake(const std::string& format, const std::vector<std::filesystem::path>& files,
                               jobs::Result<core::order_folder::WorkCopyResult>& result) = 0;
    // A group per position of the order with the paths of its tiles, for
    // groups `columns` wide.
    virtual std::vector<std::pair<PhotoGroupWidget*, QStringList>> _position_groups(int columns) = 0;

    // Runs the order model's `add`: its refusal (too many photos, a format it
    // does not know) is shown, intake_finished(false) sent and false returned.
    bool _model_accepts(const std::function<void()>& add);
    using WorkCopier = core::order_folder::WorkCopyResult (*)(const std::vector<std::filesystem::path>&,
                                                              const std::string&,
                                                              const core::order_folder::WorkCopyOptions&);
    // Copies `files` into the working folder of `format` on a disk job under
    // the step dialog, then calls _after_intake. `unreachable` is the error
    // when the working folder cannot be had.
    void _copy_to_work(const std::string& format, const std::vector<std::filesystem::path>& files, WorkCopier copier,
                       const std::string& unreachable);
    // After a taken intake: the view, the groups rebuilt and the panel sized
    // once control is back in the event loop, intake_finished(true).
    void _show_taken();
    // The photos stay in the tab but need no view change.
    void _show_view();
    // Runs `work` on a disk job under the step dialog of `steps` steps; the
    // outcome's boxes, then `done(ok)` and handover_finished.
    void _hand_over(int steps, std::function<HandOverOutcome(const jobs::Context&)> work,
                    std::function<void(bool ok)> done);
    // The total label of the options zone, added to it.
    void _add_total_label(const QString& text);
    void _clear_thumbnails() { _thumb_cache.clear(); }
    // "<page>_<what>": the console tag of one of the tab's actions.
    std::string _tag(const char* what) const;
    PrintOrderServices& _services() const { return _kind.services(); }

private:
    Kind _kind;
    Mode _mode = Mode::idle;
    QHash<QString, QPixmap> _thumb_cache;
    std::unique_ptr<PrintOrderTabUI> _ui;
    PulseButton* _add_button = nullptr;
    PulseButton* _send_button = nullptr;
    StepDialog _step;
    jobs::Job _job;
    jobs::Job _tile_preview_job;
    PriceWait* _prices = nullptr;
};

} // namespace ui
