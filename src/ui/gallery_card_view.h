#pragma once

#include <QString>

class QWidget;

// The cards of the galleries list: a card's widget (name, folder, term,
// extend and print-run buttons, days bar) and its looks on both themes. The
// tab connects the buttons ("extendBtn", "editIdmlBtn") and keeps the card's
// record. Interface thread only.
namespace ui {

// Days left that fill a card's bar.
inline constexpr int MAX_GALLERY_DAYS = 10;

// The card looks of the states "normal", "generated" and "dead", on the
// dark theme and on the light one.
extern const char* const GALLERY_CARD_QSS;
extern const char* const GALLERY_CARD_GENERATED_QSS;
extern const char* const GALLERY_CARD_DEAD_QSS;
extern const char* const GALLERY_CARD_LIGHT_QSS;
extern const char* const GALLERY_CARD_GENERATED_LIGHT_QSS;
extern const char* const GALLERY_CARD_DEAD_LIGHT_QSS;

// "⏱ Осталось 3 дня", "⏱ Истекла" for 0 or less.
QString _days_text(int days);
// Bar colour for a percentage of MAX_GALLERY_DAYS: green above 50, amber from
// 20, red below.
QString _progress_color(int percent);
// The bar's percentage for a number of days left (0..100).
int _days_percent(int days_left);

// A card's look: its "cardState" property reads "normal", "generated" or "dead".
enum class GalleryCardState { normal, generated, dead };
QString gallery_card_state_text(GalleryCardState state);

// A new card of the gallery `name` whose photos lie in `folder` ("" when
// unknown), in the normal look.
QWidget* build_gallery_card_widget(const QString& name, const QString& folder, const QString& end_date, int days_left);
// Gives the card the look of `state` on the theme in use; a gone gallery
// (any look but the normal one) whose term is not over says so in its days line.
void style_gallery_card(QWidget* card, GalleryCardState state);

} // namespace ui
