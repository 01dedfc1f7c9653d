/*
 * Turns a caught exception into user-readable text, logs it and, on request, shows it in a box.
 * The guarded templates and the application's notify override all end in report_exception, which
 * takes its wording from exception_text, so the log line and the box carry the same text.
 */
#include "ui/guard.h"

#include "core/file_ops.h"
#include "core/log.h"
#include "core/text_convert.h"
#include "ui/prompt.h"

namespace ui {

QString exception_text(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // A system error's own text is English; the user reads the Russian reason.
        return core::to_qstring(core::files::error_text(e));
    } catch (...) {
    }
    // Reached for a null pointer as well as for a thrown object not derived from std::exception.
    return QStringLiteral("Непредвиденная ошибка");
}

void report_exception(const char* tag, const std::exception_ptr& error, QWidget* parent_for_box, const QString& title,
                      bool show_box)
{
    const QString text = exception_text(error);
    core::log_error(tag, core::to_utf8(text));
    if (show_box || parent_for_box)
        prompt::critical(parent_for_box, title.isEmpty() ? QStringLiteral("Ошибка") : title, text);
}

bool GuardedApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        report_exception("app", std::current_exception());
        // Tells Qt the event was not handled.
        return false;
    }
}

} // namespace ui
