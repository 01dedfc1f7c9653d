#include <QtTest>

#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <deque>
#include <memory>

#include "ui/animated_widgets.h"
#include "ui/style.h"

using namespace ui;

namespace {

QImage render(QWidget& widget, const QColor& background = Qt::black)
{
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(background);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

QIcon solid_icon(QSize size, const QColor& colour)
{
    QPixmap pixmap(size);
    pixmap.fill(colour);
    return QIcon(pixmap);
}

bool near(const QColor& got, const QColor& want, int tolerance = 2)
{
    return std::abs(got.red() - want.red()) <= tolerance && std::abs(got.green() - want.green()) <= tolerance &&
           std::abs(got.blue() - want.blue()) <= tolerance;
}

#define QCOMPARE_COLOUR(got, want)                                                                                     \
    QVERIFY2(near(got, want), qPrintable(QString("got %1, want %2").arg((got).name(), (want).name())))

QColor extreme_pixel(const QImage& image, const QRect& area, bool brightest)
{
    QColor best = brightest ? QColor(0, 0, 0) : QColor(255, 255, 255);
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (brightest ? c.lightness() > best.lightness() : c.lightness() < best.lightness())
                best = c;
        }
    return best;
}

// A backdrop that is not flat, so that a layer composed the wrong way shows.
QImage backdrop(QSize size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    gradient.setColorAt(0, QColor(43, 43, 43));
    gradient.setColorAt(1, QColor(120, 60, 200));
    painter.fillRect(image.rect(), gradient);
    return image;
}

QImage render_over(QWidget& widget, const QImage& under)
{
    QImage image = under;
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Records the regions a widget is asked to paint.
class PaintRegions final : public QObject {
public:
    explicit PaintRegions(QWidget* watched) { watched->installEventFilter(this); }
    QList<QRegion> regions;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            regions.append(static_cast<QPaintEvent*>(event)->region());
        return false;
    }
};

// A random source that plays a fixed list, then repeats its last value.
AnimatedIdleBackground::RandomSource script(std::initializer_list<double> values)
{
    auto queue = std::make_shared<std::deque<double>>(values);
    return [queue] {
        const double u = queue->front();
        if (queue->size() > 1)
            queue->pop_front();
        return u;
    };
}

} // namespace

class TestAnimatedWidgets final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QApplication::setFont(QFont("DejaVu Sans", 9)); }
    void init() { style::set_current_theme("dark"); }

    // ---- FolderPulseButton --------------------------------------------------

    void folder_pulse_schedule_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("reduced");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("period");
        QTest::newRow("0") << 0 << 0 << 0 << 7000;
        QTest::newRow("2") << 2 << 2 << 1000 << 9000;
        QTest::newRow("5 as 1") << 5 << 1 << 500 << 5000;
        QTest::newRow("-1 as 3") << -1 << 3 << 1500 << 11000;
        QTest::newRow("-6 as 2") << -6 << 2 << 1000 << 9000;
    }
    void folder_pulse_schedule()
    {
        QFETCH(int, index);
        QFETCH(int, reduced);
        QFETCH(int, first);
        QFETCH(int, period);
        FolderPulseButton button(index);
        button.resize(120, 140);
        QCOMPARE(button.pulse_index(), reduced);
        // Hidden: nothing runs; the first pulse waits for the button to show.
        QVERIFY(!button.pulse_timer()->isActive());
        QCOMPARE(button.pending_delay_ms(), first);
        button.show();
        QVERIFY(button.pulse_timer()->isActive());
        QVERIFY(button.pulse_timer()->isSingleShot());
        QCOMPARE(button.pulse_timer()->interval(), first);

        button._start_pulse();
        QCOMPARE(button.animation()->state(), QAbstractAnimation::Running);
        QCOMPARE(button.pulse_timer()->interval(), period);
        button._start_pulse(); // the index never advances
        QCOMPARE(button.pulse_timer()->interval(), period);

        button.hide();
        QVERIFY(!button.pulse_timer()->isActive());
        QCOMPARE(button.animation()->state(), QAbstractAnimation::Stopped);
        QVERIFY2(button.pending_delay_ms() > period - 1000 && button.pending_delay_ms() <= period,
                 qPrintable(QString::number(button.pending_delay_ms())));
        button.show();
        QVERIFY(button.pulse_timer()->isActive());
        QCOMPARE(button.pulse_timer()->interval(), button.pending_delay_ms());
    }

    void folder_pulse_animation_setup()
    {
        FolderPulseButton button;
        QPropertyAnimation* anim = button.animation();
        QCOMPARE(anim->targetObject(), &button);
        QCOMPARE(anim->propertyName(), QByteArray("progress"));
        QCOMPARE(anim->duration(), 300);
        QCOMPARE(anim->startValue().toDouble(), 0.0);
        QCOMPARE(anim->endValue().toDouble(), 1.0);
        QCOMPARE(anim->easingCurve().type(), QEasingCurve::Linear);
        QCOMPARE(anim->loopCount(), 1);
        QCOMPARE(button.cursor().shape(), Qt::PointingHandCursor);
        QVERIFY(button.hasMouseTracking());
        button.set_progress(1.7); // stored as given
        QCOMPARE(button.property("progress").toDouble(), 1.7);
    }

    void folder_index_zero_pulses_on_the_next_loop_pass()
    {
        FolderPulseButton button(0);
        button.resize(100, 120);
        button.show();
        QTRY_COMPARE_WITH_TIMEOUT(button.animation()->state(), QAbstractAnimation::Running, 1000);
        QCOMPARE(button.pulse_timer()->interval(), 7000);
    }

    void folder_outline_path_data()
    {
        QTest::addColumn<double>("size");
        QTest::addColumn<QRectF>("bounds");
        QTest::newRow("96: scale 4") << 96.0 << QRectF(8, 12, 80, 72);
        QTest::newRow("48: scale 2") << 48.0 << QRectF(4, 6, 40, 36);
        QTest::newRow("30: scale 1.25") << 30.0 << QRectF(2.5, 3.75, 25, 22.5);
    }
    void folder_outline_path()
    {
        QFETCH(double, size);
        QFETCH(QRectF, bounds);
        const QPainterPath path = FolderPulseButton::_build_folder_path(size);
        const double s = size / 24.0;
        QCOMPARE(path.boundingRect(), bounds);
        QCOMPARE(path.elementAt(0).type, QPainterPath::MoveToElement);
        QCOMPARE(QPointF(path.elementAt(0)), QPointF(9 * s, 3 * s));
        QCOMPARE(QPointF(path.elementAt(1)), QPointF(4 * s, 3 * s));
        // One closed figure: the closing edge returns to the start.
        const QPainterPath::Element last = path.elementAt(path.elementCount() - 1);
        QCOMPARE(QPointF(last), QPointF(9 * s, 3 * s));
        QVERIFY(path.contains(QPointF(12 * s, 14 * s))); // the body
        QVERIFY(path.contains(QPointF(6 * s, 4.5 * s))); // the tab
        QVERIFY(!path.contains(QPointF(16 * s, 4 * s))); // beside the tab
    }

    void folder_paints_icon_and_caption_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QColor>("ink");
        QTest::newRow("dark") << "dark" << QColor(0xf0, 0xf0, 0xf0);
        QTest::newRow("light") << "light" << QColor(0x1a, 0x1a, 0x1a);
        QTest::newRow("unknown theme reads dark") << "paper" << QColor(0xf0, 0xf0, 0xf0);
    }
    void folder_paints_icon_and_caption()
    {
        QFETCH(QString, theme);
        QFETCH(QColor, ink);
        style::set_current_theme(theme);
        FolderPulseButton button;
        button.resize(110, 150);
        button.setIcon(solid_icon(QSize(96, 96), Qt::red));
        button.setText("Папка");
        button.setToolButtonStyle(Qt::ToolButtonTextOnly); // no effect
        const bool light = theme == "light";
        const QImage image = render(button, light ? Qt::white : Qt::black);
        QCOMPARE_COLOUR(image.pixelColor(7, 10), QColor(255, 0, 0));
        QCOMPARE_COLOUR(image.pixelColor(102, 105), QColor(255, 0, 0));
        QVERIFY(!near(image.pixelColor(6, 10), QColor(255, 0, 0)));
        QVERIFY(!near(image.pixelColor(7, 9), QColor(255, 0, 0)));
        const QRect caption(0, 110, 110, 40);
        QCOMPARE_COLOUR(extreme_pixel(image, caption, !light), ink);
    }

    void folder_geometry_edges()
    {
        // 110 x 110: the caption box starts at y 110 with height 0; nothing shows.
        FolderPulseButton square;
        square.resize(110, 110);
        square.setIcon(solid_icon(QSize(96, 96), Qt::red));
        square.setText("Папка");
        const QImage a = render(square);
        QCOMPARE_COLOUR(a.pixelColor(7, 10), QColor(255, 0, 0));
        QCOMPARE_COLOUR(a.pixelColor(50, 107), QColor(0, 0, 0));

        // 95 wide with a 96 icon: the icon starts one pixel left of the widget.
        FolderPulseButton narrow;
        narrow.resize(95, 120);
        QImage left(96, 96, QImage::Format_ARGB32);
        left.fill(Qt::green);
        for (int y = 0; y < 96; ++y)
            left.setPixelColor(0, y, Qt::blue);
        narrow.setIcon(QIcon(QPixmap::fromImage(left)));
        const QImage b = render(narrow);
        QCOMPARE_COLOUR(b.pixelColor(0, 50), QColor(0, 255, 0)); // column 0 of the icon is off-screen
    }

    void folder_hover_and_null_icon()
    {
        FolderPulseButton button;
        button.resize(120, 150);
        button.setText("Папка"); // no icon: no caption, no comet
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QCoreApplication::sendEvent(&button, &enter);
        button.show();
        button._start_pulse();
        button.animation()->setCurrentTime(100);
        const QImage image = render(button);
        const QColor hover(qRound(20 * 40 / 255.0), qRound(115 * 40 / 255.0), qRound(230 * 40 / 255.0));
        QCOMPARE_COLOUR(image.pixelColor(60, 75), hover);
        QCOMPARE_COLOUR(image.pixelColor(60, 120), hover); // where a caption would be
        QCOMPARE_COLOUR(extreme_pixel(image, QRect(4, 4, 112, 142), true), hover);
        QCOMPARE_COLOUR(image.pixelColor(0, 0), QColor(0, 0, 0)); // rounded corner
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(&button, &leave);
        QCOMPARE_COLOUR(render(button).pixelColor(60, 75), QColor(0, 0, 0));
    }

    void folder_comet_runs_only_during_a_pulse()
    {
        FolderPulseButton button;
        button.resize(96, 120); // icon_x 0
        QPixmap clear(96, 96);
        clear.fill(Qt::transparent);
        button.setIcon(QIcon(clear));
        button.show();

        // Between pulses progress changes repaint but draw no comet.
        button.set_progress(0.0);
        QCOMPARE_COLOUR(extreme_pixel(render(button), QRect(0, 0, 96, 120), true), QColor(0, 0, 0));

        button._start_pulse();
        button.animation()->setCurrentTime(0); // progress 0: the start line points right
        QCOMPARE(button.get_progress(), 0.0);
        const QImage at0 = render(button);
        // On the right side of the folder (x 88, band 85..91): 18 degrees above the
        // start line is the white head; just below it the transparent end.
        QVERIFY(at0.pixelColor(88, 10 + 35).lightness() > 200);
        QCOMPARE_COLOUR(at0.pixelColor(88, 10 + 52), QColor(0, 0, 0));
        QCOMPARE_COLOUR(at0.pixelColor(48, 10 + 48), QColor(0, 0, 0)); // inside the body: not painted
        QVERIFY(at0.pixelColor(48, 10 + 24).lightness() > 60);         // the tail, a quarter turn behind

        button.animation()->setCurrentTime(75); // a quarter turn clockwise: head now at the bottom
        QCOMPARE(button.get_progress(), 0.25);
        const QImage at25 = render(button);
        QVERIFY(at25.pixelColor(60, 10 + 84).lightness() > 200);
        QCOMPARE_COLOUR(at25.pixelColor(8, 10 + 48), QColor(0, 0, 0)); // left side: three quarters behind

        button.animation()->stop();
        QCOMPARE_COLOUR(extreme_pixel(render(button), QRect(0, 0, 96, 120), true), QColor(0, 0, 0));
    }

    // The comet's band is built once per icon width: after a change of size
    // the comet looks as on a button built with that size.
    void comet_band_follows_the_size_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::newRow("folder button, icon 96 to 64") << true;
        QTest::newRow("pulse button, 120 to 180 wide") << false;
    }
    void comet_band_follows_the_size()
    {
        QFETCH(bool, folder);
        const auto pulsing = [](QWidget& widget, QPropertyAnimation* anim, double progress) {
            anim->setDuration(100000); // running, and standing still without an event loop
            anim->start();
            widget.setProperty("progress", progress);
        };
        const auto make = [&](QSize size) -> std::unique_ptr<QWidget> {
            if (folder) {
                auto button = std::make_unique<FolderPulseButton>();
                button->resize(130, 150);
                button->setIcon(solid_icon(QSize(96, 96), QColor(20, 115, 230)));
                button->setIconSize(size);
                pulsing(*button, button->animation(), 0.3);
                return button;
            }
            auto button = std::make_unique<PulseButton>("Отправить");
            button->resize(size);
            pulsing(*button, button->animation(), 0.4);
            return button;
        };
        const QSize first = folder ? QSize(96, 96) : QSize(120, 30);
        const QSize second = folder ? QSize(64, 64) : QSize(180, 30);
        std::unique_ptr<QWidget> changed = make(first);
        const QImage under = backdrop(QSize(200, 160));
        const QImage before = render_over(*changed, under);
        if (folder)
            static_cast<FolderPulseButton*>(changed.get())->setIconSize(second);
        else
            changed->resize(second);
        const QImage after = render_over(*changed, under);
        QVERIFY(after != before);
        QCOMPARE(after, render_over(*make(second), under));
    }

    void folder_clicks_on_left_press_only()
    {
        FolderPulseButton button;
        button.resize(100, 100);
        QSignalSpy clicked(&button, &FolderPulseButton::clicked);
        QTest::mousePress(&button, Qt::RightButton, Qt::NoModifier, QPoint(50, 50));
        QTest::mousePress(&button, Qt::MiddleButton, Qt::NoModifier, QPoint(50, 50));
        QCOMPARE(clicked.count(), 0);
        QTest::mousePress(&button, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
        QCOMPARE(clicked.count(), 1);
        QTest::mouseRelease(&button, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
        QCOMPARE(clicked.count(), 1); // on the press, not the release
    }

    // ---- AnimatedIdleBackground ---------------------------------------------

    void idle_construction()
    {
        AnimatedIdleBackground background;
        QVERIFY(background.testAttribute(Qt::WA_TransparentForMouseEvents));
        QVERIFY(background.testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(!background.autoFillBackground());
        QCOMPARE(background.timer_interval(), 33);
        QVERIFY(!background.timer_active());
        QVERIFY(background.in_silence());
        QCOMPARE(background.series_remaining(), 0);
        QCOMPARE(background.next_flash_in(), 0.0);
        QVERIFY(background.flashes().empty());
        QCOMPARE(background.palette()[2], QColor(142, 68, 173));
    }

    void idle_rhythm_in_ticks()
    {
        AnimatedIdleBackground background;
        background.resize(400, 300);
        background.set_random_source(script({0.5}));
        background.start_animation();
        QVector<int> spawned;
        int peak_alive = 0;
        for (int tick = 1; tick <= 700; ++tick) {
            background._tick();
            // Ages grow before spawning, so only a flash born in this tick is 0.
            const auto& flashes = background.flashes();
            if (!flashes.empty() && flashes.back().age == 0.0)
                spawned.append(tick);
            peak_alive = std::max(peak_alive, int(flashes.size()));
        }
        QCOMPARE(spawned, (QVector<int>{1, 11, 21, 323, 333, 343, 645, 655, 665}));
        QVERIFY(peak_alive <= 3);
    }

    void idle_spawn_draws_in_order_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("u");
        QTest::addColumn<double>("cx");
        QTest::addColumn<double>("cy");
        QTest::addColumn<double>("fall");
        QTest::addColumn<int>("colour");
        QTest::newRow("middle of everything") << QSize(200, 100) << 0.5 << 100.0 << 50.0 << 0.4 << 2;
        QTest::newRow("lowest draws") << QSize(200, 100) << 0.0 << 30.0 << 15.0 << 0.3 << 0;
        QTest::newRow("highest draws") << QSize(200, 100) << 0.999999 << 170.0 << 85.0 << 0.5 << 3;
        QTest::newRow("empty widget counts as 1 x 1") << QSize(0, 0) << 0.5 << 0.5 << 0.5 << 0.4 << 2;
    }
    void idle_spawn_draws_in_order()
    {
        QFETCH(QSize, size);
        QFETCH(double, u);
        QFETCH(double, cx);
        QFETCH(double, cy);
        QFETCH(double, fall);
        QFETCH(int, colour);
        AnimatedIdleBackground background;
        background.resize(size);
        background.set_random_source(script({u}));
        background.start_animation();
        background._tick();
        QCOMPARE(background.flashes().size(), std::size_t(1));
        const AnimatedIdleBackground::Flash& flash = background.flashes()[0];
        const double w = std::max(size.width(), 1), h = std::max(size.height(), 1);
        QVERIFY(qAbs(flash.cx - cx) < 1e-3);
        QVERIFY(qAbs(flash.cy - cy) < 1e-3);
        QVERIFY(qAbs(flash.radius - std::sqrt(w * w + h * h) * (0.4 + 0.3 * u)) < 1e-3);
        QCOMPARE(flash.rise_time, 0.3);
        QCOMPARE(flash.fall_time, fall);
        QCOMPARE(flash.lifetime, 0.3 + fall);
        QCOMPARE(flash.age, 0.0);
        QCOMPARE(flash.color, background.palette()[std::size_t(colour)]);
        QVERIFY(qAbs(flash.max_alpha - (40 + 20 * u)) < 1e-3);
    }

    void idle_draw_order_is_place_size_fall_colour_alpha()
    {
        AnimatedIdleBackground background;
        background.resize(100, 100);
        // cx, cy, radius, fall pick, colour pick, max alpha
        background.set_random_source(script({0.0, 1.0 - 1e-9, 0.0, 0.9, 0.3, 0.25}));
        background.start_animation();
        background._tick();
        const AnimatedIdleBackground::Flash& flash = background.flashes()[0];
        QVERIFY(qAbs(flash.cx - 15.0) < 1e-3);
        QVERIFY(qAbs(flash.cy - 85.0) < 1e-3);
        QVERIFY(qAbs(flash.radius - std::sqrt(20000.0) * 0.4) < 1e-3);
        QCOMPARE(flash.fall_time, 0.5);
        QCOMPARE(flash.color, background.palette()[1]);
        QVERIFY(qAbs(flash.max_alpha - 45.0) < 1e-6);
    }

    void idle_flash_life_and_paint()
    {
        AnimatedIdleBackground background;
        background.resize(200, 100);
        background.set_random_source(script({0.5})); // fall 0.4, max alpha 50, colour 2
        background.start_animation();

        // Nothing alive: a repaint opens no painter.
        render(background);
        QCOMPARE(background.painted_frames(), 0);

        background._tick(); // spawned at age 0: alpha 0, nothing visible
        QImage image = render(background, Qt::transparent);
        QCOMPARE(background.painted_frames(), 1);
        QCOMPARE(qAlpha(image.pixel(100, 50)), 0);

        background._tick(); // intensity 1/9: alpha int(50 / 9) = 5
        image = render(background, Qt::transparent);
        QVERIFY(qAbs(qAlpha(image.pixel(100, 50)) - 5) <= 1);

        for (int i = 0; i < 8; ++i)
            background._tick(); // ninth tick after the spawn: age exactly 0.3, full intensity
        QCOMPARE(background.flashes()[0].age, 0.3);
        image = render(background, Qt::transparent);
        QVERIFY(qAbs(qAlpha(image.pixel(100, 50)) - 50) <= 1);

        // The lifetime 0.7 is reached on the 21st tick after the spawn, which
        // drops the flash before its repaint; the series' later two live on.
        for (int i = 0; i < 11; ++i)
            background._tick();
        QCOMPARE(background.flashes().size(), std::size_t(3)); // 20 ticks after the first spawn
        background._tick();
        QCOMPARE(background.flashes().size(), std::size_t(2));
        QVERIFY(background.flashes()[0].age < 0.7);
    }

    void idle_start_stop_and_visibility()
    {
        QWidget host;
        host.resize(300, 200);
        auto* background = new AnimatedIdleBackground(&host);
        background->resize(300, 200);
        background->set_random_source(script({0.5}));

        background->start_animation(); // not visible yet: the clock waits
        QVERIFY(background->is_started());
        QVERIFY(!background->timer_active());
        QVERIFY(!background->in_silence());
        host.show();
        QVERIFY(background->timer_active());
        host.hide();
        QVERIFY(!background->timer_active());
        QVERIFY(background->is_started());
        host.show();
        QVERIFY(background->timer_active());

        background->_tick(); // first flash
        background->_tick();
        background->start_animation(); // running: nothing changes at all
        QCOMPARE(background->flashes().size(), std::size_t(1));
        QCOMPARE(background->series_remaining(), 2);
        const double countdown = background->next_flash_in();

        background->stop_animation();
        QVERIFY(!background->timer_active());
        QVERIFY(background->flashes().empty());
        QVERIFY(background->in_silence());
        QCOMPARE(background->series_remaining(), 0);
        QCOMPARE(background->next_flash_in(), countdown); // kept
        background->stop_animation();                     // stopped twice: still stopped and empty
        QVERIFY(!background->timer_active());

        background->start_animation(); // a new series at once
        background->_tick();
        QCOMPARE(background->flashes().size(), std::size_t(1));
        QCOMPARE(background->series_remaining(), 2);
    }

    void idle_resumes_a_series_where_it_stood()
    {
        // Started again while flashes are alive (never stopped, only hidden):
        // the state machine goes on from where it stood.
        QWidget host;
        auto* background = new AnimatedIdleBackground(&host);
        background->set_random_source(script({0.5}));
        host.show();
        background->start_animation();
        for (int i = 0; i < 12; ++i)
            background->_tick(); // two flashes spawned
        host.hide();
        QCOMPARE(background->series_remaining(), 1);
        host.show();
        QCOMPARE(background->series_remaining(), 1);
        QVERIFY(background->timer_active());
    }

    // Only the flashes change: silence repaints nothing, a live flash its own
    // rectangle, a flash that went out once more where it was.
    void idle_repaints_only_what_changes()
    {
        QWidget host;
        host.resize(400, 300);
        auto* background = new AnimatedIdleBackground(&host);
        background->setGeometry(0, 0, 400, 300);
        // cx 0.15 w, cy 0.15 h, radius 0.4 diag: the flash covers the top left only
        background->set_random_source(script({0.0}));
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QCoreApplication::processEvents();
        background->stop_animation();
        QCoreApplication::processEvents();
        PaintRegions paints(background);
        background->start_animation();
        background->set_random_source(script({0.0}));
        for (QTimer* timer : host.findChildren<QTimer*>())
            timer->stop(); // the test drives the clock

        const auto tick = [&] {
            paints.regions.clear();
            background->_tick();
            QCoreApplication::processEvents();
        };
        tick(); // spawned at alpha 0: nothing to show yet
        QCOMPARE(paints.regions.size(), 0);
        tick();
        QCOMPARE(paints.regions.size(), 1);
        const QRect flash = AnimatedIdleBackground::flash_rect(background->flashes()[0]);
        const QRect expected = flash.adjusted(-1, -1, 1, 1).intersected(background->rect());
        QVERIFY(expected.width() < 400 && expected.height() < 300);
        QCOMPARE(paints.regions[0].boundingRect(), expected);

        // Run the series out: the last frame with a flash is cleared once,
        // then the silence repaints nothing at all.
        int ticks = 0;
        while (!background->flashes().empty() && ++ticks < 200)
            tick();
        QCOMPARE(paints.regions.size(), 1);
        for (int i = 0; i < 30; ++i)
            tick();
        QCOMPARE(paints.regions.size(), 0);
    }

    // Through the silence the clock waits once instead of 300 times; the
    // flashes keep their rhythm in ticks.
    void idle_clock_sleeps_through_the_silence()
    {
        QWidget host;
        host.resize(300, 200);
        auto* background = new AnimatedIdleBackground(&host);
        background->resize(300, 200);
        background->set_random_source(script({0.5}));
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        background->start_animation();
        QVERIFY(background->timer_active());
        QVector<int> spawned;
        QVector<int> sleeps;
        int tick = 0;
        while (tick < 700) {
            if (background->sleeping_ticks() > 0) {
                sleeps.append(background->sleeping_ticks());
                QVERIFY(background->timer_active()); // asleep, still running
                tick += background->sleeping_ticks();
                background->_wake();
                QCOMPARE(background->sleeping_ticks(), 0);
                continue;
            }
            background->_tick();
            ++tick;
            if (!background->flashes().empty() && background->flashes().back().age == 0.0)
                spawned.append(tick);
        }
        QCOMPARE(spawned, (QVector<int>{1, 11, 21, 323, 333, 343, 645, 655, 665}));
        QCOMPARE(sleeps.size(), 3); // after each series
        QVERIFY(sleeps[0] > 250);

        // Hidden in its sleep: the ticks that passed are counted, then the clock stands still.
        for (int i = 0; i < 400 && background->sleeping_ticks() == 0; ++i)
            background->_tick();
        QVERIFY(background->sleeping_ticks() > 0);
        host.hide();
        QCOMPARE(background->sleeping_ticks(), 0);
        QVERIFY(!background->timer_active());
        host.show();
        QVERIFY(background->timer_active());
    }

    // What the screen holds after the partial repaints is what a full repaint
    // of the window draws.
    void idle_partial_repaints_leave_the_full_picture()
    {
        QWidget host;
        host.resize(360, 240);
        QPalette palette = host.palette();
        palette.setColor(QPalette::Window, QColor(43, 43, 43));
        host.setPalette(palette);
        host.setAutoFillBackground(true);
        auto* background = new AnimatedIdleBackground(&host);
        background->setGeometry(0, 0, 360, 240);
        auto* folder = new FolderPulseButton(2, &host);
        folder->setGeometry(120, 60, 110, 140);
        folder->setIcon(solid_icon(QSize(96, 96), QColor(20, 115, 230)));
        folder->setText("Папка");
        background->set_random_source(script({0.1, 0.9, 0.3, 0.6, 0.2, 0.7, 0.5}));
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        background->start_animation();
        // The test drives the clock; no timer may change the picture between
        // the screen and the full repaint compared with it.
        for (QTimer* timer : host.findChildren<QTimer*>())
            timer->stop();
        QScreen* screen = host.screen();
        for (int step = 0; step < 60; ++step) { // the series and the start of the silence
            background->_tick();
            QCoreApplication::processEvents();
            if (step % 5 != 4)
                continue;
            const QImage on_screen = screen->grabWindow(host.winId()).toImage().convertToFormat(QImage::Format_RGB32);
            const QImage full = host.grab().toImage().convertToFormat(QImage::Format_RGB32);
            QCOMPARE(on_screen.size(), full.size());
            QVERIFY2(on_screen == full, qPrintable(QString("after tick %1").arg(step + 1)));
        }
    }

    // A flash's gradient is drawn once and then laid on with each frame's
    // alpha: every frame must show what drawing the gradient at that alpha
    // shows, over a backdrop, with the flashes cut by the edges, overlapping,
    // and after a resize while they are lit.
    void idle_frames_match_the_gradient_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QList<double>>("draws");
        QTest::addColumn<QSize>("resized");
        QTest::newRow("one flash") << QSize(400, 300) << QList<double>{0.5} << QSize();
        QTest::newRow("a series, overlapping")
            << QSize(360, 240) << QList<double>{0.1, 0.9, 0.3, 0.6, 0.2, 0.7, 0.5} << QSize();
        QTest::newRow("resized while lit") << QSize(400, 300) << QList<double>{0.0, 1.0, 0.4, 0.8} << QSize(250, 330);
    }

    void idle_frames_match_the_gradient()
    {
        QFETCH(QSize, size);
        QFETCH(QList<double>, draws);
        QFETCH(QSize, resized);
        AnimatedIdleBackground background;
        background.resize(size);
        auto queue = std::make_shared<std::deque<double>>(draws.begin(), draws.end());
        background.set_random_source([queue] {
            const double u = queue->front();
            queue->push_back(u); // the list over and over
            queue->pop_front();
            return u;
        });
        background.start_animation();
        int lit = 0;
        for (int tick = 1; tick <= 40; ++tick) {
            background._tick();
            if (tick == 15 && resized.isValid())
                background.resize(resized);
            const QImage under = backdrop(background.size());
            const QImage frame = render_over(background, under);
            QImage want = under;
            int flashes_lit = 0;
            {
                QPainter painter(&want);
                painter.setClipRect(background.rect());
                for (const AnimatedIdleBackground::Flash& flash : background.flashes())
                    if (const int alpha = AnimatedIdleBackground::flash_alpha(flash); alpha > 0) {
                        AnimatedIdleBackground::paint_flash(painter, flash, alpha);
                        ++flashes_lit;
                    }
            }
            lit += frame != under;
            int worst = 0;
            double sum = 0;
            for (int y = 0; y < want.height(); ++y)
                for (int x = 0; x < want.width(); ++x) {
                    const QRgb a = frame.pixel(x, y);
                    const QRgb b = want.pixel(x, y);
                    for (const int off : {std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                          std::abs(qBlue(a) - qBlue(b))}) {
                        worst = std::max(worst, off);
                        sum += off;
                    }
                }
            // Each layer rounds its own way (within one step of the exact
            // gradient either way), but nowhere more, and not one way on the whole.
            const double mean = sum / (3.0 * want.width() * want.height());
            QVERIFY2(worst <= 1 + flashes_lit && mean < 0.5,
                     qPrintable(QString("tick %1: a channel off by %2, %3 on average").arg(tick).arg(worst).arg(mean)));
        }
        QVERIFY(lit > 20); // the frames compared show flashes
    }

    // ---- PulseButton --------------------------------------------------------

    void pulse_button_schedule()
    {
        PulseButton button("  ➕ Добавить в заказ");
        QCOMPARE(button.text(), QString("  ➕ Добавить в заказ"));
        QCOMPARE(button.animation()->duration(), 400);
        QCOMPARE(button.animation()->easingCurve().type(), QEasingCurve::Linear);
        QVERIFY(!button.pulse_timer()->isActive());
        QCOMPARE(button.pending_delay_ms(), 2000);
        button.show();
        QVERIFY(button.pulse_timer()->isActive());
        QCOMPARE(button.pulse_timer()->interval(), 2000);

        // Start times of the pulses: 2 s, then after 6, 7, 8, 6, 7, ... s.
        QVector<int> starts{2000};
        for (int pulse = 0; pulse < 6; ++pulse) {
            button._start_pulse();
            QCOMPARE(button.animation()->state(), QAbstractAnimation::Running);
            starts.append(starts.back() + button.pulse_timer()->interval());
        }
        QCOMPARE(starts, (QVector<int>{2000, 8000, 15000, 23000, 29000, 36000, 44000}));

        button.hide();
        QVERIFY(!button.pulse_timer()->isActive());
        QCOMPARE(button.animation()->state(), QAbstractAnimation::Stopped);
    }

    void pulse_button_paints_like_a_push_button_between_pulses()
    {
        QPushButton plain("  📤 Отправить в печать");
        PulseButton pulse("  📤 Отправить в печать");
        plain.resize(122, 30);
        pulse.resize(122, 30);
        QCOMPARE(render(pulse), render(plain));
        pulse.set_progress(0.5); // set from outside, no pulse running
        QCOMPARE(pulse.get_progress(), 0.5);
        QCOMPARE(render(pulse), render(plain));
    }

    void pulse_button_band_along_the_border()
    {
        QPushButton plain("Отправить");
        PulseButton pulse("Отправить");
        plain.resize(122, 30);
        pulse.resize(122, 30);
        pulse.show();
        plain.show();
        pulse._start_pulse();
        const QImage base = render(plain);

        pulse.animation()->setCurrentTime(0); // band at -120..-60: nothing visible
        QCOMPARE(render(pulse), base);
        pulse.animation()->setCurrentTime(200); // progress 0.5: band 60..120, brightest at 90
        QCOMPARE(pulse.get_progress(), 0.5);
        const QImage mid = render(pulse);
        QVERIFY(mid.pixelColor(90, 1).lightness() > 240);
        QVERIFY(mid.pixelColor(90, 28).lightness() > 240);
        QCOMPARE(mid.pixelColor(30, 1), base.pixelColor(30, 1));   // left of the band
        QCOMPARE(mid.pixelColor(90, 15), base.pixelColor(90, 15)); // inside the border band
        pulse.animation()->setCurrentTime(400);                    // ended: no highlight
        QCOMPARE(render(pulse), base);
    }
};

QTEST_MAIN(TestAnimatedWidgets)
#include "test_animated_widgets.moc"
