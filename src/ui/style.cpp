/*
 * Turns two style sheet templates into the application's dark and light looks and supplies the
 * base widget style. apply_theme() records the theme name, has build_sheet() fill the colours and
 * the input height into the matching template, appends that theme's fixed extra rules and sets the
 * result on the application. Widgets pick their variant through a dynamic property named class,
 * which the sheets select on. The recorded name is the one piece of state shared by the functions
 * here. Apart from the sheets, the style made here puts off loading the toolbar extension icons
 * until they are first used.
 */
#include "ui/style.h"

#include <optional>

#include <QApplication>
#include <QFontMetrics>
#include <QIconEngine>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QStyle>
#include <QWidget>

namespace ui::style {
namespace {

// Holds "dark" or "light" and nothing else, because set_current_theme() is the one place that
// writes it and maps other names to "dark". It starts as "dark" before a theme has been applied,
// so get_current_theme() has an answer from the start. It is a plain global without a lock.
QString g_current_theme = QStringLiteral("dark");

// Sheet templates: %NAME% stands for the colour constant NAME, %H% for the
// minimum input height. Values written as hexadecimal or rgba() in the
// templates are fixed on purpose and do not follow the constants.
const char DARK_TEMPLATE[] = R"QSS(
* {
    font-family: "Segoe UI", "San Francisco", "Ubuntu", sans-serif;
    font-size: 10pt;
    outline: none;
}
QMainWindow, QDialog {
    background: %COLOR_BG%;
    color: %COLOR_TEXT%;
}
QFrame#rightPanel {
    background: #323232;
    border-radius: 12px;
    padding: 4px;
}
QFrame#floatingBar {
    background: rgba(37, 37, 37, 200);
    border: 1px solid %COLOR_BORDER_LIGHT%;
    border-radius: 8px;
}
QFrame#floatingBar QPushButton {
    padding: 4px 8px;
    min-height: 22px;
    font-size: 9pt;
}
QWidget {
    background: transparent;
    color: %COLOR_TEXT%;
}
QLabel {
    color: %COLOR_TEXT%;
    background: transparent;
}
QLabel[class="preview"] {
    background: %COLOR_PREVIEW_BG%;
    color: %COLOR_TEXT_MUTED%;
    border: 1px solid %COLOR_BORDER%;
    border-radius: 4px;
}
QLabel[class="status"] {
    color: %COLOR_TEXT_DIM%;
    font-size: 9pt;
    padding: 4px 0;
}
QLabel[class="stats"] {
    background: %COLOR_PANEL_DARK%;
    color: %COLOR_TEXT%;
    padding: 10px;
    border: 1px solid %COLOR_BORDER_LIGHT%;
    border-radius: 4px;
    font-size: 10pt;
}
QLabel[class="hint"] {
    color: #d0d0d0;
    font-size: 11pt;
    font-weight: 500;
    padding: 10px 8px;
    background: %COLOR_PANEL_DARK%;
    border-radius: 4px;
    border: 1px solid %COLOR_BORDER_LIGHT%;
}
QToolButton[class="collapseHeader"] {
    background: transparent;
    color: %COLOR_TEXT_DIM%;
    border: none;
    font-weight: 600;
    padding: 4px 6px;
    text-align: left;
}
QToolButton[class="collapseHeader"]:hover {
    color: %COLOR_TEXT%;
}
QLabel[class="title"] {
    font-size: 16pt;
    font-weight: bold;
    color: #f0f0f0;
    padding: 4px 0;
}
QPushButton {
    background: %COLOR_BTN%;
    color: %COLOR_TEXT%;
    border: 1px solid %COLOR_BORDER_LIGHT%;
    border-radius: 4px;
    padding: 5px 12px;
    font-size: 10pt;
    min-height: 24px;
}
QPushButton:hover {
    background: %COLOR_BTN_HOVER%;
    border-color: %COLOR_ACCENT%;
}
QPushButton:pressed {
    background: %COLOR_BTN_PRESS%;
}
QPushButton:disabled {
    background: %COLOR_PANEL%;
    color: %COLOR_TEXT_MUTED%;
    border-color: %COLOR_BORDER%;
}
QPushButton[class="primary"] {
    background: %COLOR_ACCENT%;
    color: #ffffff;
    border: 1px solid %COLOR_ACCENT%;
    font-weight: 600;
}
QPushButton[class="primary"]:hover {
    background: %COLOR_ACCENT_HOVER%;
    border-color: %COLOR_ACCENT_HOVER%;
}
QPushButton[class="primary"]:pressed {
    background: %COLOR_ACCENT_PRESS%;
}
QPushButton[class="secondary"] {
    background: %COLOR_BTN%;
    color: %COLOR_TEXT%;
}
QPushButton[class="tertiary"] {
    background: transparent;
    color: %COLOR_TEXT_DIM%;
    border: 1px solid transparent;
}
QPushButton[class="tertiary"]:hover {
    background: %COLOR_BTN%;
    color: %COLOR_TEXT%;
    border-color: %COLOR_BORDER_LIGHT%;
}
QLineEdit, QTextEdit, QPlainTextEdit, QSpinBox, QDoubleSpinBox, QDateEdit, QTimeEdit {
    background: %COLOR_INPUT_BG%;
    color: %COLOR_TEXT%;
    border: 1px solid %COLOR_BORDER_LIGHT%;
    border-radius: 4px;
    padding: 3px 8px;
    min-height: %H%px;
    selection-background-color: %COLOR_ACCENT%;
}
QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus, QSpinBox:focus, QDoubleSpinBox:focus,
QDateEdit:focus, QTimeEdit:focus {
    border-color: %COLOR_ACCENT%;
}
QListView {
    background: %COLOR_BG%;
    border: 1px solid %COLOR_BORDER%;
    border-radius: 4px;
    outline: none;
}
QListView::item {
    color: %COLOR_TEXT%;
    border-radius: 6px;
    padding: 4px;
}
QListView::item:hover {
    background: %COLOR_BTN%;
    color: %COLOR_TEXT%;
}
QListView::item:selected {
    background: %COLOR_ACCENT%;
    color: #ffffff;
}
QProgressBar {
    background: %COLOR_INPUT_BG%;
    border: 1px solid %COLOR_BORDER_LIGHT%;
    border-radius: 4px;
    color: %COLOR_TEXT%;
    text-align: center;
    height: 22px;
}
QProgressBar::chunk {
    background: %COLOR_ACCENT%;
    border-radius: 3px;
}
QScrollBar:vertical {
    background: %COLOR_SCROLL_BG%;
    width: 10px;
    margin: 0;
    border: none;
}
QScrollBar::handle:vertical {
    background: %COLOR_SCROLL_FG%;
    min-height: 30px;
    border-radius: 5px;
    margin: 2px;
}
QScrollBar::handle:vertical:hover {
    background: #1473e6;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {
    background: none;
    height: 0;
}
QScrollBar:horizontal {
    background: %COLOR_SCROLL_BG%;
    height: 10px;
    margin: 0;
    border: none;
}
QScrollBar::handle:horizontal {
    background: %COLOR_SCROLL_FG%;
    min-width: 30px;
    border-radius: 5px;
    margin: 2px;
}
QScrollBar::handle:horizontal:hover {
    background: %COLOR_SCROLL_HOVER%;
}
QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal {
    background: none;
    width: 0;
}
QSplitter::handle {
    background: #3a3a3a;
}
QSplitter::handle:hover {
    background: #1473e6;
}
QSplitter::handle:horizontal {
    width: 2px;
}
QSplitter::handle:vertical {
    height: 2px;
}
QDialog {
    background: %COLOR_BG%;
}
QMainWindow {
    background: %COLOR_BG%;
}
QMessageBox {
    background: %COLOR_BG%;
}
QMessageBox QLabel {
    color: %COLOR_TEXT%;
}
QMessageBox QPushButton {
    min-width: 90px;
    padding: 6px 16px;
}
QMessageBox QPushButton[class="primary"] {
    background: %COLOR_ACCENT%;
    color: #ffffff;
    border: 1px solid %COLOR_ACCENT%;
    font-weight: 600;
}
QMessageBox QPushButton[class="primary"]:hover {
    background: %COLOR_ACCENT_HOVER%;
}
QMenuBar {
    background: %COLOR_PANEL%;
    color: %COLOR_TEXT%;
}
QMenuBar::item:selected {
    background: %COLOR_ACCENT%;
}
QMenu {
    background: %COLOR_PANEL%;
    color: %COLOR_TEXT%;
    border: 1px solid %COLOR_BORDER%;
}
QMenu::item:selected {
    background: %COLOR_ACCENT%;
}
QTabWidget::pane {
    background: %COLOR_BG%;
    border: 1px solid %COLOR_BORDER%;
    border-radius: 4px;
    top: -1px;
}
QTabWidget::tab-bar {
    alignment: left;
}
QTabBar {
    background: %COLOR_PANEL%;
    qproperty-drawBase: 0;
}
QTabBar::tab {
    background: #2b2b2b;
    color: #999999;
    border: none;
    border-top-left-radius: 8px;
    border-top-right-radius: 8px;
    padding: 12px 24px;
    margin-right: 4px;
    min-width: 140px;
}
/* The page tab bar keeps its measured tab sizes without the hover state
   (PageTabBar): a hovered tab changes colour only, never its size. */
QTabBar::tab:hover {
    background: #3a3a3a;
    color: #f0f0f0;
}
QTabBar::tab:selected {
    background: #323232;
    color: #ffffff;
    border-bottom: 3px solid #1473e6;
    font-weight: 600;
}
QTableWidget {
    background: %COLOR_BG%;
    alternate-background-color: %COLOR_PANEL%;
    color: %COLOR_TEXT%;
    gridline-color: %COLOR_BORDER_LIGHT%;
    border: 1px solid %COLOR_BORDER%;
    border-radius: 4px;
    selection-background-color: %COLOR_ACCENT%;
    selection-color: #ffffff;
    font-size: 10pt;
}
QTableWidget::item {
    padding: 8px 10px;
    border: none;
}
QTableWidget::item:selected {
    background: %COLOR_ACCENT%;
    color: #ffffff;
}
QTableWidget::item:hover {
    background: %COLOR_BTN%;
}
QHeaderView {
    background: %COLOR_PANEL%;
}
QHeaderView::section {
    background: %COLOR_PANEL_DARK%;
    color: %COLOR_TEXT_DIM%;
    padding: 10px;
    border: none;
    border-right: 1px solid %COLOR_BORDER%;
    border-bottom: 1px solid %COLOR_BORDER%;
    font-size: 10pt;
    font-weight: 600;
}
QHeaderView::section:hover {
    background: %COLOR_BTN%;
    color: %COLOR_TEXT%;
}
QComboBox {
    background: %COLOR_BG%;
    color: %COLOR_TEXT%;
    border: 1px solid %COLOR_BORDER_LIGHT%;
    border-radius: 4px;
    padding: 4px 8px;
    min-height: 20px;
    min-width: 100px;
}
QComboBox:hover {
    border-color: %COLOR_ACCENT%;
}
QComboBox::drop-down {
    border: none;
    width: 20px;
}
QComboBox QAbstractItemView {
    background: %COLOR_PANEL%;
    color: %COLOR_TEXT%;
    border: 1px solid %COLOR_BORDER_LIGHT%;
    selection-background-color: %COLOR_ACCENT%;
    selection-color: #ffffff;
}
QRadioButton {
    color: #f0f0f0;
    spacing: 8px;
}
QRadioButton::indicator {
    width: 16px;
    height: 16px;
    border-radius: 9px;
    border: 2px solid #5a5a5a;
    background: transparent;
}
QRadioButton::indicator:checked {
    border: 2px solid #1473e6;
    background: #1473e6;
}
QCheckBox {
    color: %COLOR_TEXT%;
    spacing: 8px;
}
QCheckBox::indicator {
    width: 15px;
    height: 15px;
    border-radius: 3px;
    border: 1px solid %COLOR_BORDER_LIGHT%;
    background: %COLOR_INPUT_BG%;
}
QCheckBox::indicator:hover {
    border-color: %COLOR_ACCENT%;
}
QCheckBox::indicator:checked {
    border: 1px solid %COLOR_ACCENT%;
    background: %COLOR_ACCENT%;
}
)QSS";

// The light counterpart of the dark template, with its colours taken from the names ending in _L.
// Rule order matters in both: a type selector such as QWidget also matches subclasses and weighs
// as much as QDialog, so the later rule wins. The transparent QWidget background therefore
// overrides the first QMainWindow and QDialog rule, and the separate QDialog, QMainWindow and
// QMessageBox rules further down give those windows their background again. Moving them above the
// QWidget rule would lose it.
const char LIGHT_TEMPLATE[] = R"QSS(
* {
    font-family: "Segoe UI", "San Francisco", "Ubuntu", sans-serif;
    font-size: 10pt;
    outline: none;
}
QMainWindow, QDialog {
    background: %COLOR_BG_L%;
    color: %COLOR_TEXT_L%;
}
QFrame#rightPanel {
    background: %COLOR_PANEL_L%;
    border-radius: 6px;
}
QFrame#floatingBar {
    background: rgba(240, 240, 240, 220);
    border: 1px solid %COLOR_BORDER_L%;
    border-radius: 8px;
}
QFrame#floatingBar QPushButton {
    padding: 4px 8px;
    min-height: 22px;
    font-size: 9pt;
}
QWidget {
    background: transparent;
    color: %COLOR_TEXT_L%;
}
QLabel {
    color: %COLOR_TEXT_L%;
    background: transparent;
}
QLabel[class="preview"] {
    background: %COLOR_PREVIEW_BG_L%;
    color: %COLOR_TEXT_MUTED_L%;
    border: 1px solid %COLOR_BORDER_L%;
    border-radius: 4px;
}
QLabel[class="status"] {
    color: %COLOR_TEXT_DIM_L%;
    font-size: 9pt;
    padding: 4px 0;
}
QLabel[class="stats"] {
    background: %COLOR_PANEL_DARK_L%;
    color: %COLOR_TEXT_L%;
    padding: 10px;
    border: 1px solid %COLOR_BORDER_LIGHT_L%;
    border-radius: 4px;
    font-size: 10pt;
}
QLabel[class="hint"] {
    color: #2a2a2a;
    font-size: 11pt;
    font-weight: 500;
    padding: 10px 8px;
    background: %COLOR_PANEL_DARK_L%;
    border-radius: 4px;
    border: 1px solid %COLOR_BORDER_LIGHT_L%;
}
QToolButton[class="collapseHeader"] {
    background: transparent;
    color: %COLOR_TEXT_DIM_L%;
    border: none;
    font-weight: 600;
    padding: 4px 6px;
    text-align: left;
}
QToolButton[class="collapseHeader"]:hover {
    color: %COLOR_TEXT_L%;
}
QLabel[class="title"] {
    font-size: 16pt;
    font-weight: bold;
    color: #1a1a1a;
    padding: 4px 0;
}
QPushButton {
    background: %COLOR_BTN_L%;
    color: %COLOR_TEXT_L%;
    border: 1px solid %COLOR_BORDER_LIGHT_L%;
    border-radius: 4px;
    padding: 5px 12px;
    font-size: 10pt;
    min-height: 24px;
}
QPushButton:hover {
    background: %COLOR_BTN_HOVER_L%;
    border-color: %COLOR_ACCENT_L%;
}
QPushButton:pressed {
    background: %COLOR_BTN_PRESS_L%;
}
QPushButton:disabled {
    background: %COLOR_PANEL_L%;
    color: %COLOR_TEXT_MUTED_L%;
    border-color: %COLOR_BORDER_L%;
}
QPushButton[class="primary"] {
    background: %COLOR_ACCENT_L%;
    color: #ffffff;
    border: 1px solid %COLOR_ACCENT_L%;
    font-weight: 600;
}
QPushButton[class="primary"]:hover {
    background: %COLOR_ACCENT_HOVER_L%;
    border-color: %COLOR_ACCENT_HOVER_L%;
}
QPushButton[class="primary"]:pressed {
    background: %COLOR_ACCENT_PRESS_L%;
}
QPushButton[class="primary"]:disabled {
    background: %COLOR_PANEL_L%;
    color: %COLOR_TEXT_MUTED_L%;
    border-color: %COLOR_BORDER_L%;
}
QPushButton[class="secondary"] {
    background: %COLOR_BTN_L%;
    color: %COLOR_TEXT_L%;
}
QPushButton[class="tertiary"] {
    background: transparent;
    color: %COLOR_TEXT_DIM_L%;
    border: 1px solid transparent;
}
QPushButton[class="tertiary"]:hover {
    background: %COLOR_BTN_L%;
    color: %COLOR_TEXT_L%;
    border-color: %COLOR_BORDER_LIGHT_L%;
}
QLineEdit, QTextEdit, QPlainTextEdit, QSpinBox, QDoubleSpinBox, QDateEdit, QTimeEdit {
    background: %COLOR_INPUT_BG_L%;
    color: %COLOR_TEXT_L%;
    border: 1px solid %COLOR_BORDER_L%;
    border-radius: 4px;
    padding: 3px 8px;
    min-height: %H%px;
    selection-background-color: %COLOR_ACCENT_L%;
}
QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus, QSpinBox:focus, QDoubleSpinBox:focus,
QDateEdit:focus, QTimeEdit:focus {
    border-color: %COLOR_ACCENT_L%;
}
QListView {
    background: %COLOR_BG_L%;
    border: 1px solid %COLOR_BORDER_L%;
    border-radius: 4px;
    outline: none;
}
QListView::item {
    color: %COLOR_TEXT_L%;
    border-radius: 6px;
    padding: 4px;
}
QListView::item:hover {
    background: %COLOR_BTN_L%;
    color: %COLOR_TEXT_L%;
}
QListView::item:selected {
    background: %COLOR_ACCENT_L%;
    color: #ffffff;
}
QProgressBar {
    background: %COLOR_INPUT_BG_L%;
    border: 1px solid %COLOR_BORDER_L%;
    border-radius: 4px;
    color: %COLOR_TEXT_L%;
    text-align: center;
    height: 22px;
}
QProgressBar::chunk {
    background: %COLOR_ACCENT_L%;
    border-radius: 3px;
}
QScrollBar:vertical {
    background: %COLOR_SCROLL_BG_L%;
    width: 10px;
    margin: 0;
    border: none;
}
QScrollBar::handle:vertical {
    background: %COLOR_SCROLL_FG_L%;
    min-height: 30px;
    border-radius: 5px;
    margin: 2px;
}
QScrollBar::handle:vertical:hover {
    background: %COLOR_SCROLL_HOVER_L%;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {
    background: none;
    height: 0;
}
QScrollBar:horizontal {
    background: %COLOR_SCROLL_BG_L%;
    height: 10px;
    margin: 0;
    border: none;
}
QScrollBar::handle:horizontal {
    background: %COLOR_SCROLL_FG_L%;
    min-width: 30px;
    border-radius: 5px;
    margin: 2px;
}
QScrollBar::handle:horizontal:hover {
    background: %COLOR_SCROLL_HOVER_L%;
}
QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal {
    background: none;
    width: 0;
}
QSplitter::handle {
    background: %COLOR_BORDER_LIGHT_L%;
}
QSplitter::handle:hover {
    background: %COLOR_ACCENT_L%;
}
QSplitter::handle:horizontal {
    width: 4px;
}
QSplitter::handle:vertical {
    height: 4px;
}
QDialog {
    background: %COLOR_BG_L%;
}
QMainWindow {
    background: %COLOR_BG_L%;
}
QMessageBox {
    background: %COLOR_BG_L%;
}
QMessageBox QLabel {
    color: %COLOR_TEXT_L%;
}
QMessageBox QPushButton {
    min-width: 90px;
    padding: 6px 16px;
}
QMessageBox QPushButton[class="primary"] {
    background: %COLOR_ACCENT_L%;
    color: #ffffff;
    border: 1px solid %COLOR_ACCENT_L%;
    font-weight: 600;
}
QMessageBox QPushButton[class="primary"]:hover {
    background: %COLOR_ACCENT_HOVER_L%;
}
QMenuBar {
    background: %COLOR_PANEL_L%;
    color: %COLOR_TEXT_L%;
}
QMenuBar::item:selected {
    background: %COLOR_ACCENT_L%;
}
QMenu {
    background: %COLOR_PANEL_L%;
    color: %COLOR_TEXT_L%;
    border: 1px solid %COLOR_BORDER_L%;
}
QMenu::item:selected {
    background: %COLOR_ACCENT_L%;
}
QTabWidget::pane {
    background: %COLOR_BG_L%;
    border: 1px solid %COLOR_BORDER_L%;
    border-radius: 4px;
    top: -1px;
}
QTabWidget::tab-bar {
    alignment: left;
}
QTabBar {
    background: %COLOR_PANEL_L%;
    qproperty-drawBase: 0;
}
QTabBar::tab {
    background: %COLOR_PANEL_L%;
    color: %COLOR_TEXT_DIM_L%;
    border: 1px solid %COLOR_BORDER_L%;
    border-bottom: none;
    padding: 10px 20px;
    margin-right: 2px;
    border-top-left-radius: 4px;
    border-top-right-radius: 4px;
    font-size: 10pt;
    min-width: 120px;
}
/* The page tab bar keeps its measured tab sizes without the hover state
   (PageTabBar): a hovered tab changes colour only, never its size. */
QTabBar::tab:hover {
    background: %COLOR_BTN_L%;
    color: %COLOR_TEXT_L%;
}
QTabBar::tab:selected {
    background: %COLOR_BG_L%;
    color: %COLOR_TEXT_L%;
    border-bottom: 2px solid %COLOR_ACCENT_L%;
    font-weight: 600;
}
QTableWidget {
    background: %COLOR_BG_L%;
    alternate-background-color: %COLOR_PANEL_L%;
    color: %COLOR_TEXT_L%;
    gridline-color: %COLOR_BORDER_LIGHT_L%;
    border: 1px solid %COLOR_BORDER_L%;
    border-radius: 4px;
    selection-background-color: %COLOR_ACCENT_L%;
    selection-color: #ffffff;
    font-size: 10pt;
}
QTableWidget::item {
    padding: 8px 10px;
    border: none;
}
QTableWidget::item:selected {
    background: %COLOR_ACCENT_L%;
    color: #ffffff;
}
QTableWidget::item:hover {
    background: %COLOR_BTN_L%;
}
QHeaderView {
    background: %COLOR_PANEL_L%;
}
QHeaderView::section {
    background: %COLOR_PANEL_DARK_L%;
    color: %COLOR_TEXT_DIM_L%;
    padding: 10px;
    border: none;
    border-right: 1px solid %COLOR_BORDER_L%;
    border-bottom: 1px solid %COLOR_BORDER_L%;
    font-size: 10pt;
    font-weight: 600;
}
QHeaderView::section:hover {
    background: %COLOR_BTN_L%;
    color: %COLOR_TEXT_L%;
}
QComboBox {
    background: %COLOR_BG_L%;
    color: %COLOR_TEXT_L%;
    border: 1px solid %COLOR_BORDER_L%;
    border-radius: 4px;
    padding: 4px 8px;
    min-height: 20px;
    min-width: 100px;
}
QComboBox:hover {
    border-color: %COLOR_ACCENT_L%;
}
QComboBox::drop-down {
    border: none;
    width: 20px;
}
QComboBox QAbstractItemView {
    background: %COLOR_PANEL_L%;
    color: %COLOR_TEXT_L%;
    border: 1px solid %COLOR_BORDER_L%;
    selection-background-color: %COLOR_ACCENT_L%;
    selection-color: #ffffff;
}
QCheckBox {
    color: %COLOR_TEXT_L%;
    spacing: 8px;
}
QCheckBox::indicator {
    width: 15px;
    height: 15px;
    border-radius: 3px;
    border: 1px solid %COLOR_BORDER_L%;
    background: %COLOR_INPUT_BG_L%;
}
QCheckBox::indicator:hover {
    border-color: %COLOR_ACCENT_L%;
}
QCheckBox::indicator:checked {
    border: 1px solid %COLOR_ACCENT_L%;
    background: %COLOR_ACCENT_L%;
}
QRadioButton::indicator {
    width: 14px;
    height: 14px;
    border-radius: 9px;
    border: 2px solid %COLOR_TEXT_MUTED_L%;
    background: %COLOR_INPUT_BG_L%;
}
QRadioButton::indicator:checked {
    border: 2px solid %COLOR_ACCENT_L%;
    background: %COLOR_ACCENT_L%;
}
)QSS";

// One row of the substitution table that build_sheet() walks. Both members point to character data
// that the row does not own, so that data must live as long as the table, as string literals do.
struct Colour {
    // The placeholder name without its percent signs, which build_sheet() adds. It must match the
    // spelling in the templates exactly, since the replacement is case-sensitive.
    const char* name;
    // The text put in place of the placeholder. It lands in the sheet unchanged, so it has to be a
    // value that style sheet syntax accepts where a colour stands.
    const char* value;
};

// Every constant by its template name (%NAME%).
const Colour COLOURS[] = {
    {"COLOR_BG", COLOR_BG},
    {"COLOR_PANEL", COLOR_PANEL},
    {"COLOR_PANEL_DARK", COLOR_PANEL_DARK},
    {"COLOR_PREVIEW_BG", COLOR_PREVIEW_BG},
    {"COLOR_BORDER", COLOR_BORDER},
    {"COLOR_BORDER_LIGHT", COLOR_BORDER_LIGHT},
    {"COLOR_TEXT", COLOR_TEXT},
    {"COLOR_TEXT_DIM", COLOR_TEXT_DIM},
    {"COLOR_TEXT_MUTED", COLOR_TEXT_MUTED},
    {"COLOR_ACCENT", COLOR_ACCENT},
    {"COLOR_ACCENT_HOVER", COLOR_ACCENT_HOVER},
    {"COLOR_ACCENT_PRESS", COLOR_ACCENT_PRESS},
    {"COLOR_BTN", COLOR_BTN},
    {"COLOR_BTN_HOVER", COLOR_BTN_HOVER},
    {"COLOR_BTN_PRESS", COLOR_BTN_PRESS},
    {"COLOR_INPUT_BG", COLOR_INPUT_BG},
    {"COLOR_SCROLL_BG", COLOR_SCROLL_BG},
    {"COLOR_SCROLL_FG", COLOR_SCROLL_FG},
    {"COLOR_SCROLL_HOVER", COLOR_SCROLL_HOVER},
    {"COLOR_BG_L", COLOR_BG_L},
    {"COLOR_PANEL_L", COLOR_PANEL_L},
    {"COLOR_PANEL_DARK_L", COLOR_PANEL_DARK_L},
    {"COLOR_PREVIEW_BG_L", COLOR_PREVIEW_BG_L},
    {"COLOR_BORDER_L", COLOR_BORDER_L},
    {"COLOR_BORDER_LIGHT_L", COLOR_BORDER_LIGHT_L},
    {"COLOR_TEXT_L", COLOR_TEXT_L},
    {"COLOR_TEXT_DIM_L", COLOR_TEXT_DIM_L},
    {"COLOR_TEXT_MUTED_L", COLOR_TEXT_MUTED_L},
    {"COLOR_ACCENT_L", COLOR_ACCENT_L},
    {"COLOR_ACCENT_HOVER_L", COLOR_ACCENT_HOVER_L},
    {"COLOR_ACCENT_PRESS_L", COLOR_ACCENT_PRESS_L},
    {"COLOR_BTN_L", COLOR_BTN_L},
    {"COLOR_BTN_HOVER_L", COLOR_BTN_HOVER_L},
    {"COLOR_BTN_PRESS_L", COLOR_BTN_PRESS_L},
    {"COLOR_INPUT_BG_L", COLOR_INPUT_BG_L},
    {"COLOR_SCROLL_BG_L", COLOR_SCROLL_BG_L},
    {"COLOR_SCROLL_FG_L", COLOR_SCROLL_FG_L},
    {"COLOR_SCROLL_HOVER_L", COLOR_SCROLL_HOVER_L},
};

// Fills a template by plain text replacement, one pass over the sheet for each table row and a
// last one for the height. Both themes share the table, so rows for the other theme find no match
// and change nothing. The sheet is built anew on each call and is not cached. A placeholder with
// no row in the table stays in the result as text, so a new name in a template needs a row as
// well.
QString build_sheet(const char* sheet_template)
{
    // A working copy that the replacements below edit in place; the template itself stays as it is
    // for the next call.
    QString sheet = QString::fromUtf8(sheet_template);
    for (const Colour& c : COLOURS) {
        // The percent signs on both ends make the match exact. The key %COLOR_BG% does not occur
        // inside %COLOR_BG_L%, and %COLOR_BTN% not inside %COLOR_BTN_HOVER%, so a short name
        // cannot damage a longer one and the rows may stand in whatever order. Searching for the
        // bare name would break that.
        const QString key = QLatin1Char('%') + QLatin1String(c.name) + QLatin1Char('%');
        // Replaces each occurrence of the key, however often the template uses the colour.
        sheet.replace(key, QLatin1String(c.value));
    }
    // The height is computed at run time and so has no row in the table. The template writes the
    // unit itself: a result of 24 turns "min-height: %H%px" into "min-height: 24px". Because the
    // number is fixed in the text, a later change of the application font shows in the inputs only
    // after the sheet is built and set again.
    sheet.replace(QStringLiteral("%H%"), QString::number(_input_min_px()));
    return sheet;
}

// Sets the class property and makes the style look at the widget again. `widget` must not be null.
// It handles the given widget alone and does not walk its children.
void apply_class(QWidget* widget, const QString& cls)
{
    // A dynamic property, matched by selectors such as QPushButton[class="primary"]. A new value
    // replaces the old one, so a widget has one class at a time, and a value that no rule names
    // leaves just the general rules for its type.
    widget->setProperty("class", cls);
    // Qt does not evaluate property selectors again when a dynamic property changes. Dropping the
    // old styling and then polishing afresh makes the new class take effect; without this pair a
    // widget that is already styled would keep its former look. The property has to be set before
    // both calls.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

} // namespace

// Extra dark rules that apply_theme() appends to the finished dark sheet. They do not go through
// build_sheet(), so colours must be written out here and a %NAME% placeholder would stay
// unreplaced. Selectors with an object name, such as QLabel#previewLabel, outweigh the general
// QLabel and class rules, so those labels keep these colours even if they also carry a class.
const QString DARK_THEME_TEXT_QSS = QStringLiteral(R"QSS(
QLabel#previewLabel {
    color: #666666;
    background: #1a1a1a;
    border: 2px solid #3a3a3a;
}
QLabel#totalLabel {
    color: #ffffff;
    background: #1e1e1e;
}
QListWidget#positionsList {
    color: #f0f0f0;
    background: #1e1e1e;
    border: 1px solid #3a3a3a;
}
QLabel#thicknessWarning {
    color: #e67e22;
}
QToolButton[class="folderButton"] {
    background: transparent;
    border: 1px solid transparent;
    border-radius: 8px;
    color: #f0f0f0;
    font-size: 14pt;
    font-weight: bold;
}
QToolButton[class="folderButton"]:hover {
    background: rgba(20,115,230,40);
    border: 1px solid rgba(20,115,230,80);
}
QToolButton[class="folderButtonSmall"] {
    background: transparent;
    border: 1px solid transparent;
    border-radius: 8px;
    color: #f0f0f0;
    font-size: 11pt;
    font-weight: bold;
}
QToolButton[class="folderButtonSmall"]:hover {
    background: rgba(20,115,230,40);
    border: 1px solid rgba(20,115,230,80);
}
)QSS");

// The light set of the same selectors as the dark extra rules. Only one of the two sets is in the
// application sheet at a time, so a selector added to one needs a partner in the other, or those
// widgets fall back to the general rules after a theme switch. The folder button hover colours are
// the same in both sets.
const QString LIGHT_THEME_TEXT_QSS = QStringLiteral(R"QSS(
QLabel#previewLabel {
    color: #333333;
    background: #f0f0f0;
    border: 2px solid #cccccc;
}
QLabel#totalLabel {
    color: #000000;
    background: #f8f9fa;
}
QListWidget#positionsList {
    color: #000000;
    background: #ffffff;
    border: 1px solid #cccccc;
}
QLabel#thicknessWarning {
    color: #cc6600;
}
QToolButton[class="folderButton"] {
    background: transparent;
    border: 1px solid transparent;
    border-radius: 8px;
    color: #1a1a1a;
    font-size: 14pt;
    font-weight: bold;
}
QToolButton[class="folderButton"]:hover {
    background: rgba(20,115,230,40);
    border: 1px solid rgba(20,115,230,80);
}
QToolButton[class="folderButtonSmall"] {
    background: transparent;
    border: 1px solid transparent;
    border-radius: 8px;
    color: #1a1a1a;
    font-size: 11pt;
    font-weight: bold;
}
QToolButton[class="folderButtonSmall"]:hover {
    background: rgba(20,115,230,40);
    border: 1px solid rgba(20,115,230,80);
}
)QSS");

// Returns the name as set_current_theme() normalised it, which can differ from what the caller
// passed: after a call with "blue" this gives "dark".
QString get_current_theme()
{
    return g_current_theme;
}

// Records the name only and leaves the application's sheet as it is; apply_theme() does both.
// Calling this alone makes get_current_theme() report a theme that is not necessarily the one on
// screen.
void set_current_theme(const QString& name)
{
    // Only the exact text "light" selects the light theme. The comparison is case-sensitive, so
    // "Light", an empty name and an unknown one all end as "dark".
    g_current_theme = name == QLatin1String("light") ? QStringLiteral("light") : QStringLiteral("dark");
}

// Switches the whole application to a theme. It can be called again at run time, since the new
// sheet replaces the old one completely. Each call builds the sheet and makes Qt restyle the
// existing widgets, even if the theme is the one already in use, so it is a costly call for large
// windows.
void apply_theme(QApplication& app, const QString& name)
{
    // The name is stored before the sheet is set, so widget code that reacts to the style change
    // and asks get_current_theme() already gets the new theme.
    set_current_theme(name);
    // The same test as in set_current_theme(), so the stored name and the chosen sheet agree:
    // "blue" stores "dark" and loads the dark sheet. A third theme would need a change in both
    // places.
    const bool light = name == QLatin1String("light");
    // The extra rules come after the main sheet, so where two selectors weigh the same the extra
    // rule wins.
    app.setStyleSheet(light ? get_stylesheet_light() + LIGHT_THEME_TEXT_QSS : get_stylesheet() + DARK_THEME_TEXT_QSS);
}

// Gives a button one of the looks the sheets define, for example "primary", "secondary" or
// "tertiary". It can be called again later to change the look of a visible button.
void apply_button_class(QWidget* button, const QString& cls)
{
    apply_class(button, cls);
}

// Works just as apply_button_class() does; for labels the sheets define "preview", "status",
// "stats", "hint" and "title". The widget type is not checked, and a class meant for buttons has
// no rule for a QLabel, so it would add nothing.
void apply_label_class(QWidget* label, const QString& cls)
{
    apply_class(label, cls);
}

namespace {

// One of a style's standard icons, asked of the style at its first use.
class DeferredIconEngine final : public QIconEngine {
public:
    // Notes what to ask for and asks nothing yet, so making an icon with this engine costs no
    // lookup in the style.
    DeferredIconEngine(QStyle* style, QStyle::StandardPixmap which) : _style(style), _which(which) {}

    // Like the other drawing and size methods here, this goes through icon(), so whichever of them
    // is called first triggers the lookup and the rest use its result.
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        // QIcon::paint() wants an alignment, which the engine interface does not supply; centring
        // places a picture smaller than `rect` in its middle.
        icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().pixmap(size, mode, state);
    }
    // Passes `scale` on as the device pixel ratio of QIcon::pixmap(), so the real icon gets to
    // know the screen's scale too.
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        return icon().pixmap(size, scale, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return icon().availableSizes(mode, state);
    }
    // Answering this needs the real icon, so even the question whether the icon is empty ends the
    // deferral. It gives true when the style has no such icon or was destroyed before the first
    // use.
    bool isNull() override { return icon().isNull(); }
    // Names the kind of engine and not the single icon, so the text is the same for each instance.
    // It does not touch the icon and therefore causes no lookup.
    QString key() const override { return QStringLiteral("lumivast-deferred"); }
    // QIcon calls this when a shared icon has to be detached before a change. The new engine
    // belongs to the caller.
    QIconEngine* clone() const override
    {
        auto* copy = new DeferredIconEngine(_style, _which);
        // Hands over an icon already fetched, so the copy does not ask the style again. If nothing
        // has been fetched yet, the copy stays deferred and does its own lookup later,
        // independently of this engine.
        copy->_icon = _icon;
        return copy;
    }

private:
    // The single point where the style is asked. The first call fetches and stores the icon, later
    // calls return the stored one. The reference points into this engine and is valid only as long
    // as the engine lives.
    const QIcon& icon()
    {
        // Tests whether a lookup has been made, not whether it found something. An empty icon is
        // stored as well, so a missing icon or a destroyed style is not asked for again. The
        // lookup passes neither option nor widget, so the style answers with its general icon.
        if (!_icon)
            _icon = _style ? _style->standardIcon(_which) : QIcon();
        return *_icon;
    }

    // A guarded pointer, because an icon can outlive the style it came from, for example when the
    // application's style is replaced. It then reads as null and icon() settles for an empty icon
    // in place of a call on a deleted object.
    QPointer<QStyle> _style;
    QStyle::StandardPixmap _which;
    // No value means that the style has not been asked yet; a value that is a null QIcon means it
    // was asked in vain or was gone. A plain QIcon could not tell these two states apart.
    std::optional<QIcon> _icon;
};

// Wraps the platform's default style and changes nothing but the way two standard icons are
// delivered; drawing, metrics and the other icons come from the wrapped style.
class AppStyle final : public QProxyStyle {
public:
    // For the two extension button icons `option` and `widget` are dropped. They are pointers to
    // the caller's objects, which may be gone when the deferred lookup finally runs, so they must
    // not be stored in the engine.
    QIcon standardIcon(StandardPixmap which, const QStyleOption* option, const QWidget* widget) const override
    {
        // These are the icons of the button a toolbar shows when its actions do not fit, one for
        // each orientation.
        if (which == SP_ToolBarHorizontalExtensionButton || which == SP_ToolBarVerticalExtensionButton)
            return QIcon(new DeferredIconEngine(baseStyle(), which));
        return QProxyStyle::standardIcon(which, option, widget);
    }
};

} // namespace

// Gives back a new style on each call, owned by the caller until it is handed on, for instance to
// QApplication::setStyle(), which takes ownership. No base style is named, so QProxyStyle wraps
// the default one.
QStyle* make_app_style()
{
    return new AppStyle();
}

// Computes the minimum height in pixels that build_sheet() writes for text, number, date and time
// inputs. It depends on the application font, so that font should be set before the sheet is
// built. The fixed 22 is also the answer when no application object exists at all, since the cast
// of a null pointer gives null.
int _input_min_px()
{
    // A bare QCoreApplication has no font: only a widget application counts.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return 22;
    // Line height of the application font plus 8 pixels: a font 16 pixels high gives 24. The
    // result grows with the font, so larger text is not cut off by a fixed height.
    return QFontMetrics(QApplication::font()).height() + 8;
}

// Returns the main dark sheet without DARK_THEME_TEXT_QSS, which apply_theme() adds. Code that
// sets this text by itself has to append those rules too if it wants the full look.
QString get_stylesheet()
{
    return build_sheet(DARK_TEMPLATE);
}

// The same for the light theme: LIGHT_THEME_TEXT_QSS is not included. Neither function reads or
// changes the current theme, so both sheets can be had at any time.
QString get_stylesheet_light()
{
    return build_sheet(LIGHT_TEMPLATE);
}

} // namespace ui::style
