/*
 * Picks a window manager's close request out of the native X11 event stream and offers it to a
 * handler while a modal window blocks the target. Events pass through increasingly costly tests:
 * event type, message kind and window, atoms, then the search for a blocking modal. An event that
 * fails a test returns false and takes Qt's normal path. The atoms are fetched once and kept in
 * the filter.
 */
#include "ui/window_close_filter.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QWindow>

#if defined(LUMIVAST_HAVE_XCB) && QT_CONFIG(xcb)
#include <xcb/xcb.h>
#define LUMIVAST_XCB_CLOSE 1
#endif

#include "core/log.h"

namespace ui {

namespace {

constexpr std::uint8_t X11_CLIENT_MESSAGE = 33;
// Masking this bit makes sent and server-generated events compare alike: 0xA1 & ~0x80 = 0x21,
// which is 33.
constexpr std::uint8_t X11_SENT_EVENT_BIT = 0x80;

#ifdef LUMIVAST_XCB_CLOSE
xcb_connection_t* x11_connection()
{
    // The offscreen platform answers for X11 too, without a connection.
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}
#endif

} // namespace

bool is_x11_close_request(const void* event, std::uint32_t window, std::uint32_t wm_protocols,
                          std::uint32_t wm_delete_window)
{
    // Zero stands for an atom that could not be had; without this test a message whose type and
    // first value are zero would match.
    if (!event || window == 0 || wm_protocols == 0 || wm_delete_window == 0)
        return false;
    X11ClientMessage message;
    // Copied, not cast, so the event's alignment does not matter; the caller must supply 32
    // readable bytes.
    std::memcpy(&message, event, sizeof message);
    return (message.response_type & ~X11_SENT_EVENT_BIT) == X11_CLIENT_MESSAGE && message.format == 32 &&
           message.window == window && message.type == wm_protocols && message.data32[0] == wm_delete_window;
}

bool blocked_by_modal(const QWindow* window)
{
    if (!window)
        return false;
    for (QWindow* other : QGuiApplication::topLevelWindows()) {
        if (other == window || !other->isVisible() || other->modality() == Qt::NonModal)
            continue;
        if (other->modality() == Qt::ApplicationModal)
            return true;
        // Walks up through nested dialogs: a window-modal box over a dialog over `window` is found
        // at the second step.
        for (const QWindow* up = other->transientParent(); up; up = up->transientParent())
            if (up == window)
                return true;
    }
    return false;
}

BlockedCloseFilter::BlockedCloseFilter(QWidget* window, std::function<bool()> on_close)
    : _window(window), _on_close(std::move(on_close))
{
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installNativeEventFilter(this);
}

BlockedCloseFilter::~BlockedCloseFilter()
{
    // The application may already be gone when the filter is destroyed.
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeNativeEventFilter(this);
}

bool BlockedCloseFilter::_atoms_known()
{
#ifdef LUMIVAST_XCB_CLOSE
    if (_atoms_asked)
        return _wm_protocols != 0 && _wm_delete_window != 0;
    // Set before asking, so a failure is remembered too: the atoms stay 0 and later calls return
    // false without another round trip or log line.
    _atoms_asked = true;
    xcb_connection_t* connection = x11_connection();
    if (!connection)
        return false;
    // Both asked at once, then both answers read: one round trip.
    auto ask = [connection](const char* name) {
        // The 1 means "only if it exists": the server answers 0 for an unknown name and creates no
        // atom.
        return xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name);
    };
    const xcb_intern_atom_cookie_t protocols = ask("WM_PROTOCOLS");
    const xcb_intern_atom_cookie_t delete_window = ask("WM_DELETE_WINDOW");
    auto answer = [connection](xcb_intern_atom_cookie_t cookie) -> std::uint32_t {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
        if (!reply)
            return 0;
        const std::uint32_t atom = reply->atom;
        // xcb hands over a malloc'ed reply that the caller must free.
        std::free(reply);
        return atom;
    };
    _wm_protocols = answer(protocols);
    _wm_delete_window = answer(delete_window);
    if (_wm_protocols == 0 || _wm_delete_window == 0)
        core::log_line("window", "close requests not recognised: the display server gave no atoms");
    return _wm_protocols != 0 && _wm_delete_window != 0;
#else
    return false;
#endif
}

bool BlockedCloseFilter::nativeEventFilter(const QByteArray& type, void* message, qintptr* result)
{
    (void)result;
    if (!_window || !_on_close || !message || type != QByteArrayLiteral("xcb_generic_event_t"))
        return false;
    QWindow* handle = _window->windowHandle();
    if (!handle)
        return false;
    // Only a client message for this window is looked at more closely.
    X11ClientMessage event;
    std::memcpy(&event, message, sizeof event);
    const auto window = static_cast<std::uint32_t>(handle->winId());
    if ((event.response_type & ~X11_SENT_EVENT_BIT) != X11_CLIENT_MESSAGE || event.window != window)
        return false;
    if (!_atoms_known() || !is_x11_close_request(message, window, _wm_protocols, _wm_delete_window))
        return false;
    if (!blocked_by_modal(handle))
        return false; // Qt delivers it as a close event
    // True drops the event before Qt sees it; false leaves it to Qt.
    return _on_close();
}

} // namespace ui
