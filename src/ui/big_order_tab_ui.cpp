/*
 * Switches the tab between idle and work by changing visibility on widgets the tab already has.
 * Both modes call hide_all_buttons and then show their own few by name, so a new "btn_" widget
 * stays hidden until a mode here shows it.
 */
#include "ui/big_order_tab_ui.h"

#include <QPushButton>
#include <QSplitter>
#include <QStackedLayout>

#include "ui/animated_widgets.h"
#include "ui/big_order_tab.h"
#include "ui/floating_bar.h"

namespace ui {

void BigOrderTabUI::hide_all_buttons()
{
    // findChildren searches the whole widget tree below the tab, so buttons nested in panels or on
    // the floating bar are caught too.
    const QList<QWidget*> widgets = tab->findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        if (widget->objectName().startsWith(QStringLiteral("btn_")))
            widget->setVisible(false);
    }
}

void BigOrderTabUI::_show_panels()
{
    tab->idle_widget->hide();
    tab->main_splitter->show();
    tab->outer_stack->setCurrentIndex(0);
    tab->content_area->show();
    tab->right_frame->show();
    tab->floating_bar->show();
    tab->floating_bar->raise();
    tab->floating_bar->set_default_position();
}

void BigOrderTabUI::apply_idle()
{
    hide_all_buttons();
    tab->idle_widget->show();
    tab->outer_stack->setCurrentIndex(1);
    tab->main_splitter->hide();
    tab->content_area->hide();
    tab->right_frame->hide();
    tab->floating_bar->hide();
    tab->zone_calc->hide();
    tab->bottom_panel->hide();
    // Must come after hide_all_buttons, which has just hidden this button with the others.
    tab->btn_format_big_order->show();
    tab->idle_background->start_animation();
    tab->zone_hint->show();
}

void BigOrderTabUI::apply_view()
{
    tab->idle_background->stop_animation();
    _show_panels();
    // Showing a panel does not bring back children hidden explicitly, so the order of these two
    // calls leaves just the four buttons below visible.
    hide_all_buttons();
    tab->zone_calc->show();
    for (QWidget* button : {static_cast<QWidget*>(tab->btn_add), static_cast<QWidget*>(tab->btn_send),
                            static_cast<QWidget*>(tab->btn_export), static_cast<QWidget*>(tab->btn_clear)})
        button->show();
    tab->zone_hint->show();
    // Placed again now that its buttons are shown: centred at its full width.
    tab->floating_bar->set_default_position();
}

} // namespace ui
