/*
 * Draws three timed widgets: two buttons with a light that runs over them in pulses, and a
 * backdrop of slowly fading flashes. In a button a single-shot timer starts a pulse and re-arms
 * itself, the animation moves the progress value, and paintEvent lays the light over the still
 * picture. The backdrop counts time in ticks: _tick calls _step, which ages, removes and spawns
 * flashes and requests the repaint. During silence one long sleep replaces the frame timer. Hiding
 * a widget stops its timers and keeps the countdown; showing it again carries on from there.
 */
#include "ui/animated_widgets.h"

#include "ui/int_math.h"
#include "ui/style.h"

#include <QApplication>
#include <QConicalGradient>
#include <QtMath>
#include <QEnterEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPathStroker>
#include <QPropertyAnimation>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace ui {

namespace {

// The animation finds its property by name, so the target has to declare a writable "progress"
// property. The target is also the parent and deletes the animation with itself.
QPropertyAnimation* make_pulse_animation(QObject* target, int duration_ms)
{
    auto* anim = new QPropertyAnimation(target, "progress", target);
    anim->setDuration(duration_ms);
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    return anim;
}

// The pulse schedule of a hidden widget stands still: the time left to the
// next pulse is kept and the running pulse is dropped.
int pause_pulses(QTimer* timer, QPropertyAnimation* anim, int pending_ms)
{
    // A coarse timer may report up to 5 % more than its interval.
    const int left = timer->isActive() ? std::clamp(timer->remainingTime(), 0, timer->interval()) : pending_ms;
    // The time left has to be read before this stop, because an inactive timer reports -1.
    timer->stop();
    anim->stop();
    return left;
}

// A timer that already runs is left alone; starting it again would put the pulse off.
void resume_pulses(QTimer* timer, int pending_ms)
{
    if (!timer->isActive())
        timer->start(pending_ms);
}

} // namespace

// ---- FolderPulseButton -----------------------------------------------------

FolderPulseButton::FolderPulseButton(int pulse_index, QWidget* parent) : QWidget(parent)
{
    // Brings the index into the table's range, since _start_pulse looks it up without a check.
    _pulse_index = floor_mod(pulse_index, static_cast<int>(PULSE_INTERVALS.size()));
    _anim = make_pulse_animation(this, ANIM_DURATION);
    _timer = new QTimer(this);
    _timer->setSingleShot(true);
    connect(_timer, &QTimer::timeout, this, &FolderPulseButton::_start_pulse);
    // The first pulse comes _pulse_index x 500 ms after the button is shown.
    _pending_ms = _pulse_index * 500;
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
}

void FolderPulseButton::set_progress(double value)
{
    _progress = value;
    update();
}

void FolderPulseButton::setIcon(const QIcon& icon)
{
    _icon = icon;
    update();
}

void FolderPulseButton::setText(const QString& text)
{
    _text = text;
    update();
}

void FolderPulseButton::setIconSize(const QSize& size)
{
    _icon_size = size;
    update();
}

// The style is ignored: the icon is painted at the top and the text below it whatever is asked
// for.
void FolderPulseButton::setToolButtonStyle(Qt::ToolButtonStyle /*style*/) {}

// Runs one pulse and arms the timer for the next. The interval stays the same for the button's
// whole life, as _pulse_index does not move here.
void FolderPulseButton::_start_pulse()
{
    // start() does nothing on a running animation, so the stop makes a pulse that overlaps the
    // last one begin at 0.
    _anim->stop();
    _anim->start();
    const int interval = PULSE_INTERVALS[static_cast<std::size_t>(_pulse_index)];
    _timer->start(interval);
    // A pulse started while the widget is hidden is halted at once; its interval becomes the wait
    // that showEvent resumes.
    if (!isVisible())
        _pending_ms = pause_pulses(_timer, _anim, interval);
}

void FolderPulseButton::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    resume_pulses(_timer, _pending_ms);
}

void FolderPulseButton::hideEvent(QHideEvent* event)
{
    // The old value is passed in so that a hide with no timer running keeps the wait saved
    // earlier.
    _pending_ms = pause_pulses(_timer, _anim, _pending_ms);
    QWidget::hideEvent(event);
}

// The outline is laid out on a 24-unit grid and scaled to `size`: at 48 the factor is 2 and the
// point (9, 3) lands on (18, 6). Closing the path draws the slanted edge of the tab from (11, 6)
// back to (9, 3).
QPainterPath FolderPulseButton::_build_folder_path(double size)
{
    const double s = size / 24.0;
    const auto p = [s](double x, double y) { return QPointF(x * s, y * s); };
    QPainterPath path;
    path.moveTo(p(9, 3));
    path.lineTo(p(4, 3));
    path.quadTo(p(2, 3), p(2, 5));
    path.lineTo(p(2, 19));
    path.quadTo(p(2, 21), p(4, 21));
    path.lineTo(p(20, 21));
    path.quadTo(p(22, 21), p(22, 19));
    path.lineTo(p(22, 8));
    path.quadTo(p(22, 6), p(20, 6));
    path.lineTo(p(11, 6));
    path.closeSubpath();
    return path;
}

void FolderPulseButton::_paint_still(QPainter& painter) const
{
    const int w = width();
    const int h = height();
    if (_hover) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(20, 115, 230, 40));
        painter.drawRoundedRect(QRectF(0, 0, w, h), 8, 8);
    }
    // Without an icon the text is skipped too, as its position depends on the icon's height.
    if (_icon.isNull())
        return;
    const int icon_x = floor_div(w - _icon_size.width(), 2);
    painter.drawPixmap(icon_x, ICON_TOP, _icon.pixmap(_icon_size));
    if (!_text.isEmpty()) {
        QFont font = QApplication::font();
        font.setPointSize(11);
        font.setBold(true);
        painter.setFont(font);
        const bool light = style::get_current_theme() == QLatin1String("light");
        painter.setPen(QColor(QLatin1String(light ? style::COLOR_TEXT_L : style::COLOR_TEXT)));
        const int top = ICON_TOP + _icon_size.height() + 4;
        painter.drawText(QRectF(0, top, w, h - top), Qt::AlignHCenter | Qt::AlignTop, _text);
    }
}

const QPainterPath& FolderPulseButton::_comet_band()
{
    // The band follows the icon width only; each pulse step just turns the
    // gradient along it.
    const int iw = _icon_size.width();
    // The cache is keyed by the width alone, so any new input to the outline or the stroke has to
    // join this check. The stroke is 1.5 grid units wide: 3 pixels for a 48-pixel icon.
    if (_band_width != iw) {
        QPainterPathStroker stroker;
        stroker.setWidth(1.5 * iw / 24.0);
        stroker.setCapStyle(Qt::RoundCap);
        stroker.setJoinStyle(Qt::RoundJoin);
        _band = stroker.createStroke(_build_folder_path(iw));
        _band_width = iw;
    }
    return _band;
}

void FolderPulseButton::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    _paint_still(painter);
    if (_icon.isNull() || _anim->state() != QAbstractAnimation::Running)
        return;

    // The comet: a conical gradient turning along the folder outline's band.
    const int iw = _icon_size.width();
    const int ih = _icon_size.height();
    const QPainterPath& band = _comet_band();
    // The band is in icon coordinates, so the origin moves to where _paint_still put the pixmap;
    // both places must use the same offsets. The move comes after the still picture, which is
    // drawn in widget coordinates.
    painter.translate(floor_div(width() - iw, 2), ICON_TOP);
    const QPointF centre(iw / 2.0, ih / 2.0);
    const double angle = _progress * 360.0;
    // Conical gradients run counter-clockwise, so the negative angle turns the light clockwise:
    // progress 0.25 gives -90 degrees.
    QConicalGradient gradient(centre, -angle);
    // The bright head at 0.05 leads and the tail fades out behind it by 0.6. Both ends of the
    // circle are transparent, so no seam shows where 1.0 meets 0.0.
    gradient.setColorAt(0.0, QColor(255, 255, 255, 0));
    gradient.setColorAt(0.05, QColor(255, 255, 255, 255));
    gradient.setColorAt(0.2, QColor(200, 230, 255, 220));
    gradient.setColorAt(0.4, QColor(150, 200, 255, 100));
    gradient.setColorAt(0.6, QColor(255, 255, 255, 0));
    gradient.setColorAt(0.9, QColor(255, 255, 255, 0));
    gradient.setColorAt(1.0, QColor(255, 255, 255, 0));
    painter.fillPath(band, gradient);
}

void FolderPulseButton::enterEvent(QEnterEvent* event)
{
    _hover = true;
    update();
    QWidget::enterEvent(event);
}

void FolderPulseButton::leaveEvent(QEvent* event)
{
    _hover = false;
    update();
    QWidget::leaveEvent(event);
}

void FolderPulseButton::mousePressEvent(QMouseEvent* event)
{
    // The click is reported on press, not on release. The base handler still runs afterwards, so a
    // directly connected slot must not delete the button; deleteLater() is the way.
    if (event->button() == Qt::LeftButton)
        Q_EMIT clicked();
    QWidget::mousePressEvent(event);
}

// ---- AnimatedIdleBackground ------------------------------------------------

AnimatedIdleBackground::AnimatedIdleBackground(QWidget* parent) : QWidget(parent)
{
    // The mouse passes through to whatever lies below, so the backdrop does not block clicks.
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    setAttribute(Qt::WA_TranslucentBackground, true);
    setAutoFillBackground(false);
    _palette = {QColor(20, 115, 230), QColor(43, 138, 255), QColor(142, 68, 173), QColor(46, 204, 113)};
    _timer = new QTimer(this);
    connect(_timer, &QTimer::timeout, this, &AnimatedIdleBackground::_tick);
    // At 30 frames a second this is 33 ms, while _step advances by exactly 1/30 s: flash ages
    // follow the count of ticks, not the wall clock.
    _timer->setInterval(1000 / FPS);
    _sleep_timer = new QTimer(this);
    _sleep_timer->setSingleShot(true);
    connect(_sleep_timer, &QTimer::timeout, this, &AnimatedIdleBackground::_wake);
}

// A sleeping clock counts as active too, which keeps showEvent from starting the frame timer
// beside it.
bool AnimatedIdleBackground::timer_active() const
{
    return _timer->isActive() || _sleep_timer->isActive();
}

int AnimatedIdleBackground::timer_interval() const
{
    return _timer->interval();
}

void AnimatedIdleBackground::set_random_source(RandomSource source)
{
    _random = std::move(source);
}

// Maps a random number from 0..1 linearly onto a..b; an injected source replaces Qt's generator
// and should keep to that range.
double AnimatedIdleBackground::_uniform(double a, double b)
{
    const double u = _random ? _random() : QRandomGenerator::global()->generateDouble();
    return a + (b - a) * u;
}

template <class T, std::size_t N> const T& AnimatedIdleBackground::_pick(const std::array<T, N>& list)
{
    const double u = _uniform(0.0, 1.0);
    // Both ends are clamped, so a source that returns exactly 1.0 still picks the last item. With
    // four items, 0.6 gives 2.4 and so index 2.
    const auto at = std::min(static_cast<std::size_t>(std::max(0.0, u) * N), N - 1);
    return list[at];
}

void AnimatedIdleBackground::start_animation()
{
    if (_started)
        return;
    _started = true;
    // After stop_animation the widget is in silence with no flashes; this skips that wait, and the
    // first tick spawns a flash.
    if (_in_silence && _flashes.empty()) {
        _in_silence = false;
        _series_remaining = SERIES_COUNT;
        _next_flash_in = 0.0;
    }
    // When hidden, only _started is set and showEvent starts the timer.
    if (isVisible())
        _timer->start();
}

void AnimatedIdleBackground::stop_animation()
{
    _started = false;
    _timer->stop();
    _sleep_timer->stop();
    _sleeping_ticks = 0;
    _flashes.clear();
    _in_silence = true;
    _series_remaining = 0;
    _shown_region = QRegion();
    // The flashes vanish at once, so the whole widget is repainted to clear them; the emptied
    // _shown_region can no longer tell what to erase.
    update();
}

void AnimatedIdleBackground::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (_started && !timer_active())
        _timer->start();
}

void AnimatedIdleBackground::hideEvent(QHideEvent* event)
{
    // The clock stands still while nothing can be seen; live flashes wait.
    // A sleep ends with the ticks that have passed so far.
    if (_sleep_timer->isActive()) {
        // For example, a sleep of 300 ticks at 33 ms lasts 9900 ms; with 6600 ms left, 100 ticks
        // have passed. A coarse timer may report more than its interval, in which case the result
        // is not positive and no step runs.
        const int passed = (_sleep_timer->interval() - std::max(0, _sleep_timer->remainingTime())) / _timer->interval();
        _sleep_timer->stop();
        for (int i = 0; i < std::min(passed, _sleeping_ticks); ++i)
            _step();
        _sleeping_ticks = 0;
    }
    _timer->stop();
    QWidget::hideEvent(event);
}

void AnimatedIdleBackground::_tick()
{
    _step();
    // Silence without a flash: nothing changes on screen for about ten
    // seconds. The clock sleeps through those ticks in one wait instead of
    // waking 30 times a second, and ticks again for the series.
    if (!_timer->isActive() || !_in_silence || !_flashes.empty() || !_shown_region.isEmpty())
        return;
    const double dt = 1.0 / FPS;
    int ticks = 0;
    // Subtracts tick by tick instead of dividing, so rounding matches _step. At 30 frames a
    // second, 0.15 s left gives 4 ticks; the fifth would cross zero and is left to the frame
    // timer.
    for (double left = _next_flash_in - dt; left > 0; left -= dt)
        ++ticks; // ticks that leave the countdown above 0, counted as _step counts them
    // Sleeping through a single tick would save no wake-up.
    if (ticks < 2)
        return;
    _timer->stop();
    _sleeping_ticks = ticks;
    _sleep_timer->start(ticks * _timer->interval());
}

// Replays the slept ticks in one go. They were counted to leave the countdown above 0, so no flash
// can spawn here; the frame timer then takes the tick that ends the silence.
void AnimatedIdleBackground::_wake()
{
    for (int i = 0; i < _sleeping_ticks; ++i)
        _step(); // in silence: nothing to repaint
    _sleeping_ticks = 0;
    if (_started && isVisible())
        _timer->start();
}

// Advances the clock by one tick. Ageing and removal come before spawning, so a new flash enters
// its first frame at age 0. A series is SERIES_COUNT flashes set SERIES_PAUSE_MS apart, followed
// by silence.
void AnimatedIdleBackground::_step()
{
    const double dt = 1.0 / FPS;
    for (Flash& flash : _flashes)
        flash.age += dt;
    std::erase_if(_flashes, [](const Flash& flash) { return !(flash.age < flash.lifetime); });

    if (_in_silence) {
        _next_flash_in -= dt;
        if (_next_flash_in <= 0) {
            // Only the state changes in this tick; the first flash of the series follows in the
            // next one.
            _in_silence = false;
            _series_remaining = SERIES_COUNT;
            _next_flash_in = 0.0;
        }
    } else {
        _next_flash_in -= dt;
        if (_next_flash_in <= 0 && _series_remaining > 0) {
            _spawn_flash();
            _series_remaining -= 1;
            if (_series_remaining > 0) {
                _next_flash_in = SERIES_PAUSE_MS / 1000.0;
            } else {
                // Silence is counted from the last spawn, while that flash is still visible, so
                // _tick has to wait for the flashes to die before it sleeps.
                _in_silence = true;
                _next_flash_in = SILENCE_MS / 1000.0;
            }
        }
    }
    // Only the flashes change: repaint what they cover now and what they
    // covered in the last frame; in silence nothing is repainted.
    const QRegion now = _visible_flash_region();
    const QRegion dirty = now.united(_shown_region);
    // Replaced only after `dirty` has taken in the old region; otherwise the traces of a shrunken
    // or finished flash would stay on screen.
    _shown_region = now;
    if (!dirty.isEmpty())
        update(dirty);
}

// Strength rises linearly to max_alpha, then falls linearly to 0. With rise 0.3, fall 0.4 and
// max_alpha 50, age 0.15 gives 25, age 0.4 gives 37 (37.5 cut down) and age 0.7 gives 0.
int AnimatedIdleBackground::flash_alpha(const Flash& flash)
{
    double intensity = 0.0;
    if (flash.age < flash.rise_time)
        intensity = flash.age / flash.rise_time;
    else if (flash.age < flash.rise_time + flash.fall_time)
        intensity = 1.0 - (flash.age - flash.rise_time) / flash.fall_time;
    else
        return 0;
    intensity = std::max(0.0, std::min(1.0, intensity));
    return std::max(0, static_cast<int>(flash.max_alpha * intensity));
}

// The repaint region, the sprite's area and the ellipse all use this one rectangle, so its
// truncation to whole pixels affects them alike. Centre 100 and radius 250.5 give a left edge of
// -150 and a width of 501.
QRect AnimatedIdleBackground::flash_rect(const Flash& flash)
{
    return QRect(static_cast<int>(flash.cx - flash.radius), static_cast<int>(flash.cy - flash.radius),
                 static_cast<int>(flash.radius * 2), static_cast<int>(flash.radius * 2));
}

QRegion AnimatedIdleBackground::_visible_flash_region() const
{
    QRegion region;
    for (const Flash& flash : _flashes) {
        // One pixel more on each side for the antialiased rim.
        if (flash_alpha(flash) > 0)
            region += flash_rect(flash).adjusted(-1, -1, 1, 1).intersected(rect());
    }
    return region;
}

void AnimatedIdleBackground::_spawn_flash()
{
    static constexpr std::array<double, 3> FALL_TIMES{0.3, 0.4, 0.5};
    // At least one pixel each way keeps the radius above 0 for a widget without a size.
    const int w = std::max(width(), 1);
    const int h = std::max(height(), 1);
    Flash flash;
    flash.cx = _uniform(0.15, 0.85) * w;
    flash.cy = _uniform(0.15, 0.85) * h;
    const double diag = std::sqrt(double(w) * w + double(h) * h);
    // The radius follows the diagonal: a 300 x 400 widget has a diagonal of 500 and flashes of
    // radius 200 to 350.
    flash.radius = diag * _uniform(0.4, 0.7);
    flash.rise_time = 0.3;
    flash.fall_time = _pick(FALL_TIMES);
    // The lifetime equals rise plus fall, so _step drops the flash when its alpha reaches 0.
    flash.lifetime = flash.rise_time + flash.fall_time;
    flash.age = 0.0;
    flash.color = _pick(_palette);
    flash.max_alpha = _uniform(40, 60);
    _flashes.push_back(flash);
}

void AnimatedIdleBackground::paint_flash(QPainter& painter, const Flash& flash, int alpha)
{
    QRadialGradient gradient(QPointF(flash.cx, flash.cy), flash.radius);
    QColor stop = flash.color;
    stop.setAlpha(alpha);
    gradient.setColorAt(0.0, stop);
    stop.setAlpha(static_cast<int>(alpha * 0.5));
    gradient.setColorAt(0.5, stop);
    stop.setAlpha(0);
    gradient.setColorAt(1.0, stop);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(QBrush(gradient));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(flash_rect(flash));
}

void AnimatedIdleBackground::_prepare_sprite(Flash& flash, const QRect& area, qreal pixel_ratio)
{
    // The sprite survives from frame to frame and is redrawn when the visible area or the screen's
    // pixel ratio changes.
    if (!flash.sprite.isNull() && flash.sprite_area == area && flash.sprite.devicePixelRatio() == pixel_ratio)
        return;
    // Rounded up so that a fractional ratio loses no edge: 101 units at 1.25 need 126.25 pixels
    // and get 127.
    QImage sprite(qCeil(area.width() * pixel_ratio), qCeil(area.height() * pixel_ratio),
                  QImage::Format_ARGB32_Premultiplied);
    // Set before painting, so the painter works in the widget's logical units.
    sprite.setDevicePixelRatio(pixel_ratio);
    sprite.fill(Qt::transparent);
    {
        // The inner block ends this painter before the image is moved away below.
        QPainter painter(&sprite);
        // The flash keeps its widget coordinates; the shift puts the corner of the visible area at
        // the sprite's origin. Parts outside the widget are never stored.
        painter.translate(-area.topLeft());
        paint_flash(painter, flash, 255);
    }
    flash.sprite = std::move(sprite);
    flash.sprite_area = area;
}

void AnimatedIdleBackground::paintEvent(QPaintEvent* /*event*/)
{
    if (_flashes.empty())
        return;
    QPainter painter(this);
    ++_painted_frames;
    // A radial gradient costs a square root per pixel and frame; a flash's
    // shape stays the same through its life, only its strength changes. So
    // its gradient is drawn once at full strength and laid on with the
    // frame's alpha as the opacity: the same picture for a fraction of the
    // work. The raster engine keeps the opacity in 256ths and scales it by
    // 255/256 as it blends: (alpha + 1) / 256 blends at alpha / 255 exactly.
    for (Flash& flash : _flashes) {
        const int alpha = flash_alpha(flash);
        const QRect area = flash_rect(flash).intersected(rect());
        if (alpha <= 0 || area.isEmpty())
            continue;
        _prepare_sprite(flash, area, devicePixelRatioF());
        painter.setOpacity(std::min(1.0, (alpha + 1) / 256.0));
        painter.drawImage(area.topLeft(), flash.sprite);
    }
}

// ---- PulseButton -------------------------------------------------------------

PulseButton::PulseButton(const QString& text, QWidget* parent) : QPushButton(text, parent)
{
    _anim = make_pulse_animation(this, ANIM_DURATION);
    _timer = new QTimer(this);
    _timer->setSingleShot(true);
    connect(_timer, &QTimer::timeout, this, &PulseButton::_start_pulse);
}

void PulseButton::set_progress(qreal value)
{
    _progress = value;
    update();
}

// Unlike the folder button, this one walks through the interval table, taking the current entry
// and then stepping on, from the last back to the first.
void PulseButton::_start_pulse()
{
    _anim->stop();
    _anim->start();
    const int interval = PULSE_INTERVALS[static_cast<std::size_t>(_pulse_index) % PULSE_INTERVALS.size()];
    _pulse_index = (_pulse_index + 1) % static_cast<int>(PULSE_INTERVALS.size());
    _timer->start(interval);
    if (!isVisible())
        _pending_ms = pause_pulses(_timer, _anim, interval);
}

void PulseButton::showEvent(QShowEvent* event)
{
    QPushButton::showEvent(event);
    resume_pulses(_timer, _pending_ms);
}

void PulseButton::hideEvent(QHideEvent* event)
{
    _pending_ms = pause_pulses(_timer, _anim, _pending_ms);
    QPushButton::hideEvent(event);
}

void PulseButton::paintEvent(QPaintEvent* event)
{
    QPushButton::paintEvent(event);
    if (_anim->state() != QAbstractAnimation::Running)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The outline is inset by one pixel because half of the 2-pixel stroke falls outside it;
    // without the inset the widget's edge would cut the band.
    const QRectF rect = QRectF(this->rect()).adjusted(1, 1, -1, -1);
    if (_band_size != size()) {
        // The border band changes only with the size; a pulse moves the light.
        QPainterPath path;
        path.addRoundedRect(rect, 6, 6);
        QPainterPathStroker stroker;
        stroker.setWidth(2.0);
        _band = stroker.createStroke(path);
        _band_size = size();
    }
    // The light is half the width long and crosses from fully outside on the left to fully outside
    // on the right. At width 200 it starts at -200 for progress 0, covers 100 to 200 at 0.5 and
    // starts at 400 at 1.
    const double start_x = (_progress * 3 - 1) * rect.width();
    const double end_x = start_x + rect.width() * 0.5;
    QLinearGradient gradient(QPointF(start_x, 0), QPointF(end_x, 0));
    // Beyond its ends the gradient repeats the end colours, which are transparent, so the rest of
    // the border stays as the style drew it.
    gradient.setColorAt(0.0, QColor(255, 255, 255, 0));
    gradient.setColorAt(0.5, QColor(255, 255, 255, 255));
    gradient.setColorAt(1.0, QColor(255, 255, 255, 0));
    painter.fillPath(_band, gradient);
}

} // namespace ui
