#pragma once

#include "core/json_io.h"

class QApplication;
class QWidget;

// The interface side of the update check: the menu's check, which only
// informs, and the install flow with its progress window. Interface thread
// only; both block it for their network work.
namespace ui {

// Asks the lab server for a newer version and tells the user in a box: no
// update, a newer version, or that the check failed and why.
void run_manual_update_check(QWidget* parent = nullptr);

// Downloads, verifies and installs the update `info` under a progress window.
// False when the download failed or the install step refused; on success the
// install step ends the process.
bool _show_progress_and_apply(QApplication* app, const core::Json& info, QWidget* parent = nullptr);

}  // namespace ui
