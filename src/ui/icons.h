#pragma once

#include <filesystem>

#include <QIcon>
#include <QString>

// Line icons shipped as SVG files (assets/icons/<name>.svg) and painted, when
// asked for, in the caller's colour: every "currentColor" in the file becomes
// `color`. Nothing is cached and nothing reads the theme. Interface thread
// only (paints into a QPixmap).
namespace ui::icons {

// The shipped icon folder: get_resource_path("assets", "icons").
std::filesystem::path _get_assets_dir();

// The icon folder load_icon reads, fixed at its first use.
const std::filesystem::path& ASSETS_ICONS();

// A `size` x `size` pixel icon (no device pixel ratio). A missing file gives a
// null icon silently; an unreadable or non-UTF-8 file and a drawing Qt cannot
// render give a null icon and an "[ICONS] ..." line on standard output.
QIcon load_icon(const QString& name, int size = 18, const QString& color = QStringLiteral("#e0e0e0"));

// The photobook tab's floating buttons; a new icon on every call.
QIcon icon_edit_white();  // "edit-3", 18, #ffffff
QIcon icon_check_white(); // "check-circle", 18, #ffffff
QIcon icon_send_white();  // "send", 18, #ffffff
QIcon icon_rotate_dim();  // "rotate-ccw", 18, #999999

namespace detail {

// load_icon reading from `dir` instead of the shipped folder (tests).
QIcon load_icon_from(const std::filesystem::path& dir, const QString& name, int size, const QString& color);

} // namespace detail

} // namespace ui::icons
