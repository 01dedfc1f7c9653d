/*
 * Turns a print-order tab to its start screen or its work area by showing and hiding widgets the
 * tab owns. Both switches hide the buttons the tab lists by name before showing those their mode
 * needs, so neither relies on which mode came before.
 */
#include "ui/print_order_tab_ui.h"

#include <QFrame>
#include <QPushButton>
#include <QStackedLayout>

#include "ui/animated_widgets.h"
#include "ui/floating_bar.h"
#include "ui/print_order_tab.h"
#include "ui/style.h"

namespace ui {

void PrintOrderTabUI::hide_all_buttons()
{
    for (const auto& [name, button] : tab->named_buttons())
        if (button)
            button->hide();
}

void PrintOrderTabUI::_show_panels()
{
    tab->idle_widget->hide();
    tab->content_area->show();
    tab->right_frame->show();
    tab->floating_bar->show();
    // Puts the bar on top of its sibling widgets, so that those it overlaps do not cover it.
    tab->floating_bar->raise();
    tab->floating_bar->set_default_position();
}

void PrintOrderTabUI::apply_idle()
{
    hide_all_buttons();
    tab->idle_widget->show();
    if (tab->outer_stack)
        tab->outer_stack->setCurrentIndex(1);
    tab->content_area->hide();
    tab->right_frame->hide();
    tab->floating_bar->hide();
    tab->zone_calc->hide();
    if (tab->bottom_panel)
        tab->bottom_panel->hide();
    // Picked by name prefix: the floating bar's buttons, hidden above, stay hidden.
    for (const auto& [name, button] : tab->named_buttons())
        if (button && name.startsWith(QStringLiteral("btn_format_")))
            button->show();
    if (tab->idle_background)
        tab->idle_background->start_animation();
}

void PrintOrderTabUI::apply_view()
{
    if (tab->idle_background)
        tab->idle_background->stop_animation();
    // Page 0 goes with the work area and page 1 with the start screen; the order of pages in
    // outer_stack must match.
    if (tab->outer_stack)
        tab->outer_stack->setCurrentIndex(0);
    _show_panels();
    // Has to precede the show() calls below, since it hides the add and send buttons too.
    hide_all_buttons();
    tab->zone_calc->show();
    if (tab->bottom_panel)
        tab->bottom_panel->show();
    for (QWidget* button : {static_cast<QWidget*>(tab->add_button()), static_cast<QWidget*>(tab->send_button())}) {
        if (!button)
            continue;
        button->show();
        style::apply_button_class(button, QStringLiteral("primary"));
    }
    if (tab->btn_clear_all)
        tab->btn_clear_all->show();
    // Placed again now that its buttons are shown: centred at its full width.
    tab->floating_bar->set_default_position();
    tab->_resize_bottom_panel();
    tab->_update_idle_animation();
}

} // namespace ui
