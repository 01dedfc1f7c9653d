#include "ui/thumbnail_loader.h"

#include <algorithm>
#include <exception>

#include <QDeadlineTimer>
#include <QPixmap>
#include <QThreadPool>

#include "core/file_ops.h"
#include "core/log.h"
#include "core/text_convert.h"
#include "core/thumbnail.h"

namespace ui {

ThumbnailLoader::ThumbnailLoader(QStringList files_, int threads) : files(std::move(files_))
{
    _width = threads > 0 ? threads : std::max(1, jobs::pool(jobs::Pool::images)->maxThreadCount());
}

ThumbnailLoader::~ThumbnailLoader()
{
    // Queued files never start; a decode that runs ends on its own, and its
    // result goes with this object's watchers.
    _stop->store(true);
    for (auto& [index, job] : _jobs)
        job.cancel();
}

QIcon ThumbnailLoader::icon_from(const QImage& image)
{
    if (image.isNull())
        return QIcon();
    const QPixmap pixmap = QPixmap::fromImage(image);
    return pixmap.isNull() ? QIcon() : QIcon(pixmap);
}

QIcon ThumbnailLoader::_make_thumbnail(const QString& path)
{
    return icon_from(core::load_thumbnail(core::to_fs_path(path), BOX));
}

void ThumbnailLoader::start()
{
    if (_started)
        return;
    _started = true;
    if (files.isEmpty()) {
        // The end is always announced through the event loop, as for a load
        // that decoded something.
        QMetaObject::invokeMethod(
            this, [this] { _finish(); }, Qt::QueuedConnection);
        return;
    }
    _launch();
}

void ThumbnailLoader::stop()
{
    _stop->store(true);
}

bool ThumbnailLoader::wait(int ms)
{
    const QDeadlineTimer deadline(std::max(ms, 0));
    for (auto& [index, job] : _jobs) {
        if (!job.wait(std::max<qint64>(0, deadline.remainingTime())))
            return false;
    }
    return true;
}

void ThumbnailLoader::_launch()
{
    // A few files at a time, so that a preview asked for meanwhile waits for
    // one decode at most, and a stop leaves little to finish; no more than
    // twice as many read ahead of the tile being waited for.
    const int count = static_cast<int>(files.size());
    while (!_stop->load() && _next < count && static_cast<int>(_jobs.size()) < _width &&
           _next - _reported < 2 * _width) {
        const int index = _next++;
        const std::filesystem::path path = core::to_fs_path(files[index]);
        _jobs.emplace(index, jobs::run(
                                 this, jobs::Pool::images,
                                 [path, stop = _stop](const jobs::Context&) -> Decoded {
                                     if (stop->load())
                                         return std::nullopt;
                                     return core::load_thumbnail(path, BOX);
                                 },
                                 [this, index](jobs::Result<Decoded> result) {
                                     if (result.ok()) {
                                         _on_decoded(index, std::move(result.value()));
                                         return;
                                     }
                                     core::log_error("thumbs",
                                                     "thumbnail failed: " + core::to_utf8(result.error_text()));
                                     _on_decoded(index, QImage());
                                 }));
    }
}

void ThumbnailLoader::_on_decoded(int index, Decoded image)
{
    _jobs.erase(index);
    _waiting.emplace(index, std::move(image));
    _report();
}

void ThumbnailLoader::_report()
{
    // A slot of thumbnail_ready may turn the event loop (a modal progress
    // dialog does while it takes a value), and later results then arrive in
    // here again: the outer call goes on reporting them.
    if (_reporting || _finished)
        return;
    _reporting = true;
    for (auto at = _waiting.find(_reported); !_cut && at != _waiting.end(); at = _waiting.find(_reported)) {
        Decoded image = std::move(at->second);
        _waiting.erase(at);
        if (!image) {
            _cut = true; // the stop came before this file was read
            break;
        }
        ++_reported;
        Q_EMIT thumbnail_ready(_reported - 1, icon_from(*image));
    }
    _reporting = false;
    _launch();
    const bool all_done = _reported == static_cast<int>(files.size());
    if (_jobs.empty() && (all_done || _cut || _stop->load()))
        _finish();
}

void ThumbnailLoader::_finish()
{
    if (_finished)
        return;
    _finished = true;
    _waiting.clear();
    Q_EMIT finished_loading();
}

} // namespace ui
