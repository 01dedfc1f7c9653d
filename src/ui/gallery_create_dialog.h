#pragma once

#include <optional>

#include <QDialog>

#include "core/json_io.h"

class QLineEdit;
class QPushButton;

namespace ui {

// The lifetime in days of a new gallery.
inline constexpr int DEFAULT_GALLERY_DAYS = 9;

// Asks for a new gallery's name and its folder of photos. Made for one use
// by the galleries tab's create action: run with exec(), read with
// get_data(). Talks to no server and stores nothing; interface thread.
class GalleryCreateDialog final : public QDialog {
    Q_OBJECT

public:
    explicit GalleryCreateDialog(QWidget* parent = nullptr);

    // {"name", "source_folder", "days"} once accepted; nothing otherwise.
    std::optional<core::Json> get_data() const { return _data; }

    QLineEdit* edit_name = nullptr;
    QLineEdit* edit_folder = nullptr;
    QPushButton* btn_browse = nullptr;
    QPushButton* btn_create = nullptr;
    QPushButton* btn_cancel = nullptr;

    void _on_browse_clicked();
    void _on_create_clicked();

private:
    void _build_ui();

    std::optional<core::Json> _data;
};

} // namespace ui
