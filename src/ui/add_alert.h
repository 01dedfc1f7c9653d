#pragma once

#include <optional>

#include <QString>

class QWidget;

// The shared "where to continue" question after a batch goes into the order,
// asked by every work tab with the same words and buttons. Interface thread;
// modal (the box goes through ui::prompt, so tests script the answer).
namespace ui::add_alert {

// Returns "photo", "canvas", "books" or "big_order" for the product chosen,
// or nothing for "Отмена", Esc or closing the box. `parent` owns the box.
std::optional<QString> show_add_alert(QWidget* parent);

} // namespace ui::add_alert
