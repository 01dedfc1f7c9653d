#pragma once

#include <atomic>

#include <QString>
#include <QThread>

#include "core/json_io.h"

class QApplication;
class QWidget;

// The interface side of the update check: the menu's check, which only
// informs, and the install flow with its progress window. Interface thread
// only; the network work of both runs on threads of their own.
namespace ui {

// One update check against the lab server on a thread of its own. Emits
// exactly one of its two signals (queued to the receiver) and ends, or none
// once asked to stop. Has no parent: it deletes itself once its thread has
// finished, so it is never destroyed while running.
class UpdateCheckWorker final : public QThread {
    Q_OBJECT

public:
    UpdateCheckWorker();
    void request_stop() { _stop.store(true); }

Q_SIGNALS:
    // The server's whole answer when it offers a newer version, else null.
    void finished_ok(const core::Json& update_info);
    void finished_err(const QString& reason);

protected:
    void run() override;

private:
    std::atomic<bool> _stop{false};
};

// Starts asking the lab server for a newer version and returns at once; when
// the answer is in, a box over `parent` tells the user: no update, a newer
// version, or that the check failed and why. One check per parent at a time:
// while one runs, a further call starts nothing and returns false. When
// `parent` goes or has been closed before the answer, the check is stopped or
// its answer dropped: no box appears.
bool run_manual_update_check(QWidget* parent = nullptr);

// Downloads, verifies and installs the update `info` under a progress window.
// The download runs on a thread of its own while this call keeps the
// interface going and returns when it is over. False when the download
// failed or the install step refused; on success the install step ends the
// process.
bool _show_progress_and_apply(QApplication* app, const core::Json& info, QWidget* parent = nullptr);

} // namespace ui
