#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QHash>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include "core/canvas_batch.h"
#include "core/canvas_order.h"
#include "ui/jobs.h"
#include "ui/photo_tab.h"
#include "ui/rename_intake.h"
#include "ui/tab_base.h"

class QListWidget;
class QPushButton;
class QScrollArea;

namespace ui {

class CanvasTabUI;
class FolderPulseButton;
class PhotoGroupWidget;
class PulseButton;

// Accent colour of each canvas format's folder buttons ("#1473e6" for any
// other name).
QString canvas_format_color(const QString& format);

// The window calls of the canvas tab (the photo print tab's kind, an instance
// of its own); tests replace them.
PhotoTabServices& canvas_tab_services();

// The canvas tab ("🎨 Холсты"): for each canvas format the photographer picks
// JPEG photos of one folder, one canvas per photo and at most MAX_CANVASES in
// all; the tab copies them into _work/canvas/<format> (a disk job under a
// progress dialog), keeps the positions in the draft canvas_order.json, shows
// them as groups of tiles with a priced list, and hands the batch to the
// current order as canvas_NNN (a second disk job), either to go on elsewhere
// or to send the order. Interface thread only; owns its thumbnail loader.
class CanvasTab final : public BaseTab {
    Q_OBJECT

public:
    static const QString HINT_TEXT;

    explicit CanvasTab(QWidget* parent = nullptr);
    ~CanvasTab() override;

    // State.
    core::canvas_order::CanvasOrder order;
    QString mode = QStringLiteral("idle");
    QHash<QString, QPixmap> _thumb_cache; // working-copy path -> thumbnail
    // The current thumbnail loader is the base's `loader`.
    std::unique_ptr<CanvasTabUI> ui;

    // Widgets.
    std::vector<std::pair<QString, FolderPulseButton*>> btn_format;      // idle screen, by format
    std::vector<std::pair<QString, FolderPulseButton*>> _bottom_buttons; // bottom panel, by format
    QScrollArea* groups_area = nullptr;
    QWidget* groups_widget = nullptr;
    QVBoxLayout* groups_layout = nullptr;
    QListWidget* positions_list = nullptr;
    QLabel* total_label = nullptr;
    PulseButton* btn_add = nullptr;
    PulseButton* btn_print = nullptr;
    QPushButton* btn_clear_all = nullptr;

    // The tab's "btn_" fields by name: the idle format buttons
    // ("btn_format_<format>") and the floating-bar buttons.
    std::vector<std::pair<QString, QWidget*>> named_buttons() const;
    FolderPulseButton* format_button(const QString& format) const;
    FolderPulseButton* bottom_button(const QString& format) const;
    // The groups of the last rebuild, in the order of the positions.
    std::vector<PhotoGroupWidget*> groups() const;
    // An intake or hand-over job runs: the buttons do nothing meanwhile.
    bool busy() const { return _step.is_open(); }

    void _reset_to_idle();
    void show_add_banner() {}
    void hide_add_banner() {}

    void _on_format_clicked(const QString& fmt);
    void _on_bottom_folder_clicked(const QString& fmt);
    void _resize_bottom_panel();

    void _refresh_positions_list();
    void _rebuild_view() override;
    void _build_groups();
    void _start_thumbnails(const QStringList& files);
    void _on_thumb_ready(const ThumbnailLoader* from, int index, const QIcon& icon);
    void _on_tile_clicked(const QString& path);

    void _on_add_to_order();
    void _on_send_order();
    void _on_clear_all();
    // Hands the batch to the current order on a disk job; `done(result)`
    // runs when it has ended (a failure has been shown by then).
    void _save_to_order_folder(std::function<void(const core::canvas_batch::HandOverResult&)> done);
    // Empties the tab (order, draft, working folder, loader, thumbnails).
    void _do_send_cleanup();

Q_SIGNALS:
    // A choice of photos has ended; `taken` when photos joined the order.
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
    void _after_intake(const std::string& fmt, jobs::Result<core::order_folder::WorkCopyResult>& result);

    intake::StepDialog _step;
    jobs::Job _job;
    jobs::Job _tile_preview_job;
};

} // namespace ui
