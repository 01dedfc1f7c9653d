#pragma once

#include <cstdint>
#include <filesystem>

#include <QDialog>
#include <QString>

#include "core/json_io.h"

class QGroupBox;
class QLabel;
class QPushButton;

namespace ui {

// The first step of sending: a read-only review of every item of the order's
// manifest in up to four sections (photobooks, photo prints, canvases, big
// upload) with the order total, which the dialog writes into the manifest as
// price_total while it is built (only when it changed), holding the order's
// lock from its read of the manifest to that write. Made by the main window's
// order flow for one attempt and run modally; interface thread only.
// Accepted only by "📤 Отправить в печать".
class OrderCalcDialog final : public QDialog {
    Q_OBJECT

public:
    // `order_info` is the caller's manifest record: it receives the order as
    // stored when the dialog reads it (with the new price_total), and is
    // shown as given when the folder holds no manifest; without one the
    // dialog loads the folder's manifest itself. A `note` shows above the
    // items (an earlier send of the order).
    OrderCalcDialog(QWidget* parent, const std::filesystem::path& order_folder_path, core::Json* order_info = nullptr,
                    const QString& note = QString());

    std::filesystem::path order_folder_path;
    core::Json* order_info = nullptr;
    QLabel* note_label = nullptr; // null without a note
    QLabel* total_label = nullptr;
    QPushButton* btn_cancel = nullptr;
    QPushButton* btn_send = nullptr;

    static QString _plural(std::int64_t n, const QString& one, const QString& few, const QString& many);
    // Whole roubles, grouped ("12 345 ₽"); "—" for null.
    static QString _fmt_price(const core::Json& value);

    QGroupBox* _build_books_section();
    QGroupBox* _build_photos_section();
    QGroupBox* _build_canvases_section();
    QGroupBox* _build_sad_section();

private:
    void _build_ui();
    void _update_calc();
    void _on_send();

    core::Json _own_info; // the record when the caller gave none
    QString _note;
};

} // namespace ui
