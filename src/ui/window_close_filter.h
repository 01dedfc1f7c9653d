#pragma once

#include <cstdint>
#include <functional>

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWidget>

class QWindow;

// The window manager's close of a window that a modal dialog blocks (the
// title bar's ✕, a close shortcut, a close from the task bar) never reaches
// the window: Qt drops it before any event is sent. BlockedCloseFilter sees
// the platform's close request first and hands it to the window's own
// handler, which may take it (stop the running step and close once it has
// ended). Interface thread only.
namespace ui {

// The fields of an X11 ClientMessage event (32 bytes on the wire) that a
// close request is told by.
struct X11ClientMessage {
    std::uint8_t response_type = 0; // 33, with the "sent by a client" bit 0x80 when the window manager sent it
    std::uint8_t format = 0;        // 32 for WM_PROTOCOLS
    std::uint16_t sequence = 0;
    std::uint32_t window = 0;
    std::uint32_t type = 0; // the message's atom: WM_PROTOCOLS
    std::uint32_t data32[5] = {};
};
static_assert(sizeof(X11ClientMessage) == 32);

// True when `event` (an X11 event of 32 bytes) is the window manager's close
// request for `window`: a ClientMessage of format 32 whose type is
// `wm_protocols` and whose first value is `wm_delete_window`. A ping and
// other messages, and events for other windows, are not.
bool is_x11_close_request(const void* event, std::uint32_t window, std::uint32_t wm_protocols,
                          std::uint32_t wm_delete_window);

// True when a visible modal window other than `window` blocks it: an
// application-modal one, or a window-modal one whose parent chain reaches it.
bool blocked_by_modal(const QWindow* window);

// Installed for one top-level window for its life. A close request of the
// platform for it while a modal window blocks it is handed to `on_close`
// (which returns true when it took the close: the request then goes no
// further); everything else goes on as before. Only the X11 platform (xcb)
// tells its close requests this way; elsewhere the filter does nothing.
class BlockedCloseFilter final : public QAbstractNativeEventFilter {
public:
    BlockedCloseFilter(QWidget* window, std::function<bool()> on_close);
    ~BlockedCloseFilter() override;
    Q_DISABLE_COPY_MOVE(BlockedCloseFilter)

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

private:
    // The two atoms, asked of the display server at the first client message
    // for the window; false when they cannot be had.
    bool _atoms_known();

    QPointer<QWidget> _window;
    std::function<bool()> _on_close;
    bool _atoms_asked = false;
    std::uint32_t _wm_protocols = 0;
    std::uint32_t _wm_delete_window = 0;
};

} // namespace ui
