#pragma once

#include <QFrame>
#include <QPoint>

#include <optional>

class QHBoxLayout;
class QLabel;
class QMouseEvent;

namespace ui {

// A work tab's row of action buttons floating over its content, moved by
// dragging the grip at its right end. Created hidden by the tab, which owns it
// (Qt parent), fills it with addWidget and add_handle and places it; the
// position is never stored. Interface thread only.
class FloatingBar final : public QFrame {
    Q_OBJECT

public:
    explicit FloatingBar(QWidget* parent_viewport);

    // Appends a widget (the bar takes it over) and resizes to fit.
    void add_button(QWidget* btn);
    void addWidget(QWidget* w) { add_button(w); }
    // Appends the drag grip; call once, after the buttons.
    void add_handle();

    // Centred horizontally, its middle at about 65 % of the parent's height.
    void set_default_position();
    // Pulls the bar back inside its parent (left/top win when it is too big).
    void keep_inside_parent();
    // Moves the bar to the left of `area` (parent coordinates) when it
    // covers part of it, as far as the parent's left edge allows.
    void keep_clear_of(const QRect& area);

    QLabel* handle = nullptr;

    // The grip's mouse handling (the label's own handlers never see these).
    void _handle_press(QMouseEvent* ev);
    void _handle_move(QMouseEvent* ev);
    void _handle_release(QMouseEvent* ev);

    bool is_dragging() const { return _allow_drag; }

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QHBoxLayout* _layout = nullptr;
    std::optional<QPoint> _drag_origin;
    bool _allow_drag = false;
};

} // namespace ui
