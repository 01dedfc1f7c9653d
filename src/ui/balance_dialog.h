#pragma once

#include <QDialog>

namespace ui {

// The static top-up window of the account corner: a title, how to pay, the
// place of the payment QR code and a close button. It shows no amount, reads
// nothing and sends nothing. Made anew for each press of the wallet button
// and owned by its caller; interface thread only.
class BalanceDialog final : public QDialog {
    Q_OBJECT

public:
    explicit BalanceDialog(QWidget* parent = nullptr);

private:
    void _build_ui();
};

// Runs a BalanceDialog over `parent` until it closes; true however it ended.
bool open_balance_dialog(QWidget* parent = nullptr);

} // namespace ui
