/*
 * Shows the progress of one running step through two guarded pointers, `_dialog` and `_bar`.
 * open() builds the dialog and its bar and sets both pointers last; setters and getters test them
 * first, so they do nothing or give 0 when no dialog is up. The pointers become null in close()
 * and also when the parent deletes the dialog. show_stopping() leaves the dialog open, so the step
 * must still call close().
 */
#include "ui/step_dialog.h"

#include <algorithm>

#include <QCloseEvent>
#include <QProgressBar>
#include <QProgressDialog>

namespace ui {

namespace {

// Esc and the window's close stand for the cancel button: with one they
// cancel the step as its press does, without one they do nothing, so the
// dialog of running work stays up until its step closes it.
class StepProgressDialog final : public QProgressDialog {
public:
    StepProgressDialog(const QString& label, const QString& cancel_text, int maximum, QWidget* parent)
        : QProgressDialog(label, cancel_text, 0, maximum, parent), _cancellable(!cancel_text.isEmpty())
    {}

    void reject() override
    {
        if (_cancellable)
            Q_EMIT canceled();
    }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        event->ignore();
        reject();
    }

private:
    bool _cancellable;
};

} // namespace

void StepDialog::open(QWidget* parent, const QString& label, const QString& title, int maximum,
                      const QString& cancel_text)
{
    close();
    auto* dialog = new StepProgressDialog(label, cancel_text, std::max(0, maximum), parent);
    auto* bar = new QProgressBar(dialog);
    bar->setRange(0, std::max(0, maximum));
    bar->setValue(0);
    dialog->setBar(bar);
    // A cancel text that is empty but not null would still get a blank button from the
    // constructor, so the button is taken away here.
    if (cancel_text.isEmpty())
        dialog->setCancelButton(nullptr);
    dialog->setWindowTitle(title);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->setMinimumDuration(0);
    dialog->show();
    _dialog = dialog;
    _bar = bar;
}

void StepDialog::set_label(const QString& label)
{
    if (_dialog)
        _dialog->setLabelText(label);
}

void StepDialog::set_maximum(int maximum)
{
    if (_bar)
        _bar->setMaximum(std::max(0, maximum));
}

void StepDialog::set_value(int value)
{
    // The inner max keeps the upper bound from falling below the lower, as std::clamp requires. In
    // a range of 0 to 5, 9 becomes 5.
    if (_bar)
        _bar->setValue(std::clamp(value, _bar->minimum(), std::max(_bar->minimum(), _bar->maximum())));
}

bool StepDialog::is_open() const
{
    return !_dialog.isNull();
}

QProgressDialog* StepDialog::dialog() const
{
    return _dialog.data();
}

int StepDialog::value() const
{
    return _bar ? _bar->value() : 0;
}

int StepDialog::maximum() const
{
    return _bar ? _bar->maximum() : 0;
}

void StepDialog::show_stopping(const QString& label)
{
    if (!_dialog)
        return;
    set_label(label);
    set_maximum(0);
    _dialog->show();
}

void StepDialog::close()
{
    if (!_dialog)
        return;
    // Both pointers are cleared before hide(), so code run by the hiding finds nothing open.
    // deleteLater() lets a slot of the dialog's own signal call close().
    QProgressDialog* dialog = _dialog;
    _dialog = nullptr;
    _bar = nullptr;
    dialog->hide();
    dialog->deleteLater();
}

} // namespace ui
