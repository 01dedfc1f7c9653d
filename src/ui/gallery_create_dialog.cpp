/*
 * Builds a form for a gallery's name and photo folder and turns valid input into one JSON record.
 * The buttons drive it: browsing fills the read-only folder field, creating checks both fields,
 * then stores the record and accepts, and cancelling rejects. The record is set on the accepting
 * path alone, so after a rejection there is nothing to read.
 */
#include "ui/gallery_create_dialog.h"

#include <iostream>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/text_convert.h"
#include "ui/guard.h"
#include "ui/prompt.h"
#include "ui/style.h"

namespace ui {

GalleryCreateDialog::GalleryCreateDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Создание галереи"));
    setMinimumSize(400, 200);
    _build_ui();
}

void GalleryCreateDialog::_build_ui()
{
    // Built on the dialog, this layout makes it the parent of the widgets added below, which is
    // why they are created without one and not deleted here.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);

    auto* heading = new QLabel(QStringLiteral("Создание галереи"));
    style::apply_label_class(heading, QStringLiteral("title"));
    layout->addWidget(heading);

    layout->addWidget(new QLabel(QStringLiteral("Название галереи")));
    edit_name = new QLineEdit();
    edit_name->setPlaceholderText(QStringLiteral("Например: Свадьба Ивановых"));
    layout->addWidget(edit_name);

    layout->addWidget(new QLabel(QStringLiteral("Папка с исходниками")));
    auto* folder_row = new QHBoxLayout();
    folder_row->setContentsMargins(0, 0, 0, 0);
    folder_row->setSpacing(8);
    edit_folder = new QLineEdit();
    // The path can come only from the folder picker, not from typing.
    edit_folder->setReadOnly(true);
    edit_folder->setPlaceholderText(QStringLiteral("Папка не выбрана"));
    folder_row->addWidget(edit_folder, 1);
    btn_browse = new QPushButton(QStringLiteral("Выбрать папку"));
    btn_browse->setCursor(Qt::PointingHandCursor);
    folder_row->addWidget(btn_browse);
    layout->addLayout(folder_row);

    layout->addStretch(1);

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    buttons->addStretch(1);
    btn_create = new QPushButton(QStringLiteral("Создать"));
    btn_create->setMinimumWidth(140);
    btn_create->setCursor(Qt::PointingHandCursor);
    // Enter in the name field then works like a click on this button.
    btn_create->setDefault(true);
    style::apply_button_class(btn_create, QStringLiteral("primary"));
    buttons->addWidget(btn_create);
    btn_cancel = new QPushButton(QStringLiteral("Отмена"));
    btn_cancel->setMinimumWidth(120);
    btn_cancel->setCursor(Qt::PointingHandCursor);
    style::apply_button_class(btn_cancel, QStringLiteral("secondary"));
    buttons->addWidget(btn_cancel);
    layout->addLayout(buttons);

    connect(btn_browse, &QPushButton::clicked, this, [this] { guarded("gallery", [&] { _on_browse_clicked(); }); });
    connect(btn_create, &QPushButton::clicked, this, [this] { guarded("gallery", [&] { _on_create_clicked(); }); });
    connect(btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void GalleryCreateDialog::_on_browse_clicked()
{
    const QString folder = prompt::existing_directory(this, QStringLiteral("Выберите папку с исходниками"), QString());
    // An empty path leaves the folder chosen before in place.
    if (!folder.isEmpty())
        edit_folder->setText(folder);
}

void GalleryCreateDialog::_on_create_clicked()
{
    // Trimming first makes a name of spaces alone count as empty.
    const QString name = edit_name->text().trimmed();
    const QString folder = edit_folder->text().trimmed();
    if (name.isEmpty()) {
        prompt::warning(this, QStringLiteral("Создание галереи"), QStringLiteral("Введите название галереи."));
        edit_name->setFocus();
        // Returning without accept() keeps the dialog open with what was entered.
        return;
    }
    if (folder.isEmpty()) {
        prompt::warning(this, QStringLiteral("Создание галереи"), QStringLiteral("Выберите папку с исходниками."));
        return;
    }
    core::Json record = core::Json::object();
    record["name"] = core::to_utf8(name);
    record["source_folder"] = core::to_utf8(folder);
    record["days"] = DEFAULT_GALLERY_DAYS;
    // Printed before the move below, after which the record's content can no longer be relied on.
    std::cout << core::dump_stored(record) << std::endl;
    // Set before accept(), so that a slot run by the accepted signal already finds the data.
    _data = std::move(record);
    accept();
}

} // namespace ui
