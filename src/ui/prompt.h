#pragma once

#include <functional>
#include <optional>

#include <QMessageBox>
#include <QString>
#include <QStringList>

class QWidget;

// The one way the program asks or tells the user something in a modal box or
// opens a file dialog. Boxes show plain text only (file names and server texts
// are never read as markup); a long text shows its first lines and keeps the
// whole under the box's details, so the box fits the screen. Tests install a script that answers instead of
// the user; without one, real dialogs open. Interface thread only.
namespace ui::prompt {

enum class Kind { Information, Warning, Critical, Question };

struct BoxRequest {
    Kind kind = Kind::Information;
    QString title;
    QString text;
    QString informative;
    QStringList buttons; // the labels offered, in order
    int default_index = 0;
    // The button that Esc and closing the window press (it takes the reject
    // role); -1 leaves it to QMessageBox (a lone button is its own escape).
    int escape_index = -1;
    // The QMessageBox role of each button, in the same order; where none is
    // given a button takes ActionRole (the escape button RejectRole). The
    // roles decide where the platform puts the buttons.
    QList<QMessageBox::ButtonRole> roles;
};

enum class FileKind { ExistingDirectory, OpenFile, OpenFiles, SaveFile };

struct FileRequest {
    FileKind kind = FileKind::OpenFile;
    QString title;
    QString dir;
    QString filter;
};

// The script returns the index of the chosen button (-1: closed with Escape).
using BoxScript = std::function<int(const BoxRequest&)>;
// The script returns the chosen paths (empty: cancelled).
using FileScript = std::function<QStringList(const FileRequest&)>;

void set_box_script(BoxScript script); // empty function restores real boxes
void set_file_script(FileScript script);

// Shows a box with the given button labels; returns the index pressed, or -1
// when it was closed without a button.
int choose(QWidget* parent, const BoxRequest& request);

void information(QWidget* parent, const QString& title, const QString& text, const QString& informative = {});
void warning(QWidget* parent, const QString& title, const QString& text, const QString& informative = {});
void critical(QWidget* parent, const QString& title, const QString& text, const QString& informative = {});

// Yes/No question ("Да" with YesRole, "Нет" with NoRole); true for yes. Enter
// answers with the default: "Да", as Qt has it, unless `default_yes` is
// false (where a question must not be answered yes by accident). Esc and
// closing the box answer "Нет".
bool ask_yes_no(QWidget* parent, const QString& title, const QString& text, bool default_yes = true,
                const QString& informative = {});

QString existing_directory(QWidget* parent, const QString& title, const QString& dir);
QString open_file_name(QWidget* parent, const QString& title, const QString& dir, const QString& filter);
QStringList open_file_names(QWidget* parent, const QString& title, const QString& dir, const QString& filter);
QString save_file_name(QWidget* parent, const QString& title, const QString& dir, const QString& filter);

// A whole number asked for in a modal input dialog (QInputDialog in integer
// mode), wide enough to show its whole title.
struct IntRequest {
    QString title;
    QString label;
    int value = 0;
    int minimum = 0;
    int maximum = 99;
    int step = 1;
};
// The script returns the number entered, or nothing for a cancelled dialog.
using IntScript = std::function<std::optional<int>(const IntRequest&)>;
void set_int_script(IntScript script); // empty function restores the real dialog
// The number entered (within minimum..maximum), or nothing when cancelled.
std::optional<int> get_int(QWidget* parent, const IntRequest& request);

} // namespace ui::prompt
