#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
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

// Does to a message box what `action` names: "return", "enter", "escape",
// "close" (the window's close button) or "click <label>".
inline void act_on_box(QMessageBox* box, const QString& action)
{
    if (action == "return") {
        QTest::keyClick(box, Qt::Key_Return);
    } else if (action == "enter") {
        QTest::keyClick(box, Qt::Key_Enter);
    } else if (action == "escape") {
        QTest::keyClick(box, Qt::Key_Escape);
    } else if (action == "close") {
        box->close();
    } else {
        for (QAbstractButton* b : box->buttons())
            if (b->text() == action.mid(6))
                b->click();
    }
}
