/*
 * Holds back a tab's step until the price list prices its batch, fetching the list first when none
 * is held. when_priced() either decides at once or parks the step and its refusal under a
 * cancellable dialog; the end of the load, good or bad, takes both out and hands them to
 * _decide(). A load returns no list itself, so success is read from the verdict.
 */
#include "ui/price_wait.h"

#include <utility>

#include <QProgressDialog>
#include <QWidget>

#include "core/http.h"
#include "core/log.h"
#include "core/text_convert.h"
#include "ui/guard.h"
#include "ui/lab_answer_text.h"
#include "ui/prompt.h"

namespace ui {

const QString PriceWait::MISSING_TITLE = QStringLiteral("Цены не загружены");

PriceWait::PriceWait(QWidget* tab, std::function<Load()> load, std::function<Verdict()> verdict, QString missing)
    : QObject(tab), _tab(tab), _load(std::move(load)), _verdict(std::move(verdict)), _missing(std::move(missing))
{}

void PriceWait::load()
{
    // One load at a time: presses while the server stalls pile up nothing.
    if (_loading)
        return;
    // The provider is called on the interface thread and the job keeps its own copy of the
    // function, so the network thread touches no member of this object.
    const Load load = _load ? _load() : Load();
    if (!load)
        return;
    _job = jobs::run(
        this, jobs::Pool::network,
        [load](const jobs::Context& ctx) {
            load(&ctx.cancel_flag());
            // Why a list may be missing that the connection does not explain.
            return core::http::unreadable_extra_ca_text();
        },
        [this](jobs::Result<std::string> result) {
            _loading = false;
            _trust_problem.clear();
            if (!result.ok())
                core::log_line("prices", "price list not loaded: " + core::to_utf8(result.error_text()));
            else
                _trust_problem = core::to_qstring(result.value());
            // Both are taken out and the dialog closed before the step runs, so the step may call
            // when_priced() again and wait anew.
            std::function<void()> step = std::exchange(_waiting, {});
            std::function<void()> refused = std::exchange(_refused, {});
            _step.close();
            Q_EMIT loaded();
            if (step)
                guarded_box(_tab, "prices", QStringLiteral("Ошибка"), [&] { _decide(step, refused); });
        });
    _loading = true;
}

void PriceWait::when_priced(std::function<void()> step, std::function<void()> refused)
{
    if (_step.is_open())
        return;
    if (_verdict().listed)
        return _decide(step, refused);
    load();
    // With no load running after load(), there is nothing to fetch with, and waiting would never
    // end; the verdict decides now.
    if (!_loading)
        return _decide(step, refused);
    _waiting = std::move(step);
    _refused = std::move(refused);
    _step.open(_tab, QStringLiteral("Загрузка цен..."), QStringLiteral("Цены"), 0, QStringLiteral("Отмена"));
    connect(_step.dialog(), &QProgressDialog::canceled, this, [this] {
        // The load goes on for the list; the step is not taken.
        _waiting = {};
        // The parked step is gone by now, so the result handler will only clear the loading state
        // and emit loaded().
        _step.close();
        if (std::function<void()> refuse = std::exchange(_refused, {}))
            guarded_box(_tab, "prices", QStringLiteral("Ошибка"), refuse);
    });
}

void PriceWait::_decide(const std::function<void()>& step, const std::function<void()>& refused)
{
    const Verdict verdict = _verdict();
    if (verdict.priced()) {
        step();
        return;
    }
    if (verdict.listed)
        prompt::warning(_tab, QStringLiteral("Нет цены"), verdict.unpriced);
    else
        prompt::warning(_tab, MISSING_TITLE, _missing_text(verdict.failure));
    if (refused)
        refused();
}

QString PriceWait::_missing_text(const core::LabAnswerFailure& failure) const
{
    QString why = lab_answer_text(failure, QStringLiteral("Попробуйте ещё раз позже."));
    if (why.isEmpty())
        why = _trust_problem;
    if (why.isEmpty())
        return _missing;
    // Only the first paragraph survives when a reason is known: "No list.\n\nCheck the network."
    // with the reason "Busy." gives "No list.\n\nBusy.". A text without a blank line is kept whole
    // and the reason appended.
    const qsizetype cut = _missing.indexOf(QStringLiteral("\n\n"));
    return (cut < 0 ? _missing : _missing.left(cut)) + QStringLiteral("\n\n") + why;
}

} // namespace ui
