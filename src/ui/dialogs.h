#pragma once

#include <cstdint>

#include <QDialog>
#include <QString>

class QCloseEvent;
class QLabel;
class QProgressBar;

namespace ui {

// Small window shown while an update downloads and installs: a heading with
// the version, an explanation line, a progress bar and a status line. It
// refuses close requests while the download runs; once the owner calls
// allow_close (the download has ended) it may be closed like any window.
// Owned by the install flow; interface thread only.
class UpdateProgressDialog final : public QDialog {
    Q_OBJECT

public:
    explicit UpdateProgressDialog(const QString& version, QWidget* parent = nullptr, bool mandatory = false);

    // Bytes downloaded so far and in all; a total of 0 or less changes nothing.
    void set_progress(std::int64_t done, std::int64_t total);
    void set_status(const QString& text);
    // From now on a close request closes the dialog.
    void allow_close();

    bool mandatory = false;
    QProgressBar* progress = nullptr;
    QLabel* status = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool _closable = false;
};

} // namespace ui
