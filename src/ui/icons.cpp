/*
 * Builds icons by reading an SVG as text, putting the colour into it and rendering the result to a
 * square pixmap. The white and dim helpers go through load_icon, which supplies the shipped folder
 * to load_icon_from, where the work and its failure checks happen. Each failure ends in a null
 * icon, so callers get no exception for a bad file.
 */
#include "ui/icons.h"

#include <string>
#include <system_error>

#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include "core/json_io.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text_convert.h"

namespace ui::icons {
namespace {

void report(const std::string& message)
{
    core::log_line("ICONS", message);
}

} // namespace

std::filesystem::path _get_assets_dir()
{
    return core::paths::get_resource_path("assets", "icons");
}

const std::filesystem::path& ASSETS_ICONS()
{
    static const std::filesystem::path dir = _get_assets_dir();
    return dir;
}

QIcon load_icon(const QString& name, int size, const QString& color)
{
    return detail::load_icon_from(ASSETS_ICONS(), name, size, color);
}

QIcon icon_edit_white()
{
    return load_icon(QStringLiteral("edit-3"), 18, QStringLiteral("#ffffff"));
}
QIcon icon_check_white()
{
    return load_icon(QStringLiteral("check-circle"), 18, QStringLiteral("#ffffff"));
}
QIcon icon_send_white()
{
    return load_icon(QStringLiteral("send"), 18, QStringLiteral("#ffffff"));
}
QIcon icon_rotate_dim()
{
    return load_icon(QStringLiteral("rotate-ccw"), 18, QStringLiteral("#999999"));
}

namespace detail {

QIcon load_icon_from(const std::filesystem::path& dir, const QString& name, int size, const QString& color)
{
    const std::string file_name = core::to_utf8(name) + ".svg";
    const std::filesystem::path path = dir / file_name;

    std::error_code ec;
    // The error_code overload keeps a missing file apart from a failed lookup: absence gives false
    // with ec clear and stays silent below, while a real failure sets ec and is logged.
    const bool exists = std::filesystem::exists(path, ec);
    if (ec) {
        report("Failed to read " + file_name + ": " + ec.message());
        return {};
    }
    if (!exists)
        return {};

    QFile file(core::to_qpath(path));
    if (!file.open(QIODevice::ReadOnly)) {
        report("Failed to read " + file_name + ": " + core::to_utf8(file.errorString()));
        return {};
    }
    const QByteArray bytes = file.readAll();
    // readAll can return partial data on a read failure, so only the error state shows whether the
    // bytes are complete.
    if (file.error() != QFileDevice::NoError) {
        report("Failed to read " + file_name + ": " + core::to_utf8(file.errorString()));
        return {};
    }
    if (!core::is_valid_utf8(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))) {
        report("Failed to read " + file_name + ": the file is not valid UTF-8 text");
        return {};
    }

    QString text = QString::fromUtf8(bytes);
    // A plain text replacement, so it must come before the renderer parses the document; the
    // colour goes in verbatim and has to be valid SVG.
    text.replace(QStringLiteral("currentColor"), color);

    QSvgRenderer renderer(text.toUtf8());
    if (!renderer.isValid() || size <= 0) {
        report("Invalid SVG renderer for " + core::to_utf8(name) + " (size=" + std::to_string(size) +
               ", color=" + core::to_utf8(color) + ")");
        return {};
    }

    QPixmap pixmap(size, size);
    // A new pixmap's contents are undefined; without this fill, areas the drawing leaves bare
    // would show garbage.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    renderer.render(&painter);
    // Painting must finish before the pixmap is handed to the icon, as the painter still holds it
    // until then.
    painter.end();
    return QIcon(pixmap);
}

} // namespace detail

} // namespace ui::icons
