#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPainterPath>
#include <QRegion>
#include <QPushButton>
#include <QSize>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <vector>

class QPainter;
class QPropertyAnimation;
class QTimer;

namespace ui {

// The start screens' folder button: icon, optional caption under it, a blue
// hover background and, at its own rhythm, a comet of light running once
// around a folder outline over the icon. Placed and owned by the tabs (Qt
// parent); interface thread only. The pulses run only while it is visible.
class FolderPulseButton final : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double progress READ get_progress WRITE set_progress)

public:
    // Start-to-start time between pulses (ms), chosen by the pulse index.
    static constexpr std::array<int, 4> PULSE_INTERVALS{7000, 5000, 9000, 11000};
    static constexpr int ANIM_DURATION = 300; // ms per pulse

    explicit FolderPulseButton(int pulse_index = 0, QWidget* parent = nullptr);

    double get_progress() const { return _progress; }
    void set_progress(double value);

    void setIcon(const QIcon& icon);
    void setText(const QString& text);
    void setIconSize(const QSize& size);
    // Accepted for QToolButton compatibility; the look is always icon over text.
    void setToolButtonStyle(Qt::ToolButtonStyle style);

    // The folder outline (a 24 x 24 design) scaled to an icon `size` wide.
    static QPainterPath _build_folder_path(double size);

    int pulse_index() const { return _pulse_index; }
    // Time (ms) to the next pulse that the schedule holds while the button is
    // hidden; the pulse timer runs it down once the button is shown.
    int pending_delay_ms() const { return _pending_ms; }
    QPropertyAnimation* animation() const { return _anim; }
    QTimer* pulse_timer() const { return _timer; }

public Q_SLOTS:
    // One pulse now, and the next one PULSE_INTERVALS[index] ms later.
    void _start_pulse();

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    static constexpr int ICON_TOP = 10; // the icon's distance from the top edge

    void _paint_still(QPainter& painter) const;
    const QPainterPath& _comet_band();

    int _pulse_index = 0;
    QIcon _icon;
    QString _text;
    QSize _icon_size{96, 96};
    bool _hover = false;
    double _progress = 0.0;
    QPropertyAnimation* _anim = nullptr;
    QTimer* _timer = nullptr;
    int _pending_ms = 0;
    QPainterPath _band;  // the stroked folder outline
    int _band_width = 0; // the icon width _band was built for; 0: none
};

// The see-through background of a work tab's idle screen: series of three
// soft radial flashes 0.3 s apart, then 10 s of silence. Owned by its tab;
// interface thread only. Takes no mouse input. The tab starts and stops it;
// while it is hidden its clock stands still. Each tick repaints only what the
// flashes cover now or covered in the last frame; through the silence the
// clock sleeps in one wait and keeps its rhythm in ticks.
class AnimatedIdleBackground final : public QWidget {
    Q_OBJECT

public:
    static constexpr int FPS = 30;
    static constexpr int SERIES_COUNT = 3;
    static constexpr int SERIES_PAUSE_MS = 300;
    static constexpr int SILENCE_MS = 10000;

    struct Flash {
        double cx = 0.0; // centre, widget pixels
        double cy = 0.0;
        double radius = 0.0; // gradient radius, pixels
        double age = 0.0;    // seconds
        double lifetime = 0.0;
        double rise_time = 0.0;
        double fall_time = 0.0;
        QColor color;
        double max_alpha = 0.0; // 0..255
        // The flash at full strength over the part of the widget it covers
        // (sprite_area), drawn once and laid on with the alpha of each frame.
        QImage sprite;
        QRect sprite_area;
    };

    // Uniform reals in [0, 1); every draw (places, sizes, picks) comes from it.
    using RandomSource = std::function<double()>;

    explicit AnimatedIdleBackground(QWidget* parent = nullptr);

    void start_animation();
    void stop_animation();
    // Started and not stopped (the clock itself runs only while visible).
    bool is_started() const { return _started; }
    bool timer_active() const;

    // Tests: a fixed random source (nullptr restores the default generator).
    void set_random_source(RandomSource source);

    const std::vector<Flash>& flashes() const { return _flashes; }
    const std::array<QColor, 4>& palette() const { return _palette; }
    int series_remaining() const { return _series_remaining; }
    double next_flash_in() const { return _next_flash_in; }
    bool in_silence() const { return _in_silence; }
    int timer_interval() const;
    // How many paintEvents opened a painter (tests: empty repaints open none).
    int painted_frames() const { return _painted_frames; }

    // The alpha a flash is painted with now (0: not painted) and the
    // rectangle of its ellipse, in widget pixels.
    static int flash_alpha(const Flash& flash);
    static QRect flash_rect(const Flash& flash);
    // The flash's gradient at `alpha` (255: full strength) within its
    // ellipse, painted at the painter's current origin.
    static void paint_flash(QPainter& painter, const Flash& flash, int alpha);

    // Ticks the clock sleeps through in the silence (0: awake).
    int sleeping_ticks() const { return _sleeping_ticks; }

public Q_SLOTS:
    // One step of the animation clock (1 / FPS s).
    void _tick();
    // The end of a sleep: the ticks slept through, then the clock again.
    void _wake();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void _step();
    void _spawn_flash();
    static void _prepare_sprite(Flash& flash, const QRect& area, qreal pixel_ratio);
    QRegion _visible_flash_region() const;
    double _uniform(double a, double b);
    template <class T, std::size_t N> const T& _pick(const std::array<T, N>& list);

    std::array<QColor, 4> _palette;
    std::vector<Flash> _flashes;
    int _series_remaining = 0;
    double _next_flash_in = 0.0;
    bool _in_silence = true;
    bool _started = false;
    QTimer* _timer = nullptr;
    RandomSource _random;
    int _painted_frames = 0;
    QRegion _shown_region; // the flashes of the last frame asked for
    QTimer* _sleep_timer = nullptr;
    int _sleeping_ticks = 0;
};

// A push button that now and then sends a short band of white light along its
// rounded border; otherwise a plain QPushButton. Owned by whoever holds it
// (usually a floating bar); interface thread only. Pulses only while visible.
class PulseButton final : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(qreal progress READ get_progress WRITE set_progress)

public:
    // Pauses (ms) from one pulse start to the next, used in turn.
    static constexpr std::array<int, 3> PULSE_INTERVALS{6000, 7000, 8000};
    static constexpr int ANIM_DURATION = 400; // ms per pulse
    static constexpr int FIRST_PULSE_MS = 2000;

    explicit PulseButton(const QString& text = QString(), QWidget* parent = nullptr);

    qreal get_progress() const { return _progress; }
    void set_progress(qreal value);

    int pulse_index() const { return _pulse_index; }
    int pending_delay_ms() const { return _pending_ms; }
    QPropertyAnimation* animation() const { return _anim; }
    QTimer* pulse_timer() const { return _timer; }

public Q_SLOTS:
    void _start_pulse();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int _pulse_index = 0;
    qreal _progress = 0.0;
    QPropertyAnimation* _anim = nullptr;
    QTimer* _timer = nullptr;
    int _pending_ms = FIRST_PULSE_MS;
    QPainterPath _band; // the stroked border
    QSize _band_size;   // the size _band was built for
};

} // namespace ui
