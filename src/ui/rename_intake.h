#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <vector>

#include <QString>

#include "core/order_folder.h"
#include "ui/jobs.h"
#include "ui/step_dialog.h"

class QObject;
class QWidget;

// The pieces of the photobook tab's intake and preparing that run off the
// interface thread: copying the photographer's photos into the working
// folder (a step's jobs report to a StepDialog, ui/step_dialog.h). The tab's own intake and
// preparing steps (RenameTab::_on_open_folder, _prepare_folder) are defined in
// rename_intake.cpp beside them. Interface thread only.
namespace ui::intake {

// The tabs name the step dialog of their intake steps from here too.
using StepDialog = ui::StepDialog;

// What the first job of an intake leaves: the emptied working folder and the
// chosen photos to copy into it (photo files only, every name once).
struct IntakePlan {
    std::filesystem::path target;
    std::vector<std::filesystem::path> to_copy;
};

// What preparing measures before anything changes: the photos of the batch,
// their size, the order size check, and whether the working folder must be
// filled from them first.
struct PrepareBatch {
    std::vector<std::filesystem::path> files;
    std::uint64_t size = 0;
    core::order_folder::SizeCheck check;
    bool refill = false;
};

// Copies the photos (distinct names) into `target` on the disk pool, a few at
// a time. `on_copied(copied so far)` and then, once every copy has ended,
// `done(first failure or null)` run on the receiver's thread; `done` runs
// at once when there is nothing to copy. A failure stops the copies not yet
// begun; the copies made stay. Returns the jobs, for cancelling.
std::vector<jobs::Job> copy_photos(QObject* receiver, const std::vector<std::filesystem::path>& files,
                                   const std::filesystem::path& target, std::function<void(int copied)> on_copied,
                                   std::function<void(std::exception_ptr failure)> done);

} // namespace ui::intake
