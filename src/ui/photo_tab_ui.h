#pragma once

namespace ui {

class PhotoTab;

// Switches the photo print tab's widgets between its two modes: "idle" (the
// start screen with the four format buttons and the running background) and
// "view" (groups, right panel, floating bar, bottom panel). Owns nothing; the
// tab holds it and reaches every widget through the tab. Interface thread only.
class PhotoTabUI final {
public:
    explicit PhotoTabUI(PhotoTab* tab_) : tab(tab_) {}

    // Hides every "btn_" field of the tab.
    void hide_all_buttons();
    void _show_panels();
    void apply_idle();
    void apply_view();

    PhotoTab* tab = nullptr;
};

} // namespace ui
