#include "ui/photo_tab.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>

#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>

#include "core/file_names.h"
#include "core/file_ops.h"
#include "core/labels.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/photo_prices.h"
#include "core/photo_session.h"
#include "core/settings.h"
#include "core/thumbnail.h"
#include "ui/add_alert.h"
#include "ui/animated_widgets.h"
#include "ui/floating_bar.h"
#include "ui/guard.h"
#include "ui/icons.h"
#include "ui/main_window.h"
#include "ui/photo_group_widget.h"
#include "ui/photo_model.h"
#include "ui/photo_tab_ui.h"
#include "ui/prompt.h"
#include "ui/style.h"

namespace ui {

namespace fs = std::filesystem;
namespace of = core::order_folder;
namespace po = core::photo_order;

namespace {

constexpr double GIB = 1073741824.0;

QString utf8(const std::string& text)
{
    return QString::fromStdString(text);
}

QString qpath(const fs::path& path)
{
    return utf8(core::files::to_utf8(path));
}

fs::path fspath(const QString& text)
{
    return core::files::from_utf8(text.toStdString());
}

QString qname(const fs::path& path)
{
    return qpath(path.filename());
}

std::int64_t unit_price_of(const std::string& format, const std::string& material)
{
    try {
        return core::photo_prices::get_photo_unit_price(format, material);
    } catch (const std::exception&) {
        return 0;
    }
}

std::string material_label(const std::string& code)
{
    const auto label = core::labels::find_label(core::labels::MATERIAL_LABELS, code);
    return label ? std::string(*label) : std::string("фото");
}

// Case-insensitive name order of working copies (stable for equal names).
void sort_by_name(std::vector<WorkCopy>& copies)
{
    std::stable_sort(copies.begin(), copies.end(), [](const WorkCopy& a, const WorkCopy& b) {
        return qname(a.copy).toLower() < qname(b.copy).toLower();
    });
}

// One format of a hand-over, taken from the tab before the job starts.
struct PlanPosition {
    std::string format;
    std::string folder_name;
    std::int64_t unit_price = 0;
    std::vector<std::pair<fs::path, int>> copies; // working copy, copies
};

struct HandOverPlan {
    std::vector<PlanPosition> positions;
    std::string material;
    std::string paper_type;
    std::size_t file_count = 0;
};

void remove_quietly(const fs::path& path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
}

// The hand-over on a disk worker: the batch is copied into a staging folder
// under _work and moved into the order only when it is whole; the manifest
// items follow. On any failure nothing of the batch stays in the order.
HandOver run_handover(const HandOverPlan& plan, const jobs::Context& ctx)
{
    HandOver result;
    std::uint64_t size = 0;
    for (const PlanPosition& position : plan.positions)
        for (const auto& [copy, copies] : position.copies) {
            std::error_code ec;
            const auto bytes = fs::file_size(copy, ec);
            if (!ec)
                size += bytes;
        }
    const of::SizeCheck check = of::check_order_size_limit(size);
    if (check.error) {
        result.error = utf8(*check.error);
        return result;
    }
    if (!check.ok) {
        result.error = QStringLiteral("Партия превысит лимит ") + QString::number(check.max_size / GIB, 'f', 1) +
                       QStringLiteral(" ГБ.\n\nТекущий заказ: ") + QString::number(check.current_size / GIB, 'f', 2) +
                       QStringLiteral(" ГБ\nНовая партия: ") + QString::number(size / GIB, 'f', 2) +
                       QStringLiteral(" ГБ\n\nОтправьте текущий заказ и создайте новый.");
        return result;
    }

    std::optional<fs::path> order_folder = of::get_current_order_folder();
    if (!order_folder) {
        order_folder = of::create_order_folder();
        if (!order_folder) {
            result.error = QStringLiteral("Не удалось создать папку заказа.");
            return result;
        }
        of::set_current_order_folder(order_folder->filename().string());
    }

    const fs::path staging =
        of::get_work_folder() / ("photo_staging_" + QUuid::createUuid().toString(QUuid::Id128).toStdString());
    std::optional<fs::path> batch;
    try {
        fs::create_directories(staging);
        // Every file of the batch is copied in one parallel run; the items are
        // built from what was copied.
        std::vector<core::files::CopyPair> pairs;
        pairs.reserve(plan.file_count);
        for (const PlanPosition& position : plan.positions) {
            const fs::path target = staging / position.folder_name;
            fs::create_directories(target);
            for (const auto& [copy, copies] : position.copies)
                pairs.push_back({copy, target / copy.filename()});
        }
        const auto total = static_cast<qint64>(pairs.size());
        const std::vector<std::optional<std::string>> outcomes = core::files::copy_files_preserving(
            pairs, 0, &ctx.cancel_flag(), [&](std::size_t n) { ctx.progress(static_cast<qint64>(n), total); });
        if (ctx.cancelled())
            throw std::runtime_error(core::files::STOPPED_TEXT);

        core::Json items = core::Json::array();
        std::int64_t delta = 0;
        std::size_t next = 0;
        for (const PlanPosition& position : plan.positions) {
            core::Json files = core::Json::array();
            std::int64_t quantity = 0;
            for (const auto& [copy, copies] : position.copies) {
                const std::optional<std::string>& failure = outcomes[next++];
                if (failure) {
                    result.not_copied.append(qname(copy) + QStringLiteral(": ") + utf8(*failure));
                    continue;
                }
                core::Json record = core::Json::object();
                record["name"] = core::files::to_utf8(copy.filename());
                record["copies"] = copies;
                files.push_back(std::move(record));
                quantity += copies;
            }
            if (files.empty())
                continue;
            core::Json item = core::Json::object();
            item["type"] = "photo";
            item["batch_folder"] = "";
            item["folder_name"] = position.folder_name;
            item["format"] = position.format;
            item["material"] = plan.material;
            item["paper_type"] = plan.paper_type;
            item["quantity"] = quantity;
            item["unit_price"] = position.unit_price;
            item["total_price"] = quantity * position.unit_price;
            item["files"] = std::move(files);
            delta += quantity * position.unit_price;
            items.push_back(std::move(item));
        }
        if (items.empty()) {
            remove_quietly(staging);
            result.error = QStringLiteral("Не удалось скопировать ни одной фотографии.");
            return result;
        }
        batch = of::next_photo_folder(*order_folder);
        if (!batch) {
            remove_quietly(staging);
            result.error = QStringLiteral("Не удалось создать папку партии в заказе.");
            return result;
        }
        // The numbered folder is reserved by next_photo_folder; the staged
        // batch takes its place in one rename.
        fs::remove(*batch);
        fs::rename(staging, *batch);
        const std::string batch_name = batch->filename().string();
        for (core::Json& item : items)
            item["batch_folder"] = batch_name;
        std::string error;
        if (!core::order_manifest::append_items(*order_folder, items, delta, &error)) {
            remove_quietly(*batch);
            result.error = QStringLiteral("Не удалось записать manifest.json") +
                           (error.empty() ? QString() : QStringLiteral(": ") + utf8(error));
            return result;
        }
        result.ok = true;
        result.batch_folder = *batch;
    } catch (const std::exception& e) {
        remove_quietly(staging);
        if (batch)
            remove_quietly(*batch);
        result.error = utf8(core::files::error_text(e));
    }
    return result;
}

} // namespace

QString format_color(const QString& format)
{
    static const QHash<QString, QString> colors{{QStringLiteral("10x15"), QStringLiteral("#1473e6")},
                                                {QStringLiteral("15x20"), QStringLiteral("#2ea043")},
                                                {QStringLiteral("20x30"), QStringLiteral("#e67e22")},
                                                {QStringLiteral("30x45"), QStringLiteral("#8e44ad")}};
    return colors.value(format, QStringLiteral("#1473e6"));
}

PhotoTabServices& photo_tab_services()
{
    static PhotoTabServices services = default_photo_tab_services();
    return services;
}

PhotoTabServices default_photo_tab_services()
{
    PhotoTabServices services;
    services.has_window = [](QWidget* tab) { return qobject_cast<MainWindow*>(tab->window()) != nullptr; };
    services.switch_to = [](QWidget* tab, const QString& name, bool banner) {
        if (auto* window = qobject_cast<MainWindow*>(tab->window()))
            window->switch_to(name, banner);
    };
    services.open_order_flow = [](QWidget* tab) { open_order_flow(tab); };
    return services;
}

// ---------------------------------------------------------------- construction

PhotoTab::PhotoTab(QWidget* parent) : BaseTab(parent)
{
    order = core::photo_session::load_photo_order();
    _relink_draft();
    _setup_tab();
    ui = std::make_unique<PhotoTabUI>(this);
    _reset_to_idle();
    _qty_debounce = new QTimer(this);
    _qty_debounce->setSingleShot(true);
    _qty_debounce->setInterval(QTY_DEBOUNCE_MS);
    connect(_qty_debounce, &QTimer::timeout, this,
            [this] { guarded("photo_qty", [&] { _on_qty_debounce_timeout(); }); });
    QTimer::singleShot(0, this, [this] { guarded("photo_resize", [&] { _resize_bottom_panel(); }); });
}

PhotoTab::~PhotoTab()
{
    _step.close();
}

void PhotoTab::_relink_draft()
{
    // A draft from an earlier run: each photo gets back the working copy of
    // its own name, when one is there (the intake's record did not survive).
    try {
        const fs::path work = of::get_work_photo_folder();
        for (const po::PhotoPosition& position : order.positions) {
            std::set<fs::path> used;
            auto& copies = _work_copies[position.format];
            for (const fs::path& source : position.files) {
                const fs::path copy = work / position.format / source.filename();
                std::error_code ec;
                if (used.count(copy) == 0 && fs::is_regular_file(copy, ec)) {
                    used.insert(copy);
                    copies.push_back(WorkCopy{source, copy});
                }
            }
        }
    } catch (const std::exception& e) {
        core::log_error("photo_tab", std::string("working copies not found: ") + e.what());
    }
}

std::vector<std::pair<QString, QWidget*>> PhotoTab::named_buttons() const
{
    std::vector<std::pair<QString, QWidget*>> buttons;
    for (const auto& [format, button] : btn_format)
        buttons.emplace_back(QStringLiteral("btn_format_") + format, button);
    buttons.emplace_back(QStringLiteral("btn_add_order"), btn_add_order);
    buttons.emplace_back(QStringLiteral("btn_send_print"), btn_send_print);
    buttons.emplace_back(QStringLiteral("btn_clear_all"), btn_clear_all);
    return buttons;
}

FolderPulseButton* PhotoTab::format_button(const QString& format) const
{
    for (const auto& [key, button] : btn_format)
        if (key == format)
            return button;
    return nullptr;
}

std::vector<PhotoGroupWidget*> PhotoTab::groups() const
{
    return PhotoGroupWidget::groups_in(groups_layout);
}

void PhotoTab::_reset_to_idle()
{
    mode = QStringLiteral("idle");
    ui->apply_idle();
}

QString PhotoTab::_build_hint_text()
{
    return QStringLiteral("<div style='line-height: 1.6; font-size: 11pt;'>Выберите формат → укажите файлы.<br>"
                          "Можно добавить несколько форматов в один заказ.<br><b>Бумага</b> и <b>основание</b> — "
                          "в правой панели.</div>");
}

// ---------------------------------------------------------------- layout

void PhotoTab::_build_idle_content(QVBoxLayout* idle_layout)
{
    _add_idle_heading(idle_layout, QStringLiteral("Фотопечать"), QStringLiteral("Выберите формат — загрузите файлы."));

    auto* row = new QHBoxLayout();
    row->setSpacing(24);
    row->setAlignment(Qt::AlignCenter);
    int index = 0;
    for (const char* key : po::PHOTO_FORMATS) {
        const QString fmt = QString::fromLatin1(key);
        auto* button = new FolderPulseButton(index++);
        button->setObjectName(QStringLiteral("btn_format_") + fmt);
        button->setCursor(Qt::PointingHandCursor);
        button->setFixedSize(180, 200);
        button->setIcon(icons::load_icon(QStringLiteral("folder_thin"), 96, format_color(fmt)));
        button->setIconSize(QSize(96, 96));
        button->setText(fmt);
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setProperty("class", QStringLiteral("folderButton"));
        connect(button, &FolderPulseButton::clicked, this,
                [this, fmt] { guarded("photo_intake", [&] { _on_format_clicked(fmt); }); });
        btn_format.emplace_back(fmt, button);
        row->addWidget(button);
    }
    auto* holder = new QWidget();
    holder->setLayout(row);
    idle_layout->addWidget(holder, 0, Qt::AlignCenter);
    idle_layout->addStretch(10);
}

void PhotoTab::_build_options_zone()
{
    auto* options = new QLabel(QStringLiteral("Опции заказа:"));
    style::apply_label_class(options, QStringLiteral("hint"));
    zone_calc_layout->addWidget(options);
    auto* paper = new QLabel(QStringLiteral("Бумага:"));
    style::apply_label_class(paper, QStringLiteral("hint"));
    zone_calc_layout->addWidget(paper);

    auto* paper_row = new QHBoxLayout();
    rb_glossy = new QRadioButton(QStringLiteral("Fuji Glossy"));
    rb_lustre = new QRadioButton(QStringLiteral("Fuji Lustre"));
    paper_group = new QButtonGroup(this);
    paper_group->addButton(rb_glossy);
    paper_group->addButton(rb_lustre);
    if (order.paper_type && *order.paper_type == "fuji_lustre") {
        rb_lustre->setChecked(true);
    } else {
        rb_glossy->setChecked(true);
        order.paper_type = "fuji_glossy";
    }
    for (QRadioButton* button : {rb_glossy, rb_lustre})
        connect(button, &QRadioButton::toggled, this, [this] { guarded("photo_paper", [&] { _on_paper_changed(); }); });
    paper_row->addWidget(rb_glossy);
    paper_row->addWidget(rb_lustre);
    paper_row->addStretch(1);
    zone_calc_layout->addLayout(paper_row);
    zone_calc_layout->addSpacing(8);

    auto* base = new QLabel(QStringLiteral("Основание:"));
    style::apply_label_class(base, QStringLiteral("hint"));
    zone_calc_layout->addWidget(base);
    auto* base_grid = new QGridLayout();
    rb_none = new QRadioButton(QStringLiteral("Без основания"));
    rb_foam = new QRadioButton(QStringLiteral("Пенокартон 5 мм"));
    rb_plastic = new QRadioButton(QStringLiteral("Пластик 1 мм"));
    rb_vinyl = new QRadioButton(QStringLiteral("Магнитный винил"));
    material_group = new QButtonGroup(this);
    for (QRadioButton* button : {rb_none, rb_foam, rb_plastic, rb_vinyl})
        material_group->addButton(button);
    if (order.material == "foam") {
        rb_foam->setChecked(true);
    } else if (order.material == "plastic") {
        rb_plastic->setChecked(true);
    } else if (order.material == "vinyl") {
        rb_vinyl->setChecked(true);
    } else {
        rb_none->setChecked(true);
        order.material = "none";
    }
    // Two by two: four in one row do not fit the right panel's width.
    int cell = 0;
    for (QRadioButton* button : {rb_none, rb_foam, rb_plastic, rb_vinyl}) {
        connect(button, &QRadioButton::toggled, this,
                [this] { guarded("photo_material", [&] { _on_material_changed(); }); });
        base_grid->addWidget(button, cell / 2, cell % 2);
        ++cell;
    }
    base_grid->setColumnStretch(2, 1);
    zone_calc_layout->addLayout(base_grid);
    zone_calc_layout->addStretch(1);

    total_label = new QLabel(QStringLiteral("Всего: 0 фото — 0 руб"));
    style::apply_label_class(total_label, QStringLiteral("stats"));
    total_label->setWordWrap(true);
    total_label->setObjectName(QStringLiteral("totalLabel"));
    total_label->setStyleSheet(QStringLiteral("QLabel#totalLabel { border: 2px solid #1473e6; border-radius: 8px; "
                                              "padding: 12px; font-size: 12pt; font-weight: bold; }"));
    zone_calc_layout->addWidget(total_label);
}

void PhotoTab::_build_floating_buttons()
{
    btn_add_order = new PulseButton(QStringLiteral("  ➕ Добавить в заказ"));
    style::apply_button_class(btn_add_order, QStringLiteral("primary"));
    connect(btn_add_order, &QPushButton::clicked, this, [this] { guarded("photo_add", [&] { _on_add_to_order(); }); });
    btn_add_order->hide();
    floating_bar->addWidget(btn_add_order);

    btn_send_print = new PulseButton(QStringLiteral("  📤 Отправить в печать"));
    style::apply_button_class(btn_send_print, QStringLiteral("primary"));
    connect(btn_send_print, &QPushButton::clicked, this, [this] { guarded("photo_send", [&] { _on_send_order(); }); });
    btn_send_print->hide();
    floating_bar->addWidget(btn_send_print);

    btn_clear_all = new QPushButton(QStringLiteral("  🗑 Очистить всё"));
    style::apply_button_class(btn_clear_all, QStringLiteral("tertiary"));
    connect(btn_clear_all, &QPushButton::clicked, this, [this] { guarded("photo_clear", [&] { _on_clear_all(); }); });
    btn_clear_all->hide();
    floating_bar->addWidget(btn_clear_all);
    floating_bar->add_handle();
}

void PhotoTab::_build_bottom_panel(QHBoxLayout* layout)
{
    _bottom_buttons.clear();
    layout->addStretch(1);
    int index = 0;
    for (const char* key : po::PHOTO_FORMATS) {
        const QString fmt = QString::fromLatin1(key);
        auto* button = new FolderPulseButton(index++);
        button->setObjectName(QStringLiteral("btn_bottom_format_") + fmt);
        button->setIcon(icons::load_icon(QStringLiteral("folder_thin"), 64, format_color(fmt)));
        button->setText(fmt);
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setCursor(Qt::PointingHandCursor);
        button->setProperty("class", QStringLiteral("folderButtonSmall"));
        connect(button, &FolderPulseButton::clicked, this,
                [this, fmt] { guarded("photo_intake", [&] { _on_bottom_folder_clicked(fmt); }); });
        layout->addWidget(button);
        _bottom_buttons.emplace_back(fmt, button);
    }
    layout->addStretch(1);
}

void PhotoTab::_resize_bottom_panel()
{
    if (!bottom_panel || !bottom_panel->isVisible() || _bottom_buttons.empty())
        return;
    const int h = std::max(80, height() * 12 / 100);
    const int s = std::max(32, std::min(80, h / 2));
    bottom_panel->setFixedHeight(h);
    for (const auto& [fmt, button] : _bottom_buttons) {
        button->setFixedSize(s + 20, h - 10);
        button->setIconSize(QSize(s, s));
    }
}

void PhotoTab::resizeEvent(QResizeEvent* event)
{
    BaseTab::resizeEvent(event);
    _resize_bottom_panel();
}

QWidget* PhotoTab::_build_content_area()
{
    groups_area = new QScrollArea();
    groups_area->setWidgetResizable(true);
    groups_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    groups_widget = new QWidget();
    groups_layout = new QVBoxLayout(groups_widget);
    groups_layout->setContentsMargins(8, 8, 8, 8);
    groups_layout->setSpacing(12);
    groups_layout->addStretch(1);
    groups_area->setWidget(groups_widget);
    return groups_area;
}

// ---------------------------------------------------------------- intake

void PhotoTab::_on_bottom_folder_clicked(const QString& fmt)
{
    _on_format_clicked(fmt);
}

void PhotoTab::_on_format_clicked(const QString& fmt)
{
    if (busy())
        return;
    const QString start = utf8(core::settings::get_last_dir());
    const QStringList chosen = prompt::open_file_names(this, QStringLiteral("Выберите фото ") + fmt, start,
                                                       QStringLiteral("Изображения (*.jpg *.jpeg *.JPG *.JPEG)"));
    if (chosen.isEmpty())
        return;
    std::vector<fs::path> kept;
    for (const QString& text : chosen) {
        const fs::path path = fspath(text);
        std::error_code ec;
        if (fs::is_regular_file(path, ec) && core::file_names::is_jpeg_name(path.filename().string()))
            kept.push_back(path);
    }
    if (kept.empty()) {
        prompt::warning(this, QStringLiteral("Нет файлов"), QStringLiteral("Выбрано 0 JPG/JPEG."));
        return;
    }
    std::set<fs::path> folders;
    for (const fs::path& path : kept)
        folders.insert(path.parent_path());
    if (folders.size() > 1) {
        prompt::warning(this, QStringLiteral("Разные папки"),
                        QStringLiteral("Все выбранные файлы должны быть из одной папки."));
        return;
    }
    core::settings::set_last_dir(core::files::to_utf8(*folders.begin()));

    // A photo is taken once per format: the ones the position already holds
    // and repeats within the choice are left out.
    const std::string format = fmt.toStdString();
    std::set<std::string> taken;
    if (const po::PhotoPosition* position = _position_of(format))
        for (const fs::path& file : position->files)
            taken.insert(po::path_key(file));
    std::vector<fs::path> added;
    for (const fs::path& path : kept)
        if (taken.insert(po::path_key(path)).second)
            added.push_back(path);
    if (added.empty()) {
        mode = QStringLiteral("view");
        ui->apply_view();
        _rebuild_view();
        Q_EMIT intake_finished(true);
        return;
    }
    try {
        order.add_position(format, added);
    } catch (const po::OverflowError& e) {
        prompt::warning(this, QStringLiteral("Лимит превышен"), utf8(e.what()));
        return;
    } catch (const po::ValueError& e) {
        prompt::warning(this, QStringLiteral("Ошибка"), utf8(e.what()));
        return;
    }

    const int count = static_cast<int>(added.size());
    _step.open(this, QStringLiteral("Копирование фото..."), QStringLiteral("Загрузка"), count);
    _job = jobs::run(
        this, jobs::Pool::disk,
        [added, format](const jobs::Context& ctx) {
            of::WorkCopyOptions options;
            const auto total = static_cast<qint64>(added.size());
            options.copied = [&](std::size_t n) { ctx.progress(static_cast<qint64>(n), total); };
            options.stop = &ctx.cancel_flag();
            of::WorkCopyResult all = of::copy_photo_files_to_work(added, format, options);
            if (!all.target_folder)
                throw std::runtime_error(all.errors.empty() ? std::string("папка недоступна")
                                                            : all.errors.front().second);
            return all;
        },
        [this, format, added](jobs::Result<of::WorkCopyResult> result) {
            _step.close();
            guarded_box(this, "photo_intake", QStringLiteral("Ошибка"), [&] { _after_intake(format, added, result); });
        },
        [this](const jobs::Progress& p) { _step.set_value(static_cast<int>(p.done)); });
}

void PhotoTab::_after_intake(const std::string& fmt, const std::vector<fs::path>& added,
                             jobs::Result<of::WorkCopyResult>& result)
{
    // Photos without a working copy leave the position again: they are
    // neither shown nor counted nor billed.
    std::set<std::string> missing;
    for (const fs::path& file : added)
        missing.insert(po::path_key(file));
    QStringList failed;
    if (result.ok()) {
        auto& copies = _work_copies[fmt];
        for (const auto& [source, copy] : result.value().copied) {
            missing.erase(po::path_key(source));
            copies.push_back(WorkCopy{source, copy});
        }
        for (const auto& [source, message] : result.value().errors)
            if (source)
                failed.append(qname(*source) + QStringLiteral(": ") + utf8(message));
    }
    if (!missing.empty()) {
        for (auto it = order.positions.begin(); it != order.positions.end(); ++it) {
            if (it->format != fmt)
                continue;
            std::vector<fs::path> files;
            for (const fs::path& file : it->files)
                if (missing.count(po::path_key(file)) == 0)
                    files.push_back(file);
            it->files = std::move(files);
            it->photo_count = static_cast<std::int64_t>(it->files.size());
            if (it->files.empty())
                order.positions.erase(it);
            break;
        }
    }
    if (!result.ok()) {
        prompt::critical(this, QStringLiteral("Ошибка"),
                         QStringLiteral("Не удалось скопировать: ") + result.error_text());
        Q_EMIT intake_finished(false);
        return;
    }
    if (!failed.isEmpty())
        prompt::warning(this, QStringLiteral("Не все фото скопированы"),
                        QStringLiteral("Эти фото не добавлены в заказ:\n") + failed.join(QLatin1Char('\n')));
    if (result.value().copied.empty() && !_position_of(fmt)) {
        Q_EMIT intake_finished(false);
        return;
    }
    core::photo_session::save_photo_order(order);
    _update_total();
    mode = QStringLiteral("view");
    ui->apply_view();
    QTimer::singleShot(0, this, [this] { guarded("photo_rebuild", [&] { _rebuild_view(); }); });
    QTimer::singleShot(0, this, [this] { guarded("photo_resize", [&] { _resize_bottom_panel(); }); });
    Q_EMIT intake_finished(true);
}

// ---------------------------------------------------------------- options, total, clearing

void PhotoTab::_on_paper_changed()
{
    order.paper_type = rb_lustre->isChecked() ? "fuji_lustre" : "fuji_glossy";
    core::photo_session::save_photo_order(order);
    _update_total();
}

void PhotoTab::_on_material_changed()
{
    order.material = rb_foam->isChecked()      ? "foam"
                     : rb_plastic->isChecked() ? "plastic"
                     : rb_vinyl->isChecked()   ? "vinyl"
                                               : "none";
    core::photo_session::save_photo_order(order);
    _update_total();
    if (mode == QStringLiteral("view"))
        _rebuild_view();
}

void PhotoTab::_update_total()
{
    if (!total_label)
        return;
    total_label->setText(QStringLiteral("Всего: ") + QString::number(order.total_photos()) +
                         QStringLiteral(" фото — ") + QString::number(order.total_price()) + QStringLiteral(" руб"));
}

void PhotoTab::_on_clear_all()
{
    if (order.is_empty() || busy())
        return;
    const QString text = QStringLiteral("Будет удалено ") + QString::number(order.total_photos()) +
                         QStringLiteral(" фото.\n\nПродолжить?");
    if (!prompt::ask_yes_no(this, QStringLiteral("Очистить заказ?"), text, false))
        return;
    _do_send_cleanup();
    _reset_to_idle();
}

// ---------------------------------------------------------------- groups and copies

po::PhotoPosition* PhotoTab::_position_of(const std::string& format)
{
    for (po::PhotoPosition& position : order.positions)
        if (position.format == format)
            return &position;
    return nullptr;
}

std::optional<fs::path> PhotoTab::_original_path_for(const std::string& format, const QString& copy) const
{
    const auto found = _work_copies.find(format);
    if (found == _work_copies.end())
        return std::nullopt;
    const fs::path path = fspath(copy);
    for (const WorkCopy& record : found->second)
        if (record.copy == path)
            return record.source;
    return std::nullopt;
}

QString PhotoTab::_header_text(const po::PhotoPosition& position) const
{
    const std::int64_t unit = unit_price_of(position.format, order.material);
    const std::int64_t copies = position.total_copies();
    return utf8(position.format) + QStringLiteral(" (") + qname(position.folder()) + QStringLiteral(") — ") +
           QString::number(copies) + QStringLiteral(" фото × ") + QString::number(unit) + QStringLiteral(" руб = ") +
           QString::number(copies * unit) + QStringLiteral(" руб");
}

void PhotoTab::_rebuild_view()
{
    stop_loader();
    _build_groups();
}

void PhotoTab::_build_groups()
{
    while (groups_layout->count() > 1) {
        QLayoutItem* item = groups_layout->takeAt(0);
        if (QWidget* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    int width = groups_area->viewport()->width();
    if (width == 0)
        width = 1000;
    const int columns = photo_model::columns_for_width(width);
    QStringList new_files;
    for (const po::PhotoPosition& position : order.positions) {
        std::vector<WorkCopy> shown;
        const auto found = _work_copies.find(position.format);
        if (found != _work_copies.end())
            for (const WorkCopy& record : found->second) {
                std::error_code ec;
                if (fs::is_regular_file(record.copy, ec))
                    shown.push_back(record);
            }
        sort_by_name(shown);
        QStringList files;
        QuantityMap quantities;
        for (const WorkCopy& record : shown) {
            const QString path = qpath(record.copy);
            files.append(path);
            quantities.insert(path, position.quantity_of(record.source));
        }
        const QString fmt = utf8(position.format);
        auto* group = new PhotoGroupWidget(fmt, _header_text(position), columns, this, quantities);
        group->add_tiles(files, quantities);
        connect(group, &PhotoGroupWidget::tile_clicked, this,
                [this](const QString& path) { guarded("photo_preview", [&] { _on_tile_clicked(path); }); });
        connect(group, &PhotoGroupWidget::quantity_changed, this, [this, fmt](const QString& path, int qty) {
            guarded("photo_qty", [&] { _on_quantity_changed(fmt, path, qty); });
        });
        groups_layout->insertWidget(groups_layout->count() - 1, group);
        for (const QString& path : files) {
            const auto cached = _thumb_cache.constFind(path);
            if (cached == _thumb_cache.constEnd()) {
                new_files.append(path);
            } else if (PhotoTileWidget* tile = group->tile_by_path(path)) {
                tile->set_thumbnail(*cached);
            }
        }
    }
    if (!new_files.isEmpty())
        _start_thumbnails(new_files);
}

void PhotoTab::_on_quantity_changed(const QString& fmt, const QString& path, int qty)
{
    const std::string format = fmt.toStdString();
    po::PhotoPosition* position = _position_of(format);
    const auto source = _original_path_for(format, path);
    if (position && source) {
        position->set_quantity(*source, qty);
        for (PhotoGroupWidget* group : groups())
            if (group->format() == fmt)
                group->set_header_text(_header_text(*position));
    }
    _qty_debounce->start();
}

void PhotoTab::_on_qty_debounce_timeout()
{
    _update_total();
    core::photo_session::save_photo_order(order);
}

// ---------------------------------------------------------------- thumbnails and preview

void PhotoTab::_start_thumbnails(const QStringList& files)
{
    _release_loader();
    auto* next = new ThumbnailLoader(files);
    loader = next;
    connect(next, &ThumbnailLoader::thumbnail_ready, this, [this, next](int index, const QIcon& icon) {
        guarded("photo_thumbs", [&] { _on_thumb_ready(next, index, icon); });
    });
    next->start();
}

void PhotoTab::_on_thumb_ready(const ThumbnailLoader* from, int index, const QIcon& icon)
{
    if (from != loader || index < 0 || index >= from->files.size() || icon.isNull())
        return;
    const QString& path = from->files[index];
    const QPixmap pixmap = icon.pixmap(QSize(THUMB_BOX, THUMB_BOX));
    if (pixmap.isNull())
        return;
    _thumb_cache.insert(path, pixmap);
    for (PhotoGroupWidget* group : groups())
        if (PhotoTileWidget* tile = group->tile_by_path(path))
            tile->set_thumbnail(pixmap);
}

void PhotoTab::_on_tile_clicked(const QString& path)
{
    _tile_preview_job.cancel();
    _tile_preview_job = jobs::run(
        this, jobs::Pool::images,
        [path](const jobs::Context&) { return core::load_thumbnail(fspath(path), PREVIEW_BOX); },
        [this](jobs::Result<QImage> result) {
            if (!result.ok() || result.value().isNull())
                return;
            const QPixmap pixmap = QPixmap::fromImage(result.value());
            if (pixmap.isNull())
                return;
            _preview_source = pixmap;
            _update_preview_scaled();
            Q_EMIT preview_shown();
        });
}

// ---------------------------------------------------------------- hand-over

void PhotoTab::_save_to_order_folder(std::function<void(const HandOver&)> done)
{
    if (order.is_empty() || busy())
        return;
    HandOverPlan plan;
    plan.material = order.material;
    plan.paper_type = order.paper_type && !order.paper_type->empty() ? *order.paper_type : "fuji_glossy";
    const std::string label = material_label(order.material);
    for (const po::PhotoPosition& position : order.positions) {
        const auto found = _work_copies.find(position.format);
        if (found == _work_copies.end() || found->second.empty())
            continue;
        std::vector<WorkCopy> records = found->second;
        sort_by_name(records);
        PlanPosition item;
        item.format = position.format;
        item.folder_name = position.format + " " + label;
        item.unit_price = unit_price_of(position.format, order.material);
        for (const WorkCopy& record : records)
            item.copies.emplace_back(record.copy, position.quantity_of(record.source));
        plan.file_count += item.copies.size();
        plan.positions.push_back(std::move(item));
    }
    _step.open(this, QStringLiteral("Сохранение партии в заказ..."), QStringLiteral("Заказ"),
               static_cast<int>(plan.file_count));
    _job = jobs::run(
        this, jobs::Pool::disk, [plan](const jobs::Context& ctx) { return run_handover(plan, ctx); },
        [this, done](jobs::Result<HandOver> result) {
            _step.close();
            HandOver outcome;
            if (result.ok())
                outcome = result.value();
            else
                outcome.error = result.error_text();
            if (!outcome.ok)
                prompt::warning(this, QStringLiteral("Ошибка"), QStringLiteral("Не удалось сохранить партию в заказ."),
                                outcome.error);
            else if (!outcome.not_copied.isEmpty())
                prompt::warning(this, QStringLiteral("Не все фото скопированы"),
                                QStringLiteral("Эти фото не вошли в заказ:\n") +
                                    outcome.not_copied.join(QLatin1Char('\n')));
            guarded("photo_handover", [&] { done(outcome); });
            Q_EMIT handover_finished(outcome.ok);
        },
        [this](const jobs::Progress& p) { _step.set_value(static_cast<int>(p.done)); });
}

void PhotoTab::_on_add_to_order()
{
    if (order.is_empty() || busy())
        return;
    if (!photo_tab_services().has_window(this))
        return;
    const std::optional<QString> answer = add_alert::show_add_alert(this);
    if (!answer)
        return;
    _save_to_order_folder([this, answer](const HandOver& result) {
        if (!result.ok)
            return;
        _do_send_cleanup();
        _reset_to_idle();
        const QString& chosen = *answer;
        if (chosen == QStringLiteral("photo"))
            return;
        photo_tab_services().switch_to(this, chosen, chosen != QStringLiteral("books"));
    });
}

void PhotoTab::_on_send_order()
{
    if (busy())
        return;
    if (order.is_empty()) {
        photo_tab_services().open_order_flow(this);
        return;
    }
    _save_to_order_folder([this](const HandOver& result) {
        if (!result.ok)
            return;
        _do_send_cleanup();
        _reset_to_idle();
        photo_tab_services().open_order_flow(this);
    });
}

void PhotoTab::_do_send_cleanup()
{
    order.clear();
    _work_copies.clear();
    core::photo_session::clear_photo_order();
    // The working copies can be gigabytes: their folder is moved aside at
    // once (an empty one takes its place) and removed on the disk pool, so
    // the window never waits for it and a next intake never meets it.
    try {
        const fs::path work = of::get_work_photo_folder();
        const fs::path aside =
            work.parent_path() / ("photo_removed_" + QUuid::createUuid().toString(QUuid::Id128).toStdString());
        core::files::rename_no_replace(work, aside);
        of::get_work_photo_folder();
        jobs::run(
            this, jobs::Pool::disk,
            [aside](const jobs::Context&) {
                for (const std::string& error : core::files::remove_tree_lenient(aside))
                    core::log_error("photo_tab", "old working copy not removed: " + error);
                return jobs::Void{};
            },
            [](jobs::Result<jobs::Void>) {});
    } catch (const std::exception& e) {
        core::log_error("photo_tab", std::string("working folder not moved aside: ") + e.what());
        try {
            of::reset_work_photo_folder();
        } catch (const std::exception& again) {
            core::log_error("photo_tab", std::string("working folder not emptied: ") + again.what());
        }
    }
    _thumb_cache.clear();
    _release_loader();
    _update_total();
}

} // namespace ui
