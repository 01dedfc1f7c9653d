/*
 * Switches the photobook tab between its idle screen and its work arrangements by showing, hiding
 * and relabelling widgets the tab owns. Each work arrangement goes through _apply_work, which
 * brings up the work page and clears the buttons, then shows its own buttons, sets the clone
 * permission and updates the idle animation. The idle path stows the same widgets.
 */
#include "ui/tab_ui.h"

#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QSplitter>
#include <QStackedLayout>
#include <QTimer>

#include "ui/animated_widgets.h"
#include "ui/floating_bar.h"
#include "ui/guard.h"
#include "ui/photo_delegate.h"
#include "ui/rename_tab.h"

namespace ui {

// Searches the tab's descendants at any depth; a button whose object name lacks the prefix keeps
// its visibility.
void TabUI::hide_all_buttons()
{
    const QList<QPushButton*> buttons = tab->findChildren<QPushButton*>();
    for (QPushButton* button : buttons) {
        if (button->objectName().startsWith(QStringLiteral("btn_")))
            button->setVisible(false);
    }
}

void TabUI::_show_panels()
{
    // Must come first: the splitter, view, right frame and bar used below are null until the page
    // is built.
    tab->ensure_work_page();
    tab->idle_widget->hide();
    tab->outer_stack->setCurrentWidget(tab->main_splitter);
    tab->idle_background->stop_animation();
    tab->view->show();
    tab->right_frame->show();
    tab->floating_bar->show();
    tab->floating_bar->raise();
    tab->floating_bar->set_default_position();
    // Runs now and again from a zero timer; with the tab as its context, the timer never fires
    // once the tab is deleted.
    tab->_keep_bar_off_the_panel();
    // Once more when the shown panels have their sizes.
    QTimer::singleShot(0, tab, [target = tab] { guarded("view", [&] { target->_keep_bar_off_the_panel(); }); });
}

void TabUI::apply_idle()
{
    tab->idle_widget->show();
    tab->outer_stack->setCurrentWidget(tab->idle_widget);
    stow_work_page();
    tab->idle_background->start_animation();
}

void TabUI::stow_work_page()
{
    if (!tab->work_page_built())
        return;
    hide_all_buttons();
    tab->view->hide();
    tab->right_frame->hide();
    tab->floating_bar->hide();
    // _show_panels does not bring this zone back; _apply_work sets it for each mode.
    tab->zone_calc->hide();
    if (tab->stats_label) {
        tab->stats_label->hide();
        tab->stats_label->setText(QString());
    }
}

void TabUI::_show_button(QPushButton* button, const char* caption)
{
    // A null caption keeps the text the button already has.
    if (caption)
        button->setText(QString::fromUtf8(caption));
    button->setVisible(true);
}

void TabUI::_apply_work(bool options_zone)
{
    _show_panels();
    // Clears the previous mode's buttons, so callers must show theirs after this.
    hide_all_buttons();
    tab->zone_calc->setVisible(options_zone);
    tab->outer_stack->setCurrentWidget(tab->main_splitter);
}

void TabUI::apply_view()
{
    _apply_work(false);
    _show_button(tab->btn_rename, "  Переименовать");
    _show_button(tab->btn_send, "  Отправить в печать");
    _show_button(tab->btn_back, "  Назад");
    tab->_photo_delegate->set_allow_clone(false);
    tab->_update_idle_animation();
}

void TabUI::apply_rename()
{
    _apply_work(false);
    _show_button(tab->btn_finish, "  Просмотреть и проверить");
    _show_button(tab->btn_back, "  Выйти без сохранения");
    _show_button(tab->btn_repeat, "  Начать заново");
    tab->_photo_delegate->set_allow_clone(false);
    tab->_update_idle_animation();
}

void TabUI::apply_prepared_view()
{
    _apply_work(true);
    _show_button(tab->btn_send, "  Отправить в печать");
    _show_button(tab->btn_add, nullptr);
    _show_button(tab->btn_sort, nullptr);
    _show_button(tab->btn_back, "  Назад");
    tab->_photo_delegate->set_allow_clone(true);
    tab->_update_idle_animation();
}

void TabUI::apply_view_after_finish()
{
    apply_prepared_view();
}

} // namespace ui
