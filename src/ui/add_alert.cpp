/*
 * Asks which product to add next and turns the pressed button's position into that product's key.
 * One array drives both directions: its labels become buttons in array order, and the answer
 * indexes the same array, with the cancel button placed after the last choice.
 */
#include "ui/add_alert.h"

#include <array>

#include "ui/prompt.h"

namespace ui::add_alert {
namespace {

struct Choice {
    const char* key;
    QString label;
};

} // namespace

std::optional<QString> show_add_alert(QWidget* parent)
{
    // One emoji (no variation selector), a space and the product's name.
    const std::array<Choice, 4> choices{{
        {"photo", QStringLiteral("\U0001F4F7 Фотографии")},
        {"canvas", QStringLiteral("\U0001F3A8 Холсты")},
        {"books", QStringLiteral("\U0001F4DA Фотокниги")},
        {"big_order", QStringLiteral("\U0001F3EB Большая загрузка")},
    }};

    prompt::BoxRequest request;
    request.kind = prompt::Kind::Question;
    request.title = QStringLiteral("Добавить в заказ");
    request.text = QStringLiteral("Что добавляем к заказу?");
    for (const Choice& c : choices) {
        request.buttons.append(c.label);
        request.roles.append(QMessageBox::AcceptRole);
    }
    request.buttons.append(QStringLiteral("Отмена"));
    request.roles.append(QMessageBox::RejectRole);
    request.default_index = 0;
    // Cancel was appended after the four choices, so its index is 4.
    request.escape_index = static_cast<int>(choices.size());

    const int answer = prompt::choose(parent, request);
    // Anything outside 0..3, Cancel's 4 included, means no product was chosen.
    if (answer < 0 || answer >= static_cast<int>(choices.size()))
        return std::nullopt;
    return QString::fromLatin1(choices[static_cast<std::size_t>(answer)].key);
}

} // namespace ui::add_alert
