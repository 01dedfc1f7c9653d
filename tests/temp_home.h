#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <filesystem>

#include "core/paths.h"

// A private home folder for one test: a fresh temporary folder that HOME
// points to while the object lives. The previous HOME (or its absence) comes
// back on destruction, before the folder is removed. Typical use is a
// std::unique_ptr<TempHome> made in init() and reset in cleanup().
class TempHome {
public:
    TempHome() : _had_home(qEnvironmentVariableIsSet("HOME")), _old_home(qgetenv("HOME"))
    {
        qputenv("HOME", _dir.path().toUtf8());
    }
    // The folder made inside `parent` (a test whose many small writes each
    // wait for the disk may pass a memory-backed one).
    explicit TempHome(const QString& parent)
        : _dir(parent + QStringLiteral("/home-XXXXXX")), _had_home(qEnvironmentVariableIsSet("HOME")),
          _old_home(qgetenv("HOME"))
    {
        qputenv("HOME", _dir.path().toUtf8());
    }
    ~TempHome()
    {
        if (_had_home)
            qputenv("HOME", _old_home);
        else
            qunsetenv("HOME");
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    // The folder HOME points to.
    std::filesystem::path path() const { return std::filesystem::path(_dir.path().toStdString()); }
    QString qpath() const { return _dir.path(); }

    // The program's data folder under the current HOME (not created).
    static std::filesystem::path data_dir() { return core::paths::get_app_data_dir(); }

private:
    QTemporaryDir _dir;
    bool _had_home;
    QByteArray _old_home;
};
