#pragma once

#include <functional>

#include <QObject>
#include <QString>

#include "core/lab_answer.h"
#include "core/stop_flag.h"
#include "ui/jobs.h"
#include "ui/step_dialog.h"

class QWidget;

namespace ui {

// What a tab's batch needs of the photo and canvas price list before it goes
// to the order: the list is fetched on a network job, one load at a time; a
// step that needs it while no list is held waits for a load under a step
// dialog of its own and goes on once the list prices the batch. A list that
// is held but lacks a price is not fetched again: the box names what the lab
// does not price. Owned by its tab (the parent); interface thread only.
class PriceWait final : public QObject {
    Q_OBJECT

public:
    // What the list held now says of the tab's batch.
    struct Verdict {
        bool listed = false;            // a list is held
        QString unpriced;               // the box text naming what it does not price; empty when everything is priced
        core::LabAnswerFailure failure; // when none is held: why the last load brought none (none: not known)
        bool priced() const { return listed && unpriced.isEmpty(); }
    };
    using Load = std::function<void(core::StopFlag stop)>;

    // `load` fetches the list afresh into core::photo_prices (empty: nothing
    // is fetched); `verdict` looks at the list held now; `missing` is the text
    // of the box when no list could be had: a paragraph saying so, then the
    // one that blames the connection, which gives way to what the lab
    // answered, or else to an unreadable trusted-certificate file.
    PriceWait(QWidget* tab, std::function<Load()> load, std::function<Verdict()> verdict, QString missing);

    // True from a load's start until its outcome has reached the tab (its
    // work may be over already).
    bool loading() const { return _loading; }
    // Starts a load unless one runs.
    void load();
    // Runs `step` at once when the list prices the batch; when it lacks a
    // price says so; when no list is held waits (under the step dialog) for
    // the running load, or a new one, and decides again once it has ended,
    // "Цены не загружены" when it brought none. Nothing while a step waits.
    // `refused` (when given) runs after a refusal's box or a cancelled wait.
    void when_priced(std::function<void()> step, std::function<void()> refused = {});
    bool waiting() const { return _step.is_open(); }

    // The title of the box of a missing list.
    static const QString MISSING_TITLE;

Q_SIGNALS:
    // A load has ended, whether it brought a list or not.
    void loaded();

private:
    void _decide(const std::function<void()>& step, const std::function<void()>& refused);
    QString _missing_text(const core::LabAnswerFailure& failure) const;

    QWidget* _tab;
    std::function<Load()> _load;
    std::function<Verdict()> _verdict;
    QString _missing;
    QString _trust_problem; // an unreadable trusted-certificate file, named by the last load
    jobs::Job _job;
    bool _loading = false; // a load started whose outcome has not arrived
    StepDialog _step;
    std::function<void()> _waiting; // the step that waits for the running load
    std::function<void()> _refused; // and its refusal
};

} // namespace ui
