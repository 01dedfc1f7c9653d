/*
 * Builds a modal progress window and turns byte counts into a percentage and a status line. The
 * install flow feeds it through set_progress and set_status, which write to the same label, so the
 * later call wins. Close events are refused until allow_close sets the flag that closeEvent reads.
 */
#include "ui/dialogs.h"

#include <QCloseEvent>
#include <QFont>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace ui {

UpdateProgressDialog::UpdateProgressDialog(const QString& version, QWidget* parent, bool mandatory_update)
    : QDialog(parent), mandatory(mandatory_update)
{
    setWindowTitle(mandatory ? QStringLiteral("Критическое обновление") : QStringLiteral("Обновление"));
    setMinimumWidth(440);
    setModal(true);
    // CustomizeWindowHint drops the default title bar controls and just the title is put back, so
    // no close button is offered. Close requests can still arrive by other ways, which closeEvent
    // handles.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 24);
    layout->setSpacing(16);

    auto* heading =
        new QLabel((mandatory ? QStringLiteral("⚠️  Критическое обновление до версии ")
                              : QStringLiteral("🚀  Обновление до версии ")) +
                       version,
                   this);
    // Plain text keeps any markup characters in the version string from being read as rich text.
    heading->setTextFormat(Qt::PlainText);
    QFont font;
    font.setPointSize(13);
    font.setBold(true);
    heading->setFont(font);
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);

    auto* explanation = new QLabel(
        mandatory ? QStringLiteral("Критическое обновление. Не закрывайте приложение.\n"
                                   "После завершения оно автоматически перезапустится.")
                  : QStringLiteral("Приложение обновляется.\nПосле завершения оно автоматически перезапустится."),
        this);
    explanation->setAlignment(Qt::AlignCenter);
    explanation->setWordWrap(true);
    explanation->setStyleSheet(QStringLiteral("color: #999999; font-size: 10pt;"));
    layout->addWidget(explanation);

    layout->addSpacing(10);

    progress = new QProgressBar(this);
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setFixedHeight(24);
    progress->setTextVisible(true);
    layout->addWidget(progress);

    status = new QLabel(QStringLiteral("Подготовка..."), this);
    status->setTextFormat(Qt::PlainText);
    status->setAlignment(Qt::AlignCenter);
    status->setStyleSheet(QStringLiteral("color: #d0d0d0; font-size: 10pt;"));
    layout->addWidget(status);
}

void UpdateProgressDialog::set_progress(std::int64_t done, std::int64_t total)
{
    // Guards the division below when the size is not known; the bar and the text keep their last
    // values.
    if (total <= 0)
        return;
    const double quotient = static_cast<double>(100 * done) / static_cast<double>(total);
    // The cast drops the fraction: 5242880 of 8388608 bytes is 62.5, shown as 62, so 100 appears
    // no earlier than the last byte.
    const int pct = static_cast<int>(quotient);
    progress->setValue(pct);
    const double done_mb = static_cast<double>(done) / 1048576.0;
    const double total_mb = static_cast<double>(total) / 1048576.0;
    // The same example reads "Загрузка: 5.0 / 8.0 МБ (62%)"; the percent sign after %3 is literal.
    status->setText(
        QStringLiteral("Загрузка: %1 / %2 МБ (%3%)")
            .arg(QString::number(done_mb, 'f', 1), QString::number(total_mb, 'f', 1), QString::number(pct)));
}

void UpdateProgressDialog::set_status(const QString& text)
{
    status->setText(text);
}

void UpdateProgressDialog::allow_close()
{
    // Closes nothing by itself; it just lets the next close event through.
    _closable = true;
}

void UpdateProgressDialog::closeEvent(QCloseEvent* event)
{
    if (_closable)
        event->accept();
    else
        event->ignore();
}

} // namespace ui
