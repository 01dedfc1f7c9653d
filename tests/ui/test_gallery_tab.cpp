/*
 * Exercises the gallery tab and its create dialog the way a photographer would use them, against a
 * lab server started once for the run. Before each test, init makes a temporary home and replaces
 * the tab's boxes, clock, hook trace and new-gallery question with scripted ones that read and
 * fill the fixture's fields; cleanup puts the defaults back. A test writes the store file if it
 * needs one, builds a GalleryTab over it, clicks, and waits on signals, since publishing, deleting
 * and thumbnails finish later. A second GalleryTab over the same home plays a restart. Results are
 * read from the widgets, the store, the disk and the requests the lab recorded.
 */
#include <QtTest>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QProgressBar>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/cleanup.h"
#include "core/client_config.h"
#include "core/galleries_store.h"
#include "core/gallery_client.h"
#include "core/json_io.h"
#include "core/lab_server_fixture.h"
#include "core/stdout_capture.h"
#include "temp_home.h"
#include "test_files.h"
#include "ui/gallery_create_dialog.h"
#include "ui/gallery_tab.h"
#include "ui/photo_model.h"
#include "ui/prompt.h"
#include "ui/style.h"

namespace fs = std::filesystem;
using core::Json;
using ui::GalleryTab;
using Clock = std::chrono::system_clock;

namespace {

// The value of `name` in one of the tab's name maps; "" without one.
QString mapped(const ui::GalleryNameMap& map, const QString& name)
{
    // Uses find because the map is const and a missing name must not turn into an entry. A name
    // mapped to an empty text and a missing name look the same to the caller.
    const auto it = map.find(name);
    return it == map.end() ? QString() : it->second;
}

// Whether the store holds any record named `name`, whatever its token.
bool stored_named(const std::string& name)
{
    // Loads the list from the store on each call, so the answer does not depend on what a tab
    // holds in memory. A record without a name counts as one named "".
    const std::vector<Json> list = core::galleries_store::load_galleries();
    return std::any_of(list.begin(), list.end(), [&](const Json& r) { return r.value("name", "") == name; });
}

// Turns an ISO text into the clock type the tab's services use, by way of milliseconds since the
// epoch. The text needs a "Z" or an offset: without one Qt reads it as local time, and the result
// would depend on the machine's time zone.
Clock::time_point at(const char* iso)
{
    const QDateTime moment = QDateTime::fromString(QString::fromUtf8(iso), Qt::ISODate);
    return Clock::time_point(std::chrono::milliseconds(moment.toMSecsSinceEpoch()));
}

// Writes a one-colour picture, creating its folders first. The format is given as "JPG" and not
// taken from the extension, so names such as "c.JPG" or "IMG_2.JPEG" hold real JPEG data too.
// QVERIFY returns from this helper alone: on a failed save the test is marked failed, but the
// calling slot runs on.
void write_jpeg(const fs::path& path, const QColor& color, QSize size = QSize(64, 48))
{
    fs::create_directories(path.parent_path());
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QVERIFY(image.save(QString::fromStdString(path.string()), "JPG"));
}

// Reads the names from the items' UserRole data, not from the card labels, in row order. The
// result is a copy, so it stays valid when the list is rebuilt or rows are deleted.
QStringList card_names(const GalleryTab& tab)
{
    QStringList names;
    for (int i = 0; i < tab.gallery_list->count(); ++i)
        names << tab.gallery_list->item(i)->data(Qt::UserRole).toString();
    return names;
}

// Reads the grid through the model in row order, so comparisons check the sorting as well as the
// content. The grid is filled later by a worker; callers wait with QTRY or a signal before they
// rely on it.
QStringList tile_names(const GalleryTab& tab)
{
    QStringList names;
    for (int i = 0; i < tab.gallery_model->rowCount(); ++i)
        names << tab.gallery_model->index(i, 0).data(ui::ROLE_NAME).toString();
    return names;
}

} // namespace

// Fixture for the tests below. The lab server and the account live for the whole run, while the
// home, the recorded boxes, the hook trace and the clock start anew in init. The scripts installed
// there capture this object, so cleanup has to take them out again after each test.
class TestGalleryTab final : public QObject {
    Q_OBJECT

private:
    // Started once in initTestCase and reset before each test. Tests add faults to it to delay or
    // replace a single answer, and read back the requests it received.
    LabServerFixture _lab;
    std::string _client_id;
    // Held by pointer so that init can make a new home for each test and cleanup can drop it at a
    // known moment, after the scripts are gone.
    std::unique_ptr<TempHome> _home;
    // The boxes asked for during the test, oldest first. Several tests compare the whole list of
    // titles, so one unexpected extra box makes them fail.
    QList<ui::prompt::BoxRequest> _boxes;
    // Answers of the scripted boxes in turn; 0 (the first button) after them.
    QList<int> _answers;
    // Runs while a box is being answered, before the answer is picked. A test can use it to change
    // the tab while a question is open.
    std::function<void(const ui::prompt::BoxRequest&)> _on_box;
    // Names of the tab's hooks in the order they were called. Tests clear it between steps, so
    // that a comparison covers one step only.
    QStringList _hooks;
    // The time the tab sees. The script reads this field at each call, so a test moves time
    // forward by assigning it, without touching the services again.
    Clock::time_point _now = at("2030-01-08T07:00:00Z");
    // What the scripted new-gallery question answers; an empty optional stands for a cancelled
    // dialog. init does not clear it, so a test that clicks the create button sets or resets it
    // first.
    std::optional<Json> _create_record;

    // Worked out at each call and not kept, because the account's folder belongs to the home of
    // the current test.
    fs::path account_dir() const { return core::galleries_store::user_dir(_client_id); }
    fs::path thumbs_dir(const std::string& name) const
    {
        return account_dir() / "thumbs" / core::gallery_client::thumbs_folder_name(name);
    }

    // Builds a store record with 9 days and no source folder. With an empty token the "token" key
    // is left out altogether, which is how a gallery that was not published yet looks in the
    // store.
    static Json record(const std::string& name, const std::string& token = {}, Json extra = Json::object())
    {
        Json r = Json{{"name", name}, {"source_folder", ""}, {"days", 9}};
        if (!token.empty())
            r["token"] = token;
        // Applied last, so extra can replace a default as well as add a key: {"source_folder":
        // "/photos/3"} overrides the empty folder set above.
        for (auto& [key, value] : extra.items())
            r[key] = value;
        return r;
    }

    // Writes the store file as given (also records the store itself refuses).
    void store(const std::vector<Json>& records)
    {
        // Replaces the whole list, so galleries stored earlier in the test are gone. The tests
        // call this before they build the tab, which reads the store when it is constructed.
        core::write_json_atomic(core::galleries_store::get_store_path(), Json{{"version", 1}, {"galleries", records}});
    }

    // Reduces the recorded boxes to their titles, so that one comparison checks which boxes
    // appeared, how many and in what order.
    static QStringList titles(const QList<ui::prompt::BoxRequest>& boxes)
    {
        QStringList out;
        for (const auto& b : boxes)
            out << b.title;
        return out;
    }

    // Picks recorded requests by method and by the beginning of the path. The prefix
    // "/api/gallery/" matches the update of any gallery, while "/api/gallery/" plus a token
    // narrows it to that one; paths below it, such as ".../orders", match as well, and the method
    // keeps them apart.
    std::vector<Json> requests_to(const std::string& method, const std::string& path_start)
    {
        std::vector<Json> out;
        for (const Json& entry : _lab.raw_requests())
            if (entry["method"] == method && entry["path"].get<std::string>().rfind(path_start, 0) == 0)
                out.push_back(entry);
        return out;
    }

    // Clicks share and waits for the outcome.
    bool share(GalleryTab& tab, int timeout_ms = 20000)
    {
        // The spy is connected before the click, so a publication that ends quickly cannot finish
        // unseen.
        QSignalSpy done(&tab, &GalleryTab::publication_finished);
        tab.btn_share->click();
        // A refused click starts no publication and so no end signal would come. Without this
        // check the wait below would last its full timeout.
        if (!tab.publication_running())
            return false;
        // The wait runs the event loop, which lets the tab's job report back. A timeout gives
        // false just like a refusal or a failed publication, so tests that expect false also look
        // at the boxes.
        if (!done.wait(timeout_ms))
            return false;
        // The signal's second argument is the success flag.
        return done.takeFirst().at(1).toBool();
    }

    // Creates a gallery through the real button: the record is put where the scripted question
    // finds it, then the click asks for it. days is Json so that a test can hand over a value the
    // tab has to correct, such as 0.
    void create(GalleryTab& tab, const std::string& name, const fs::path& folder, Json days = 9)
    {
        _create_record = Json{{"name", name}, {"source_folder", folder.string()}, {"days", days}};
        tab.btn_create->click();
    }

private Q_SLOTS:
    // Runs once, before the first test; when it fails, QtTest runs none of them. The account
    // registered here is shared by the tests, and init writes its id into each new home.
    void initTestCase()
    {
        QVERIFY2(_lab.start(), _lab.error());
        _lab.install();
        _client_id = _lab.register_account("+79005550101");
    }

    // Runs before each test and before each data row. The new home is made first, so that the
    // client data saved further down goes with it and not with the home of the test before.
    void init()
    {
        _home = std::make_unique<TempHome>();
        _lab.install();
        _lab.reset();
        core::client_config::save_client_data(Json{{"client_id", _client_id}, {"fio", "Тестовый Клиент"}});
        _boxes.clear();
        _answers.clear();
        _hooks.clear();
        _on_box = {};
        _now = at("2030-01-08T07:00:00Z");
        // Boxes do not open on screen here: the script records the request, lets _on_box act, then
        // answers with the index of a button. With _answers = {1} the first box gets button 1 and
        // the following ones button 0.
        ui::prompt::set_box_script([this](const ui::prompt::BoxRequest& r) {
            _boxes.append(r);
            if (_on_box)
                _on_box(r);
            return _answers.isEmpty() ? 0 : _answers.takeFirst();
        });
        auto& services = ui::gallery_tab_services();
        // Captures this and reads the field when called; a copy of the time would freeze the clock
        // at its value in init.
        services.now = [this] { return _now; };
        services.hook_trace = [this](const char* hook) { _hooks << QString::fromUtf8(hook); };
        services.ask_new_gallery = [this](QWidget*) { return _create_record; };
        // Starts from default timeouts, so a value changed in one test does not carry over to the
        // next.
        services.timeouts = core::gallery_client::Timeouts{};
    }

    // QtTest calls this after a failed test too. The scripts and services hold lambdas that refer
    // to this object and its fields, so they are replaced by empty ones before the home is
    // removed.
    void cleanup()
    {
        ui::prompt::set_box_script({});
        ui::prompt::set_file_script({});
        ui::gallery_tab_services() = ui::GalleryTabServices{};
        _home.reset();
    }

    // ---- module functions

    void days_text_data()
    {
        // The rows follow the Russian plural rules: the last digit picks the form, except that
        // numbers ending in 11 to 14 take the "дней" form.
        QTest::addColumn<int>("days");
        QTest::addColumn<QString>("text");
        // Zero and negative counts share one text; no negative number of days is shown.
        QTest::newRow("expired at 0") << 0 << "⏱ Истекла";
        QTest::newRow("expired below 0") << -3 << "⏱ Истекла";
        QTest::newRow("1") << 1 << "⏱ Осталось 1 день";
        QTest::newRow("2") << 2 << "⏱ Осталось 2 дня";
        QTest::newRow("4") << 4 << "⏱ Осталось 4 дня";
        QTest::newRow("5") << 5 << "⏱ Осталось 5 дней";
        // 11, 12 and 14 end in 1, 2 and 4 yet take "дней", unlike 21 and 22 below. A rule that
        // looked at the last digit alone would fail here.
        QTest::newRow("11") << 11 << "⏱ Осталось 11 дней";
        QTest::newRow("12") << 12 << "⏱ Осталось 12 дней";
        QTest::newRow("14") << 14 << "⏱ Осталось 14 дней";
        QTest::newRow("21") << 21 << "⏱ Осталось 21 день";
        QTest::newRow("22") << 22 << "⏱ Осталось 22 дня";
        QTest::newRow("25") << 25 << "⏱ Осталось 25 дней";
        // Above a hundred the last two digits decide: 101 goes with 1 ("день"), while 111 and 112
        // go with 11 and 12 ("дней").
        QTest::newRow("101") << 101 << "⏱ Осталось 101 день";
        QTest::newRow("111") << 111 << "⏱ Осталось 111 дней";
        QTest::newRow("112") << 112 << "⏱ Осталось 112 дней";
    }
    void days_text()
    {
        QFETCH(int, days);
        QFETCH(QString, text);
        QCOMPARE(ui::_days_text(days), text);
    }

    // The bar, its colour and the texts of a built card.
    void card_days_data()
    {
        // The bar measures the days against a term of 10, so 6 days give 60 percent. More than
        // half is green, 20 to 50 percent is amber and less is red; the rows for 5 and 2 pin down
        // that both limits belong to amber.
        QTest::addColumn<int>("days");
        QTest::addColumn<int>("percent");
        QTest::addColumn<QString>("color");
        QTest::newRow("9: green") << 9 << 90 << "#4caf50";
        QTest::newRow("6: green") << 6 << 60 << "#4caf50";
        QTest::newRow("5: exactly half is amber") << 5 << 50 << "#ffc107";
        QTest::newRow("2: exactly 20 is amber") << 2 << 20 << "#ffc107";
        QTest::newRow("1: red") << 1 << 10 << "#f44336";
        QTest::newRow("0: empty, red") << 0 << 0 << "#f44336";
        // A negative count would give -40 percent; the bar stops at 0, as it stops at 100 for the
        // 14 days of the next row.
        QTest::newRow("-4: empty, red") << -4 << 0 << "#f44336";
        QTest::newRow("14: full") << 14 << 100 << "#4caf50";
    }
    void card_days()
    {
        QFETCH(int, days);
        QFETCH(int, percent);
        QFETCH(QString, color);
        // The store is empty in this test, so the card added by hand is the only one and the
        // search by name cannot hit another.
        GalleryTab tab;
        tab._add_gallery_card("Свадьба", days, "");
        QWidget* card = tab._find_card_widget("Свадьба");
        QVERIFY(card);
        QCOMPARE(card->findChild<QProgressBar*>()->value(), percent);
        // The closing semicolon is part of the comparison, so the colour has to be the complete
        // value of the property and not the beginning of a longer one.
        QVERIFY(card->findChild<QProgressBar*>()->styleSheet().contains("background: " + color + ";"));
        auto* days_label = card->findChild<QLabel*>("galleryDaysLeft");
        QCOMPARE(days_label->text(), ui::_days_text(days));
        QVERIFY(days_label->styleSheet().startsWith("color: " + color + ";"));
        // The tooltip and the date line print the count as given. Only the bar is limited: the row
        // with -4 expects "Осталось -4 из 10 дней" beside a bar at 0.
        QCOMPARE(days_label->toolTip(), QString("Осталось %1 из 10 дней").arg(days));
        QCOMPARE(card->findChild<QLabel*>("galleryDate")->text(), QString("до %1 дн.").arg(days));
        // Extending is not offered: the lab has no such call.
        auto* extend = card->findChild<QPushButton*>("extendBtn");
        QVERIFY(!extend->isEnabled());
        QCOMPARE(extend->toolTip(), QString("Продление пока недоступно"));
    }

    void days_left_data()
    {
        // expires_at and days hold JSON text, which lets a row tell a string, a number and null
        // apart: "\"5\"" is the text 5 and "7.9" is a number. null means that the record has no
        // such key.
        QTest::addColumn<QString>("expires_at");
        QTest::addColumn<QString>("days");
        QTest::addColumn<QString>("now");
        QTest::addColumn<int>("left");
        const QString now = "2030-01-08T07:00:00Z";
        // From 8 January 07:00 to 10 January 12:00 is 2 days and 5 hours. Only whole days count,
        // so the result is 2, and not the 9 stored in "days": a usable expiry wins over the stored
        // count.
        QTest::newRow("2 days 5 hours ahead") << "\"2030-01-10T12:00:00Z\""
                                              << "9" << now << 2;
        // 15:00 at +03:00 is 12:00 UTC, so the answer has to equal that of the row above.
        QTest::newRow("the same instant with +03:00") << "\"2030-01-10T15:00:00+03:00\""
                                                      << "9" << now << 2;
        QTest::newRow("with microseconds") << "\"2030-01-10T12:00:00.123456+00:00\""
                                           << "9" << now << 2;
        // 20 hours are less than one whole day and give 0, which the card then shows as expired
        // although the moment itself is still ahead.
        QTest::newRow("20 hours ahead") << "\"2030-01-10T12:00:00Z\""
                                        << "9"
                                        << "2030-01-09T16:00:00Z" << 0;
        // Three weeks past the expiry gives 0 and not a negative number.
        QTest::newRow("past") << "\"2030-01-10T12:00:00Z\""
                              << "9"
                              << "2030-02-01T00:00:00Z" << 0;
        // A time without an offset does not name one instant, so it is not used and the stored
        // days are returned. The same goes for a date alone, for other text and for a number.
        QTest::newRow("no offset: days") << "\"2030-01-10T12:00:00\""
                                         << "9" << now << 9;
        QTest::newRow("a date alone: days") << "\"2030-01-10\""
                                            << "9" << now << 9;
        QTest::newRow("not a date: days") << "\"скоро\""
                                          << "4" << now << 4;
        QTest::newRow("a number: days") << "12345"
                                        << "3" << now << 3;
        QTest::newRow("no expiry, no days") << "null"
                                            << "null" << now << 0;
        // Fractions are cut off, not rounded: 7.9 gives 7.
        QTest::newRow("days with a fraction") << "null"
                                              << "7.9" << now << 7;
        QTest::newRow("days as text") << "null"
                                      << "\"5\"" << now << 5;
        // An empty text is no number and gives 0, just like a missing key, while the text "5"
        // above is read as 5.
        QTest::newRow("days empty text") << "null"
                                         << "\"\"" << now << 0;
    }
    void days_left()
    {
        QFETCH(QString, expires_at);
        QFETCH(QString, days);
        QFETCH(QString, now);
        QFETCH(int, left);
        Json r = Json::object();
        const Json e = Json::parse(expires_at.toStdString());
        const Json d = Json::parse(days.toStdString());
        // null leaves the key out, so the function meets a record without the field, not one that
        // holds a null.
        if (!e.is_null())
            r["expires_at"] = e;
        if (!d.is_null())
            r["days"] = d;
        // The QByteArray made by toUtf8 lives until the end of this full expression, so the
        // pointer handed to at() stays valid while it is read.
        QCOMPARE(ui::_days_left_of(r, at(now.toUtf8().constData())), left);
    }

    void card_states_data()
    {
        // The flags are merged into a stored record. Expired or dead alone makes a card "dead";
        // "generated" changes the look only together with "expired", and then it wins over the
        // dead look.
        QTest::addColumn<QString>("flags");
        QTest::addColumn<QString>("state");
        QTest::newRow("no flags") << "{}"
                                  << "normal";
        QTest::newRow("generated alone stays normal") << R"({"generated": true})"
                                                      << "normal";
        QTest::newRow("dead") << R"({"dead": true})"
                              << "dead";
        QTest::newRow("expired") << R"({"expired": true})"
                                 << "dead";
        QTest::newRow("expired and generated: black") << R"({"expired": true, "generated": true})"
                                                      << "generated";
    }
    void card_states()
    {
        QFETCH(QString, flags);
        QFETCH(QString, state);
        // The flags go through the store file, so this covers the way from loading to the finished
        // card. The record has 9 days and no expiry date, which leaves the flags alone to decide
        // the state.
        store({record("Выпускной", "tok_state_1", Json::parse(flags.toStdString()))});
        GalleryTab tab;
        QWidget* card = tab._find_card_widget("Выпускной");
        QVERIFY(card);
        QCOMPARE(card->property("cardState").toString(), state);
        // Without an application theme the cards use the same sheets as in the dark theme; the
        // light ones are checked in the next test.
        const char* sheet = state == "normal" ? ui::GALLERY_CARD_QSS
                            : state == "dead" ? ui::GALLERY_CARD_DEAD_QSS
                                              : ui::GALLERY_CARD_GENERATED_QSS;
        QCOMPARE(card->styleSheet(), QString::fromUtf8(sheet));
    }

    // The cards' own colours follow the theme, also when it changes while
    // the page is open: the name stays readable on either background.
    void the_cards_follow_the_theme()
    {
        store({record("Живая", "tok_theme_1"), record("Мёртвая", "tok_theme_2", {{"dead", true}})});
        auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
        // The theme is set before the tab is built, so the first comparisons cover cards created
        // under the light theme, and the later switch covers cards that already exist.
        ui::style::apply_theme(*app, "light");
        GalleryTab tab;
        tab.show();
        auto name_lightness = [&](const QString& name) {
            QLabel* label = nullptr;
            // Looks for the label by its text, since a card holds several labels. A card that did
            // not show its name exactly as stored would leave the pointer null, and the lines
            // below rely on it being set.
            for (QLabel* candidate : tab._find_card_widget(name)->findChildren<QLabel*>())
                if (candidate->text() == name)
                    label = candidate;
            // A style sheet colour reaches the palette only when the widget is polished. Without
            // this call the palette could still hold the colours from before the theme change.
            label->ensurePolished();
            return label->palette().color(label->foregroundRole()).lightness();
        };
        QCOMPARE(tab._find_card_widget("Живая")->styleSheet(), QString::fromUtf8(ui::GALLERY_CARD_LIGHT_QSS));
        QCOMPARE(tab._find_card_widget("Мёртвая")->styleSheet(), QString::fromUtf8(ui::GALLERY_CARD_DEAD_LIGHT_QSS));
        // Lightness runs from 0 to 255, so a value below 100 is dark text for the light card;
        // after the switch the same name has to be above 200.
        QVERIFY(name_lightness("Живая") < 100);
        ui::style::apply_theme(*app, "dark");
        // Retried, because the change of theme may reach the existing cards through the event loop
        // and not within apply_theme itself.
        QTRY_COMPARE(tab._find_card_widget("Живая")->styleSheet(), QString::fromUtf8(ui::GALLERY_CARD_QSS));
        QCOMPARE(tab._find_card_widget("Мёртвая")->styleSheet(), QString::fromUtf8(ui::GALLERY_CARD_DEAD_QSS));
        QVERIFY(name_lightness("Живая") > 200);
        // The style sheet belongs to the application, which outlives this test; it is cleared so
        // that the tests after it start unstyled.
        app->setStyleSheet(QString());
    }

    // Cards are addressed by an id kept in the item's GALLERY_CARD_ROLE, not by their name. With a
    // search by name, two cards called "Дубль" could not be told apart and the state might land on
    // the wrong one or on both.
    void card_state_reaches_only_its_own_card_of_two_names()
    {
        GalleryTab tab;
        tab._add_gallery_card("Дубль", 5, "");
        tab._add_gallery_card("Дубль", 5, "");
        tab._apply_card_state(tab.gallery_list->item(0)->data(ui::GALLERY_CARD_ROLE).toString(), false, true);
        tab._apply_card_state("card-none", false, true); // no card: nothing happens
        QCOMPARE(tab.gallery_list->itemWidget(tab.gallery_list->item(0))->property("cardState").toString(),
                 QString("dead"));
        QCOMPARE(tab.gallery_list->itemWidget(tab.gallery_list->item(1))->property("cardState").toString(),
                 QString("normal"));
    }

    // The name of a card is drawn whole, down to an underscore: "Лето_2024"
    // and "Лето 2024" must not look alike in the list, in either theme.
    void a_card_name_is_drawn_whole_data()
    {
        // The same drawing check runs once for each theme, as a style sheet can change a label's
        // font, margins and height.
        QTest::addColumn<QString>("theme");
        QTest::newRow("dark") << "dark";
        QTest::newRow("light") << "light";
    }
    void a_card_name_is_drawn_whole()
    {
        QFETCH(QString, theme);
        auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
        ui::style::apply_theme(*app, theme);
        // A failing check leaves the slot at once by return. The guard still clears the
        // application's style sheet then, so one failure here does not change the look in later
        // tests.
        const auto unstyle = qScopeGuard([app] { app->setStyleSheet(QString()); });
        GalleryTab tab;
        tab.resize(1200, 700);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        tab._add_gallery_card("Лето_2024", 5, "");
        tab._add_gallery_card("Лето 2024", 5, "");
        // The cards get their place and size when the list is laid out, after the events have run.
        // Rendering earlier could measure labels that do not have their final size.
        QTRY_VERIFY(tab.gallery_list->itemWidget(tab.gallery_list->item(1))->isVisible());
        // Where the list shows each card's name, what is drawn below the
        // baseline: only an underscore reaches there in these two names.
        auto drawn_below_baseline = [&](int row) {
            // Takes the widget by row and not by name, because the two names under test are the
            // ones that could be confused.
            QWidget* card = tab.gallery_list->itemWidget(tab.gallery_list->item(row));
            auto* label = card->findChild<QLabel*>("galleryName");
            QImage image(label->size(), QImage::Format_ARGB32);
            image.fill(Qt::transparent);
            // Renders without the DrawWindowBackground flag, so the image stays transparent
            // wherever the label draws nothing. With a filled background the pixel count below
            // would be above zero for both names.
            label->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            // The baseline lies one ascent below the top of the contents, taking the text to start
            // at the top. The extra pixel skips the row where letters without descenders may still
            // touch the line.
            const int below = label->contentsRect().top() + label->fontMetrics().ascent() + 1;
            int drawn = 0;
            for (int y = below; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    drawn += qAlpha(image.pixel(x, y)) > 128;
            return drawn;
        };
        QVERIFY2(drawn_below_baseline(0) > 0, "the underscore is not drawn");
        // The counterpart: the name with a space must leave nothing below the baseline. Otherwise
        // the first check could pass because of something other than the underscore.
        QCOMPARE(drawn_below_baseline(1), 0);
    }

    // ---- shell and loading

    void an_empty_store_shows_the_hint()
    {
        GalleryTab tab;
        // isVisible is true only for widgets whose window is shown, so the tab is shown before the
        // hint is checked.
        tab.show();
        QCOMPARE(tab.gallery_list->count(), 0);
        QVERIFY(tab.gallery_empty_hint->isVisible());
        QVERIFY(!tab.btn_delete_active->isEnabled());
        QVERIFY(!tab.btn_share->isEnabled());
        QCOMPARE(tab.workspace_title->text(), QString("Рабочее поле"));
        QCOMPARE(tab.splitter->sizes().size(), 3);
        QCOMPARE(tab.left_panel->minimumWidth(), 200);
        QCOMPARE(tab.left_panel->maximumWidth(), 300);
        QCOMPARE(tab.right_panel->minimumWidth(), 350);
        QVERIFY(!tab.splitter->childrenCollapsible());
        QVERIFY(tab.orders_timer()->isActive());
        // The timers count milliseconds: 60000 is one minute for the orders and 3600000 is one
        // hour for the expiry check.
        QCOMPARE(tab.orders_timer()->interval(), 60000);
        QCOMPARE(tab.cleanup_timer()->interval(), 3600000);
    }

    void the_column_buttons_show_their_whole_captions_data()
    {
        // 250 stands for the usual width; 200 is the left panel's minimum, where a caption is most
        // likely to be cut.
        QTest::addColumn<int>("column");
        QTest::newRow("the usual 250 px") << 250;
        QTest::newRow("the narrowest 200 px") << 200;
    }

    void the_column_buttons_show_their_whole_captions()
    {
        QFETCH(int, column);
        GalleryTab tab;
        tab.resize(1400, 800);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        // The three sizes add up to the window's 1400 pixels (250 + 700 + 450 for the first row).
        // With another sum the splitter would spread the difference and the column would miss the
        // width under test.
        tab.splitter->setSizes({column, 1400 - column - 450, 450});
        // The splitter's handle takes a few pixels of the column.
        QTRY_VERIFY(tab.left_panel->width() <= column && tab.left_panel->width() >= column - 10);
        // A button narrower than its size hint cuts its caption, so the comparison finds cut text
        // without looking at pixels. The failure message names the button and its width.
        for (QPushButton* button : {tab.btn_create, tab.btn_delete_active})
            QVERIFY2(button->width() >= button->sizeHint().width(),
                     qPrintable(button->text() + ": " + QString::number(button->width())));
    }

    // Three stored galleries: cards in store order, the last selected once;
    // a stored token that fails the check leaves its gallery unpublished.
    void loading_lists_the_store_and_selects_the_last_once()
    {
        // Four records make three cards: the one without a name gets none. "../x" is not accepted
        // as a token, so its gallery is listed but has no entry in the token map, which leaves two
        // tokens.
        store({record("Первая", "tok_first"), record("Вторая", "../x"), record("", "tok_nameless"),
               record("Третья", "tok_third", {{"source_folder", "/photos/3"}})});
        // The capture begins before the tab is built, because the message about the bad token is
        // printed while the constructor loads the store.
        StdoutCapture out;
        GalleryTab tab;
        const std::string log = out.text();
        QCOMPARE(card_names(tab), QStringList({"Первая", "Вторая", "Третья"}));
        QCOMPARE(tab.current_gallery_name(), QString("Третья"));
        // One call shows that selection happened once, after the list was filled. Selecting each
        // card as it is added would start an order sync for each published one.
        QCOMPARE(_hooks.count("_sync_current_gallery_orders"), 1);
        QCOMPARE(tab.gallery_tokens().size(), std::size_t(2));
        QCOMPARE(mapped(tab.gallery_tokens(), "Первая"), QString("tok_first"));
        QVERIFY(!tab.gallery_tokens().count("Вторая"));
        QCOMPARE(mapped(tab.gallery_folders(), "Третья"), QString("/photos/3"));
        // The tab is not shown in this test, and isVisible would be false for any child.
        // isVisibleTo asks whether the hint would appear if the tab were shown.
        QVERIFY(!tab.gallery_empty_hint->isVisibleTo(&tab));
        QVERIFY(tab.btn_delete_active->isEnabled());
        QVERIFY2(log.find("[gallery] неверный токен галереи «Вторая»") != std::string::npos, log.c_str());
    }

    void selection_paths_call_the_hooks_in_order()
    {
        // The dead gallery is stored last on purpose: loading selects the last card, so the
        // constructor itself goes through the dead path.
        store({record("Живая", "tok_live"), record("Мёртвая", "tok_dead", {{"dead", true}})});
        GalleryTab tab;
        // Loading selected "Мёртвая" (the last): its token is forgotten.
        QVERIFY(!tab.gallery_tokens().count("Мёртвая"));
        QCOMPARE(tab.center_hint->text(), QString("Галерея удалена на сервере (404). Синхронизация отключена."));
        QVERIFY(!tab.btn_share->isEnabled());
        // A dead gallery cannot be shared, yet it can still be deleted; otherwise its card would
        // stay in the list for good.
        QVERIFY(tab.btn_delete_active->isEnabled());
        QCOMPARE(tab._find_card_widget("Мёртвая")->property("cardState").toString(), QString("dead"));
        // Selecting a dead gallery skips the order sync, while the three other hooks run in their
        // usual order. This list comes from the constructor alone.
        QCOMPARE(_hooks,
                 QStringList({"_refresh_orders_ui", "_restore_gallery_settings", "_update_watermark_btn_state"}));

        _hooks.clear();
        tab.gallery_list->setCurrentRow(0);
        QCOMPARE(tab.workspace_title->text(), QString("Живая"));
        QVERIFY(tab.btn_share->isEnabled());
        // For a live gallery the sync comes first, ahead of the refreshed orders and the restored
        // settings. The comparison covers the order as well as the names.
        QCOMPARE(_hooks, QStringList({"_sync_current_gallery_orders", "_refresh_orders_ui", "_restore_gallery_settings",
                                      "_update_watermark_btn_state"}));
        QCOMPARE(tab.center_hint->text(), QString("Опубликуйте галерею, чтобы увидеть фото."));

        _hooks.clear();
        // Clears the selection, as happens when no card is left. The settings are not restored
        // then, as there is no gallery to take them from, and no sync starts.
        tab.gallery_list->setCurrentItem(nullptr);
        QCOMPARE(tab.workspace_title->text(), QString("Рабочее поле"));
        QCOMPARE(tab.center_hint->text(), QString("Выберите галерею слева\nили создайте новую"));
        QVERIFY(!tab.btn_share->isEnabled());
        QVERIFY(!tab.btn_delete_active->isEnabled());
        QCOMPARE(_hooks, QStringList({"_refresh_orders_ui", "_update_watermark_btn_state"}));
    }

    // The grid: ".jpg" files at the top of the folder in code-point order,
    // decoded off the interface thread; a corrupt one gets no tile; a
    // gallery selected meanwhile never shows another's thumbnails.
    void the_grid_shows_the_gallery_thumbnails()
    {
        // Unpublished: no poll can find them gone on the server, which would
        // put the notice in the grid's place.
        store({record("Альфа"), record("Бета")});
        // Five files for "Альфа", of which two may show: "c.JPG" has the extension in capitals,
        // "d.jpg" lies in a subfolder and "broken.jpg" cannot be decoded. "b.jpg" and "B.jpg" need
        // a file system that tells upper and lower case apart.
        write_jpeg(thumbs_dir("Альфа") / "b.jpg", Qt::red);
        write_jpeg(thumbs_dir("Альфа") / "B.jpg", Qt::green);
        write_jpeg(thumbs_dir("Альфа") / "c.JPG", Qt::blue);
        write_jpeg(thumbs_dir("Альфа") / "sub" / "d.jpg", Qt::blue);
        test_files::put(thumbs_dir("Альфа") / "broken.jpg", "not a jpeg");
        write_jpeg(thumbs_dir("Бета") / "only.jpg", Qt::gray);

        GalleryTab tab;
        QSignalSpy shown(&tab, &GalleryTab::thumbs_shown);
        tab.gallery_list->setCurrentRow(0);
        tab.gallery_list->setCurrentRow(1); // before Альфа's thumbnails are in
        // Waits until the last announced gallery is "Бета". If the late result of "Альфа" were
        // applied to the grid, the names compared next would not be "only.jpg" alone.
        QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty() && shown.last().at(0).toString() == "Бета", 20000);
        QCOMPARE(tile_names(tab), QStringList({"only.jpg"}));

        tab.gallery_list->setCurrentRow(0);
        // Waits for the row count as well as the signal, so the comparison does not meet a
        // half-filled grid.
        QTRY_VERIFY_WITH_TIMEOUT(shown.last().at(0).toString() == "Альфа" && tab.gallery_model->rowCount() == 2, 20000);
        // Code-point order puts capitals first: "B" is 0x42 and "b" is 0x62. A sort that ignored
        // case could return them in either order.
        QCOMPARE(tile_names(tab), QStringList({"B.jpg", "b.jpg"}));
        for (int i = 0; i < 2; ++i) {
            const QModelIndex index = tab.gallery_model->index(i, 0);
            QVERIFY(!index.data(ui::ROLE_ICON).value<QIcon>().isNull());
            QVERIFY(index.data(ui::ROLE_IS_RENAMED).toBool());
        }
        QVERIFY(tab.center_hint->isHidden());

        // A thumbnail opens its preview, enlarged to the screen less 80 px.
        tab._on_thumb_clicked(tab.gallery_model->index(0, 0));
        auto* preview = tab.findChild<QDialog*>("galleryPreview");
        QVERIFY(preview);
        QCOMPARE(preview->windowTitle(), QString("Просмотр фото"));
        const QPixmap pixmap = preview->findChild<QLabel*>()->pixmap();
        const QRect screen = preview->screen()->availableGeometry();
        // The picture keeps its proportions, so only one side needs to reach the screen's size
        // less 80; which one depends on the shape of the screen.
        QVERIFY(pixmap.width() == screen.width() - 80 || pixmap.height() == screen.height() - 80);
        preview->close();
    }

    // An older version kept "Лето 2024" and "Лето_2024" in one folder: that
    // folder is never shown; each gallery's tiles are made again from its own photos.
    void an_older_shared_cache_is_made_again_from_the_gallery_s_own_photos()
    {
        // The gallery has one red photo of its own, while the old shared folder holds two blue
        // ones, "001.jpg" and "002.jpg". The number of tiles and their colour therefore tell where
        // the tiles came from.
        const fs::path mine = _home->path() / "Лето";
        write_jpeg(mine / "001.jpg", Qt::red, QSize(600, 400));
        store({record("Лето 2024", "tok_summer", {{"source_folder", mine.string()}})});
        const fs::path older = account_dir() / "thumbs" / core::gallery_client::legacy_thumbs_folder_name("Лето 2024");
        write_jpeg(older / "001.jpg", Qt::blue); // the other gallery's photo
        write_jpeg(older / "002.jpg", Qt::blue);

        GalleryTab tab;
        // One row is the proof that the old folder was not used, since it would have given two.
        QTRY_VERIFY_WITH_TIMEOUT(tab.gallery_model->rowCount() == 1, 20000);
        QCOMPARE(tile_names(tab), QStringList({"001.jpg"}));
        const QImage tile(QString::fromStdString((thumbs_dir("Лето 2024") / "001.jpg").string()));
        // JPEG does not keep colours exactly, so the middle pixel is tested for a strong red part
        // and not for equality. The tile is read from disk, which checks the file that was made
        // and not just the grid.
        QCOMPARE(QColor(tile.pixel(tile.width() / 2, tile.height() / 2)).red() > 200, true);
        QVERIFY(fs::exists(older / "002.jpg")); // the older folder stays as it was
        QVERIFY(_boxes.isEmpty());
    }

    // A published gallery whose photo folder was moved away, with only an
    // older version's cache: the cache is taken over when no other gallery's
    // name gives that folder, else the tab says the photo folder is missing.
    void an_older_cache_without_its_photos_data()
    {
        // Both rows have the old cache and no photo folder. They differ in whether a second stored
        // name, "Лето_2024", leads to the same old folder as "Лето 2024".
        QTest::addColumn<bool>("shared");
        QTest::newRow("this gallery's alone: taken over") << false;
        QTest::newRow("shared with another name: the folder is missing") << true;
    }
    void an_older_cache_without_its_photos()
    {
        QFETCH(bool, shared);
        // Only a path: the folder is not created, which stands for photos that were moved away.
        const std::string gone = (_home->path() / "Перенесена").string();
        std::vector<Json> records{record("Лето 2024", "tok_summer", {{"source_folder", gone}})};
        // Put in front, so that "Лето 2024" remains the last record and is the one the tab selects
        // when it loads.
        if (shared)
            records.insert(records.begin(), record("Лето_2024", "tok_other", {{"source_folder", gone + "_2"}}));
        store(records);
        const fs::path older = account_dir() / "thumbs" / core::gallery_client::legacy_thumbs_folder_name("Лето 2024");
        write_jpeg(older / "001.jpg", Qt::red);
        write_jpeg(older / "002.jpg", Qt::red);

        GalleryTab tab;
        QCOMPARE(tab.current_gallery_name(), QString("Лето 2024"));
        if (!shared) {
            QTRY_COMPARE(tile_names(tab), QStringList({"001.jpg", "002.jpg"}));
            // Taking over means moving: the files are in the gallery's own folder and the old one
            // is gone. With a copy left behind, the old folder would be there to be considered
            // again at a later start.
            QVERIFY(fs::exists(thumbs_dir("Лето 2024") / "002.jpg"));
            QVERIFY(!fs::exists(older));
            return;
        }
        // With two possible owners nobody can tell whose pictures the old cache holds, so the tab
        // shows no tiles, names the missing folder and leaves the cache in place.
        QCOMPARE(tab.center_hint->text(), QString::fromStdString("Папка с фото галереи не найдена:\n" + gone));
        QVERIFY(tile_names(tab).isEmpty());
        QVERIFY(fs::exists(older / "001.jpg"));
    }

    // ---- creating

    void create_adds_an_unpublished_card_and_makes_thumbnails()
    {
        // One landscape and one portrait picture, one of them named ".JPEG", so that the thumbnail
        // run has to handle both shapes and a second spelling of the extension.
        const fs::path photos = _home->path() / "Свадьба";
        write_jpeg(photos / "IMG_1.jpg", Qt::red, QSize(1200, 800));
        write_jpeg(photos / "IMG_2.JPEG", Qt::blue, QSize(800, 1200));
        GalleryTab tab;

        // An empty optional is the cancelled dialog: no card may appear and no hook may run.
        _create_record.reset(); // cancelled
        tab.btn_create->click();
        QCOMPARE(tab.gallery_list->count(), 0);
        QVERIFY(_hooks.isEmpty());

        QSignalSpy shown(&tab, &GalleryTab::thumbs_shown);
        // The name has spaces around it and the days are 0. The checks below expect the trimmed
        // name and the default of 9 days on the card.
        create(tab, "  Свадьба Ивановых ", photos, 0);
        QCOMPARE(card_names(tab), QStringList({"Свадьба Ивановых"}));
        QCOMPARE(tab._find_card_widget("Свадьба Ивановых")->findChild<QLabel*>("galleryDate")->text(),
                 QString("до 9 дн."));
        QCOMPARE(mapped(tab.gallery_folders(), "Свадьба Ивановых"), QString::fromStdString(photos.string()));
        QVERIFY(tab.gallery_tokens().empty());
        // The tab reports a status when it starts a thumbnail run, so this hook serves as the sign
        // that a worker was started. Its absence is checked further down for the folder that is
        // gone.
        QVERIFY(_hooks.contains("set_sync_status"));
        QTRY_VERIFY(tab.gallery_model->rowCount() == 2);
        // Thumbnails are listed under ".jpg" names whatever the photo's extension: "IMG_2.JPEG"
        // becomes "IMG_2.jpg".
        QCOMPARE(tile_names(tab), QStringList({"IMG_1.jpg", "IMG_2.jpg"}));
        // A created gallery lives in the tab alone until it is published, so no store file has
        // been written at this point.
        QVERIFY(!fs::exists(core::galleries_store::get_store_path())); // nothing stored

        // A folder gone since it was chosen: a card, no worker, no message.
        _hooks.clear();
        create(tab, "Пустая", _home->path() / "нет такой");
        QCOMPARE(tab.gallery_list->count(), 2);
        QVERIFY(!_hooks.contains("set_sync_status"));
        QVERIFY(_boxes.isEmpty());
    }

    void a_failed_thumbnail_run_warns_and_keeps_the_card()
    {
        const fs::path photos = _home->path() / "Выпуск";
        write_jpeg(photos / "a.jpg", Qt::red);
        // A plain file called "thumbs" takes the place of the folder, so no thumbnail folder can
        // be made below it and the run fails for a reason that does not depend on permissions.
        test_files::put(account_dir() / "thumbs", "a file where the folder must go");
        GalleryTab tab;
        create(tab, "Выпуск", photos);
        // The failure is reported by the worker after create has returned, so the box has to be
        // waited for.
        QTRY_COMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Ошибка миниатюр"));
        QVERIFY(_boxes[0].text.startsWith("Не удалось сгенерировать миниатюры для «Выпуск»:\n"));
        QCOMPARE(card_names(tab), QStringList({"Выпуск"}));
        QCOMPARE(tab.center_hint->text(), QString("Не удалось загрузить миниатюры."));
    }

    // ---- publishing and sharing

    void publish_then_reshare()
    {
        const fs::path photos = _home->path() / "Сад";
        write_jpeg(photos / "p1.jpg", Qt::red);
        write_jpeg(photos / "p2.jpg", Qt::green);
        // Has the right extension but no picture data. The publication is to succeed without it
        // and to name it in the box.
        test_files::put(photos / "broken.jpg", "no picture");
        GalleryTab tab;
        create(tab, "Сад «Ромашка»", photos);
        QVERIFY(share(tab));

        // The token is read from the tab and then used to find the record in the store, so the two
        // are checked against each other.
        const std::string token = mapped(tab.gallery_tokens(), "Сад «Ромашка»").toStdString();
        QVERIFY(core::galleries_store::is_valid_token(token));
        const std::optional<Json> stored = core::galleries_store::get_gallery_by_token(token);
        QVERIFY(stored);
        std::vector<std::string> keys;
        for (auto& [key, value] : stored->items())
            keys.push_back(key);
        // The comparison includes the order of the keys, which works because core::Json keeps them
        // in the order they were inserted; a type that sorts its keys would start with
        // "client_info".
        QCOMPARE(keys, (std::vector<std::string>{"name", "token", "source_folder", "days", "expires_at", "client_info",
                                                 "products", "created_at"}));
        // The creation time comes from the fixture's clock, _now, and is written in UTC with an
        // explicit offset.
        QCOMPARE((*stored)["created_at"].get<std::string>(), std::string("2030-01-08T07:00:00+00:00"));
        const std::string url = _lab.base_url() + "/g/" + token;
        QCOMPARE(QGuiApplication::clipboard()->text().toStdString(), url);
        QCOMPARE(titles(_boxes), QStringList({"Галерея опубликована"}));
        QCOMPARE(_boxes[0].text, QString::fromStdString("Галерея опубликована!\nСсылка скопирована:\n" + url));
        // The count and the name of the skipped file go into the box's informative text, and the
        // publication still counts as a success.
        QCOMPARE(_boxes[0].informative, QString("Не загружены (1): broken.jpg"));
        const auto creates = requests_to("POST", "/api/gallery/create");
        QCOMPARE(creates.size(), std::size_t(1));
        // The body sent to the server is compared key by key: the client's id and name are added
        // to it, and it carries no token, which the server hands out in its answer.
        const Json body = Json::parse(LabServerFixture::body_of(creates[0]));
        std::vector<std::string> body_keys;
        for (auto& [key, value] : body.items())
            body_keys.push_back(key);
        QCOMPARE(body_keys, (std::vector<std::string>{"name", "source_folder", "days", "client_info", "products",
                                                      "client_id", "client_name"}));
        // Two uploads for three files, as the broken one was not sent.
        QCOMPARE(requests_to("PUT", "/s3/").size(), std::size_t(2));

        // A second click sends the settings again and copies the site's link.
        _boxes.clear();
        // The gallery has a token by now, so the same button sends an update to that gallery
        // instead of creating a second one.
        QVERIFY(share(tab));
        const auto puts = requests_to("PUT", "/api/gallery/" + token);
        QCOMPARE(puts.size(), std::size_t(1));
        QCOMPARE(Json::parse(LabServerFixture::body_of(puts[0]))["days"], Json(9));
        QCOMPARE(titles(_boxes), QStringList({"Изменения сохранены"}));
        QCOMPARE(_boxes[0].text, QString::fromStdString("Галерея обновлена на сервере.\nТоваров в галерее: 0.\n\n"
                                                        "Ссылка скопирована:\n" +
                                                        url));
        QCOMPARE(requests_to("POST", "/api/gallery/create").size(), std::size_t(1));
    }

    // Two cards of one name are two galleries: each publishes a gallery of
    // its own and keeps its token, folder, record, thumbnails and photos; a
    // re-share and a deletion reach only their own card.
    void two_cards_of_one_name_are_two_galleries()
    {
        // Two folders with different numbers of photos and different file names, so that any
        // mix-up between the two galleries shows in a list of names.
        const fs::path first = _home->path() / "Класс А";
        const fs::path second = _home->path() / "Класс Б";
        write_jpeg(first / "a1.jpg", Qt::red);
        write_jpeg(first / "a2.jpg", Qt::red);
        write_jpeg(second / "b1.jpg", Qt::blue);
        GalleryTab tab;
        create(tab, "Лето 2024", first);
        QVERIFY(share(tab));
        create(tab, "Лето 2024", second);
        QVERIFY(share(tab));
        QCOMPARE(requests_to("POST", "/api/gallery/create").size(), std::size_t(2));
        // The second publication must also be a creation. An update here would mean that the
        // second card had picked up the first one's token through their common name.
        QVERIFY(requests_to("PUT", "/api/gallery/").empty());

        const std::vector<Json> records = core::galleries_store::load_galleries();
        QCOMPARE(records.size(), std::size_t(2));
        // The records are stored in the order of publication, so index 0 belongs to the first
        // card, which the check on the folders below confirms.
        const std::string token_a = records[0]["token"];
        const std::string token_b = records[1]["token"];
        QVERIFY(token_a != token_b);
        QCOMPARE(records[0]["source_folder"], Json(first.string()));
        QCOMPARE(records[1]["source_folder"], Json(second.string()));
        // The stand-in holds each folder's photos under its own gallery.
        auto photos_of = [&](const std::string& token) {
            QStringList names;
            // Kept in a local variable because the loop goes over a part of it: a reference into a
            // temporary returned by gallery_state would be dangling once the loop begins.
            const Json state = _lab.gallery_state(token);
            for (const Json& key : state["objects"])
                if (QString name = QString::fromStdString(key.get<std::string>()); name.endsWith(".jpg"))
                    names << name.section('/', -1);
            names.sort();
            return names;
        };
        QCOMPARE(photos_of(token_a), QStringList({"a1.jpg", "a2.jpg"}));
        QCOMPARE(photos_of(token_b), QStringList({"b1.jpg"}));
        // The list tells the two apart by their folders; each grid shows its own photos.
        auto folder_line = [&](int row) {
            QLabel* line =
                tab.gallery_list->itemWidget(tab.gallery_list->item(row))->findChild<QLabel*>("galleryFolder");
            // A card may have no folder line; an empty text then makes the comparison fail with a
            // readable message and not through a null pointer.
            return line ? line->text() : QString();
        };
        QCOMPARE(folder_line(0), QString("📁 Класс А"));
        QCOMPARE(folder_line(1), QString("📁 Класс Б"));
        tab.gallery_list->setCurrentRow(0);
        QTRY_COMPARE(tile_names(tab), QStringList({"a1.jpg", "a2.jpg"}));
        tab.gallery_list->setCurrentRow(1);
        QTRY_COMPARE(tile_names(tab), QStringList({"b1.jpg"}));

        // A re-share of the first card sends its own folder to its own gallery.
        tab.gallery_list->setCurrentRow(0);
        // After the re-share there is exactly one update, addressed to the first token and
        // carrying the first folder, although the card with the same name was published later.
        QVERIFY(share(tab));
        const auto puts = requests_to("PUT", "/api/gallery/");
        QCOMPARE(puts.size(), std::size_t(1));
        QCOMPARE(puts[0]["path"], Json("/api/gallery/" + token_a));
        QCOMPARE(Json::parse(LabServerFixture::body_of(puts[0]))["source_folder"], Json(first.string()));

        // After a restart, deleting the second card leaves the first one whole.
        GalleryTab again;
        QCOMPARE(card_names(again), QStringList({"Лето 2024", "Лето 2024"}));
        again.gallery_list->setCurrentRow(1);
        // The spy is ready before the click, because the signal tells when the deletion has ended,
        // and that may be before a later connection.
        QSignalSpy deleted(&again, &GalleryTab::gallery_deleted);
        again.btn_delete_active->click();
        QVERIFY(deleted.wait(5000));
        const std::vector<Json> left = core::galleries_store::load_galleries();
        QCOMPARE(left.size(), std::size_t(1));
        // Only the first gallery's record is left. Its thumbnails are checked next, as a deletion
        // by name could have taken the folder of the other card.
        QCOMPARE(left[0]["token"], Json(token_a));
        QTRY_COMPARE(tile_names(again), QStringList({"a1.jpg", "a2.jpg"}));
    }

    // The upload failed after the gallery was created: the token is kept
    // and stored, and the next click finishes that gallery.
    void a_publication_cut_after_the_creation_is_resumed()
    {
        const fs::path photos = _home->path() / "Класс";
        write_jpeg(photos / "a.jpg", Qt::red);
        GalleryTab tab;
        create(tab, "Класс 5А", photos);
        // Addresses that are expired when made: the storage refuses the upload.
        _lab.gallery_control({{"action", "lifetime"}, {"seconds", -60}});
        // The gallery is created on the server, then the upload is refused, so share returns false
        // although a token exists already.
        QVERIFY(!share(tab));
        QCOMPARE(titles(_boxes), QStringList({"Ошибка публикации"}));
        const std::string token = mapped(tab.gallery_tokens(), "Класс 5А").toStdString();
        QVERIFY(core::galleries_store::is_valid_token(token));
        std::optional<Json> stored = core::galleries_store::get_gallery_by_token(token);
        QVERIFY(stored);
        // The flag in the record is what survives a restart. It tells a later click that this
        // gallery exists and still needs its photos.
        QCOMPARE((*stored)["upload_unfinished"], Json(true));
        // The hourly reload lists the card once, from its record.
        tab._reload_gallery_list();
        QCOMPARE(card_names(tab), QStringList({"Класс 5А"}));
        // cards() is counted next to the names, so a card left over from before the reload would
        // be found even if the list did not show it.
        QCOMPARE(std::distance(tab.cards().begin(), tab.cards().end()), 1);
        QVERIFY(!tab.cards().begin()->unpublished);
        tab._reload_gallery_list();
        QCOMPARE(card_names(tab), QStringList({"Класс 5А"}));

        // After a restart too, the next click updates that gallery.
        _lab.gallery_control({{"action", "lifetime"}, {"seconds", 600}});
        // Upload addresses are valid for ten minutes again, so the second attempt can finish.
        GalleryTab again;
        _boxes.clear();
        // A new tab knows this gallery from the store alone. That the share works here proves that
        // the token and the flag were written when the first attempt failed.
        QVERIFY(share(again));
        // Still one creation from both attempts together: the second one went to the known token
        // by an update.
        QCOMPARE(requests_to("POST", "/api/gallery/create").size(), std::size_t(1));
        QCOMPARE(requests_to("PUT", "/api/gallery/" + token).size(), std::size_t(1));
        // The box speaks of a publication and not of saved changes, since for the user this click
        // is the one that completes the first publication.
        QCOMPARE(titles(_boxes), QStringList({"Галерея опубликована"}));
        QCOMPARE((*core::galleries_store::get_gallery_by_token(token))["upload_unfinished"], Json(false));
    }

    // The gallery was made but its record could not be written: the card
    // (a new one, or one of an older record without a token) keeps its token
    // through the hourly reload, and the next click goes to that gallery
    // instead of creating another.
    void a_publication_whose_record_was_not_stored_keeps_its_card_data()
    {
        // The card takes two different ways in: one exists in the tab alone, the other also has a
        // stored record, which a reload could put in place of the card that holds the new token.
        QTest::addColumn<bool>("older");
        QTest::newRow("a new card") << false;
        QTest::newRow("an older record without a token") << true;
    }
    void a_publication_whose_record_was_not_stored_keeps_its_card()
    {
        QFETCH(bool, older);
        const fs::path photos = _home->path() / "Без записи";
        write_jpeg(photos / "a.jpg", Qt::red);
        if (older)
            store({record("Без записи", "", {{"source_folder", photos.string()}})});
        GalleryTab tab;
        if (!older)
            create(tab, "Без записи", photos);
        // The store is written by way of this temporary name, so a folder standing there makes the
        // write fail. The folder is not empty, so a plain remove of the name does not clear it
        // either.
        const fs::path blocker = account_dir() / "galleries.json.tmp";
        fs::create_directories(blocker / "x"); // the store cannot be written
        // share returns true: the gallery is online and its photos are uploaded. That the record
        // is missing is told in a separate box, shown before the success.
        QVERIFY(share(tab));
        QCOMPARE(titles(_boxes), QStringList({"Галерея не сохранена", "Галерея опубликована"}));
        const QString token = mapped(tab.gallery_tokens(), "Без записи");
        QVERIFY(!token.isEmpty());
        // Makes sure that the blocked write really failed; otherwise the reload below would find
        // the token in the store and prove nothing.
        QVERIFY(!core::galleries_store::get_gallery_by_token(token.toStdString()));

        // The reload builds the list from a store that does not know the token. The card has to
        // carry it over from memory.
        tab._reload_gallery_list();
        QCOMPARE(card_names(tab), QStringList({"Без записи"}));
        QCOMPARE(mapped(tab.gallery_tokens(), "Без записи"), token);
        fs::remove_all(blocker);
        _boxes.clear();
        QVERIFY(share(tab));
        // If the token had been lost, the second click would have created another gallery, and
        // there would be two creations and no update.
        QCOMPARE(requests_to("POST", "/api/gallery/create").size(), std::size_t(1));
        QCOMPARE(requests_to("PUT", "/api/gallery/" + token.toStdString()).size(), std::size_t(1));
    }

    // The click that finishes a gallery made earlier sends its settings to
    // that gallery: the label says so, not that a gallery is being created,
    // and "Отмена" during that request ends within seconds with the gallery
    // still to be finished.
    void a_resumed_publication_names_its_update_and_stops_quickly()
    {
        // Needs a gallery that exists on the server but lacks its photos; the expired upload
        // addresses below bring it into that state.
        const fs::path photos = _home->path() / "Докачать";
        write_jpeg(photos / "a.jpg", Qt::red);
        GalleryTab tab;
        create(tab, "Докачать", photos);
        _lab.gallery_control({{"action", "lifetime"}, {"seconds", -60}});
        QVERIFY(!share(tab));
        _lab.gallery_control({{"action", "lifetime"}, {"seconds", 600}});
        const QString token = mapped(tab.gallery_tokens(), "Докачать");
        QVERIFY(!token.isEmpty());
        const std::string update = "/api/gallery/" + token.toStdString();
        // Holds back one PUT to this gallery for 30 seconds. The method is part of the fault
        // because the order polls use paths that begin the same way.
        _lab.add_fault({{"path", update}, {"method", "PUT"}, {"delay_ms", 30000}, {"times", 1}});
        _boxes.clear();
        QSignalSpy done(&tab, &GalleryTab::publication_finished);
        tab.btn_share->click();
        // The dialog of the failed first attempt may still be a child of the tab, so the visible
        // one is picked instead of the first one found.
        QProgressDialog* dialog = nullptr;
        for (QProgressDialog* open : tab.findChildren<QProgressDialog*>())
            if (open->isVisible())
                dialog = open;
        QVERIFY(dialog);
        // Waits until the update has reached the server, so that the cancel below meets a request
        // in progress and not one that was not sent yet.
        QTRY_COMPARE(requests_to("PUT", update).size(), std::size_t(1));
        QTRY_COMPARE(dialog->labelText(), QString("Обновление галереи на сервере…"));
        // Measures from the cancel to the end signal. Less than 5 seconds against a delay of 30
        // shows that the request was broken off and not waited out.
        QElapsedTimer clock;
        clock.start();
        dialog->findChild<QPushButton*>()->click();
        QVERIFY(done.wait(15000));
        QVERIFY2(clock.elapsed() < 5000, QByteArray::number(clock.elapsed()).constData());
        QCOMPARE(titles(_boxes), QStringList({"Публикация остановлена"}));
        QCOMPARE(_boxes[0].text, QString("Публикация остановлена: галерея создана на сервере, загружены не все фото."));
        QCOMPARE(_boxes[0].informative, QString("Нажмите «🔗 Поделиться» ещё раз, чтобы догрузить их."));
        QCOMPARE(requests_to("POST", "/api/gallery/create").size(), std::size_t(1));
        // The gallery keeps its mark, so the next click goes on with the upload, as the box
        // promises.
        QCOMPARE((*core::galleries_store::get_gallery_by_token(token.toStdString()))["upload_unfinished"], Json(true));
        _lab.reset();
    }

    void publication_answers_data()
    {
        // answer is the body the server returns for the creation, and ok says whether the tab may
        // accept it. A bad token has to stop the publication even though the status is 200.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("ok");
        QTest::newRow("an empty token") << R"({"token": "", "url": "https://x/g/", "expires_at": null})" << false;
        QTest::newRow("a token that is no token") << R"({"token": "../../etc", "url": "https://x/g/a"})" << false;
        // Without a "url" the link is made from the server's address, "/g/" and the token, which
        // is what the end of the test compares.
        QTest::newRow("no url: the site's link")
            << R"({"token": "tokNoUrl1", "expires_at": "2030-01-17T07:00:00Z"})" << true;
    }
    void publication_answers()
    {
        QFETCH(QString, answer);
        QFETCH(bool, ok);
        const fs::path photos = _home->path() / "Пусто"; // no photos: nothing to upload
        fs::create_directories(photos);
        GalleryTab tab;
        create(tab, "Проба", photos);
        // The fault replaces the answer of the next creation only. The status stays 200, so the
        // tab can judge the answer by its content alone.
        _lab.add_fault({{"path", "/api/gallery/create"},
                        {"status", 200},
                        {"body", answer.toStdString()},
                        {"content_type", "application/json"},
                        {"times", 1}});
        QCOMPARE(share(tab), ok);
        if (!ok) {
            QCOMPARE(titles(_boxes), QStringList({"Ошибка публикации"}));
            // A refused answer leaves no trace: no token in the tab and no record in the store, so
            // the next click would be a fresh creation.
            QVERIFY(tab.gallery_tokens().empty());
            QVERIFY(!stored_named("Проба"));
            return;
        }
        const QString link = QString::fromStdString(_lab.base_url()) + "/g/tokNoUrl1";
        QCOMPARE(QGuiApplication::clipboard()->text(), link);
        QCOMPARE(_boxes.last().text, "Галерея опубликована!\nСсылка скопирована:\n" + link);
        QCOMPARE((*core::galleries_store::get_gallery_by_token("tokNoUrl1"))["expires_at"],
                 Json("2030-01-17T07:00:00Z"));
    }

    void share_refusals()
    {
        // Two reasons to refuse: row 0 was removed on the server, row 1 has neither a token nor a
        // photo folder.
        store({record("Удалённая", "tok_gone", {{"dead", true}}), record("Без папки", "")});
        GalleryTab tab;
        tab.gallery_list->setCurrentRow(0);
        tab._on_share_clicked(); // the button is off for a dead gallery
        tab.gallery_list->setCurrentRow(1);
        tab.btn_share->click();
        QCOMPARE(titles(_boxes), QStringList({"Галерея удалена", "Папка не найдена"}));
        QCOMPARE(_boxes[0].text, QString("Галерея удалена на сервере (404). Публикация/обновление невозможны."));
        QCOMPARE(_boxes[1].text, QString("Папка галереи не найдена"));
        // The prefix has no closing slash on purpose, so it covers the creation path and anything
        // below it: neither click may send a POST.
        QVERIFY(requests_to("POST", "/api/gallery").empty());
    }

    void a_failed_reshare_warns_and_stores_nothing()
    {
        // The record has a token, so the click is an update. It has no photo folder, which does
        // not stop an update from being sent.
        store({record("Старая", "tokOld123", {{"client_info", "было"}})});
        GalleryTab tab;
        _lab.add_fault({{"path", "/api/gallery/tokOld123"},
                        {"method", "PUT"},
                        {"status", 500},
                        {"body", R"({"detail": "сбой"})"},
                        {"times", 1}});
        QVERIFY(!share(tab));
        QCOMPARE(titles(_boxes), QStringList({"Ошибка обновления"}));
        QVERIFY(_boxes[0].text.startsWith("Не удалось обновить галерею на сервере:\n"));
        // The stored text is as before, because the record is not rewritten after the server has
        // refused the change.
        QCOMPARE((*core::galleries_store::get_gallery_by_token("tokOld123"))["client_info"], Json("было"));
    }

    // Another gallery selected during a publication: when the
    // publication ends, its gallery is stored with the offer of the click and
    // the gallery selected meanwhile is left as it was.
    void an_escaped_publication_keeps_the_offer_of_its_click()
    {
        namespace gc = core::gallery_client;
        // An empty folder lets the other gallery be published through the client with no photos to
        // upload.
        const fs::path empty = _home->path() / "Пусто";
        fs::create_directories(empty);
        Json other{{"name", "Другая"},
                   {"source_folder", empty.string()},
                   {"days", 9},
                   {"client_info", "текст другой"},
                   {"products", Json::array({Json{{"group", "Фото"}, {"size", "10×15"}, {"price", 99.0}}})}};
        // In an assignment the right side is evaluated first since C++17, so the gallery is
        // published from a record without a "token" key, and the key is added afterwards.
        other["token"] = gc::publish_gallery(gc::client_identity(), other, empty)["token"];
        // Stored before the tab is built, so that the tab lists it and it can be selected during
        // the publication.
        QVERIFY(core::galleries_store::put_gallery(other));
        const fs::path photos = _home->path() / "Своя";
        write_jpeg(photos / "a.jpg", Qt::red);

        GalleryTab tab;
        create(tab, "Своя", photos);
        tab.offer_panel()->client_info_edit->setPlainText("текст своей");
        // Ticks one product and gives it a price, which makes an offer different from the other
        // gallery's 10×15 at 99. A mix-up of the two would show in either record.
        for (const ui::ProductField& field : tab.product_fields())
            if (field.group == "Фото" && field.size == "20×30") {
                field.check->setChecked(true);
                field.price->setValue(45);
            }
        // The offer as the panel gives it at the time of the click. The panel will show the other
        // gallery's values soon after, so it is kept here to compare with the stored record.
        const Json offer = tab.get_selected_products();
        QCOMPARE(offer.size(), std::size_t(1));
        const Json other_before = *core::galleries_store::get_gallery_by_token(other["token"].get<std::string>());

        QSignalSpy done(&tab, &GalleryTab::publication_finished);
        tab.btn_share->click();
        // A QPointer becomes null when the dialog is deleted, which can happen once the event loop
        // runs.
        QPointer<QProgressDialog> dialog = tab.findChild<QProgressDialog*>();
        QVERIFY(dialog && dialog->isVisible());
        const bool stayed = dialog && dialog->isVisible();
        // Changes the selection while the job is still running. From here on the panel holds the
        // other gallery's text, so a job that read the panel at its end would store the wrong
        // offer.
        tab.gallery_list->setCurrentRow(0);
        QCOMPARE(tab.current_gallery_name(), QString("Другая"));
        QCOMPARE(tab.get_client_info(), QString("текст другой"));
        QVERIFY(done.wait(20000));
        QVERIFY(done.first().at(1).toBool());

        const Json own =
            *core::galleries_store::get_gallery_by_token(mapped(tab.gallery_tokens(), "Своя").toStdString());
        QCOMPARE(own["client_info"], Json("текст своей"));
        QCOMPARE(own["products"], offer);
        // Compares the complete record and not just the offer, so any write to the other gallery
        // during the publication would be noticed.
        QCOMPARE(*core::galleries_store::get_gallery_by_token(other["token"].get<std::string>()), other_before);
        QCOMPARE(tab.current_gallery_name(), QString("Другая"));
        QVERIFY2(stayed, "the dialog of a running publication stays up");
    }

    // A click right after creating: the publication waits for the running
    // thumbnail run; meanwhile the hourly check skips its turn.
    void a_publication_waits_for_the_thumbnail_run_and_holds_the_timers()
    {
        // Expired a week before the fixture's clock, so the tab sets the "expired" flag as soon as
        // it loads.
        store({record("Истекла", "tokExpired1", {{"expires_at", "2030-01-01T00:00:00Z"}})});
        const fs::path photos = _home->path() / "Сразу";
        // Six larger pictures give the thumbnail run enough work for the share click to come while
        // it is still going on.
        for (int i = 0; i < 6; ++i)
            write_jpeg(photos / ("p" + std::to_string(i) + ".jpg"), Qt::darkCyan, QSize(1600, 1200));
        GalleryTab tab;
        QCOMPARE((*core::galleries_store::get_gallery_by_token("tokExpired1"))["expired"], Json(true));
        // Takes the flag back by hand. The hourly check would set it again, so its value shows
        // whether the check did its work or skipped its turn.
        core::galleries_store::update_gallery_by_token("tokExpired1", Json{{"expired", false}});
        create(tab, "Сразу", photos);
        QSignalSpy done(&tab, &GalleryTab::publication_finished);
        tab.btn_share->click();
        QVERIFY(tab.publication_running());
        // Called directly, as the timer would do it. During the publication it must leave the
        // store and the list as they are: the flag stays false and both cards remain.
        tab._cleanup_expired_galleries_ui();
        QCOMPARE((*core::galleries_store::get_gallery_by_token("tokExpired1"))["expired"], Json(false));
        QCOMPARE(card_names(tab), QStringList({"Истекла", "Сразу"}));
        QVERIFY(done.wait(30000));
        QVERIFY(done.first().at(1).toBool());
        // All six photos were uploaded, although the click came before the thumbnails were done.
        QCOMPARE(requests_to("PUT", "/s3/").size(), std::size_t(6));
        tab._cleanup_expired_galleries_ui(); // its turn again
        QCOMPARE((*core::galleries_store::get_gallery_by_token("tokExpired1"))["expired"], Json(true));
    }

    // A card of an earlier run that was never published left its thumbnails:
    // a new card of that name shows only its own photos, also after its
    // publication and a restart.
    void a_new_card_starts_from_a_thumbnail_folder_of_its_own()
    {
        // Thumbnails without a card or a record, placed in the folder that the plain name leads
        // to. The new card must not show these two files.
        write_jpeg(thumbs_dir("Класс Б") / "a1.jpg", Qt::red);
        write_jpeg(thumbs_dir("Класс Б") / "a2.jpg", Qt::red);
        const fs::path photos = _home->path() / "Б";
        write_jpeg(photos / "b1.jpg", Qt::blue);
        {
            // The inner block destroys this tab before the next one is built, which plays a
            // restart: what the second tab knows can come from the disk only.
            GalleryTab tab;
            QSignalSpy shown(&tab, &GalleryTab::thumbs_shown);
            create(tab, "Класс Б", photos);
            QTRY_COMPARE_WITH_TIMEOUT(tile_names(tab), QStringList({"b1.jpg"}), 20000);
            QVERIFY(share(tab));
        }
        GalleryTab again;
        QCOMPARE(card_names(again), QStringList({"Класс Б"}));
        // The second tab has to find the card's own folder again. Going by the name alone it would
        // open the old folder and show "a1.jpg" and "a2.jpg".
        QTRY_COMPARE_WITH_TIMEOUT(tile_names(again), QStringList({"b1.jpg"}), 20000);
        QVERIFY(fs::exists(thumbs_dir("Класс Б") / "a1.jpg")); // the older folder is left as it was
    }

    // "Отмена" while the create request waits for its answer: the label
    // names that step, and the box does not claim that no gallery was made.
    void a_stop_during_the_creation_says_the_gallery_may_exist()
    {
        const fs::path photos = _home->path() / "Долго";
        write_jpeg(photos / "a.jpg", Qt::red);
        GalleryTab tab;
        create(tab, "Долго", photos);
        // Without a status or body the fault only delays the answer. The request has arrived at
        // the server by then, which is why nobody can tell whether the gallery was made.
        _lab.add_fault({{"path", "/api/gallery/create"}, {"delay_ms", 30000}, {"times", 1}});
        QSignalSpy done(&tab, &GalleryTab::publication_finished);
        tab.btn_share->click();
        auto* dialog = tab.findChild<QProgressDialog*>();
        QVERIFY(dialog);
        QTRY_COMPARE(dialog->labelText(), QString("Создание галереи на сервере…"));
        // Cancels only after the request is on record at the server; a cancel before that would be
        // a different case, in which no gallery can exist.
        QTRY_COMPARE(requests_to("POST", "/api/gallery/create").size(), std::size_t(1));
        QElapsedTimer clock;
        clock.start();
        dialog->findChild<QPushButton*>()->click();
        QVERIFY(done.wait(15000));
        // The limit is far below the 30 seconds of delay, so the cancel has to break off the
        // waiting request.
        QVERIFY2(clock.elapsed() < 5000, QByteArray::number(clock.elapsed()).constData());
        QCOMPARE(titles(_boxes), QStringList({"Публикация остановлена"}));
        QCOMPARE(_boxes[0].text, QString("Публикация остановлена во время создания галереи: галерея могла быть "
                                         "создана на сервере. Проверьте её на сайте галерей, прежде чем "
                                         "публиковать снова."));
        _lab.reset();
    }

    // Destroying the tab while a publication waits on a server that does
    // not answer: the job is stopped and awaited, nothing reports later.
    void destroying_the_tab_stops_a_slow_publication()
    {
        const fs::path photos = _home->path() / "Долго";
        write_jpeg(photos / "a.jpg", Qt::red);
        // Held by a pointer so that the test decides when the tab is destroyed and can measure how
        // long that takes.
        auto tab = std::make_unique<GalleryTab>();
        create(*tab, "Долго", photos);
        _lab.add_fault({{"path", "/api/gallery/create"}, {"delay_ms", 30000}, {"times", 1}});
        tab->btn_share->click();
        QVERIFY(tab->publication_running());
        QVERIFY(tab->findChild<QProgressDialog*>());
        QElapsedTimer clock;
        clock.start();
        // The destructor has to stop the job and wait for it. Without the wait the job could
        // report to an object that is gone; without the stop this line would last for the whole
        // delay.
        tab.reset();
        QVERIFY2(clock.elapsed() < 10000, QByteArray::number(clock.elapsed()).constData());
        // Runs the event loop for a moment, so that anything still queued for the tab would be
        // delivered now and show up as a box or a crash.
        QTest::qWait(50); // nothing is delivered to the gone tab
        QVERIFY(_boxes.isEmpty());
    }

    // A tab destroyed while its network work waits on a server that does not
    // answer (an order poll and a publication), then a publication at once
    // in a new tab, a few times over: nothing of the gone tab reaches the
    // new one, and each publication completes.
    void a_tab_gone_with_stalled_work_leaves_the_next_publication_alone()
    {
        const fs::path photos = _home->path() / "Снова";
        for (int i = 0; i < 3; ++i)
            write_jpeg(photos / ("p" + std::to_string(i) + ".jpg"), Qt::darkGreen, QSize(900, 600));
        // Repeated because leftovers of the first tab would depend on timing. Each round has its
        // own token and name, so its records and requests are not mixed with those of the round
        // before.
        for (int round = 0; round < 3; ++round) {
            const std::string token = "tokSilent" + std::to_string(round);
            store({record("Молчит", token)});
            // Both faults apply once. The first tab's poll and creation use them up, so the second
            // tab's creation is answered at the usual speed.
            _lab.add_fault({{"path", "/api/gallery/" + token + "/orders"}, {"delay_ms", 30000}, {"times", 1}});
            _lab.add_fault({{"path", "/api/gallery/create"}, {"delay_ms", 30000}, {"times", 1}});
            {
                GalleryTab first;
                // Loading selects the stored gallery, which starts its order poll; this waits
                // until that poll is under way and held by the server.
                QTRY_VERIFY(first.poll_running());
                create(first, "Долго", photos);
                first.btn_share->click();
                // A finished round leaves two creations behind, the stalled one and the real one,
                // so the count expected below is 2 * round + 1: 1, 3 and 5. The end of the block
                // then destroys the tab with both requests still open.
                QVERIFY(first.publication_running());
                // The stalled create has reached the stand-in (the new tab's is not held).
                QTRY_COMPARE_WITH_TIMEOUT(requests_to("POST", "/api/gallery/create").size(), std::size_t(2 * round + 1),
                                          20000);
            }
            GalleryTab second;
            const std::string name = "Снова " + std::to_string(round);
            create(second, name, photos);
            // On failure the message lists the titles of the boxes shown, which names the reason.
            // The boxes are cleared at the end of each round, so older ones do not appear in it.
            QVERIFY2(share(second), qPrintable(titles(_boxes).join(QStringLiteral(", "))));
            QVERIFY(core::galleries_store::get_gallery_by_token(
                mapped(second.gallery_tokens(), QString::fromStdString(name)).toStdString()));
            _boxes.clear();
        }
    }

    // An older file's two records of one name kept no thumbnail folder name
    // of their own: publishing the one without a token makes its thumbnails
    // in a folder of its own, and each card shows its own photos, also after
    // a restart.
    void an_older_namesake_publishes_into_a_thumbnail_folder_of_its_own()
    {
        // One photo in each folder with different names, so that each grid can be told by its
        // single tile.
        const fs::path live = _home->path() / "Живая";
        const fs::path older = _home->path() / "Старая";
        write_jpeg(live / "a.jpg", Qt::red);
        write_jpeg(older / "b.jpg", Qt::blue);
        namespace gc = core::gallery_client;
        Json published{{"name", "Лето"},
                       {"source_folder", live.string()},
                       {"days", 9},
                       {"client_info", ""},
                       {"products", Json::array()}};
        // Published through the client and not through a tab, so the record has none of the keys a
        // tab might add. The right side runs first, before the "token" key exists.
        published["token"] = gc::publish_gallery(gc::client_identity(), published, live)["token"];
        // Two records of one name, the second without a token: the state in which a folder chosen
        // by name would serve both.
        store({published, record("Лето", "", {{"source_folder", older.string()}})});
        {
            GalleryTab tab;
            // Selects the record without a token, so the share creates a gallery for it and has to
            // choose a thumbnail folder.
            tab.gallery_list->setCurrentRow(1);
            QVERIFY(share(tab));
            tab.gallery_list->setCurrentRow(0);
            QTRY_COMPARE(tile_names(tab), QStringList({"a.jpg"}));
            tab.gallery_list->setCurrentRow(1);
            QTRY_COMPARE(tile_names(tab), QStringList({"b.jpg"}));
        }
        GalleryTab again;
        again.gallery_list->setCurrentRow(0);
        QTRY_COMPARE(tile_names(again), QStringList({"a.jpg"}));
        again.gallery_list->setCurrentRow(1);
        QTRY_COMPARE(tile_names(again), QStringList({"b.jpg"}));
        // The folder that belongs to the plain name holds one file, the first gallery's. A second
        // one would mean that the other gallery had put its thumbnails there too.
        QCOMPARE(std::distance(fs::directory_iterator(thumbs_dir("Лето")), fs::directory_iterator()), 1);
    }

    // ---- deletion

    void deleting_selects_the_neighbour_data()
    {
        // After the first row is deleted the card that follows moves up and is selected; otherwise
        // the selection goes to the row above. Deleting "Б" from А, Б, В therefore selects "А",
        // and deleting "В" selects "Б".
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("selected");
        QTest::newRow("the first: the former second") << 0 << "Б";
        QTest::newRow("the second: the one above") << 1 << "А";
        QTest::newRow("the third: the one above") << 2 << "Б";
    }
    void deleting_selects_the_neighbour()
    {
        QFETCH(int, row);
        QFETCH(QString, selected);
        store({record("А", "tokA"), record("Б", "tokB"), record("В", "tokC")});
        GalleryTab tab;
        // The name is copied before the deletion, since the rows shift and the same index would
        // then mean another card.
        const QString name = card_names(tab)[row];
        tab.gallery_list->setCurrentRow(row);
        QSignalSpy deleted(&tab, &GalleryTab::gallery_deleted);
        tab.btn_delete_active->click();
        // The question has been asked and answered within the click, so it can be checked at once.
        // With no answers scripted the box gets button 0, which confirms the deletion.
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(_boxes[0].title, QString("Удалить галерею"));
        QVERIFY(_boxes[0].text.endsWith("Галерея останется доступной клиентам до окончания срока."));
        QCOMPARE(_boxes[0].escape_index, 1); // Esc answers "Нет"
        // Enter gives the harmless answer as well as Esc: button 1 is also the default.
        QCOMPARE(_boxes[0].default_index, 1);
        QVERIFY(deleted.wait(5000));
        QCOMPARE(tab.current_gallery_name(), selected);
        QVERIFY(!card_names(tab).contains(name));
        QVERIFY(!stored_named(name.toStdString()));
    }

    // A gallery the server removed, or whose term is over, is not promised
    // to stay open to clients.
    void deleting_a_gone_gallery_promises_no_term_data()
    {
        QTest::addColumn<QString>("flag");
        QTest::newRow("removed on the server") << "dead";
        QTest::newRow("term over") << "expired";
    }
    void deleting_a_gone_gallery_promises_no_term()
    {
        QFETCH(QString, flag);
        store({record("Ушла", "tokGone1", {{flag.toStdString(), true}})});
        GalleryTab tab;
        // Answers "Нет", as the test is about the wording of the question and needs no deletion.
        _answers = {1};
        tab.btn_delete_active->click();
        QCOMPARE(_boxes.size(), 1);
        QVERIFY2(_boxes[0].text.endsWith("синхронизированные заказы в ней останутся."), qPrintable(_boxes[0].text));
        QVERIFY(!_boxes[0].text.contains("останется доступной"));
    }

    // An unreadable gallery list is kept aside and the user told once.
    void an_unreadable_list_is_told_once()
    {
        // A list that breaks off in the middle, which is not valid JSON and cannot be loaded.
        test_files::put(account_dir() / "galleries.json", "{\"galleries\": [");
        {
            GalleryTab tab;
            // Retried because the box may come from the event loop after the constructor has
            // returned.
            QTRY_COMPARE(_boxes.size(), 1);
            QCOMPARE(_boxes[0].title, QString("Список галерей не прочитан"));
            QVERIFY2(_boxes[0].text.contains("«galleries.json.broken-"), qPrintable(_boxes[0].text));
        }
        GalleryTab again;
        // Gives the second tab the same chance to show a box. None comes, since the broken file
        // was set aside under another name and the tab starts from no list at all.
        QTest::qWait(20);
        QCOMPARE(_boxes.size(), 1);
    }

    void deletion_answered_no_changes_nothing()
    {
        store({record("Оставить", "tokKeep1")});
        write_jpeg(thumbs_dir("Оставить") / "a.jpg", Qt::red);
        GalleryTab tab;
        _answers = {1};
        tab.btn_delete_active->click();
        // -1 is a box closed without any of its buttons; it has to count as a refusal, just like
        // button 1 before it.
        _answers = {-1};
        tab.btn_delete_active->click();
        // Card, record, thumbnail and token are checked together, because a deletion touches them
        // separately and could have begun with any of them.
        QCOMPARE(card_names(tab), QStringList({"Оставить"}));
        QVERIFY(core::galleries_store::get_gallery_by_token("tokKeep1"));
        QVERIFY(fs::exists(thumbs_dir("Оставить") / "a.jpg"));
        QCOMPARE(mapped(tab.gallery_tokens(), "Оставить"), QString("tokKeep1"));
    }

    // A published gallery and an older card of its name found by name: the
    // older card shows its own offer, and its deletion takes its one record.
    void an_older_card_by_name_leaves_its_published_namesake_alone()
    {
        // Both records are named "Весна" and only the first has a token, so the second can be
        // looked up by nothing but its name. The two texts tell which record the panel is showing.
        store({record("Весна", "tokLive1", Json{{"client_info", "живая"}}),
               record("Весна", "", Json{{"client_info", "старая"}})});
        GalleryTab tab;
        QCOMPARE(card_names(tab), QStringList({"Весна", "Весна"}));
        tab.gallery_list->setCurrentRow(1);
        // A plain search by name would stop at the published record and show "живая" here.
        QCOMPARE(tab.offer_panel()->client_info_edit->toPlainText(), QString("старая"));
        tab.gallery_list->setCurrentRow(0);
        QCOMPARE(tab.offer_panel()->client_info_edit->toPlainText(), QString("живая"));
        tab.gallery_list->setCurrentRow(1);
        QSignalSpy deleted(&tab, &GalleryTab::gallery_deleted);
        tab.btn_delete_active->click();
        QVERIFY(deleted.wait(5000));
        const std::vector<Json> left = core::galleries_store::load_galleries();
        QCOMPARE(left.size(), std::size_t(1));
        // The record with the token is the one that remains, with its own text, although it comes
        // first among those of that name.
        QCOMPARE(left[0]["token"], Json("tokLive1"));
        QCOMPARE(left[0]["client_info"], Json("живая"));
    }

    // A dead gallery's token comes from its record; the cache folder goes
    // only when it is a real folder directly inside "orders_cache".
    void deletion_removes_cache_and_thumbnails_of_that_gallery_only()
    {
        // A folder outside the cache that a link will point to. Its file shows at the end whether
        // a removal followed the link.
        const fs::path outside = _home->path() / "чужое";
        test_files::put(outside / "keep.txt", "keep");
        store(
            {record("Мёртвая", "tokDead1", {{"dead", true}}), record("Ссылка", "tokLink1"), record("Кривая", "../x")});
        const fs::path cache = account_dir() / "orders_cache";
        test_files::put(cache / "tokDead1" / "orders_cache.json", "{}");
        fs::create_directories(cache);
        // The cache entry of "tokLink1" is a link and not a real folder, so deleting that gallery
        // must not empty the folder it leads to.
        fs::create_symlink(outside, cache / "tokLink1");
        // Joined to the cache path, "../x" would lead to this folder, and with its first part cut
        // off it would lead to the "x" inside the cache. Both hold a file that has to survive the
        // deletion of "Кривая".
        test_files::put(account_dir() / "x" / "keep.txt", "keep");
        test_files::put(cache / "x" / "keep.txt", "keep");
        write_jpeg(thumbs_dir("Мёртвая") / "a.jpg", Qt::red);
        test_files::put(_home->path() / "src" / "a.jpg", "photo");
        // Taken before the tab exists. After the deletions the requests other than order polls are
        // compared with this number, so any call to delete a gallery on the server would show.
        const std::size_t requests_before = _lab.raw_requests().size();

        GalleryTab tab;
        for (const QString name : {"Кривая", "Ссылка", "Мёртвая"}) {
            // The row is looked up by name in each turn, as the deletion before it has moved the
            // others.
            tab.gallery_list->setCurrentRow(card_names(tab).indexOf(name));
            QSignalSpy deleted(&tab, &GalleryTab::gallery_deleted);
            tab.btn_delete_active->click();
            QVERIFY(deleted.wait(5000));
        }
        QCOMPARE(tab.gallery_list->count(), 0);
        QVERIFY(tab.gallery_empty_hint->isVisibleTo(&tab));
        QVERIFY(!tab.btn_delete_active->isEnabled());
        // The one cache folder that was allowed to go: a real folder, named by a valid token,
        // directly inside the cache.
        QVERIFY(!fs::exists(cache / "tokDead1"));
        QVERIFY(!fs::exists(thumbs_dir("Мёртвая")));
        QCOMPARE(test_files::text_of(outside / "keep.txt"), std::string("keep"));
        QCOMPARE(test_files::text_of(account_dir() / "x" / "keep.txt"), std::string("keep"));
        QCOMPARE(test_files::text_of(cache / "x" / "keep.txt"), std::string("keep"));
        QVERIFY(core::galleries_store::load_galleries().empty());
        // The photographer's own pictures are not part of what a deletion removes.
        QCOMPARE(test_files::text_of(_home->path() / "src" / "a.jpg"), std::string("photo"));
        // Nothing sent to the lab but the order polls of the listed galleries.
        std::size_t other_requests = 0;
        for (const core::Json& entry : _lab.raw_requests())
            if (!QString::fromStdString(entry["path"].get<std::string>()).endsWith(QStringLiteral("/orders")))
                ++other_requests;
        QCOMPARE(other_requests, requests_before);
    }

    // The gallery list cannot be written (a folder stands at its temporary
    // name): the deletion stops before anything goes and says why; the
    // gallery keeps its card, record, thumbnails and order cache, and comes
    // back whole after a restart.
    void a_deletion_whose_record_stays_keeps_the_gallery_data()
    {
        // With a token the record is found by it; with an empty one the search goes by name. Both
        // ways have to stop at a failed write.
        QTest::addColumn<QString>("token");
        QTest::newRow("a published gallery") << "tokStay1";
        QTest::newRow("an older record found by its name") << "";
    }
    void a_deletion_whose_record_stays_keeps_the_gallery()
    {
        QFETCH(QString, token);
        store({record("Остаётся", token.toStdString())});
        write_jpeg(thumbs_dir("Остаётся") / "a.jpg", Qt::red);
        const fs::path cache = account_dir() / "orders_cache" / "tokStay1" / "orders_cache.json";
        test_files::put(cache, "{}");
        // The file is compared as text afterwards, so even a rewrite with the same galleries in
        // another form would be noticed.
        const std::string before = test_files::text_of(account_dir() / "galleries.json");
        const fs::path blocker = account_dir() / "galleries.json.tmp";
        // Blocks the temporary name through which the list is written. Being non-empty, the folder
        // cannot be removed by a plain remove.
        fs::create_directories(blocker / "x");
        {
            GalleryTab tab;
            QCOMPARE(card_names(tab), QStringList({"Остаётся"}));
            tab.btn_delete_active->click();
            // First the question, answered with yes, then the warning. No other box may appear,
            // and in particular none that reports a success.
            QCOMPARE(titles(_boxes), QStringList({"Удалить галерею", "Галерея не удалена"}));
            QCOMPARE(_boxes[1].kind, ui::prompt::Kind::Warning);
            QCOMPARE(_boxes[1].text, QString("Галерея \"Остаётся\" не удалена: не удалось сохранить список галерей "
                                             "(galleries.json). Её миниатюры и кэш заказов оставлены."));
            QCOMPARE(_boxes[1].informative, QString::fromStdString("Причина: Ошибка файловой системы: на месте файла "
                                                                   "стоит папка\n" +
                                                                   blocker.string()));
            QCOMPARE(card_names(tab), QStringList({"Остаётся"}));
            // The card is still there and selected, so the user can try the deletion again.
            QVERIFY(tab.btn_delete_active->isEnabled());
        } // a removal started would run to its end here
        QCOMPARE(test_files::text_of(account_dir() / "galleries.json"), before);
        QVERIFY(fs::exists(thumbs_dir("Остаётся") / "a.jpg"));
        QCOMPARE(test_files::text_of(cache), std::string("{}"));

        // The next start clears the temporary name, and the same deletion
        // goes through.
        core::cleanup::remove_write_leftovers();
        // Shows that the clean-up took away the folder together with its content, which is the
        // condition for the deletion below to succeed.
        QVERIFY(!fs::exists(blocker));
        _boxes.clear();
        GalleryTab again;
        QCOMPARE(card_names(again), QStringList({"Остаётся"}));
        // The thumbnails are still in use after the restart, so the stopped deletion has not cut
        // the gallery off from its folder.
        QTRY_COMPARE(tile_names(again), QStringList({"a.jpg"}));
        QSignalSpy deleted(&again, &GalleryTab::gallery_deleted);
        again.btn_delete_active->click();
        QVERIFY(deleted.wait(5000));
        QCOMPARE(titles(_boxes), QStringList({"Удалить галерею"}));
        QVERIFY(core::galleries_store::load_galleries().empty());
        QVERIFY(!fs::exists(thumbs_dir("Остаётся")));
    }

    void deletion_takes_the_row_it_asked_about()
    {
        store({record("Первая", "tokFirst"), record("Вторая", "tokSecond")});
        GalleryTab tab;
        // The gallery to be deleted is the one selected at the time of the click.
        QCOMPARE(tab.current_gallery_name(), QString("Вторая"));
        // While the question is open, something selects the other gallery.
        _on_box = [&](const ui::prompt::BoxRequest&) { tab.gallery_list->setCurrentRow(0); };
        QSignalSpy deleted(&tab, &GalleryTab::gallery_deleted);
        // The selection moves to row 0 while the question is open. The tab has to remember what it
        // asked about; reading the current row after the answer would delete "Первая".
        tab.btn_delete_active->click();
        QVERIFY(deleted.wait(5000));
        QCOMPARE(card_names(tab), QStringList({"Первая"}));
        QVERIFY(core::galleries_store::get_gallery_by_token("tokFirst"));
        QVERIFY(!stored_named("Вторая"));
    }

    // ---- expiry and closing

    void the_hourly_check_flags_and_reloads_keeping_unpublished_cards()
    {
        // At the start, 07:00, neither gallery has expired: one ends at 09:30 the same day, the
        // other twelve days later.
        store({record("Истекает", "tokExp1", {{"expires_at", "2030-01-08T09:30:00Z"}}),
               record("Живёт", "tokLive1", {{"expires_at", "2030-01-20T00:00:00Z"}})});
        GalleryTab tab;
        // The folder does not exist, so the card comes without a thumbnail run that might still be
        // busy when the check is called.
        create(tab, "Новая", _home->path() / "нет");
        tab._cleanup_expired_galleries_ui(); // nothing has expired: nothing changes
        QCOMPARE(card_names(tab), QStringList({"Истекает", "Живёт", "Новая"}));
        QCOMPARE(tab.current_gallery_name(), QString("Новая"));

        // One hour after the first expiry. The check now has something to flag, and so it reloads
        // the list from the store.
        _now = at("2030-01-08T10:30:00Z");
        tab._cleanup_expired_galleries_ui();
        // "Новая" is not in the store, so a list built from the records alone would have lost it.
        // It also keeps its place after the stored ones.
        QCOMPARE(card_names(tab), QStringList({"Истекает", "Живёт", "Новая"}));
        QCOMPARE(tab._find_card_widget("Истекает")->property("cardState").toString(), QString("dead"));
        QCOMPARE(tab._find_card_widget("Живёт")->property("cardState").toString(), QString("normal"));
        QCOMPARE(tab.current_gallery_name(), QString("Новая")); // the user's selection stays
        QCOMPARE((*core::galleries_store::get_gallery_by_token("tokExp1"))["expired"], Json(true));
    }

    void closing_the_window_stops_both_timers()
    {
        QWidget window;
        // Created with new because the layout makes it a child of the window, which deletes it at
        // the end of the test.
        auto* tab = new GalleryTab();
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(tab);
        window.show();
        QVERIFY(tab->orders_timer()->isActive());
        // Qt sends the close event to the window and not to the widgets inside it, so the tab has
        // to notice the closing of its window by itself.
        window.close();
        QVERIFY(!tab->orders_timer()->isActive());
        QVERIFY(!tab->cleanup_timer()->isActive());
    }

    // ---- the create dialog

    void the_create_dialog_checks_and_trims()
    {
        ui::GalleryCreateDialog dialog;
        // The first choice has spaces around the path; the empty text is what the dialog gets when
        // the folder choice is cancelled.
        QStringList chosen = {" /photos/wedding ", ""};
        ui::prompt::set_file_script([&](const ui::prompt::FileRequest& r) {
            Q_UNUSED(r);
            return chosen.isEmpty() ? QStringList() : QStringList{chosen.takeFirst()};
        });
        // Three refusals in a row: no name, a name of spaces only, and a good name without a
        // folder. The name is checked before the folder, as the order of the messages shows.
        dialog.btn_create->click();
        dialog.edit_name->setText("   ");
        dialog.btn_create->click();
        dialog.edit_name->setText("  Свадьба  Петровых ");
        dialog.btn_create->click();
        QCOMPARE(titles(_boxes), QStringList({"Создание галереи", "Создание галереи", "Создание галереи"}));
        QCOMPARE(_boxes[0].text, QString("Введите название галереи."));
        QCOMPARE(_boxes[1].text, QString("Введите название галереи."));
        QCOMPARE(_boxes[2].text, QString("Выберите папку с исходниками."));
        // A refusal leaves the typed text as it is. Trimming happens in the returned data and not
        // in the field.
        QCOMPARE(dialog.edit_name->text(), QString("  Свадьба  Петровых "));
        // There is no data until the dialog has been accepted, even though the name is filled in
        // by now.
        QVERIFY(!dialog.get_data());
        dialog.btn_browse->click();
        dialog.btn_browse->click(); // cancelled: the earlier choice stays
        QCOMPARE(dialog.edit_folder->text(), QString(" /photos/wedding "));
        dialog.btn_create->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // Spaces at both ends are cut, while the double space inside the name stays. The days are
        // the fixed 9.
        QCOMPARE(*dialog.get_data(),
                 (Json{{"name", "Свадьба  Петровых"}, {"source_folder", "/photos/wedding"}, {"days", 9}}));

        ui::GalleryCreateDialog cancelled;
        cancelled.edit_name->setText("x");
        // Cancelling gives no data although a name was entered, so a caller can rely on the empty
        // optional.
        cancelled.btn_cancel->click();
        QVERIFY(!cancelled.get_data());
    }

    // ---- the new photographer's walk

    void new_user_walk()
    {
        // Walks through the life of one gallery: creating, preview, publishing, restart, expiry
        // and deletion. It covers the transitions between steps that the tests above check one by
        // one.
        const fs::path photos = _home->path() / "Фото" / "Свадьба";
        for (int i = 1; i <= 4; ++i)
            write_jpeg(photos / ("IMG_" + std::to_string(i) + ".jpg"), QColor::fromHsv(i * 60, 200, 200),
                       QSize(1600, 1067));
        // The server sets the expiry by its own clock, so the tab has to use the real time here.
        // With the fixture's usual date the days left would make no sense.
        _now = Clock::now();
        std::string token;
        {
            GalleryTab tab;
            QVERIFY(tab.gallery_empty_hint->isVisibleTo(&tab));
            create(tab, "Свадьба Смирновых", photos);
            QTRY_COMPARE(tab.gallery_model->rowCount(), 4);
            // Waits for the icon of the last tile, since the rows can be there before their
            // pictures have been decoded.
            QTRY_VERIFY(!tab.gallery_model->index(3, 0).data(ui::ROLE_ICON).value<QIcon>().isNull());
            tab._on_thumb_clicked(tab.gallery_model->index(0, 0));
            auto* preview = tab.findChild<QDialog*>("galleryPreview");
            QVERIFY(preview && preview->isVisible());
            preview->close();

            QVERIFY(share(tab));
            token = mapped(tab.gallery_tokens(), "Свадьба Смирновых").toStdString();
            const std::string link = QGuiApplication::clipboard()->text().toStdString();
            QCOMPARE(link, _lab.base_url() + "/g/" + token);
            // Opens the link from the clipboard as a client would. The page has to contain the
            // gallery's name, which shows that the link leads to this gallery and not just to some
            // page.
            const auto page = _lab.fetch(link);
            QCOMPARE(page.status, 200L);
            QVERIFY(page.body.find("Свадьба Смирновых") != std::string::npos);
        }
        // Restart: the gallery is listed with its days left.
        const Json stored = *core::galleries_store::get_gallery_by_token(token);
        const int left = ui::_days_left_of(stored, _now);
        // Nine days are published, but the clocks were read at slightly different moments and only
        // whole days count: a few seconds short of nine days give 8. Both are accepted, and the
        // card is compared with the value found.
        QVERIFY(left == 8 || left == 9);
        GalleryTab tab;
        QCOMPARE(card_names(tab), QStringList({"Свадьба Смирновых"}));
        QCOMPARE(tab._find_card_widget("Свадьба Смирновых")->findChild<QLabel*>("galleryDaysLeft")->text(),
                 ui::_days_text(left));
        QCOMPARE(mapped(tab.gallery_tokens(), "Свадьба Смирновых").toStdString(), token);

        // An hour past its expiry the hourly check turns it grey.
        QDateTime expiry =
            QDateTime::fromString(QString::fromStdString(stored["expires_at"].get<std::string>()), Qt::ISODate);
        // One hour after the expiry the server gave, and not after a computed one, so the check
        // does not depend on when the test runs.
        _now = Clock::time_point(std::chrono::milliseconds(expiry.toMSecsSinceEpoch())) + std::chrono::hours(1);
        tab._cleanup_expired_galleries_ui();
        QCOMPARE(tab._find_card_widget("Свадьба Смирновых")->property("cardState").toString(), QString("dead"));
        // The text changes along with the card's state, as the days are worked out again from the
        // expiry during the reload.
        QCOMPARE(tab._find_card_widget("Свадьба Смирновых")->findChild<QLabel*>("galleryDaysLeft")->text(),
                 QString("⏱ Истекла"));

        // Deleting it removes card, record and thumbnails; the photos stay.
        QSignalSpy deleted(&tab, &GalleryTab::gallery_deleted);
        tab.btn_delete_active->click();
        QVERIFY(deleted.wait(5000));
        QCOMPARE(tab.gallery_list->count(), 0);
        QVERIFY(core::galleries_store::load_galleries().empty());
        QVERIFY(!fs::exists(thumbs_dir("Свадьба Смирновых")));
        // Counts the files in the photo folder: the four originals are still there after record,
        // card and thumbnails have gone.
        QCOMPARE(std::distance(fs::directory_iterator(photos), fs::directory_iterator()), 4);
    }
};

// Supplies main with a QApplication, which widgets need, and runs the slots in the order of their
// declaration. The moc output is included below because the Q_OBJECT class is defined in this
// source and not in a header.
QTEST_MAIN(TestGalleryTab)
#include "test_gallery_tab.moc"
