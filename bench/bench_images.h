#pragma once

// What the image benchmarks share: photos made in the run itself and a work
// tab over a list of tiles.

#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QRandomGenerator>
#include <QString>

#include "ui/tab_base.h"

namespace bench {

// A work tab whose tiles are the list it is given.
class BenchTab final : public ui::BaseTab {
public:
    BenchTab() { _setup_tab(); }
    QList<ui::TileItem> items;

protected:
    QList<ui::TileItem> _build_items() override { return items; }
};

// A photo-like 6000 x 4000 JPEG (24 megapixels): smooth light, a few shapes
// and grain, so that it carries about as much detail as a real shot.
inline void write_photo(const QString& path, int seed, int width = 6000, int height = 4000)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient sky(0, 0, width, height);
    sky.setColorAt(0, QColor::fromHsv((seed * 37) % 360, 120, 230));
    sky.setColorAt(1, QColor::fromHsv((seed * 37 + 160) % 360, 160, 90));
    p.fillRect(image.rect(), sky);
    QRandomGenerator rng(seed);
    for (int i = 0; i < 60; ++i) {
        p.setBrush(QColor::fromHsv(rng.bounded(360), 150, 100 + rng.bounded(150)));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPoint(rng.bounded(width), rng.bounded(height)), 100 + rng.bounded(700), 100 + rng.bounded(500));
    }
    p.end();
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int n = int(rng.bounded(24)) - 12;
            const QRgb c = line[x];
            line[x] = qRgb(qBound(0, qRed(c) + n, 255), qBound(0, qGreen(c) + n, 255), qBound(0, qBlue(c) + n, 255));
        }
    }
    QImageWriter writer(path, "jpeg");
    writer.setQuality(85);
    if (!writer.write(image))
        qFatal("cannot write %s", qPrintable(path));
}

} // namespace bench
