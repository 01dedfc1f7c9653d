/*
 * Builds RenameTab objects and checks which of their widgets count as visible, first while idle
 * and then in each arrangement that tab.ui() can apply. One test follows a single tab from
 * construction through ensure_work_page(); the other runs once per data row, goes from rename to
 * the arrangement under test and ends back at idle. Both read the floating bar through
 * visible_buttons(), which needs the work page to exist. Each run gets a new TempHome and a
 * cleared session directory setting.
 */
#include <QtTest>

#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QSplitter>
#include <QStackedLayout>

#include <memory>

#include "core/session.h"
#include "ui/animated_widgets.h"
#include "ui/floating_bar.h"
#include "ui/photo_delegate.h"
#include "ui/rename_tab.h"
#include "ui/tab_ui.h"
#include "temp_home.h"

using ui::RenameTab;

namespace {

// The visible floating-bar buttons, left to right, as "name=caption".
QStringList visible_buttons(RenameTab& tab)
{
    // The tab is never shown, so isVisible() would be false for every button. isVisibleTo(&tab)
    // asks instead whether a button would appear if the tab were shown. Buttons such as btn_send
    // are null until the work page is built, so call this only after that.
    QStringList out;
    for (QPushButton* button :
         {tab.btn_sort, tab.btn_rename, tab.btn_finish, tab.btn_send, tab.btn_add, tab.btn_repeat, tab.btn_back}) {
        if (button->isVisibleTo(&tab))
            out << button->objectName() + "=" + button->text();
    }
    return out;
}

} // namespace

// Each test keeps its RenameTab on the stack, so the tab is destroyed before cleanup() drops the
// TempHome it ran under.
class TestTabUI : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> _home;

private Q_SLOTS:
    // Qt Test calls init() and cleanup() around every data row, not just around every test
    // function, so the four arrangements do not share a home.
    void init()
    {
        _home = std::make_unique<TempHome>();
        core::session::detail::set_session_dir(std::nullopt);
    }
    void cleanup()
    {
        _home.reset();
        core::session::detail::set_session_dir(std::nullopt);
    }

    // A new tab shows its idle screen and has no work page yet; asked for,
    // the page comes whole, once, under the idle screen and hidden.
    void a_new_tab_is_idle_and_builds_its_work_page_on_demand()
    {
        RenameTab tab;
        QVERIFY(!tab.work_page_built());
        QVERIFY(!tab.main_splitter && !tab.view && !tab.preview && !tab.right_frame && !tab.floating_bar);
        QVERIFY(!tab.btn_send && !tab.combo_format && !tab.calc_label && !tab.stats_label);
        QCOMPARE(tab.outer_stack->count(), 1);
        QCOMPARE(tab.outer_stack->currentWidget(), tab.idle_widget);
        QVERIFY(tab.idle_background->is_started());
        // Going idle must work while the page pointers are still null, and must not build the page
        // as a side effect.
        tab.ui()->apply_idle();
        tab._reset_to_idle();
        QVERIFY(!tab.work_page_built());

        tab.ensure_work_page();
        QVERIFY(tab.work_page_built());
        // The page goes in at index 0 and pushes the idle screen from 0 to 1 while it stays
        // current. The currentIndex() checks below rely on this: 0 is the work page, 1 is idle.
        QCOMPARE(tab.outer_stack->count(), 2);
        QCOMPARE(tab.outer_stack->widget(0), tab.main_splitter);
        QCOMPARE(tab.outer_stack->currentWidget(), tab.idle_widget);
        QCOMPARE(tab.view->model(), tab.model);
        QCOMPARE(tab.preview->text(), QStringLiteral("Превью"));
        QVERIFY(tab.combo_format && tab.calc_label && tab.hint_toggle);
        QCOMPARE(tab.stats_label->parentWidget(), tab.zone_calc);
        QWidget* page = tab.main_splitter;
        tab.ensure_work_page();
        QCOMPARE(tab.main_splitter, page);
        QCOMPARE(tab.outer_stack->count(), 2);

        QCOMPARE(visible_buttons(tab), QStringList{});
        QCOMPARE(tab.outer_stack->currentIndex(), 1);
        QVERIFY(!tab.view->isVisibleTo(&tab));
        QVERIFY(!tab.right_frame->isVisibleTo(&tab));
        QVERIFY(!tab.floating_bar->isVisibleTo(&tab));
        QVERIFY(!tab.stats_label->isVisibleTo(&tab));
        QVERIFY(tab.idle_background->is_started());
        // The bar holds the seven buttons in order, then the grip.
        QStringList children;
        // visible_buttons() walks its own fixed list and cannot prove the order on the bar. The
        // bar's direct children can, even while hidden.
        for (QObject* child : tab.floating_bar->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            children << child->objectName();
        QCOMPARE(children.mid(0, 7), (QStringList{"btn_sort", "btn_rename", "btn_finish", "btn_send", "btn_add",
                                                  "btn_repeat", "btn_back"}));
        QCOMPARE(tab.btn_add->text(), QStringLiteral("  ➕ Добавить"));
    }

    // "buttons" is the exact result expected from visible_buttons(), "options_zone" the visibility
    // of zone_calc, and "clone" what the photo delegate's allow_clone() returns.
    void arrangements_data()
    {
        QTest::addColumn<QString>("arrangement");
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<bool>("options_zone");
        QTest::addColumn<bool>("clone");
        QTest::newRow("view") << "view"
                              << QStringList{"btn_rename=  Переименовать", "btn_send=  Отправить в печать",
                                             "btn_back=  Назад"}
                              << false << false;
        QTest::newRow("rename") << "rename"
                                << QStringList{"btn_finish=  Просмотреть и проверить", "btn_repeat=  Начать заново",
                                               "btn_back=  Выйти без сохранения"}
                                << false << false;
        const QStringList grouped{"btn_sort=  ⇅ Сортировка", "btn_send=  Отправить в печать", "btn_add=  ➕ Добавить",
                                  "btn_back=  Назад"};
        QTest::newRow("prepared view") << "prepared_view" << grouped << true << true;
        QTest::newRow("view after finish") << "after_finish" << grouped << true << true;
    }

    void arrangements()
    {
        QFETCH(QString, arrangement);
        QFETCH(QStringList, buttons);
        QFETCH(bool, options_zone);
        QFETCH(bool, clone);
        // There is no ensure_work_page() here: applying an arrangement to a new tab has to build
        // the page by itself.
        RenameTab tab;
        tab.resize(1200, 800);
        // From rename first, so that every caption has to be set again.
        tab.ui()->apply_rename();
        // A name that matches none of the three comparisons falls through to
        // apply_view_after_finish(), which is how the "after_finish" row gets there.
        if (arrangement == "view")
            tab.ui()->apply_view();
        else if (arrangement == "rename")
            tab.ui()->apply_rename();
        else if (arrangement == "prepared_view")
            tab.ui()->apply_prepared_view();
        else
            tab.ui()->apply_view_after_finish();
        QCOMPARE(visible_buttons(tab), buttons);
        QCOMPARE(tab.zone_calc->isVisibleTo(&tab), options_zone);
        QCOMPARE(tab._photo_delegate->allow_clone(), clone);
        QCOMPARE(tab.outer_stack->currentIndex(), 0);
        QVERIFY(tab.floating_bar->isVisibleTo(&tab));
        QVERIFY(!tab.idle_background->is_started());

        // Back to idle: nothing visible, the clone switch left as it was.
        tab.stats_label->setText("3 книги");
        // The label starts hidden, so it is filled and shown first; otherwise the checks after
        // apply_idle() would pass without anything having been cleared.
        tab.stats_label->show();
        tab.ui()->apply_idle();
        QCOMPARE(visible_buttons(tab), QStringList{});
        QVERIFY(!tab.stats_label->isVisibleTo(&tab));
        QCOMPARE(tab.stats_label->text(), QString());
        QCOMPARE(tab._photo_delegate->allow_clone(), clone);
        QCOMPARE(tab.outer_stack->currentIndex(), 1);
    }
};

// The class with Q_OBJECT lives in this .cpp, so its moc output has to be included at the end,
// after the class definition.
QTEST_MAIN(TestTabUI)
#include "test_tab_ui.moc"
