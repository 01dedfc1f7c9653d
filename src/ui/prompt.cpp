#include "ui/prompt.h"

#include <QFileDialog>
#include <QFont>
#include <QFontMetrics>
#include <QInputDialog>
#include <QLayout>
#include <QPushButton>

namespace ui::prompt {
namespace {
// Width a title bar takes beside its text: the window icon and the buttons.
constexpr int TITLE_BAR_ALLOWANCE = 160;
// A box shows at most this much of its text (a server's whole error page
// would make it taller than the screen); the rest is under its details.
constexpr int SHOWN_LINES = 12;
constexpr int SHOWN_CHARS = 600;

// The beginning of a long text, ended by "…"; a short text as it is.
QString shown_part(const QString& text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    bool cut = lines.size() > SHOWN_LINES;
    if (cut)
        lines = lines.mid(0, SHOWN_LINES);
    QString shown = lines.join(QLatin1Char('\n'));
    if (shown.size() > SHOWN_CHARS) {
        shown.truncate(SHOWN_CHARS);
        cut = true;
    }
    return cut ? shown + QStringLiteral("…") : text;
}

BoxScript g_box_script;
FileScript g_file_script;
IntScript g_int_script;

QMessageBox::Icon icon_for(Kind kind)
{
    switch (kind) {
    case Kind::Information:
        return QMessageBox::Information;
    case Kind::Warning:
        return QMessageBox::Warning;
    case Kind::Critical:
        return QMessageBox::Critical;
    case Kind::Question:
        return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

void tell(QWidget* parent, Kind kind, const QString& title, const QString& text, const QString& informative)
{
    BoxRequest request;
    request.kind = kind;
    request.title = title;
    request.text = text;
    request.informative = informative;
    request.buttons = {QStringLiteral("OK")};
    choose(parent, request);
}

QStringList run_file(QWidget* parent, const FileRequest& request)
{
    if (g_file_script)
        return g_file_script(request);
    switch (request.kind) {
    case FileKind::ExistingDirectory: {
        QString d = QFileDialog::getExistingDirectory(parent, request.title, request.dir);
        return d.isEmpty() ? QStringList{} : QStringList{d};
    }
    case FileKind::OpenFile: {
        QString f = QFileDialog::getOpenFileName(parent, request.title, request.dir, request.filter);
        return f.isEmpty() ? QStringList{} : QStringList{f};
    }
    case FileKind::OpenFiles:
        return QFileDialog::getOpenFileNames(parent, request.title, request.dir, request.filter);
    case FileKind::SaveFile: {
        QString f = QFileDialog::getSaveFileName(parent, request.title, request.dir, request.filter);
        return f.isEmpty() ? QStringList{} : QStringList{f};
    }
    }
    return {};
}
} // namespace

void set_box_script(BoxScript script)
{
    g_box_script = std::move(script);
}
void set_file_script(FileScript script)
{
    g_file_script = std::move(script);
}

int choose(QWidget* parent, const BoxRequest& request)
{
    if (g_box_script)
        return g_box_script(request);
    QMessageBox box(parent);
    box.setIcon(icon_for(request.kind));
    box.setWindowTitle(request.title);
    box.setTextFormat(Qt::PlainText);
    const QString shown = shown_part(request.text);
    box.setText(shown);
    if (shown != request.text)
        box.setDetailedText(request.text);
    if (!request.informative.isEmpty())
        box.setInformativeText(request.informative);
    QList<QAbstractButton*> buttons;
    for (int i = 0; i < request.buttons.size(); ++i) {
        const bool escape = i == request.escape_index;
        const QMessageBox::ButtonRole role = i < request.roles.size() ? request.roles[i]
                                             : escape                 ? QMessageBox::RejectRole
                                                                      : QMessageBox::ActionRole;
        QPushButton* b = box.addButton(request.buttons[i], role);
        buttons.append(b);
        if (i == request.default_index)
            box.setDefaultButton(b);
        if (escape)
            box.setEscapeButton(b);
    }
    // A style sheet's min-width becomes a hard minimum that QMessageBox sizes
    // its row of buttons by, squeezing longer labels; keep every label whole.
    box.ensurePolished();
    for (QAbstractButton* b : buttons)
        b->setMinimumWidth(qMax(b->minimumWidth(), b->sizeHint().width()));
    box.exec();
    return static_cast<int>(buttons.indexOf(box.clickedButton()));
}

void information(QWidget* parent, const QString& title, const QString& text, const QString& informative)
{
    tell(parent, Kind::Information, title, text, informative);
}

void warning(QWidget* parent, const QString& title, const QString& text, const QString& informative)
{
    tell(parent, Kind::Warning, title, text, informative);
}

void critical(QWidget* parent, const QString& title, const QString& text, const QString& informative)
{
    tell(parent, Kind::Critical, title, text, informative);
}

bool ask_yes_no(QWidget* parent, const QString& title, const QString& text, bool default_yes,
                const QString& informative)
{
    BoxRequest request;
    request.kind = Kind::Question;
    request.title = title;
    request.text = text;
    request.informative = informative;
    request.buttons = {QStringLiteral("Да"), QStringLiteral("Нет")};
    request.roles = {QMessageBox::YesRole, QMessageBox::NoRole};
    request.default_index = default_yes ? 0 : 1;
    request.escape_index = 1; // Esc and closing the box answer "Нет"
    return choose(parent, request) == 0;
}

QString existing_directory(QWidget* parent, const QString& title, const QString& dir)
{
    QStringList r = run_file(parent, FileRequest{FileKind::ExistingDirectory, title, dir, {}});
    return r.isEmpty() ? QString() : r.front();
}

QString open_file_name(QWidget* parent, const QString& title, const QString& dir, const QString& filter)
{
    QStringList r = run_file(parent, FileRequest{FileKind::OpenFile, title, dir, filter});
    return r.isEmpty() ? QString() : r.front();
}

QStringList open_file_names(QWidget* parent, const QString& title, const QString& dir, const QString& filter)
{
    return run_file(parent, FileRequest{FileKind::OpenFiles, title, dir, filter});
}

QString save_file_name(QWidget* parent, const QString& title, const QString& dir, const QString& filter)
{
    QStringList r = run_file(parent, FileRequest{FileKind::SaveFile, title, dir, filter});
    return r.isEmpty() ? QString() : r.front();
}

void set_int_script(IntScript script)
{
    g_int_script = std::move(script);
}

std::optional<int> get_int(QWidget* parent, const IntRequest& request)
{
    if (g_int_script)
        return g_int_script(request);
    QInputDialog dialog(parent);
    dialog.setInputMode(QInputDialog::IntInput);
    dialog.setWindowTitle(request.title);
    dialog.setLabelText(request.label);
    dialog.setIntRange(request.minimum, request.maximum);
    dialog.setIntStep(request.step);
    dialog.setIntValue(request.value);
    // The title bar is the window system's and sized by nobody: leave room
    // for the title in a bold face plus the bar's icon and buttons.
    QFont title_font = dialog.font();
    title_font.setBold(true);
    const int title_width = QFontMetrics(title_font).horizontalAdvance(request.title) + TITLE_BAR_ALLOWANCE;
    // The dialog's own layout (made by minimumSizeHint) fixes its size to
    // what its widgets need; let the minimum width set here count instead.
    const int widgets_width = dialog.minimumSizeHint().width();
    if (QLayout* layout = dialog.layout())
        layout->setSizeConstraint(QLayout::SetDefaultConstraint);
    dialog.setMinimumWidth(qMax(widgets_width, title_width));
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.intValue();
}

} // namespace ui::prompt
