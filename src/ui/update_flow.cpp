#include "ui/update_flow.h"

#include "core/updater.h"
#include "core/values.h"
#include "core/version.h"
#include "ui/dialogs.h"
#include "ui/guard.h"
#include "ui/prompt.h"

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QWidget>

#include <exception>
#include <memory>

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
    return QString::fromStdString(core::values::to_text(v));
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
// child: when the widget goes, the check is asked to stop, and its answer,
// arriving later, reaches no one.
class PendingCheck final : public QObject {
public:
    PendingCheck(QWidget* owner, UpdateCheckWorker* worker) : QObject(owner), _worker(worker)
    {
        setObjectName(PENDING_CHECK);
    }
    ~PendingCheck() override
    {
        if (_worker)
            _worker->request_stop();
    }
    // The answer is in, or the thread ended without one: from now on the
    // check no longer runs for its widget. Called again, it does nothing.
    void finish();

private:
    QPointer<UpdateCheckWorker> _worker;
    bool _finished = false;
};

// The running check of the calls without a parent widget.
QPointer<PendingCheck> parentless_check;

void PendingCheck::finish()
{
    if (_finished)
        return;
    _finished = true;
    _worker = nullptr;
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

// Runs the download on a thread of its own while the interface thread goes on
// with its events; each progress report reaches the dialog through the event
// queue, so all of them are in when this returns. The download's error is
// rethrown here.
std::filesystem::path download_beside_the_interface(const core::Json& info, UpdateProgressDialog& dialog)
{
    std::filesystem::path new_dir;
    std::exception_ptr error;
    std::atomic<bool> abandon{false};
    std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            new_dir = core::updater::download_update(info, [&](std::int64_t done, std::int64_t total) {
                if (abandon.load())
                    throw core::updater::UpdateError("загрузка прервана");
                QMetaObject::invokeMethod(
                    &dialog, [&dialog, done, total] { dialog.set_progress(done, total); }, Qt::QueuedConnection);
            });
        } catch (...) {
            error = std::current_exception();
        }
    }));
    QEventLoop loop;
    QObject::connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit);
    thread->start();
    loop.exec();
    // The loop also ends when the application quits: the download is then
    // given up at its next block, and waited for all the same.
    abandon.store(true);
    thread->wait();
    if (error)
        std::rethrow_exception(error);
    return new_dir;
}

} // namespace

UpdateCheckWorker::UpdateCheckWorker() : QThread(nullptr)
{
    connect(this, &QThread::finished, this, &QObject::deleteLater);
    // The program may end while a check runs: the check is stopped and waited for.
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            request_stop();
            wait(QDeadlineTimer(2000));
        });
}

void UpdateCheckWorker::run()
{
    core::Json info;
    QString failure;
    bool failed = false;
    try {
        if (std::optional<core::Json> newer =
                core::updater::check_update(std::string(core::version::VERSION), std::chrono::seconds(5), &_stop))
            info = std::move(*newer);
    } catch (...) {
        failed = true;
        failure = exception_text(std::current_exception());
    }
    if (_stop.load())
        return;
    if (failed)
        Q_EMIT finished_err(failure);
    else
        Q_EMIT finished_ok(info);
}

bool run_manual_update_check(QWidget* parent)
{
    if (check_running_for(parent))
        return false;
    auto* worker = new UpdateCheckWorker;
    auto* pending = new PendingCheck(parent, worker);
    if (!parent)
        parentless_check = pending;
    // A window closed meanwhile (a logout hides the old one) gets no box.
    const QPointer<QWidget> owner(parent);
    const bool has_owner = parent != nullptr;
    const auto answered = [pending, owner, has_owner](auto show) {
        pending->finish();
        if (has_owner && (!owner || !owner->window()->isVisible()))
            return;
        guarded("updates", [&] { show(owner.data()); });
    };
    QObject::connect(worker, &UpdateCheckWorker::finished_ok, pending, [answered](const core::Json& info) {
        answered([&info](QWidget* box_parent) { show_check_answer(box_parent, info); });
    });
    QObject::connect(worker, &UpdateCheckWorker::finished_err, pending, [answered](const QString& reason) {
        answered([&reason](QWidget* box_parent) { show_check_failure(box_parent, reason); });
    });
    QObject::connect(worker, &QThread::finished, pending, [pending] { pending->finish(); });
    worker->start();
    return true;
}

bool _show_progress_and_apply(QApplication* app, const core::Json& info, QWidget* parent)
{
    const bool mandatory = core::values::truthy(core::values::member(info, "mandatory"));
    UpdateProgressDialog dialog(version_of(info), nullptr, mandatory);
    dialog.show();
    app->processEvents();

    std::filesystem::path new_dir;
    try {
        new_dir = download_beside_the_interface(info, dialog);
    } catch (...) {
        const QString reason = exception_text(std::current_exception());
        dialog.allow_close();
        dialog.hide();
        prompt::critical(parent, QStringLiteral("Обновление не установлено"),
                         QStringLiteral("Не удалось загрузить обновление.\n\nПричина: ") + reason +
                             QStringLiteral("\n\nПриложение продолжит работу в текущей версии (") + running_version() +
                             QStringLiteral(")."));
        return false;
    }

    // The download is over: from here on the window may be closed.
    dialog.allow_close();
    dialog.set_status(QStringLiteral("Установка..."));
    app->processEvents();
    try {
        core::updater::apply_update(new_dir, info);
    } catch (const core::updater::UpdateError& e) {
        const QString text = QString::fromUtf8(e.what());
        if (mandatory)
            prompt::warning(parent, QStringLiteral("Критическое обновление не установлено"),
                            QStringLiteral("Не удалось установить обновление:\n\n") + text +
                                QStringLiteral("\n\nПерезапустите приложение."));
        else
            prompt::critical(parent, QStringLiteral("Ошибка обновления"),
                             QStringLiteral("Не удалось установить обновление:\n\n") + text);
        dialog.hide();
        return false;
    }
    dialog.hide();
    return true;
}

} // namespace ui
