/*
 * Takes the photographer's chosen photos into the working folder and readies them for renaming,
 * with disk work on a job pool and state changes on the interface thread. _on_open_folder leads
 * through _intake_copy to _intake_copied, which shows the photos at once if their names are in
 * order, or else asks and calls _prepare_folder. That goes on through _prepare_measured and
 * _prepare_renumber to _prepare_done, each stage starting the next from its result callback. The
 * stages share one progress step, _step with its _step_jobs, which is closed before a message box
 * opens. Price lists load separately on the network pool and refresh the options when they arrive.
 */
#include "ui/rename_intake.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include <QLabel>
#include <QListView>
#include <QTimer>
#include <QUuid>

#include "core/book_folder.h"
#include "core/file_ops.h"
#include "core/log.h"
#include "core/prices.h"
#include "core/settings.h"
#include "core/text_convert.h"
#include "ui/floating_bar.h"
#include "ui/guard.h"
#include "ui/prompt.h"
#include "ui/rename_tab.h"
#include "ui/tab_ui.h"

namespace ui {

namespace fs = std::filesystem;
namespace bf = core::book_folder;
namespace rn = core::renamer;

using core::to_qstring;

namespace {

// Photos copied at once at intake and when a working folder is filled again.
constexpr int COPY_SLICES = 4;

QString qname(const fs::path& path)
{
    return to_qstring(rn::name_of(path));
}

} // namespace

namespace intake {

// ---------------------------------------------------------------- copying

std::vector<jobs::Job> copy_photos(QObject* receiver, const std::vector<fs::path>& files, const fs::path& target,
                                   std::function<void(int)> on_copied, std::function<void(std::exception_ptr)> done)
{
    // Even with nothing to copy, done is queued and not called here. Callers store the returned
    // jobs first, and a done that ran inside this call would end the step before that assignment.
    if (files.empty()) {
        QMetaObject::invokeMethod(
            receiver, [done] { guarded("intake", [&] { done(nullptr); }); }, Qt::QueuedConnection);
        return {};
    }
    // Shared by the slices. `remaining` is touched on the receiver's thread only.
    struct Run {
        std::atomic<int> copied{0};
        // Raised by the slice that fails, so the others stop at their next cancel check and do not
        // copy the rest.
        std::atomic_bool failed{false};
        std::mutex mutex;
        std::exception_ptr failure; // the first, guarded by `mutex`
        int remaining = 0;
    };
    // Held by the jobs' closures, so the shared state outlives this call and goes with the last of
    // them.
    auto run = std::make_shared<Run>();
    const int total = static_cast<int>(files.size());
    // No slice is left empty: three files give three slices, ten files give four.
    const int slices = std::min(COPY_SLICES, total);
    std::vector<std::vector<fs::path>> parts(static_cast<std::size_t>(slices));
    // Files are dealt out in turn. Ten files over four slices give 3, 3, 2 and 2, the first slice
    // taking indexes 0, 4 and 8.
    for (int i = 0; i < total; ++i)
        parts[static_cast<std::size_t>(i % slices)].push_back(files[static_cast<std::size_t>(i)]);
    // Set in full before the first job starts, so an early finisher cannot be taken for the last
    // one.
    run->remaining = slices;

    std::vector<jobs::Job> started;
    for (std::vector<fs::path>& part : parts) {
        started.push_back(jobs::run(
            receiver, jobs::Pool::disk,
            [run, part = std::move(part), target, total](const jobs::Context& ctx) {
                // Failures are caught inside the job and passed on through `run`, so a failed
                // slice still ends normally and is counted in `remaining`.
                try {
                    // fetch_add returns the value before the addition, so the added 1 makes the
                    // report include the photo just copied, counted over all slices.
                    bf::copy_photos(
                        part, target, [&] { ctx.progress(run->copied.fetch_add(1) + 1, total); },
                        [&] { return run->failed.load() || ctx.cancelled(); });
                } catch (...) {
                    std::lock_guard lock(run->mutex);
                    // Later failures are dropped and only the first reaches done.
                    if (!run->failure)
                        run->failure = std::current_exception();
                    run->failed.store(true);
                }
            },
            [run, done](jobs::Result<jobs::Void>) {
                // Only the last slice to finish reports: with four slices the counter goes 3, 2, 1
                // and returns each time, and at 0 done is called once.
                if (--run->remaining > 0)
                    return;
                std::exception_ptr failure;
                {
                    std::lock_guard lock(run->mutex);
                    failure = run->failure;
                }
                done(failure);
            },
            [run, on_copied](const jobs::Progress&) {
                // Reads the shared counter and not the number in the report. Reports from
                // different slices may arrive out of order, and this way the shown count does not
                // go back.
                if (on_copied)
                    on_copied(run->copied.load());
            }));
    }
    return started;
}

} // namespace intake

// ---------------------------------------------------------------- steps

void RenameTab::_begin_step(const QString& label, const QString& title, int maximum)
{
    _step_jobs.clear();
    _step.open(this, label, title, maximum);
}

void RenameTab::_end_step()
{
    _step.close();
    _step_jobs.clear();
}

// Unlike _end_step, this is for a step whose jobs may still be running. They are cancelled first,
// because _end_step throws away the handles.
void RenameTab::_abandon_step()
{
    for (jobs::Job& job : _step_jobs)
        job.cancel();
    _end_step();
}

// Runs a stage's result handler. If it throws, the step is closed before the error is reported, so
// the window does not stay locked behind a progress dialog that no job will finish.
void RenameTab::_in_step(const char* tag, const std::function<void()>& body)
{
    try {
        body();
    } catch (...) {
        _end_step();
        report_exception(tag, std::current_exception(), this, QStringLiteral("Ошибка"), true);
    }
}

// ---------------------------------------------------------------- prices

void RenameTab::_load_prices(bool force)
{
    // One load at a time: while the server stalls, presses do not pile up
    // requests, and the running load brings the lists for all of them.
    if (_prices_loading)
        return;
    // The job works on its own copy of the services, taken here on the interface thread.
    const RenameTabServices services = rename_tab_services();
    // With neither loader installed nothing starts, and prices_loaded is not emitted.
    if (!services.load_prices && !services.load_photo_prices)
        return;
    _price_job = jobs::run(
        this, jobs::Pool::network,
        [services, force](const jobs::Context& ctx) {
            if (services.load_prices)
                services.load_prices(force, &ctx.cancel_flag());
            // A cancel that arrives during the first load keeps the second from starting.
            if (services.load_photo_prices && !ctx.cancelled())
                services.load_photo_prices(&ctx.cancel_flag());
        },
        [this](jobs::Result<jobs::Void> result) {
            // Cleared first, so that code run by the fill or by a slot on prices_loaded can start
            // a new load.
            _prices_loading = false;
            if (!result.ok())
                core::log_line("prices", "price lists not loaded: " + core::to_utf8(result.error_text()));
            // Runs after a failed load as well, since the options then have to show that the list
            // is missing.
            _guarded("prices", [&] { _on_prices_loaded(); });
            Q_EMIT prices_loaded();
        });
    // Set once the job exists: if jobs::run threw, later presses would not be shut out. This
    // counts on the result callback arriving after jobs::run has returned.
    _prices_loading = true;
}

void RenameTab::_load_prices_if_missing()
{
    const std::shared_ptr<const core::prices::PricesData> prices = core::prices::get_prices();
    // An absent list and an empty one are treated alike, and both force a load.
    if (!prices || prices->is_empty())
        _load_prices(true);
}

void RenameTab::_on_prices_loaded()
{
    // The fill prices the zone again, or says the list is missing.
    if (_mode == Mode::prepared_view || (_mode == Mode::view && _finished))
        _fill_options_combos();
}

// ---------------------------------------------------------------- intake

void RenameTab::_on_open_folder()
{
    if (step_running())
        return;
    if (_add_source_tab == this) {
        // The run handed over before: its working copies and session go.
        _cleanup_rename_after_send();
        _add_source_tab = nullptr;
    }

    // Started before the file dialog opens, so the lists can load while the user is still
    // choosing.
    _load_prices(true);

    const QStringList chosen = prompt::open_file_names(this, QStringLiteral("Выберите файлы для работы"),
                                                       to_qstring(core::settings::get_last_dir()),
                                                       QStringLiteral("Изображения (*.jpg *.jpeg)"));
    if (chosen.isEmpty())
        return;

    std::vector<fs::path> paths;
    std::set<fs::path> parents;
    for (const QString& text : chosen) {
        fs::path path = core::to_fs_path(text);
        // Noted for companion files too, although they are not taken in. The one-folder rule thus
        // covers the whole selection, and `parents` has an entry even when every chosen file is
        // skipped.
        parents.insert(path.parent_path());
        if (!bf::is_companion(path))
            paths.push_back(std::move(path));
    }
    // Checked before the session is cleared, so a mixed selection leaves the current work as it
    // was.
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
    // The first two characters of a Windows path are its drive: "D:/photos" gives "D:". A shorter
    // text is taken whole, as substr from position 0 does not throw.
    core::settings::set_last_drive(folder_text.substr(0, 2));
    _source_folder = folder;

    _state = rn::RenameState();
    _finished = false;
    _prepared = false;
    // Both lists start out the same. _prepare_done later replaces _selected_files with the
    // renumbered working copies, while _chosen_files keeps the user's own picks as a last source
    // for filling the folder again.
    _selected_files = paths;
    _chosen_files = paths;

    // The working folder is emptied and the photos are copied in on the disk
    // pool; the dialog keeps the window from input meanwhile.
    _begin_step(QStringLiteral("Копирование фотографий..."), QStringLiteral("Загрузка"), 0);
    _step_jobs.push_back(jobs::run(
        this, jobs::Pool::disk,
        [paths](const jobs::Context&) {
            intake::IntakePlan plan;
            plan.target = core::order_folder::reset_work_books_folder();
            plan.to_copy = bf::distinct_names(bf::photo_files(paths));
            return plan;
        },
        [this](jobs::Result<intake::IntakePlan> result) {
            // The result is read inside _in_step, so an exception thrown while reading it closes
            // the step like any other.
            _in_step("intake", [&] { _intake_copy(std::move(result.get())); });
        }));
}

void RenameTab::_intake_copy(intake::IntakePlan plan)
{
    _target_folder = plan.target;
    // The step was opened with a maximum of 0, because the number of photos is known only after
    // filtering and removing repeated names.
    _step.set_maximum(static_cast<int>(plan.to_copy.size()));
    _step_jobs = intake::copy_photos(
        this, plan.to_copy, plan.target, [this](int copied) { _step.set_value(copied); },
        [this](std::exception_ptr failure) { _in_step("intake", [&] { _intake_copied(failure); }); });
}

void RenameTab::_intake_copied(const std::exception_ptr& failure)
{
    // Closed before either message below, since the progress dialog keeps the window from input.
    _end_step();
    if (failure) {
        prompt::critical(this, QStringLiteral("Ошибка"), exception_text(failure));
        _reset_to_idle();
        return;
    }

    // The names checked are those of the user's own files; the photos loaded afterwards are the
    // copies in the working folder.
    const auto [ok, problems] = _scan_filenames(_selected_files);
    if (ok) {
        _load_files_from_folder(*_target_folder);
        _setup_prepared_view_mode();
        return;
    }

    QString text = QStringLiteral("Обнаружены проблемы:\n\n");
    // At most five problems are spelled out and the rest only counted: seven problems give five
    // lines and "ещё 2".
    for (int i = 0; i < std::min<int>(5, static_cast<int>(problems.size())); ++i)
        text += QStringLiteral("• ") + problems[i] + QStringLiteral("\n");
    if (problems.size() > 5)
        text += QStringLiteral("• ... и ещё %1\n").arg(problems.size() - 5);
    text += QStringLiteral("\nДля продолжения необходима подготовка.");
    if (!prompt::ask_yes_no(this, QStringLiteral("Требуется подготовка"), text)) {
        _reset_to_idle();
        return;
    }
    // The user has just agreed, so auto_ skips the second question and silent leaves out the
    // closing message.
    _prepare_folder(true, true, [this](bool) {
        _prepared = true;
        _load_files_from_folder(*_target_folder);
        _setup_view_mode();
    });
}

void RenameTab::_setup_view_mode()
{
    _mode = Mode::view;
    _ui->apply_view();
}

void RenameTab::_setup_prepared_view_mode()
{
    _mode = Mode::prepared_view;
    // Must come first: the lines below use the page's widgets without checking them for null.
    ensure_work_page();
    idle_widget->hide();
    view->show();
    right_frame->show();
    floating_bar->show();
    floating_bar->raise();
    floating_bar->set_default_position();
    _keep_bar_off_the_panel();
    _rebuild_view();
    // Once more when the layout has taken the shown panels' sizes.
    QTimer::singleShot(0, this, [this] {
        _guarded("view", [&] {
            _rebuild_view();
            _keep_bar_off_the_panel();
        });
    });
    _prepared = true;
    _finished = false;
    _save();
    _ui->apply_prepared_view();
    _fill_options_combos();
    _update_live_calc();
    // Loads only when no list is at hand. If the load begun by _on_open_folder is still running,
    // this starts no second one.
    _load_prices_if_missing();
}

// ---------------------------------------------------------------- preparing

void RenameTab::_prepare_folder(bool auto_, bool silent, std::function<void(bool)> then)
{
    // Callers may pass no continuation, and calling an empty std::function would throw. The
    // refusals below report through it before this method returns, later outcomes only after it
    // has.
    const auto finish = [then](bool ok) {
        if (then)
            then(ok);
    };
    if (step_running())
        return finish(false);
    if (!_source_folder) {
        prompt::warning(this, QStringLiteral("Нет папки"), QStringLiteral("Сначала выберите папку с исходниками."));
        return finish(false);
    }
    // A folder already in use is kept; otherwise the standing working folder is taken, without the
    // reset that intake does.
    if (!_target_folder)
        _target_folder = core::order_folder::get_work_books_folder();

    // Everything is measured on the disk pool: the photos of the batch (the
    // chosen ones, else the source folder's, else, when the listed photos were
    // working copies gone with their folder, the photographer's own picks),
    // their size and the current order's.
    _begin_step(QStringLiteral("Подготовка папки..."), QStringLiteral("Подготовка"), 0);
    // Fetched here so that the disk job uses its own copy; when it is empty, the job falls back to
    // the program's own limit check.
    const auto check_size = rename_tab_services().check_order_size;
    _step_jobs.push_back(jobs::run(
        this, jobs::Pool::disk,
        [selected = _selected_files, source = *_source_folder, chosen = _chosen_files, target = *_target_folder,
         check_size](const jobs::Context&) {
            intake::PrepareBatch batch;
            batch.files = selected.empty() ? bf::photos_in(source) : bf::photo_files(selected);
            if (batch.files.empty())
                batch.files = bf::photo_files(chosen);
            if (batch.files.empty())
                return batch;
            const std::optional<std::uint64_t> size = bf::photos_size(batch.files);
            // If the batch cannot be measured, a ready-made check result for an unknown size is
            // returned, and _prepare_measured handles it like any other refusal.
            if (!size) {
                batch.check = core::order_folder::unknown_batch_size();
                return batch;
            }
            batch.size = *size;
            batch.check = check_size ? check_size(batch.size) : core::order_folder::check_order_size_limit(batch.size);
            batch.refill = bf::needs_refill(target);
            return batch;
        },
        [this, auto_, silent, finish](jobs::Result<intake::PrepareBatch> result) {
            _in_step("prepare", [&] { _prepare_measured(std::move(result.get()), auto_, silent, finish); });
        }));
}

void RenameTab::_prepare_measured(intake::PrepareBatch batch, bool auto_, bool silent,
                                  const std::function<void(bool)>& then)
{
    // Must be tested before the size check, because the job returns an empty batch without filling
    // `check`.
    if (batch.files.empty()) {
        _end_step();
        prompt::information(this, QStringLiteral("Пусто"), QStringLiteral("Нет JPG/JPEG файлов для работы."));
        return then(false);
    }
    const core::order_folder::SizeCheck& check = batch.check;
    if (check.error) {
        // Without the current order's size the limit cannot be checked.
        _end_step();
        prompt::warning(this, QStringLiteral("Лимит заказа"), to_qstring(*check.error));
        return then(false);
    }
    if (!check.ok) {
        _end_step();
        prompt::warning(this, QStringLiteral("Лимит заказа"),
                        to_qstring(core::order_folder::size_limit_text(check, batch.size)));
        return then(false);
    }

    const fs::path target = *_target_folder;
    const int count = static_cast<int>(batch.files.size());
    // The step is closed for the question and opened anew after a yes. Up to this point this run
    // has changed neither the listed photos nor the files, so a no leaves all as it was.
    if (!auto_) {
        _end_step();
        const QString question =
            QStringLiteral("Все файлы из исходной папки (%1 шт.) будут скопированы в ").arg(count) + qname(target) +
            QStringLiteral(" и переименованы в 1, 2, 3, ...\n\nПродолжить?");
        if (!prompt::ask_yes_no(this, QStringLiteral("Подготовить папку?"), question))
            return then(false);
        _begin_step(QStringLiteral("Подготовка папки..."), QStringLiteral("Подготовка"), 0);
    }

    // The loader and the list are dropped before the disk job renames the files, so that the view
    // does not go on working with names about to disappear.
    _drop_loader();
    model->set_items({});
    if (preview)
        preview->clear();

    // A working folder that is missing or holds no photo is filled with the
    // batch's photos first; the files already in it are never replaced.
    const int copy_steps = batch.refill ? count : 0;
    // One bar covers both phases. Ten photos with a refill give 20 steps, copying first and
    // renumbering from 10 on; without a refill the bar has 10.
    _step.set_maximum(copy_steps + count);
    if (!batch.refill)
        return _prepare_renumber(0, silent, then);
    // Caught here and not left to _in_step, which would report the error but not call `then`.
    try {
        fs::create_directories(target);
    } catch (...) {
        return _prepare_failed(std::current_exception(), then);
    }
    std::vector<jobs::Job> copies = intake::copy_photos(
        this, bf::distinct_names(batch.files), target, [this](int copied) { _step.set_value(copied); },
        [this, copy_steps, silent, then](std::exception_ptr failure) {
            _in_step("prepare", [&] {
                if (failure)
                    _prepare_failed(failure, then);
                else
                    _prepare_renumber(copy_steps, silent, then);
            });
        });
    // Added to the list, so that _abandon_step can cancel the copies together with the rest of the
    // step.
    _step_jobs.insert(_step_jobs.end(), copies.begin(), copies.end());
}

// `offset` is the number of bar steps the copying has used: after ten copied photos, the third
// renumbered one sets the bar to 13. `then` is captured by copy, as the reference would not
// outlast this call.
void RenameTab::_prepare_renumber(int offset, bool silent, const std::function<void(bool)>& then)
{
    const fs::path target = *_target_folder;
    _step_jobs.push_back(jobs::run(
        this, jobs::Pool::disk,
        [target](const jobs::Context& ctx) {
            return rn::prepare_folder(target, [&](int done, int total) { ctx.progress(done, total); });
        },
        [this, silent, then](jobs::Result<int> result) {
            _in_step("prepare", [&] {
                // A failed job is handed to _prepare_failed explicitly, so the continuation still
                // learns of the failure.
                if (!result.ok())
                    _prepare_failed(result.error(), then);
                else
                    _prepare_done(result.value(), silent, then);
            });
        },
        [this, offset](const jobs::Progress& reported) { _step.set_value(offset + static_cast<int>(reported.done)); }));
}

void RenameTab::_prepare_failed(const std::exception_ptr& error, const std::function<void(bool)>& then)
{
    _end_step();
    prompt::critical(this, QStringLiteral("Ошибка"), exception_text(error));
    // Called last, once the step is closed and the user has dismissed the message, so the
    // continuation may start a step of its own.
    then(false);
}

void RenameTab::_prepare_done(int count, bool silent, const std::function<void(bool)>& then)
{
    _end_step();
    // The files now have new names, so the renaming state gathered for the old ones starts again
    // from empty.
    _state = rn::RenameState();
    _finished = false;
    _prepared = true;
    // The old session is cleared before the fresh state is saved; the other way round the new one
    // would be lost.
    _clear_session();
    _save();

    if (count > 0) {
        try {
            _selected_files = bf::photos_in_natural_order(*_target_folder);
        } catch (const fs::filesystem_error& e) {
            // The renumbering itself has succeeded, so a failed listing is only logged:
            // _selected_files keeps its former contents and the preparation still counts as done.
            core::log_line("prepare", std::string("renumbered photos not listed: ") + e.what());
        }
    }
    if (!silent)
        prompt::information(this, QStringLiteral("Готово"), QStringLiteral("Подготовлено файлов: %1.").arg(count));
    // Follows the update of _selected_files, and comes before `then`, so the continuation finds
    // the view already rebuilt.
    _rebuild_view();
    then(true);
}

} // namespace ui
