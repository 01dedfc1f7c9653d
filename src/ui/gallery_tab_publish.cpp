// The galleries tab's publication and re-share: the offer sent, the
// thumbnails uploaded, the record kept (GalleryTab's own methods).

#include "ui/gallery_tab.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include "core/file_ops.h"
#include "core/galleries_store.h"
#include "core/http.h"
#include "core/log.h"
#include "core/server_settings.h"
#include "core/text_convert.h"
#include "core/values.h"
#include "ui/gallery_create_dialog.h"
#include "ui/gallery_tab_records.h"
#include "ui/guard.h"
#include "ui/photo_delegate.h"
#include "ui/photo_model.h"
#include "ui/prompt.h"
#include "ui/style.h"
#include "ui/thumbnail_loader.h"

namespace fs = std::filesystem;
namespace gc = core::gallery_client;
namespace store = core::galleries_store;

namespace ui {

using core::to_fs_path;
using core::to_qstring;
using core::to_utf8;
using gallery_records::string_member;
using gallery_records::THUMBS_NAME_KEY;
using gallery_records::UNFINISHED_KEY;

namespace {

// Log lines put this in place of the full token, because whoever holds the token can build the
// gallery's share link from it.
std::string short_token(const QString& token)
{
    return gc::short_token(to_utf8(token));
}

// "2030-01-08T07:00:00.123456+00:00"; the fraction left out when it is 0.
std::string utc_iso_text(std::chrono::system_clock::time_point moment)
{
    // One microsecond count feeds both parts of the text, so the seconds and the fraction describe
    // the same moment. For example 1000123456 gives ms 1000123 and micro 123456, and the result is
    // "1970-01-01T00:16:40.123456+00:00".
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(moment.time_since_epoch()).count();
    const qint64 ms = static_cast<qint64>(us / 1000);
    const int micro = static_cast<int>(((us % 1000000) + 1000000) % 1000000);
    QDateTime when = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    QString text = when.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    // The fraction is padded to six digits: 42 microseconds become ".000042", where an unpadded
    // ".42" would read as 420 milliseconds.
    if (micro != 0)
        text += QStringLiteral(".%1").arg(micro, 6, 10, QLatin1Char('0'));
    // The offset is a fixed text, which is right only because the QDateTime above is built in UTC.
    return to_utf8(text) + "+00:00";
}

} // namespace

// ---------------------------------------------------------------- publishing and sharing

void GalleryTab::_on_share_clicked()
{
    // A publication and a re-share use the same job, dialog and flags, so a second click must not
    // start another while one runs.
    if (_publishing)
        return;
    // The list's current item names the gallery (the title shows the same
    // name; a gallery may be called "Рабочее поле").
    GalleryCard* card = current_card();
    if (!card || card->name.trimmed().isEmpty())
        return;
    // Tested before the offer is taken, so a dead gallery reaches neither the re-share nor the
    // publication.
    if (is_dead(*card)) {
        prompt::warning(this, QStringLiteral("Галерея удалена"),
                        QStringLiteral("Галерея удалена на сервере (404). Публикация/обновление невозможны."));
        return;
    }
    // The gallery and its offer as they are now: the publication's end
    // stores this, whatever the panel shows by then.
    GalleryOffer offer = _offer->take_offer(*card);
    offer.name = card->name.trimmed();

    // Three cases meet here. A token without an unfinished creation means the gallery is complete
    // on the server and only its settings are sent. A token with one goes on below and resumes the
    // upload, and no token goes on below as a new gallery.
    if (!offer.token.isEmpty() && !card->unfinished) {
        _start_reshare(offer);
        return;
    }

    // A first publication: the card's folder and the default term.
    offer.source_folder = card->folder;
    // Namesakes of an older file share the thumbnail folder of their name:
    // this gallery's thumbnails go to a folder of its own.
    const bool thumbs_shared = std::any_of(_cards.begin(), _cards.end(), [&](const GalleryCard& other) {
        // The card is told from its namesakes by address, so `card` has to point into _cards
        // itself and not at a copy.
        return &other != card && other.thumbs_name == card->thumbs_name;
    });
    if (thumbs_shared) {
        // The card and the offer must get the same new name: the job makes its thumbnails under
        // the offer's name, and the record stored at the end takes it from the offer too.
        card->thumbs_name = _free_thumbs_name(card->name);
        offer.thumbs_name = card->thumbs_name;
    }
    std::error_code ec;
    // The error_code form does not throw, so a path that cannot be examined ends in the same
    // warning as a missing folder.
    if (offer.source_folder.isEmpty() || !fs::is_directory(to_fs_path(offer.source_folder), ec)) {
        prompt::warning(this, QStringLiteral("Папка не найдена"), QStringLiteral("Папка галереи не найдена"));
        return;
    }
    // Set after the re-share has branched off, so a re-share sends the days that take_offer gave.
    // It must come before settings() is called, since the payload is made from the offer as it
    // stands then.
    offer.days = DEFAULT_GALLERY_DAYS;
    core::log_line("share", "публикация: " + core::dump_stored(offer.settings()));
    _start_publication(offer, card->unfinished);
}

// Common start of a publication and a re-share. It sets _publishing, which blocks further clicks
// until the end handler clears it, and resets the stop flag and phase left by the previous run. A
// `maximum` of 0 gives a busy bar. The dialog is opened first because the cancel signal is
// connected to the QProgressDialog that opening provides.
void GalleryTab::_open_publish_dialog(const QString& title, const QString& label, int maximum)
{
    _publish_dialog.open(this, label, title, maximum, QStringLiteral("Отмена"));
    _publishing = true;
    _publish_stop_asked = false;
    _publish_phase = 0;
    // "Отмена" (Esc, the dialog's close) stops the work through its flag;
    // the dialog (which hides itself on its cancel) stays until it has ended.
    connect(_publish_dialog.dialog(), &QProgressDialog::canceled, this, [this] { _request_publish_stop(); });
}

// The job is told to stop once, but the stopping text is shown on every call, so a repeated cancel
// brings the dialog back. _publishing stays true here: the work is over only when its end handler
// runs, and that handler reads _publish_stop_asked to tell a stop from a failure.
void GalleryTab::_request_publish_stop()
{
    if (!_publishing)
        return;
    if (!_publish_stop_asked) {
        _publish_stop_asked = true;
        core::log_line("share", "stop asked");
        _publish_job.stop();
    }
    _publish_dialog.show_stopping(QStringLiteral("Остановка…"));
}

void GalleryTab::request_stop()
{
    _request_publish_stop();
    _offer->request_stop();
    _orders->request_build_stop();
}

// Turns a report of the job into the dialog's label and bar. Reports that arrive after a stop was
// asked are dropped, since they would replace the stopping text.
void GalleryTab::_on_publish_progress(int done, int total, const QString& stage)
{
    if (_publish_stop_asked || total < 0)
        return;
    // The local pass, then the creation (no figures: a busy bar), then the
    // upload, as the job tells its step.
    const int phase = stage == QStringLiteral("upload") ? 2 : stage == QStringLiteral("create") ? 1 : 0;
    // The phase moves only forward, 0 to 1 to 2, so a report of an earlier step cannot bring back
    // its label. A local pass with nothing to count leaves the opening label in place.
    if (phase < _publish_phase || (phase == 0 && total == 0))
        return;
    _publish_phase = phase;
    if (phase == 1) {
        _publish_dialog.set_label(_publish_resumes ? QStringLiteral("Обновление галереи на сервере…")
                                                   : QStringLiteral("Создание галереи на сервере…"));
        // A maximum of 0 makes the bar busy, as the creation has no figures to show.
        _publish_dialog.set_maximum(0);
        return;
    }
    // An upload with no photos has no percentage, and the division below needs a total above 0.
    if (total == 0)
        return;
    _publish_dialog.set_label(phase == 0 ? QStringLiteral("Подготовка миниатюр: %1 из %2").arg(done).arg(total)
                                         : QStringLiteral("Загрузка фото: %1 из %2").arg(done).arg(total));
    // The range is set again on each report because the creation step left it at 0. The value is a
    // percentage: 37 of 120 gives 3700 / 120 = 30. The product is taken in 64 bits so that a large
    // count cannot overflow int.
    _publish_dialog.set_maximum(100);
    _publish_dialog.set_value(static_cast<int>(static_cast<qint64>(done) * 100 / total));
}

// Runs the first publication, or resumes one when `created` holds the server's answer to an
// earlier creation. The work goes to the network pool, its reports go to _on_publish_progress and
// its end goes to _finish_publication.
void GalleryTab::_start_publication(const GalleryOffer& offer, const std::optional<core::Json>& created)
{
    _open_publish_dialog(QStringLiteral("Публикация галереи"), QStringLiteral("Публикация галереи..."), 100);
    // Set after the dialog is opened and before the job starts, because the label of the creation
    // step depends on it.
    _publish_resumes = created.has_value();

    // The thumbnail worker of the same folder finishes first: the
    // publication makes the thumbnails again and must not meet it there.
    jobs::Job thumbs;
    if (ThumbsWorker* worker = _running_thumbs_worker(offer.thumbs_name))
        thumbs = worker->job();
    gc::CallOptions options;
    options.timeouts = gallery_tab_services().timeouts;
    // The work lambda captures values and not `this`, so it touches no widget or member of the tab
    // from its thread. The two callbacks after it do use the tab. The payload is built here, at
    // the start, so later edits in the panel do not change what is sent.
    _publish_job = jobs::run(
        this, jobs::Pool::network,
        [identity = offer.identity, options, payload = offer.settings(), created, thumbs,
         folder = to_fs_path(offer.source_folder),
         thumbs_name = to_utf8(offer.thumbs_name)](const jobs::Context& ctx) mutable {
            // Waits in short turns so that a stop is noticed while the thumbnail worker is still
            // busy. When no worker runs, `thumbs` is a default Job, and the loop relies on its
            // wait returning true.
            while (!thumbs.wait(100)) {
                if (ctx.cancelled())
                    throw core::http::CancelledError();
            }
            gc::CallOptions call = options;
            // The flag belongs to the job's context, which exists only once the job runs, so the
            // call options are completed here and not where they were made.
            call.cancel = &ctx.cancel_flag();
            // The step each report belongs to: the local thumbnails until their
            // pass is complete, then the creation, then from (0, n) the upload.
            bool uploading = false;
            // With three photos the reports (1, 3), (2, 3), (3, 3), (0, 3), (1, 3) become local,
            // local, create, upload, upload: the first drop of `done` marks the upload. Starting
            // at -1 keeps a first report of 0 from counting as a drop. Once `uploading` is set it
            // stays set, so the closing (3, 3) of the upload is not taken for the creation.
            int last_done = -1;
            const auto report = [&ctx, &uploading, &last_done](int done, int total) {
                if (!uploading && done < last_done)
                    uploading = true;
                last_done = done;
                const QString stage = uploading       ? QStringLiteral("upload")
                                      : done >= total ? QStringLiteral("create")
                                                      : QStringLiteral("local");
                ctx.progress(done, total, stage);
            };
            // `report` refers to variables of this frame, so it may be called only until
            // publish_gallery returns.
            return gc::publish_gallery(identity, payload, folder, report, call, created, thumbs_name);
        },
        [this, offer](jobs::Result<core::Json> result) {
            guarded("share", [&] { _finish_publication(offer, result); });
        },
        [this](const jobs::Progress& progress) {
            _on_publish_progress(static_cast<int>(progress.done), static_cast<int>(progress.total), progress.stage);
        });
}

// Ends a publication on each of its ways out: stored, stopped, failed, or answered without a valid
// token. Every return follows a message to the user and one publication_finished signal. `offer`
// is the copy taken at the click, so the record holds what was sent even if the panel shows
// another gallery by now.
void GalleryTab::_finish_publication(const GalleryOffer& offer, jobs::Result<core::Json>& result)
{
    const QString& name = offer.name;
    // Looked up by id because the list may have changed while the job ran. Without a card the
    // record is still stored, and only the updates of the card are skipped.
    GalleryCard* card = _cards.find(offer.card_id);
    // A stop that came too late to prevent success does not count: the gallery is then handled as
    // published.
    const bool stopped = _publish_stop_asked && !result.ok();
    _publishing = false;
    if (result.ok())
        _publish_dialog.set_value(100);
    _publish_dialog.close();
    const std::string now_text = utc_iso_text(gallery_tab_services().now());
    auto base_record = [&](const std::string& token, const core::Json& answer) {
        core::Json record = core::Json::object();
        record["name"] = to_utf8(name);
        record["token"] = token;
        record["source_folder"] = to_utf8(offer.source_folder);
        record["days"] = offer.days;
        record["expires_at"] = core::values::member(answer, "expires_at");
        record["client_info"] = to_utf8(offer.client_info);
        record["products"] = offer.products;
        record["created_at"] = now_text;
        // The thumbnail name is written only when it differs from the gallery's name, so a record
        // without the key stands for a folder named like the gallery.
        if (offer.thumbs_name != name)
            record[THUMBS_NAME_KEY] = to_utf8(offer.thumbs_name);
        return record;
    };
    // The card's own record: the one of its token, or for an older record
    // found by name, that one.
    auto store_record = [&](const core::Json& record) {
        // A record found by name is replaced through its name, since its token may not match the
        // new one. Once stored, the card is tied to the record's token, and later writes go by
        // token.
        const bool stored = offer.by_name ? store::add_gallery(record) : store::put_gallery(record);
        if (stored && card) {
            card->record_token = to_qstring(string_member(record, "token"));
            card->by_name = false;
        }
        return stored;
    };

    if (!result.ok()) {
        const QString error = result.error_text();
        QString informative;
        bool created_kept = false;
        bool creation_unknown = false;
        // The error is thrown again so that its type tells how far the publication got: the
        // gallery exists, it may exist, or nothing was created.
        try {
            std::rethrow_exception(result.error());
        } catch (const gc::PublishError& e) {
            // The gallery exists on the server: keep its token, so that the
            // next click finishes this gallery instead of creating another.
            const std::string token = string_member(e.create_answer(), "token");
            // Without a valid token there is no gallery to come back to, so nothing is kept and
            // the user gets the plain error text.
            if (store::is_valid_token(token)) {
                created_kept = true;
                if (card) {
                    // The card is updated before the record is written, so the next click resumes
                    // this gallery even when the write fails. _on_share_clicked passes
                    // `unfinished` on as the earlier creation.
                    card->token = to_qstring(token);
                    card->unfinished = e.create_answer();
                }
                core::Json record = base_record(token, e.create_answer());
                record[UNFINISHED_KEY] = true;
                if (!store_record(record))
                    core::log_line("share", "add_gallery error: не удалось сохранить galleries.json");
                else if (card)
                    card->unpublished = false; // listed from its record from now on
                informative = QStringLiteral("Галерея создана на сервере, но фото загружены не все. Нажмите "
                                             "«🔗 Поделиться» ещё раз, чтобы догрузить их.");
            }
        } catch (const gc::CreationUnknownError&) {
            creation_unknown = true;
        } catch (...) {
            // Failed before the creation: nothing to keep; the box says why.
        }
        // A stop gets a warning that names the state of the server, because the user has to know
        // whether a gallery was left there. Other failures fall through to the error box below.
        if (stopped) {
            core::log_line("share", "publish stopped: " + to_utf8(error));
            // The main text already says the gallery is on the server with
            // some photos missing: the second line only says what to do.
            if (created_kept)
                informative = QStringLiteral("Нажмите «🔗 Поделиться» ещё раз, чтобы догрузить их.");
            prompt::warning(this, QStringLiteral("Публикация остановлена"),
                            created_kept ? QStringLiteral("Публикация остановлена: галерея создана на сервере, "
                                                          "загружены не все фото.")
                            : creation_unknown ? QStringLiteral("Публикация остановлена во время создания галереи: "
                                                                "галерея могла быть создана на сервере. Проверьте её "
                                                                "на сайте галерей, прежде чем публиковать снова.")
                                               : QStringLiteral("Публикация остановлена: галерея не создана."),
                            informative);
            Q_EMIT publication_finished(name, false);
            return;
        }
        core::log_line("share", "publish error: " + to_utf8(error));
        prompt::critical(this, QStringLiteral("Ошибка публикации"), error, informative);
        Q_EMIT publication_finished(name, false);
        return;
    }

    const core::Json& answer = result.value();
    const std::string token = string_member(answer, "token");
    // A success without a valid token is treated as a failure before the card or the store is
    // touched, since both the record and the link are built on the token.
    if (!store::is_valid_token(token)) {
        core::log_line("share", "publish error: сервер не выдал токен галереи");
        prompt::critical(this, QStringLiteral("Ошибка публикации"),
                         QStringLiteral("Сервер не выдал действительный токен галереи. Галерея не опубликована."));
        Q_EMIT publication_finished(name, false);
        return;
    }
    bool was_unfinished = false;
    if (card) {
        // Read before the reset on the next line, because the record below still needs to know
        // that this was a resumed upload.
        was_unfinished = card->unfinished.has_value();
        card->unfinished.reset();
        card->token = to_qstring(token);
    }
    core::Json record = base_record(token, answer);
    // An earlier attempt may have left the flag set, so it is written as false explicitly. The
    // stored record is asked as well, which covers a card that has gone from the list meanwhile. A
    // gallery that was never flagged gets no such key.
    if (was_unfinished || core::values::truthy(core::values::member(
                              store::get_gallery_by_token(token).value_or(core::Json()), UNFINISHED_KEY)))
        record[UNFINISHED_KEY] = false;
    // A failed write does not undo the publication: the user is warned, then still gets the link,
    // and the signal below reports success.
    if (!store_record(record)) {
        // A card without its record stays listed at a reload, with its token.
        core::log_line("share", "add_gallery error: не удалось сохранить galleries.json");
        prompt::warning(this, QStringLiteral("Галерея не сохранена"),
                        QStringLiteral("Ссылка действительна, но галерея не сохранена локально."));
    } else if (card) {
        card->unpublished = false; // listed from its record from now on
    }

    QString link = to_qstring(string_member(answer, "url"));
    if (link.isEmpty()) {
        // _share_url throws when the site's address is not usable. The gallery is already
        // published by then, so the failure is only logged and the message goes out without a
        // link.
        try {
            link = _share_url(to_qstring(token));
        } catch (const std::exception& e) {
            core::log_line("share", std::string("share link error: ") + e.what());
        }
    }
    if (QClipboard* clipboard = QGuiApplication::clipboard(); clipboard && !link.isEmpty())
        clipboard->setText(link);
    // replace() changes the string it is called on, so the log works on a copy and the user's link
    // keeps the full token.
    QString shown_link = link;
    core::log_line("share", "опубликовано: " + to_utf8(shown_link.replace(to_qstring(token),
                                                                          to_qstring(short_token(to_qstring(token))))));

    QString text = QStringLiteral("Галерея опубликована!");
    if (!link.isEmpty())
        text += QStringLiteral("\nСсылка скопирована:\n") + link;
    QStringList skipped;
    // Skipped photos do not make the publication fail: they are listed with their count under the
    // success message.
    const core::Json& skipped_json = core::values::member(answer, "skipped");
    if (skipped_json.is_array())
        for (const core::Json& entry : skipped_json)
            skipped << to_qstring(core::values::to_text(entry));
    QString informative;
    if (!skipped.isEmpty())
        informative =
            QStringLiteral("Не загружены (%1): %2").arg(skipped.size()).arg(skipped.join(QStringLiteral(", ")));
    prompt::information(this, QStringLiteral("Галерея опубликована"), text, informative);
    Q_EMIT publication_finished(name, true);
}

// Sends the settings of a gallery that is already complete on the server. No photos are uploaded
// and no progress callback is passed. The local record is changed only after the server has
// accepted the update, so a failed or stopped call leaves it as it was.
void GalleryTab::_start_reshare(const GalleryOffer& offer)
{
    const QString& name = offer.name;
    const QString& token = offer.token;
    const core::Json payload = offer.settings();
    // A busy bar: the PUT reports no progress.
    _open_publish_dialog(QStringLiteral("Обновление галереи"), QStringLiteral("Сохранение изменений..."), 0);

    gc::CallOptions options;
    options.timeouts = gallery_tab_services().timeouts;
    const gc::Identity identity = gc::client_identity();
    // `name` and `token` are references into the caller's offer, which is gone by the time the job
    // ends. The captures copy the strings themselves, so the end handler does not depend on it.
    _publish_job = jobs::run(
        this, jobs::Pool::network,
        [identity, options, payload, token = to_utf8(token)](const jobs::Context& ctx) {
            gc::CallOptions call = options;
            call.cancel = &ctx.cancel_flag();
            return gc::update_gallery(identity, token, payload, call);
        },
        [this, offer, name, token, payload](jobs::Result<core::Json> result) {
            guarded("share", [&] {
                _publishing = false;
                _publish_dialog.close();
                const std::size_t count = payload["products"].is_array() ? payload["products"].size() : 0;
                // The stop is tested before the general failure, because a stopped call also comes
                // back as an error. The request may have reached the server before the stop, so
                // the text says only that the changes may not have been saved.
                if (!result.ok() && _publish_stop_asked) {
                    core::log_line("share", "update_gallery stopped: " + to_utf8(result.error_text()));
                    prompt::warning(this, QStringLiteral("Обновление остановлено"),
                                    QStringLiteral("Обновление остановлено: изменения галереи на сервере могли не "
                                                   "сохраниться. Нажмите «🔗 Поделиться» ещё раз, чтобы отправить их."));
                    Q_EMIT publication_finished(name, false);
                    return;
                }
                if (!result.ok()) {
                    core::log_line("share", "update_gallery error: " + to_utf8(result.error_text()));
                    prompt::warning(this, QStringLiteral("Ошибка обновления"),
                                    QStringLiteral("Не удалось обновить галерею на сервере:\n") + result.error_text());
                    Q_EMIT publication_finished(name, false);
                    return;
                }
                core::log_line("share", "meta.json обновлён (PUT): " + short_token(token) +
                                            " (товаров: " + std::to_string(count) + ")");
                // Only what was sent is merged into the record, and it is read from the payload
                // and not from the panel, so edits made during the call are not stored as
                // published. The token, expiry and creation time are not among the changes.
                core::Json changes = core::Json::object();
                changes["client_info"] = payload["client_info"];
                changes["products"] = payload["products"];
                changes["days"] = payload["days"];
                changes["source_folder"] = payload["source_folder"];
                update_record("share", offer, changes);
                QString link;
                // The update has succeeded by now, so an unusable site address is logged and does
                // not turn the result into a failure.
                try {
                    link = _share_url(token);
                } catch (const std::exception& e) {
                    core::log_line("share", std::string("share link error: ") + e.what());
                }
                if (QClipboard* clipboard = QGuiApplication::clipboard(); clipboard && !link.isEmpty())
                    clipboard->setText(link);
                QString shown_link = link;
                core::log_line("share", "изменения сохранены, ссылка скопирована: " +
                                            to_utf8(shown_link.replace(token, to_qstring(short_token(token)))));
                prompt::information(this, QStringLiteral("Изменения сохранены"),
                                    QStringLiteral("Галерея обновлена на сервере.\nТоваров в галерее: %1.\n\n"
                                                   "Ссылка скопирована:\n%2")
                                        .arg(count)
                                        .arg(link));
                Q_EMIT publication_finished(name, true);
            });
        });
}

} // namespace ui
