#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include <QIcon>
#include <QImage>
#include <QObject>
#include <QStringList>

#include "ui/jobs.h"

namespace ui {

// Reads the thumbnails of one tile list on the image pool of the job helper
// and reports them in list order, so the tiles fill from the top. One per
// load: created, started, stopped and deleted by a BaseTab on the interface
// thread, never reused. The files are decoded to QImages off the interface
// thread (core::load_thumbnail); the icons are made here, on the interface
// thread, and handed out by thumbnail_ready, one per file, then
// finished_loading once.
//
// The loader may be deleted at any time: what is still queued is dropped, a
// decode still running ends on its own and reports nothing.
class ThumbnailLoader final : public QObject {
    Q_OBJECT

public:
    static constexpr int BOX = 160; // thumbnails fit 160 x 160

    // `threads` is how many files are decoded at once; 0 takes every thread
    // of the image pool.
    explicit ThumbnailLoader(QStringList files, int threads = 0);
    ~ThumbnailLoader() override;

    // Starts decoding; a second call does nothing.
    void start();
    // Asks the load to end before the next file; returns at once. Files
    // already being read are finished and reported; finished_loading follows.
    void stop();
    bool stop_requested() const { return _stop->load(); }
    // Started and finished_loading not emitted yet.
    bool is_running() const { return _started && !_finished; }
    bool is_finished() const { return _finished; }
    // Waits up to `ms` for the decodes that are running to end; true when none
    // runs any more. Their results still come through the event loop (and
    // come to nothing once the loader is disconnected or deleted).
    bool wait(int ms);

    // The thumbnail of one photo as an icon (interface thread): decoded at
    // BOX x BOX, aspect kept, EXIF orientation applied; an empty icon when
    // the file cannot be read.
    static QIcon _make_thumbnail(const QString& path);
    static QIcon icon_from(const QImage& image);

    const QStringList files;

Q_SIGNALS:
    void thumbnail_ready(int index, const QIcon& icon);
    void finished_loading();

private:
    // A decoded file; nothing when the stop came before it was read.
    using Decoded = std::optional<QImage>;

    void _launch();
    void _on_decoded(int index, Decoded image);
    void _report();
    void _finish();

    std::shared_ptr<std::atomic_bool> _stop = std::make_shared<std::atomic_bool>(false);
    std::map<int, jobs::Job> _jobs;  // handed to the pool, result not back yet
    std::map<int, Decoded> _waiting; // decoded, not yet reported
    int _width = 1;
    int _next = 0;     // the next file to hand to the pool
    int _reported = 0; // files reported so far
    bool _started = false;
    bool _finished = false;
    bool _reporting = false;
    bool _cut = false; // a file skipped by the stop: nothing after it is reported
};

} // namespace ui
