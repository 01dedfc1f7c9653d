#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "core/big_order_batch.h"
#include "core/json_io.h"
#include "core/order_folder.h"
#include "core/photo_package.h"
#include "ui/jobs.h"
#include "ui/price_wait.h"
#include "ui/step_dialog.h"
#include "ui/tab_base.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace ui {

class BigOrderTabUI;
class FolderPulseButton;
class PulseButton;

// What the tab calls outside itself that tests replace.
struct BigOrderTabServices {
    // The main window's order flow, started from `from`; `done(sent)` once it
    // has ended. Empty: the send button only hands the batch over.
    std::function<void(QWidget* from, std::function<void(bool sent)> done)> open_order_flow;
    // May a batch of this many bytes join the current order? Runs on the
    // intake's scan job.
    std::function<core::order_folder::SizeCheck(std::uint64_t new_size)> check_order_size;
    // Appends the items to the order's manifest and adds the delta to its
    // total; true when the manifest was written.
    std::function<bool(const std::filesystem::path& order_folder, const core::Json& items, const core::Json& delta)>
        append_items;
    // Fetches the photo price list afresh into core::photo_prices; runs on a
    // network job.
    std::function<void(core::StopFlag stop)> load_photo_prices;
};
BigOrderTabServices& big_order_tab_services();
BigOrderTabServices default_big_order_tab_services();

// The big upload page: a whole institution's folder tree (group, pupil,
// format, photos) is scanned and copied, each photo named with its pupil's
// index, into a staging folder _work/big_order/intake-XXXXXX, shown per format
// with its sums, listed as a contents file, and handed to the current order
// as one photo item per pupil and format. Only the hand-over moves the copy
// into a big_order_NNN folder of the order, together with its manifest items,
// so nothing of the institution is in the order before it is billed, and no
// order is made before then (a hand-over that fails takes back one it made).
// One per main window, which owns it; interface thread only. The scan and the
// copy run as jobs on the disk pool under a window-modal progress dialog that
// can be cancelled (a cancelled intake removes its copy); the hand-over
// (core::big_order_batch) runs as a disk job under the same dialog, without
// a cancel button.
class BigOrderTab final : public BaseTab {
    Q_OBJECT

public:
    enum class Mode { idle, view };
    Q_ENUM(Mode)

    // Photos the hand-over's question about missing files names; the rest are counted.
    static constexpr int MISSING_SHOWN = 10;
    // Error lines of the intake's final message.
    static constexpr int ERRORS_SHOWN = 5;

    explicit BigOrderTab(QWidget* parent = nullptr);
    ~BigOrderTab() override;

    // ---- the batch, as the main window and tests read it
    Mode mode() const { return _mode; }
    // The pupils of the batch with the photos that were copied (failed files
    // left out, same-format folders of a pupil merged).
    const std::vector<core::photo_package::PhotoPackage>& packages() const { return _packages; }
    const std::optional<std::filesystem::path>& root_folder() const { return _root_folder; }
    // The order the last hand-over put the batch into.
    const std::optional<std::filesystem::path>& order_folder() const { return _order_folder; }
    // The batch's copy: the staging folder until the hand-over, nothing after it.
    const std::optional<std::filesystem::path>& batch_dir() const { return _batch_dir; }
    // Photos of the last intake that were not copied, with their reasons.
    const std::vector<core::photo_package::CopyError>& missing() const { return _missing; }
    // True when the missing photos (if any) have been accepted for the hand-over.
    bool missing_confirmed() const { return _missing_confirmed; }
    BigOrderTabUI* ui() const { return _ui.get(); }
    // True while the scan or the copy of an intake, or a hand-over, runs
    // under its dialog: the buttons do nothing meanwhile.
    bool step_running() const { return _step.is_open(); }
    bool handing_over() const { return _handing_over; }
    // The price list is being fetched.
    bool prices_loading() const { return _prices->loading(); }
    PriceWait* price_wait() const { return _prices; }
    QProgressDialog* step_dialog() const { return _step.dialog(); }

    // ---- widgets made by the hooks
    FolderPulseButton* btn_format_big_order = nullptr;
    QComboBox* paper_combo = nullptr;
    QLabel* total_label = nullptr;
    PulseButton* btn_add = nullptr;
    PulseButton* btn_send = nullptr;
    QPushButton* btn_export = nullptr;
    QPushButton* btn_clear = nullptr;
    QTableWidget* table = nullptr;

    void _reset_to_idle();
    // The window's add-banner hooks: this tab has no banner, so both do nothing.
    void show_add_banner() {}
    void hide_add_banner() {}

    // ---- intake, preview, contents list, clearing
    void _on_choose_folder();
    void _refresh_preview();
    void _on_export_list();
    void _on_clear();

    // ---- hand-over to the order
    // {"items": one photo item per pupil and format, "price_total": their sum}.
    core::Json _build_manifest() const;
    void _on_add_to_order();
    void _on_send();

    // The failed files of an intake, one line each ("  • name: reason"),
    // the first ERRORS_SHOWN of them.
    static QString error_lines(const std::vector<core::photo_package::CopyError>& errors);
    // Positions of one pupil that name the same format (10x15 beside 10х15)
    // become one, its photos in natural order of their names.
    static std::vector<core::photo_package::PhotoPackage>
    merge_same_formats(std::vector<core::photo_package::PhotoPackage> packages);

Q_SIGNALS:
    // An intake has ended, whichever way (not when its chooser was cancelled).
    void intake_finished();
    // The background removal of a cleared batch has ended.
    void clear_finished();
    // A hand-over ("Добавить", sending) has ended; `ok` when the batch is in
    // the order (or there was none).
    void hand_over_finished(bool ok);
    // A price load has ended, loaded or not.
    void prices_loaded();

protected:
    void _build_idle_content(QVBoxLayout* idle_layout) override;
    void _build_options_zone() override;
    void _build_floating_buttons() override;
    QString _build_hint_text() override;
    QWidget* _build_content_area() override;
    // The list is asked for when the tab comes into view without it.
    void showEvent(QShowEvent* event) override;

private:
    struct Intake;
    struct ScanResult;
    struct CopyOutcome;

    void _act(const char* tag, const std::function<void()>& body);
    void _intake_scanned(const std::shared_ptr<Intake>& intake, jobs::Result<ScanResult>& result);
    void _intake_copied(const std::shared_ptr<Intake>& intake, jobs::Result<CopyOutcome>& result);
    void _cancel_intake();
    void _forget_scan();
    void _end_intake();
    // Puts the batch into the order (core::big_order_batch) on a disk job
    // under the step dialog; `then(false)` (after its box) when the batch
    // stays here.
    void _hand_over(std::function<void(bool ok)> then);
    void _hand_over_priced(const std::function<void(bool ok)>& finish);
    bool _handed_over(const core::big_order_batch::HandOverResult& done);
    // The list held now against the batch: the formats it does not price
    // are named (nothing to price counts as priced).
    PriceWait::Verdict _price_verdict() const;
    void _load_prices_if_none();
    // The paper chosen for the whole batch.
    std::string _paper() const;
    bool _confirm_missing();

    Mode _mode = Mode::idle;
    std::vector<core::photo_package::PhotoPackage> _packages;
    std::optional<std::filesystem::path> _root_folder;
    std::optional<std::filesystem::path> _order_folder;
    std::optional<std::filesystem::path> _batch_dir;
    std::vector<core::photo_package::CopyError> _missing;
    bool _missing_confirmed = true;
    std::unique_ptr<BigOrderTabUI> _ui;

    StepDialog _step;
    jobs::Job _step_job;
    std::shared_ptr<Intake> _intake; // the running intake, if any
    bool _handing_over = false;
    PriceWait* _prices = nullptr;
};

} // namespace ui
