#include "ui/update_flow.h"

#include "core/updater.h"
#include "core/values.h"
#include "core/version.h"
#include "ui/dialogs.h"
#include "ui/guard.h"
#include "ui/prompt.h"

#include <QApplication>

#include <exception>

namespace ui {
namespace {

QString running_version() { return QString::fromUtf8(core::version::VERSION.data(), core::version::VERSION.size()); }

QString version_of(const core::Json& info)
{
    const core::Json& v = core::values::member(info, "version");
    if (v.is_null() && !(info.is_object() && info.contains("version")))
        return QStringLiteral("?");
    return QString::fromStdString(core::values::to_text(v));
}

}  // namespace

void run_manual_update_check(QWidget* parent)
{
    std::optional<core::Json> info;
    try {
        info = core::updater::check_update(std::string(core::version::VERSION));
    } catch (...) {
        prompt::warning(parent, QStringLiteral("Проверка обновлений"),
                        QStringLiteral("Не удалось проверить обновления.\n\nПричина: ") +
                            exception_text(std::current_exception()));
        return;
    }
    if (!info || info->empty()) {
        prompt::information(parent, QStringLiteral("Обновлений нет"),
                            QStringLiteral("У вас последняя версия: ") + running_version() + QStringLiteral("."));
        return;
    }
    // Nothing in the program installs updates, so the box only informs.
    prompt::information(parent, QStringLiteral("Доступно обновление"),
                        QStringLiteral("Доступна новая версия ") + version_of(*info) + QStringLiteral(".\nТекущая: ") +
                            running_version() +
                            QStringLiteral(".\n\nУстановите новую версию вручную: программа не обновляется "
                                           "сама."));
}

bool _show_progress_and_apply(QApplication* app, const core::Json& info, QWidget* parent)
{
    const bool mandatory = core::values::truthy(core::values::member(info, "mandatory"));
    UpdateProgressDialog dialog(version_of(info), nullptr, mandatory);
    dialog.show();
    app->processEvents();

    std::filesystem::path new_dir;
    try {
        new_dir = core::updater::download_update(info, [&dialog, app](std::int64_t done, std::int64_t total) {
            dialog.set_progress(done, total);
            app->processEvents();
        });
    } catch (...) {
        const QString reason = exception_text(std::current_exception());
        dialog.allow_close();
        dialog.hide();
        prompt::critical(parent, QStringLiteral("Обновление не установлено"),
                         QStringLiteral("Не удалось загрузить обновление.\n\nПричина: ") + reason +
                             QStringLiteral("\n\nПриложение продолжит работу в текущей версии (") +
                             running_version() + QStringLiteral(")."));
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

}  // namespace ui
