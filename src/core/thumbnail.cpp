#include "core/thumbnail.h"

#include <QImageReader>
#include <QString>

#include "core/file_ops.h"
#include "core/text_convert.h"

namespace core {

QSize fit_into(const QSize& source, const QSize& box)
{
    if (!source.isValid())
        return QSize();
    return source.scaled(box, Qt::KeepAspectRatio);
}

QImage load_thumbnail(const std::filesystem::path& path, int box)
{
    QImageReader reader(to_qpath(path));
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isValid()) {
        // The reader reports the stored size; a photo turned by its EXIF tag
        // is decoded in the stored orientation and turned afterwards, so the
        // box is fitted to the stored size.
        reader.setScaledSize(fit_into(size, QSize(box, box)));
    }
    return reader.read();
}

} // namespace core
