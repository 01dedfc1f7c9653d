#pragma once

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTimer>

#include <functional>

// Acts on a real modal dialog of type T once it is up (inside its own event
// loop): start it right before the call that runs the dialog. A dialog still
// open a second after `act` did not take the action: it is closed and
// `*stuck` is set, so that the test fails instead of hanging.
template <class T> void when_modal_shows(std::function<void(T*)> act, bool* stuck)
{
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, act, stuck] {
        auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        timer->stop();
        timer->deleteLater();
        act(dialog);
        QPointer<T> guard(dialog);
        QTimer::singleShot(1000, [guard, stuck] {
            if (guard && guard->isVisible()) {
                *stuck = true;
                guard->done(QDialog::Rejected);
            }
        });
    });
    timer->start();
}
