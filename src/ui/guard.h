#pragma once

#include <exception>
#include <string>
#include <utility>

#include <QApplication>
#include <QString>

class QWidget;

// Keeps exceptions out of the Qt event loop. Every slot, lambda connected to a
// signal and event handler that can reach code which throws runs its body
// through guarded(); GuardedApplication is the last line for anything missed.
namespace ui {

// Logs "[tag] <what>" on the error stream; when `parent_for_box` is given (or
// `show_box` is true), also shows a critical box with `title` and the text.
void report_exception(const char* tag, const std::exception_ptr& error, QWidget* parent_for_box = nullptr,
                      const QString& title = {}, bool show_box = false);

// The exception's message as the user sees it (UTF-8 what(), or a generic
// Russian text for non-standard exceptions).
QString exception_text(const std::exception_ptr& error);

// Runs `body`; an exception is logged and swallowed. Returns false when one
// was caught.
template <class F> bool guarded(const char* tag, F&& body)
{
    try {
        std::forward<F>(body)();
        return true;
    } catch (...) {
        report_exception(tag, std::current_exception());
        return false;
    }
}

// Same, and shows the error to the user in a critical box titled `title`.
template <class F> bool guarded_box(QWidget* parent, const char* tag, const QString& title, F&& body)
{
    try {
        std::forward<F>(body)();
        return true;
    } catch (...) {
        report_exception(tag, std::current_exception(), parent, title, true);
        return false;
    }
}

// QApplication that catches what escapes an event handler, logs it and goes on.
class GuardedApplication final : public QApplication {
public:
    GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace ui
