#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>

#include "core/gallery_client.h"
#include "core/json_io.h"
#include "ui/jobs.h"

// The galleries tab's workers: a card's local thumbnails (ThumbsWorker) and
// the media actions: uploading covers, uploading the
// vignette, burning a watermark into the published thumbnails. Each worker
// is one action for one gallery: the upload (or the watermark run) as a job
// on the network pool, then, when the tab hands it the settings it read on
// the interface thread, the gallery's settings update (PUT) as a second job.
// Neither job touches a widget; everything leaves through the signals, on
// the interface thread. The tab drives all three through one flow
// (GalleryTab::MediaKind).
//
// A worker is a child of the tab. stop() raises the jobs' flag (the gallery
// calls check it between photos and inside each request); a stopped worker
// reports nothing more. The destructor stops and waits, so a worker never
// outlives the work it started.
namespace ui {

class MediaWorker : public QObject {
    Q_OBJECT

public:
    ~MediaWorker() override;

    const QString& name() const { return _name; }
    const QString& token() const { return _token; }

    void stop();
    // Asks the running job to stop through its flag and still hear its end:
    // `stopped` follows instead of a result or a failure (the watermark's
    // result says what it did first).
    void request_stop();
    bool stop_requested() const { return _stop_requested; }
    // Waits up to `ms` (< 0: for ever) for the running job to end; true when it has.
    bool wait(int ms = -1);
    // A job (the upload or the settings update) is on its way.
    bool is_running() const;
    // Both steps have reported (or the worker was stopped): it may be deleted.
    bool is_finished() const { return _finished; }

    // Sends the gallery's settings (core::gallery_client::update_gallery):
    // settings_saved or settings_failed follows. Called by the tab once the
    // upload has succeeded, or after a stop that left marks stored (then a
    // failure, a further stop too, is settings_failed); `timeout` in place
    // of the gallery calls' own when given.
    void save_settings(const core::gallery_client::Identity& identity, const core::Json& settings,
                       std::optional<std::chrono::milliseconds> timeout = std::nullopt);

Q_SIGNALS:
    // The upload or the run failed; `error` is the text the user reads.
    void failed(const QString& name, const QString& error);
    // Photos done of total (covers and watermark).
    void progress(int done, int total);
    void settings_saved(const QString& name);
    void settings_failed(const QString& name, const QString& error);
    // The job ended after request_stop().
    void stopped(const QString& name);

protected:
    MediaWorker(QString name, QString token, const core::gallery_client::Timeouts& timeouts, QObject* parent);

    // Runs `call(options)` (a blocking gallery call) on the network pool and
    // hands its value to `ok`, or emits failed with `tag`'s console line.
    template <class Call, class Ok> void _run(const char* tag, Call call, Ok ok);

    void _report_failure(const char* tag, const QString& error);

    QString _name;
    QString _token;
    core::gallery_client::Timeouts _timeouts;
    jobs::Job _job;
    bool _finished = false;
    bool _stop_requested = false;
};

// Uploads the photobook covers (core::gallery_client::upload_covers).
class CoversWorker final : public MediaWorker {
    Q_OBJECT

public:
    CoversWorker(QString name, QString token, std::vector<std::filesystem::path> files,
                 const core::gallery_client::Timeouts& timeouts = {}, QObject* parent = nullptr);
    void start();
    const std::vector<std::filesystem::path>& files() const { return _files; }
    // After `stopped`: the keys of the covers the storage took before the
    // upload ended, in upload order.
    QStringList stored_before_stop() const;

Q_SIGNALS:
    // The storage keys of the covers, in upload order (empty when the answer has none).
    void finished_ok(const QString& name, const QStringList& keys);

private:
    std::vector<std::filesystem::path> _files;
    // Filled by the job's thread; read once the job has ended.
    std::shared_ptr<std::vector<std::string>> _stored = std::make_shared<std::vector<std::string>>();
};

// Uploads the vignette spread (core::gallery_client::upload_vignette).
class VignetteWorker final : public MediaWorker {
    Q_OBJECT

public:
    VignetteWorker(QString name, QString token, std::filesystem::path src_path,
                   const core::gallery_client::Timeouts& timeouts = {}, QObject* parent = nullptr);
    void start();
    const std::filesystem::path& src_path() const { return _src_path; }
    // After `stopped`: the key of the preview the storage took before the
    // upload ended, "" when it took none.
    QString stored_before_stop() const;

Q_SIGNALS:
    // The storage key and the uploaded file's path, each "" when the answer lacks it.
    void finished_ok(const QString& name, const QString& key, const QString& source_path);

private:
    std::filesystem::path _src_path;
    // Filled by the job's thread; read once the job has ended.
    std::shared_ptr<std::string> _stored = std::make_shared<std::string>();
};

// Burns the watermark into the gallery's published thumbnails
// (core::gallery_client::apply_watermark), drawn on the unmarked local
// thumbnails of the gallery's folder.
class WatermarkWorker final : public MediaWorker {
    Q_OBJECT

public:
    WatermarkWorker(QString name, QString token, QString text, std::filesystem::path source_folder,
                    const core::gallery_client::Timeouts& timeouts = {}, QObject* parent = nullptr);
    // Starts the run with the identity read on the interface thread.
    void start(const core::gallery_client::Identity& identity);
    const QString& text() const { return _text; }
    // The name of the gallery's local thumbnail cache (the gallery's name
    // unless set); before start().
    void set_thumbs_name(QString thumbs_name) { _thumbs_name = std::move(thumbs_name); }
    // After `failed` or `stopped`: the photos marked and stored back before
    // the run ended, in the server's order, and (after `stopped`) the number
    // the server listed.
    const QStringList& marked_before_failure() const { return _marked_before_failure; }
    int listed() const { return _listed; }

Q_SIGNALS:
    // The number of thumbnails marked and stored back of the photos the
    // server listed, and the photos left unmarked.
    void finished_ok(const QString& name, int processed, int total, const QStringList& unmarked);

private:
    QString _text;
    QString _thumbs_name;
    std::filesystem::path _source_folder;
    QStringList _marked_before_failure;
    int _listed = 0;
};

// The local thumbnails of one card, made on the job helper's disk pool
// (core::gallery_client::save_thumbs_locally) under the thumbnail name
// `name`. Owned by the tab (Qt parent), interface thread; reports exactly
// once through finished_ok or failed unless it was stopped. Stopping raises
// the job's flag, which the thumbnail run checks between photos; the
// destructor stops and waits.
class ThumbsWorker final : public QObject {
    Q_OBJECT

public:
    ThumbsWorker(QString card_id, QString name, std::filesystem::path source_folder, QObject* parent = nullptr);
    ~ThumbsWorker() override;

    // Starts the run with the identity read on the interface thread.
    void start(const core::gallery_client::Identity& identity, const core::gallery_client::Timeouts& timeouts = {});
    void stop();
    // Waits up to `ms` (< 0: for ever) for the run to end; true when it has.
    bool wait(int ms = -1);
    bool is_running() const { return _job.running(); }
    bool is_finished() const { return _finished; }
    // The job, for a caller that must wait for the run off the interface thread.
    jobs::Job job() const { return _job; }

    const QString& card_id() const { return _card_id; }
    const QString& name() const { return _name; }
    const std::filesystem::path& source_folder() const { return _source_folder; }

Q_SIGNALS:
    void finished_ok(const QString& card_id);
    void failed(const QString& card_id, const QString& error);

private:
    QString _card_id;
    QString _name;
    std::filesystem::path _source_folder;
    jobs::Job _job;
    bool _finished = false;
};

} // namespace ui
