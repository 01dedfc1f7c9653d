/*
 * Checks the light and dark style sheets in three ways: as text compared rule by rule, as fonts,
 * sizes and palette colours that Qt derives from them, and as pixels read back from grabbed
 * widgets. For the text checks a sheet is reduced to one canonical string per rule, so white space
 * and comments do not count but the order of rules and properties does. The theme name, the
 * application's sheet and its font are process-wide and shared by the tests. The first test reads
 * the untouched state, so it must stay first, and cleanup() clears the sheet and returns the name
 * to dark after each run.
 */
#include <QtTest>
#include <memory>

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleFactory>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "core/settings.h"
#include "ui/style.h"
#include "temp_home.h"

using namespace ui;

namespace {

// One rule of a style sheet with insignificant white space and comments gone:
// "selector, selector {name: value; name: value}".
QStringList normalised_rules(QString sheet)
{
    // Comments go before any splitting, because a brace or semicolon inside one would otherwise
    // cut a rule apart. The lazy match stops at the nearest end mark, so rules between two
    // comments survive, and the dot option lets a comment span several lines.
    sheet.remove(QRegularExpression(QStringLiteral(R"(/\*.*?\*/)"), QRegularExpression::DotMatchesEverythingOption));
    QStringList rules;
    // Each chunk is a rule without its closing brace: selectors, an opening brace, properties.
    // This holds for flat sheets whose values contain no braces.
    for (const QString& chunk : sheet.split(QLatin1Char('}'), Qt::SkipEmptyParts)) {
        // The line break after the last rule is a non-empty part, so SkipEmptyParts lets it
        // through and it has to be dropped here.
        if (chunk.trimmed().isEmpty())
            continue;
        const qsizetype brace = chunk.indexOf(QLatin1Char('{'));
        if (brace < 0) {
            // Stray text without an opening brace is kept as a marked entry, so that it shows up
            // in comparisons and rule counts instead of vanishing.
            rules.append(QStringLiteral("<unparsed> ") + chunk.simplified());
            continue;
        }
        QStringList selectors;
        for (const QString& s : chunk.left(brace).split(QLatin1Char(',')))
            selectors.append(s.simplified());
        QStringList props;
        for (const QString& p : chunk.mid(brace + 1).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            // White space between the last semicolon and the closing brace is no property.
            // Skipping it makes a rule with a final semicolon equal to one without.
            if (p.trimmed().isEmpty())
                continue;
            const qsizetype colon = p.indexOf(QLatin1Char(':'));
            // Only the first colon separates name and value, so a value such as url(:/a.png) stays
            // whole.
            props.append(p.left(colon).simplified() + QStringLiteral(": ") + p.mid(colon + 1).simplified());
        }
        // For example "A ,B{ x:1 ; y : 2; }" becomes "A, B {x: 1; y: 2}". rule_for() depends on
        // the single space before the brace.
        rules.append(selectors.join(QStringLiteral(", ")) + QStringLiteral(" {") + props.join(QStringLiteral("; ")) +
                     QLatin1Char('}'));
    }
    return rules;
}

// Returns the expected sheet text for a row name, or an empty string if the file cannot be opened,
// which the caller reports as missing. The %H% mark stands for the input height at the current
// application font, so the expected file and the sheet must be read under the same font.
QString expected_text(const QString& name)
{
    QFile f(qEnvironmentVariable("LUMIVAST_TEST_SOURCE_DIR") + QStringLiteral("/tests/ui/data/style/") + name +
            QStringLiteral(".qss"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QString text = QString::fromUtf8(f.readAll());
    text.replace(QStringLiteral("%H%"), QString::number(style::_input_min_px()));
    return text;
}

// Maps the row names of sheets_match_expected_text() to sheets; the same names are the file names
// used by expected_text(). Any name but the first three gives the light extra rules.
QString sheet_named(const QString& name)
{
    if (name == QLatin1String("sheet_dark"))
        return style::get_stylesheet();
    if (name == QLatin1String("sheet_light"))
        return style::get_stylesheet_light();
    if (name == QLatin1String("extra_dark"))
        return style::DARK_THEME_TEXT_QSS;
    return style::LIGHT_THEME_TEXT_QSS;
}

// The rule of `sheet` whose selector text is exactly `selector`.
QString rule_for(const QString& sheet, const QString& selector)
{
    // The appended " {" forces the match to end where the selector text ends: "QTabBar::tab" does
    // not find "QTabBar::tab:selected {...}". A rule with several selectors is found only by its
    // whole list, in order and joined by ", ". If a selector occurs twice, the first rule is
    // returned.
    for (const QString& r : normalised_rules(sheet))
        if (r.startsWith(selector + QStringLiteral(" {")))
            return r;
    // An empty string tells the caller that no rule matched; comparing it with a full rule then
    // fails.
    return {};
}

// Reads one pixel at `p`, given in the child's own coordinates. The whole window is grabbed rather
// than the child, so that a child without a fill shows what lies behind it. Widget coordinates
// serve directly as image coordinates, which assumes a device pixel ratio of 1. The alpha value is
// dropped.
QColor colour_at(QWidget* window, QWidget* child, QPoint p)
{
    return QColor(window->grab().toImage().pixel(child->mapTo(window, p)));
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for the slot of the same name without that ending. A failed QCOMPARE or
// QVERIFY returns from the test function at once, so later checks may rely on earlier ones.
class TestStyle final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Must run before anything applies a theme.
    void theme_is_dark_before_any_apply()
    {
        QCOMPARE(style::get_current_theme(), QString("dark"));
        QVERIFY(qApp->styleSheet().isEmpty());
    }

    // Runs after each test function and each data row, also after a failed one, so a theme applied
    // before an early return does not reach the next test. The sheet is cleared separately because
    // setting the theme name leaves it alone.
    void cleanup()
    {
        QApplication::setFont(QFont());
        qApp->setStyleSheet({});
        style::set_current_theme(QStringLiteral("dark"));
    }

    // The match is exact and case-sensitive: "light" gives the light theme, and the other
    // spellings tried here end in dark.
    void apply_theme_picks_name_and_sheet_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("current");
        QTest::newRow("light") << "light"
                               << "light";
        QTest::newRow("dark") << "dark"
                              << "dark";
        QTest::newRow("capitalised Light is dark") << "Light"
                                                   << "dark";
        QTest::newRow("unknown word is dark") << "blue"
                                              << "dark";
        QTest::newRow("empty name is dark") << ""
                                            << "dark";
    }
    void apply_theme_picks_name_and_sheet()
    {
        QFETCH(QString, name);
        QFETCH(QString, current);
        // Starts from the opposite theme. Since cleanup() leaves the name at dark, the dark rows
        // would otherwise pass even if apply_theme() never set it.
        style::set_current_theme(current == "dark" ? "light" : "dark");
        style::apply_theme(*qApp, name);
        QCOMPARE(style::get_current_theme(), current);
        // The extra text rules must follow the main sheet directly: in a Qt style sheet the later
        // of two equally specific rules wins, so the order is part of the result.
        const QString expected = current == "light" ? style::get_stylesheet_light() + style::LIGHT_THEME_TEXT_QSS
                                                    : style::get_stylesheet() + style::DARK_THEME_TEXT_QSS;
        QCOMPARE(qApp->styleSheet(), expected);
    }

    void set_current_theme_alone_applies_nothing()
    {
        style::set_current_theme(QStringLiteral("light"));
        QCOMPARE(style::get_current_theme(), QString("light"));
        QVERIFY(qApp->styleSheet().isEmpty());
        // The name is light at this point, so getting dark shows that an unknown name is replaced
        // by the default and not merely ignored.
        style::set_current_theme(QStringLiteral("sepia"));
        QCOMPARE(style::get_current_theme(), QString("dark"));
    }

    // Start-up applies whatever the settings file holds; the menu stores the pick.
    void theme_round_trip_through_settings_data()
    {
        QTest::addColumn<QString>("stored"); // empty: no settings file
        QTest::addColumn<QString>("current");
        QTest::newRow("no file gives dark") << ""
                                            << "dark";
        QTest::newRow("stored light") << "light"
                                      << "light";
        QTest::newRow("stored dark") << "dark"
                                     << "dark";
        QTest::newRow("stored Light gives dark") << "Light"
                                                 << "dark";
    }
    void theme_round_trip_through_settings()
    {
        QFETCH(QString, stored);
        QFETCH(QString, current);
        {
            // The theme is stored and read back while `home` is alive. The checks after the block
            // look only at what apply_theme() left in the application.
            const TempHome home;
            // The "Light" row passes through both the settings and the style code; the test
            // demands dark at the end without saying which of them turns the word down.
            if (!stored.isEmpty())
                core::settings::set_theme(stored.toStdString());
            style::apply_theme(*qApp, QString::fromStdString(core::settings::get_theme()));
        }
        QCOMPARE(style::get_current_theme(), current);
        // A rule on the bare QRadioButton type serves as the mark of the dark sheet;
        // rule_counts_and_radio_buttons() checks that the light one has none.
        QCOMPARE(qApp->styleSheet().contains("QRadioButton {"), current == "dark");
    }

    // Each sheet, rule by rule, against its expected text.
    void sheets_match_expected_text_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("dark sheet") << "sheet_dark";
        QTest::newRow("light sheet") << "sheet_light";
        QTest::newRow("dark extra rules") << "extra_dark";
        QTest::newRow("light extra rules") << "extra_light";
    }
    void sheets_match_expected_text()
    {
        QFETCH(QString, name);
        const QStringList expected = normalised_rules(expected_text(name));
        // Without this check a missing file would skip the loop below and show up only as a
        // difference in size.
        QVERIFY2(!expected.isEmpty(), "expected sheet text missing");
        const QStringList actual = normalised_rules(sheet_named(name));
        // Comparing rule by rule before the sizes makes a failure name the first rule that
        // differs. The shorter list sets the bound, and the size check afterwards catches rules
        // missing or added at the end.
        for (qsizetype i = 0; i < qMin(expected.size(), actual.size()); ++i)
            QCOMPARE(actual[i], expected[i]);
        QCOMPARE(actual.size(), expected.size());
    }

    // The bodies are written in the form normalised_rules() produces: sheet order, "; " between
    // properties and no final semicolon.
    void distinctive_rules_data()
    {
        QTest::addColumn<bool>("light");
        QTest::addColumn<QString>("selector");
        QTest::addColumn<QString>("body");
        QTest::newRow("dark vertical handle hover is accent") << false << "QScrollBar::handle:vertical:hover"
                                                              << "background: #1473e6";
        QTest::newRow("dark horizontal handle hover") << false << "QScrollBar::handle:horizontal:hover"
                                                      << "background: #5a5a5a";
        QTest::newRow("light vertical handle hover") << true << "QScrollBar::handle:vertical:hover"
                                                     << "background: #909090";
        QTest::newRow("light horizontal handle hover") << true << "QScrollBar::handle:horizontal:hover"
                                                       << "background: #909090";
        QTest::newRow("dark right panel") << false << "QFrame#rightPanel"
                                          << "background: #323232; border-radius: 12px; padding: 4px";
        QTest::newRow("light right panel") << true << "QFrame#rightPanel"
                                           << "background: #e8e8e8; border-radius: 6px";
        QTest::newRow("light floating bar") << true << "QFrame#floatingBar"
                                            << "background: rgba(240, 240, 240, 220); border: 1px solid #c8c8c8; "
                                               "border-radius: 8px";
        QTest::newRow("dark selected tab") << false << "QTabBar::tab:selected"
                                           << "background: #323232; color: #ffffff; border-bottom: 3px solid #1473e6; "
                                              "font-weight: 600";
        QTest::newRow("message box buttons") << true << "QMessageBox QPushButton"
                                             << "min-width: 90px; padding: 6px 16px";
    }
    void distinctive_rules()
    {
        QFETCH(bool, light);
        QFETCH(QString, selector);
        QFETCH(QString, body);
        const QString sheet = light ? style::get_stylesheet_light() : style::get_stylesheet();
        QCOMPARE(rule_for(sheet, selector), selector + " {" + body + "}");
    }

    void rule_counts_and_radio_buttons()
    {
        // Both sheets must have the same number of rules, so adding or removing one means changing
        // the count here as well as the expected text file.
        QCOMPARE(normalised_rules(style::get_stylesheet()).size(), 79);
        QCOMPARE(normalised_rules(style::get_stylesheet_light()).size(), 79);
        // This counts lines of the raw sheet, not rules: with the multiline option ^ matches at
        // every line start. An indented selector, or one further along a line, is not counted.
        QCOMPARE(
            style::get_stylesheet().count(QRegularExpression("^QRadioButton", QRegularExpression::MultilineOption)), 3);
        // The light sheet keeps the platform's radio button and only gives
        // its circle a border and a fill: the smallest rules that read right.
        QCOMPARE(style::get_stylesheet_light().count(
                     QRegularExpression("^QRadioButton", QRegularExpression::MultilineOption)),
                 2);
        QVERIFY(!style::get_stylesheet_light().contains("QRadioButton {"));
    }

    // What the light theme draws: an unchecked radio button shows its
    // circle, and a disabled main button does not look like an active one.
    void light_theme_draws_radio_circles_and_a_disabled_main_button()
    {
        style::apply_theme(*qApp, QStringLiteral("light"));
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        // The radio button gets no text, so the dark pixels counted below can come only from its
        // circle. Adding both widgets to the layout makes `host` their parent, which then deletes
        // them.
        auto* radio = new QRadioButton();
        auto* main_button = new QPushButton(QStringLiteral("Добавить"));
        style::apply_button_class(main_button, QStringLiteral("primary"));
        layout->addWidget(radio);
        layout->addWidget(main_button);
        host.resize(200, 100);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));

        const QImage circle = radio->grab().toImage();
        int marked = 0;
        // Counts pixels with a grey value below 180. At least 20 are required, so a few stray dark
        // pixels do not pass for a circle.
        for (int y = 0; y < circle.height(); ++y)
            for (int x = 0; x < circle.width(); ++x)
                marked += qGray(circle.pixel(x, y)) < 180 ? 1 : 0;
        QVERIFY2(marked >= 20, qPrintable(QString::number(marked)));

        // Grabs the button anew on each call, so the same lambda reads the enabled and the
        // disabled look. The pixel lies in the middle column near the top edge, above the caption.
        const auto middle = [&] {
            const QImage face = main_button->grab().toImage();
            return QColor(face.pixel(face.width() / 2, 3));
        };
        const QColor active = middle();
        main_button->setEnabled(false);
        const QColor disabled = middle();
        // QColor::name() returns lower-case hex and the strings are compared exactly, so the
        // constant has to be lower case too.
        QCOMPARE(active.name(), QString(style::COLOR_ACCENT_L));
        // A different colour alone is not enough, since a paler blue would still look active. The
        // limit of 40 out of 255 demands something close to grey; the accent #1473e6 has a
        // saturation of about 233.
        QVERIFY2(disabled.name() != active.name() && disabled.saturation() < 40, qPrintable(disabled.name()));
        style::apply_theme(*qApp, QStringLiteral("dark"));
    }

    void input_height_follows_application_font()
    {
        QFont small = QApplication::font();
        small.setPixelSize(10);
        QApplication::setFont(small);
        // The height is the font's line height plus 8 pixels: a font 12 pixels high gives 20.
        QCOMPARE(style::_input_min_px(), QFontMetrics(small).height() + 8);
        QCOMPARE(style::get_stylesheet(), style::get_stylesheet()); // same font, same text

        QDialog window;
        auto* edit = new QLineEdit(&window);
        window.show();
        style::apply_theme(*qApp, "dark");
        const int small_min = edit->minimumHeight();
        // The lookup needs the full selector list as one string, because normalised_rules() keeps
        // a shared rule in one piece.
        QVERIFY(rule_for(style::get_stylesheet(), "QLineEdit, QTextEdit, QPlainTextEdit, QSpinBox, QDoubleSpinBox, "
                                                  "QDateEdit, QTimeEdit")
                    .contains(QString("min-height: %1px").arg(style::_input_min_px())));

        QFont big = small;
        big.setPixelSize(30);
        QApplication::setFont(big);
        // The sheet carries the height as a plain number worked out from the font when its text is
        // built, so a new font reaches the inputs only when the theme is applied again.
        style::apply_theme(*qApp, "dark");
        QVERIFY2(edit->minimumHeight() > small_min, qPrintable(QString::number(edit->minimumHeight())));
    }

    void class_restyles_a_shown_label_at_once()
    {
        style::apply_theme(*qApp, "dark");
        QDialog window;
        auto* label = new QLabel("12 фото", &window);
        // The label is shown before it gets a class. Qt does not re-evaluate a style sheet when a
        // property used in a selector changes, so apply_label_class() has to bring about the
        // restyling itself.
        window.show();
        const int plain_size = label->font().pointSize();
        style::apply_label_class(label, "status");
        QCOMPARE(label->property("class").toString(), QString("status"));
        QCOMPARE(label->font().pointSize(), 9);
        QCOMPARE(label->palette().color(QPalette::WindowText), QColor(style::COLOR_TEXT_DIM));
        style::apply_label_class(label, "title");
        QCOMPARE(label->font().pointSize(), 16);
        QVERIFY(label->font().bold());
        // A class without rules must bring back the size read before any class was set, which also
        // shows that nothing of "title" lingers.
        style::apply_label_class(label, "no-such-class");
        QCOMPARE(label->font().pointSize(), plain_size);
    }

    // What the eye sees: a pixel inside each styled widget, away from text.
    void classes_paint_their_colours_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("cls");
        QTest::addColumn<QString>("object_name");
        // Probes are in the widget's own coordinates. For the buttons (4, 10) lies inside the left
        // edge and beside the centred caption; x = 0 is the outermost column, where a border is
        // drawn.
        QTest::addColumn<QPoint>("probe");
        QTest::addColumn<QString>("colour");
        QTest::newRow("dark primary button") << "dark"
                                             << "button"
                                             << "primary"
                                             << "" << QPoint(4, 10) << "#1473e6";
        QTest::newRow("dark secondary button") << "dark"
                                               << "button"
                                               << "secondary"
                                               << "" << QPoint(4, 10) << "#3a3a3a";
        // The expected colour is the dialog's own, so the button must paint no fill. This works
        // because colour_at() grabs the window and not the button.
        QTest::newRow("dark tertiary button shows the dialog") << "dark"
                                                               << "button"
                                                               << "tertiary"
                                                               << "" << QPoint(4, 10) << "#2b2b2b";
        QTest::newRow("light primary button") << "light"
                                              << "button"
                                              << "primary"
                                              << "" << QPoint(4, 10) << "#1473e6";
        QTest::newRow("light secondary button") << "light"
                                                << "button"
                                                << "secondary"
                                                << "" << QPoint(4, 10) << "#e0e0e0";
        QTest::newRow("dark stats label") << "dark"
                                          << "label"
                                          << "stats"
                                          << "" << QPoint(4, 4) << "#252525";
        QTest::newRow("light hint label") << "light"
                                          << "label"
                                          << "hint"
                                          << "" << QPoint(4, 4) << "#e0e0e0";
        QTest::newRow("light preview label border") << "light"
                                                    << "label"
                                                    << "preview"
                                                    << "" << QPoint(0, 5) << "#c8c8c8";
        // An id selector is more specific than one on a class property, so the rule for the object
        // name must win. In the light theme the two borders differ only slightly, #cccccc against
        // #c8c8c8, and the exact comparison tells them apart. The probe reads the second pixel
        // column.
        QTest::newRow("previewLabel border wins over the class, dark") << "dark"
                                                                       << "label"
                                                                       << "preview"
                                                                       << "previewLabel" << QPoint(1, 5) << "#3a3a3a";
        QTest::newRow("previewLabel border wins over the class, light") << "light"
                                                                        << "label"
                                                                        << "preview"
                                                                        << "previewLabel" << QPoint(1, 5) << "#cccccc";
    }
    void classes_paint_their_colours()
    {
        QFETCH(QString, theme);
        QFETCH(QString, kind);
        QFETCH(QString, cls);
        QFETCH(QString, object_name);
        QFETCH(QPoint, probe);
        QFETCH(QString, colour);
        style::apply_theme(*qApp, theme);
        QDialog window;
        window.resize(300, 120);
        QWidget* w = nullptr;
        if (kind == "button") {
            w = new QPushButton("Отправить", &window);
            style::apply_button_class(w, cls);
        } else {
            w = new QLabel("Превью", &window);
            style::apply_label_class(w, cls);
        }
        // Most rows pass an empty name, which no id selector matches, so only the class decides
        // how the widget looks.
        w->setObjectName(object_name);
        // A fixed place and size without a layout keeps the probe points valid whatever the font
        // or the caption's width.
        w->setGeometry(20, 20, 200, 40);
        window.show();
        // grab() paints the widgets on request, so there is no need to wait until the window is
        // exposed.
        QCOMPARE(colour_at(&window, w, probe).name(), colour);
    }

    // The strip right of the tabs is the main window's own background.
    void tab_strip_shows_the_window_background_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("colour");
        QTest::newRow("dark") << "dark" << style::COLOR_BG;
        QTest::newRow("light") << "light" << style::COLOR_BG_L;
    }
    void tab_strip_shows_the_window_background()
    {
        QFETCH(QString, theme);
        QFETCH(QString, colour);
        style::apply_theme(*qApp, theme);
        QMainWindow window;
        auto* tabs = new QTabWidget();
        tabs->addTab(new QWidget(), "Фотокниги");
        window.setCentralWidget(tabs);
        window.resize(900, 500);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QRect bar = tabs->tabBar()->geometry();
        // The tab bar's geometry is relative to the tab widget. With a single tab in a window 900
        // pixels wide, a point 200 pixels past the bar's right edge is still inside the window and
        // beyond the tabs.
        const QPoint strip(bar.right() + 200, bar.center().y());
        const QImage image = window.grab().toImage();
        // fromRgba() keeps the alpha value, which colour_at() drops. name() leaves alpha out, so
        // the separate check for 255 is what rejects a strip that nobody painted.
        const QColor seen = QColor::fromRgba(image.pixel(tabs->mapTo(&window, strip)));
        QCOMPARE(seen.alpha(), 255);
        QCOMPARE(seen.name(), colour);
    }

    // Two rules meet on one button: the message box rule decides its width, here 90 + 32 + 2 =
    // 124, while the primary class decides its fill.
    void primary_button_in_message_box_keeps_box_sizes()
    {
        style::apply_theme(*qApp, "dark");
        QMessageBox box;
        QPushButton* ok = box.addButton("Да", QMessageBox::AcceptRole);
        style::apply_button_class(ok, "primary");
        box.show();
        QCOMPARE(ok->minimumWidth(), 90 + 2 * 16 + 2); // min-width + padding + 1px border
        // The box lays out its own buttons, so the probe takes half the actual height. x = 4 falls
        // within the 16 pixels of padding, left of the caption.
        QCOMPARE(colour_at(&box, ok, QPoint(4, ok->height() / 2)).name(), QString("#1473e6"));
    }

    // The program's style reads the overflow arrows late but draws every
    // standard icon as the platform's style does.
    void app_style_icons_match_the_platform_style_data()
    {
        QTest::addColumn<int>("which");
        QTest::newRow("horizontal overflow arrow") << int(QStyle::SP_ToolBarHorizontalExtensionButton);
        QTest::newRow("vertical overflow arrow") << int(QStyle::SP_ToolBarVerticalExtensionButton);
        QTest::newRow("another icon, passed through") << int(QStyle::SP_DialogOkButton);
    }

    void app_style_icons_match_the_platform_style()
    {
        QFETCH(int, which);
        const auto pixmap = static_cast<QStyle::StandardPixmap>(which);
        // The test owns both styles and installs neither, so they are destroyed at the end without
        // touching the application's style.
        std::unique_ptr<QStyle> ours(style::make_app_style());
        std::unique_ptr<QStyle> platform(QStyleFactory::create(qApp->style()->name()));
        // The factory returns null for a name it does not know, so this comes before the first use
        // of the pointer.
        QVERIFY(platform);
        const QIcon mine = ours->standardIcon(pixmap);
        const QIcon theirs = platform->standardIcon(pixmap);
        QCOMPARE(mine.isNull(), theirs.isNull());
        // Two null icons would also agree in every comparison below, so equality counts only once
        // an icon is known to exist.
        QVERIFY(!mine.isNull());
        QCOMPARE(mine.availableSizes(), theirs.availableSizes());
        for (const QSize size : {QSize(16, 16), QSize(32, 32)}) {
            QCOMPARE(mine.actualSize(size), theirs.actualSize(size));
            QCOMPARE(mine.pixmap(size).toImage(), theirs.pixmap(size).toImage());
        }
        // A copy of an icon not yet drawn draws the same.
        const QIcon copy = ours->standardIcon(pixmap);
        // `mine` has been drawn by now, so a fresh icon is requested and copied before either it
        // or the copy is drawn.
        QCOMPARE(QIcon(copy).pixmap(16, 16).toImage(), theirs.pixmap(16, 16).toImage());
    }
};

// QTEST_MAIN creates the application object before the tests run, which makes qApp usable in them.
// The moc file is included because the Q_OBJECT class is defined in a source file and not in a
// header.
QTEST_MAIN(TestStyle)
#include "test_style.moc"
