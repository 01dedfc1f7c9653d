#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QHash>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include "core/json_io.h"
#include "core/photo_order.h"
#include "ui/rename_intake.h"
#include "ui/jobs.h"
#include "ui/tab_base.h"

class QButtonGroup;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QTimer;

namespace ui {

class FolderPulseButton;
class PhotoGroupWidget;
class PhotoTabUI;
class PulseButton;

// Accent colour of each print format's folder buttons.
QString format_color(const QString& format);

// What the tab asks of the window that holds it; tests replace them.
struct PhotoTabServices {
    // Whether the tab sits in a window that can switch pages.
    std::function<bool(QWidget* tab)> has_window;
    std::function<void(QWidget* tab, const QString& name, bool show_banner)> switch_to;
    std::function<void(QWidget* tab)> open_order_flow;
};
PhotoTabServices& photo_tab_services();
PhotoTabServices default_photo_tab_services();

// One photo of the batch as the intake left it: the photographer's file and
// its working copy in _work/photo/<format>.
struct WorkCopy {
    std::filesystem::path source;
    std::filesystem::path copy;
};

// What one hand-over put into the order (or why it did not).
struct HandOver {
    bool ok = false;
    QString error;          // Russian reason when !ok
    QStringList not_copied; // names of working copies that could not be copied
    std::filesystem::path batch_folder;
};

// The photo print tab ("📷 Фотопечать"): the photographer picks JPEG files of
// one folder per print format, sets the copies of each photo, the paper and
// the base material, sees the total and hands the batch to the current order,
// either to go on elsewhere or to send it. The photos are copied into
// _work/photo/<format> at intake (the intake records which copy belongs to
// which photo) and into a new photo_NNN batch folder of the order at the
// hand-over; both copies run as disk jobs under a progress dialog. Interface
// thread only; owns its thumbnail loader.
class PhotoTab final : public BaseTab {
    Q_OBJECT

public:
    static constexpr int QTY_DEBOUNCE_MS = 1000;

    explicit PhotoTab(QWidget* parent = nullptr);
    ~PhotoTab() override;

    // State.
    core::photo_order::PhotoOrder order;
    QString mode = QStringLiteral("idle");
    QHash<QString, QPixmap> _thumb_cache; // working-copy path -> thumbnail
    // The current thumbnail loader is the base's `loader`.
    std::unique_ptr<PhotoTabUI> ui;
    QTimer* _qty_debounce = nullptr;
    // The working copies of each format, in intake order.
    std::map<std::string, std::vector<WorkCopy>> _work_copies;

    // Widgets.
    std::vector<std::pair<QString, FolderPulseButton*>> btn_format; // idle screen, by format key
    QRadioButton* rb_glossy = nullptr;
    QRadioButton* rb_lustre = nullptr;
    QButtonGroup* paper_group = nullptr;
    QRadioButton* rb_none = nullptr;
    QRadioButton* rb_foam = nullptr;
    QRadioButton* rb_plastic = nullptr;
    QRadioButton* rb_vinyl = nullptr;
    QButtonGroup* material_group = nullptr;
    QLabel* total_label = nullptr;
    PulseButton* btn_add_order = nullptr;
    PulseButton* btn_send_print = nullptr;
    QPushButton* btn_clear_all = nullptr;
    std::vector<std::pair<QString, FolderPulseButton*>> _bottom_buttons;
    QScrollArea* groups_area = nullptr;
    QWidget* groups_widget = nullptr;
    QVBoxLayout* groups_layout = nullptr;

    // The tab's "btn_" fields by name: the idle format buttons
    // ("btn_format_<key>") and the floating-bar buttons.
    std::vector<std::pair<QString, QWidget*>> named_buttons() const;
    FolderPulseButton* format_button(const QString& format) const;
    // The groups of the last rebuild, in the order of the positions.
    std::vector<PhotoGroupWidget*> groups() const;
    bool busy() const { return _step.is_open(); }

    void _reset_to_idle();
    void show_add_banner() {}
    void hide_add_banner() {}

    void _on_format_clicked(const QString& fmt);
    void _on_bottom_folder_clicked(const QString& fmt);
    void _on_paper_changed();
    void _on_material_changed();
    void _on_clear_all();
    void _update_total();
    void _resize_bottom_panel();

    void _rebuild_view() override;
    void _build_groups();
    void _on_quantity_changed(const QString& fmt, const QString& path, int qty);
    void _on_qty_debounce_timeout();
    core::photo_order::PhotoPosition* _position_of(const std::string& format);
    // The photographer's file behind a working copy of `format`, from the
    // intake's record.
    std::optional<std::filesystem::path> _original_path_for(const std::string& format, const QString& copy) const;
    QString _header_text(const core::photo_order::PhotoPosition& position) const;

    void _start_thumbnails(const QStringList& files);
    void _on_thumb_ready(const ThumbnailLoader* from, int index, const QIcon& icon);
    void _on_tile_clicked(const QString& path);

    void _on_add_to_order();
    void _on_send_order();
    // Copies the batch into a new photo_NNN of the current order and appends
    // its items; `done(result)` runs when the job has ended.
    void _save_to_order_folder(std::function<void(const HandOver&)> done);
    // Empties the tab (order, draft, working folder, thumbnails, loader)
    // after a hand-over and when the photographer clears everything.
    void _do_send_cleanup();

Q_SIGNALS:
    // An intake job has ended (taken or not).
    void intake_finished(bool taken);
    // A hand-over has ended; `ok` when the batch is in the order.
    void handover_finished(bool ok);
    // A preview picture has been shown.
    void preview_shown();

protected:
    void _build_idle_content(QVBoxLayout* idle_layout) override;
    void _build_options_zone() override;
    void _build_floating_buttons() override;
    QString _build_hint_text() override;
    void _build_bottom_panel(QHBoxLayout* layout) override;
    QWidget* _build_content_area() override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _relink_draft();
    void _after_intake(const std::string& fmt, const std::vector<std::filesystem::path>& added,
                       jobs::Result<core::order_folder::WorkCopyResult>& result);

    intake::StepDialog _step;
    jobs::Job _job;
    jobs::Job _tile_preview_job;
};

} // namespace ui
