#pragma once

#include <QString>

class QApplication;
class QWidget;

// The two looks of the program ("dark", the default, and "light"): the theme
// in force, the application style sheets, the style classes that the sheets
// select on and the colour constants of both themes. Interface thread only;
// nothing here reads or writes the settings (the caller persists the choice).
class QStyle;

namespace ui::style {

// Dark colours; each light colour is the same name with _L.
inline constexpr char COLOR_BG[] = "#2b2b2b";
inline constexpr char COLOR_PANEL[] = "#323232";
inline constexpr char COLOR_PANEL_DARK[] = "#252525";
inline constexpr char COLOR_PREVIEW_BG[] = "#1a1a1a";
inline constexpr char COLOR_BORDER[] = "#1e1e1e";
inline constexpr char COLOR_BORDER_LIGHT[] = "#3a3a3a";
inline constexpr char COLOR_TEXT[] = "#f0f0f0";
inline constexpr char COLOR_TEXT_DIM[] = "#999999";
inline constexpr char COLOR_TEXT_MUTED[] = "#666666";
inline constexpr char COLOR_ACCENT[] = "#1473e6";
inline constexpr char COLOR_ACCENT_HOVER[] = "#2b8aff";
inline constexpr char COLOR_ACCENT_PRESS[] = "#0f5bbf";
inline constexpr char COLOR_BTN[] = "#3a3a3a";
inline constexpr char COLOR_BTN_HOVER[] = "#4a4a4a";
inline constexpr char COLOR_BTN_PRESS[] = "#2a2a2a";
inline constexpr char COLOR_INPUT_BG[] = "#1e1e1e";
inline constexpr char COLOR_SCROLL_BG[] = "#2b2b2b";
inline constexpr char COLOR_SCROLL_FG[] = "#4a4a4a";
inline constexpr char COLOR_SCROLL_HOVER[] = "#5a5a5a";

inline constexpr char COLOR_BG_L[] = "#f3f3f3";
inline constexpr char COLOR_PANEL_L[] = "#e8e8e8";
inline constexpr char COLOR_PANEL_DARK_L[] = "#e0e0e0";
inline constexpr char COLOR_PREVIEW_BG_L[] = "#ffffff";
inline constexpr char COLOR_BORDER_L[] = "#c8c8c8";
inline constexpr char COLOR_BORDER_LIGHT_L[] = "#d8d8d8";
inline constexpr char COLOR_TEXT_L[] = "#1a1a1a";
inline constexpr char COLOR_TEXT_DIM_L[] = "#5a5a5a";
inline constexpr char COLOR_TEXT_MUTED_L[] = "#8a8a8a";
inline constexpr char COLOR_ACCENT_L[] = "#1473e6";
inline constexpr char COLOR_ACCENT_HOVER_L[] = "#2b8aff";
inline constexpr char COLOR_ACCENT_PRESS_L[] = "#0f5bbf";
inline constexpr char COLOR_BTN_L[] = "#e0e0e0";
inline constexpr char COLOR_BTN_HOVER_L[] = "#d0d0d0";
inline constexpr char COLOR_BTN_PRESS_L[] = "#c8c8c8";
inline constexpr char COLOR_INPUT_BG_L[] = "#ffffff";
inline constexpr char COLOR_SCROLL_BG_L[] = "#f0f0f0";
inline constexpr char COLOR_SCROLL_FG_L[] = "#b0b0b0";
inline constexpr char COLOR_SCROLL_HOVER_L[] = "#909090";

// Extra rules for widgets known by object name and the folder tool buttons;
// apply_theme appends the matching one after its sheet.
extern const QString DARK_THEME_TEXT_QSS;
extern const QString LIGHT_THEME_TEXT_QSS;

// "dark" until a theme is applied; always "dark" or "light".
QString get_current_theme();

// Sets the name get_current_theme gives: "light" stays "light", anything else
// becomes "dark". Applies no sheet.
void set_current_theme(const QString& name);

// Switches the whole application: the light sheet for exactly "light", the
// dark one for any other name. The sheet is built afresh (the input height
// follows the application font of the moment) and replaces the previous one.
void apply_theme(QApplication& app, const QString& name);

// The program's widget style: the platform's own, except that the overflow
// arrow of menu bars and tool bars (rarely shown) is read from its image
// when first drawn rather than when each bar is made; reading it loads
// every image plug-in, which would otherwise hold up the first window.
// For QApplication::setStyle, before the first widget.
QStyle* make_app_style();

// Give one widget the style class `cls` (the dynamic property "class") and
// restyle it at once. Button classes: "primary", "secondary", "tertiary";
// label classes: "preview", "status", "stats", "hint", "title".
void apply_button_class(QWidget* button, const QString& cls);
void apply_label_class(QWidget* label, const QString& cls);

// Minimum height in pixels of text, number, date and time fields: the
// application font's metrics height plus 8, or 22 without a QApplication.
int _input_min_px();

// The dark and the light application sheets, built from the constants above
// and _input_min_px() at the moment of the call.
QString get_stylesheet();
QString get_stylesheet_light();

} // namespace ui::style
