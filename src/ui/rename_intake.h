#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <vector>

#include <QPointer>
#include <QString>

#include "core/order_folder.h"
#include "ui/jobs.h"

class QObject;
class QProgressBar;
class QProgressDialog;
class QWidget;

// The pieces of the photobook tab's intake and preparing that run off the
// interface thread: the progress dialog a step's jobs report to, and copying
// the photographer's photos into the working folder. The tab's own intake and
// preparing steps (RenameTab::_on_open_folder, _prepare_folder) are defined in
// rename_intake.cpp beside them. Interface thread only.
namespace ui::intake {

// The window-modal progress dialog of one step (intake, preparing,
// finishing): shown at once, so the window takes no input while the step's
// jobs run; a cancel button only when `cancel_text` is given (its press emits
// QProgressDialog::canceled of dialog()). The bar is moved directly, because
// QProgressDialog::setValue runs the event loop for a modal dialog. The
// dialog is a child of the tab and goes with it.
class StepDialog final {
public:
    void open(QWidget* parent, const QString& label, const QString& title, int maximum,
              const QString& cancel_text = {});
    void set_label(const QString& label);
    void set_maximum(int maximum);
    void set_value(int value); // clamped to the range
    int value() const;
    int maximum() const;
    void close();
    bool is_open() const;
    QProgressDialog* dialog() const;

private:
    QPointer<QProgressDialog> _dialog;
    QPointer<QProgressBar> _bar;
};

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
