#pragma once

#include <functional>

#include <QString>

#include "core/json_io.h"
#include "ui/jobs.h"

class QWidget;

// The interface side of the update check: the menu's check, which only
// informs, and the install flow with its progress window. Interface thread
// only; the network work of both runs as background jobs.
namespace ui {

// Starts asking the lab server for a newer version and returns at once; when
// the answer is in, a box over `parent` tells the user: no update, a newer
// version, or that the check failed and why. One check per parent at a time:
// while one runs, a further call starts nothing and returns false. When
// `parent` goes or has been closed before the answer, the check is stopped or
// its answer dropped: no box appears.
bool run_manual_update_check(QWidget* parent = nullptr);

// The end of an install flow: true when the install step returned (on
// success it ends the process before), false when the download failed or the
// install step refused (the box has been shown); an error of another kind
// that the install step threw comes as the result's error.
using InstallDone = std::function<void(jobs::Result<bool>)>;

// Downloads, verifies and installs the update `info` under a progress window
// and returns at once. The download is a background job that the window
// follows; once it is in, the install step runs on the interface thread and
// `done` (optional) gets the outcome. Boxes go over `parent`.
void _show_progress_and_apply(const core::Json& info, QWidget* parent = nullptr, InstallDone done = {});

} // namespace ui
