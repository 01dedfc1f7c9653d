#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QString>

#include "core/canvas_order.h"
#include "ui/canvas_tab_ui.h"
#include "ui/print_order_tab.h"

class QListWidget;

namespace ui {

// Accent colour of each canvas format's folder buttons ("#1473e6" for any
// other name).
QString canvas_format_color(const QString& format);

// The window calls of the canvas tab (the photo print tab's kind, an instance
// of its own); tests replace them.
PrintOrderServices& canvas_tab_services();

// The canvas tab ("🎨 Холсты"), a print-order tab: for each canvas format the
// photographer picks JPEG photos of one folder, one canvas per photo and at
// most MAX_CANVASES in all; the tab copies them into _work/canvas/<format>,
// keeps the positions in the draft canvas_order.json, shows them as groups of
// tiles with a priced list, and hands the batch to the current order as
// canvas_NNN through core::canvas_batch, either to go on elsewhere or to send
// the order. Interface thread only.
class CanvasTab final : public PrintOrderTab {
    Q_OBJECT

public:
    static const QString HINT_TEXT;

    explicit CanvasTab(QWidget* parent = nullptr);
    ~CanvasTab() override;

    const core::canvas_order::CanvasOrder& order() const { return _order; }

    // Widgets.
    QListWidget* positions_list = nullptr;
    PulseButton* btn_add = nullptr;
    PulseButton* btn_print = nullptr;

    void _refresh_positions_list();

    // The working folders go into a new canvas_NNN of the current order with
    // their items (core::canvas_batch); the clean-up that follows sets them
    // aside and removes them on the disk pool.
    void _save_to_order_folder(std::function<void(bool ok)> done) override;
    void _do_send_cleanup() override;

private:
    friend struct CanvasTabTestAccess; // tests set an order up through it

    void _build_options_zone() override;
    void _build_floating_buttons() override;
    // The model's refusals come before anything is copied.
    void _take_photos(const std::string& format, const std::vector<std::filesystem::path>& files) override;
    // The copied photos join the order as one position.
    void _after_intake(const std::string& format, const std::vector<std::filesystem::path>& files,
                       jobs::Result<core::order_folder::WorkCopyResult>& result) override;
    std::vector<std::pair<PhotoGroupWidget*, QStringList>> _position_groups(int columns) override;
    QString _clear_question() const override;
    // The canvas list held now against the order: the first format it does
    // not price is named.
    PriceWait::Verdict _price_verdict() const override;
    void _refresh_prices() override;

    core::canvas_order::CanvasOrder _order;
    bool _order_empty() const override { return _order.is_empty(); }
};

} // namespace ui
