#pragma once

#include <QString>

#include "core/lab_answer.h"

namespace ui {

// The words for a list the lab answered but did not give: "Сервер ответил с
// кодом 503." or "Ответ сервера не удалось прочитать.", then `later` (a whole
// sentence: what to do later). Empty when no answer came (the caller then
// names the connection) or nothing failed.
QString lab_answer_text(const core::LabAnswerFailure& failure, const QString& later);

} // namespace ui
