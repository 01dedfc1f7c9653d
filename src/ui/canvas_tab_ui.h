#pragma once

namespace ui {

class CanvasTab;

// Switches the canvas tab's widgets between its two modes: "idle" (the start
// screen with the four format buttons over the running background) and
// "view" (groups with the bottom format panel, right panel, floating bar).
// Decides visibility only; owns nothing. Interface thread only.
class CanvasTabUI final {
public:
    explicit CanvasTabUI(CanvasTab* tab_) : tab(tab_) {}

    // Hides every "btn_" field of the tab.
    void hide_all_buttons();
    void _show_panels();
    void apply_idle();
    void apply_view();

    CanvasTab* tab = nullptr;
};

} // namespace ui
