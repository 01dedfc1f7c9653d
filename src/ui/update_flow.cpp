#include "ui/update_flow.h"

#include "core/text_convert.h"
#include "core/updater.h"
#include "core/values.h"
#include "core/version.h"
#include "ui/dialogs.h"
#include "ui/guard.h"
#include "ui/prompt.h"

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace ui {
namespace {

QString running_version()
{
    return QString::fromUtf8(core::version::VERSION.data(), core::version::VERSION.size());
}

QString version_of(const core::Json& info)
{
    const core::Json& v = core::values::member(info, "version");
    if (v.is_null() && !(info.is_object() && info.contains("version")))
        return QStringLiteral("?");
    return core::to_qstring(core::values::to_text(v));
}

void show_check_failure(QWidget* parent, const QString& reason)
{
    prompt::warning(parent, QStringLiteral("Проверка обновлений"),
                    QStringLiteral("Не удалось проверить обновления.\n\nПричина: ") + reason);
}

void show_check_answer(QWidget* parent, const core::Json& info)
{
    if (info.empty()) {
        prompt::information(parent, QStringLiteral("Обновлений нет"),
                            QStringLiteral("У вас последняя версия: ") + running_version() + QStringLiteral("."));
        return;
    }
    // Nothing in the program installs updates, so the box only informs.
    prompt::information(parent, QStringLiteral("Доступно обновление"),
                        QStringLiteral("Доступна новая версия ") + version_of(info) + QStringLiteral(".\nТекущая: ") +
                            running_version() +
                            QStringLiteral(".\n\nУстановите новую версию вручную: программа не обновляется "
                                           "сама."));
}

const QLatin1String PENDING_CHECK("lumivast_update_check");

// Ties a running check to the widget its box goes over, as that widget's
// child; the check's job is a child of this object. When the widget goes, the
// job is cancelled with it, and its answer, arriving later, reaches no one.
class PendingCheck final : public QObject {
public:
    explicit PendingCheck(QWidget* owner) : QObject(owner) { setObjectName(PENDING_CHECK); }
    // The answer is in: from now on the check no longer runs for its widget.
    void finish();
};

// The running check of the calls without a parent widget.
QPointer<PendingCheck> parentless_check;

void PendingCheck::finish()
{
    if (parentless_check == this)
        parentless_check = nullptr;
    setParent(nullptr);
    deleteLater();
}

bool check_running_for(QWidget* parent)
{
    if (!parent)
        return !parentless_check.isNull();
    return parent->findChild<QObject*>(PENDING_CHECK, Qt::FindDirectChildrenOnly) != nullptr;
}

// The end of one install flow: the window goes, the caller hears the outcome.
void finish_install(UpdateProgressDialog* dialog, const InstallDone& done, jobs::Result<bool> outcome)
{
    dialog->hide();
    dialog->deleteLater();
    if (done)
        done(std::move(outcome));
    else if (!outcome.ok())
        report_exception("updates", outcome.error());
}

// The install step, on the interface thread once the download is in.
void install(UpdateProgressDialog* dialog, const std::filesystem::path& new_dir, const core::Json& info,
             QWidget* parent, const InstallDone& done)
{
    try {
        core::updater::apply_update(new_dir, info);
    } catch (const core::updater::UpdateError& e) {
        const QString text = QString::fromUtf8(e.what());
        // The window still shows the install step while the box is up.
        if (dialog->mandatory)
            prompt::warning(parent, QStringLiteral("Критическое обновление не установлено"),
                            QStringLiteral("Не удалось установить обновление:\n\n") + text +
                                QStringLiteral("\n\nПерезапустите приложение."));
        else
            prompt::critical(parent, QStringLiteral("Ошибка обновления"),
                             QStringLiteral("Не удалось установить обновление:\n\n") + text);
        finish_install(dialog, done, jobs::Result<bool>::from_value(false));
        return;
    } catch (...) {
        finish_install(dialog, done, jobs::Result<bool>::from_error(std::current_exception()));
        return;
    }
    finish_install(dialog, done, jobs::Result<bool>::from_value(true));
}

} // namespace

bool run_manual_update_check(QWidget* parent)
{
    if (check_running_for(parent))
        return false;
    auto* pending = new PendingCheck(parent);
    if (!parent)
        parentless_check = pending;
    // A window closed meanwhile (a logout hides the old one) gets no box.
    const QPointer<QWidget> owner(parent);
    const bool has_owner = parent != nullptr;
    jobs::run(
        pending, jobs::Pool::network,
        [](const jobs::Context& ctx) {
            return core::updater::check_update(std::string(core::version::VERSION), std::chrono::seconds(5),
                                               &ctx.cancel_flag());
        },
        [pending, owner, has_owner](jobs::Result<std::optional<core::Json>> result) {
            pending->finish();
            if (has_owner && (!owner || !owner->window()->isVisible()))
                return;
            if (!result.ok())
                show_check_failure(owner.data(), result.error_text());
            else
                show_check_answer(owner.data(), result.value().value_or(core::Json::object()));
        });
    return true;
}

void _show_progress_and_apply(const core::Json& info, QWidget* parent, InstallDone done)
{
    const bool mandatory = core::values::truthy(core::values::member(info, "mandatory"));
    auto* dialog = new UpdateProgressDialog(version_of(info), nullptr, mandatory);
    dialog->show();
    const QPointer<QWidget> owner(parent);

    jobs::run(
        dialog, jobs::Pool::network,
        [info](const jobs::Context& ctx) {
            return core::updater::download_update(info, [&ctx](std::int64_t bytes, std::int64_t total) {
                if (ctx.cancelled())
                    throw core::updater::UpdateError("загрузка прервана");
                ctx.progress(bytes, total);
            });
        },
        [dialog, info, owner, done](jobs::Result<std::filesystem::path> result) {
            // The download is over: from here on the window may be closed.
            dialog->allow_close();
            if (!result.ok()) {
                dialog->hide();
                prompt::critical(owner.data(), QStringLiteral("Обновление не установлено"),
                                 QStringLiteral("Не удалось загрузить обновление.\n\nПричина: ") + result.error_text() +
                                     QStringLiteral("\n\nПриложение продолжит работу в текущей версии (") +
                                     running_version() + QStringLiteral(")."));
                finish_install(dialog, done, jobs::Result<bool>::from_value(false));
                return;
            }
            dialog->set_status(QStringLiteral("Установка..."));
            // One turn of the event loop first, so that the window shows the
            // install step before it starts.
            const std::filesystem::path new_dir = result.value();
            QMetaObject::invokeMethod(
                dialog,
                [dialog, new_dir, info, owner, done] {
                    guarded("updates", [&] { install(dialog, new_dir, info, owner.data(), done); });
                },
                Qt::QueuedConnection);
        },
        [dialog](const jobs::Progress& p) { dialog->set_progress(p.done, p.total); });
}

} // namespace ui
