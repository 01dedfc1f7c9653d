/*
 * Checks two questions about closing a window: whether a raw X11 event is a close request for a
 * given window, and whether a modal window currently blocks that window. The first check is
 * table-driven: the _data slot stores messages as raw bytes, and the test slot runs once per row
 * and hands those bytes to ui::is_x11_close_request. The second shows real widgets and dialogs, so
 * it needs a platform that exposes windows, and it hides one dialog before showing the next so
 * that their effects do not mix.
 */
#include <QtTest>

#include <QDialog>
#include <QWidget>
#include <QWindow>

#include <cstring>

#include "ui/window_close_filter.h"

using ui::X11ClientMessage;

namespace {

constexpr std::uint32_t WINDOW = 0x2a00007;
constexpr std::uint32_t WM_PROTOCOLS = 301;
constexpr std::uint32_t WM_DELETE_WINDOW = 302;
constexpr std::uint32_t NET_WM_PING = 303;

// A close request for WINDOW as a window manager sends it.
X11ClientMessage close_request()
{
    X11ClientMessage message;
    // 33 is the X11 ClientMessage code and the top bit marks an event sent by a client, so the
    // field holds 161. The two have to be separated before the code can be compared.
    message.response_type = 33 | 0x80;
    // Format 32 makes the payload a row of 32-bit words, which is what lets data32[0] carry the
    // protocol atom.
    message.format = 32;
    message.window = WINDOW;
    message.type = WM_PROTOCOLS;
    message.data32[0] = WM_DELETE_WINDOW;
    message.data32[1] = 12345; // the time stamp
    return message;
}

} // namespace

// Which platform events are a close request of the window, and when a
// modal window blocks it.
class TestWindowCloseFilter final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void a_close_request_is_told_from_other_client_messages_data()
    {
        QTest::addColumn<QByteArray>("event");
        QTest::addColumn<bool>("close");
        // Copies the message's bytes into the row, so the row does not depend on the local
        // variable. Each variant below alters one field of the valid request, so a failing row
        // points at the check of that field.
        auto row = [](const char* name, X11ClientMessage message, bool close) {
            QTest::newRow(name) << QByteArray(reinterpret_cast<const char*>(&message), sizeof message) << close;
        };
        row("the window manager's close", close_request(), true);
        X11ClientMessage own = close_request();
        own.response_type = 33;
        row("a close sent without the client bit", own, true);
        X11ClientMessage ping = close_request();
        ping.data32[0] = NET_WM_PING;
        row("a ping of the window manager", ping, false);
        X11ClientMessage other_window = close_request();
        other_window.window = WINDOW + 1;
        row("a close of another window", other_window, false);
        X11ClientMessage other_type = close_request();
        other_type.type = WM_PROTOCOLS + 7;
        row("another kind of client message", other_type, false);
        X11ClientMessage bytes = close_request();
        bytes.format = 8;
        row("a message of bytes", bytes, false);
        X11ClientMessage key = close_request();
        key.response_type = 2; // a key press
        row("not a client message", key, false);
    }
    void a_close_request_is_told_from_other_client_messages()
    {
        QFETCH(QByteArray, event);
        QFETCH(bool, close);
        QCOMPARE(ui::is_x11_close_request(event.constData(), WINDOW, WM_PROTOCOLS, WM_DELETE_WINDOW), close);
        // Atoms not known (the display server gave none): never a close.
        QVERIFY(!ui::is_x11_close_request(event.constData(), WINDOW, 0, 0));
    }

    void a_window_is_blocked_only_by_a_modal_window_over_it()
    {
        QWidget window;
        window.show();
        QWidget other;
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!ui::blocked_by_modal(window.windowHandle()));

        // A parent alone does not block: a QDialog opened with show() stays non-modal unless a
        // modality is set.
        QDialog plain(&window);
        plain.show();
        QVERIFY(!ui::blocked_by_modal(window.windowHandle()));
        plain.hide();

        QDialog step(&window);
        // Set before show(), because Qt does not apply a new modality to a window that is already
        // visible.
        step.setWindowModality(Qt::WindowModal);
        step.show();
        QVERIFY(ui::blocked_by_modal(window.windowHandle()));
        QVERIFY(!ui::blocked_by_modal(other.windowHandle())); // a step of another window
        QVERIFY(!ui::blocked_by_modal(step.windowHandle()));  // the dialog itself
        step.hide();
        QVERIFY(!ui::blocked_by_modal(window.windowHandle()));

        // The parent is the other window, yet the first one must be blocked: application modality
        // reaches beyond the dialog's own parents.
        QDialog box(&other);
        box.setWindowModality(Qt::ApplicationModal);
        box.show();
        QVERIFY(ui::blocked_by_modal(window.windowHandle()));
        box.hide();
        QVERIFY(!ui::blocked_by_modal(window.windowHandle()));
    }
};

QTEST_MAIN(TestWindowCloseFilter)
#include "test_window_close_filter.moc"
