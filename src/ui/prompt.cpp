#include "ui/prompt.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QPushButton>

namespace ui::prompt {
namespace {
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
    choose(parent, BoxRequest{kind, title, text, informative, {QStringLiteral("OK")}, 0});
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
    box.setText(request.text);
    if (!request.informative.isEmpty())
        box.setInformativeText(request.informative);
    QList<QAbstractButton*> buttons;
    for (int i = 0; i < request.buttons.size(); ++i) {
        const bool escape = i == request.escape_index;
        QPushButton* b = box.addButton(request.buttons[i], escape ? QMessageBox::RejectRole : QMessageBox::ActionRole);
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
    // Esc and closing the box answer "Нет".
    int answer = choose(parent, BoxRequest{Kind::Question,
                                           title,
                                           text,
                                           informative,
                                           {QStringLiteral("Да"), QStringLiteral("Нет")},
                                           default_yes ? 0 : 1,
                                           1});
    return answer == 0;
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
    bool ok = false;
    const int value = QInputDialog::getInt(parent, request.title, request.label, request.value, request.minimum,
                                           request.maximum, request.step, &ok);
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace ui::prompt
