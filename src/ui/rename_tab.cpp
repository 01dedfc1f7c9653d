#include "ui/rename_tab.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <map>
#include <set>
#include <system_error>

#include <QApplication>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QProgressDialog>
#include <QPushButton>
#include <QShortcut>
#include <QStackedLayout>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentMap>

#include "core/file_ops.h"
#include "core/formatters.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/photo_prices.h"
#include "core/session.h"
#include "core/settings.h"
#include "core/values.h"
#include "ui/animated_widgets.h"
#include "ui/floating_bar.h"
#include "ui/guard.h"
#include "ui/icons.h"
#include "ui/photo_delegate.h"
#include "ui/prompt.h"
#include "ui/style.h"
#include "ui/tab_ui.h"

namespace ui {

namespace fs = std::filesystem;
namespace rn = core::renamer;

namespace {

const QString KIND_FILE = QStringLiteral("file");
constexpr double GIB = 1073741824.0;
// Photos copied at once at intake and when a working folder is filled again.
constexpr int COPY_THREADS = 4;

QString qpath(const fs::path& path)
{
    return QString::fromStdString(core::files::to_utf8(path));
}
QString qname(const fs::path& path)
{
    return QString::fromStdString(rn::name_of(path));
}
QString utf8(const std::string& text)
{
    return QString::fromStdString(text);
}

// Companion files that other systems leave on shared drives ("._IMG_1.jpg").
bool is_companion(const fs::path& path)
{
    return rn::name_of(path).rfind("._", 0) == 0;
}

bool is_regular(const fs::path& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// A regular file with a .jpg/.jpeg name (the regular-file test first).
bool is_photo_file(const fs::path& path)
{
    return is_regular(path) && rn::is_valid_photo(path);
}

bool folder_exists(const std::optional<fs::path>& folder)
{
    if (!folder)
        return false;
    std::error_code ec;
    return fs::is_directory(*folder, ec);
}

std::vector<fs::path> list_entries(const fs::path& folder)
{
    std::vector<fs::path> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        entries.push_back(entry.path());
    return entries;
}

bool stem_is_digits(const fs::path& path)
{
    const std::string stem = path.stem().string();
    return !stem.empty() && std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; });
}

QString pad(std::int64_t value, int width)
{
    return QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0'));
}

QString bool_text(bool value)
{
    return value ? QStringLiteral("True") : QStringLiteral("False");
}

// A copy error as the photographer reads it.
QString copy_error_text(const fs::path& source, const std::exception& error)
{
    if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&error))
        return QStringLiteral("Не удалось скопировать файл %1: %2")
            .arg(qname(source), QString::fromStdString(core::files::reason_text(fe->code())));
    return utf8(error.what());
}

QProgressDialog* make_progress(QWidget* parent, const QString& label, const QString& title, int maximum)
{
    auto* progress = new QProgressDialog(label, QString(), 0, maximum, parent);
    progress->setCancelButton(nullptr);
    progress->setWindowTitle(title);
    progress->setWindowModality(Qt::WindowModal);
    progress->setMinimumDuration(0);
    return progress;
}

// Moves the dialog on, repainting (and so processing events) only when the
// shown percentage changes or the end is reached.
void advance(QProgressDialog* dialog, int value)
{
    const int maximum = std::max(1, dialog->maximum());
    value = std::min(value, dialog->maximum());
    const int before = std::max(0, dialog->value());
    if (value == dialog->maximum() || value * 100 / maximum != before * 100 / maximum || dialog->value() < 0)
        dialog->setValue(value);
}

void close_progress(QProgressDialog*& progress)
{
    if (!progress)
        return;
    progress->close();
    progress->deleteLater();
    progress = nullptr;
}

} // namespace

// ---------------------------------------------------------------- keys

namespace rename_keys {

std::optional<PhysicalKeys> physical_keys_for(const QString& platform)
{
    // X11 and Wayland report XKB keycodes: the evdev code + 8 (KEY_Z 44,
    // KEY_X 45, KEY_Q 16, KEY_O 24).
    if (platform == QStringLiteral("xcb") || platform.startsWith(QStringLiteral("wayland")))
        return PhysicalKeys{52, 53, 24, 32, false};
    if (platform == QStringLiteral("windows"))
        return PhysicalKeys{44, 45, 16, 24, false};
    // kVK_ANSI_Z, kVK_ANSI_X, kVK_ANSI_Q, kVK_ANSI_O.
    if (platform == QStringLiteral("cocoa"))
        return PhysicalKeys{0x06, 0x07, 0x0C, 0x1F, true};
    return std::nullopt;
}

Action action_for(int key, quint32 native_scan, quint32 native_virtual, const QString& text, const QString& platform)
{
    if (key == Qt::Key_Space)
        return Action::Cover;
    if (const std::optional<PhysicalKeys> keys = physical_keys_for(platform)) {
        const quint32 code = keys->virtual_key ? native_virtual : native_scan;
        if (code != 0) {
            if (code == keys->z)
                return Action::Spread;
            if (code == keys->x)
                return Action::Undo;
            if (code == keys->q)
                return Action::General;
            if (code == keys->o)
                return Action::Duplicate;
            return Action::None;
        }
    }
    switch (key) {
    case Qt::Key_Z:
        return Action::Spread;
    case Qt::Key_X:
        return Action::Undo;
    case Qt::Key_Q:
        return Action::General;
    case Qt::Key_O:
        return Action::Duplicate;
    default:
        break;
    }
    const QString letter = text.toLower();
    if (letter == QStringLiteral("z") || letter == QStringLiteral("я"))
        return Action::Spread;
    if (letter == QStringLiteral("x") || letter == QStringLiteral("ч"))
        return Action::Undo;
    if (letter == QStringLiteral("q") || letter == QStringLiteral("й"))
        return Action::General;
    if (letter == QStringLiteral("o") || letter == QStringLiteral("щ"))
        return Action::Duplicate;
    return Action::None;
}

} // namespace rename_keys

// ---------------------------------------------------------------- services

RenameTabServices default_rename_tab_services()
{
    RenameTabServices services;
    services.load_photo_prices = [] { core::photo_prices::load_photo_prices(); };
    return services;
}

RenameTabServices& rename_tab_services()
{
    static RenameTabServices services = default_rename_tab_services();
    return services;
}

// ---------------------------------------------------------------- construction

RenameTab::RenameTab(QWidget* parent) : BaseTab(parent)
{
    _setup_tab();
    ui = std::make_unique<TabUI>(this);

    _save_timer = new QTimer(this);
    _save_timer->setSingleShot(true);
    _save_timer->setInterval(0);
    connect(_save_timer, &QTimer::timeout, this, [this] {
        if (_save_pending)
            _guarded("session", [&] { _save(); });
    });

    const auto add_shortcut = [this](const QKeySequence& sequence, std::function<void()> action) {
        auto* shortcut = new QShortcut(sequence, this);
        connect(shortcut, &QShortcut::activated, this, [this, action] { _guarded("shortcut", action); });
    };
    add_shortcut(QKeySequence(Qt::Key_Left), [this] { _move(-1); });
    add_shortcut(QKeySequence(Qt::Key_Right), [this] { _move(1); });
    add_shortcut(QKeySequence(Qt::Key_Up), [this] { _move(-1); });
    add_shortcut(QKeySequence(Qt::Key_Down), [this] { _move(1); });
    add_shortcut(QKeySequence(QStringLiteral("Ctrl+S")), [this] { _save(); });
    add_shortcut(QKeySequence(QStringLiteral("Ctrl+Return")), [this] { _finish(); });

    _reset_to_idle();
}

RenameTab::~RenameTab() = default;

template <class F> void RenameTab::_guarded(const char* tag, F&& body)
{
    guarded_box(this, tag, QStringLiteral("Ошибка"), std::forward<F>(body));
}

QString RenameTab::_plural(std::int64_t n, const QString& one, const QString& few, const QString& many)
{
    return utf8(core::formatters::plural(core::Json(n), one.toStdString(), few.toStdString(), many.toStdString()));
}

void RenameTab::_reset_to_idle()
{
    _save_pending = false;
    _save_timer->stop();
    mode = QStringLiteral("idle");
    _add_mode = false;
    source_folder.reset();
    _selected_files = {};
    _chosen_files = {};
    target_folder.reset();
    _batch_id.reset();
    state = rn::RenameState();
    finished = false;
    prepared = false;
    next_row = 0;
    model->set_items({});
    _preview_source = QPixmap();
    preview->clear();
    preview->setText(QStringLiteral("Превью"));
    if (stats_label) {
        stats_label->hide();
        stats_label->setText(QString());
    }
    ui->apply_idle();
    _sort_mode = QStringLiteral("book");
}

// ---------------------------------------------------------------- hooks

void RenameTab::_build_idle_content(QVBoxLayout* idle_layout)
{
    idle_layout->addStretch(13);
    auto* title = new QLabel(QStringLiteral("Фотокниги"));
    style::apply_label_class(title, QStringLiteral("title"));
    title->setAlignment(Qt::AlignCenter);
    idle_layout->addWidget(title);
    auto* hint_label = new QLabel(QStringLiteral("Выберите файлы для загрузки."));
    style::apply_label_class(hint_label, QStringLiteral("hint"));
    hint_label->setAlignment(Qt::AlignCenter);
    idle_layout->addWidget(hint_label);
    idle_layout->addSpacing(16);

    idle_icon = new FolderPulseButton(0);
    idle_icon->setFixedSize(110, 110);
    idle_icon->setIcon(icons::load_icon(QStringLiteral("folder_thin"), 96, QStringLiteral("#1473e6")));
    idle_icon->setIconSize(QSize(96, 96));
    idle_icon->setCursor(Qt::PointingHandCursor);
    idle_icon->setProperty("class", QStringLiteral("folderButton"));
    connect(idle_icon, &FolderPulseButton::clicked, this, [this] { _guarded("intake", [&] { _on_open_folder(); }); });
    idle_layout->addWidget(idle_icon, 0, Qt::AlignCenter);

    auto* spacer = new QWidget();
    spacer->setFixedHeight(24);
    idle_layout->addWidget(spacer);
    idle_layout->addStretch(10);
}

void RenameTab::_build_options_zone()
{
    stats_label = new QLabel();
    stats_label->setWordWrap(true);
    stats_label->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    style::apply_label_class(stats_label, QStringLiteral("stats"));
    stats_label->hide();
    zone_calc_layout->addWidget(stats_label);
}

void RenameTab::_build_floating_buttons()
{
    struct Row {
        QPushButton** field;
        const char* name;
        const char* text;
        QIcon (*icon)();
        const char* tooltip;
        const char* cls;
        void (RenameTab::*slot)();
        bool hidden;
    };
    const Row rows[] = {
        {&btn_sort, "btn_sort", "  ⇅ Сортировка", nullptr, nullptr, "secondary", &RenameTab::_on_sort_clicked, true},
        {&btn_rename, "btn_rename", "  Имя", &icons::icon_edit_white, "Переименовать", "primary",
         &RenameTab::_on_rename_clicked, false},
        {&btn_finish, "btn_finish", "  Проверить", &icons::icon_check_white, "Просмотреть и проверить", "primary",
         &RenameTab::_finish, true},
        {&btn_send, "btn_send", "  Печать", &icons::icon_send_white, "Отправить в печать", "primary",
         &RenameTab::_send_to_print, true},
        {&btn_add, "btn_add", "  ➕ Добавить", nullptr, "Добавить в заказ", "primary", &RenameTab::_on_add_to_order,
         true},
        {&btn_repeat, "btn_repeat", "  Заново", &icons::icon_rotate_dim, "Начать заново", "tertiary",
         &RenameTab::_restart, true},
        {&btn_back, "btn_back", "  ←", nullptr, "Назад", "tertiary", &RenameTab::_on_back, true},
    };
    for (const Row& row : rows) {
        auto* button = new QPushButton(QString::fromUtf8(row.text));
        button->setObjectName(QString::fromLatin1(row.name));
        if (row.icon)
            button->setIcon(row.icon());
        if (row.tooltip)
            button->setToolTip(QString::fromUtf8(row.tooltip));
        style::apply_button_class(button, QString::fromLatin1(row.cls));
        const auto slot = row.slot;
        const char* tag = row.name;
        connect(button, &QPushButton::clicked, this, [this, slot, tag] { _guarded(tag, [&] { (this->*slot)(); }); });
        if (row.hidden)
            button->hide();
        floating_bar->addWidget(button);
        *row.field = button;
    }
    floating_bar->add_handle();
}

QString RenameTab::_build_hint_text()
{
    return QStringLiteral(
        "<div style='line-height: 1.6; font-size: 11pt;'><b>Пробел</b> &nbsp;&mdash;&nbsp; обложка<br><b>Z</b> "
        "&nbsp;&mdash;&nbsp; разворот<br><b>Q</b> &nbsp;&mdash;&nbsp; общий / виньетка<br><b>O</b> "
        "&nbsp;&mdash;&nbsp; размножить обложку<br><b>X</b> &nbsp;&mdash;&nbsp; откат</div>");
}

void RenameTab::_on_clone_signal(int book_num)
{
    _guarded("clone", [&] { _on_clone_book(book_num); });
}

// ---------------------------------------------------------------- intake

void RenameTab::_on_open_folder()
{
    if (_add_source_tab == this) {
        if (folder_exists(target_folder)) {
            try {
                rn::clear_target_folder(*target_folder);
            } catch (const std::exception& e) {
                core::log_line("intake", std::string("old working folder not removed: ") + e.what());
            }
            _clear_session();
        }
        _add_source_tab = nullptr;
    }

    RenameTabServices& services = rename_tab_services();
    if (services.load_prices)
        services.load_prices(true);
    if (services.load_photo_prices)
        services.load_photo_prices();

    const QStringList chosen =
        prompt::open_file_names(this, QStringLiteral("Выберите файлы для работы"), utf8(core::settings::get_last_dir()),
                                QStringLiteral("Изображения (*.jpg *.jpeg)"));
    if (chosen.isEmpty())
        return;

    std::vector<fs::path> paths;
    std::set<fs::path> parents;
    for (const QString& text : chosen) {
        fs::path path = core::files::from_utf8(text.toStdString());
        parents.insert(path.parent_path());
        if (!is_companion(path))
            paths.push_back(std::move(path));
    }
    if (parents.size() > 1) {
        prompt::warning(this, QStringLiteral("Разные папки"),
                        QStringLiteral("Все выбранные файлы должны быть из одной папки."));
        return;
    }

    _clear_session();
    _batch_id = QUuid::createUuid().toString(QUuid::WithoutBraces);

    const fs::path folder = *parents.begin();
    const std::string folder_text = core::files::to_utf8(folder);
    core::settings::set_last_dir(folder_text);
    core::settings::set_last_drive(folder_text.substr(0, 2));
    source_folder = folder;

    target_folder = core::order_folder::reset_work_books_folder();
    state = rn::RenameState();
    finished = false;
    prepared = false;

    _selected_files = paths;
    _chosen_files = paths;

    std::vector<fs::path> to_copy;
    for (const fs::path& path : _selected_files) {
        if (is_photo_file(path))
            to_copy.push_back(path);
    }
    if (!to_copy.empty()) {
        QProgressDialog* copying = make_progress(this, QStringLiteral("Копирование фотографий..."),
                                                 QStringLiteral("Загрузка"), static_cast<int>(to_copy.size()));
        try {
            _copy_into_target(to_copy, copying, 0);
        } catch (const std::exception& e) {
            close_progress(copying);
            prompt::critical(this, QStringLiteral("Ошибка"), exception_text(std::current_exception()));
            _reset_to_idle();
            return;
        }
        close_progress(copying);
    }

    const auto [ok, problems] = _scan_filenames(_selected_files);
    if (ok) {
        _load_files_from_folder(*target_folder);
        _setup_prepared_view_mode();
        return;
    }

    QString text = QStringLiteral("Обнаружены проблемы:\n\n");
    for (int i = 0; i < std::min<int>(5, static_cast<int>(problems.size())); ++i)
        text += QStringLiteral("• ") + problems[i] + QStringLiteral("\n");
    if (problems.size() > 5)
        text += QStringLiteral("• ... и ещё %1\n").arg(problems.size() - 5);
    text += QStringLiteral("\nДля продолжения необходима подготовка.");
    if (!prompt::ask_yes_no(this, QStringLiteral("Требуется подготовка"), text)) {
        _reset_to_idle();
        return;
    }
    _prepare_folder(true, true);
    prepared = true;
    _load_files_from_folder(*target_folder);
    _setup_view_mode();
}

// Copies the photos into the working folder under their own names (metadata
// kept), a few at a time on a private pool while the interface thread moves
// the progress dialog on from `offset`. A name already copied in this call is
// skipped. The first error stops further copies and is thrown with a Russian
// text once the running ones have ended; the copies made before it stay.
bool RenameTab::_copy_into_target(const std::vector<fs::path>& files, QProgressDialog* dialog, int offset)
{
    struct Job {
        fs::path source;
        fs::path target;
    };
    std::vector<Job> jobs;
    std::set<std::string> names;
    for (const fs::path& source : files) {
        if (names.insert(rn::name_of(source)).second)
            jobs.push_back({source, *target_folder / source.filename()});
    }
    std::atomic<int> done{0};
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    QString error;
    const auto copy_one = [&](const Job& job) {
        if (!failed.load()) {
            try {
                core::files::copy_file_preserving(job.source, job.target);
            } catch (const std::exception& e) {
                const QString text = copy_error_text(job.source, e);
                std::lock_guard lock(error_mutex);
                if (!failed.exchange(true))
                    error = text;
            }
        }
        done.fetch_add(1);
    };

    QThreadPool pool;
    pool.setMaxThreadCount(std::clamp(QThread::idealThreadCount(), 1, COPY_THREADS));
    QFutureWatcher<void> watcher;
    QEventLoop loop;
    connect(&watcher, &QFutureWatcher<void>::finished, &loop, &QEventLoop::quit);
    QTimer tick;
    tick.setInterval(50);
    connect(&tick, &QTimer::timeout, &loop, [&] {
        if (dialog)
            advance(dialog, offset + done.load());
    });
    watcher.setFuture(QtConcurrent::map(&pool, jobs, copy_one));
    tick.start();
    if (!watcher.isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    watcher.waitForFinished();
    tick.stop();
    if (dialog)
        advance(dialog, offset + static_cast<int>(files.size()));
    if (failed.load())
        throw std::runtime_error(error.toStdString());
    return true;
}

void RenameTab::_setup_view_mode()
{
    mode = QStringLiteral("view");
    ui->apply_view();
}

void RenameTab::_setup_prepared_view_mode()
{
    mode = QStringLiteral("prepared_view");
    idle_widget->hide();
    view->show();
    right_frame->show();
    floating_bar->show();
    floating_bar->raise();
    floating_bar->set_default_position();
    QApplication::processEvents();
    _rebuild_view();
    QTimer::singleShot(0, this, [this] { _guarded("view", [&] { _rebuild_view(); }); });
    prepared = true;
    finished = false;
    _save();
    ui->apply_prepared_view();
    _fill_options_combos();
    _update_live_calc();
}

// ---------------------------------------------------------------- name check

bool RenameTab::_has_prepared_files(const std::optional<fs::path>& folder)
{
    if (!folder_exists(folder))
        return false;
    for (const fs::directory_entry& entry : fs::directory_iterator(*folder)) {
        const fs::path& path = entry.path();
        if (is_photo_file(path) && stem_is_digits(path))
            return true;
    }
    return false;
}

std::pair<bool, QStringList> RenameTab::_scan_filenames(const std::vector<fs::path>& files) const
{
    QStringList problems;
    QStringList wrong;
    for (const fs::path& path : files) {
        if (!rn::match_renamed(rn::name_of(path)))
            wrong << qname(path);
    }
    if (!wrong.isEmpty()) {
        QString preview_text = QStringList(wrong.mid(0, 3)).join(QStringLiteral(", "));
        if (wrong.size() > 3)
            preview_text += QStringLiteral(" и ещё %1").arg(wrong.size() - 3);
        problems << QStringLiteral("%1 файлов с неверными именами: ").arg(wrong.size()) + preview_text;
    }

    std::set<int> covers;
    std::map<int, std::set<int>> spreads;
    for (const fs::path& path : files) {
        const auto match = rn::match_renamed(rn::name_of(path));
        if (!match || match->book == 0)
            continue;
        if (match->spread == 0)
            covers.insert(match->book);
        else
            spreads[match->book].insert(match->spread);
    }
    std::set<int> books = covers;
    for (const auto& [book, pages] : spreads)
        books.insert(book);
    for (int book : books) {
        const bool has_cover = covers.count(book) > 0;
        const bool has_spreads = spreads.count(book) > 0;
        if (!has_cover)
            problems << QStringLiteral("Книга ") + pad(book, 3) + QStringLiteral(": развороты без обложки");
        else if (!has_spreads)
            problems << QStringLiteral("Книга ") + pad(book, 3) + QStringLiteral(": обложка без разворотов");
    }
    for (const auto& [book, pages] : spreads) {
        const int highest = *pages.rbegin();
        for (int i = 1; i <= highest; ++i) {
            if (!pages.count(i))
                problems << QStringLiteral("Книга ") + pad(book, 3) + QStringLiteral(": пропущен разворот ") +
                                pad(i, 2);
        }
    }
    return {problems.isEmpty(), problems};
}

// ---------------------------------------------------------------- preparing

std::vector<fs::path> RenameTab::_valid_photos_in(const fs::path& folder) const
{
    std::vector<fs::path> photos;
    for (const fs::path& path : list_entries(folder)) {
        if (is_photo_file(path) && !is_companion(path))
            photos.push_back(path);
    }
    return photos;
}

void RenameTab::_drop_loader()
{
    close_progress(progress);
    _release_loader();
}

bool RenameTab::_prepare_folder(bool auto_, bool silent)
{
    if (!source_folder) {
        prompt::warning(this, QStringLiteral("Нет папки"), QStringLiteral("Сначала выберите папку с исходниками."));
        return false;
    }
    std::vector<fs::path> files;
    if (!_selected_files.empty()) {
        for (const fs::path& path : _selected_files) {
            if (is_photo_file(path))
                files.push_back(path);
        }
    } else {
        files = _valid_photos_in(*source_folder);
    }
    if (files.empty()) {
        // The listed photos were working copies that have gone with their
        // folder: the photographer's own picks stand in for them.
        for (const fs::path& path : _chosen_files) {
            if (is_photo_file(path))
                files.push_back(path);
        }
    }
    if (files.empty()) {
        prompt::information(this, QStringLiteral("Пусто"), QStringLiteral("Нет JPG/JPEG файлов для работы."));
        return false;
    }

    std::uint64_t new_size = 0;
    for (const fs::path& path : files) {
        std::error_code ec;
        if (is_photo_file(path)) {
            const auto size = fs::file_size(path, ec);
            if (!ec)
                new_size += size;
        }
    }
    const core::order_folder::SizeCheck check = core::order_folder::check_order_size_limit(new_size);
    if (!check.ok) {
        prompt::warning(this, QStringLiteral("Лимит заказа"),
                        QStringLiteral("Партия превысит лимит ") + QString::number(check.max_size / GIB, 'f', 1) +
                            QStringLiteral(" ГБ.\n\nТекущий заказ: ") +
                            QString::number(check.current_size / GIB, 'f', 2) + QStringLiteral(" ГБ\nНовая партия: ") +
                            QString::number(new_size / GIB, 'f', 2) +
                            QStringLiteral(" ГБ\n\nОтправьте текущий заказ и создайте новый."));
        return false;
    }

    if (!target_folder)
        target_folder = core::order_folder::get_work_books_folder();
    const fs::path target = *target_folder;
    if (!auto_) {
        const QString question =
            QStringLiteral("Все файлы из исходной папки (%1 шт.) будут скопированы в ").arg(files.size()) +
            qname(target) + QStringLiteral(" и переименованы в 1, 2, 3, ...\n\nПродолжить?");
        if (!prompt::ask_yes_no(this, QStringLiteral("Подготовить папку?"), question))
            return false;
    }

    _drop_loader();
    model->set_items({});
    preview->clear();
    QApplication::processEvents();

    // A working folder that is missing or holds no photo is filled with the
    // chosen photos first; the files already in it are never replaced.
    bool refill = !folder_exists(target);
    if (!refill) {
        try {
            refill = _valid_photos_in(target).empty();
        } catch (const fs::filesystem_error&) {
            refill = false;
        }
    }
    const int copy_steps = refill ? static_cast<int>(files.size()) : 0;
    QProgressDialog* dialog = make_progress(this, QStringLiteral("Подготовка папки..."), QStringLiteral("Подготовка"),
                                            copy_steps + static_cast<int>(files.size()));
    int count = 0;
    try {
        if (refill) {
            fs::create_directories(target);
            _copy_into_target(files, dialog, 0);
        }
        count = rn::prepare_folder(target, [dialog, copy_steps](int done, int) { advance(dialog, copy_steps + done); });
    } catch (const std::exception& e) {
        close_progress(dialog);
        prompt::critical(this, QStringLiteral("Ошибка"), exception_text(std::current_exception()));
        return false;
    }
    close_progress(dialog);

    state = rn::RenameState();
    finished = false;
    prepared = true;
    _clear_session();
    _save();

    if (count > 0) {
        try {
            std::vector<fs::path> renumbered = _valid_photos_in(target);
            std::stable_sort(renumbered.begin(), renumbered.end(), [](const fs::path& a, const fs::path& b) {
                return rn::natural_less(rn::name_of(a), rn::name_of(b));
            });
            _selected_files = std::move(renumbered);
        } catch (const fs::filesystem_error& e) {
            core::log_line("prepare", std::string("renumbered photos not listed: ") + e.what());
        }
    }
    if (!silent)
        prompt::information(this, QStringLiteral("Готово"), QStringLiteral("Подготовлено файлов: %1.").arg(count));
    _rebuild_view();
    return true;
}

// ---------------------------------------------------------------- rename mode

bool RenameTab::_setup_rename_mode(const fs::path& source)
{
    const QString previous_mode = mode;
    const std::optional<fs::path> previous_source = source_folder;
    const std::optional<fs::path> previous_target = target_folder;
    const bool previous_prepared = prepared;
    const auto cancel = [&] {
        mode = previous_mode;
        source_folder = previous_source;
        target_folder = previous_target;
        prepared = previous_prepared;
        return false;
    };

    mode = QStringLiteral("rename");
    source_folder = source;
    if (!target_folder)
        target_folder = core::order_folder::get_work_books_folder();
    const fs::path target = *target_folder;
    prepared = false;

    RenameTabServices& services = rename_tab_services();
    if (services.load_prices)
        services.load_prices(false);
    if (services.load_photo_prices)
        services.load_photo_prices();

    if (folder_exists(target) && rn::target_has_renamed_files(target)) {
        const QString question =
            QStringLiteral("В целевой папке ") + qname(target) + QStringLiteral(" уже есть файлы.\n\nНачать заново?");
        if (!prompt::ask_yes_no(this, QStringLiteral("Уже переименовано"), question))
            return cancel();
        try {
            rn::clear_target_folder(target);
        } catch (const std::exception& e) {
            prompt::critical(this, QStringLiteral("Ошибка"),
                             QStringLiteral("Не удалось удалить папку: ") + exception_text(std::current_exception()));
            return cancel();
        }
        _clear_session();
    }
    std::error_code ec;
    fs::create_directory(target, ec);
    if (ec) {
        prompt::critical(
            this, QStringLiteral("Ошибка"),
            QStringLiteral("Не удалось создать папку %1: %2").arg(qname(target), QString::fromLocal8Bit(ec.message())));
        return cancel();
    }

    bool resumed = false;
    if (const std::optional<core::Json> record = core::session::load_session();
        record && record->is_object() && folder_exists(target)) {
        const core::Json& stored_target = core::values::member(*record, "target_folder");
        if (stored_target.is_string() && stored_target.get<std::string>() == core::files::to_utf8(target)) {
            try {
                const core::Json& stored_state = core::values::member(*record, "state");
                state = rn::RenameState::from_dict(stored_state.is_null() ? core::Json::object() : stored_state);
                finished = core::values::truthy(core::values::member(*record, "finished"));
                prepared = core::values::truthy(core::values::member(*record, "prepared"));
                const core::Json& batch = core::values::member(*record, "batch_id");
                if (batch.is_string() && !batch.get<std::string>().empty())
                    _batch_id = utf8(batch.get<std::string>());
                else
                    _ensure_batch_id();
                resumed = true;
            } catch (const rn::RenameError& e) {
                core::log_line("RENAME", std::string("stored session not resumed: ") + e.what());
            }
        }
    }
    if (!resumed) {
        state = rn::RenameState();
        finished = false;
        prepared = false;
    }

    _rebuild_view();
    ui->apply_rename();
    _sort_mode = QStringLiteral("book");
    return true;
}

void RenameTab::keyPressEvent(QKeyEvent* event)
{
    using rename_keys::Action;
    const QString platform = key_platform_override.isEmpty() ? QGuiApplication::platformName() : key_platform_override;
    const Action action = rename_keys::action_for(event->key(), event->nativeScanCode(), event->nativeVirtualKey(),
                                                  event->text(), platform);
    if (action == Action::None) {
        BaseTab::keyPressEvent(event);
        return;
    }
    event->accept();
    if (action != Action::Undo && mode != QStringLiteral("rename"))
        return;
    _guarded("keys", [&] {
        switch (action) {
        case Action::Cover:
            _on_cover();
            break;
        case Action::Spread:
            _on_spread();
            break;
        case Action::General:
            _on_general();
            break;
        case Action::Duplicate:
            _on_duplicate_cover();
            break;
        case Action::Undo:
            _on_undo();
            break;
        case Action::None:
            break;
        }
    });
}

// ---------------------------------------------------------------- rename actions

void RenameTab::_on_cover()
{
    core::log_line("COVER", ("mode=" + mode + ", focus=" + bool_text(view->hasFocus())).toStdString());
    if (mode != QStringLiteral("rename"))
        return;
    _do_rename(
        [](rn::RenameState& s, const fs::path& src, const fs::path& tgt) { return rn::rename_cover(s, src, tgt); });
}

void RenameTab::_on_spread()
{
    if (mode != QStringLiteral("rename"))
        return;
    _do_rename(
        [](rn::RenameState& s, const fs::path& src, const fs::path& tgt) { return rn::rename_spread(s, src, tgt); });
}

void RenameTab::_do_rename(const std::function<fs::path(rn::RenameState&, const fs::path&, const fs::path&)>& func)
{
    if (!_rename_current(func, true))
        return;
    view->setFocus();
    view->activateWindow();
    view->raise();
    view->setFocus();
    core::log_line("RENAME", ("Focus restored: " + bool_text(view->hasFocus())).toStdString());
}

bool RenameTab::_rename_current(const std::function<fs::path(rn::RenameState&, const fs::path&, const fs::path&)>& func,
                                bool log_step)
{
    const QModelIndex index = view->currentIndex();
    if (!index.isValid() || index.data(ROLE_KIND).toString() != KIND_FILE)
        return false;
    const fs::path source = core::files::from_utf8(index.data(ROLE_PATH).toString().toStdString());
    if (index.data(ROLE_IS_RENAMED).toBool()) {
        prompt::information(this, QStringLiteral("Уже переименован"), QStringLiteral("Этот файл уже переименован."));
        _select_row(next_row);
        return false;
    }
    if (!is_regular(source)) {
        prompt::warning(this, QStringLiteral("Файл не найден"),
                        QStringLiteral("Исходный файл ") + qname(source) + QStringLiteral(" не найден."));
        return false;
    }
    fs::path created;
    try {
        created = func(state, source, *target_folder);
    } catch (const rn::ConflictError& e) {
        prompt::warning(
            this, QStringLiteral("Конфликт имён"),
            QStringLiteral("Файл ") + qname(e.path) +
                QStringLiteral(" уже существует в целевой папке.\nУдалите его вручную и попробуйте снова."));
        return false;
    } catch (const rn::RenameError& e) {
        prompt::warning(this, QStringLiteral("Ошибка"), utf8(e.what()));
        return false;
    }
    model->mark_renamed(index.row(), qname(created), qpath(created));
    finished = false;
    _save_soon();
    if (log_step)
        core::log_line("RENAME", "Renamed " + rn::name_of(source) + " -> " + rn::name_of(created));
    _move(1);
    return true;
}

void RenameTab::_on_general()
{
    if (mode != QStringLiteral("rename"))
        return;
    const std::optional<int> position = prompt::get_int(
        this, prompt::IntRequest{QStringLiteral("Общий разворот / виньетка"),
                                 QStringLiteral("Позиция общая (1–99) или 0 для виньетки end:"), 1, 0, 99, 1});
    if (!position)
        return;
    const int pos = *position;
    _rename_current(
        [pos](rn::RenameState& s, const fs::path& src, const fs::path& tgt) {
            return pos == 0 ? rn::rename_end(s, src, tgt) : rn::rename_general(s, src, tgt, pos);
        },
        false);
}

// ---------------------------------------------------------------- duplication and undo

void RenameTab::_on_duplicate_cover()
{
    if (mode != QStringLiteral("rename"))
        return;
    if (state.book_counter > 0) {
        prompt::warning(
            this, QStringLiteral("Нельзя размножить"),
            QStringLiteral("В сессии уже %1 ").arg(state.book_counter) +
                _plural(state.book_counter, QStringLiteral("книга"), QStringLiteral("книги"), QStringLiteral("книг")) +
                QStringLiteral(".\n\nРазмножение обложки возможно только до начала переименования.\n\n"
                               "Нажмите «Повторить», чтобы сбросить сессию и начать заново."));
        return;
    }
    const QModelIndex index = view->currentIndex();
    if (!index.isValid()) {
        prompt::information(this, QStringLiteral("Нет выбора"),
                            QStringLiteral("Выберите файл обложки для размножения."));
        return;
    }
    if (index.data(ROLE_KIND).toString() != KIND_FILE)
        return;
    const fs::path source = core::files::from_utf8(index.data(ROLE_PATH).toString().toStdString());
    if (index.data(ROLE_IS_RENAMED).toBool()) {
        prompt::information(this, QStringLiteral("Уже переименован"),
                            QStringLiteral("Этот файл уже переименован. Выберите исходную обложку."));
        return;
    }
    if (!is_regular(source)) {
        prompt::warning(this, QStringLiteral("Файл не найден"),
                        QStringLiteral("Исходный файл ") + qname(source) + QStringLiteral(" не найден."));
        return;
    }
    const std::vector<fs::path> existing = rn::find_existing_copies(target_folder);
    if (!existing.empty()) {
        prompt::warning(this, QStringLiteral("Размножение уже есть"),
                        QStringLiteral("В папке уже есть %1 копий обложки.\n\nОткатите их (клавиша X) или завершите "
                                       "работу с ними.")
                            .arg(existing.size()));
        return;
    }
    const std::optional<int> count =
        prompt::get_int(this, prompt::IntRequest{QStringLiteral("Размножить обложку"),
                                                 QStringLiteral("Сколько книг в тираже? (2–99):"), 2, 2, 99, 1});
    if (!count)
        return;
    if (*count < 2) {
        prompt::warning(this, QStringLiteral("Ошибка"), QStringLiteral("Минимум 2 книги."));
        return;
    }
    std::vector<fs::path> copies;
    try {
        copies = rn::duplicate_cover(state, source, *target_folder, *count);
    } catch (const rn::ConflictError& e) {
        prompt::warning(
            this, QStringLiteral("Конфликт имён"),
            QStringLiteral("Файл ") + qname(e.path) +
                QStringLiteral(" уже существует в целевой папке.\nУдалите его вручную и попробуйте снова."));
        return;
    } catch (const rn::RenameError& e) {
        prompt::warning(this, QStringLiteral("Ошибка"), utf8(e.what()));
        return;
    }
    const QString suffix = utf8(rn::lower_text(rn::suffix_of(rn::name_of(source))));
    const int n = static_cast<int>(copies.size());
    prompt::information(this, QStringLiteral("Готово"),
                        QStringLiteral("Создано %1 копий обложки: copy1%2 ... copy%1%2\n\nТеперь переименуйте их как "
                                       "обложки (Пробел) и добавьте развороты (Z).")
                            .arg(n)
                            .arg(suffix));
    finished = false;
    _save();
    _rebuild_view();
}

void RenameTab::_on_undo()
{
    if (_undo_last_clone())
        return;
    if (mode != QStringLiteral("rename"))
        return;
    if (!state.cover_duplicates.empty()) {
        const QString question =
            QStringLiteral("Будет удалено %1 копий обложки.\n\nПродолжить?").arg(state.cover_duplicates.size());
        if (!prompt::ask_yes_no(this, QStringLiteral("Откатить размножение?"), question))
            return;
        const int removed = rn::remove_cover_duplicates(state);
        prompt::information(this, QStringLiteral("Откачено"), QStringLiteral("Удалено копий: %1.").arg(removed));
        finished = false;
        _save();
        _rebuild_view();
        _show_stats_from_current();
        _update_live_calc();
        return;
    }
    if (state.history.empty())
        return;
    const rn::HistoryEntry& newest = state.history.back();
    if (!newest.first || !newest.second || newest.is_duplicate_marker()) {
        state.history.pop_back();
        return;
    }
    const QString undone_name = qname(*newest.second);
    std::optional<fs::path> restored;
    try {
        restored = rn::undo_last(state);
    } catch (const rn::RenameError& e) {
        prompt::warning(this, QStringLiteral("Ошибка"), utf8(e.what()));
        return;
    }
    if (!restored)
        return;
    const QString restored_name = qname(*restored);
    const QList<TileItem>& items = model->items();
    int found = -1;
    for (const QString& wanted : {undone_name, restored_name}) {
        for (int row = 0; row < items.size() && found < 0; ++row) {
            if (items[row].kind.value_or(QString()) == KIND_FILE && items[row].name.value_or(QString()) == wanted)
                found = row;
        }
        if (found >= 0)
            break;
    }
    if (found >= 0) {
        model->mark_renamed(found, restored_name, qpath(*restored));
        model->unmark_renamed(found);
        next_row = found;
        _select_row(found);
    }
    finished = false;
    _save_soon();
}

// ---------------------------------------------------------------- cloning

void RenameTab::_on_clone_book(int book_num)
{
    if (!folder_exists(target_folder))
        return;
    const fs::path target = *target_folder;
    const std::vector<fs::path> entries = list_entries(target);
    int highest = 0;
    for (const fs::path& path : entries) {
        if (!is_photo_file(path))
            continue;
        if (const auto match = rn::match_renamed(rn::name_of(path)))
            highest = std::max(highest, match->book);
    }
    const int new_book = highest + 1;
    if (new_book > 999) {
        prompt::warning(this, QStringLiteral("Клонирование невозможно"),
                        QStringLiteral("В тираже уже есть книга 999: у новой книги не может быть номера больше 999."));
        return;
    }
    core::Json created = core::Json::array();
    for (const fs::path& path : entries) {
        if (!is_photo_file(path))
            continue;
        const std::string name = rn::name_of(path);
        const auto match = rn::match_renamed(name);
        if (!match || match->book != book_num)
            continue;
        const fs::path copy = target / (pad(new_book, 3) + QStringLiteral("-") + pad(match->spread, 2) +
                                        utf8(rn::lower_text(rn::suffix_of(name))))
                                           .toStdString();
        try {
            std::error_code ec;
            if (fs::is_regular_file(fs::symlink_status(copy, ec)))
                fs::remove(copy);
            core::files::copy_file_preserving(path, copy);
            created.push_back(core::files::to_utf8(copy));
        } catch (const std::exception& e) {
            core::log_line("clone", "not copied: " + name + ": " + e.what());
        }
    }
    state.cloned_books.push_back(core::Json{{"source_book", book_num}, {"new_book", new_book}, {"files", created}});
    state.book_counter = new_book;
    _save();
    _rebuild_view();
    _show_stats_from_current();
    _update_live_calc();
}

bool RenameTab::_undo_last_clone()
{
    if (!state.cloned_books.is_array() || state.cloned_books.empty())
        return false;
    const core::Json record = state.cloned_books.back();
    state.cloned_books.erase(state.cloned_books.end() - 1);
    const core::Json& stored_files = core::values::member(record, "files");
    if (stored_files.is_array()) {
        for (const core::Json& entry : stored_files) {
            if (!entry.is_string())
                continue;
            const fs::path path = core::files::from_utf8(entry.get<std::string>());
            // Only a clone file of the working area is ever deleted.
            if (!core::files::is_regular_file_inside(path, rn::work_area()))
                continue;
            std::error_code ec;
            fs::remove(path, ec);
            if (ec)
                core::log_line("clone", "not deleted: " + rn::name_of(path) + ": " + ec.message());
        }
    }
    const std::int64_t new_book = core::values::to_int_or(core::values::member(record, "new_book"), 0);
    if (new_book > 0)
        state.book_counter = new_book - 1;
    _save();
    _rebuild_view();
    _show_stats_from_current();
    _update_live_calc();
    return true;
}

// ---------------------------------------------------------------- finishing

std::vector<fs::path> RenameTab::_leftovers() const
{
    std::vector<fs::path> leftovers;
    if (!folder_exists(target_folder))
        return leftovers;
    for (const fs::path& path : list_entries(*target_folder)) {
        if (!is_photo_file(path))
            continue;
        const std::string name = rn::name_of(path);
        if (rn::match_renamed(name) || rn::match_general(name) || rn::match_end(name) || rn::match_book_end(name))
            continue;
        leftovers.push_back(path);
    }
    return leftovers;
}

void RenameTab::_cleanup_target_folder()
{
    if (!folder_exists(target_folder))
        return;
    int removed = 0;
    for (const fs::path& path : _leftovers()) {
        std::error_code ec;
        if (fs::remove(path, ec) && !ec)
            ++removed;
    }
    if (removed > 0)
        core::log_line("finish", "Удалено мусорных файлов: " + std::to_string(removed));
}

void RenameTab::_after_finish()
{
    _rebuild_view();
    _show_stats_from_current();
    mode = QStringLiteral("view");
    ui->apply_view_after_finish();
    _fill_options_combos();
    _restore_options_from_manifest();
    _update_live_calc();
}

void RenameTab::_finish()
{
    if (mode != QStringLiteral("rename") || !target_folder)
        return;
    if (state.book_counter == 0) {
        prompt::warning(this, QStringLiteral("Нечего копировать"),
                        QStringLiteral("Сначала переименуйте хотя бы одну обложку."));
        return;
    }
    // Every question comes before anything is deleted.
    // The photos that were renamed are leftovers too (their copies carry the
    // book names); only the others go unrenamed into the bin.
    std::size_t unrenamed = 0;
    for (const fs::path& path : _leftovers()) {
        if (!state.renamed_name(rn::name_of(path)))
            ++unrenamed;
    }
    if (unrenamed > 0) {
        const QString question = QStringLiteral("Вы переименовали не все файлы.\n\nНепереименованных файлов: %1.\nОни "
                                                "НЕ попадут в заказ и будут удалены.\n\nПродолжить?")
                                     .arg(unrenamed);
        if (!prompt::ask_yes_no(this, QStringLiteral("Непереименованные файлы"), question))
            return;
    }

    bool has_end = false;
    int shared = 0;
    for (const fs::path& path : list_entries(*target_folder)) {
        if (!is_photo_file(path))
            continue;
        const std::string name = rn::name_of(path);
        if (rn::match_end(name))
            has_end = true;
        else if (rn::match_general(name))
            ++shared;
    }

    if (!has_end && shared == 0) {
        prompt::information(this, QStringLiteral("Завершено"),
                            QStringLiteral("Нет общих разворотов и виньетки для копирования."));
        finished = true;
        _save();
        if (!state.cover_duplicates.empty())
            rn::remove_cover_duplicates(state);
        _cleanup_target_folder();
        _after_finish();
        return;
    }

    const std::int64_t estimate = state.book_counter * (shared + (has_end ? 1 : 0));
    if (!prompt::ask_yes_no(this, QStringLiteral("Завершить?"),
                            QStringLiteral("Будет создано копий: примерно %1.\nКопии общих файлов будут удалены.\n\n"
                                           "Продолжить?")
                                .arg(estimate)))
        return;

    QProgressDialog* dialog = make_progress(this, QStringLiteral("Копирование общих файлов..."),
                                            QStringLiteral("Завершение"), static_cast<int>(estimate));
    try {
        rn::copy_shared_to_all(*target_folder, state, [dialog](int done, int) { advance(dialog, done); });
    } catch (const rn::ConflictError& e) {
        close_progress(dialog);
        prompt::warning(this, QStringLiteral("Конфликт имён"),
                        QStringLiteral("Файл ") + qname(e.path) +
                            QStringLiteral(" уже существует.\nИсправьте конфликт и повторите."));
        return;
    } catch (const std::exception& e) {
        close_progress(dialog);
        prompt::critical(this, QStringLiteral("Ошибка"), exception_text(std::current_exception()));
        return;
    }
    close_progress(dialog);

    if (!state.cover_duplicates.empty()) {
        const int removed = rn::remove_cover_duplicates(state);
        core::log_line("finish", "Удалено копий обложек: " + std::to_string(removed));
    }
    _cleanup_target_folder();
    finished = true;
    _save();
    _after_finish();
}

// ---------------------------------------------------------------- tiles and selection

QList<TileItem> RenameTab::_build_items()
{
    if (!source_folder)
        return {};
    const int width = view->viewport()->width();
    const int columns = photo_model::columns_for_width(width);
    model->set_columns(columns);
    model->set_viewport_width(width);
    const bool copies = target_folder && !rn::find_existing_copies(target_folder).empty();
    if ((mode == QStringLiteral("prepared_view") && target_folder) || (finished && target_folder)) {
        model->set_mode(QStringLiteral("grouped"));
        return photo_model::build_grouped_items(target_folder, state, width, columns, _sort_mode);
    }
    model->set_mode(QStringLiteral("flat"));
    if ((prepared || copies) && target_folder)
        return photo_model::build_flat_items(target_folder, state);
    if (!_selected_files.empty())
        return photo_model::build_flat_items_from_files(_selected_files, state);
    return photo_model::build_flat_items(source_folder, state);
}

void RenameTab::_rebuild_view()
{
    stop_loader();
    const QList<TileItem> items = _build_items();
    model->set_items(items);
    int row = 0;
    if (state.last_renamed) {
        const QString last = qname(*state.last_renamed);
        for (int i = 0; i < items.size(); ++i) {
            if (items[i].kind.value_or(QString()) == KIND_FILE && items[i].name.value_or(QString()) == last) {
                row = i + 1 < items.size() ? i + 1 : i;
                break;
            }
        }
    }
    next_row = row;
    if (!items.isEmpty())
        _select_row(next_row);
    _start_thumbnail_loading(items);
}

void RenameTab::_on_sort_clicked()
{
    if (_sort_mode == QStringLiteral("book")) {
        _sort_mode = QStringLiteral("spreads_asc");
        btn_sort->setText(QStringLiteral("  ⇅ ↑ Развор."));
    } else if (_sort_mode == QStringLiteral("spreads_asc")) {
        _sort_mode = QStringLiteral("spreads_desc");
        btn_sort->setText(QStringLiteral("  ⇅ ↓ Развор."));
    } else {
        _sort_mode = QStringLiteral("book");
        btn_sort->setText(QStringLiteral("  ⇅ Номер"));
    }
    _rebuild_view();
}

void RenameTab::_load_files_from_folder(const fs::path& folder, const std::optional<std::vector<fs::path>>& files)
{
    stop_loader();
    model->set_items({});
    std::vector<fs::path> paths = files ? *files : list_entries(folder);
    std::vector<fs::path> photos;
    for (const fs::path& path : paths) {
        if (is_photo_file(path))
            photos.push_back(path);
    }
    std::stable_sort(photos.begin(), photos.end(), rn::sort_less);
    QList<TileItem> items;
    items.reserve(static_cast<int>(photos.size()));
    for (const fs::path& path : photos)
        items.append(TileItem::file(qpath(path), qname(path), true));
    model->set_items(items);
    _start_thumbnail_loading(items);
}

int RenameTab::_current_row() const
{
    const QModelIndex index = view->currentIndex();
    return index.isValid() ? index.row() : -1;
}

void RenameTab::_select_row(int row)
{
    const QList<TileItem>& items = model->items();
    const int n = static_cast<int>(items.size());
    if (n == 0)
        return;
    const auto is_file = [&](int r) { return items[r].kind.value_or(QString()) == KIND_FILE; };
    row = std::max(0, std::min(row, n - 1));
    while (row < n && !is_file(row))
        ++row;
    if (row >= n) {
        row = n - 1;
        while (row >= 0 && !is_file(row))
            --row;
        if (row < 0)
            return;
    }
    const QModelIndex index = model->index(row);
    view->setCurrentIndex(index);
    view->scrollTo(index, QAbstractItemView::PositionAtCenter);
    view->setFocus();
    view->activateWindow();
    view->raise();
    view->setFocus();
}

void RenameTab::_move(int delta)
{
    const int row = _current_row();
    _select_row(row < 0 ? 0 : row + delta);
}

// ---------------------------------------------------------------- session

QString RenameTab::_ensure_batch_id()
{
    if (!_batch_id || _batch_id->isEmpty())
        _batch_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return *_batch_id;
}

void RenameTab::_save()
{
    _save_pending = false;
    _save_timer->stop();
    if (!source_folder || !target_folder)
        return;
    if (mode != QStringLiteral("rename") && mode != QStringLiteral("prepared_view"))
        return;
    const std::string session_id = _session_id_for_save();
    const core::Json state_dict = state.to_dict();
    const std::string batch_id = _ensure_batch_id().toStdString();
    core::session::save_session(*source_folder, *target_folder, state_dict, finished, prepared, session_id, batch_id);
    std::error_code ec1, ec2;
    const fs::path file = core::session::session_file();
    const auto size = fs::file_size(file, ec1);
    const auto time = fs::last_write_time(file, ec2);
    if (ec1 || ec2)
        _written_session.reset();
    else
        _written_session = WrittenSession{session_id, size, time};
}

std::string RenameTab::_session_id_for_save()
{
    if (_written_session) {
        std::error_code ec1, ec2;
        const fs::path file = core::session::session_file();
        const auto size = fs::file_size(file, ec1);
        const auto time = fs::last_write_time(file, ec2);
        if (!ec1 && !ec2 && size == _written_session->size && time == _written_session->time)
            return _written_session->id;
    }
    return core::session::ensure_session_id();
}

void RenameTab::_save_soon()
{
    _save_pending = true;
    _save_timer->start();
}

void RenameTab::_clear_session()
{
    _save_pending = false;
    _save_timer->stop();
    _written_session.reset();
    core::session::clear_session();
}

// ---------------------------------------------------------------- back and restart

void RenameTab::_restart()
{
    if (mode != QStringLiteral("rename") || !folder_exists(target_folder))
        return;
    if (!prompt::ask_yes_no(this, QStringLiteral("Начать заново?"),
                            QStringLiteral("Все переименования будут потеряны.\n\nНачать заново?")))
        return;
    try {
        rn::clear_target_folder(*target_folder);
    } catch (const std::exception& e) {
        prompt::critical(this, QStringLiteral("Ошибка"),
                         QStringLiteral("Не удалось удалить папку: ") + exception_text(std::current_exception()));
        return;
    }
    _clear_session();
    state = rn::RenameState();
    finished = false;
    prepared = false;
    if (source_folder)
        _load_files_from_folder(*source_folder);
    _setup_view_mode();
}

void RenameTab::_on_back()
{
    if (mode == QStringLiteral("view") || mode == QStringLiteral("prepared_view")) {
        _reset_to_idle();
        return;
    }
    if (mode != QStringLiteral("rename"))
        return;
    if (!prompt::ask_yes_no(this, QStringLiteral("Выйти?"),
                            QStringLiteral("Если вы выйдете, переименование НЕ сохранится.\n\nВыйти?")))
        return;
    if (folder_exists(target_folder)) {
        try {
            rn::clear_target_folder(*target_folder);
        } catch (const std::exception& e) {
            prompt::critical(this, QStringLiteral("Ошибка"),
                             QStringLiteral("Не удалось удалить папку: ") + exception_text(std::current_exception()));
            return;
        }
    }
    _clear_session();
    _reset_to_idle();
}

// ---------------------------------------------------------------- starting the rename

void RenameTab::_on_rename_clicked()
{
    if (mode != QStringLiteral("view") || !source_folder)
        return;
    std::vector<fs::path> disk_files;
    if (folder_exists(target_folder)) {
        try {
            for (const fs::path& path : list_entries(*target_folder)) {
                if (is_photo_file(path))
                    disk_files.push_back(path);
            }
        } catch (const fs::filesystem_error&) {
            disk_files.clear();
        }
    }
    const std::vector<fs::path>& check = disk_files.empty() ? _selected_files : disk_files;
    if (!check.empty()) {
        const bool ok = _scan_filenames(check).first;
        if (!ok && !prepared) {
            if (!prompt::ask_yes_no(this, QStringLiteral("Требуется подготовка"),
                                    QStringLiteral("Обнаружены файлы с неверными именами. Подготовить?")))
                return;
            _prepare_folder(true, false);
            return;
        }
    }

    const fs::path src = *source_folder;
    if (!target_folder)
        target_folder = core::order_folder::get_work_books_folder();
    const fs::path tgt = *target_folder;

    if (!prepared && folder_exists(tgt) && rn::target_has_renamed_files(tgt)) {
        if (!prompt::ask_yes_no(this, QStringLiteral("Уже переименовано"),
                                QStringLiteral("В целевой папке ") + qname(tgt) +
                                    QStringLiteral(" уже есть файлы.\n\nНачать заново?")))
            return;
        try {
            rn::clear_target_folder(tgt);
        } catch (const std::exception& e) {
            prompt::critical(this, QStringLiteral("Ошибка"),
                             QStringLiteral("Не удалось удалить папку: ") + exception_text(std::current_exception()));
            return;
        }
        _clear_session();
        if (!_setup_rename_mode(src))
            return;
        if (!_prepare_folder(true, true))
            _setup_view_mode();
        return;
    }

    const bool has_renamed = rn::target_has_renamed_files(src);
    const bool has_prepared = _has_prepared_files(src);
    const bool has_prepared_tgt = folder_exists(tgt) && _has_prepared_files(tgt);
    if (has_renamed || has_prepared_tgt) {
        _setup_rename_mode(src);
        return;
    }
    if (has_prepared) {
        if (_setup_rename_mode(src))
            _prepare_folder(true, true);
        return;
    }
    const QString question = QStringLiteral("В папке «") + qname(src) +
                             QStringLiteral("» имена файлов содержат текст.\n\nЯ за пару секунд подготовлю их к "
                                            "переименованию.\nПорядок файлов не поменяется.\n\nПодготовить?");
    if (!prompt::ask_yes_no(this, QStringLiteral("Файлы не готовы"), question)) {
        _setup_view_mode();
        return;
    }
    if (!_setup_rename_mode(src))
        return;
    if (!_prepare_folder(true, false))
        _setup_view_mode();
}

} // namespace ui
