#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QString>

#include "core/photo_order.h"
#include "ui/photo_tab_ui.h"
#include "ui/print_order_tab.h"

class QButtonGroup;
class QRadioButton;
class QTimer;

namespace ui {

// Accent colour of each print format's folder buttons.
QString format_color(const QString& format);

PrintOrderServices& photo_tab_services();

// One photo of the batch as the intake left it: the photographer's file and
// its working copy in _work/photo/<format>.
struct WorkCopy {
    std::filesystem::path source;
    std::filesystem::path copy;
};

// The photo print tab ("📷 Фотопечать"), a print-order tab: the photographer
// picks JPEG files of one folder per print format, sets the copies of each
// photo, the paper and the base material, sees the total and hands the batch
// to the current order, either to go on elsewhere or to send it. The photos
// are copied into _work/photo/<format> at intake (the intake records which
// copy belongs to which photo); the hand-over into a new photo_NNN is
// core::photo_batch on a disk job. Interface thread only.
class PhotoTab final : public PrintOrderTab {
    Q_OBJECT

public:
    static constexpr int QTY_DEBOUNCE_MS = 1000;

    explicit PhotoTab(QWidget* parent = nullptr);
    ~PhotoTab() override;

    const core::photo_order::PhotoOrder& order() const { return _order; }
    // The quiet period between a change of copies and the total and draft.
    QTimer* qty_debounce() const { return _qty_debounce; }

    // Widgets.
    QRadioButton* rb_glossy = nullptr;
    QRadioButton* rb_lustre = nullptr;
    QButtonGroup* paper_group = nullptr;
    QRadioButton* rb_none = nullptr;
    QRadioButton* rb_foam = nullptr;
    QRadioButton* rb_plastic = nullptr;
    QRadioButton* rb_vinyl = nullptr;
    QButtonGroup* material_group = nullptr;
    PulseButton* btn_add_order = nullptr;
    PulseButton* btn_send_print = nullptr;

    void _on_paper_changed();
    void _on_material_changed();
    void _update_total();

    void _on_quantity_changed(const QString& fmt, const QString& path, int qty);
    void _on_qty_debounce_timeout();
    core::photo_order::PhotoPosition* _position_of(const std::string& format);
    // The photographer's file behind a working copy of `format`, from the
    // intake's record.
    std::optional<std::filesystem::path> _original_path_for(const std::string& format, const QString& copy) const;
    QString _header_text(const core::photo_order::PhotoPosition& position) const;
    // Whether the photo price list is held and prices every position of the
    // order on its base material.
    bool _prices_known() const;
    // Fetches the price list on a network job (one at a time); the total and
    // the group headers follow when it has arrived.
    void _load_prices();
    // The list held now against the order: the first format it does not
    // price on the chosen base is named.
    PriceWait::Verdict _price_verdict() const override;

    // The working copies go into a new photo_NNN of the current order with
    // their items (core::photo_batch).
    void _save_to_order_folder(std::function<void(bool ok)> done) override;
    // The working copies are moved aside at once and removed on the disk pool.
    void _do_send_cleanup() override;

private:
    // The total and the group headers priced with the list held now.
    void _refresh_prices() override;
    // The label of the chosen base, as its button reads.
    QString _material_text() const;
    void _build_options_zone() override;
    void _build_floating_buttons() override;
    // A draft from an earlier run: each photo gets back the working copy of
    // its own name, when one is there.
    void _relink_draft();
    // A photo is taken once per format.
    void _take_photos(const std::string& format, const std::vector<std::filesystem::path>& files) override;
    // Photos without a working copy leave the position again.
    void _after_intake(const std::string& format, const std::vector<std::filesystem::path>& added,
                       jobs::Result<core::order_folder::WorkCopyResult>& result) override;
    // Groups with a copies field on each tile.
    std::vector<std::pair<PhotoGroupWidget*, QStringList>> _position_groups(int columns) override;

    core::photo_order::PhotoOrder _order;
    bool _order_empty() const override { return _order.is_empty(); }
    QString _clear_question() const override;
    QTimer* _qty_debounce = nullptr;
    // The working copies of each format, in intake order.
    std::map<std::string, std::vector<WorkCopy>> _work_copies;
};

} // namespace ui
