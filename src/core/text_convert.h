#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <QString>

#include "core/file_ops.h"

// Text and paths where the program's own types meet Qt's. Core's std::string is UTF-8 and a
// path crosses as its UTF-8 form, so Cyrillic and other non-ASCII names keep
// every character both ways (a path's native narrow form would not on every
// system). Each function names the direction it converts in.
namespace core {

// UTF-8 text as a QString.
inline QString to_qstring(std::string_view utf8)
{
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// A QString as UTF-8 text.
inline std::string to_utf8(const QString& text)
{
    return text.toStdString();
}

// A path as a QString, for Qt's file classes and for the user to read.
inline QString to_qpath(const std::filesystem::path& path)
{
    return to_qstring(core::files::to_utf8(path));
}

// A QString (a path Qt gave, or one the user typed) as a path.
inline std::filesystem::path to_fs_path(const QString& text)
{
    return core::files::from_utf8(to_utf8(text));
}

} // namespace core
