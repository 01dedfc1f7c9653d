#pragma once

// Helpers of the screenshot programs: their start (platform, folder),
// coloured stand-in photos, waiting for a signal, letting the window settle
// and saving what it shows (the X screen under a virtual display, the
// window's own grab on the offscreen platform).

#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QObject>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSignalSpy>
#include <QString>
#include <QWidget>

#include <cstdio>
#include <filesystem>

namespace bench {

// Before the QApplication: the offscreen platform unless a platform or a
// display is given.
inline void offscreen_without_display()
{
    if (qgetenv("QT_QPA_PLATFORM").isEmpty() && qgetenv("DISPLAY").isEmpty())
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

// The shots' folder, the program's one argument, made if need be; empty,
// after a usage line, when it is missing.
inline QString shots_folder(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", std::filesystem::path(argv[0]).filename().c_str());
        return {};
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    return folder;
}

// True once `spy` has caught its signal, waiting up to `ms` for the first.
inline bool wait_for(QSignalSpy& spy, int ms)
{
    return !spy.isEmpty() || spy.wait(ms);
}

// A width × height JPEG of one hue with a disc of the opposite hue.
inline void write_photo(const std::filesystem::path& path, int hue, int width, int height)
{
    std::filesystem::create_directories(path.parent_path());
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor::fromHsv(hue % 360, 150, 210));
    QPainter painter(&image);
    painter.setBrush(QColor::fromHsv((hue + 180) % 360, 200, 120));
    painter.drawEllipse(width / 3, height / 4, width / 3, height / 2);
    painter.end();
    image.save(QString::fromStdString(path.string()), "JPG");
}

// Lets the window settle (layouts, thumbnails) for about `ms` milliseconds.
inline void settle(int ms)
{
    QObject tick;
    QSignalSpy never(&tick, &QObject::destroyed);
    never.wait(ms);
}

inline void shoot(QWidget& window, const QString& file, int settle_ms)
{
    settle(settle_ms);
    QPixmap shot;
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        shot = window.screen()->grabWindow(0, window.x(), window.y(), window.width(), window.height());
    if (shot.isNull())
        shot = window.grab();
    shot.save(file);
    std::printf("%s\n", qPrintable(file));
}

} // namespace bench
