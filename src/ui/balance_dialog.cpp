/*
 * Builds and runs the modal top-up window: fixed texts, a square for the payment code and one
 * close button, stacked in a single column. open_balance_dialog makes the dialog on the stack,
 * blocks in exec until it closes and then reports true, so its caller learns nothing of how it
 * ended.
 */
#include "ui/balance_dialog.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/style.h"

namespace ui {

BalanceDialog::BalanceDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Пополнение баланса"));
    setMinimumWidth(480);
    setModal(true);
    _build_ui();
}

void BalanceDialog::_build_ui()
{
    // Given the dialog as parent, the layout installs itself on it; the widgets added below then
    // become the dialog's Qt children and are deleted with it, so none needs a member.
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(14);
    layout->setContentsMargins(24, 24, 24, 24);

    auto* title = new QLabel(QStringLiteral("💰 Пополнение баланса"));
    title->setStyleSheet(QStringLiteral("font-size: 14pt; font-weight: bold;"));
    layout->addWidget(title);

    auto* info =
        new QLabel(QStringLiteral("Для пополнения баланса оплатите по QR-коду ниже или свяжитесь с менеджером."));
    info->setWordWrap(true);
    info->setStyleSheet(QStringLiteral("color: #999999; padding: 8px 0;"));
    layout->addWidget(info);

    // Only a placeholder: no payment code exists yet.
    auto* qr = new QLabel(QStringLiteral("QR будет здесь"));
    qr->setAlignment(Qt::AlignCenter);
    qr->setFixedSize(240, 240);
    qr->setStyleSheet(QStringLiteral("QLabel { background: #1e1e1e; border: 2px dashed #3a3a3a; border-radius: 8px; "
                                     "color: #666666; font-size: 11pt; }"));
    layout->addWidget(qr, 0, Qt::AlignCenter);

    layout->addStretch(1);

    auto* close = new QPushButton(QStringLiteral("Закрыть"));
    style::apply_button_class(close, QStringLiteral("primary"));
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(close);
}

bool open_balance_dialog(QWidget* parent)
{
    BalanceDialog dialog(parent);
    dialog.exec();
    return true;
}

} // namespace ui
