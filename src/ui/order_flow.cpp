#include "ui/order_flow.h"

#include <QApplication>
#include <QProgressDialog>
#include <QTimer>
#include <QWidget>

#include "core/log.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/unconfirmed_send.h"
#include "core/text_convert.h"
#include "core/values.h"
#include "ui/guard.h"
#include "ui/order_calc_dialog.h"
#include "ui/order_send_dialog.h"
#include "ui/prompt.h"

namespace ui {

namespace {

using State = core::orders_history::SentOrderLookup::State;

QString order_number(const core::Json& entry)
{
    const core::Json& id = core::values::member(entry, "order_id");
    return id.is_null() ? QStringLiteral("?") : core::to_qstring(core::values::to_text(id));
}

} // namespace

OrderFlow::OrderFlow(QWidget* window) : QObject(window), _window(window)
{
    _recheck_timer = new QTimer(this);
    connect(_recheck_timer, &QTimer::timeout, this, [this] { guarded("order_flow", [&] { _recheck(); }); });
    _waiting_timer = new QTimer(this);
    _waiting_timer->setInterval(250);
    connect(_waiting_timer, &QTimer::timeout, this, [this] { guarded("order_flow", [&] { _settle_waiting(); }); });
}

OrderFlow::~OrderFlow()
{
    _balance_job.cancel();
    _recheck_job.cancel();
    _kept.stop();
}

void OrderFlow::close_down()
{
    _closed = true;
    _recheck_timer->stop();
    _waiting_timer->stop();
    _kept.take_found();
    _recheck_job.cancel();
    // Nothing of a settle may touch the order while the session's data goes.
    _kept.stop();
}

bool OrderFlow::rechecking() const
{
    return _recheck_timer->isActive();
}

template <class F> void OrderFlow::_step(F&& body)
{
    // Whatever escapes is shown and ends the run; the order stays as it is.
    if (!guarded_box(_window, "_open_order_flow", QStringLiteral("Ошибка"), std::forward<F>(body)) && _running)
        _finish(false);
}

void OrderFlow::open(std::function<void(bool sent)> done)
{
    if (_running) {
        if (done)
            done(false);
        return;
    }
    _running = true;
    _done = std::move(done);
    // A settle under way ends first, and what the lab has that is still in
    // the order is moved out before anything else: the run reads what is left.
    if (_kept.settling() || _kept.to_move_out()) {
        _kept.move_out(this, [this](const KeptSend::Outcome&) {
            _step([&] {
                if (!_running)
                    return;
                const std::optional<std::filesystem::path> current = core::order_folder::get_current_order_folder();
                if (const auto part = current ? _kept.to_move_out_in(*current) : std::nullopt) {
                    tell_left_in_order(_window, *part);
                    _finish(false);
                    return;
                }
                _start();
            });
        });
        return;
    }
    _step([&] { _start(); });
}

void OrderFlow::_start()
{
    if (_closed) {
        _finish(false);
        return;
    }
    {
        // No lab call for an absent or empty order.
        const auto order = _order_for_send();
        if (!order) {
            _finish(false);
            return;
        }
        // A find the program holds needs no look-up.
        std::optional<core::unconfirmed_send::Attempt> pending = _kept.held_in(order->first);
        if (pending && _kept.found_held())
            pending.reset();
        LoadBalance load = balance_loader ? balance_loader() : LoadBalance();
        if (!load && !pending) {
            _continue(Checks{});
            return;
        }
        auto* wait =
            new QProgressDialog(QStringLiteral("Проверка баланса..."), QStringLiteral("Отмена"), 0, 0, _window);
        wait->setWindowTitle(QStringLiteral("Отправка заказа"));
        wait->setWindowModality(Qt::WindowModal);
        wait->setAutoClose(false);
        wait->setAutoReset(false);
        wait->setMinimumDuration(400);
        wait->setValue(0);
        _wait_dialog = wait;
        const auto cancel = [this] {
            guarded("_open_order_flow", [&] {
                if (!_running)
                    return;
                _balance_job.cancel();
                _finish(false);
            });
        };
        connect(wait, &QProgressDialog::canceled, this, cancel);
        // Esc while the box is not yet the active window hides it without
        // "canceled": it ends the run all the same.
        connect(wait, &QDialog::rejected, this, cancel);
        _balance_job = jobs::run(
            this, jobs::Pool::network,
            [load, pending](const jobs::Context& ctx) {
                Checks checks;
                if (pending)
                    checks.lookup = look_up_unconfirmed(*pending, &ctx.cancel_flag());
                if (load) {
                    try {
                        checks.balance = load(&ctx.cancel_flag());
                    } catch (const std::exception& e) {
                        core::log_error("balance", e.what());
                    }
                }
                return checks;
            },
            [this](jobs::Result<Checks> result) {
                _step([&] {
                    if (!result.ok())
                        report_exception("order_flow", result.error());
                    _continue(result.ok() ? result.value() : Checks{});
                });
            });
    }
}

std::optional<std::pair<std::filesystem::path, core::Json>> OrderFlow::_order_for_send()
{
    const std::optional<std::filesystem::path> folder = core::order_folder::get_current_order_folder();
    if (!folder) {
        prompt::warning(_window, QStringLiteral("Нет заказа"),
                        QStringLiteral("Нет активного заказа. Сначала добавьте партию."));
        return std::nullopt;
    }
    core::Json manifest = core::order_manifest::load_manifest(*folder);
    if (manifest["items"].empty()) {
        prompt::warning(_window, QStringLiteral("Пустой заказ"), QStringLiteral("В заказе нет позиций."));
        return std::nullopt;
    }
    return std::make_pair(*folder, std::move(manifest));
}

void OrderFlow::_continue(const Checks& checks)
{
    // Gone at once: a box left for later would still show itself once its
    // minimum duration passes, over the review that opens next.
    delete _wait_dialog.data();
    if (_closed) {
        _finish(false);
        return;
    }
    _decide(checks.balance, checks.lookup, QString());
}

void OrderFlow::_decide(const std::optional<core::Json>& balance, const std::optional<UnconfirmedLookup>& lookup,
                        const QString& note, bool answered)
{
    // The order as it is now: the window stayed live while the lab answered.
    const std::optional<std::pair<std::filesystem::path, core::Json>> order = _order_for_send();
    if (!order) {
        _finish(false);
        return;
    }
    // A send of this order that the lab did not confirm: the history decides,
    // a find the program already holds first, then the run's own look-up.
    if (_kept.held_in(order->first)) {
        std::optional<std::pair<core::unconfirmed_send::Attempt, core::Json>> found = _kept.take_found();
        if (!found && lookup && lookup->state == State::found && _kept.keeps(lookup->sent))
            found.emplace(lookup->sent, lookup->order);
        if (found) {
            _kept.settle(found->first, found->second, this,
                         [this, balance, found = *found, note](const KeptSend::Outcome& outcome) {
                             _step([&] { _after_settle(balance, found, outcome, note); });
                         });
            return;
        }
    }
    // An earlier send found means the history answered for the later one.
    const bool unreachable = !answered && (!lookup || lookup->state == State::unreachable);
    _ask_then_send(balance, unreachable, note);
}

void OrderFlow::_after_settle(const std::optional<core::Json>& balance,
                              const std::pair<core::unconfirmed_send::Attempt, core::Json>& found,
                              const KeptSend::Outcome& outcome, QString note)
{
    if (!_running)
        return;
    if (outcome.taken)
        Q_EMIT order_sent(core::Json{{"items", found.first.items}});
    if (outcome.order_gone) {
        show_sent_box(_window, found.second);
        _finish(true);
        return;
    }
    if (_closed) {
        _finish(false);
        return;
    }
    const std::optional<std::filesystem::path> current = core::order_folder::get_current_order_folder();
    if (const auto part = current ? _kept.to_move_out_in(*current) : std::nullopt) {
        tell_left_in_order(_window, *part);
        _finish(false);
        return;
    }
    if (outcome.taken) {
        if (!note.isEmpty())
            note += QLatin1Char('\n');
        note += QStringLiteral("ℹ️ Заказ №") + order_number(found.second) +
                QStringLiteral(" уже получен лабораторией: его позиции убраны из этого заказа.");
    }
    // A later send of what is left may still be unconfirmed; a find held
    // meanwhile is settled first.
    _decide(balance, std::nullopt, note, true);
}

void OrderFlow::_ask_then_send(const std::optional<core::Json>& balance, bool unreachable, QString note)
{
    std::optional<std::pair<std::filesystem::path, core::Json>> order = _order_for_send();
    if (!order) {
        _finish(false);
        return;
    }
    bool repeat_confirmed = false;
    if (const auto pending = _kept.held_in(order->first)) {
        if (!ask_send_again(_window, *pending, unreachable)) {
            _finish(false);
            return;
        }
        // The history may have answered while the question was up: a find
        // held now is settled before anything goes again.
        if (_kept.found_held()) {
            _decide(balance, std::nullopt, note, !unreachable);
            return;
        }
        order = _order_for_send();
        if (!order) {
            _finish(false);
            return;
        }
        repeat_confirmed = true;
        if (!note.isEmpty())
            note += QLatin1Char('\n');
        note += QStringLiteral("\u26A0\uFE0F Лаборатория не подтвердила получение прежней отправки этого заказа: её "
                               "позиции будут отправлены ещё раз.");
    }
    auto& [folder, manifest] = *order;

    if (balance) {
        const core::Json& value = core::values::member(*balance, "balance");
        if (value.is_number() && value.get<double>() < 0) {
            prompt::BoxRequest question;
            question.kind = prompt::Kind::Warning;
            question.title = QStringLiteral("Задолженность");
            const QString amount = core::to_qstring(core::values::to_text(value));
            question.text = QStringLiteral("У вас небольшая задолженность: %1 ₽.\n"
                                           "Пожалуйста, пополните баланс.\n\n"
                                           "Продолжить отправку?")
                                .arg(amount);
            question.buttons = {QStringLiteral("Да"), QStringLiteral("Нет")};
            question.roles = {QMessageBox::YesRole, QMessageBox::NoRole};
            question.default_index = 0;
            question.escape_index = 1; // Esc answers "Нет"
            const int answer = prompt::choose(_window, question);
            if (answer != 0) {
                _finish(false);
                return;
            }
        }
    }

    {
        OrderCalcDialog review(_window, folder, &manifest, note);
        if (review.exec() != QDialog::Accepted) {
            _finish(false);
            return;
        }
    }
    const bool sent = open_order_send_dialog(
        _window, folder, repeat_confirmed,
        [this](OrderSendDialog& dialog) {
            _send_dialog = &dialog;
            // The look-ups start as soon as the send is unconfirmed, the
            // dialog still open.
            connect(&dialog, &OrderSendDialog::send_unconfirmed, this,
                    [this] { guarded("order_flow", [&] { _start_rechecks(); }); });
        },
        &_kept);
    _send_dialog = nullptr;
    if (!sent) {
        _finish(false);
        return;
    }
    Q_EMIT order_sent(manifest);
    _finish(true);
}

void OrderFlow::_start_rechecks()
{
    if (_closed)
        return;
    _recheck_until = std::chrono::steady_clock::now() + recheck_period;
    _recheck_timer->start(static_cast<int>(recheck_interval.count()));
}

void OrderFlow::_recheck()
{
    const std::optional<core::unconfirmed_send::Attempt> pending = _kept.attempt();
    if (!pending || _closed || std::chrono::steady_clock::now() > _recheck_until) {
        _recheck_timer->stop();
        return;
    }
    // Never while the user is in the middle of something: a look-up still on
    // its way, a run or a modal box, unless it is the send dialog waiting
    // for the user (a found send then shows in it).
    if (_recheck_job.running() || _busy())
        return;
    _recheck_job = jobs::run(
        this, jobs::Pool::network,
        [attempt = *pending](const jobs::Context& ctx) { return look_up_unconfirmed(attempt, &ctx.cancel_flag()); },
        [this](jobs::Result<UnconfirmedLookup> result) {
            guarded("order_flow", [&] {
                if (result.ok() && result.value().state == State::found)
                    _take_found(result.value().sent, result.value().order);
            });
            Q_EMIT recheck_done();
        });
}

bool OrderFlow::_busy() const
{
    return _kept.settling() || (!_dialog_waiting() && (_running || QApplication::activeModalWidget()));
}

void OrderFlow::_settle_waiting()
{
    if (!_kept.found_held() || _closed) {
        _waiting_timer->stop();
        return;
    }
    if (_busy())
        return;
    _waiting_timer->stop();
    if (const auto found = _kept.take_found())
        _take_found(found->first, found->second);
}

bool OrderFlow::_dialog_waiting() const
{
    OrderSendDialog* dialog = _send_dialog;
    return dialog && dialog->isVisible() && dialog->idle() && QApplication::activeModalWidget() == dialog;
}

void OrderFlow::_take_found(const core::unconfirmed_send::Attempt& attempt, const core::Json& order)
{
    // Only the send it was asked for, and never under a run, a hand-over or
    // a modal window that came up meanwhile, unless it is the send dialog
    // waiting for the user: then it waits for them to end (it is looked at
    // again then, the run may have settled it).
    if (!_kept.keeps(attempt) || _closed)
        return;
    const bool in_dialog = _dialog_waiting();
    if (_busy()) {
        // The run, the send dialog's next press or the timer takes it.
        _kept.hold_found(attempt, order);
        _waiting_timer->start();
        return;
    }
    // A later send than the one found may still turn up.
    if (core::unconfirmed_send::same_send(*_kept.attempt(), attempt))
        _recheck_timer->stop();
    const core::Json sent{{"items", attempt.items}};
    if (in_dialog) {
        // When the whole order has gone the dialog ends as sent and the run
        // reports it.
        _send_dialog->take_found_send(attempt, order, [this, sent](const KeptSend::Outcome& outcome) {
            if (outcome.taken && !outcome.order_gone)
                Q_EMIT order_sent(sent);
        });
        return;
    }
    _kept.settle(attempt, order, this, [this, sent, order](const KeptSend::Outcome& outcome) {
        guarded("order_flow", [&] {
            if (!outcome.taken || _closed)
                return;
            Q_EMIT order_sent(sent);
            if (outcome.order_gone)
                show_sent_box(_window, order);
            else
                prompt::information(_window, QStringLiteral("Заказ получен"),
                                    QStringLiteral("Лаборатория получила заказ №") + order_number(order) +
                                        QStringLiteral(", отправка которого не была подтверждена. Его позиции убраны "
                                                       "из текущего заказа."));
        });
    });
}

void OrderFlow::take_history(const core::Json& orders)
{
    const std::optional<core::unconfirmed_send::Attempt> pending = _kept.attempt();
    if (!pending || _closed)
        return;
    for (const core::unconfirmed_send::Attempt& send : core::unconfirmed_send::sends_of(*pending)) {
        const std::optional<core::Json> order = core::orders_history::_match_sent_order(
            orders, send.order_name, send.price_total, send.archive_name, send.sent_at,
            std::chrono::system_clock::now(), core::unconfirmed_send::other_orders_now(send));
        if (order) {
            _take_found(core::unconfirmed_send::same_send(send, *pending) ? *pending : send, *order);
            return;
        }
    }
}

void settle_from_history(QWidget* from, const core::Json& orders)
{
    QWidget* window = from ? from->window() : nullptr;
    if (auto* flow = window ? window->findChild<OrderFlow*>(QString(), Qt::FindDirectChildrenOnly) : nullptr)
        flow->take_history(orders);
}

void OrderFlow::_finish(bool sent)
{
    if (!_running)
        return;
    _running = false;
    std::function<void(bool)> done = std::move(_done);
    if (QProgressDialog* wait = _wait_dialog) {
        // Possibly inside its own "canceled": it goes later, with its timer
        // stopped so that it cannot show itself again meanwhile.
        wait->disconnect(this);
        wait->reset();
        wait->hide();
        wait->deleteLater();
    }
    Q_EMIT finished(sent);
    if (done)
        done(sent);
}

bool open_order_flow(QWidget* from, std::function<void(bool sent)> done)
{
    QWidget* window = from ? from->window() : nullptr;
    auto* flow = window ? window->findChild<OrderFlow*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    if (!flow)
        return false;
    flow->open(std::move(done));
    return true;
}

} // namespace ui
