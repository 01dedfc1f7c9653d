#pragma once

namespace ui {

class PrintOrderTab;

// Switches a print-order tab's widgets between its two modes: idle (the start
// screen with the format buttons over the running background) and view
// (groups with the bottom format panel, right panel, floating bar). Decides
// visibility only; owns nothing and reaches every widget through the tab.
// Interface thread only.
class PrintOrderTabUI {
public:
    explicit PrintOrderTabUI(PrintOrderTab* tab_) : tab(tab_) {}

    // Hides every "btn_" field of the tab.
    void hide_all_buttons();
    void _show_panels();
    void apply_idle();
    void apply_view();

    PrintOrderTab* tab = nullptr;
};

} // namespace ui
