#pragma once

#include <QPointer>
#include <QString>

class QProgressBar;
class QProgressDialog;
class QWidget;

namespace ui {

// The window-modal progress dialog of one step whose work runs as jobs
// (intake, preparing, finishing, thumbnails, a publication, a media upload):
// shown at once, so the window takes no input while the step's jobs run; a
// cancel button only when `cancel_text` is given (its press emits
// QProgressDialog::canceled of dialog()). Esc and the window's close do what
// that button does, and nothing without one: the dialog of running work is
// never dismissed while its step goes on. The bar is moved directly, because
// QProgressDialog::setValue runs the event loop for a modal dialog. The
// dialog is a child of `parent` and goes with it. Interface thread only.
//
// The one progress dialog of the work tabs: each holds one StepDialog per
// step that may be open (or makes one for a step and keeps it alive in the
// step's continuation), opens it when the step starts and closes it when the
// step's last job has reported.
class StepDialog final {
public:
    // Opens a new dialog; one still open is closed first. `maximum` 0 gives a busy bar.
    void open(QWidget* parent, const QString& label, const QString& title, int maximum,
              const QString& cancel_text = {});
    void set_label(const QString& label);
    void set_maximum(int maximum);
    void set_value(int value); // clamped to the range
    int value() const;
    int maximum() const;
    // A step asked to stop: `label` over a busy bar, the dialog shown again
    // (its cancel button hides it) so the window stays blocked until the
    // step's work has ended and closes it. Nothing when none is open.
    void show_stopping(const QString& label);
    // Hides the dialog and deletes it later; nothing when none is open.
    void close();
    bool is_open() const;
    QProgressDialog* dialog() const;

private:
    QPointer<QProgressDialog> _dialog;
    QPointer<QProgressBar> _bar;
};

} // namespace ui
