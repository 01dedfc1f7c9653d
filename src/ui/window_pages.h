#pragma once

class QString;
class QWidget;

// What a work page asks of the main window that holds it, without knowing
// that window (defined with it, in main_window.cpp). Interface thread only.
namespace ui {

// Whether `from` lies inside a main window.
bool in_main_window(const QWidget* from);
// Selects a page of the main window that holds `from` by its short name (as
// MainWindow::switch_to); nothing when there is no such window.
void switch_to_page(QWidget* from, const QString& tab_name, bool show_banner = false);

} // namespace ui
