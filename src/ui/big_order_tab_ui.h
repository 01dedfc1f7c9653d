#pragma once

namespace ui {

class BigOrderTab;

// Arranges the big upload tab's widgets for its two modes: the idle screen
// with the folder button, or the preview table with the options zone and the
// four action buttons on the floating bar. Decides visibility only, never a
// button's enabled state. Owns no widget and no state beyond its tab, which
// holds it; interface thread only.
class BigOrderTabUI final {
public:
    explicit BigOrderTabUI(BigOrderTab* tab_) : tab(tab_) {}

    // Hides every widget of the tab whose object name begins with "btn_".
    void hide_all_buttons();
    // Work page on top, idle screen hidden, table, right panel and floating
    // bar shown, the bar at its default position.
    void _show_panels();

    void apply_idle();
    void apply_view();

    BigOrderTab* tab = nullptr;
};

} // namespace ui
