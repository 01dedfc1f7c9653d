/*
 * Defines the mode switching of PrintOrderTabUI through its alias CanvasTabUI. Both modes hide the
 * buttons listed by named_buttons and then show their own set, so a button missing from that list
 * is not hidden here. The stack page, panels and background animation change along with them.
 */
#include "ui/canvas_tab_ui.h"

#include <QFrame>
#include <QPushButton>
#include <QStackedLayout>

#include "ui/animated_widgets.h"
#include "ui/canvas_tab.h"
#include "ui/floating_bar.h"

namespace ui {

void CanvasTabUI::hide_all_buttons()
{
    // An entry may hold a null pointer, so both loops over this list test it before use.
    for (const auto& [name, button] : tab->named_buttons())
        if (button)
            button->hide();
}

void CanvasTabUI::_show_panels()
{
    tab->idle_widget->hide();
    for (QWidget* panel :
         {tab->content_area, static_cast<QWidget*>(tab->right_frame), static_cast<QWidget*>(tab->floating_bar)})
        panel->show();
    tab->floating_bar->raise();
    tab->floating_bar->set_default_position();
}

void CanvasTabUI::apply_idle()
{
    hide_all_buttons();
    tab->idle_widget->show();
    tab->outer_stack->setCurrentIndex(1);
    for (QWidget* panel : {tab->content_area, static_cast<QWidget*>(tab->right_frame),
                           static_cast<QWidget*>(tab->floating_bar), tab->zone_calc, tab->bottom_panel})
        panel->hide();
    // Format buttons are found by name prefix, so a further format needs no change here.
    for (const auto& [name, button] : tab->named_buttons())
        if (button && name.startsWith(QStringLiteral("btn_format_")))
            button->show();
    tab->idle_background->start_animation();
}

void CanvasTabUI::apply_view()
{
    tab->idle_background->stop_animation();
    tab->outer_stack->setCurrentIndex(0);
    _show_panels();
    hide_all_buttons();
    tab->zone_calc->show();
    tab->bottom_panel->show();
    for (QWidget* button : {static_cast<QWidget*>(tab->btn_add), static_cast<QWidget*>(tab->btn_print),
                            static_cast<QWidget*>(tab->btn_clear_all)})
        button->show();
    // Comes last, once the bottom panel and its neighbours are visible, so that it is sized for
    // the layout now in use.
    tab->_resize_bottom_panel();
}

} // namespace ui
