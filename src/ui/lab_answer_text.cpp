#include "ui/lab_answer_text.h"

namespace ui {

QString lab_answer_text(const core::LabAnswerFailure& failure, const QString& later)
{
    // The server answered: the connection is not to blame.
    using Kind = core::LabAnswerFailure::Kind;
    if (failure.kind == Kind::status)
        return QStringLiteral("Сервер ответил с кодом %1. ").arg(failure.status) + later;
    if (failure.kind == Kind::unreadable)
        return QStringLiteral("Ответ сервера не удалось прочитать. ") + later;
    return {};
}

} // namespace ui
