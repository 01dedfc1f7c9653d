#pragma once

class QPushButton;

namespace ui {

class RenameTab;

// Arranges the photobook tab's widgets for one mode: which page of the outer
// stack shows, which panels and floating-bar buttons are visible (with which
// captions), whether covers offer the clone icon and whether the idle
// background animates. Owns no widget and no state beyond the tab it was made
// for; the tab holds it and calls one apply_ operation after each change of
// mode; a work arrangement builds the tab's work page when it is still to
// come. Interface thread only.
class TabUI final {
public:
    explicit TabUI(RenameTab* tab_) : tab(tab_) {}

    // Hides every button of the tab whose object name begins with "btn_".
    void hide_all_buttons();
    // Work page on top, idle screen hidden, panels and floating bar shown at
    // the bar's default position.
    void _show_panels();

    void apply_idle();
    // The work page's panels, bar and buttons hidden, as the idle screen
    // keeps them; nothing while the page is not built.
    void stow_work_page();
    void apply_view();
    void apply_rename();
    void apply_prepared_view();
    void apply_view_after_finish();

    RenameTab* tab = nullptr;

private:
    void _apply_work(bool options_zone);
    static void _show_button(QPushButton* button, const char* caption);
};

} // namespace ui
