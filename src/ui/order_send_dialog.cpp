/*
 * Takes an order from the send dialog to the lab and settles how it ended. A press of the send
 * button passes a chain of gates (finds already held, items to move out, an unconfirmed earlier
 * send, the balance) before a worker uploads the folder on a disk job. Jobs run off the interface
 * thread, and their completions call the dialog's next step. A worker reports success, failure,
 * cancellation or an unconfirmed send by signal, and the dialog turns that into labels, button
 * states and a box. The shared KeptSend remembers an unconfirmed send, so a later press looks in
 * the history before the order goes out again.
 */
#include "ui/order_send_dialog.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <QCloseEvent>
#include <QDateTime>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/balance.h"
#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/formatters.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/order_lock.h"
#include "core/order_manifest.h"
#include "core/text_convert.h"
#include "core/uploader.h"
#include "core/values.h"
#include "ui/guard.h"
#include "ui/kept_send.h"
#include "ui/prompt.h"
#include "ui/style.h"

namespace ui {

using core::to_qstring;

namespace {

namespace om = core::order_manifest;
using core::Json;

// One constant, because _restore_buttons puts this text back after the button has read
// "Отправка..." or "📤 Повторить".
const QString SEND_TEXT = QStringLiteral("📤 Отправить заказ");
const QString INPUT_LABEL_STYLE = QStringLiteral("font-size: 11pt; padding: 4px 0;");

QString text_of(const Json& value)
{
    return to_qstring(core::values::to_text(value));
}

// The trimmed text, or null when nothing is left.
Json trimmed_or_null(const QString& text)
{
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? Json(nullptr) : Json(core::to_utf8(trimmed));
}

} // namespace

OrderSendServices default_order_send_services()
{
    // Each entry adapts a core call to the signature the dialog and the worker use, so they reach
    // the lab through these functions and a replaced entry takes effect without changes to them.
    OrderSendServices s;
    s.load_balance = [](core::StopFlag cancel) { return core::balance::load_balance(std::chrono::seconds(5), cancel); };
    s.upload_order = [](const std::filesystem::path& folder, const Json& client_id, const std::string& fio,
                        const Json& order_info, const UploadProgressFn& progress, core::StopFlag cancel) {
        return core::uploader::upload_order_from_folder(folder, client_id, fio, order_info, progress,
                                                        core::uploader::CHUNK_SIZE, cancel);
    };
    // `failure` is passed only for its archive name and sending time. Together with the order's
    // name and total they are what the history search gets to recognise the send, while
    // `other_orders` lists numbers that belong to other orders.
    s.find_sent_order = [](const Json& client_id, const Json& order_info, const core::uploader::FinishError& failure,
                           const std::vector<std::string>& other_orders, core::StopFlag cancel) {
        return core::orders_history::find_sent_order(core::values::to_text(client_id),
                                                     core::values::member(order_info, "order_name"),
                                                     core::values::member(order_info, "price_total"),
                                                     failure.archive_name(), failure.sent_at(), cancel, other_orders);
    };
    s.listed_orders = [](const Json& client_id, core::StopFlag cancel) {
        return core::orders_history::listed_order_ids(core::values::to_text(client_id), cancel);
    };
    return s;
}

// Built on the first call and shared by reference, so a changed entry applies to later jobs.
// Change entries only while no look-up is running: look_up_unconfirmed reads its entry inside the
// job, whereas the upload and balance jobs take their copies before they start.
OrderSendServices& order_send_services()
{
    static OrderSendServices services = default_order_send_services();
    return services;
}

// Searches the history for the latest send first, then for the earlier ones that `attempt`
// carries, and stops at the first find. If the latest is not found and an earlier one is, the
// result is found with `sent` set to the earlier one. If the latest is unreachable, the search
// ends there. An earlier send that is unreachable leaves the latest one's not_found standing and
// the loop goes on. It makes blocking calls, so run it from a job.
UnconfirmedLookup look_up_unconfirmed(const core::unconfirmed_send::Attempt& attempt, core::StopFlag cancel)
{
    using State = core::orders_history::SentOrderLookup::State;
    UnconfirmedLookup lookup;
    auto find = order_send_services().find_sent_order;
    if (!find)
        return lookup;
    bool newest = true;
    for (const core::unconfirmed_send::Attempt& send : core::unconfirmed_send::sends_of(attempt)) {
        const Json info{{"order_name", send.order_name}, {"price_total", send.price_total}};
        // The search function takes a FinishError, so one is rebuilt from the stored send. Its
        // kind and empty message are fillers: the default search reads only the archive name and
        // the time.
        const core::uploader::FinishError failure(
            core::uploader::SendError(core::uploader::SendError::Kind::no_answer, std::string()), send.sent_at,
            send.archive_name);
        core::orders_history::SentOrderLookup answer =
            find(send.client_id, info, failure, core::unconfirmed_send::other_orders_now(send), cancel);
        if (answer.state == State::found) {
            // The cast assigns just the base part of the result, which is why `sent` is filled
            // separately. For the latest send that is the caller's own `attempt`, not the element
            // taken from sends_of.
            static_cast<core::orders_history::SentOrderLookup&>(lookup) = std::move(answer);
            lookup.sent = newest ? attempt : send;
            return lookup;
        }
        // What is said of the latest send stands; an earlier one only adds a find.
        if (newest)
            static_cast<core::orders_history::SentOrderLookup&>(lookup) = std::move(answer);
        if (lookup.state == State::unreachable)
            return lookup;
        newest = false;
    }
    return lookup;
}

// Two book items of format "20x30" with books_count 3 and 2 become one line, "• Фотокниги 20x30 —
// 5 шт". Items of another type are left out, a sum of zero or less is not printed, and input that
// is not an array gives an empty string, which ask_send_again allows for.
QString sent_items_text(const core::Json& items)
{
    // One line per kind and format, counts summed, in the order sent.
    std::vector<std::pair<QString, std::int64_t>> lines;
    if (items.is_array()) {
        for (const Json& item : items) {
            const Json& type = core::values::member(item, "type");
            const QString format = text_of(core::values::member(item, "format")).trimmed();
            QString what;
            std::int64_t count = 0;
            if (type == Json("book")) {
                what = QStringLiteral("Фотокниги");
                count = core::values::to_int_or(core::values::member(item, "books_count"), 0);
            } else if (type == Json("canvas")) {
                what = QStringLiteral("Холсты");
                count = core::values::to_int_or(core::values::member(item, "quantity"), 0);
            } else if (type == Json("photo")) {
                what = QStringLiteral("Фотопечать");
                count = core::values::to_int_or(core::values::member(item, "quantity"), 0);
            } else {
                continue;
            }
            if (!format.isEmpty())
                what += QLatin1Char(' ') + format;
            // The line text itself is the key, so two canvas formats stay on separate lines. A
            // linear search over a vector keeps the order of first appearance, which a sorted map
            // would lose.
            auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.first == what; });
            if (it == lines.end())
                lines.emplace_back(what, count);
            else
                it->second += count;
        }
    }
    QStringList out;
    for (const auto& [what, count] : lines)
        out << QStringLiteral("• ") + what + (count > 0 ? QStringLiteral(" — %1 шт").arg(count) : QString());
    return out.join(QLatin1Char('\n'));
}

// Callers send again only when this returns true. `history_unreachable` picks the wording: either
// the history could not be read, or it was read and does not list the send yet. In both cases the
// lab may already have the order, so the warning about a second charge is shown either way.
bool ask_send_again(QWidget* parent, const core::unconfirmed_send::Attempt& attempt, bool history_unreachable)
{
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(attempt.sent_at.time_since_epoch()).count());
    QString text = QStringLiteral("Отправка этого заказа в ") + when.toString(QStringLiteral("HH:mm")) +
                   QStringLiteral(" не подтверждена лабораторией:");
    const QString items = sent_items_text(attempt.items);
    // With no items to list, the question simply continues after the colon, so there is no empty
    // block in the text.
    text += items.isEmpty() ? QStringLiteral(" ") : QStringLiteral("\n") + items + QStringLiteral("\n\n");
    text += history_unreachable
                ? QStringLiteral("Историю заказов сейчас проверить не удалось, поэтому неизвестно, получила ли "
                                 "лаборатория эту отправку. ")
                : QStringLiteral("В истории заказов её пока нет, но лаборатория могла уже её получить. ");
    text += QStringLiteral("Проверьте вкладку «📊 Мои заказы».\n\nОтправить заказ ещё раз? Если он уже есть в "
                           "лаборатории, появится второй такой же заказ и его стоимость спишется ещё раз.");
    return prompt::ask_yes_no(parent, QStringLiteral("Отправить заказ ещё раз?"), text, false);
}

// Has a side effect: each call writes the full failure to the log, so call it once per failure and
// pass the text on, as _look_up does. Only server_error gets past the switch. With status 500 and
// the reason "нет места" the user reads "... (код 500): нет места"; with a page of markup as the
// reason, just "... (код 500)."
QString upload_failure_text(const core::uploader::SendError& failure)
{
    using Kind = core::uploader::SendError::Kind;
    // The reason as the user reads it; the request and the lab's raw answer
    // go to the log.
    core::log_error("order_send", std::string("отправка не удалась: ") + failure.what());
    const QString reason = core::to_qstring(failure.reason());
    switch (failure.kind()) {
    case Kind::stopped:
        return QStringLiteral("Ожидание ответа лаборатории остановлено.");
    case Kind::unreadable_answer:
        return QStringLiteral("Ответ лаборатории не удалось прочитать.");
    case Kind::no_connection:
        return QStringLiteral("Нет связи с лабораторией: ") + reason;
    case Kind::no_answer:
        return QStringLiteral("Ответ лаборатории не получен: ") + reason;
    case Kind::server_error:
        break;
    }
    // The lab's detail as core found it; JSON without one, a page of markup
    // or a long dump says nothing to the user.
    QString detail = reason.trimmed();
    // A reason that parses as JSON but is not a string is a raw answer body, so it is dropped.
    // Plain text does not parse and is kept, as is a JSON string. The length limit is inclusive:
    // 300 characters are shown, 301 are not.
    if (const std::optional<Json> body = core::parse_json(failure.reason()); body && !body->is_string())
        detail.clear();
    if (detail.startsWith(QLatin1Char('<')) || detail.size() > 300)
        detail.clear();
    return QStringLiteral("Сервер лаборатории ответил ошибкой (код ") + QString::number(failure.status()) +
           (detail.isEmpty() ? QStringLiteral(").") : QStringLiteral("): ") + detail);
}

// ---------------------------------------------------------------- worker

OrderUploadWorker::OrderUploadWorker(std::filesystem::path order_folder_path_, core::Json client_id_, std::string fio_,
                                     core::Json order_info_, QObject* parent)
    : QObject(parent), order_folder_path(std::move(order_folder_path_)), client_id(std::move(client_id_)),
      fio(std::move(fio_)), order_info(std::move(order_info_))
{}

OrderUploadWorker::~OrderUploadWorker()
{
    // An upload cannot be called back once it runs: let it end before the
    // object it reports to goes.
    if (_job.running())
        _job.wait();
    // Cancelling is enough here, because the look-up's body works on captured copies and not on
    // this object. The upload above is waited for instead, which blocks the thread that deletes
    // the worker until it ends.
    _lookup_job.cancel();
}

// A worker serves one attempt: _stopping is not reset here, and the dialog makes a new worker for
// each try. _running stays true until an outcome is about to be signalled, including the time
// spent on a history check.
void OrderUploadWorker::start()
{
    if (_running)
        return;
    _running = true;
    auto upload = order_send_services().upload_order;
    auto listed = order_send_services().listed_orders;
    // The body runs on a pool thread, so it gets copies of the order's data. `others` is the
    // exception: it points to storage shared with the worker, written by the job and read by
    // _look_up after the job has ended.
    _job = jobs::run(
        this, jobs::Pool::disk,
        [upload, listed, folder = order_folder_path, id = client_id, name = fio, info = order_info,
         others = _other_orders](const jobs::Context& ctx) {
            if (!upload)
                throw std::runtime_error("Отправка заказа недоступна");
            // What the history lists now is not this send, whatever it says:
            // the numbers this computer knows, and those the lab lists before
            // this send goes out (another computer's orders among them). A
            // history that cannot be read now leaves the known ones.
            std::vector<std::string> known = core::unconfirmed_send::known_orders(id);
            if (listed) {
                if (const std::optional<std::vector<std::string>> now = listed(id, &ctx.cancel_flag())) {
                    // Merges without duplicates: known 101 and 102 with listed 102 and 103 gives
                    // 101, 102, 103.
                    for (const std::string& number : *now)
                        if (std::find(known.begin(), known.end(), number) == known.end())
                            known.push_back(number);
                } else {
                    core::log_line("upload", "история заказов перед отправкой не прочитана");
                }
            }
            *others = std::move(known);
            // The list of other orders has to be stored before this call. If the upload throws a
            // FinishError, _look_up needs the list to tell this send from orders that were there
            // before it.
            Json result = upload(
                folder, id, name, info,
                [&ctx](const std::string& stage, std::int64_t done, std::int64_t total) {
                    ctx.progress(done, total, core::to_qstring(stage));
                },
                &ctx.cancel_flag());
            // Its number is never taken for another send of the same name and
            // total; recorded here, so the interface never waits for the flush.
            core::unconfirmed_send::note_sent_order(id, result);
            return result;
        },
        [this](jobs::Result<Json> result) { _deliver(result); },
        [this](const jobs::Progress& p) { Q_EMIT progress(p.stage, p.done, p.total); });
}

// Only asks the job to stop; the outcome still arrives through _deliver, which clears _running. A
// second call does nothing, and neither does a call during the history check, since the upload job
// has ended by then.
void OrderUploadWorker::stop()
{
    if (!_running || _stopping || !_job.running())
        return;
    _stopping = true;
    _job.stop();
}

// Runs once the upload job has ended and sorts its result into one of the worker's signals. The
// error is rethrown to tell the types apart. FinishError is also accepted where a SendError is
// expected, so it has to be caught first, or an order the lab may have received would be reported
// as a plain failure.
void OrderUploadWorker::_deliver(jobs::Result<Json>& result)
{
    if (!result.ok()) {
        try {
            std::rethrow_exception(result.error());
        } catch (const core::uploader::FinishError& e) {
            // _running is left true: the history check belongs to the same attempt, and the dialog
            // must still refuse to close or to start another upload.
            _look_up(e);
            return;
        } catch (const core::uploader::UploadCancelled&) {
            _running = false;
            Q_EMIT cancelled();
            return;
        } catch (const core::uploader::SendError& e) {
            _running = false;
            Q_EMIT finished_err(upload_failure_text(e));
            return;
        } catch (...) {
        }
        // Reached by exceptions of other types, which the empty handler lets through to the job's
        // own error text.
        _running = false;
        Q_EMIT finished_err(result.error_text());
        return;
    }
    // Cleared before the signal because the dialog's slots run inside the emit and ask whether an
    // upload is still running, for example when deciding whether to restore the buttons.
    _running = false;
    try {
        Q_EMIT finished_ok(result.value());
    } catch (...) {
        Q_EMIT finished_err(exception_text(std::current_exception()));
    }
}

// The final request went out but its answer was lost, so the history decides. If it lists the
// order, the attempt ends as a success with the history's entry as the result. Otherwise the
// details of the send are packed into _unconfirmed and the dialog is told that the outcome is
// open.
void OrderUploadWorker::_look_up(const core::uploader::FinishError& failure)
{
    const QString message = upload_failure_text(failure);
    core::log_line("upload", "ответ на завершение заказа не получен, проверка истории заказов");
    // Sent with a total of zero because this stage has no measurable progress. _on_progress raises
    // the divisor to at least 1 and leaves the bar where it was.
    Q_EMIT progress(QStringLiteral("check"), 0, 0);
    auto find = order_send_services().find_sent_order;
    _lookup_job = jobs::run(
        this, jobs::Pool::network,
        [find, id = client_id, info = order_info, failure, before = *_other_orders](const jobs::Context& ctx) {
            if (!find)
                return core::orders_history::SentOrderLookup{};
            // A partly filled Attempt, made only to hand the client and the numbers known before
            // the upload to other_orders_now.
            core::unconfirmed_send::Attempt sent;
            sent.client_id = id;
            sent.other_orders = before;
            core::orders_history::SentOrderLookup lookup =
                find(id, info, failure, core::unconfirmed_send::other_orders_now(sent), &ctx.cancel_flag());
            // Records the number just as a successful upload does, so this history entry is not
            // matched to another send later.
            if (lookup.state == core::orders_history::SentOrderLookup::State::found)
                core::unconfirmed_send::note_sent_order(id, lookup.order);
            return lookup;
        },
        [this, message, archive = failure.archive_name(), sent_at = failure.sent_at(),
         packed = failure.packed_folders()](jobs::Result<core::orders_history::SentOrderLookup> result) {
            _running = false;
            using State = core::orders_history::SentOrderLookup::State;
            if (result.ok() && result.value().state == State::found) {
                core::log_line("upload", "заказ найден в истории заказов");
                try {
                    Q_EMIT finished_ok(result.value().order);
                } catch (...) {
                    Q_EMIT finished_err(exception_text(std::current_exception()));
                }
                return;
            }
            if (!result.ok())
                report_exception("order_send", result.error());
            // Must be set before the signal, because the dialog reads unconfirmed() inside its
            // slot to keep the send.
            _unconfirmed = core::unconfirmed_send::attempt_of(order_folder_path, client_id, order_info, archive,
                                                              sent_at, packed, *_other_orders);
            // The flag is true only when the history answered and did not list the order. A
            // look-up that failed and a history that could not be reached both give false, and the
            // dialog then says the check was not possible.
            Q_EMIT finish_unconfirmed(message, result.ok() && result.value().state == State::not_found);
        });
}

// ---------------------------------------------------------------- dialog

OrderSendDialog::OrderSendDialog(QWidget* parent, const std::filesystem::path& order_folder_path_,
                                 std::optional<core::Json> order_info_, KeptSend* kept)
    : QDialog(parent), order_folder_path(order_folder_path_),
      _own_kept(kept ? std::unique_ptr<KeptSend>() : std::make_unique<KeptSend>()), _kept(kept ? kept : _own_kept.get())
{
    // With no KeptSend from the caller the dialog uses one of its own, so _kept can be used
    // without a null check. A kept send then lasts only as long as the dialog; one in the caller's
    // object outlives it.
    setWindowTitle(QStringLiteral("Отправка заказа"));
    setMinimumWidth(540);
    setModal(true);
    // Unreadable client data does not prevent the dialog from opening: the info text shows that
    // there is no registration, and _start_upload refuses to go on. This has to run before
    // _build_ui, which already displays the client's name.
    try {
        client_data = core::client_config::load_client_data();
    } catch (...) {
        report_exception("order_send", std::current_exception());
        client_data.reset();
    }
    // The opener passes the manifest it has just checked, which saves a second read. Other callers
    // can leave it out.
    order_info = order_info_ ? std::move(*order_info_) : om::load_manifest(order_folder_path);
    _build_ui();
}

OrderSendDialog::~OrderSendDialog()
{
    // The completions of both jobs use this dialog, so they are cancelled before its members go.
    _balance_job.cancel();
    _lookup_job.cancel();
    // The worker (a child) waits for a running upload when it goes.
}

// Widgets are created without a parent and get the dialog as their parent through the layout,
// which also settles who deletes them. The info text is filled last because it needs info_label.
void OrderSendDialog::_build_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(14);
    layout->setContentsMargins(24, 24, 24, 24);

    auto* title = new QLabel(QStringLiteral("📤 Отправка заказа на сервер"));
    QFont font;
    font.setPointSize(14);
    font.setBold(true);
    title->setFont(font);
    layout->addWidget(title);

    auto* name_label = new QLabel(QStringLiteral("Имя заказа (необязательно):"));
    name_label->setStyleSheet(INPUT_LABEL_STYLE);
    layout->addWidget(name_label);
    order_name_edit = new QLineEdit();
    order_name_edit->setPlaceholderText(QStringLiteral("Например, Лето в деревне / Школа №3 Москва"));
    order_name_edit->setMaxLength(200);
    order_name_edit->setStyleSheet(QStringLiteral("QLineEdit { background:#252525; color:#f0f0f0; border:1px solid "
                                                  "#3a3a3a; border-radius:4px; padding:8px 10px; font-size:11pt; }"));
    layout->addWidget(order_name_edit);

    auto* comment_label = new QLabel(QStringLiteral("Комментарий к заказу (необязательно):"));
    comment_label->setStyleSheet(INPUT_LABEL_STYLE);
    layout->addWidget(comment_label);
    comment_edit = new QPlainTextEdit();
    comment_edit->setPlaceholderText(
        QStringLiteral("Например, пожалуйста, сделайте побыстрее, отправьте уже вчера, посмотрите цвет..."));
    comment_edit->setMaximumHeight(90);
    comment_edit->setStyleSheet(QStringLiteral("QPlainTextEdit { background:#252525; color:#f0f0f0; border:1px solid "
                                               "#3a3a3a; border-radius:4px; padding:8px 10px; font-size:11pt; }"));
    layout->addWidget(comment_edit);

    info_label = new QLabel();
    info_label->setWordWrap(true);
    layout->addWidget(info_label);

    progress = new QProgressBar();
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setTextVisible(true);
    progress->setFixedHeight(28);
    layout->addWidget(progress);

    status_label = new QLabel(QStringLiteral("Готов к отправке"));
    status_label->setAlignment(Qt::AlignCenter);
    // The order number comes from the server: shown as text, never as markup.
    status_label->setTextFormat(Qt::PlainText);
    layout->addWidget(status_label);
    layout->addSpacing(8);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    btn_cancel = new QPushButton(QStringLiteral("Отмена"));
    btn_cancel->setMinimumHeight(34);
    btn_cancel->setMinimumWidth(120);
    // Cancel runs under the plain guard, while the send button goes through _step, which also
    // gives the buttons back when a step fails halfway.
    connect(btn_cancel, &QPushButton::clicked, this, [this] { guarded("order_send", [&] { _cancel_pressed(); }); });
    buttons->addWidget(btn_cancel);
    btn_send = new QPushButton(SEND_TEXT);
    btn_send->setDefault(true);
    btn_send->setMinimumHeight(34);
    btn_send->setMinimumWidth(190);
    style::apply_button_class(btn_send, QStringLiteral("primary"));
    connect(btn_send, &QPushButton::clicked, this, [this] { _step("_start_upload", [&] { _start_upload(); }); });
    buttons->addWidget(btn_send);
    layout->addLayout(buttons);

    _update_info();
}

// Without `sent` the figures come from the order folder. With it they come from the given items
// and total, which is needed once a settled send has taken the whole order and the folder can no
// longer be read for them. If the figures cannot be worked out, zeros are shown instead of an
// error.
void OrderSendDialog::_update_info(const core::Json* sent, std::int64_t sent_size)
{
    Json summary;
    try {
        if (sent) {
            const Json counts = om::count_by_type(*sent);
            summary = Json{{"books", counts["books"]},       {"photos", counts["photos"]},
                           {"canvases", counts["canvases"]}, {"price_total", (*sent)["price_total"]},
                           {"size_bytes", sent_size},        {"items_count", (*sent)["items"].size()}};
        } else {
            summary = om::get_manifest_summary(order_folder_path);
        }
    } catch (const std::exception&) {
        summary = Json{{"books", 0},       {"photos", 0},     {"canvases", 0},
                       {"price_total", 0}, {"size_bytes", 0}, {"items_count", 0}};
    }
    // The label shows rich text, so values are escaped before they are put between the tags. A
    // missing or null value reads "0".
    auto counter = [&](const char* key) {
        const Json& value = core::values::member(summary, key);
        return value.is_null() ? QStringLiteral("0") : text_of(value).toHtmlEscaped();
    };

    QString name;
    // Tells two cases apart: client data without a "fio" key shows a dash, while missing or empty
    // client data says that there is no registration.
    if (client_data && client_data->is_object() && !client_data->empty()) {
        const Json& fio = core::values::member(*client_data, "fio");
        name = client_data->contains("fio") ? text_of(fio) : QStringLiteral("—");
    } else {
        name = QStringLiteral("— (нет регистрации)");
    }
    // A missing size counts as 0. The switch of units lies at 0.05 × 1048576 = 52428.8 bytes, the
    // point from which one decimal rounds up: 52428 bytes reads "51.2 КБ" and 52429 reads "0.1
    // МБ".
    const double bytes = static_cast<double>(core::values::to_int_or(core::values::member(summary, "size_bytes"), 0));
    // A small order would read "0.0 МБ": below 50 KB it is told in kilobytes.
    const QString size = bytes < 0.05 * 1048576
                             ? QString::number(bytes / 1024.0, 'f', 1) + QStringLiteral(" КБ")
                             : QString::number(bytes / 1024.0 / 1024.0, 'f', 1) + QStringLiteral(" МБ");

    info_label->setText(QStringLiteral("<b>Клиент:</b> ") + name.toHtmlEscaped() +
                        QStringLiteral("<br><b>Позиций:</b> ") + counter("items_count") + QStringLiteral(" (книг: ") +
                        counter("books") + QStringLiteral(", фото: ") + counter("photos") +
                        QStringLiteral(", холстов: ") + counter("canvases") + QStringLiteral(")<br><b>Размер:</b> ") +
                        size + QStringLiteral("<br><b>Сумма:</b> ") + counter("price_total") + QStringLiteral(" руб"));
}

QString OrderSendDialog::_fmt_size(std::int64_t bytes_)
{
    return to_qstring(core::formatters::format_size(bytes_));
}

// Most steps switch the buttons off first, so one that fails midway would leave the dialog with
// nothing to press. That is why the buttons return when guarded_box reports failure. While an
// upload is running they are left alone, because its outcome sets them.
template <class F> void OrderSendDialog::_step(const char* tag, F&& body)
{
    if (!guarded_box(this, tag, QStringLiteral("Ошибка"), std::forward<F>(body)) && !_upload_running())
        _restore_buttons();
}

void OrderSendDialog::_restore_buttons()
{
    btn_cancel->setEnabled(true);
    btn_send->setEnabled(true);
    btn_send->setText(SEND_TEXT);
}

// The condition for starting anything. It covers the waits in which control is back in the event
// loop and the user could press again: the upload with its history check, the balance, the look-up
// before a repeat, and the settling of a found send.
bool OrderSendDialog::idle() const
{
    return !_upload_running() && !_checking_balance && !_looking_up && !_kept->settling();
}

// Entered again after items were moved out and after the user agreed to a repeat, so the gates are
// checked from the top each time. It ends by asking for the balance; the upload itself starts in
// _after_balance.
void OrderSendDialog::_start_upload()
{
    if (!idle())
        return;
    // A find the program holds is settled first, and what the lab has that
    // is still in the order is moved out: neither goes again.
    if (const auto found = _kept->take_found()) {
        take_found_send(found->first, found->second);
        return;
    }
    if (_kept->to_move_out_in(order_folder_path)) {
        btn_cancel->setEnabled(false);
        btn_send->setEnabled(false);
        // Whether something is still left is asked again when the move has ended. If so, the user
        // is told and the run stops there, which avoids trying the same move in a loop. If nothing
        // is left, the start begins anew with the reduced order.
        _kept->move_out(this, [this](const KeptSend::Outcome&) {
            _step("_start_upload", [&] {
                _restore_buttons();
                if (const auto part = _kept->to_move_out_in(order_folder_path))
                    tell_left_in_order(this, *part);
                else
                    _start_upload();
            });
        });
        return;
    }
    // The lab may have recorded this order meanwhile: it is looked up again
    // before anything goes out, unless the user has just agreed to a repeat.
    if (!repeat_confirmed && _kept->held_in(order_folder_path)) {
        _look_up_before_repeat();
        return;
    }
    repeat_confirmed = false; // the next attempt looks again
    btn_cancel->setEnabled(false);
    btn_send->setEnabled(false);
    btn_send->setText(QStringLiteral("Отправка..."));
    progress->setValue(0);
    status_label->setText(QStringLiteral("Подготовка..."));

    // Both client checks come before the balance job, so no request is made for a client who could
    // not send anyway.
    if (!client_data || !client_data->is_object() || client_data->empty()) {
        prompt::critical(this, QStringLiteral("Ошибка"),
                         QStringLiteral("Нет данных клиента. Зарегистрируйтесь заново."));
        _restore_buttons();
        return;
    }
    const Json& client_id = core::values::member(*client_data, "client_id");
    if (!core::values::truthy(client_id)) {
        prompt::critical(this, QStringLiteral("Ошибка"), QStringLiteral("В client.json нет client_id"));
        _restore_buttons();
        return;
    }

    // The window keeps painting while the lab answers.
    auto load = order_send_services().load_balance;
    // Keeps idle() false until the answer arrives, since the event loop goes on running and the
    // dialog stays responsive. The completion clears it, and so does reject() when the user leaves
    // first.
    _checking_balance = true;
    _balance_job = jobs::run(
        this, jobs::Pool::network,
        [load](const jobs::Context& ctx) -> std::optional<Json> {
            if (!load)
                return std::nullopt;
            return load(&ctx.cancel_flag());
        },
        [this](jobs::Result<std::optional<Json>> result) {
            _checking_balance = false;
            std::optional<Json> answer;
            // A failed balance job is reported and then treated like an empty answer, so
            // _after_balance shows the same warning for both.
            if (result.ok())
                answer = std::move(result.value());
            else
                report_exception("order_send", result.error());
            _step("_start_upload", [&] { _after_balance(answer); });
        });
}

// Needs a kept attempt, as it dereferences it; _start_upload has checked that with held_in. Cancel
// stays enabled because leaving during the look-up is allowed and reject() drops the job.
void OrderSendDialog::_look_up_before_repeat()
{
    btn_cancel->setEnabled(true);
    btn_send->setEnabled(false);
    status_label->setText(QStringLiteral("🔎 Проверка заказа в истории заказов..."));
    status_label->setStyleSheet(QString());
    _looking_up = true;
    // The attempt is copied into the job, so the look-up does not depend on what happens to the
    // kept send meanwhile.
    _lookup_job = jobs::run(
        this, jobs::Pool::network,
        [attempt = *_kept->attempt()](const jobs::Context& ctx) {
            return look_up_unconfirmed(attempt, &ctx.cancel_flag());
        },
        [this](jobs::Result<UnconfirmedLookup> result) {
            _looking_up = false;
            UnconfirmedLookup lookup;
            if (result.ok())
                lookup = std::move(result.value());
            else
                report_exception("order_send", result.error());
            _step("_start_upload", [&] { _after_look_up(lookup); });
        });
}

// The kept send is read again, because it may have been settled or cleared while the history was
// being asked. A find with nothing pending any more is not settled a second time: the buttons come
// back and the user can press again.
void OrderSendDialog::_after_look_up(const UnconfirmedLookup& lookup)
{
    using State = core::orders_history::SentOrderLookup::State;
    const std::optional<core::unconfirmed_send::Attempt> pending = _kept->attempt();
    if (lookup.state == State::found && pending) {
        take_found_send(lookup.sent, lookup.order);
        return;
    }
    _restore_buttons();
    btn_send->setText(QStringLiteral("📤 Повторить"));
    status_label->setText(QStringLiteral("⚠️ Заказ не подтверждён"));
    status_label->setStyleSheet(QStringLiteral("color: #e67e22; font-weight: bold;"));
    if (!pending || !ask_send_again(this, *pending, lookup.state == State::unreachable))
        return;
    // Valid for one start: it lets the call below pass the look-up gate once, and _start_upload
    // clears it right after.
    repeat_confirmed = true;
    _start_upload();
}

void OrderSendDialog::take_found_send(const core::unconfirmed_send::Attempt& attempt, const core::Json& order,
                                      const KeptSend::Done& settled)
{
    // What that send carried, as the lab recorded it where its entry says.
    const Json& listed = core::values::member(order, "items");
    // A small manifest with just the two keys _update_info reads. Each falls back on its own: an
    // entry without an items array but with a numeric total gives the attempt's items and the
    // lab's total.
    Json sent{{"items", listed.is_array() ? listed : attempt.items},
              {"price_total", core::values::member(order, "price_total").is_number()
                                  ? core::values::member(order, "price_total")
                                  : attempt.price_total}};
    // The history answers for that send now: what is left is looked up again.
    repeat_confirmed = false;
    btn_send->setEnabled(false);
    btn_cancel->setEnabled(false);
    // Settling ends later, so the lambda holds copies of the order and of the caller's callback.
    // The callback runs after _after_found has shown the outcome, and is skipped if that throws.
    _kept->settle(attempt, order, this, [this, sent, order, settled](const KeptSend::Outcome& outcome) {
        _step("take_found_send", [&] {
            _after_found(sent, order, outcome);
            if (settled)
                settled(outcome);
        });
    });
}

// Three endings. Not taken: only the buttons come back. Order gone: the find covered everything,
// so the dialog closes as after a normal send. Otherwise something remains: if the found send
// carried batch A and batch B was added later, A has been removed and B can still be sent.
void OrderSendDialog::_after_found(const core::Json& sent, const core::Json& order, const KeptSend::Outcome& outcome)
{
    if (!outcome.taken) {
        btn_cancel->setEnabled(true);
        btn_send->setEnabled(true);
        return;
    }
    if (outcome.order_gone) {
        // The folder is no longer a source for the figures here, so the size comes from the lab's
        // entry, or 0 if it gives none.
        _update_info(&sent, core::values::to_int_or(core::values::member(order, "size_bytes"), 0));
        _show_sent(order);
        return;
    }
    // New batches joined the order after that send: they stay.
    order_info = om::load_manifest(order_folder_path);
    // order_info was read again just above because the copy from when the dialog opened still
    // lists the items that were taken out, and it is what the worker receives.
    _update_info();
    progress->setValue(0);
    const QString received = QStringLiteral("Лаборатория получила заказ №") +
                             text_of(core::values::member(order, "order_id")) +
                             QStringLiteral(", отправка которого не была подтверждена. Его позиции убраны из "
                                            "текущего заказа");
    if (_kept->held_in(order_folder_path)) {
        // What is left went out with a later send that is unconfirmed too:
        // it goes again only after the look-up and the question.
        _restore_buttons();
        btn_send->setText(QStringLiteral("📤 Повторить"));
        status_label->setText(QStringLiteral("⚠️ Остальное не подтверждено"));
        status_label->setStyleSheet(QStringLiteral("color: #e67e22; font-weight: bold;"));
        prompt::information(this, QStringLiteral("Заказ уже получен"),
                            received + QStringLiteral(". Получение остального лаборатория пока не подтвердила: перед "
                                                      "повторной отправкой программа проверит историю заказов."));
        return;
    }
    _restore_buttons();
    status_label->setText(QStringLiteral("Готов к отправке"));
    status_label->setStyleSheet(QString());
    prompt::information(this, QStringLiteral("Заказ уже получен"),
                        received + QStringLiteral("; остальное можно отправить."));
}

// The last gates before the upload: a usable balance, enough money for a client with status "new",
// and no find that turned up meanwhile. Whatever stops here gives the buttons back, so the user
// can try again.
void OrderSendDialog::_after_balance(const std::optional<core::Json>& answer)
{
    // A balance that is not a number is no answer either.
    const Json* balance_value = nullptr;
    if (answer && answer->is_object()) {
        const Json& balance = core::values::member(*answer, "balance");
        static const Json zero = 0;
        // A missing "balance" key counts as 0, while a present value that is not a number counts
        // as no answer. The zero is static so that the pointer stays valid after this block.
        balance_value = !answer->contains("balance") ? &zero : balance.is_number() ? &balance : nullptr;
    }
    if (!balance_value) {
        prompt::warning(this, QStringLiteral("Ошибка"),
                        QStringLiteral("Не удалось загрузить баланс. Проверьте соединение."));
        _restore_buttons();
        return;
    }
    const Json& status_value = core::values::member(*answer, "status");
    // Only "new" clients, or those whose answer has no status, are held to their balance. With 300
    // on the account and an order of 500, such a client is stopped, and one with another status
    // goes on. A balance equal to the total is enough.
    const bool is_new = !answer->contains("status") ||
                        (status_value.is_string() && status_value.get_ref<const std::string&>() == "new");

    // The total is read from the folder at this moment, not from the copy held since the dialog
    // opened.
    const Json order_total = om::load_manifest(order_folder_path)["price_total"];
    if (is_new && balance_value->get<double>() < order_total.get<double>()) {
        prompt::warning(
            this, QStringLiteral("Недостаточно средств"),
            QStringLiteral("Ваш баланс: ") + text_of(*balance_value) +
                QStringLiteral(" ₽.\nСтоимость заказа: ") + text_of(order_total) +
                QStringLiteral(" ₽.\n\nПополните баланс и попробуйте снова."));
        _restore_buttons();
        return;
    }

    // A find held while the balance was asked is settled before anything goes.
    if (const auto found = _kept->take_found()) {
        _restore_buttons();
        take_found_send(found->first, found->second);
        return;
    }
    // Anything but a filled object is replaced by an empty one, so that the two keys below can be
    // set.
    if (!order_info.is_object() || order_info.empty())
        order_info = Json::object();
    // The fields of the dialog replace whatever the manifest held. A name made only of spaces is
    // stored as null.
    order_info["order_name"] = trimmed_or_null(order_name_edit->text());
    order_info["comment"] = trimmed_or_null(comment_edit->toPlainText());

    const Json& fio_value = core::values::member(*client_data, "fio");
    const std::string fio = client_data->contains("fio") ? core::values::to_text(fio_value) : std::string("client");

    // The previous attempt's worker has ended (its outcome restored the
    // buttons); it goes once control is back in the event loop.
    if (worker)
        worker->deleteLater();
    worker = new OrderUploadWorker(order_folder_path, core::values::member(*client_data, "client_id"), fio, order_info,
                                   this);
    // Progress is shown at once even behind the "wait" box, since it only touches labels, the bar
    // and a button. The signals that end an attempt go through _outcome, as they may open a box of
    // their own.
    connect(worker, &OrderUploadWorker::progress, this, [this](const QString& stage, qint64 done, qint64 total) {
        guarded("order_send", [&] { _on_progress(stage, done, total); });
    });
    // The result is captured by value because _outcome may keep the call until after the signal
    // has returned.
    connect(worker, &OrderUploadWorker::finished_ok, this, [this](const Json& result) {
        _outcome([this, result] { _step("_on_success", [&] { _on_success(result); }); });
    });
    connect(worker, &OrderUploadWorker::finished_err, this,
            [this](const QString& msg) { _outcome([this, msg] { _step("_on_error", [&] { _on_error(msg); }); }); });
    connect(worker, &OrderUploadWorker::finish_unconfirmed, this, [this](const QString& msg, bool history_answered) {
        _outcome([this, msg, history_answered] {
            _step("_on_unconfirmed", [&] { _on_unconfirmed(msg, history_answered); });
        });
    });
    connect(worker, &OrderUploadWorker::cancelled, this,
            [this] { _outcome([this] { _step("_on_cancelled", [&] { _on_cancelled(); }); }); });
    // Started after the signals are connected, so no report of the worker can be missed.
    worker->start();
    // The upload can be stopped while it runs.
    btn_cancel->setEnabled(true);
}

// Each stage owns a band of the bar: archive 0–40, split 40–50, upload 50–95, and finish stands at
// 98. For example, 3 of 10 parts uploaded gives 50 + 45 × 3 / 10 = 63 in whole numbers. Only
// _show_sent sets 100.
void OrderSendDialog::_on_progress(const QString& stage, qint64 done, qint64 total)
{
    // A total of zero becomes 1 here, so the divisions below hold for stages that report no size.
    const qint64 d = std::max<qint64>(total, 1);
    if (stage == QStringLiteral("archive")) {
        progress->setValue(static_cast<int>(40 * done / d));
        status_label->setText(QStringLiteral("📦 Архивация: ") + _fmt_size(done) + QStringLiteral(" / ") +
                              _fmt_size(total));
    } else if (stage == QStringLiteral("split")) {
        progress->setValue(static_cast<int>(40 + 10 * done / d));
        status_label->setText(QStringLiteral("✂️ Разбивка: ") + QString::number(100 * done / d) +
                              QStringLiteral("%"));
    } else if (stage == QStringLiteral("upload")) {
        progress->setValue(static_cast<int>(50 + 45 * done / d));
        status_label->setText(QStringLiteral("⬆️ Загрузка ") + QString::number(done) +
                              QStringLiteral(" из ") + QString::number(total));
    } else if (stage == QStringLiteral("finish")) {
        progress->setValue(98);
        status_label->setText(QStringLiteral("🔄 Финализация..."));
    } else if (stage == QStringLiteral("check")) {
        // This stage cannot be stopped, so the cancel button goes off until the outcome switches
        // it on again.
        btn_cancel->setEnabled(false);
        status_label->setText(QStringLiteral("🔎 Проверка заказа в истории заказов..."));
    }
}

void OrderSendDialog::_on_success(const core::Json& result)
{
    // The order is at the lab: the pointer goes, and the folder is taken
    // aside at once and removed in the background; one that cannot be moved
    // goes with the next session clean-up. An earlier unconfirmed send of it
    // went with it. No hand-over joins the order meanwhile. The upload's job
    // has recorded its number already.
    const core::order_lock::OrderLock lock(order_folder_path);
    // The kept send and the pointer to the current order go before the folder is moved. If the
    // move then fails, it is only logged: the folder is no longer the current order, and the send
    // still counts as done.
    _kept->forget(order_folder_path);
    core::order_folder::clear_current_order_folder();
    try {
        jobs::remove_aside(order_folder_path, core::order_folder::REMOVED_PREFIX);
    } catch (const std::exception& e) {
        core::log_error("order_send", std::string("sent order's folder not moved aside: ") + e.what());
    }
    _show_sent(result);
}

// Shared by a finished upload and by a find in the history that covers the whole order. `result`
// may therefore be the upload's answer or a history entry, and a missing number is shown as "?".
void OrderSendDialog::_show_sent(const core::Json& result)
{
    progress->setValue(100);
    const Json& id = core::values::member(result, "order_id");
    const QString order_id = id.is_null() ? QStringLiteral("?") : text_of(id);
    status_label->setText(QStringLiteral("✅ Заказ №") + order_id + QStringLiteral(" отправлен"));
    status_label->setStyleSheet(QStringLiteral("color: #27ae60; font-weight: bold;"));
    // Set before accept(), because open_order_send_dialog reads it through sent_ok() as soon as
    // exec() returns.
    _sent_ok = true;
    show_sent_box(this, result);
    accept();
}

void show_sent_box(QWidget* parent, const core::Json& result)
{
    const Json& id = core::values::member(result, "order_id");
    const QString order_id = id.is_null() ? QStringLiteral("?") : text_of(id);
    const std::int64_t size = core::values::to_int_or(core::values::member(result, "size_bytes"), 0);
    prompt::information(parent, QStringLiteral("Отправлено"),
                        QStringLiteral("Заказ успешно отправлен!\n\nНомер заказа: ") + order_id +
                            QStringLiteral("\nРазмер: ") + to_qstring(core::formatters::format_size(size)));
}

// The dialog stays open with the name and comment as typed, and the next press builds a new
// worker. Labels and buttons are set before the box, so the window behind it already shows the
// final state.
void OrderSendDialog::_on_error(const QString& msg)
{
    progress->setValue(0);
    status_label->setText(QStringLiteral("❌ Ошибка отправки"));
    status_label->setStyleSheet(QStringLiteral("color: #e74c3c; font-weight: bold;"));
    btn_cancel->setEnabled(true);
    btn_send->setEnabled(true);
    btn_send->setText(QStringLiteral("📤 Повторить"));
    prompt::critical(this, QStringLiteral("Ошибка отправки"), QStringLiteral("Не удалось отправить заказ:\n\n") + msg);
}

void OrderSendDialog::_on_unconfirmed(const QString& msg, bool history_answered)
{
    progress->setValue(0);
    status_label->setText(QStringLiteral("⚠️ Заказ не подтверждён"));
    status_label->setStyleSheet(QStringLiteral("color: #e67e22; font-weight: bold;"));
    btn_cancel->setEnabled(true);
    btn_send->setEnabled(true);
    btn_send->setText(QStringLiteral("📤 Повторить"));
    if (worker && worker->unconfirmed()) {
        // This is what makes the next press look in the history first: held_in reports the order
        // from now on. It comes before the signal so that a listener already finds the send in
        // _kept.
        _kept->keep(*worker->unconfirmed());
        Q_EMIT send_unconfirmed();
    }
    const QString history = history_answered
                                ? QStringLiteral("В истории заказов его пока нет, но лаборатория могла уже получить "
                                                 "заказ.")
                                : QStringLiteral("Историю заказов проверить не удалось: лаборатория могла уже "
                                                 "получить заказ.");
    prompt::warning(this, QStringLiteral("Заказ мог дойти до лаборатории"),
                    QStringLiteral("Лаборатория не подтвердила получение заказа:\n\n") + msg + QStringLiteral("\n\n") +
                        history +
                        QStringLiteral(" Заказ сохранён до закрытия программы: после перезапуска его не будет. "
                                       "Проверьте вкладку «📊 Мои заказы», прежде чем отправлять его снова: "
                                       "повторная отправка создаст второй заказ. Программа сама проверит "
                                       "историю заказов перед повторной отправкой."));
}

void OrderSendDialog::_on_cancelled()
{
    progress->setValue(0);
    status_label->setText(QStringLiteral("⏹ Отправка отменена"));
    // Clears the colour that an earlier failed or unconfirmed attempt may have left on the label.
    status_label->setStyleSheet(QString());
    btn_cancel->setEnabled(true);
    btn_send->setEnabled(true);
    btn_send->setText(QStringLiteral("📤 Повторить"));
    // The dialog stays, as after a failure: the box's answer closes the box
    // alone, and "Отмена" then leaves.
    prompt::information(this, QStringLiteral("Отправка отменена"),
                        QStringLiteral("Отправка отменена. Заказ не отправлен и сохранён без изменений."));
}

// Also true during the history check after a lost answer, since the worker counts that as part of
// its run. Before the first attempt there is no worker.
bool OrderSendDialog::_upload_running() const
{
    return worker && worker->isRunning();
}

void OrderSendDialog::_warn_upload_running()
{
    // The box runs its own event loop, so another try to close can arrive while it is open; that
    // one is ignored instead of stacking a second box.
    if (_wait_box_open)
        return;
    _wait_box_open = true;
    // An exception is caught here so that the flag is still reset. Otherwise _outcome would go on
    // holding back results and the end of the upload would not be shown.
    try {
        prompt::warning(this, QStringLiteral("Идёт отправка"), QStringLiteral("Дождитесь завершения отправки."));
    } catch (...) {
        report_exception("order_send", std::current_exception());
    }
    _wait_box_open = false;
    // The upload went on behind the box: its outcome is shown now.
    if (std::function<void()> held = std::exchange(_held_outcome, {}))
        held();
}

// Delays an outcome while the "wait" box is open, so that its own box does not appear on top and
// accept() does not close the dialog underneath. There is room for one held outcome; storing
// another replaces it. _warn_upload_running shows it when the box closes.
void OrderSendDialog::_outcome(std::function<void()> show)
{
    if (_wait_box_open) {
        _held_outcome = std::move(show);
        return;
    }
    show();
}

void OrderSendDialog::closeEvent(QCloseEvent* event)
{
    // A stray close never throws away an upload under way (a school's order
    // would start again from packing): "Отмена" is the way to stop it.
    if (_upload_running()) {
        guarded("order_send", [&] { _warn_upload_running(); });
        event->ignore();
        return;
    }
    // QDialog's own handler calls reject(), so closing the window also follows the rules there
    // about settling and about jobs still awaited.
    QDialog::closeEvent(event);
}

void OrderSendDialog::_cancel_pressed()
{
    if (!_upload_running()) {
        reject();
        return;
    }
    // Stopping while the order goes out; the outcome (cancelled, or the
    // final request's) still arrives. The history check cannot be stopped.
    if (worker->checking_history()) {
        _warn_upload_running();
    } else if (!worker->stopping()) {
        worker->stop();
        btn_cancel->setEnabled(false);
        status_label->setText(QStringLiteral("Отмена отправки..."));
    }
}

// Escape and the window's close button end up here as well as "Отмена". An upload or a settling in
// progress keeps the dialog open; in the other states it closes and nothing is sent.
void OrderSendDialog::reject()
{
    if (_upload_running()) {
        _warn_upload_running();
        return;
    }
    // A found send being settled ends first: its outcome (the order sent,
    // or what is left of it) is told in this dialog, never lost with it.
    if (_kept->settling())
        return;
    // Nothing has gone to the lab yet: a balance answer or a history look-up
    // still awaited is dropped, so no upload starts after the dialog has
    // been left.
    _balance_job.cancel();
    // Both flags are cleared by hand because the completions that normally do so are dropped with
    // their jobs. Left set, they would keep idle() false.
    _checking_balance = false;
    _lookup_job.cancel();
    _looking_up = false;
    QDialog::reject();
}

// ---------------------------------------------------------------- opener

bool open_order_send_dialog(QWidget* parent, std::optional<std::filesystem::path> order_folder_path,
                            bool repeat_confirmed, const std::function<void(OrderSendDialog&)>& opened, KeptSend* kept)
{
    // Without a path the current order is used. The checks that follow each warn and return false
    // before a dialog is built, so false covers both "nothing to send" and "not sent".
    if (!order_folder_path)
        order_folder_path = core::order_folder::get_current_order_folder();
    if (!order_folder_path) {
        prompt::warning(parent, QStringLiteral("Нет заказа"),
                        QStringLiteral("Нет активного заказа. Сначала добавьте партию."));
        return false;
    }
    std::error_code ec;
    // The overload with an error code does not throw, and a path that cannot be examined is
    // treated as one that does not exist.
    if (!std::filesystem::exists(*order_folder_path, ec)) {
        prompt::warning(parent, QStringLiteral("Папка заказа не найдена"),
                        QStringLiteral("Папка ") + core::to_qpath(*order_folder_path) +
                            QStringLiteral(" не существует."));
        return false;
    }
    Json manifest = om::load_manifest(*order_folder_path);
    // A manifest without an "items" key is refused too: the lookup yields null, and null counts as
    // empty.
    if (manifest["items"].empty()) {
        prompt::warning(parent, QStringLiteral("Пустой заказ"), QStringLiteral("В заказе нет позиций."));
        return false;
    }
    OrderSendDialog dialog(parent, *order_folder_path, std::move(manifest), kept);
    // Carries over a "yes" the user has already given, so the first press does not look up and ask
    // again. Later presses do.
    dialog.repeat_confirmed = repeat_confirmed;
    // exec() blocks until the dialog closes, so this is the caller's moment to connect to it or
    // keep a guarded pointer. The dialog lives on the stack and is gone when this function
    // returns.
    if (opened)
        opened(dialog);
    dialog.exec();
    // Also true when the order was not uploaded in this dialog but was found in the history and
    // covered everything.
    return dialog.sent_ok();
}

} // namespace ui
