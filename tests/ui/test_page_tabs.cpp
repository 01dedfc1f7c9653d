#include <QtTest>
#include <memory>

#include <QApplication>
#include <QTabBar>
#include <QTabWidget>
#include <QWidget>

#include "ui/page_tabs.h"
#include "ui/style.h"
#include "temp_home.h"

using namespace ui;

namespace {

const QStringList TITLES{QStringLiteral("📚 Фотокниги"),        QStringLiteral("📊 Мои заказы"),
                         QStringLiteral("📷 Фотопечать"),       QStringLiteral("🎨 Холсты"),
                         QStringLiteral("🏫 Большая загрузка"), QStringLiteral("🖼️ Галереи")};

template <class Tabs> void fill(Tabs& tabs)
{
    for (const QString& title : TITLES)
        tabs.addTab(new QWidget(), title);
    tabs.resize(1400, 600);
}

// How the two bars' tabs differ in place or size; empty when they do not.
QString difference(const QTabWidget& ours, const QTabWidget& plain)
{
    const QTabBar* a = ours.tabBar();
    const QTabBar* b = plain.tabBar();
    if (a->count() != b->count())
        return QStringLiteral("%1 tabs, Qt's own %2").arg(a->count()).arg(b->count());
    const auto text = [](const QRect& r) {
        return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    };
    for (int i = 0; i < a->count(); ++i)
        if (a->tabRect(i) != b->tabRect(i))
            return QStringLiteral("tab %1 at %2, Qt's own at %3").arg(i).arg(text(a->tabRect(i)), text(b->tabRect(i)));
    if (a->sizeHint() != b->sizeHint())
        return QStringLiteral("bar size hints differ");
    return QString();
}

// A change reaches both bars through the event loop: the two agree once it
// has been handled, or never.
#define SAME_BARS(ours, plain, when)                                                                                   \
    QTRY_VERIFY2_WITH_TIMEOUT(difference(ours, plain).isEmpty(),                                                       \
                              qPrintable(QStringLiteral(when ": ") + difference(ours, plain)), 5000)

} // namespace

class TestPageTabs final : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> _home;

private Q_SLOTS:
    void init() { _home = std::make_unique<TempHome>(); }
    void cleanup()
    {
        style::apply_theme(*qApp, QStringLiteral("dark"));
        _home.reset();
    }

    // The bar that keeps its measured sizes lays its tabs out exactly as
    // Qt's own: in either theme, whichever tab is selected, with a tab
    // disabled, and after the theme and the font change under a bar that has
    // measured them all; with a tab hovered all along too, as the kept sizes
    // leave the hover state out.
    void measured_sizes_are_qt_own_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("hover");
        QTest::newRow("dark, then light") << QStringLiteral("dark") << QStringLiteral("light") << false;
        QTest::newRow("light, then dark") << QStringLiteral("light") << QStringLiteral("dark") << false;
        QTest::newRow("dark, then light, a tab hovered") << QStringLiteral("dark") << QStringLiteral("light") << true;
        QTest::newRow("light, then dark, a tab hovered") << QStringLiteral("light") << QStringLiteral("dark") << true;
    }
    void measured_sizes_are_qt_own()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, hover);
        style::apply_theme(*qApp, first);
        PageTabs ours;
        QTabWidget plain;
        fill(ours);
        fill(plain);
        ours.show();
        plain.show();
        QVERIFY(QTest::qWaitForWindowExposed(&ours));
        QVERIFY(QTest::qWaitForWindowExposed(&plain));
        SAME_BARS(ours, plain, "shown");
        if (hover) {
            // Qt's own bar measures a hovered tab in its hover look; the
            // mouse stays on the plain bar's tab for the steps below.
            for (QTabBar* bar : {ours.tabBar(), plain.tabBar()}) {
                QTest::mouseMove(bar, bar->tabRect(1).center());
                QTRY_VERIFY(bar->underMouse());
            }
            SAME_BARS(ours, plain, "a tab hovered");
        }

        for (int i = 0; i < TITLES.size(); ++i) {
            ours.setCurrentIndex(i);
            plain.setCurrentIndex(i);
            SAME_BARS(ours, plain, "another tab selected");
        }
        ours.setTabEnabled(2, false);
        plain.setTabEnabled(2, false);
        SAME_BARS(ours, plain, "a tab disabled");

        style::apply_theme(*qApp, second);
        SAME_BARS(ours, plain, "the other theme");

        QFont bigger = ours.font();
        bigger.setPointSize(bigger.pointSize() + 6);
        ours.tabBar()->setFont(bigger);
        plain.tabBar()->setFont(bigger);
        SAME_BARS(ours, plain, "a bigger font");

        ours.setTabText(4, QStringLiteral("🏫 Загрузка"));
        plain.setTabText(4, QStringLiteral("🏫 Загрузка"));
        SAME_BARS(ours, plain, "a title changed");
    }
};

QTEST_MAIN(TestPageTabs)
#include "test_page_tabs.moc"
