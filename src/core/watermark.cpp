#include "core/watermark.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QString>

namespace core::watermark {

namespace fs = std::filesystem;

std::pair<int, int> steps(int text_width, int text_height)
{
    return {std::max(text_width + 60, 160), std::max(text_height + 60, 110)};
}

QFont load_font(int size)
{
    static const char* const CANDIDATES[] = {
        "C:/Windows/Fonts/arial.ttf",
        "C:/Windows/Fonts/arialbd.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "/usr/share/fonts/dejavu/DejaVuSans.ttf",
    };
    static std::mutex mutex;
    static std::map<std::string, QString> loaded; // path -> family ("" when it did not load)
    QString family;
    {
        std::lock_guard lock(mutex);
        for (const char* path : CANDIDATES) {
            std::error_code ec;
            if (!fs::exists(path, ec))
                continue;
            auto it = loaded.find(path);
            if (it == loaded.end()) {
                const int id = QFontDatabase::addApplicationFont(QString::fromUtf8(path));
                const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
                it = loaded.emplace(path, families.isEmpty() ? QString() : families.front()).first;
            }
            if (!it->second.isEmpty()) {
                family = it->second;
                break;
            }
        }
    }
    QFont font(family.isEmpty() ? QStringLiteral("DejaVu Sans") : family);
    font.setPixelSize(size);
    font.setStyleStrategy(QFont::ForceOutline);
    return font;
}

namespace {

// The text grid over a photo of w x h: transparent but for the copies of the
// text, to be drawn over the photo.
QImage watermark_layer(int w, int h, const std::string& text)
{
    const int diag = static_cast<int>(std::sqrt(static_cast<double>(w) * w + static_cast<double>(h) * h)) + 8;
    const QFont font = load_font(FONT_SIZE);
    const QString label = QString::fromStdString(text);
    QPainterPath glyphs;
    glyphs.addText(0, 0, font, label); // baseline at y = 0
    // Each copy is placed by the top of its ascent, as text boxes are.
    const qreal ascent = QFontMetricsF(font).ascent();
    int text_width = 0;
    int text_height = 0;
    if (const QRectF box = glyphs.boundingRect(); !glyphs.isEmpty() && box.isValid()) {
        text_width = static_cast<int>(std::lround(box.width()));
        text_height = static_cast<int>(std::lround(box.height()));
    } else {
        text_width = static_cast<int>(label.toUcs4().size()) * FONT_SIZE / 2;
        text_height = FONT_SIZE;
    }
    const auto [step_x, step_y] = steps(text_width, text_height);

    // The grid is laid out on a square of the photo's diagonal, turned about
    // the photo's centre, so that it covers the whole photo.
    QImage layer(w, h, QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
        QPainter painter(&layer);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(w / 2.0, h / 2.0);
        painter.rotate(-ANGLE);
        painter.translate(-diag / 2.0, -diag / 2.0);
        // The fill replaces the outline inside the glyphs, as a stamped text does.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        QPen outline(QColor(0, 0, 0, OPACITY / 2), 2.0);
        outline.setJoinStyle(Qt::RoundJoin);
        const QColor fill(255, 255, 255, OPACITY);
        for (int y = 0; y < diag; y += step_y) {
            for (int x = 0; x < diag; x += step_x) {
                const QPainterPath copy = glyphs.translated(x, y + ascent);
                painter.strokePath(copy, outline);
                painter.fillPath(copy, fill);
            }
        }
    }
    return layer;
}

// The grids drawn lately, by text and size: the thumbnails of a gallery come
// in a few sizes, and drawing a grid costs more than laying it over a photo.
QImage cached_watermark_layer(int w, int h, const std::string& text)
{
    struct Layer {
        std::string text;
        int w = 0;
        int h = 0;
        QImage image;
    };
    constexpr std::size_t KEPT = 4;
    static std::mutex mutex;
    static std::vector<Layer> kept; // the newest at the back
    {
        std::lock_guard lock(mutex);
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            if (it->w == w && it->h == h && it->text == text) {
                std::rotate(it, it + 1, kept.end());
                return kept.back().image;
            }
        }
    }
    QImage layer = watermark_layer(w, h, text);
    std::lock_guard lock(mutex);
    if (kept.size() >= KEPT)
        kept.erase(kept.begin());
    kept.push_back(Layer{text, w, h, layer});
    return layer;
}

} // namespace

QImage draw(const QImage& img, const std::string& text)
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        throw std::runtime_error("водяной знак: нет графической подсистемы для шрифтов");
    QImage base = img.convertToFormat(QImage::Format_RGB32);
    const int w = base.width();
    const int h = base.height();
    if (w == 0 || h == 0)
        return base.convertToFormat(QImage::Format_RGB888);
    const QImage layer = cached_watermark_layer(w, h, text);
    {
        QPainter painter(&base);
        painter.drawImage(0, 0, layer);
    }
    return base.convertToFormat(QImage::Format_RGB888);
}

} // namespace core::watermark
