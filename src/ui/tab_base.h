#pragma once

#include <optional>
#include <vector>

#include <QIcon>
#include <QImage>
#include <QModelIndex>
#include <QPixmap>
#include <QString>
#include <QVector>
#include <QWidget>

#include "ui/jobs.h"
#include "ui/photo_model.h"
#include "ui/step_dialog.h"
#include "ui/thumbnail_loader.h"

class QFrame;
class QHBoxLayout;
class QLabel;
class QListView;
class QSplitter;
class QStackedLayout;
class QToolButton;
class QVBoxLayout;

namespace ui {

class AnimatedIdleBackground;
class FloatingBar;
class PhotoDelegate;

// Common frame of the work tabs (photobooks, photo prints, canvases, big
// upload): tile grid, right panel with preview, options and hints, floating
// bar and idle screen. A concrete tab sets its own fields, then calls
// _setup_tab() from its constructor so that the build hooks below reach its
// overrides. A tab that opens on its idle screen may have its work page (the
// grid, the panels, the bar and what its hooks put there) built on first
// need: until ensure_work_page() has run, those fields are null. Lives on the
// interface thread; owns its tile model and its thumbnail loader, which it
// stops and awaits before it goes. The preview of the current tile is decoded
// on the image pool: the tile's thumbnail stands in at once and the photo
// replaces it when it arrives.
class BaseTab : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* HINT_KEY = "hint_collapsed";
    static constexpr int LOADER_WAIT_MS = 2000;
    static constexpr int THUMB_BOX = ThumbnailLoader::BOX;
    static constexpr int PREVIEW_BOX = 800;

    explicit BaseTab(QWidget* parent = nullptr);
    ~BaseTab() override;

    // Fields of the frame; the tabs, their layout helpers and the main window
    // reach them by these names.
    PhotoModel* model = nullptr;
    QVector<int> _thumb_indices;
    ThumbnailLoader* loader = nullptr;
    StepDialog progress;     // the thumbnail loading of the grid
    QPixmap _preview_source; // null: no preview picture
    // A preview decode was asked for and has neither arrived nor been dropped.
    bool preview_pending() const { return _preview_pending; }

    QStackedLayout* outer_stack = nullptr;
    QSplitter* main_splitter = nullptr;
    QListView* view = nullptr;
    PhotoDelegate* _photo_delegate = nullptr;
    QWidget* left_widget = nullptr;
    QVBoxLayout* left_layout = nullptr;
    QWidget* content_area = nullptr;
    QWidget* bottom_panel = nullptr;
    QHBoxLayout* bottom_panel_layout = nullptr;
    FloatingBar* floating_bar = nullptr;
    QFrame* right_frame = nullptr;
    QSplitter* right_splitter = nullptr;
    QWidget* zone_preview = nullptr;
    QLabel* preview = nullptr;
    QWidget* zone_calc = nullptr;
    QVBoxLayout* zone_calc_layout = nullptr;
    QWidget* zone_hint = nullptr;
    QToolButton* hint_toggle = nullptr;
    QLabel* hint = nullptr;
    QWidget* idle_widget = nullptr;
    QStackedLayout* idle_stack = nullptr;
    AnimatedIdleBackground* idle_background = nullptr;
    QWidget* idle_content = nullptr;

    // Builds the work page when it is still to come; a tab built with
    // WorkPage::at_once has it from the start.
    void ensure_work_page();
    bool work_page_built() const { return main_splitter != nullptr; }

    // Rebuilds the tiles from _build_items and starts loading their thumbnails.
    virtual void _rebuild_view();
    // Starts a thumbnail load for the "file" items of the list the model has
    // just been given.
    void _start_thumbnail_loading(const QList<TileItem>& items);
    // Stops the current loader and waits for it (at most LOADER_WAIT_MS).
    void stop_loader();
    // The sizes a new tab gives its main splitter: the saved pair when both
    // sides are above 0, else 70 % and 30 % of `width` (1000 when it is 0).
    static QList<int> initial_splitter_sizes(const std::vector<int>& saved, int width);
    // The splitter's sizes when they are worth storing: the work page has
    // been laid out on screen and both sides are above 0. A page that never
    // showed has only the sizes it was built with.
    std::optional<std::vector<int>> splitter_sizes_to_keep() const;
    bool splitter_laid_out() const { return _splitter_laid_out; }
    // The width of separator and header rows in a view `viewport_width`
    // wide whose items keep `spacing` around them: the rows span the view
    // and never make it scroll sideways.
    static int row_width_for(int viewport_width, int spacing);
    // Fits _preview_source into the preview label.
    void _update_preview_scaled();
    // Starts or stops the idle background to match the idle screen's visibility.
    void _update_idle_animation();

protected:
    enum class WorkPage { at_once, on_demand };
    // Builds the frame, runs the hooks and restores the saved splitter sizes.
    // Called once by the concrete tab's constructor, before it creates its
    // layout helper. With on_demand only the idle page is built here; the
    // work page and the hooks that fill it follow in ensure_work_page().
    void _setup_tab(WorkPage work_page = WorkPage::at_once);

    virtual void _build_idle_content(QVBoxLayout* idle_layout);
    // The idle screen's heading of a work tab: the upper stretch, the centred
    // title and hint, and the space before the tab's buttons.
    static void _add_idle_heading(QVBoxLayout* idle_layout, const QString& title, const QString& hint);
    virtual void _build_options_zone();
    virtual void _build_floating_buttons();
    virtual QString _build_hint_text();
    virtual QList<TileItem> _build_items();
    virtual void _build_bottom_panel(QHBoxLayout* layout);
    virtual QWidget* _build_content_area();
    virtual void _on_clone_signal(int book_num);
    // Runs once the work page and its hooks are in place.
    virtual void _on_work_page_built();

    void _on_current_changed(const QModelIndex& current, const QModelIndex& previous);
    void _on_hint_toggled();
    void _apply_hint_visibility(bool expanded);
    void _on_thumbnail_ready(const ThumbnailLoader* from, int index, const QIcon& icon);
    void _on_loading_finished(const ThumbnailLoader* from);

    bool eventFilter(QObject* obj, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

    // Stops the current loader, waits for it up to LOADER_WAIT_MS and lets it
    // go: it is disconnected and deleted, so nothing it still has arrives.
    void _release_loader();

private:
    void _build_work_page();
    void _build_idle_page();
    // The hooks' part of the work page, the saved splitter sizes, then
    // _on_work_page_built.
    void _fill_work_page();
    void _apply_saved_splitter_sizes();
    void _close_progress();
    // Decodes `path` at PREVIEW_BOX on the image pool; only the newest
    // request is shown.
    void _request_preview(const QString& path);
    void _start_preview_decode();
    void _drop_preview_request();
    void _fit_row_width();
    void _show_preview_image(const QImage& image);

    // The opening sizes follow the splitter's real width until the user
    // drags the handle: before the first layout its width says nothing.
    void _fit_opening_splitter();

    bool _set_up = false;
    std::vector<int> _saved_splitter_sizes; // read once, when the tab is built
    bool _splitter_laid_out = false;
    bool _splitter_dragged = false;
    jobs::Job _preview_job;
    QString _preview_wanted;        // the photo the preview is to show next
    bool _preview_decoding = false; // a decode runs, its result not back yet
    bool _preview_pending = false;
};

} // namespace ui
