/*
 * Drives the photobook tab: the chosen photos are shown as tiles, renamed one at a time into the
 * working folder, and finished into books. Buttons, shortcuts and keys go through _act, which
 * drops them while a disk step runs; a handler then checks _mode, lets the engine change _state
 * and the files, updates the tiles and asks for a save. _mode, _state, the two folders and the
 * _finished and _prepared flags are shared by nearly all handlers and belong to the interface
 * thread, so disk jobs get copies. Single renames are saved through a timer and a background
 * write, larger changes at once, and tickets keep an older snapshot from replacing a newer one.
 * _capture_session stores only the rename and prepared view modes, so a save has to come before
 * the mode leaves them.
 */
#include "ui/rename_tab.h"

#include <algorithm>
#include <system_error>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>

#include "core/book_folder.h"
#include "core/file_ops.h"
#include "core/formatters.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/photo_prices.h"
#include "core/prices.h"
#include "core/session.h"
#include "core/text_convert.h"
#include "core/values.h"
#include "ui/animated_widgets.h"
#include "ui/floating_bar.h"
#include "ui/icons.h"
#include "ui/photo_delegate.h"
#include "ui/prompt.h"
#include "ui/style.h"
#include "ui/tab_ui.h"

namespace ui {

namespace fs = std::filesystem;
namespace bf = core::book_folder;
namespace rn = core::renamer;

using core::to_qpath;
using core::to_qstring;

namespace {

const QString KIND_FILE = QStringLiteral("file");

QString qname(const fs::path& path)
{
    return core::to_qstring(rn::name_of(path));
}
bool is_regular(const fs::path& path)
{
    // The error_code overload does not throw: a missing or unreadable path simply counts as not a
    // regular file.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool folder_exists(const std::optional<fs::path>& folder)
{
    // An unset folder, a missing one and one that cannot be queried all give false, so callers
    // need no separate test of the optional before dereferencing it.
    if (!folder)
        return false;
    std::error_code ec;
    return fs::is_directory(*folder, ec);
}

QString bool_text(bool value)
{
    return value ? QStringLiteral("True") : QStringLiteral("False");
}

// Runs one engine step on the working folder. A taken name shows "Конфликт
// имён" naming the file, any other refusal "Ошибка" with the engine's text;
// false then, and nothing was made.
bool engine_step(QWidget* parent, const std::function<void()>& step)
{
    // Only the engine's own errors become a message here. Any other exception passes through to
    // the _guarded call around the handler.
    try {
        step();
        return true;
    } catch (const rn::ConflictError& e) {
        prompt::warning(
            parent, QStringLiteral("Конфликт имён"),
            QStringLiteral("Файл ") + qname(e.path) +
                QStringLiteral(" уже существует в целевой папке.\nУдалите его вручную и попробуйте снова."));
    } catch (const rn::RenameError& e) {
        prompt::warning(parent, QStringLiteral("Ошибка"), to_qstring(e.what()));
    }
    return false;
}

// The finish's disk work, on the disk pool from a copy of the state: the
// shared spreads and the end vignette copied into every book (when
// `copy_shared`; a failure there is thrown with the folder as it was), then
// the cover copies and the leftovers removed. Removal failures are logged,
// never thrown: the finish stands once its copies are made.
rn::RenameState finish_on_disk(const fs::path& target, rn::RenameState state, bool copy_shared,
                               const jobs::Context& ctx)
{
    // The shared copies come first: an exception here leaves the function before anything has been
    // removed.
    if (copy_shared)
        rn::copy_shared_to_all(target, state, [&](int done, int total) { ctx.progress(done, total); });
    // `state` is this function's own copy, so what the removal changes in it reaches the tab only
    // through the return value.
    if (!state.cover_duplicates.empty()) {
        const int removed = rn::remove_cover_duplicates(state);
        core::log_line("finish", "Удалено копий обложек: " + std::to_string(removed));
    }
    // An exception caught here must not reach the job's result: that would turn a finish whose
    // copies are made into a failed one, and the tab would keep its old state.
    try {
        const int removed = bf::remove_leftovers(target);
        if (removed > 0)
            core::log_line("finish", "Удалено мусорных файлов: " + std::to_string(removed));
    } catch (const std::exception& e) {
        core::log_line("finish", std::string("leftovers not removed: ") + core::files::error_text(e));
    }
    return state;
}

} // namespace

// ---------------------------------------------------------------- services

RenameTabServices default_rename_tab_services()
{
    RenameTabServices services;
    // The caller chooses `force` for the book prices, while the photo price loader below gets a
    // fixed false in that place. Both wait at most the five seconds passed to them, and both
    // receive the stop flag.
    services.load_prices = [](bool force, core::StopFlag cancel) {
        core::prices::load_prices(std::chrono::seconds(5), force, cancel);
    };
    services.load_photo_prices = [](core::StopFlag cancel) {
        core::photo_prices::load_photo_prices(std::chrono::seconds(5), false, cancel);
    };
    services.check_order_size = [](std::uint64_t new_size) {
        return core::order_folder::check_order_size_limit(new_size);
    };
    return services;
}

RenameTabServices& rename_tab_services()
{
    // Built on the first call and handed out by reference, so a service replaced through it stays
    // replaced for every later caller.
    static RenameTabServices services = default_rename_tab_services();
    return services;
}

// ---------------------------------------------------------------- modes

QString RenameTab::mode_text(Mode mode)
{
    // There is no default label, so a compiler that checks enum switches can point out a mode
    // added without a text. The empty string after the switch is for a value outside the enum.
    switch (mode) {
    case Mode::idle:
        return QStringLiteral("idle");
    case Mode::view:
        return QStringLiteral("view");
    case Mode::prepared_view:
        return QStringLiteral("prepared_view");
    case Mode::rename:
        return QStringLiteral("rename");
    }
    return QString();
}

QString RenameTab::sort_mode_text(SortMode mode)
{
    // _build_items hands these texts to build_grouped_items, so they are more than labels: a
    // changed spelling has to be changed there too.
    switch (mode) {
    case SortMode::book:
        return QStringLiteral("book");
    case SortMode::spreads_asc:
        return QStringLiteral("spreads_asc");
    case SortMode::spreads_desc:
        return QStringLiteral("spreads_desc");
    }
    return QString();
}

// ---------------------------------------------------------------- construction

RenameTab::RenameTab(QWidget* parent) : BaseTab(parent)
{
    // The tab opens on its idle screen: the work page comes with the first
    // batch (or whatever else needs it).
    _setup_tab(WorkPage::on_demand);
    // Until this line _ui is null, a case _on_work_page_built allows for.
    _ui = std::make_unique<TabUI>(this);

    _save_timer = new QTimer(this);
    _save_timer->setSingleShot(true);
    // A zero interval fires once control is back in the event loop. Several _save_soon calls made
    // while one event is handled therefore end in a single capture of the final state.
    _save_timer->setInterval(0);
    connect(_save_timer, &QTimer::timeout, this, [this] {
        // _save, _clear_session and _reset_to_idle take the request back by clearing the flag, and
        // a timeout that still arrives then does nothing.
        if (!_save_pending)
            return;
        _save_pending = false;
        _guarded("session", [&] {
            // Uses the ticket _save_soon took at the key press, not a new one, so the snapshot
            // keeps its place before any later save or clear. A null snapshot means there is
            // nothing to store in this mode.
            if (auto snapshot = _capture_session(_save_ticket))
                _write_in_background(std::move(snapshot));
        });
    });

    const auto add_shortcut = [this](const QKeySequence& sequence, std::function<void()> action) {
        auto* shortcut = new QShortcut(sequence, this);
        connect(shortcut, &QShortcut::activated, this, [this, action] { _act("shortcut", action); });
    };
    // Up and Down step by one tile just as Left and Right do, not by a row of the grid.
    add_shortcut(QKeySequence(Qt::Key_Left), [this] { _move(-1); });
    add_shortcut(QKeySequence(Qt::Key_Right), [this] { _move(1); });
    add_shortcut(QKeySequence(Qt::Key_Up), [this] { _move(-1); });
    add_shortcut(QKeySequence(Qt::Key_Down), [this] { _move(1); });
    add_shortcut(QKeySequence(QStringLiteral("Ctrl+S")), [this] { _save(); });
    add_shortcut(QKeySequence(QStringLiteral("Ctrl+Return")), [this] { _finish(); });

    // Has to be last: it uses the timer and _ui created above.
    _reset_to_idle();
}

RenameTab::~RenameTab()
{
    // A key's change may still wait for the timer or behind a running write, and neither would be
    // completed once the tab is gone. The flush writes it on this thread before the members are
    // destroyed.
    _flush_saves();
}

void RenameTab::_act(const char* tag, const std::function<void()>& body)
{
    // A step such as the finish works on a copy of _state that later replaces the tab's. An edit
    // made meanwhile would be lost in that replacement, so the action is dropped, not queued.
    if (step_running())
        return;
    _guarded(tag, body);
}

QString RenameTab::_plural(std::int64_t n, const QString& one, const QString& few, const QString& many)
{
    // Returns only the word, for instance "книга" for 1, "книги" for 3 and "книг" for 5; the
    // caller puts the number in front itself.
    return to_qstring(
        core::formatters::plural(core::Json(n), core::to_utf8(one), core::to_utf8(few), core::to_utf8(many)));
}

void RenameTab::_reset_to_idle()
{
    // Ends any running step and forgets the batch in memory. A waiting save is dropped, not
    // written, and neither the stored session nor the working folder is touched: a caller that
    // wants those gone clears them first, as _on_back does when leaving rename mode.
    _abandon_step();
    _save_pending = false;
    _save_timer->stop();
    _mode = Mode::idle;
    _add_mode = false;
    _source_folder.reset();
    _selected_files = {};
    _chosen_files = {};
    _target_folder.reset();
    _batch_id.reset();
    _state = rn::RenameState();
    _finished = false;
    _prepared = false;
    _next_row = 0;
    model->set_items({});
    _preview_source = QPixmap();
    // The preview belongs to the work page, which is built on demand, so the first reset, made by
    // the constructor, can find none.
    if (preview) {
        preview->clear();
        preview->setText(QStringLiteral("Превью"));
    }
    _ui->apply_idle();
    _sort_mode = SortMode::book;
}

// ---------------------------------------------------------------- hooks

void RenameTab::_build_idle_content(QVBoxLayout* idle_layout)
{
    // After the fixed heights, the free space is shared 13 to 10 between top and bottom, which
    // puts the content a little below the middle: of 230 spare pixels 130 go above and 100 below.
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
    connect(idle_icon, &FolderPulseButton::clicked, this, [this] { _act("intake", [this] { _on_open_folder(); }); });
    idle_layout->addWidget(idle_icon, 0, Qt::AlignCenter);

    auto* spacer = new QWidget();
    spacer->setFixedHeight(24);
    idle_layout->addWidget(spacer);
    idle_layout->addStretch(10);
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
    // The rows stand in the order the buttons join the bar. Only btn_rename starts visible; each
    // mode shows and hides what it needs. The name serves both as the object name and as the tag
    // given to _act.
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
        // The slot and the tag are copied out of the row because `rows` is gone when this function
        // returns, while the connection lives on. The tag points to a string literal, so keeping
        // the bare pointer is fine.
        const auto slot = row.slot;
        const char* tag = row.name;
        connect(button, &QPushButton::clicked, this,
                [this, slot, tag] { _act(tag, [this, slot] { (this->*slot)(); }); });
        if (row.hidden)
            button->hide();
        floating_bar->addWidget(button);
        *row.field = button;
    }
    floating_bar->add_handle();
}

void RenameTab::_on_work_page_built()
{
    _keep_options_whole();
    // Built hidden, as the idle screen leaves it; each mode shows its part.
    if (_ui)
        _ui->stow_work_page();
}

void RenameTab::_keep_bar_off_the_panel()
{
    // Before the work page is built, or while either widget is hidden, there is nothing to keep
    // apart. Otherwise the panel's corner is mapped into the tab's coordinates, whatever widgets
    // lie between the two.
    if (!floating_bar || !right_frame || !floating_bar->isVisible() || !right_frame->isVisible())
        return;
    // The bar (four buttons wide in the prepared view) would cover the key
    // hints and the price of the right panel.
    floating_bar->keep_clear_of(QRect(right_frame->mapTo(this, QPoint(0, 0)), right_frame->size()));
}

void RenameTab::resizeEvent(QResizeEvent* event)
{
    // The base class handles the new size first, so the bar is placed against the panel as it
    // stands afterwards.
    BaseTab::resizeEvent(event);
    _keep_bar_off_the_panel();
}

QString RenameTab::_build_hint_text()
{
    // These keys repeat by hand what rename_keys::action_for decides, so a changed key has to be
    // changed in both places.
    return QStringLiteral(
        "<div style='line-height: 1.6; font-size: 11pt;'><b>Пробел</b> &nbsp;&mdash;&nbsp; обложка<br><b>Z</b> "
        "&nbsp;&mdash;&nbsp; разворот<br><b>Q</b> &nbsp;&mdash;&nbsp; общий / виньетка<br><b>O</b> "
        "&nbsp;&mdash;&nbsp; размножить обложку<br><b>X</b> &nbsp;&mdash;&nbsp; откат</div>");
}

void RenameTab::_on_clone_signal(int book_num)
{
    _act("clone", [this, book_num] { _on_clone_book(book_num); });
}

// ---------------------------------------------------------------- name check

bool RenameTab::_has_prepared_files(const std::optional<fs::path>& folder)
{
    return bf::has_prepared_files(folder);
}

std::pair<bool, QStringList> RenameTab::_scan_filenames(const std::vector<fs::path>& files) const
{
    // The flag and the problem lines come from the same check. _on_rename_clicked needs only the
    // flag.
    const bf::NameCheck check = bf::scan_filenames(files);
    QStringList problems;
    for (const std::string& line : check.problems)
        problems << to_qstring(line);
    return {check.ok, problems};
}

void RenameTab::_drop_loader()
{
    progress.close();
    _release_loader();
}

bool RenameTab::_clear_folder_or_say_why(const fs::path& folder)
{
    // On false the user has already seen the reason, and the callers stop there without clearing
    // the session or the state, which still belong to the files left in the folder.
    try {
        rn::clear_target_folder(folder);
        return true;
    } catch (const std::exception&) {
        prompt::critical(this, QStringLiteral("Ошибка"),
                         QStringLiteral("Не удалось удалить папку: ") + exception_text(std::current_exception()));
        return false;
    }
}

// ---------------------------------------------------------------- rename mode

bool RenameTab::_setup_rename_mode(const fs::path& source)
{
    // Remembers the four fields that `cancel` puts back, so that a refusal or a failure returns
    // false with the tab in its former mode. Nothing else is rolled back: a folder the user agreed
    // to clear stays cleared.
    const Mode previous_mode = _mode;
    const std::optional<fs::path> previous_source = _source_folder;
    const std::optional<fs::path> previous_target = _target_folder;
    const bool previous_prepared = _prepared;
    const auto cancel = [&] {
        _mode = previous_mode;
        _source_folder = previous_source;
        _target_folder = previous_target;
        _prepared = previous_prepared;
        return false;
    };

    _mode = Mode::rename;
    _source_folder = source;
    // A working folder chosen earlier is kept; the default one is used only when there is none
    // yet.
    if (!_target_folder)
        _target_folder = core::order_folder::get_work_books_folder();
    const fs::path target = *_target_folder;
    _prepared = false;

    _load_prices(false);

    if (folder_exists(target) && rn::target_has_renamed_files(target)) {
        const QString question =
            QStringLiteral("В целевой папке ") + qname(target) + QStringLiteral(" уже есть файлы.\n\nНачать заново?");
        if (!prompt::ask_yes_no(this, QStringLiteral("Уже переименовано"), question))
            return cancel();
        if (!_clear_folder_or_say_why(target))
            return cancel();
        // The stored session describes the files just deleted. Left in place, it would be picked
        // up again by the resume below and bring back a state without its files.
        _clear_session();
    }
    std::error_code ec;
    // An existing folder is not an error here, so a resumed batch passes. Only the last level is
    // created: a missing parent folder ends in the message.
    fs::create_directory(target, ec);
    if (ec) {
        prompt::critical(this, QStringLiteral("Ошибка"),
                         QStringLiteral("Не удалось создать папку %1: %2")
                             .arg(qname(target), to_qstring(core::files::reason_text(ec))));
        return cancel();
    }

    bool resumed = false;
    if (const std::optional<core::Json> record = core::session::load_session();
        record && record->is_object() && folder_exists(target)) {
        const core::Json& stored_target = core::values::member(*record, "target_folder");
        // A session is resumed only if it was stored for this very working folder, compared as
        // UTF-8 text. The same folder written in another way does not match, and the rename then
        // starts from an empty state.
        if (stored_target.is_string() && stored_target.get<std::string>() == core::files::to_utf8(target)) {
            try {
                const core::Json& stored_state = core::values::member(*record, "state");
                // A null state is read as an empty object, so from_dict always gets an object in
                // that case instead of refusing the record.
                _state = rn::RenameState::from_dict(stored_state.is_null() ? core::Json::object() : stored_state);
                _finished = core::values::truthy(core::values::member(*record, "finished"));
                _prepared = core::values::truthy(core::values::member(*record, "prepared"));
                const core::Json& batch = core::values::member(*record, "batch_id");
                // Without a usable id in the record the batch keeps the one it has, or gets a new
                // one, so that later saves have an id to write.
                if (batch.is_string() && !batch.get<std::string>().empty())
                    _batch_id = to_qstring(batch.get<std::string>());
                else
                    _ensure_batch_id();
                // Set as the last step of the block. If from_dict throws, the flag stays false and
                // the reset below clears whatever was read, so a damaged record acts like no
                // record.
                resumed = true;
            } catch (const rn::RenameError& e) {
                core::log_line("RENAME", std::string("stored session not resumed: ") + e.what());
            }
        }
    }
    if (!resumed) {
        _state = rn::RenameState();
        _finished = false;
        _prepared = false;
    }

    // The tiles are chosen from the mode, state, folders and flags set above, so the rebuild has
    // to follow all of them.
    _rebuild_view();
    _ui->apply_rename();
    _sort_mode = SortMode::book;
    return true;
}

void RenameTab::keyPressEvent(QKeyEvent* event)
{
    using rename_keys::Action;
    // A non-empty override takes the place of the real platform name and so decides which native
    // codes are compared.
    const QString platform = key_platform_override.isEmpty() ? QGuiApplication::platformName() : key_platform_override;
    const Action action = rename_keys::action_for(event->key(), event->nativeScanCode(), event->nativeVirtualKey(),
                                                  event->text(), platform);
    if (action == Action::None) {
        // Keys without a rename action keep their ordinary handling in the base class.
        BaseTab::keyPressEvent(event);
        return;
    }
    // Accepted even when the mode then ignores it, so a rename letter does not travel on to the
    // parent widgets.
    event->accept();
    // Undo is let through in the other modes as well, because _on_undo can take back a cloned book
    // there; it tests the mode itself for the rest.
    if (action != Action::Undo && _mode != Mode::rename)
        return;
    _act("keys", [this, action] {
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
    // Logged before the mode test, so a cover key that had no effect still leaves a trace of the
    // mode and focus it met.
    core::log_line("COVER",
                   core::to_utf8("mode=" + mode_text(_mode) + ", focus=" + bool_text(view && view->hasFocus())));
    if (_mode != Mode::rename)
        return;
    _do_rename(
        [](rn::RenameState& s, const fs::path& src, const fs::path& tgt) { return rn::rename_cover(s, src, tgt); });
}

void RenameTab::_on_spread()
{
    if (_mode != Mode::rename)
        return;
    _do_rename(
        [](rn::RenameState& s, const fs::path& src, const fs::path& tgt) { return rn::rename_spread(s, src, tgt); });
}

void RenameTab::_do_rename(const RenameStep& func)
{
    // When nothing was renamed the focus stays wherever the message or the selection left it.
    if (!_rename_current(func, true))
        return;
    // The next key has to reach the tiles again, so the focus is set once before and once after
    // the window is activated and raised. The log line records whether it worked.
    view->setFocus();
    view->activateWindow();
    view->raise();
    view->setFocus();
    core::log_line("RENAME", core::to_utf8("Focus restored: " + bool_text(view->hasFocus())));
}

bool RenameTab::_rename_current(const RenameStep& func, bool log_step)
{
    // Shared by covers, spreads, general spreads and the vignette; `func` is the engine call that
    // makes the file and returns its path. The checks run from the tile to the disk, and the tile,
    // the flag and the save are touched only after the engine has succeeded, so a refusal leaves
    // the display as it was.
    const QModelIndex index = view->currentIndex();
    if (!index.isValid() || index.data(ROLE_KIND).toString() != KIND_FILE)
        return false;
    const fs::path source = core::to_fs_path(index.data(ROLE_PATH).toString());
    if (index.data(ROLE_IS_RENAMED).toBool()) {
        prompt::information(this, QStringLiteral("Уже переименован"), QStringLiteral("Этот файл уже переименован."));
        _select_row(_next_row);
        return false;
    }
    // The tiles were listed earlier, and the file may have been moved or deleted since.
    if (!is_regular(source)) {
        prompt::warning(this, QStringLiteral("Файл не найден"),
                        QStringLiteral("Исходный файл ") + qname(source) + QStringLiteral(" не найден."));
        return false;
    }
    fs::path created;
    if (!engine_step(this, [&] { created = func(_state, source, *_target_folder); }))
        return false;
    // From here on the tile carries the name and path of the created file, which is why _on_undo
    // first looks for a tile by that name.
    model->mark_renamed(index.row(), qname(created), to_qpath(created));
    // A resumed session may have been finished already. One more file makes that finish out of
    // date, so it has to be run again.
    _finished = false;
    // A save through the timer keeps the key quick: the file is written on the disk pool, not
    // while the user waits for the next tile.
    _save_soon();
    if (log_step)
        core::log_line("RENAME", "Renamed " + rn::name_of(source) + " -> " + rn::name_of(created));
    _move(1);
    return true;
}

void RenameTab::_on_general()
{
    if (_mode != Mode::rename)
        return;
    const std::optional<int> position = prompt::get_int(
        this, prompt::IntRequest{QStringLiteral("Общий разворот / виньетка"),
                                 QStringLiteral("Позиция общая (1–99) или 0 для виньетки end:"), 1, 0, 99, 1});
    // Empty when the question was cancelled; zero is a real answer, so the optional is tested and
    // not the number.
    if (!position)
        return;
    const int pos = *position;
    // Zero makes the current photo the end vignette, and any other answer a general spread: 3
    // calls rename_general with position 3. The false passed at the end leaves out the log line
    // that covers and spreads write.
    _rename_current(
        [pos](rn::RenameState& s, const fs::path& src, const fs::path& tgt) {
            return pos == 0 ? rn::rename_end(s, src, tgt) : rn::rename_general(s, src, tgt, pos);
        },
        false);
}

// ---------------------------------------------------------------- duplication and undo

void RenameTab::_on_duplicate_cover()
{
    if (_mode != Mode::rename)
        return;
    // Copies of a cover can only be made before the first book exists; after that the user has to
    // start the session over.
    if (_state.book_counter > 0) {
        prompt::warning(
            this, QStringLiteral("Нельзя размножить"),
            QStringLiteral("В сессии уже %1 ").arg(_state.book_counter) +
                _plural(_state.book_counter, QStringLiteral("книга"), QStringLiteral("книги"), QStringLiteral("книг")) +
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
    const fs::path source = core::to_fs_path(index.data(ROLE_PATH).toString());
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
    // Looks in the folder and not in _state, so copies left there by an earlier session also block
    // a second set.
    const std::vector<fs::path> existing = rn::find_existing_copies(_target_folder);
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
    // The dialog already asks for 2 to 99. This repeats the lower limit in case a smaller number
    // comes back all the same.
    if (*count < 2) {
        prompt::warning(this, QStringLiteral("Ошибка"), QStringLiteral("Минимум 2 книги."));
        return;
    }
    std::vector<fs::path> copies;
    if (!engine_step(this, [&] { copies = rn::duplicate_cover(_state, source, *_target_folder, *count); }))
        return;
    // Used only for the message: with 5 copies and the suffix .jpg it names copy1.jpg ...
    // copy5.jpg. The number comes from the files really made, not from the answer.
    const QString suffix = to_qstring(rn::lower_text(rn::suffix_of(rn::name_of(source))));
    const int n = static_cast<int>(copies.size());
    prompt::information(this, QStringLiteral("Готово"),
                        QStringLiteral("Создано %1 копий обложки: copy1%2 ... copy%1%2\n\nТеперь переименуйте их как "
                                       "обложки (Пробел) и добавьте развороты (Z).")
                            .arg(n)
                            .arg(suffix));
    _finished = false;
    // Written at once, not through the timer, since a whole set of files has just appeared that
    // the stored session must know about.
    _save();
    // With copies in the working folder and _finished off, _build_items lists that folder instead
    // of the chosen photos, so the user sees the copies to rename next.
    _rebuild_view();
}

void RenameTab::_on_undo()
{
    // One press undoes one kind of thing, tried in a fixed order: the last cloned book, then the
    // whole set of cover copies, then the newest rename. The clone comes before the mode test
    // because it can also be undone outside rename mode.
    if (_undo_last_clone())
        return;
    if (_mode != Mode::rename)
        return;
    // The copies go all together, after a question. As long as there are any, the history is not
    // reached, and answering no leaves everything as it is.
    if (!_state.cover_duplicates.empty()) {
        if (_refuse_edit_in_order())
            return;
        const QString question =
            QStringLiteral("Будет удалено %1 копий обложки.\n\nПродолжить?").arg(_state.cover_duplicates.size());
        if (!prompt::ask_yes_no(this, QStringLiteral("Откатить размножение?"), question))
            return;
        const int removed = rn::remove_cover_duplicates(_state);
        prompt::information(this, QStringLiteral("Откачено"), QStringLiteral("Удалено копий: %1.").arg(removed));
        _finished = false;
        _save();
        _rebuild_view();
        _show_stats_from_current();
        _update_live_calc();
        return;
    }
    if (_state.history.empty())
        return;
    const rn::HistoryEntry& newest = _state.history.back();
    // Such an entry names no pair of files to turn back. It is only taken off the list, and the
    // press does nothing more.
    if (!newest.first || !newest.second || newest.is_duplicate_marker()) {
        _state.history.pop_back();
        return;
    }
    // `newest` refers into the history that undo_last is about to change, so the name is copied
    // out first.
    const QString undone_name = qname(*newest.second);
    std::optional<fs::path> restored;
    try {
        restored = rn::undo_last(_state);
    } catch (const rn::RenameError& e) {
        prompt::warning(this, QStringLiteral("Ошибка"), to_qstring(e.what()));
        return;
    }
    if (!restored)
        return;
    const QString restored_name = qname(*restored);
    const QList<TileItem>& items = model->items();
    int found = -1;
    // Looks through all tiles for the name the file had until now, and only then for the restored
    // one. If a.jpg had become b.jpg, a tile named b.jpg is preferred, and one named a.jpg is
    // taken when there is none.
    for (const QString& wanted : {undone_name, restored_name}) {
        for (int row = 0; row < items.size() && found < 0; ++row) {
            if (items[row].kind.value_or(QString()) == KIND_FILE && items[row].name.value_or(QString()) == wanted)
                found = row;
        }
        if (found >= 0)
            break;
    }
    if (found >= 0) {
        // The first call puts the restored name and path on the tile, the second takes the renamed
        // mark off again, so the order matters. Without a matching tile the undo still stands and
        // is saved.
        model->mark_renamed(found, restored_name, to_qpath(*restored));
        model->unmark_renamed(found);
        // Makes this tile the one to return to when a key is pressed on a photo that is already
        // renamed.
        _next_row = found;
        _select_row(found);
    }
    _finished = false;
    _save_soon();
}

// ---------------------------------------------------------------- cloning

void RenameTab::_on_clone_book(int book_num)
{
    // Cloning writes into the working folder, so it needs that folder to exist and the edit not to
    // be refused because of the order.
    if (!folder_exists(_target_folder) || _refuse_edit_in_order())
        return;
    try {
        bf::clone_book(_state, *_target_folder, book_num);
    } catch (const rn::RenameError& e) {
        prompt::warning(this, QStringLiteral("Клонирование невозможно"), to_qstring(e.what()));
        return;
    }
    _save();
    _rebuild_view();
    _show_stats_from_current();
    _update_live_calc();
}

bool RenameTab::_undo_last_clone()
{
    // The result tells _on_undo whether the press is used up. False means there was no clone to
    // undo, and the next kind of undo may be tried.
    if (_state.cloned_books.empty())
        return false;
    // A refused edit counts as used up. Returning false here would let the same press go on and
    // undo something else.
    if (_refuse_edit_in_order())
        return true;
    if (!bf::undo_last_clone(_state))
        return false;
    _save();
    _rebuild_view();
    _show_stats_from_current();
    _update_live_calc();
    return true;
}

// ---------------------------------------------------------------- finishing

void RenameTab::_after_finish()
{
    // Expects _finished to be set, since that is what makes the rebuild group the tiles into
    // books. The combos are filled before the manifest's choices are restored into them, and the
    // price is calculated after both.
    _rebuild_view();
    _show_stats_from_current();
    _mode = Mode::view;
    _ui->apply_view_after_finish();
    _fill_options_combos();
    _restore_options_from_manifest();
    _update_live_calc();
    _load_prices_if_missing();
}

void RenameTab::_finish()
{
    // Ctrl+Return arrives in every mode, so an unsuitable moment is passed over silently.
    if (step_running() || _mode != Mode::rename || !_target_folder)
        return;
    const fs::path target = *_target_folder;
    if (_state.book_counter == 0) {
        prompt::warning(this, QStringLiteral("Нечего копировать"),
                        QStringLiteral("Сначала переименуйте хотя бы одну обложку."));
        return;
    }
    // Every question comes before anything is deleted.
    if (const std::size_t unrenamed = bf::count_unrenamed(target, _state); unrenamed > 0) {
        const QString question = QStringLiteral("Вы переименовали не все файлы.\n\nНепереименованных файлов: %1.\nОни "
                                                "НЕ попадут в заказ и будут удалены.\n\nПродолжить?")
                                     .arg(unrenamed);
        if (!prompt::ask_yes_no(this, QStringLiteral("Непереименованные файлы"), question))
            return;
    }

    const bf::SharedFiles shared = bf::shared_files(target);
    const bool copy_shared = !shared.empty();
    // Serves both as the number in the question and as the length of the progress dialog.
    const std::int64_t estimate = shared.copies_for(_state.book_counter);
    // Without shared files there is nothing to confirm, only a notice, and the finish still goes
    // on to remove copies and leftovers.
    if (!copy_shared) {
        prompt::information(this, QStringLiteral("Завершено"),
                            QStringLiteral("Нет общих разворотов и виньетки для копирования."));
    } else if (!prompt::ask_yes_no(
                   this, QStringLiteral("Завершить?"),
                   QStringLiteral("Будет создано копий: примерно %1.\nКопии общих файлов будут удалены.\n\n"
                                  "Продолжить?")
                       .arg(estimate))) {
        return;
    }

    // The copies are made and the leftovers removed on the disk pool from a
    // copy of the state, which replaces the tab's only when every copy is
    // made: a failure leaves the state as it was, and the engine has removed
    // the copies of this run.
    _begin_step(copy_shared ? QStringLiteral("Копирование общих файлов...") : QStringLiteral("Завершение..."),
                QStringLiteral("Завершение"), static_cast<int>(estimate));
    // The job captures the folder, the state and the flag by value and never touches the tab from
    // the disk pool. The two callbacks below update the tab and the dialog. Until the result
    // arrives _act refuses edits, so the returned state can replace the tab's without losing any.
    _step_jobs.push_back(jobs::run(
        this, jobs::Pool::disk,
        [target, state = _state, copy_shared](const jobs::Context& ctx) {
            return finish_on_disk(target, state, copy_shared, ctx);
        },
        [this](jobs::Result<rn::RenameState> result) { _in_step("finish", [&] { _finish_copied(result); }); },
        [this](const jobs::Progress& reported) { _step.set_value(static_cast<int>(reported.done)); }));
}

void RenameTab::_finish_copied(jobs::Result<rn::RenameState>& result)
{
    // The step ends before any message or rebuild, so the tab is no longer busy in either outcome.
    _end_step();
    if (!result.ok()) {
        // The error comes as an exception pointer, and rethrowing it is the way to tell a name
        // conflict from the rest. Neither _state nor _finished has changed at this point, so the
        // user can clear the conflict and finish again.
        try {
            std::rethrow_exception(result.error());
        } catch (const rn::ConflictError& e) {
            prompt::warning(this, QStringLiteral("Конфликт имён"),
                            QStringLiteral("Файл ") + qname(e.path) +
                                QStringLiteral(" уже существует.\nИсправьте конфликт и повторите."));
        } catch (...) {
            prompt::critical(this, QStringLiteral("Ошибка"), exception_text(std::current_exception()));
        }
        return;
    }
    _state = std::move(result.value());
    _finished = true;
    // Has to stand between its neighbours: the snapshot needs the new state and flag, and
    // _after_finish switches to view mode, in which _capture_session returns nothing.
    _save();
    _after_finish();
}

// ---------------------------------------------------------------- tiles and selection

QList<TileItem> RenameTab::_build_items()
{
    if (!_source_folder)
        return {};
    // Measured anew on every rebuild, because the column count and the grouped layout both depend
    // on the current width.
    const int width = view->viewport()->width();
    const int columns = photo_model::columns_for_width(width);
    model->set_columns(columns);
    model->set_viewport_width(width);
    const bool copies = _target_folder && !rn::find_existing_copies(_target_folder).empty();
    // The choice goes from the most finished list to the rawest: books grouped from the working
    // folder, then that folder as a flat list once it is prepared or holds cover copies, then the
    // chosen photos, then the whole source folder. An unprepared batch of 40 chosen photos without
    // copies thus shows those 40.
    if ((_mode == Mode::prepared_view && _target_folder) || (_finished && _target_folder)) {
        model->set_mode(QStringLiteral("grouped"));
        return photo_model::build_grouped_items(_target_folder, _state, width, columns, sort_mode_text(_sort_mode));
    }
    model->set_mode(QStringLiteral("flat"));
    if ((_prepared || copies) && _target_folder)
        return photo_model::build_flat_items(_target_folder, _state);
    if (!_selected_files.empty())
        return photo_model::build_flat_items_from_files(_selected_files, _state);
    return photo_model::build_flat_items(_source_folder, _state);
}

void RenameTab::_rebuild_view()
{
    // Comes first because _build_items asks the view for its width, and the view exists only with
    // the work page.
    ensure_work_page();
    // The loader was started for the old tiles, so it is stopped before they are replaced.
    stop_loader();
    const QList<TileItem> items = _build_items();
    model->set_items(items);
    int row = 0;
    if (_state.last_renamed) {
        const QString last = qname(*_state.last_renamed);
        for (int i = 0; i < items.size(); ++i) {
            if (items[i].kind.value_or(QString()) == KIND_FILE && items[i].name.value_or(QString()) == last) {
                // Continues after the photo renamed last: with it in row 4 of ten tiles row 5 is
                // chosen, with it in row 9, the last, row 9 itself. When no tile has that name the
                // selection starts at row 0.
                row = i + 1 < items.size() ? i + 1 : i;
                break;
            }
        }
    }
    _next_row = row;
    if (!items.isEmpty())
        _select_row(_next_row);
    _start_thumbnail_loading(items);
}

void RenameTab::_on_sort_clicked()
{
    // Each click goes one step round the circle of book, ascending and descending order, and the
    // button shows the order just chosen. Only grouped lists use it.
    switch (_sort_mode) {
    case SortMode::book:
        _sort_mode = SortMode::spreads_asc;
        btn_sort->setText(QStringLiteral("  ⇅ ↑ Развор."));
        break;
    case SortMode::spreads_asc:
        _sort_mode = SortMode::spreads_desc;
        btn_sort->setText(QStringLiteral("  ⇅ ↓ Развор."));
        break;
    case SortMode::spreads_desc:
        _sort_mode = SortMode::book;
        btn_sort->setText(QStringLiteral("  ⇅ Номер"));
        break;
    }
    _rebuild_view();
}

void RenameTab::_load_files_from_folder(const fs::path& folder, const std::optional<std::vector<fs::path>>& files)
{
    stop_loader();
    model->set_items({});
    // A given file list is used instead of the folder's entries, even if it is empty; the folder
    // is read only when no list was passed.
    std::vector<fs::path> photos = bf::photo_files(files ? *files : bf::entries_of(folder));
    // Stable, so photos that sort_less holds equal keep the order they came in.
    std::stable_sort(photos.begin(), photos.end(), rn::sort_less);
    QList<TileItem> items;
    items.reserve(static_cast<int>(photos.size()));
    for (const fs::path& path : photos)
        items.append(TileItem::file(to_qpath(path), qname(path), true));
    model->set_items(items);
    _start_thumbnail_loading(items);
}

int RenameTab::_current_row() const
{
    // Gives -1 both before the work page is built and when no tile is current, which _move turns
    // into the first tile.
    if (!view)
        return -1;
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
    // The row is first brought into the list, then moved forward to the nearest file tile, and
    // only if none follows, backward. With a heading in row 0, files in 1 and 2 and another
    // heading in 3, a request for 9 becomes 3, finds no file there and ends at 2. A list without
    // files leaves the selection alone.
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
    // The model can be filled before the view exists, so the page is built before the view is
    // used.
    ensure_work_page();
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
    // Made when first needed and then kept until _reset_to_idle or a resumed session replaces it,
    // so repeated saves of a batch carry the same id.
    if (!_batch_id || _batch_id->isEmpty())
        _batch_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return *_batch_id;
}

// The session as a key left it, captured on the interface thread and
// written on the disk pool.
struct RenameTab::SessionSnapshot {
    // The snapshot's place in the order of saves and clears; save_session_in_turn uses it to turn
    // away one that comes too late.
    std::uint64_t ticket = 0;
    fs::path source_folder;
    fs::path target_folder;
    // Already converted, so the disk thread never reads the _state that the next key may be
    // changing.
    core::Json state;
    bool finished = false;
    bool prepared = false;
    std::string batch_id;
};

namespace {

// The session id to write: the one this tab wrote last while the file is
// still what it wrote, otherwise the file's own (or a new one). Any thread.
template <class Written> std::string session_id_for_save(const std::optional<Written>& written)
{
    if (written) {
        std::error_code ec1, ec2;
        const fs::path file = core::session::session_file();
        const auto size = fs::file_size(file, ec1);
        const auto time = fs::last_write_time(file, ec2);
        // Size and time together stand for the file's identity. If either differs or cannot be
        // read, something else may have written the file, and the id is asked for afresh.
        if (!ec1 && !ec2 && size == written->size && time == written->time)
            return written->id;
    }
    return core::session::ensure_session_id();
}

// Writes the snapshot in its turn; what the file then is, or nullopt when a
// later save or clear came first. Any thread; errors reach the caller.
template <class Snapshot, class Written>
std::optional<Written> write_snapshot(const Snapshot& snapshot, const std::optional<Written>& written)
{
    const std::string session_id = session_id_for_save(written);
    if (!core::session::save_session_in_turn(snapshot.ticket, snapshot.source_folder, snapshot.target_folder,
                                             snapshot.state, snapshot.finished, snapshot.prepared, session_id,
                                             snapshot.batch_id))
        return std::nullopt;
    // Measured after the write, since these are the values the next session_id_for_save compares
    // with the file. If they cannot be read, nullopt is returned although the file was written,
    // and the caller keeps its earlier record.
    std::error_code ec1, ec2;
    const fs::path file = core::session::session_file();
    const auto size = fs::file_size(file, ec1);
    const auto time = fs::last_write_time(file, ec2);
    if (ec1 || ec2)
        return std::nullopt;
    return Written{session_id, size, time, snapshot.ticket};
}

} // namespace

std::shared_ptr<const RenameTab::SessionSnapshot> RenameTab::_capture_session(std::uint64_t ticket)
{
    // Null means there is nothing to store, which callers treat as normal and not as an error.
    // Both folders are needed because the snapshot holds them by value.
    if (!_source_folder || !_target_folder)
        return nullptr;
    // In idle and view mode nothing is stored, so the session file keeps what was last written in
    // the rename or prepared view.
    if (_mode != Mode::rename && _mode != Mode::prepared_view)
        return nullptr;
    auto snapshot = std::make_shared<SessionSnapshot>();
    snapshot->ticket = ticket;
    snapshot->source_folder = *_source_folder;
    snapshot->target_folder = *_target_folder;
    snapshot->state = _state.to_dict();
    snapshot->finished = _finished;
    snapshot->prepared = _prepared;
    snapshot->batch_id = core::to_utf8(_ensure_batch_id());
    return snapshot;
}

void RenameTab::_save()
{
    // This save includes whatever the waiting one would have written, so the timer is called off.
    _save_pending = false;
    _save_timer->stop();
    // The ticket is newer than that of any key before it. A background write still under way with
    // an older one is turned away if it comes second, and cannot put the old state back.
    const std::shared_ptr<const SessionSnapshot> snapshot = _capture_session(core::session::take_ticket());
    if (!snapshot)
        return;
    // The newest state: a key's capture waiting behind a running write is
    // older and goes.
    _save_next.reset();
    // Runs on the interface thread, so the file is written when this returns, and an error goes up
    // to the caller.
    if (auto written = write_snapshot(*snapshot, _written_session))
        _written_session = std::move(written);
}

void RenameTab::_write_in_background(std::shared_ptr<const SessionSnapshot> snapshot)
{
    // One write runs at a time and one snapshot waits. If three keys come during a slow write,
    // each capture replaces the one before, and only the third is written afterwards.
    if (_save_running) {
        _save_next = std::move(snapshot);
        return;
    }
    _save_running = snapshot;
    _save_job = jobs::run(
        this, jobs::Pool::disk,
        [snapshot, written = _written_session](const jobs::Context&) { return write_snapshot(*snapshot, written); },
        [this, snapshot](jobs::Result<std::optional<WrittenSession>> result) { _save_written(snapshot, result); });
}

void RenameTab::_save_written(const std::shared_ptr<const SessionSnapshot>& snapshot,
                              jobs::Result<std::optional<WrittenSession>>& result)
{
    // Cleared before the waiting snapshot is handed on, otherwise _write_in_background would take
    // the finished write for a running one and only queue it again.
    _save_running.reset();
    _save_job = {};
    // A _save may have gone through while this write was on its way. Its record has the higher
    // ticket and must not be replaced by this older one.
    if (result.ok() && result.value() && (!_written_session || _written_session->ticket < snapshot->ticket))
        _written_session = std::move(result.value());
    // The slot is emptied before the call, so the same snapshot is not written twice.
    if (_save_next)
        _write_in_background(std::exchange(_save_next, nullptr));
    if (!result.ok())
        _guarded("session", [&] { result.get(); });
}

void RenameTab::_flush_saves()
{
    // Picks the newest state there is: a waiting snapshot before the running one, and a change
    // whose timer has not fired yet before both.
    std::shared_ptr<const SessionSnapshot> last = _save_next ? _save_next : _save_running;
    if (_save_pending) {
        if (auto snapshot = _capture_session(_save_ticket))
            last = std::move(snapshot);
    }
    _save_pending = false;
    _save_timer->stop();
    // A write that has not begun never will; one that runs ends before this
    // one (or makes it a no-op when it writes the same snapshot).
    _save_job.cancel();
    _save_job = {};
    _save_running.reset();
    _save_next.reset();
    if (!last)
        return;
    // The destructor calls this, and an exception leaving a destructor would end the program, so a
    // failed write is only logged.
    try {
        (void)write_snapshot(*last, _written_session);
    } catch (const std::exception& e) {
        core::log_error("session", e.what());
    }
}

void RenameTab::_save_soon()
{
    _save_pending = true;
    // Taken at the key press, not when the timer fires: a clear or a full save that follows gets a
    // later ticket and wins over this change.
    _save_ticket = core::session::take_ticket();
    _save_timer->start();
}

void RenameTab::_clear_session()
{
    _save_pending = false;
    _save_timer->stop();
    // A write already running is not waited for. Its ticket is older than the clear, so it is
    // turned away if it comes afterwards.
    _save_next.reset();
    // The record describes a file that is about to go, and its id must not be reused for the next
    // session.
    _written_session.reset();
    core::session::clear_session();
}

// ---------------------------------------------------------------- back and restart

void RenameTab::_restart()
{
    if (_mode != Mode::rename || !folder_exists(_target_folder))
        return;
    if (!prompt::ask_yes_no(this, QStringLiteral("Начать заново?"),
                            QStringLiteral("Все переименования будут потеряны.\n\nНачать заново?")))
        return;
    // The folder is cleared before the session and the state. If that fails, all three still match
    // and the user can go on renaming.
    if (!_clear_folder_or_say_why(*_target_folder))
        return;
    _clear_session();
    _state = rn::RenameState();
    _finished = false;
    _prepared = false;
    if (_source_folder)
        _load_files_from_folder(*_source_folder);
    _setup_view_mode();
}

void RenameTab::_on_back()
{
    // Leaving these two modes asks nothing and deletes nothing: the working folder and the stored
    // session stay as they are.
    if (_mode == Mode::view || _mode == Mode::prepared_view) {
        _reset_to_idle();
        return;
    }
    if (_mode != Mode::rename)
        return;
    if (!prompt::ask_yes_no(this, QStringLiteral("Выйти?"),
                            QStringLiteral("Если вы выйдете, переименование НЕ сохранится.\n\nВыйти?")))
        return;
    // A folder that is already gone is no obstacle. One that cannot be cleared keeps the user in
    // rename mode with the session intact.
    if (folder_exists(_target_folder) && !_clear_folder_or_say_why(*_target_folder))
        return;
    _clear_session();
    _reset_to_idle();
}

// ---------------------------------------------------------------- starting the rename

void RenameTab::_on_rename_clicked()
{
    if (step_running() || _mode != Mode::view || !_source_folder)
        return;
    std::vector<fs::path> disk_files;
    if (folder_exists(_target_folder)) {
        try {
            // Photos already in the working folder are the ones to be renamed, so their names are
            // checked; the chosen files count only when that folder has none. A folder that cannot
            // be read is treated as empty.
            disk_files = bf::photo_files(bf::entries_of(*_target_folder));
        } catch (const fs::filesystem_error&) {
            disk_files.clear();
        }
    }
    const std::vector<fs::path>& check = disk_files.empty() ? _selected_files : disk_files;
    if (!check.empty()) {
        const bool ok = _scan_filenames(check).first;
        if (!ok && !_prepared) {
            if (!prompt::ask_yes_no(this, QStringLiteral("Требуется подготовка"),
                                    QStringLiteral("Обнаружены файлы с неверными именами. Подготовить?")))
                return;
            _prepare_folder(true, false);
            return;
        }
    }

    // Copied because _setup_rename_mode assigns _source_folder while still reading its parameter;
    // a reference to the member would be the very object being overwritten.
    const fs::path src = *_source_folder;
    if (!_target_folder)
        _target_folder = core::order_folder::get_work_books_folder();
    const fs::path tgt = *_target_folder;
    // Back in view mode when the preparation after entering rename mode fails.
    const auto view_unless_prepared = [this](bool ok) {
        if (!ok)
            _setup_view_mode();
    };

    // Asked and cleared here, so _setup_rename_mode finds no renamed files and does not put the
    // same question a second time.
    if (!_prepared && folder_exists(tgt) && rn::target_has_renamed_files(tgt)) {
        if (!prompt::ask_yes_no(this, QStringLiteral("Уже переименовано"),
                                QStringLiteral("В целевой папке ") + qname(tgt) +
                                    QStringLiteral(" уже есть файлы.\n\nНачать заново?")))
            return;
        if (!_clear_folder_or_say_why(tgt))
            return;
        _clear_session();
        // False means the mode was not entered and the tab is back as it was, so no preparation is
        // started on it.
        if (_setup_rename_mode(src))
            _prepare_folder(true, true, view_unless_prepared);
        return;
    }

    const bool has_renamed = rn::target_has_renamed_files(src);
    const bool has_prepared = _has_prepared_files(src);
    const bool has_prepared_tgt = folder_exists(tgt) && _has_prepared_files(tgt);
    // Names that are already renamed in the source, or prepared in the working folder, can be
    // worked on directly, without preparing first.
    if (has_renamed || has_prepared_tgt) {
        _setup_rename_mode(src);
        return;
    }
    // Here the prepared names are in the source and not yet in the working folder, so the
    // preparation still runs, but without asking.
    if (has_prepared) {
        if (_setup_rename_mode(src))
            _prepare_folder(true, true);
        return;
    }
    const QString question = QStringLiteral("В папке «") + qname(src) +
                             QStringLiteral("» имена файлов содержат текст.\n\nЯ за пару секунд подготовлю их к "
                                            "переименованию.\nПорядок файлов не поменяется.\n\nПодготовить?");
    // Reached when no check above found usable names. Refusing is not an error: the tab goes back
    // to looking at the photos, and no file has been touched.
    if (!prompt::ask_yes_no(this, QStringLiteral("Файлы не готовы"), question)) {
        _setup_view_mode();
        return;
    }
    if (_setup_rename_mode(src))
        _prepare_folder(true, false, view_unless_prepared);
}

} // namespace ui
