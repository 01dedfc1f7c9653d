/*
 * Takes an institution's folder through scanning, copying into a staging folder and handing over
 * to the order. The slow steps run as disk-pool jobs on copies of the data; their results return
 * to the tab, which alone changes _packages, _batch_dir and _missing. An Intake shared by the tab
 * and the callbacks carries the cancel flag, so that a late result knows it is no longer wanted. A
 * hand-over passes the price check, then the question about uncopied photos, and only then moves
 * the batch; sending opens the order flow after it.
 */
#include "ui/big_order_tab.h"

#include <stdlib.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/big_order_batch.h"
#include "core/file_ops.h"
#include "core/labels.h"
#include "core/log.h"
#include "core/order_manifest.h"
#include "core/photo_prices.h"
#include "core/settings.h"
#include "core/text_convert.h"
#include "ui/add_alert.h"
#include "ui/animated_widgets.h"
#include "ui/big_order_tab_ui.h"
#include "ui/floating_bar.h"
#include "ui/guard.h"
#include "ui/icons.h"
#include "ui/order_flow.h"
#include "ui/prompt.h"
#include "ui/style.h"
#include "ui/window_pages.h"

namespace ui {

namespace fs = std::filesystem;
namespace pp = core::photo_package;
namespace of = core::order_folder;

using core::to_qstring;

namespace {

// The paper code _paper falls back on when the combo box is missing or its current entry carries
// no code.
constexpr const char* DEFAULT_PAPER = "fuji_glossy";
constexpr const char* STAGING_DIR = "big_order";

QString file_name_of(const fs::path& path)
{
    return core::to_qpath(path.filename());
}

// A fresh folder _work/big_order/intake-XXXXXX of its own for one intake, so
// that a cancelled copy still removing its folder never meets the next one.
fs::path make_staging_folder()
{
    // mkdtemp makes only the last folder of its path, so the parent has to exist first; mode 0700
    // keeps it to the user.
    const fs::path parent = of::get_work_folder() / STAGING_DIR;
    core::files::ensure_dir(parent, 0700);
    // mkdtemp writes the chosen letters over the six X in place, which is why the pattern is a
    // writable string and is itself the result afterwards.
    std::string pattern = core::files::to_utf8(parent / "intake-XXXXXX");
    if (!::mkdtemp(pattern.data()))
        throw fs::filesystem_error("mkdtemp", parent, std::error_code(errno, std::generic_category()));
    return core::files::from_utf8(pattern);
}

// Bytes of the photos that the copy will write: what the batch adds to the
// order, whatever else lies in the institution's folder. Nothing when one of
// them cannot be measured.
std::optional<std::uint64_t> photo_bytes(const std::vector<pp::PhotoPackage>& packages)
{
    std::uint64_t total = 0;
    for (const auto& package : packages)
        for (const auto& position : package.positions)
            for (const auto& file : position.files) {
                // The error_code form reports an unreadable file instead of throwing. One failure
                // voids the whole sum: a total that left a file out would be too small, and the
                // limit would be checked against it.
                std::error_code ec;
                const std::uintmax_t size = fs::file_size(file, ec);
                if (ec)
                    return std::nullopt;
                total += size;
            }
    return total;
}

// The package with only the photos that were copied; positions and the
// package itself drop out when nothing of them is left.
std::optional<pp::PhotoPackage> copied_part(pp::PhotoPackage package, const std::vector<pp::CopyError>& errors)
{
    // Without errors the package passes through untouched, apart from the test for emptiness at
    // the end. With errors, files are matched by their full source path, so two photos of the same
    // name in different format folders are told apart.
    if (!errors.empty()) {
        std::set<fs::path> failed;
        for (const auto& [path, reason] : errors)
            failed.insert(path);
        std::vector<pp::PackagePosition> kept;
        for (auto& position : package.positions) {
            // Example: a position of three photos with one failed keeps two; a position whose only
            // photo failed is not moved to `kept` and so disappears from the package.
            std::erase_if(position.files, [&](const fs::path& file) { return failed.count(file) > 0; });
            if (!position.files.empty())
                kept.push_back(std::move(position));
        }
        package.positions = std::move(kept);
    }
    // Also true for a package that had no positions to begin with. The caller then adds nothing to
    // its list, so a pupil without a single copied photo does not count in the preview.
    if (package.positions.empty())
        return std::nullopt;
    return package;
}

} // namespace

// ---------------------------------------------------------------- services

BigOrderTabServices default_big_order_tab_services()
{
    BigOrderTabServices s;
    s.check_order_size = [](std::uint64_t size) { return core::big_order_batch::check_size(size); };
    s.open_order_flow = [](QWidget* from, std::function<void(bool)> done) { open_order_flow(from, std::move(done)); };
    s.load_photo_prices = [](core::StopFlag stop) {
        (void)core::photo_prices::load_photo_prices(std::chrono::seconds(5), true, stop);
    };
    // The service answers only yes or no, so the reason for a failed write is logged here, before
    // it would be lost.
    s.append_items = [](const fs::path& order_folder, const core::Json& items, const core::Json& delta) {
        std::string error;
        const bool written = core::order_manifest::append_items(order_folder, items, delta, &error);
        if (!written && !error.empty())
            core::log_error("big_order", error);
        return written;
    };
    return s;
}

// Built at the first call and handed out by reference, so a replaced function is seen by whoever
// asks afterwards. The tab looks its services up at each use for that reason and keeps none of
// them as a member.
BigOrderTabServices& big_order_tab_services()
{
    static BigOrderTabServices services = default_big_order_tab_services();
    return services;
}

// One intake from the chooser to its end. `cancelled` is raised by the
// dialog's cancel button; the jobs check it between pupils.
struct BigOrderTab::Intake {
    // A shared flag of its own: the copy job holds it directly, so it stays valid after the tab
    // has dropped the intake or has been destroyed.
    std::shared_ptr<std::atomic_bool> cancelled = std::make_shared<std::atomic_bool>(false);
    fs::path root;
    // Empty until the scan has passed its checks and the folder has been made; the clean-up code
    // tests it before removing anything.
    std::optional<fs::path> staging;
};

// What the scan job brings back. With no packages found, `bytes` and `check` keep their defaults,
// so the receiver has to test for an empty list before it reads the check.
struct BigOrderTab::ScanResult {
    std::vector<pp::PhotoPackage> packages;
    std::uint64_t bytes = 0;
    of::SizeCheck check;
};

struct BigOrderTab::CopyOutcome {
    bool cancelled = false; // the work stopped and removed its copy
    // Photos written over all pupils together. Zero means that nothing arrived, even if the job
    // itself ended without an exception.
    std::int64_t copied = 0;
    std::vector<pp::PhotoPackage> packages; // the copied part of each pupil
    // Photos that could not be copied, each with its source path and a reason. They become
    // _missing, which the user has to accept before the batch joins the order.
    std::vector<pp::CopyError> errors;
};

// ---------------------------------------------------------------- construction

BigOrderTab::BigOrderTab(QWidget* parent) : BaseTab(parent)
{
    // The load function is fetched through a lambda when it is needed, not now, so a service
    // replaced after the tab was built still takes effect. The verdict is likewise worked out on
    // request from the packages held at that moment.
    _prices = new PriceWait(
        this, []() -> PriceWait::Load { return big_order_tab_services().load_photo_prices; },
        [this] { return _price_verdict(); },
        QStringLiteral("Цены фотопечати не загружены, поэтому партию нельзя оценить.\n\nПроверьте подключение к "
                       "интернету и попробуйте ещё раз."));
    // The preview is refreshed before the signal goes out, so listeners to prices_loaded find the
    // new sums in the table. The guard keeps an exception of the refresh from stopping the signal.
    connect(_prices, &PriceWait::loaded, this, [this] {
        guarded("prices", [&] { _refresh_preview(); });
        Q_EMIT prices_loaded();
    });
    _setup_tab();
    // _reset_to_idle calls into _ui, so this object has to exist before it.
    _ui = std::make_unique<BigOrderTabUI>(this);
    _reset_to_idle();
}

BigOrderTab::~BigOrderTab()
{
    // The running intake's work sees the flag and removes its copy.
    if (_intake)
        _intake->cancelled->store(true);
    // Raises the job's own cancel flag as well; the copy loop stops on either of the two.
    _step_job.cancel();
}

// The folder button and the four bar buttons go through here. A press during a running step or a
// hand-over is dropped, not queued, so two actions never work on the same packages and staging
// folder at once. An exception from the action ends in an error box.
void BigOrderTab::_act(const char* tag, const std::function<void()>& body)
{
    if (step_running() || _handing_over)
        return;
    guarded_box(this, tag, QStringLiteral("Ошибка"), body);
}

void BigOrderTab::_build_idle_content(QVBoxLayout* idle_layout)
{
    _add_idle_heading(idle_layout, QStringLiteral("Большая загрузка"), QStringLiteral("Выберите папку"));

    auto* row = new QWidget();
    auto* row_layout = new QHBoxLayout(row);
    row_layout->setSpacing(24);
    row_layout->setAlignment(Qt::AlignCenter);
    // Pulse index 0 picks the first entry of PULSE_INTERVALS, 7000 ms between pulse starts.
    btn_format_big_order = new FolderPulseButton(0);
    btn_format_big_order->setObjectName(QStringLiteral("btn_format_big_order"));
    btn_format_big_order->setFixedSize(110, 110);
    btn_format_big_order->setIcon(icons::load_icon(QStringLiteral("folder_thin"), 96, QStringLiteral("#1473e6")));
    // The icon begins 10 pixels below the top edge, so its 96 pixels end at 106 and fit the
    // button's height of 110. A larger icon needs a larger fixed size above.
    btn_format_big_order->setIconSize(QSize(96, 96));
    btn_format_big_order->setCursor(Qt::PointingHandCursor);
    btn_format_big_order->setProperty("class", QStringLiteral("folderButton"));
    connect(btn_format_big_order, &FolderPulseButton::clicked, this,
            [this] { _act("intake", [this] { _on_choose_folder(); }); });
    row_layout->addWidget(btn_format_big_order);
    idle_layout->addWidget(row, 0, Qt::AlignCenter);
    idle_layout->addStretch(10);
}

void BigOrderTab::_build_options_zone()
{
    auto* paper_title = new QLabel(QStringLiteral("Бумага:"));
    style::apply_label_class(paper_title, QStringLiteral("hint"));
    zone_calc_layout->addWidget(paper_title);
    paper_combo = new QComboBox();
    // Each entry shows the label and carries the paper code as its data; _paper reads the code
    // back through currentData, so the visible wording can change without touching orders. The
    // texts are passed with their length and need no terminating zero.
    for (const core::labels::Label& label : core::labels::PAPER_LABELS)
        paper_combo->addItem(QString::fromUtf8(label.label.data(), static_cast<int>(label.label.size())),
                             QString::fromUtf8(label.code.data(), static_cast<int>(label.code.size())));
    paper_combo->setObjectName(QStringLiteral("bigOrderPaper"));
    paper_combo->setToolTip(QStringLiteral("Одна бумага на всю партию: глянец или мат"));
    zone_calc_layout->addWidget(paper_combo);

    auto* totals_title = new QLabel(QStringLiteral("Итоги:"));
    style::apply_label_class(totals_title, QStringLiteral("hint"));
    zone_calc_layout->addWidget(totals_title);
    total_label = new QLabel(QStringLiteral("Пакетов: 0, фото: 0, сумма: 0 руб"));
    style::apply_label_class(total_label, QStringLiteral("stats"));
    total_label->setWordWrap(true);
    // The style sheet below selects the label by this name; renaming one without the other would
    // lose the frame and the bold text.
    total_label->setObjectName(QStringLiteral("totalLabel"));
    total_label->setStyleSheet(QStringLiteral("QLabel#totalLabel { border: 2px solid #1473e6; border-radius: 8px; "
                                              "padding: 12px; font-size: 12pt; font-weight: bold; }"));
    zone_calc_layout->addWidget(total_label);
    zone_calc_layout->addStretch(1);
}

void BigOrderTab::_build_floating_buttons()
{
    btn_add = new PulseButton(QStringLiteral("  ➕ Добавить в заказ"));
    btn_send = new PulseButton(QStringLiteral("  📤 Отправить заказ"));
    btn_export = new QPushButton(QStringLiteral("  📄 Список вложений"));
    btn_clear = new QPushButton(QStringLiteral("  🗑 Очистить сад"));
    // One line per bar button. The name serves twice, as the object name and as the tag under
    // which errors of its action are reported.
    struct Row {
        QPushButton* button;
        const char* name;
        const char* cls;
        void (BigOrderTab::*slot)();
    };
    const Row rows[] = {
        {btn_add, "btn_add", "primary", &BigOrderTab::_on_add_to_order},
        {btn_send, "btn_send", "primary", &BigOrderTab::_on_send},
        {btn_export, "btn_export", "secondary", &BigOrderTab::_on_export_list},
        {btn_clear, "btn_clear", "tertiary", &BigOrderTab::_on_clear},
    };
    for (const Row& row : rows) {
        row.button->setObjectName(QString::fromLatin1(row.name));
        style::apply_button_class(row.button, QString::fromLatin1(row.cls));
        // Copied out of the row because `rows` ends with this function while the connection lives
        // on. The tag may stay a bare pointer: it points to a string literal, which lasts for the
        // whole run.
        const auto slot = row.slot;
        const char* tag = row.name;
        connect(row.button, &QPushButton::clicked, this,
                [this, slot, tag] { _act(tag, [this, slot] { (this->*slot)(); }); });
        row.button->hide();
        // Disabled until _refresh_preview finds at least one photo; every later change of the
        // packages has to be followed by that refresh to keep the buttons right.
        row.button->setEnabled(false);
        floating_bar->addWidget(row.button);
    }
    floating_bar->add_handle();
}

QWidget* BigOrderTab::_build_content_area()
{
    // Starts without rows; _refresh_preview sets one row per format and fills the columns in this
    // order.
    table = new QTableWidget(0, 3);
    table->setHorizontalHeaderLabels({QStringLiteral("Формат"), QStringLiteral("Фото"), QStringLiteral("Сумма")});
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    // Row numbers say nothing here, and their corner button takes no theme.
    table->verticalHeader()->setVisible(false);
    return table;
}

QString BigOrderTab::_build_hint_text()
{
    return QStringLiteral(
        "<div style='line-height: 1.6; font-size: 11pt;'>Используйте эту вкладку, если хотите отправить в печать "
        "сразу целое учебное заведение (школу, сад).<br><br>Загрузите файл с правильной структурой папок. Заранее "
        "подготовьте папку с заведением к загрузке. <b>Будьте внимательны, чтобы избежать ошибок!</b><br><br>"
        "<b>Структура папок:</b><br>Заведение/<br>&nbsp;&nbsp;Группа (например, «4-А»)/<br>"
        "&nbsp;&nbsp;&nbsp;&nbsp;Ученик (ФИО)/<br>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;Формат (10x15, 15x20, 20x30, "
        "30x45)/<br>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;*.jpg</div>");
}

void BigOrderTab::_reset_to_idle()
{
    _mode = Mode::idle;
    _ui->apply_idle();
}

// ---------------------------------------------------------------- helpers

std::vector<pp::PhotoPackage> BigOrderTab::merge_same_formats(std::vector<pp::PhotoPackage> packages)
{
    // After this each format occurs once per pupil, at the place where it was first met. Example:
    // positions A, B, A with 2, 1 and 3 photos become A with 5 and B with 1.
    for (auto& package : packages) {
        std::vector<pp::PackagePosition> merged;
        bool joined = false;
        // The first position of a format is moved into `merged`; later ones only append their
        // files to it. The search is linear, over the few formats of one pupil.
        for (auto& position : package.positions) {
            auto it = std::find_if(merged.begin(), merged.end(),
                                   [&](const pp::PackagePosition& p) { return p.format == position.format; });
            if (it == merged.end()) {
                merged.push_back(std::move(position));
                continue;
            }
            it->files.insert(it->files.end(), position.files.begin(), position.files.end());
            joined = true;
        }
        // Appending puts the second folder's files after the first's, so the order has to be made
        // again. It goes by the bare file name, not the path, which mixes photos of both folders;
        // equal names keep the order in which they were joined. Packages with nothing joined keep
        // the order of the scan.
        if (joined) {
            for (auto& position : merged)
                std::stable_sort(
                    position.files.begin(), position.files.end(), [](const fs::path& a, const fs::path& b) {
                        return pp::_natural_key(a.filename().native()) < pp::_natural_key(b.filename().native());
                    });
        }
        package.positions = std::move(merged);
    }
    return packages;
}

// ---------------------------------------------------------------- intake

void BigOrderTab::_on_choose_folder()
{
    const QString chosen = prompt::existing_directory(this, QStringLiteral("Выберите корневую папку заведения"),
                                                      to_qstring(core::settings::get_last_dir()));
    if (chosen.isEmpty())
        return;
    // Remembered as soon as it is chosen, so the next chooser opens there even if this folder
    // turns out empty or too large.
    core::settings::set_last_dir(core::to_utf8(chosen));
    const fs::path root = core::to_fs_path(chosen);
    // Kept for _confirm_missing, which shows paths relative to it.
    _root_folder = root;

    // Shared with the callbacks of the jobs below: they compare against this intake's own flag, so
    // a result that comes in after a cancel is recognised even when _intake is already empty or
    // belongs to a newer choice.
    auto intake = std::make_shared<Intake>();
    intake->root = root;
    _intake = intake;
    // The scan, the photos' size and the current order's size are measured on
    // the disk pool.
    _step.open(this, QStringLiteral("Поиск фото..."), QStringLiteral("Загрузка"), 0, QStringLiteral("Отмена"));
    connect(_step.dialog(), &QProgressDialog::canceled, this, [this] { guarded("intake", [&] { _cancel_intake(); }); });
    // Fetched here, on the interface thread, and given to the job by value, so the job does not
    // read the replaceable services.
    const auto check_size = big_order_tab_services().check_order_size;
    _step_job = jobs::run(
        this, jobs::Pool::disk,
        [root, check_size](const jobs::Context&) {
            ScanResult scan;
            // Formats are merged before anything is counted or copied, so the preview, the copy
            // and the order all work on the same positions.
            scan.packages = merge_same_formats(pp::scan_big_order(root));
            if (scan.packages.empty())
                return scan;
            const std::optional<std::uint64_t> bytes = photo_bytes(scan.packages);
            scan.bytes = bytes.value_or(0);
            // Three cases: a size that could not be measured gives the check for an unknown batch,
            // never one for 0 bytes; otherwise the service decides; if that is empty, the built-in
            // check does.
            scan.check = !bytes       ? of::unknown_batch_size()
                         : check_size ? check_size(scan.bytes)
                                      : core::big_order_batch::check_size(scan.bytes);
            return scan;
        },
        [this, intake](jobs::Result<ScanResult> result) {
            // The cancel has already closed the dialog and cleared the packages. Going on would
            // fill them again and start a copy nobody asked for.
            if (intake->cancelled->load())
                return;
            guarded_box(this, "intake", QStringLiteral("Ошибка"), [&] { _intake_scanned(intake, result); });
        });
}

// Drops the scanned packages and their root only. The staging folder and the list of missing
// photos are left to the caller, as is the refresh of the preview.
void BigOrderTab::_forget_scan()
{
    _packages.clear();
    _root_folder.reset();
}

// Callers run this before they show a message box, so the progress dialog is gone by then. The
// signal comes last, when the tab holds neither job nor intake, but before the caller has
// refreshed the preview.
void BigOrderTab::_end_intake()
{
    _step.close();
    _step_job = jobs::Job();
    _intake.reset();
    Q_EMIT intake_finished();
}

void BigOrderTab::_intake_scanned(const std::shared_ptr<Intake>& intake, jobs::Result<ScanResult>& result)
{
    if (!result.ok()) {
        _end_intake();
        _forget_scan();
        _refresh_preview();
        prompt::critical(this, QStringLiteral("Ошибка"),
                         QStringLiteral("Не удалось прочитать папку заведения: ") + result.error_text());
        return;
    }
    ScanResult& scan = result.value();
    _packages = std::move(scan.packages);
    // Tested before the check is read, as the scan stops early without one when it finds nothing.
    if (_packages.empty()) {
        _end_intake();
        _refresh_preview();
        prompt::warning(this, QStringLiteral("Ничего не найдено"),
                        QStringLiteral("В выбранной папке нет структуры Группа/Ученик/Формат с фото."));
        return;
    }

    const of::SizeCheck& check = scan.check;
    // An error means the size could not be judged and brings its own text; a plain refusal gets a
    // text made from the check and the batch's bytes. Either way the scan is forgotten, so an
    // over-limit batch cannot be handed over later.
    if (check.error || !check.ok) {
        _end_intake();
        _forget_scan();
        _refresh_preview();
        prompt::warning(this, QStringLiteral("Лимит заказа"),
                        check.error ? to_qstring(*check.error)
                                    : to_qstring(of::size_limit_text(check, scan.bytes, of::LimitWording::big_upload)));
        return;
    }

    try {
        // Made only once the folder has passed the checks above, so a refused choice leaves no
        // empty folder behind.
        intake->staging = make_staging_folder();
    } catch (const std::exception& e) {
        _end_intake();
        core::log_error("intake", e.what());
        prompt::critical(this, QStringLiteral("Ошибка"), QStringLiteral("Не удалось создать папку партии."));
        return;
    }

    const int total = static_cast<int>(_packages.size());
    _step.set_label(QStringLiteral("Копирование файлов..."));
    // The dialog opened for the scan stays and now counts packages, one step per pupil.
    _step.set_maximum(total);
    _step.set_value(0);
    // The job gets its own copy of the packages, because a cancel clears _packages while the copy
    // is still running. The staging path and the flag are copied too, so the work needs nothing of
    // the tab.
    _step_job = jobs::run(
        this, jobs::Pool::disk,
        [packages = _packages, staging = *intake->staging, cancelled = intake->cancelled](const jobs::Context& ctx) {
            CopyOutcome outcome;
            // Two sources: the job's own cancellation, raised for example when the tab is
            // destroyed, and the flag set by the dialog's button.
            const auto stop = [&] { return ctx.cancelled() || cancelled->load(); };
            try {
                // Asked only before each pupil, so a pupil once begun is copied to the end. Photos
                // that fail are collected and do not stop the loop.
                for (std::size_t i = 0; i < packages.size() && !stop(); ++i) {
                    pp::CopyResult copy = pp::copy_with_index(packages[i], staging);
                    outcome.copied += copy.count;
                    // Keeps only what really lies in the staging folder. Later counts, prices and
                    // order items come from this list, so a failed photo is not charged.
                    if (auto part = copied_part(packages[i], copy.errors))
                        outcome.packages.push_back(std::move(*part));
                    outcome.errors.insert(outcome.errors.end(), copy.errors.begin(), copy.errors.end());
                    // Counts finished pupils: with 3 packages the reports are 1, 2 and 3 of 3,
                    // each with the name of the pupil just done.
                    ctx.progress(static_cast<qint64>(i + 1), static_cast<qint64>(packages.size()),
                                 core::to_qstring(packages[i].name));
                }
            } catch (...) {
                // A format folder that cannot be made: nothing of the intake stays.
                core::files::remove_tree_lenient(staging);
                throw;
            }
            // Asked once more after the loop: a cancel during the last pupil ends the loop in the
            // normal way, and without this test the full copy would be left behind.
            if (stop()) {
                core::files::remove_tree_lenient(staging);
                outcome.cancelled = true;
            }
            return outcome;
        },
        [this, intake](jobs::Result<CopyOutcome> copied) {
            // The cancel flag is not tested here, unlike after the scan: _intake_copied needs even
            // an unwanted result, to remove a copy that was completed.
            guarded_box(this, "intake", QStringLiteral("Ошибка"), [&] { _intake_copied(intake, copied); });
        },
        [this, total](const jobs::Progress& reported) {
            _step.set_value(static_cast<int>(reported.done));
            _step.set_label(QStringLiteral("Копирование файлов... (%1/%2): ").arg(reported.done).arg(total) +
                            reported.stage);
        });
}

void BigOrderTab::_cancel_intake()
{
    // Without a running intake there is nothing to stop, and the tab keeps the batch it shows.
    if (!_intake)
        return;
    // The work stops after the pupil in hand and removes its copy; a copy
    // that ended meanwhile is removed when its result arrives.
    _intake->cancelled->store(true);
    // The flag is raised before this, while _intake still points to the object. After it the tab
    // is free for a new folder at once, although the old job may still be copying into its own
    // staging folder.
    _end_intake();
    _forget_scan();
    _refresh_preview();
    _reset_to_idle();
}

void BigOrderTab::_intake_copied(const std::shared_ptr<Intake>& intake, jobs::Result<CopyOutcome>& result)
{
    if (intake->cancelled->load()) {
        // Only a copy that finished before it noticed the flag still has a folder. A failed job
        // removed its folder before passing the error on, and a stopped one did so before
        // returning.
        if (result.ok() && !result.value().cancelled && intake->staging) {
            const fs::path staging = *intake->staging;
            jobs::run(
                this, jobs::Pool::disk, [staging](const jobs::Context&) { core::files::remove_tree_lenient(staging); },
                [](jobs::Result<jobs::Void>) {});
        }
        return;
    }
    _end_intake();
    if (!result.ok()) {
        _forget_scan();
        _refresh_preview();
        prompt::critical(this, QStringLiteral("Ошибка"),
                         QStringLiteral("Не удалось скопировать фото: ") + result.error_text());
        return;
    }
    CopyOutcome& outcome = result.value();
    // Taken before _packages is replaced by the copied part, so the message can give the number
    // found. If 20 pupils were found and one lost all photos, it says 20 while the preview counts
    // 19.
    const auto scanned = static_cast<qint64>(_packages.size());
    if (outcome.copied == 0) {
        // Nothing to show or hand over: the copy goes and the tab is free
        // for the next folder.
        if (intake->staging) {
            const fs::path staging = *intake->staging;
            jobs::run(
                this, jobs::Pool::disk, [staging](const jobs::Context&) { core::files::remove_tree_lenient(staging); },
                [](jobs::Result<jobs::Void>) {});
        }
        _forget_scan();
        _refresh_preview();
        _reset_to_idle();
        prompt::warning(this, QStringLiteral("Фото не скопированы"),
                        QStringLiteral("Найдено пакетов: %1\nНе удалось скопировать ни одного фото.\n\n").arg(scanned) +
                            error_lines(outcome.errors));
        return;
    }
    // From here the tab holds a complete batch: the packages, the folder with their copies and the
    // photos left out belong together and are replaced or cleared together.
    _packages = std::move(outcome.packages);
    _batch_dir = intake->staging;
    _missing = std::move(outcome.errors);
    // With nothing missing there is nothing to ask, so the hand-over will skip its question.
    _missing_confirmed = _missing.empty();
    _refresh_preview();

    QString text = QStringLiteral("Найдено пакетов: %1\nСкопировано файлов: %2").arg(scanned).arg(outcome.copied);
    if (_missing.empty()) {
        prompt::information(this, QStringLiteral("Готово"), text);
    } else {
        text += QStringLiteral("\nОшибок: %1\n\n").arg(static_cast<qint64>(_missing.size())) + error_lines(_missing);
        prompt::warning(this, QStringLiteral("Готово с ошибками"), text);
    }
    // The view comes up after the message is closed; the table behind it was already filled by the
    // refresh above.
    _mode = Mode::view;
    _ui->apply_view();
    _load_prices_if_none();
}

QString BigOrderTab::error_lines(const std::vector<pp::CopyError>& errors)
{
    // Signed, so that the subtraction for the last line is done in signed numbers. The list stops
    // at ERRORS_SHOWN; with three errors more than that, a closing line says that 3 others exist.
    // The names alone are shown here, without folders.
    const auto count = static_cast<qint64>(errors.size());
    QStringList lines;
    for (qint64 i = 0; i < std::min<qint64>(ERRORS_SHOWN, count); ++i) {
        const auto& [path, reason] = errors[static_cast<std::size_t>(i)];
        lines << QStringLiteral("  • ") + file_name_of(path) + QStringLiteral(": ") + to_qstring(reason);
    }
    QString text = lines.join(QStringLiteral("\n"));
    if (count > ERRORS_SHOWN)
        text += QStringLiteral("\n  ... и ещё %1").arg(count - ERRORS_SHOWN);
    return text;
}

// ---------------------------------------------------------------- preview

void BigOrderTab::_refresh_preview()
{
    const pp::Summary summary = pp::summarize(_packages);
    std::vector<std::pair<std::string, std::int64_t>> formats = summary.by_format;
    // Sorted by the format's text, so the rows keep a steady order whatever order the pupils were
    // scanned in: 10x15 before 15x20, before 20x30.
    std::sort(formats.begin(), formats.end());
    table->setRowCount(static_cast<int>(formats.size()));
    // A format without a listed price is never summed at 0.
    const QString unpriced = QStringLiteral("цены не загружены");
    std::int64_t total = 0;
    bool all_priced = true;
    for (std::size_t row = 0; row < formats.size(); ++row) {
        const auto& [format, count] = formats[row];
        const std::int64_t unit = core::photo_prices::get_photo_unit_price(format, core::big_order_batch::MATERIAL);
        // One format without a price is enough to withhold the grand total. Example: 10 photos at
        // 15 and 5 with no price give a row of 150, a row with the notice, and the notice again as
        // the total, not 150.
        all_priced = all_priced && unit > 0;
        total += count * unit;
        const int r = static_cast<int>(row);
        // The table takes over each new item and deletes the one it replaces, so repeated
        // refreshes do not pile up items.
        table->setItem(r, 0, new QTableWidgetItem(to_qstring(format)));
        table->setItem(r, 1, new QTableWidgetItem(QString::number(count)));
        table->setItem(
            r, 2, new QTableWidgetItem(unit > 0 ? QString::number(count * unit) + QStringLiteral(" руб") : unpriced));
    }
    total_label->setText(QStringLiteral("Пакетов: %1, фото: %2, сумма: %3")
                             .arg(summary.total_packages)
                             .arg(summary.total_photos)
                             .arg(all_priced ? QString::number(total) + QStringLiteral(" руб") : unpriced));
    const bool any = summary.total_photos > 0;
    // The casts give the list a single element type: two of the buttons are PulseButtons, the
    // other two plain ones.
    for (QPushButton* button :
         {static_cast<QPushButton*>(btn_send), static_cast<QPushButton*>(btn_add), btn_clear, btn_export})
        button->setEnabled(any);
}

// ---------------------------------------------------------------- contents list

void BigOrderTab::_on_export_list()
{
    if (_packages.empty()) {
        prompt::information(this, QStringLiteral("Пусто"), QStringLiteral("Сначала выберите папку заведения."));
        return;
    }
    // Built before the file dialog opens, from the copied photos only; those in _missing are not
    // in it.
    const std::string text = pp::build_content_list(_packages);
    const QString path =
        prompt::save_file_name(this, QStringLiteral("Сохранить список вложений"), QStringLiteral("Список_вложений.txt"),
                               QStringLiteral("Текстовые файлы (*.txt)"));
    if (path.isEmpty())
        return;
    try {
        // The three bytes in front are the UTF-8 byte order mark, which tells text editors how to
        // read the Russian names. The file is written through write_file_atomic, and an exception
        // ends in a box with the reason.
        core::files::write_file_atomic(core::to_fs_path(path), "\xEF\xBB\xBF" + text);
    } catch (const std::exception& e) {
        prompt::critical(this, QStringLiteral("Ошибка"),
                         QStringLiteral("Не удалось сохранить: ") + to_qstring(core::files::error_text(e)));
        return;
    }
    prompt::information(this, QStringLiteral("Готово"), QStringLiteral("Список сохранён:\n") + path);
}

// ---------------------------------------------------------------- clearing

void BigOrderTab::_on_clear()
{
    // The path is saved first, since the members are emptied before the job starts. That frees the
    // tab at once: a new intake gets a staging folder of its own and cannot meet the one being
    // removed.
    const std::optional<fs::path> dir = _batch_dir;
    _forget_scan();
    _batch_dir.reset();
    _order_folder.reset();
    _missing.clear();
    _missing_confirmed = true;
    _refresh_preview();
    _reset_to_idle();
    // No copy to remove, so the end is reported immediately. With a copy, clear_finished waits for
    // the job and comes after any error box, so listeners hear it once on either path.
    if (!dir) {
        Q_EMIT clear_finished();
        return;
    }
    // The copy of a whole school goes on the disk pool; what could not be
    // removed is told.
    jobs::run(
        this, jobs::Pool::disk, [dir](const jobs::Context&) { return core::files::remove_tree_lenient(*dir); },
        [this](jobs::Result<std::vector<std::string>> result) {
            // Two ways to fail: the job itself threw, or it ran and returned a list of what it
            // could not remove. Of that list only the first entry is shown.
            QString failure = result.ok() ? QString() : result.error_text();
            if (result.ok() && !result.value().empty())
                failure = to_qstring(result.value().front());
            if (!failure.isEmpty())
                prompt::critical(this, QStringLiteral("Ошибка"),
                                 QStringLiteral("Не удалось удалить копию партии: ") + failure);
            Q_EMIT clear_finished();
        });
}

// ---------------------------------------------------------------- prices

PriceWait::Verdict BigOrderTab::_price_verdict() const
{
    PriceWait::Verdict verdict;
    const std::shared_ptr<const core::photo_prices::PhotoPricesData> prices = core::photo_prices::cached_prices();
    // An empty batch counts as listed: there is nothing to price, so missing lists must not hold
    // it up. Otherwise a list has to be cached and have photo prices in it.
    verdict.listed = _packages.empty() || (prices && !prices->photo.empty());
    if (!verdict.listed)
        verdict.failure = core::photo_prices::photo_list_failure();
    if (_packages.empty() || !verdict.listed)
        return verdict;
    // Reached only with a batch and a loaded list. A format the list leaves out is named in the
    // verdict, since loading again is no help if the laboratory gave no price.
    const std::vector<std::string> unpriced = core::big_order_batch::unpriced_formats(_packages);
    if (!unpriced.empty()) {
        QStringList formats;
        for (const std::string& format : unpriced)
            formats << to_qstring(format);
        verdict.unpriced = QStringLiteral("Лаборатория не указала цену печати ") + formats.join(QStringLiteral(", ")) +
                           QStringLiteral(" без основания, поэтому партию нельзя оценить.");
    }
    return verdict;
}

void BigOrderTab::_load_prices_if_none()
{
    const std::shared_ptr<const core::photo_prices::PhotoPricesData> prices = core::photo_prices::cached_prices();
    // An existing list without photo prices is treated like none at all, so each showing of the
    // tab tries again until there are some.
    if (!prices || prices->photo.empty())
        _prices->load();
}

void BigOrderTab::showEvent(QShowEvent* event)
{
    BaseTab::showEvent(event);
    guarded("prices", [&] {
        // A list that arrived elsewhere meanwhile (the start-up load) is shown.
        _refresh_preview();
        // After the refresh, so the tab already shows what is known while a load runs.
        _load_prices_if_none();
    });
}

// ---------------------------------------------------------------- hand-over

std::string BigOrderTab::_paper() const
{
    if (paper_combo) {
        const QString code = paper_combo->currentData().toString();
        if (!code.isEmpty())
            return core::to_utf8(code);
    }
    return DEFAULT_PAPER;
}

core::Json BigOrderTab::_build_manifest() const
{
    // Uses the same items_of call as the hand-over job, so both describe the batch alike.
    core::order_batch::Items made = core::big_order_batch::items_of(_packages, _paper());
    if (_batch_dir)
        for (core::Json& item : made.items)
            item["batch_folder"] = core::files::to_utf8(_batch_dir->filename());
    core::Json manifest = core::Json::object();
    manifest["items"] = std::move(made.items);
    manifest["price_total"] = made.delta;
    return manifest;
}

bool BigOrderTab::_confirm_missing()
{
    // True when no photo is missing or the user has already agreed for this batch; a repeated
    // hand-over, say after a refusal for the size limit, does not ask again.
    if (_missing_confirmed)
        return true;
    const auto count = static_cast<qint64>(_missing.size());
    QString text = QStringLiteral("Эти фото не скопированы и не войдут в заказ (%1):\n\n").arg(count);
    QStringList lines;
    for (qint64 i = 0; i < std::min<qint64>(MISSING_SHOWN, count); ++i) {
        const auto& [path, reason] = _missing[static_cast<std::size_t>(i)];
        std::string shown = core::files::to_utf8(path);
        // Shown from the institution's folder down, so the user sees whose photo it is: for a root
        // /photos/School, the file /photos/School/4-A/Pupil/10x15/1.jpg appears as
        // 4-A/Pupil/10x15/1.jpg. Paths outside the root stay whole.
        if (_root_folder && core::files::is_inside(path, *_root_folder))
            shown = core::files::to_utf8(path.lexically_relative(*_root_folder));
        lines << QStringLiteral("  • ") + to_qstring(shown) + QStringLiteral(": ") + to_qstring(reason);
    }
    text += lines.join(QStringLiteral("\n"));
    if (count > MISSING_SHOWN)
        text += QStringLiteral("\n  ... и ещё %1").arg(count - MISSING_SHOWN);
    text += QStringLiteral("\n\nПередать партию в заказ без них?");
    if (!prompt::ask_yes_no(this, QStringLiteral("Не все фото скопированы"), text, false))
        return false;
    // Set only on a yes. After a no the question comes again at the next attempt.
    _missing_confirmed = true;
    return true;
}

void BigOrderTab::_hand_over(std::function<void(bool)> then)
{
    // The common end of a hand-over: the signal first, then the caller's continuation. It is
    // captured by value because the price wait and the job call it after this function has
    // returned.
    const auto finish = [this, then](bool ok) {
        Q_EMIT hand_over_finished(ok);
        if (then)
            then(ok);
    };
    if (_handing_over)
        return;
    // Nothing to hand over counts as success, so whatever was to follow, such as sending the
    // order, still goes ahead.
    if (_packages.empty())
        return finish(true);
    _prices->when_priced([this, finish] { _hand_over_priced(finish); }, [finish] { finish(false); });
}

void BigOrderTab::_hand_over_priced(const std::function<void(bool)>& finish)
{
    // Asked again because this runs as a callback of the price wait, and another step may have
    // begun since the first test.
    if (_handing_over || step_running())
        return;
    if (!_confirm_missing())
        return finish(false);
    if (!_batch_dir) {
        prompt::critical(this, QStringLiteral("Ошибка"),
                         QStringLiteral("Копия партии не найдена. Очистите вкладку и выберите папку снова."));
        return finish(false);
    }
    // The school joins the order only now, on the disk pool: the order it
    // goes to (the current one, or a new one when that was sent meanwhile),
    // the limit, the move and the manifest; the step dialog holds the tab
    // meanwhile.
    _handing_over = true;
    _step.open(this, QStringLiteral("Сохранение партии в заказ..."), QStringLiteral("Заказ"), 0);
    const auto check_size = big_order_tab_services().check_order_size;
    const auto append = big_order_tab_services().append_items;
    core::order_batch::AppendItems append_items;
    // Fits the service to the shape hand_over expects. The error pointer is not used: the default
    // service logs the reason itself and returns only whether the write worked.
    if (append)
        append_items = [append](const fs::path& order, const core::Json& items, std::int64_t delta, std::string*) {
            return append(order, items, delta);
        };
    // The items are made here on the interface thread, because _paper reads the combo box; the job
    // itself touches no widget. The chosen paper is thus fixed at this moment for the whole batch.
    _step_job = jobs::run(
        this, jobs::Pool::disk,
        [staging = *_batch_dir, items = core::big_order_batch::items_of(_packages, _paper()), check_size,
         append_items](const jobs::Context&) {
            return core::big_order_batch::hand_over(staging, items, check_size, append_items);
        },
        [this, finish](jobs::Result<core::big_order_batch::HandOverResult> result) {
            // The dialog, the job and the flag are cleared before any message box or continuation,
            // since `finish` may open the order flow or switch pages and must find the tab free.
            _step.close();
            _step_job = jobs::Job();
            _handing_over = false;
            // Stays false when the job failed or the guarded part throws. `finish` stands outside
            // the guard, so the caller gets its answer in those cases too.
            bool ok = false;
            guarded_box(this, "hand_over", QStringLiteral("Ошибка"), [&] { ok = _handed_over(result.get()); });
            finish(ok);
        });
}

bool BigOrderTab::_handed_over(const core::big_order_batch::HandOverResult& done)
{
    // A refused or failed hand-over leaves the order as it was (one made for
    // it is gone again).
    if (done.ok())
        _order_folder = done.order_folder;
    // On a limit or a failure the packages, the staging folder and the user's consent all stay, so
    // the same batch can be handed over again without a new scan or copy.
    switch (done.outcome) {
    case core::big_order_batch::Outcome::added:
        break;
    case core::big_order_batch::Outcome::limit:
        prompt::warning(this, QStringLiteral("Лимит заказа"), to_qstring(done.error));
        return false;
    case core::big_order_batch::Outcome::failed:
        prompt::critical(this, QStringLiteral("Ошибка"), to_qstring(done.error));
        return false;
    }
    _forget_scan();
    // Only forgotten, not deleted as in _on_clear: the copied photos now belong to the order.
    _batch_dir.reset();
    _missing.clear();
    _missing_confirmed = true;
    _refresh_preview();
    _reset_to_idle();
    return true;
}

void BigOrderTab::_on_add_to_order()
{
    // No alert after a failed hand-over; its reason has already been shown, or the user declined.
    _hand_over([this](bool ok) {
        if (!ok)
            return;
        // No answer means the user stays on this tab, now idle; otherwise the answer names the
        // page to open.
        const std::optional<QString> answer = add_alert::show_add_alert(this);
        if (!answer)
            return;
        switch_to_page(this, *answer);
    });
}

void BigOrderTab::_on_send()
{
    _hand_over([this](bool ok) {
        if (!ok)
            return;
        const auto flow = big_order_tab_services().open_order_flow;
        if (!flow)
            return;
        // The flow reports back later, possibly after the tab has been destroyed; the guarded
        // pointer is then null and the callback does nothing. A captured `this` would dangle.
        QPointer<BigOrderTab> self(this);
        flow(this, [self](bool sent) {
            if (!self || !sent)
                return;
            guarded("send", [&] {
                // The sent order is no longer the one to add to, so its folder is forgotten. When
                // the flow ends without sending, it is kept.
                self->_order_folder.reset();
                self->_refresh_preview();
            });
        });
    });
}

} // namespace ui
