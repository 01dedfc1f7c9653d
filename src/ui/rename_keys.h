#pragma once

#include <optional>

#include <QString>
#include <QtGlobal>

namespace ui {

// Which rename action a key press asks for, whatever the keyboard layout.
// Space is the cover key everywhere; modifiers are not looked at. For the
// letter keys the Qt key comes first, so the key printed Z, X, Q or O
// acts whatever Latin layout puts it where (QWERTZ, AZERTY, Dvorak). Then the
// key's place on the keyboard decides, so the same keys act under a layout
// without those letters (Cyrillic): a platform reports the place in its own
// codes, X11 and Wayland keycodes (evdev + 8) in nativeScanCode, Windows set-1
// scan codes in nativeScanCode, macOS virtual key codes (kVK_ANSI_*) in
// nativeVirtualKey. Last the typed letter decides (Latin, or the Russian
// letter on the same key), for platforms without native codes.
namespace rename_keys {

enum class Action { None, Cover, Spread, General, Duplicate, Undo };

// Native codes of the Z, X, Q and O keys on one platform.
struct PhysicalKeys {
    quint32 z = 0;
    quint32 x = 0;
    quint32 q = 0;
    quint32 o = 0;
    bool virtual_key = false; // read nativeVirtualKey instead of nativeScanCode
};

// The codes for a Qt platform name ("xcb", "wayland...", "cocoa", "windows");
// nothing for platforms without native key codes.
std::optional<PhysicalKeys> physical_keys_for(const QString& platform);

// What a key press asks for. `native_scan` and `native_virtual` are the event's
// native codes (0 when absent), `text` its typed text.
Action action_for(int key, quint32 native_scan, quint32 native_virtual, const QString& text, const QString& platform);

} // namespace rename_keys

} // namespace ui
