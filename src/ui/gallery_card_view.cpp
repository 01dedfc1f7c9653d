// The gallery cards of the galleries list: their widgets and their looks.

#include "ui/gallery_card_view.h"

#include <algorithm>
#include <cmath>

#include <QFileInfo>
#include <QHash>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/style.h"

namespace ui {

namespace {

// A one-line label whose text starts with a colour emoji ("📁", "⏱"). Every
// measure of such a text shapes the emoji again, and the colour font decodes
// the glyph's PNG for its advance each time; a layout pass of the list asks
// each label's size several times. The sizes are kept per text, font, screen
// and box, so that every distinct text is measured once; the text and the
// paint stay the label's own.
class EmojiLineLabel : public QLabel {
public:
    using QLabel::QLabel;

    QSize sizeHint() const override { return cached(false); }
    QSize minimumSizeHint() const override { return cached(true); }

private:
    // Both sizes sit together because one miss measures both, so asking for the minimum after the
    // hint costs no second shaping.
    struct Sizes {
        QSize hint;
        QSize minimum;
    };

    // Looks the size up under a key made of the properties it depends on. A changed text, font or
    // margin simply makes another key, so no setter has to invalidate an entry, and labels with
    // equal keys share one.
    QSize cached(bool minimum) const
    {
        // Shared by the labels of this class and kept until the program ends. There is no lock, so
        // sizes may be asked for on the interface thread only.
        static QHash<QString, Sizes> sizes;
        const QMargins box = contentsMargins();
        // The separators keep neighbouring numbers apart: 1 and 12 give "1|12", where bare digits
        // would read like 11 and 2. The last field packs two settings, the format times 2 plus 1
        // for word wrap, so Qt::PlainText (0) gives 0 or 1 and Qt::RichText (1) gives 2 or 3. A
        // further property that affects the size must join the key, or labels that differ in it
        // would share one size.
        const QString key = QStringLiteral("%1|%2|%3|%4,%5,%6,%7|%8|%9|%10|%11")
                                .arg(text(), font().key())
                                .arg(devicePixelRatioF())
                                .arg(box.left())
                                .arg(box.top())
                                .arg(box.right())
                                .arg(box.bottom())
                                .arg(margin())
                                .arg(indent())
                                .arg(int(alignment()))
                                .arg(int(textFormat()) * 2 + (wordWrap() ? 1 : 0));
        auto found = sizes.constFind(key);
        if (found == sizes.constEnd()) {
            // A long session of many folders keeps only the recent texts.
            if (sizes.size() >= 256)
                sizes.clear();
            // The calls are qualified to reach QLabel's own measuring; unqualified ones would come
            // back into cached() without end. The iterator is taken anew from insert(), because
            // the clear() above invalidates the old one.
            found = sizes.insert(key, Sizes{QLabel::sizeHint(), QLabel::minimumSizeHint()});
        }
        return minimum ? found->minimum : found->hint;
    }
};

} // namespace

// Normal look, dark theme. The selectors match object names set in build_gallery_card_widget, so
// renaming a widget there means changing each sheet that names it. The plain QLabel rule colours
// the gallery's name, while the more specific rule wins for the date and the folder. There is no
// editIdmlBtn rule, so in this look that button takes its style from outside the card.
const char* const GALLERY_CARD_QSS =
    "QWidget#galleryCard { background: rgba(255, 255, 255, 0.06); border-radius: 6px; }"
    "QLabel { color: #f0f0f0; background: transparent; }"
    "QLabel#galleryDate, QLabel#galleryFolder { color: #999999; font-size: 9pt; }"
    "QPushButton#extendBtn { background: #3a3a3a; color: rgb(255, 255, 255); border: 1px solid #555555; "
    "border-radius: 4px; font-size: 12pt; font-weight: 600; padding: 0px; }"
    "QPushButton#extendBtn:hover { background: #4a4a4a; }"
    "QPushButton#extendBtn:pressed { background: #2a2a2a; }"
    "QPushButton#extendBtn:disabled { color: rgba(255, 255, 255, 0.35); }";

// Generated look, dark theme: a darker ground and dimmed text, plus rules for editIdmlBtn, which
// the normal look leaves alone.
const char* const GALLERY_CARD_GENERATED_QSS =
    "QWidget#galleryCard { background: rgba(0, 0, 0, 0.6); border-radius: 6px; }"
    "QLabel { color: rgba(240, 240, 240, 0.7); background: transparent; }"
    "QLabel#galleryDate, QLabel#galleryFolder { color: rgba(153, 153, 153, 0.7); font-size: 9pt; }"
    "QPushButton#extendBtn { background: rgba(58, 58, 58, 0.6); color: rgba(255, 255, 255, 0.7); "
    "border: 1px solid rgba(85, 85, 85, 0.6); border-radius: 4px; font-size: 12pt; font-weight: 600; padding: 0px; }"
    "QPushButton#extendBtn:hover { background: rgba(74, 74, 74, 0.8); }"
    "QPushButton#extendBtn:disabled { color: rgba(255, 255, 255, 0.3); }"
    "QPushButton#editIdmlBtn { background: rgba(58, 58, 58, 0.6); color: rgba(255, 255, 255, 0.7); "
    "border: 1px solid rgba(85, 85, 85, 0.6); border-radius: 4px; font-size: 8pt; padding: 2px 6px; }"
    "QPushButton#editIdmlBtn:hover { background: rgba(74, 74, 74, 0.8); }";

// Dead look, dark theme. extendBtn has no :disabled rule here, so its base colours serve the
// disabled button too.
const char* const GALLERY_CARD_DEAD_QSS =
    "QWidget#galleryCard { background: rgba(128, 128, 128, 0.25); border-radius: 6px; }"
    "QLabel { color: rgba(200, 200, 200, 0.55); background: transparent; }"
    "QLabel#galleryDate, QLabel#galleryFolder { color: rgba(153, 153, 153, 0.55); font-size: 9pt; }"
    "QPushButton#extendBtn { background: rgba(58, 58, 58, 0.4); color: rgba(255, 255, 255, 0.4); "
    "border: 1px solid rgba(85, 85, 85, 0.4); border-radius: 4px; font-size: 12pt; font-weight: 600; padding: 0px; }"
    "QPushButton#editIdmlBtn { background: rgba(58, 58, 58, 0.5); color: rgba(255, 255, 255, 0.75); "
    "border: 1px solid rgba(85, 85, 85, 0.5); border-radius: 4px; font-size: 8pt; padding: 2px 6px; }"
    "QPushButton#editIdmlBtn:hover { background: rgba(74, 74, 74, 0.7); }";

// Normal look, light theme: the same selectors as the dark sheet, with translucent black in place
// of white so that the card still shows against a light ground.
const char* const GALLERY_CARD_LIGHT_QSS =
    "QWidget#galleryCard { background: rgba(0, 0, 0, 0.05); border-radius: 6px; }"
    "QLabel { color: #1e1e1e; background: transparent; }"
    "QLabel#galleryDate, QLabel#galleryFolder { color: #666666; font-size: 9pt; }"
    "QPushButton#extendBtn { background: #e4e4e4; color: #222222; border: 1px solid #bbbbbb; "
    "border-radius: 4px; font-size: 12pt; font-weight: 600; padding: 0px; }"
    "QPushButton#extendBtn:hover { background: #d6d6d6; }"
    "QPushButton#extendBtn:pressed { background: #c8c8c8; }"
    "QPushButton#extendBtn:disabled { color: rgba(0, 0, 0, 0.35); }";

// Generated look, light theme. It holds the same selectors as the dark sheet of this state; a rule
// added to one alone would make a widget lose or gain styling with the theme.
const char* const GALLERY_CARD_GENERATED_LIGHT_QSS =
    "QWidget#galleryCard { background: rgba(0, 0, 0, 0.16); border-radius: 6px; }"
    "QLabel { color: rgba(20, 20, 20, 0.75); background: transparent; }"
    "QLabel#galleryDate, QLabel#galleryFolder { color: rgba(70, 70, 70, 0.75); font-size: 9pt; }"
    "QPushButton#extendBtn { background: rgba(255, 255, 255, 0.5); color: rgba(0, 0, 0, 0.6); "
    "border: 1px solid rgba(0, 0, 0, 0.25); border-radius: 4px; font-size: 12pt; font-weight: 600; padding: 0px; }"
    "QPushButton#extendBtn:hover { background: rgba(255, 255, 255, 0.7); }"
    "QPushButton#extendBtn:disabled { color: rgba(0, 0, 0, 0.3); }"
    "QPushButton#editIdmlBtn { background: rgba(255, 255, 255, 0.5); color: rgba(0, 0, 0, 0.7); "
    "border: 1px solid rgba(0, 0, 0, 0.25); border-radius: 4px; font-size: 8pt; padding: 2px 6px; }"
    "QPushButton#editIdmlBtn:hover { background: rgba(255, 255, 255, 0.7); }";

// Dead look, light theme. As in the dark one, the base colours of extendBtn also serve it while
// disabled.
const char* const GALLERY_CARD_DEAD_LIGHT_QSS =
    "QWidget#galleryCard { background: rgba(128, 128, 128, 0.2); border-radius: 6px; }"
    "QLabel { color: rgba(40, 40, 40, 0.6); background: transparent; }"
    "QLabel#galleryDate, QLabel#galleryFolder { color: rgba(80, 80, 80, 0.6); font-size: 9pt; }"
    "QPushButton#extendBtn { background: rgba(255, 255, 255, 0.4); color: rgba(0, 0, 0, 0.4); "
    "border: 1px solid rgba(0, 0, 0, 0.2); border-radius: 4px; font-size: 12pt; font-weight: 600; padding: 0px; }"
    "QPushButton#editIdmlBtn { background: rgba(255, 255, 255, 0.5); color: rgba(0, 0, 0, 0.7); "
    "border: 1px solid rgba(0, 0, 0, 0.2); border-radius: 4px; font-size: 8pt; padding: 2px 6px; }"
    "QPushButton#editIdmlBtn:hover { background: rgba(255, 255, 255, 0.7); }";

// Chooses the Russian plural by the last digit, with the last two digits catching the exceptions:
// 1 and 21 take "день", 2 to 4 and 22 take "дня", and 5, 11 to 14 and 111 take "дней".
QString _days_text(int days)
{
    // Zero and negative counts end here, so the remainders below are taken of positive numbers
    // only. style_gallery_card compares a label with this text to recognise a term that has run
    // out.
    if (days <= 0)
        return QStringLiteral("⏱ Истекла");
    const int mod10 = days % 10;
    const int mod100 = days % 100;
    QString word = QStringLiteral("дней");
    if (mod10 == 1 && mod100 != 11)
        word = QStringLiteral("день");
    else if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14))
        word = QStringLiteral("дня");
    return QStringLiteral("⏱ Осталось %1 %2").arg(days).arg(word);
}

// With MAX_GALLERY_DAYS at 10, 6 days give 60 and green, 5 give exactly 50 and already amber, 2
// give 20 and still amber, and 1 gives 10 and red.
QString _progress_color(int percent)
{
    if (percent > 50)
        return QStringLiteral("#4caf50");
    if (percent >= 20)
        return QStringLiteral("#ffc107");
    return QStringLiteral("#f44336");
}

// The division is done in double, since in whole numbers 3 / 10 would be 0; 3 days give 30. The
// clamp keeps to the bar's range: 15 days would give 150 and become 100, and -2 would give -20 and
// become 0.
int _days_percent(int days_left)
{
    // Half goes to the even neighbour (the default rounding mode).
    const double percent = std::nearbyint(static_cast<double>(days_left) / MAX_GALLERY_DAYS * 100.0);
    return static_cast<int>(std::clamp(percent, 0.0, 100.0));
}

QString gallery_card_state_text(GalleryCardState state)
{
    switch (state) {
    case GalleryCardState::generated:
        return QStringLiteral("generated");
    case GalleryCardState::dead:
        return QStringLiteral("dead");
    // Leaves the switch for the return below, which also answers for a value outside the enum.
    case GalleryCardState::normal:
        break;
    }
    return QStringLiteral("normal");
}

// Builds the card without a parent, so the caller must place it in a widget or delete it; the
// inner widgets pass to the card through its layouts. Nothing is connected here: the buttons are
// to be found by object name. For 3 days left the bar stands at 30 in amber, and the line below it
// reads "⏱ Осталось 3 дня" in the same colour.
QWidget* build_gallery_card_widget(const QString& name, const QString& folder, const QString& end_date, int days_left)
{
    auto* card = new QWidget();
    card->setObjectName(QStringLiteral("galleryCard"));
    card->setProperty("galleryName", name);
    // Comes after the object name, which the sheet's card rule needs, and before the children
    // exist: they take the sheet up once they become the card's, and the days line is not found
    // yet.
    style_gallery_card(card, GalleryCardState::normal);
    // Has Qt paint the sheet's background on this plain QWidget.
    card->setAttribute(Qt::WA_StyledBackground, true);

    auto* outer = new QVBoxLayout(card);
    outer->setContentsMargins(8, 6, 6, 6);
    outer->setSpacing(4);

    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* text_col = new QVBoxLayout();
    text_col->setContentsMargins(0, 0, 0, 0);
    text_col->setSpacing(2);
    auto* name_label = new QLabel(name);
    name_label->setObjectName(QStringLiteral("galleryName"));
    // Names are shown letter for letter; with the default detection a name that looks like HTML
    // would be rendered as rich text.
    name_label->setTextFormat(Qt::PlainText);
    name_label->setWordWrap(true);
    text_col->addWidget(name_label);
    // The photo folder tells cards of one name apart.
    if (!folder.isEmpty()) {
        // fileName() is empty for a path that ends in a slash, such as "D:/photos/", and the whole
        // path is shown then; "D:/photos/wedding" shows "wedding".
        const QString shown = QFileInfo(folder).fileName().isEmpty() ? folder : QFileInfo(folder).fileName();
        auto* folder_label = new EmojiLineLabel(QStringLiteral("📁 ") + shown);
        folder_label->setObjectName(QStringLiteral("galleryFolder"));
        folder_label->setTextFormat(Qt::PlainText);
        folder_label->setToolTip(folder);
        text_col->addWidget(folder_label);
    }
    auto* date_label = new QLabel(end_date);
    date_label->setObjectName(QStringLiteral("galleryDate"));
    date_label->setTextFormat(Qt::PlainText);
    text_col->addWidget(date_label);
    // The stretch gives the text the spare width and keeps the button at the right edge.
    row->addLayout(text_col, 1);
    // The lab has no extension call yet: the button stays off and says so.
    auto* btn_extend = new QPushButton(QStringLiteral("➕"));
    btn_extend->setObjectName(QStringLiteral("extendBtn"));
    btn_extend->setToolTip(QStringLiteral("Продление пока недоступно"));
    btn_extend->setFixedSize(26, 26);
    btn_extend->setCursor(Qt::PointingHandCursor);
    btn_extend->setEnabled(false);
    row->addWidget(btn_extend, 0, Qt::AlignTop);
    // The row had no parent widget until now: adding it to the card's layout hands its labels and
    // its button to the card.
    outer->addLayout(row);

    auto* btn_edit = new QPushButton(QStringLiteral("Редактировать в InDesign"));
    btn_edit->setObjectName(QStringLiteral("editIdmlBtn"));
    btn_edit->setToolTip(QStringLiteral("Собрать фотокнигу (IDML) из «Тиража» и открыть в InDesign"));
    btn_edit->setCursor(Qt::PointingHandCursor);
    outer->addWidget(btn_edit);

    const int percent = _days_percent(days_left);
    const QString color = _progress_color(percent);
    auto* progress = new QProgressBar();
    progress->setObjectName(QStringLiteral("galleryDaysBar"));
    progress->setRange(0, 100);
    progress->setValue(percent);
    progress->setTextVisible(false);
    progress->setFixedHeight(5);
    progress->setStyleSheet(QStringLiteral("QProgressBar { background: rgba(255, 255, 255, 0.1); border: none; "
                                           "border-radius: 2px; } QProgressBar::chunk { background: %1; "
                                           "border-radius: 2px; }")
                                .arg(color));
    outer->addWidget(progress);

    auto* days_label = new EmojiLineLabel(_days_text(days_left));
    days_label->setObjectName(QStringLiteral("galleryDaysLeft"));
    // The label's own sheet takes precedence over the QLabel rule in the card's sheet, so the
    // colour of the term survives a change of look or theme.
    days_label->setStyleSheet(QStringLiteral("color: %1; font-size: 9pt; background: transparent;").arg(color));
    days_label->setToolTip(QStringLiteral("Осталось %1 из %2 дней").arg(days_left).arg(MAX_GALLERY_DAYS));
    outer->addWidget(days_label);
    return card;
}

// May be called again at any time for a new state. The theme is read during the call, so a card
// has to be styled again after the theme changes.
void style_gallery_card(QWidget* card, GalleryCardState state)
{
    // The cards carry their own colours: they follow the theme in use.
    const bool light = style::get_current_theme() == QLatin1String("light");
    // A theme other than "light" gets the dark sheets, and the normal look stands unless the state
    // asks for another.
    const char* sheet = light ? GALLERY_CARD_LIGHT_QSS : GALLERY_CARD_QSS;
    if (state == GalleryCardState::generated)
        sheet = light ? GALLERY_CARD_GENERATED_LIGHT_QSS : GALLERY_CARD_GENERATED_QSS;
    else if (state == GalleryCardState::dead)
        sheet = light ? GALLERY_CARD_DEAD_LIGHT_QSS : GALLERY_CARD_DEAD_QSS;
    // A sheet set again repolishes the card and every child: the list's
    // build styles each card twice (made, then listed) and a theme or state
    // refresh often finds the sheet it would set.
    if (const QString text = QString::fromUtf8(sheet); card->styleSheet() != text)
        card->setStyleSheet(text);
    // Written even when the sheet was already right. None of the sheets selects by this property,
    // so changing it needs no repolish.
    card->setProperty("cardState", gallery_card_state_text(state));
    // A gallery that is gone (either look but the normal one) while days of
    // its term remain was removed on the server: the card says so instead.
    if (QLabel* days = card->findChild<QLabel*>(QStringLiteral("galleryDaysLeft"));
        days && state != GalleryCardState::normal) {
        // A term that ran out explains a gone gallery by itself, so a line reading "⏱ Истекла" is
        // kept. With 3 days left the text differs and is replaced.
        if (days->text() != _days_text(0)) {
            days->setText(QStringLiteral("⛔ Галерея удалена на сервере"));
            days->setToolTip(QStringLiteral("Сервер больше не знает эту галерею: клиенты её не видят."));
            // The label's sheet still holds the colour of the remaining days; a percentage of 0
            // turns it red.
            days->setStyleSheet(
                QStringLiteral("color: %1; font-size: 9pt; background: transparent;").arg(_progress_color(0)));
        }
    }
}

} // namespace ui
