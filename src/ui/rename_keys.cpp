/*
 * Decides in three passes which rename action a key press means and stops at the first pass that
 * matches. physical_keys_for supplies the native codes that action_for compares in the second
 * pass; both work from their arguments alone and keep no state between calls.
 */
#include "ui/rename_keys.h"

namespace ui::rename_keys {

std::optional<PhysicalKeys> physical_keys_for(const QString& platform)
{
    // X11 and Wayland report XKB keycodes: the evdev code + 8 (KEY_Z 44,
    // KEY_X 45, KEY_Q 16, KEY_O 24).
    if (platform == QStringLiteral("xcb") || platform.startsWith(QStringLiteral("wayland")))
        return PhysicalKeys{52, 53, 24, 32, false};
    if (platform == QStringLiteral("windows"))
        return PhysicalKeys{44, 45, 16, 24, false};
    // kVK_ANSI_Z, kVK_ANSI_X, kVK_ANSI_Q, kVK_ANSI_O.
    if (platform == QStringLiteral("cocoa"))
        return PhysicalKeys{0x06, 0x07, 0x0C, 0x1F, true};
    return std::nullopt;
}

Action action_for(int key, quint32 native_scan, quint32 native_virtual, const QString& text, const QString& platform)
{
    // The key printed on the keycap first, then its place, then the letter.
    switch (key) {
    case Qt::Key_Space:
        return Action::Cover;
    case Qt::Key_Z:
        return Action::Spread;
    case Qt::Key_X:
        return Action::Undo;
    case Qt::Key_Q:
        return Action::General;
    case Qt::Key_O:
        return Action::Duplicate;
    default:
        break;
    }
    if (const std::optional<PhysicalKeys> keys = physical_keys_for(platform)) {
        const quint32 code = keys->virtual_key ? native_virtual : native_scan;
        // Zero stands for an absent native code, so the press goes on to the typed letter. Under a
        // Cyrillic layout on xcb the Z key reports scan code 52, which equals keys->z and gives
        // Spread although the Qt key is not Key_Z.
        if (code != 0) {
            if (code == keys->z)
                return Action::Spread;
            if (code == keys->x)
                return Action::Undo;
            if (code == keys->q)
                return Action::General;
            if (code == keys->o)
                return Action::Duplicate;
        }
    }
    // Lowering the text makes Shift and Caps Lock irrelevant: "Я" is matched as "я".
    const QString letter = text.toLower();
    if (letter == QStringLiteral("z") || letter == QStringLiteral("я"))
        return Action::Spread;
    if (letter == QStringLiteral("x") || letter == QStringLiteral("ч"))
        return Action::Undo;
    if (letter == QStringLiteral("q") || letter == QStringLiteral("й"))
        return Action::General;
    if (letter == QStringLiteral("o") || letter == QStringLiteral("щ"))
        return Action::Duplicate;
    return Action::None;
}

} // namespace ui::rename_keys
