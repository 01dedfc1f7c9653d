/*
 * Runs cover and vignette uploads, watermarking, settings saves and thumbnail making as background
 * jobs and reports how they end through Qt signals. The three media workers share a base: start()
 * hands a core call and a reader for its answer to _run, which adds timeouts and the cancel flag,
 * uses the network pool and sorts the end into stopped, failed or answered. request_stop() asks
 * for an end that is reported as stopped, while stop() cancels and is what the destructors use
 * before waiting. The thumbnail worker stands apart, with its own job on the disk pool.
 */
#include "ui/gallery_media_workers.h"

#include "core/file_ops.h"
#include "core/http.h"
#include "core/log.h"
#include "core/text_convert.h"
#include "core/values.h"

namespace gc = core::gallery_client;
namespace fs = std::filesystem;

namespace ui {

using core::to_qstring;
using core::to_utf8;

namespace {

// A member of the answer as text: "" when missing, null or empty.
QString answer_text(const core::Json& answer, const char* key)
{
    const core::Json& value = core::values::member(answer, key);
    if (value.is_null())
        return {};
    return to_qstring(core::http::value_text(value));
}

QStringList texts_of(const std::vector<std::string>& names)
{
    QStringList list;
    for (const std::string& name : names)
        list << to_qstring(name);
    return list;
}

// A watermark run's end: what it did, and the failure's text when it failed
// part-way (the storage then holds the marks of result.marked).
struct WatermarkOutcome {
    gc::WatermarkResult result;
    // Stays empty in a run without failure; the end handler recognises a failure by this text
    // alone.
    std::string error;
};

} // namespace

MediaWorker::MediaWorker(QString name, QString token, const gc::Timeouts& timeouts, QObject* parent)
    : QObject(parent), _name(std::move(name)), _token(std::move(token)), _timeouts(timeouts)
{}

// Cancels before waiting, so that the wait is for a call already told to end.
MediaWorker::~MediaWorker()
{
    stop();
    wait();
}

// Marks the worker finished at once and emits nothing itself, unlike the path through
// request_stop().
void MediaWorker::stop()
{
    _job.cancel();
    _finished = true;
}

void MediaWorker::request_stop()
{
    // With no job running there is no end to report as stopped, and a flag raised now would be
    // read by a later run.
    if (!_job.running())
        return;
    // Raised before the job is told to stop, because the end handler reads it to choose between
    // stopped and failed.
    _stop_requested = true;
    _job.stop();
}

bool MediaWorker::wait(int ms)
{
    return _job.wait(ms);
}

bool MediaWorker::is_running() const
{
    return _job.running();
}

void MediaWorker::_report_failure(const char* tag, const QString& error)
{
    const std::string what = std::string_view(tag) == "watermark" ? "apply error: " : "upload error: ";
    core::log_line(tag, what + to_utf8(error));
    // Set before the signal, so that a slot it calls finds the worker marked as finished.
    _finished = true;
    Q_EMIT failed(_name, error);
}

// `call` runs inside the job with its own options and the job's context; `ok` runs in the end
// handler and turns the value into the worker's signal.
template <class Call, class Ok> void MediaWorker::_run(const char* tag, Call call, Ok ok)
{
    gc::CallOptions options;
    options.timeouts = _timeouts;
    _job = jobs::run(
        this, jobs::Pool::network,
        [call = std::move(call), options](const jobs::Context& ctx) mutable {
            // The cancel flag belongs to the context of the running job, so it can only be put
            // into a copy of the options here.
            gc::CallOptions own = options;
            own.cancel = &ctx.cancel_flag();
            return call(own, ctx);
        },
        [this, tag, ok = std::move(ok)](auto result) mutable {
            // A stop counts only when the call did not succeed: if the last file went through
            // before the stop took effect, the answer is handed on as usual. The test comes before
            // the general failure, or a stop would be reported as an error.
            if (_stop_requested && !result.ok()) {
                core::log_line(tag, "stopped: " + to_utf8(result.error_text()));
                _finished = true;
                Q_EMIT stopped(_name);
                return;
            }
            if (!result.ok()) {
                _report_failure(tag, result.error_text());
                return;
            }
            // Reading the answer belongs to the guarded step: a surprise in
            // it is a failure like a failed call.
            try {
                // Set before ok(), which emits the closing signal.
                _finished = true;
                ok(result.value());
            } catch (const std::exception& e) {
                _report_failure(tag, QString::fromUtf8(e.what()));
            }
        },
        [this](const jobs::Progress& p) { Q_EMIT progress(static_cast<int>(p.done), static_cast<int>(p.total)); });
}

// Does without _run because its end has signals of its own, settings_saved and settings_failed,
// besides stopped. `timeout` replaces only the gallery timeout; the others stay the worker's.
void MediaWorker::save_settings(const gc::Identity& identity, const core::Json& settings,
                                std::optional<std::chrono::milliseconds> timeout)
{
    // An earlier run may have left the mark set, and the worker is busy again.
    _finished = false;
    gc::CallOptions options;
    options.timeouts = _timeouts;
    if (timeout)
        options.timeouts.gallery = *timeout;
    // A save that follows a stop reports its own outcome.
    const bool after_stop = _stop_requested;
    _job = jobs::run(
        this, jobs::Pool::network,
        [identity, options, settings, token = to_utf8(_token)](const jobs::Context& ctx) {
            gc::CallOptions own = options;
            own.cancel = &ctx.cancel_flag();
            return gc::update_gallery(identity, token, settings, own);
        },
        [this, after_stop](jobs::Result<core::Json> result) {
            _finished = true;
            if (_stop_requested && !after_stop && !result.ok())
                Q_EMIT stopped(_name);
            else if (result.ok())
                Q_EMIT settings_saved(_name);
            else
                Q_EMIT settings_failed(_name, result.error_text());
        });
}

// ---------------------------------------------------------------- covers

CoversWorker::CoversWorker(QString name, QString token, std::vector<fs::path> files, const gc::Timeouts& timeouts,
                           QObject* parent)
    : MediaWorker(std::move(name), std::move(token), timeouts, parent), _files(std::move(files))
{}

// Gives nothing while the job runs, since the job holds the same list for writing; afterwards it
// returns the keys recorded before the upload ended.
QStringList CoversWorker::stored_before_stop() const
{
    if (is_running())
        return {};
    QStringList keys;
    for (const std::string& key : *_stored)
        keys << to_qstring(key);
    return keys;
}

void CoversWorker::start()
{
    // Emptied before the job starts, or keys of an earlier run would be counted with those of this
    // one. The job takes its own copy of the pointer and reaches the list without the worker.
    _stored->clear();
    _run(
        "covers",
        [token = to_utf8(_token), files = _files, stored = _stored](const gc::CallOptions& options,
                                                                    const jobs::Context& ctx) {
            return gc::upload_covers(
                token, files, [&ctx](int done, int total) { ctx.progress(done, total); }, options, stored.get());
        },
        [this](const core::Json& answer) {
            // The throw is caught in _run and becomes a failed signal.
            if (!answer.is_object())
                throw std::runtime_error("ответ о загрузке обложек не объект JSON");
            QStringList keys;
            // An object without a "covers" array still counts as a success, with an empty list of
            // keys.
            const core::Json& covers = core::values::member(answer, "covers");
            if (covers.is_array())
                for (const core::Json& key : covers)
                    keys << to_qstring(core::http::value_text(key));
            Q_EMIT finished_ok(_name, keys);
        });
}

// ---------------------------------------------------------------- vignette

VignetteWorker::VignetteWorker(QString name, QString token, fs::path src_path, const gc::Timeouts& timeouts,
                               QObject* parent)
    : MediaWorker(std::move(name), std::move(token), timeouts, parent), _src_path(std::move(src_path))
{}

// Follows the rule of the covers: empty while the job runs, because the job may be writing the
// text.
QString VignetteWorker::stored_before_stop() const
{
    if (is_running())
        return {};
    return to_qstring(*_stored);
}

void VignetteWorker::start()
{
    _stored->clear();
    _run(
        "vignette",
        [token = to_utf8(_token), path = _src_path, stored = _stored](const gc::CallOptions& options,
                                                                      const jobs::Context&) {
            return gc::upload_vignette(token, path, {}, options, stored.get());
        },
        [this](const core::Json& answer) {
            if (!answer.is_object())
                throw std::runtime_error("ответ о загрузке виньетки не объект JSON");
            Q_EMIT finished_ok(_name, answer_text(answer, "vignette"), answer_text(answer, "source_path"));
        });
}

// ---------------------------------------------------------------- watermark

WatermarkWorker::WatermarkWorker(QString name, QString token, QString text, fs::path source_folder,
                                 const gc::Timeouts& timeouts, QObject* parent)
    : MediaWorker(std::move(name), std::move(token), timeouts, parent), _text(std::move(text)),
      _source_folder(std::move(source_folder))
{}

// The call gets _thumbs_name when it is set and the gallery's name otherwise, while the signals
// carry the gallery's name in both cases.
void WatermarkWorker::start(const gc::Identity& identity)
{
    _run(
        "watermark",
        [identity, token = to_utf8(_token), name = to_utf8(_thumbs_name.isEmpty() ? _name : _thumbs_name),
         folder = _source_folder, text = to_utf8(_text)](const gc::CallOptions& options, const jobs::Context& ctx) {
            WatermarkOutcome outcome;
            try {
                outcome.result = gc::apply_watermark(
                    identity, token, name, folder, text, [&ctx](int done, int total) { ctx.progress(done, total); },
                    options);
            } catch (const gc::WatermarkError& e) {
                // Caught inside the job to keep the partial result, which would be lost if only
                // the error's text went on. The run therefore counts as succeeded in _run, and the
                // handler below sorts it out.
                outcome.result = e.partial();
                outcome.error = e.what();
            }
            return outcome;
        },
        [this](const WatermarkOutcome& outcome) {
            // Unlike in the uploads, a requested stop wins here even over a run that failed or
            // went through. If 12 of 40 photos were marked, _marked_before_failure gets the 12
            // names and _listed gets 40, both before the signal, so that its slots can read them.
            if (outcome.result.stopped || _stop_requested) {
                _marked_before_failure = texts_of(outcome.result.marked);
                _listed = outcome.result.total;
                core::log_line("watermark", "stopped after " + std::to_string(outcome.result.marked.size()) + " of " +
                                                std::to_string(outcome.result.total));
                Q_EMIT stopped(_name);
                return;
            }
            if (!outcome.error.empty()) {
                _marked_before_failure = texts_of(outcome.result.marked);
                _report_failure("watermark", to_qstring(outcome.error));
                return;
            }
            Q_EMIT finished_ok(_name, outcome.result.processed, outcome.result.total, texts_of(outcome.result.skipped));
        });
}

// ---------------------------------------------------------------- ThumbsWorker

ThumbsWorker::ThumbsWorker(QString card_id, QString name, std::filesystem::path source_folder, QObject* parent)
    : QObject(parent), _card_id(std::move(card_id)), _name(std::move(name)), _source_folder(std::move(source_folder))
{}

ThumbsWorker::~ThumbsWorker()
{
    stop();
    wait();
}

void ThumbsWorker::start(const gc::Identity& identity, const gc::Timeouts& timeouts)
{
    // One job at a time: a start is ignored while _job is valid.
    if (_job.valid())
        return;
    gc::CallOptions options;
    options.timeouts = timeouts;
    _job = jobs::run(
        this, jobs::Pool::disk,
        [identity, options, name = core::to_utf8(_name), folder = _source_folder](const jobs::Context& ctx) {
            gc::CallOptions call = options;
            call.cancel = &ctx.cancel_flag();
            return gc::save_thumbs_locally(identity, name, folder, {}, call);
        },
        [this](jobs::Result<gc::ThumbsRun> result) {
            // The signals carry the card's id and not the name, since two cards may share a name.
            _finished = true;
            if (result.ok())
                Q_EMIT finished_ok(_card_id);
            else
                Q_EMIT failed(_card_id, result.error_text());
        });
}

void ThumbsWorker::stop()
{
    _job.cancel();
}

bool ThumbsWorker::wait(int ms)
{
    return _job.wait(ms);
}

} // namespace ui
