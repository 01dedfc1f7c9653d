/*
 * Drives the gallery tab's offer panel through its real widgets against a local lab server, then
 * looks at the widgets, the stored gallery record and the requests the server logged. A typical
 * test publishes a gallery, builds the tab so that it loads the stored record, clicks a button and
 * waits for media_finished. Scripts answer the message boxes and file dialogs, so nothing blocks.
 * Faults planted on the server make a chosen request fail or stall. Publishing has to come before
 * the tab is built, and the file answers before the click.
 */
#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <QGuiApplication>
#if defined(LUMIVAST_HAVE_XCB) && QT_CONFIG(xcb)
#include <xcb/xcb.h>
#endif

#include "core/client_config.h"
#include "core/galleries_store.h"
#include "core/gallery_client.h"
#include "core/lab_server_fixture.h"
#include "core/stdout_capture.h"
#include "core/text_convert.h"
#include "temp_home.h"
#include "test_files.h"
#include "ui/gallery_tab.h"
#include "ui/main_window.h"
#include "ui/window_close_filter.h"
#include "ui/prompt.h"

using core::Json;
namespace fs = std::filesystem;
namespace gc = core::gallery_client;
namespace store = core::galleries_store;
using ui::GalleryTab;
using ui::prompt::BoxRequest;
using ui::prompt::Kind;
using Media = ui::GalleryTab::MediaKind;

using core::to_utf8;

namespace {

// Changes the tab's cards the way a reload or a deletion leaves them.
void drop_tokens(GalleryTab& tab)
{
    // Clears the tokens of the cards in memory and writes nothing to the store, so a published
    // gallery looks unpublished to the tab while its record can still be read by token. The tab is
    // not told about it: a caller that needs the buttons to follow has to refresh them.
    for (ui::GalleryCard& card : tab.cards())
        card.token.clear();
}

// Writes a JPEG of one flat colour, creating the folders above it first. The flat colour is what
// lets a later test tell two pictures apart by a single pixel. A failed save is recorded as a test
// failure, but QVERIFY returns from this helper and not from the test that called it.
void save_photo(const fs::path& path, int width, int height, QColor colour = QColor(40, 120, 200))
{
    fs::create_directories(path.parent_path());
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QVERIFY(image.save(QString::fromStdString(path.string()), "JPG", 90));
}

// Gives the prefix under which a box is recorded: a Critical box titled "Ошибка вотермарка" is
// stored and compared as "critical: Ошибка вотермарка". There is no default label, so a compiler
// can warn about a kind added later; a value outside the four falls through to an empty string.
QString kind_name(Kind kind)
{
    switch (kind) {
    case Kind::Information:
        return "information";
    case Kind::Warning:
        return "warning";
    case Kind::Critical:
        return "critical";
    case Kind::Question:
        return "question";
    }
    return {};
}

// The member names of a JSON object, in order, joined with ",".
QString keys_of(const Json& object)
{
    QStringList names;
    // The lists compared with this result are in the order the body was built, not sorted by name,
    // so a comparison also fails when a key moves.
    for (const auto& [key, value] : object.items())
        names << QString::fromStdString(key);
    return names.join(',');
}

// Screenshots for a look by eye: written when LUMIVAST_SHOTS_DIR is set
// (run under Xvfb with QT_QPA_PLATFORM=xcb).
QString shots_dir()
{
    // An unset variable reads as an empty string, which the callers take as "no screenshots".
    return qEnvironmentVariable("LUMIVAST_SHOTS_DIR");
}

// Accepts a null widget because callers pass progress dialogs that may be gone by then. The result
// of save() is dropped, so a picture that can't be written does not fail a test.
void shot(QWidget* widget, const QString& file)
{
    if (shots_dir().isEmpty() || !widget)
        return;
    QDir().mkpath(shots_dir());
    widget->grab().save(shots_dir() + "/" + file + ".png");
}

// The window manager's close request (WM_PROTOCOLS / WM_DELETE_WINDOW) sent
// to `window` through the display server; false when the platform is not X11.
bool send_window_manager_close(QWidget& window)
{
#if defined(LUMIVAST_HAVE_XCB) && QT_CONFIG(xcb)
    // The native interface is null when the application does not run on X11. The platform name is
    // checked as well, before the connection is asked for.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection =
        x11 && QGuiApplication::platformName() == QLatin1String("xcb") ? x11->connection() : nullptr;
    // A widget has no window handle until its native window exists, and without one there is no
    // window id to address the message to.
    if (!connection || !window.windowHandle())
        return false;
    auto atom = [connection](const char* name) {
        // Interning takes a round trip: the request goes out, then the reply is waited for. The 0
        // asks the server to create the name if it does not exist yet. xcb hands over the reply as
        // malloc memory, so std::free releases it; after an error the reply is null, free(nullptr)
        // does nothing and the atom is 0.
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : 0;
        std::free(reply);
        return value;
    };
    // Zeroed first, because the message carries five 32-bit words and just the first two are
    // filled in below: the protocol asked for and a time stamp.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(window.windowHandle()->winId());
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the X server delivers the event to the client that created the
    // window, which is this process, so Qt receives it the way it would from a window manager.
    xcb_send_event(connection, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    // xcb keeps requests in a buffer. Without the flush the message could stay there while the
    // test already waits for its effect.
    xcb_flush(connection);
    return true;
#else
    (void)window;
    // Built without xcb, the answer is a plain "not sent", and the caller takes its other way to
    // close the window.
    return false;
#endif
}

} // namespace

// Holds the server, the temporary home and the box and file-dialog scripts that the tests share.
// initTestCase() starts the server once; init() gives every test a new home, an empty request log
// and empty answer lists, so no test depends on what an earlier one stored. The helpers above the
// slots are the vocabulary the tests are written in.
class TestGalleryOffer final : public QObject {
    Q_OBJECT

private:
    // One server serves the whole run. reset() empties its request log but keeps the galleries:
    // tests call it after publish() and go on using the token they got.
    LabServerFixture _lab;
    std::unique_ptr<TempHome> _home;
    QStringList _boxes; // "kind: title" of every box shown
    // Filled together with _boxes, so the same index in both lists belongs to the same box.
    QStringList _box_texts;
    QList<QStringList> _file_answers; // answers of the file dialogs, in turn

    fs::path home() const { return _home->path(); }
    // The folder name is not ASCII, so the paths sent, stored and compared in these tests also
    // exercise the conversion to and from UTF-8.
    fs::path photos() const { return home() / "Съёмка"; }

    // A gallery published on the stand-in with `count` photos and its stored
    // record (days 7), as the shell leaves it after the first publication.
    std::string publish(const QString& name, int count = 3)
    {
        // The photos are named IMG_1001.jpg onwards, and every gallery uses the same folder. A
        // second call with a smaller count therefore finds the files of the first one still there:
        // after calls with 2 and then 1, the folder holds two photos.
        for (int i = 1; i <= count; ++i)
            save_photo(photos() / ("IMG_" + std::to_string(1000 + i) + ".jpg"), 900, 600);
        const Json data{{"name", to_utf8(name)},
                        {"source_folder", photos().string()},
                        {"days", 7},
                        {"client_info", "прежний текст"},
                        {"products", Json::array()}};
        // The real client publishes the gallery. The token and the expiry time in the answer come
        // from the server, so they can't be prepared in advance and are copied into the local
        // record below.
        const Json answer = gc::publish_gallery(gc::client_identity(), data, photos());
        const std::string token = answer["token"].get<std::string>();
        Json record = data;
        record["token"] = token;
        record["expires_at"] = answer["expires_at"];
        record["created_at"] = "2026-12-26T12:00:00+00:00";
        // qFatal and not QVERIFY, because QVERIFY leaves the function with a bare return, which
        // does not compile where a value has to be returned.
        if (!store::put_gallery(record))
            qFatal("put_gallery failed");
        return token;
    }

    // The settings PUTs sent for the token, oldest first.
    std::vector<Json> put_bodies(const std::string& token) const
    {
        std::vector<Json> bodies;
        // The path has to match as a whole, so the gallery's order polls and upload addresses,
        // which lie under the same prefix, are left out. The size of the result is the number of
        // times the settings were sent.
        for (const Json& entry : _lab.raw_requests())
            if (entry["method"] == "PUT" && entry["path"] == "/api/gallery/" + token)
                bodies.push_back(Json::parse(LabServerFixture::body_of(entry)));
        return bodies;
    }

    // What the tab sent to the lab besides the order polls of its galleries.
    std::vector<Json> requests_besides_polls()
    {
        std::vector<Json> sent;
        // The tab polls for orders on its own schedule, so a check such as "nothing was sent"
        // would depend on timing if the polls were counted.
        for (const Json& entry : _lab.requests())
            if (!QString::fromStdString(entry["path"].get<std::string>()).endsWith(QStringLiteral("/orders")))
                sent.push_back(entry);
        return sent;
    }

    // The information zone places the watermark block once, as the tab is built.
    static void ensure_watermark_block(GalleryTab& tab)
    {
        QVERIFY2(tab.offer_panel()->watermark_btn && tab.info_zone->isAncestorOf(tab.offer_panel()->watermark_btn),
                 "the information zone holds the watermark block");
    }

    // Finds a product row by group and size together, since a size such as 20×30 occurs in more
    // than one group. The result is null when the catalogue has no such row, and it points into
    // the tab's own list, so it must not outlive the tab.
    static const ui::ProductField* row(GalleryTab& tab, const QString& group, const QString& size)
    {
        for (const ui::ProductField& field : tab.product_fields())
            if (field.group == group && field.size == size)
                return &field;
        return nullptr;
    }

    // The combo has to be set first: the editor shows one format at a time, and the checkbox and
    // the three fields write to the format then selected. Set afterwards, the values would land in
    // the format shown before. The format that was set last stays selected when this returns.
    static void put_book_on_sale(GalleryTab& tab, const QString& format, double cover, double spread, int min)
    {
        tab.offer_panel()->_book_combo->setCurrentIndex(tab.offer_panel()->_book_combo->findData(format));
        tab.offer_panel()->_book_enabled->setChecked(true);
        tab.offer_panel()->_book_cover->setValue(cover);
        tab.offer_panel()->_book_spread->setValue(spread);
        tab.offer_panel()->_book_min->setValue(min);
    }

    // The box is ticked before the price is set, in the order a user has to follow, because the
    // price field of an unticked row is disabled.
    static void offer_row(GalleryTab& tab, const QString& group, const QString& size, double price)
    {
        const ui::ProductField* field = row(tab, group, size);
        QVERIFY(field);
        field->check->setChecked(true);
        field->price->setValue(price);
    }

    bool wait_media(GalleryTab& tab, QSignalSpy& spy)
    {
        if (spy.isEmpty() && !spy.wait(30000))
            return false;
        (void)tab;
        return true;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(_lab.start(), _lab.error());
        _lab.install();
        // A process-wide setting, so one assignment covers every tab built here. The time limits
        // of the stop tests, 5 s and 8 s, lie below these 10 s, which keeps a run that ended by
        // this timeout from passing for one that was stopped.
        ui::gallery_tab_services().timeouts.gallery = std::chrono::seconds(10);
    }
    void init()
    {
        _home = std::make_unique<TempHome>();
        _lab.reset();
        // The configuration belongs to the temporary home, so the home has to exist first. The id
        // and the name saved here are the ones later expected as client_id and client_name in the
        // settings PUTs.
        QVERIFY(core::client_config::save_client_data(Json{{"client_id", "C-7"}, {"fio", "Анна Иванова"}}));
        _boxes.clear();
        _box_texts.clear();
        _file_answers.clear();
        // Stands in for the modal boxes: the request is noted and answered with 0 at once. A real
        // box would run its own event loop and wait for a click that does not come.
        ui::prompt::set_box_script([this](const BoxRequest& request) {
            _boxes << kind_name(request.kind) + ": " + request.title;
            _box_texts << request.text;
            // With screenshots on, an equal box is built just to be photographed. It is opened
            // with show() and not exec(), so it does not wait for anyone, and it is gone at the
            // end of the block.
            if (!shots_dir().isEmpty()) {
                QMessageBox box(request.kind == Kind::Critical  ? QMessageBox::Critical
                                : request.kind == Kind::Warning ? QMessageBox::Warning
                                                                : QMessageBox::Information,
                                request.title, request.text, QMessageBox::Ok);
                // Plain text keeps Qt from guessing that a message with angle brackets is rich
                // text.
                box.setTextFormat(Qt::PlainText);
                box.show();
                // Numbered by the count of boxes so far, padded to two digits: the first box of a
                // test becomes box_01, the tenth box_10. The numbering starts again with each
                // test.
                shot(&box, QString("box_%1").arg(_boxes.size(), 2, 10, QChar('0')));
            }
            return 0;
        });
        // Answers the file dialogs from the queue in turn. An empty queue gives an empty list,
        // which is how a cancelled dialog looks to the tab, so a test that wants a cancel just
        // queues nothing.
        ui::prompt::set_file_script([this](const ui::prompt::FileRequest&) {
            return _file_answers.isEmpty() ? QStringList() : _file_answers.takeFirst();
        });
    }
    void cleanup()
    {
        // The scripts capture this object. Clearing them here keeps a box or a dialog raised
        // between tests from being written into the next test's lists.
        ui::prompt::set_box_script({});
        ui::prompt::set_file_script({});
        // The hook set by the new-user test captures that test's local variables by reference, so
        // it must not stay installed once the test has returned.
        ui::gallery_tab_services().ask_new_gallery = {};
        _home.reset();
    }

    // ---------------------------------------------------------- price editor and payload

    void book_price_text_data()
    {
        // The price shown is the cover plus the spread price times the minimum number of spreads,
        // rounded to whole roubles: 1500 + 200 × 10 gives 3 500. Halves go to the even neighbour,
        // so 2.5 gives 2 and 3.5 gives 4. A minimum of 0 is counted as one spread: 100 + 50 × 1
        // gives 150.
        QTest::addColumn<double>("cover");
        QTest::addColumn<double>("spread");
        QTest::addColumn<int>("min");
        QTest::addColumn<QString>("text");
        QTest::newRow("2.5 to the even 2") << 2.5 << 0.0 << 1 << "2";
        QTest::newRow("3.5 to the even 4") << 3.5 << 0.0 << 1 << "4";
        QTest::newRow("1500 + 200 x 10") << 1500.0 << 200.0 << 10 << "3 500";
        QTest::newRow("millions") << 1234567.0 << 0.0 << 5 << "1 234 567";
        QTest::newRow("under a thousand") << 499.0 << 100.0 << 5 << "999";
        QTest::newRow("min 0 counts as 1") << 100.0 << 50.0 << 0 << "150";
    }
    void book_price_text()
    {
        QFETCH(double, cover);
        QFETCH(double, spread);
        QFETCH(int, min);
        QFETCH(QString, text);
        QCOMPARE(ui::_book_price_text({cover, spread, min, true}), text);
    }

    void a_fresh_offer_is_empty()
    {
        GalleryTab tab;
        QCOMPARE(tab.offer_panel()->_book_combo->currentText(), QString("21×21"));
        QCOMPARE(tab.offer_panel()->_book_min->value(), 5);
        QVERIFY(!tab.offer_panel()->_book_enabled->isChecked());
        // The prices of a format are locked until it is put on sale. The label below is filled in
        // all the same: 0 + 0 × 5 spreads gives 0 ₽.
        QVERIFY(!tab.offer_panel()->_book_cover->isEnabled() && !tab.offer_panel()->_book_spread->isEnabled() &&
                !tab.offer_panel()->_book_min->isEnabled());
        QCOMPARE(tab.offer_panel()->_book_current_label->text(), QString("= 0 ₽ за 5 разв."));
        QCOMPARE(tab.offer_panel()->_book_summary->text(), QString("Форматы не выбраны — отметьте «продаём»"));
        // Covers and vignettes belong to photobooks, so both buttons stay off until at least one
        // format is on sale.
        QVERIFY(!tab.offer_panel()->_covers_btn->isEnabled() && !tab.offer_panel()->_vignette_btn->isEnabled());
        QCOMPARE(tab.product_fields().size(), std::size_t(21));
        QCOMPARE(tab.get_selected_products(), Json::array());
        QCOMPARE(tab.get_client_info(), QString());
    }

    // Rows checked and formats put on sale in the order given; the payload
    // keeps the editor's and the catalogue's order.
    void products_payload_order_data()
    {
        QTest::addColumn<QStringList>("actions"); // "book:<format>:cover:spread:min" or "row:<group>:<size>:<price>"
        QTest::addColumn<QString>("payload");
        QTest::newRow("nothing") << QStringList() << "[]";
        // A ticked row is part of the offer even if no price was entered, and its price goes out
        // as the number 0.0, not left out and not null.
        QTest::newRow("row never priced sends 0.0")
            << QStringList{"row:Фото:10×15:0"} << R"([{"group":"Фото","size":"10×15","price":0.0}])";
        QTest::newRow("electronic version and fractions")
            << QStringList{"row:Фото:Электронная версия:150", "row:Холсты:A3:25.5"}
            << R"([{"group":"Фото","size":"Электронная версия","price":150.0},)"
               R"({"group":"Холсты","size":"A3","price":25.5}])";
        // The magnet row is ticked first, yet the photo row comes first in the payload. The group
        // also keeps the two 20×30 rows from being taken for one another.
        QTest::newRow("same size in two groups, checked backwards")
            << QStringList{"row:Фотомагниты:20×30:90", "row:Фото:20×30:60"}
            << R"([{"group":"Фото","size":"20×30","price":60.0},{"group":"Фотомагниты","size":"20×30","price":90.0}])";
        // Three orders are mixed on purpose: the row is ticked before the books, and 20×30 goes on
        // sale before 26×26. The payload still starts with the books, 26×26 first. The price sent
        // along is the computed total: 1500 + 200 × 10 = 3500 and 900 + 150 × 6 = 1800.
        QTest::newRow("books first, in format order")
            << QStringList{"row:Фото:10×15:20", "book:20×30:900:150:6", "book:26×26:1500:200:10"}
            << R"([{"group":"Фотокниги","size":"26×26","cover_price":1500.0,"spread_price":200.0,"min_spreads":10,)"
               R"("price":3500.0},{"group":"Фотокниги","size":"20×30","cover_price":900.0,"spread_price":150.0,)"
               R"("min_spreads":6,"price":1800.0},{"group":"Фото","size":"10×15","price":20.0}])";
    }
    void products_payload_order()
    {
        QFETCH(QStringList, actions);
        QFETCH(QString, payload);
        GalleryTab tab;
        for (const QString& action : actions) {
            // The parts are split on ":", so no group, size or format in the table may contain
            // one. For a book the parts are format, cover, spread and minimum; for a row they are
            // group, size and price.
            const QStringList p = action.split(':');
            if (p[0] == "book")
                put_book_on_sale(tab, p[1], p[2].toDouble(), p[3].toDouble(), p[4].toInt());
            else
                offer_row(tab, p[1], p[2], p[3].toDouble());
        }
        // Compared as text, not as parsed values, so the order of the keys and the form of the
        // numbers count too: 20 and 20.0 would be equal as values.
        QCOMPARE(QString::fromStdString(tab.get_selected_products().dump()), payload);
    }

    void the_editor_keeps_each_format_and_the_rows_keep_their_prices()
    {
        GalleryTab tab;
        put_book_on_sale(tab, "26×26", 1500, 200, 10);
        QCOMPARE(tab.offer_panel()->_book_current_label->text(), QString("= 3 500 ₽ за 10 разв."));
        QCOMPARE(tab.offer_panel()->_book_summary->text(), QString("Включено: 26×26 — 3 500 ₽"));
        QVERIFY(tab.offer_panel()->_covers_btn->isEnabled() && tab.offer_panel()->_vignette_btn->isEnabled());
        // Put on sale second but listed first in the summary, because the summary follows the
        // order of the formats. Its total is 1000 + 100 × 5 = 1 500.
        put_book_on_sale(tab, "21×21", 1000, 100, 5);
        QCOMPARE(tab.offer_panel()->_book_summary->text(),
                 QString("Включено: 21×21 — 1 500 ₽ · 26×26 — 3 500 ₽"));
        // Switching shows the other record and writes none.
        tab.offer_panel()->_book_combo->setCurrentIndex(tab.offer_panel()->_book_combo->findData("26×26"));
        QCOMPARE(tab.offer_panel()->_book_cover->value(), 1500.0);
        // Had the switch written the fields back, the record of the format just left would now
        // hold 1500 in place of 1000.
        QCOMPARE(tab.book_values().at("21×21").cover, 1000.0);
        // Off sale keeps the prices; the last one off disables both buttons.
        tab.offer_panel()->_book_enabled->setChecked(false);
        // The checkbox speaks for the format selected in the combo, so the second format has to be
        // selected before it can be taken off sale.
        tab.offer_panel()->_book_combo->setCurrentIndex(tab.offer_panel()->_book_combo->findData("21×21"));
        tab.offer_panel()->_book_enabled->setChecked(false);
        QVERIFY(!tab.offer_panel()->_covers_btn->isEnabled() && !tab.offer_panel()->_vignette_btn->isEnabled());
        QCOMPARE(tab.book_values().at("26×26").spread, 200.0);
        tab.offer_panel()->_book_combo->setCurrentIndex(tab.offer_panel()->_book_combo->findData("26×26"));
        tab.offer_panel()->_book_enabled->setChecked(true);
        // 3500 is computed again from the kept 1500, 200 and 10. No price was entered after the
        // format went off sale.
        QCOMPARE(tab._enabled_book_products()[0]["price"].get<double>(), 3500.0);
        // A row unchecked is not sent; checked again it brings its price back.
        const ui::ProductField* photo = row(tab, "Фото", "15×20");
        photo->check->setChecked(true);
        photo->price->setValue(45);
        photo->check->setChecked(false);
        QVERIFY(!photo->price->isEnabled());
        // The one product left is the 26×26 book. Once the row is ticked again it stands at index
        // 1, behind the book, because books come first in the payload.
        QCOMPARE(tab.get_selected_products().size(), std::size_t(1));
        photo->check->setChecked(true);
        QCOMPARE(tab.get_selected_products()[1]["price"].get<double>(), 45.0);
        // Collapsing a group hides its body and changes nothing else.
        auto headers = tab.offer_panel()->products_content->findChildren<QToolButton*>();
        // One button for each product group. The second is clicked to show that a collapsed group
        // still counts: the offer keeps its two products.
        QCOMPARE(headers.size(), 6);
        headers[1]->click();
        QCOMPARE(headers[1]->arrowType(), Qt::RightArrow);
        QCOMPARE(tab.get_selected_products().size(), std::size_t(2));
    }

    // ---------------------------------------------------------- restore

    // A price reads as typed under the Russian locale: "." (also the
    // keypad's decimal key) and "," are the decimal comma, in the product
    // rows' fields and the photobook's, and the offer sends that value.
    void a_price_reads_as_typed_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<double>("value");
        for (const char* field : {"row", "cover"}) {
            QTest::addRow("%s: 45.50", field) << field << "45.50" << 45.5;
            QTest::addRow("%s: 45,50", field) << field << "45,50" << 45.5;
            QTest::addRow("%s: 45", field) << field << "45" << 45.0;
            // The marker stands for a key press that can't be written as a character: the test
            // splits the text at it and sends the keypad's decimal key in between.
            QTest::addRow("%s: the keypad's decimal key", field) << field << "45<keypad>5" << 45.5;
        }
    }
    void a_price_reads_as_typed()
    {
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(double, value);
        // A default-constructed QLocale copies the current default, which is kept to be put back.
        // It is put back right after the tab is built, so a check that fails later can't leave the
        // Russian locale to the tests that follow.
        const QLocale before;
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
        GalleryTab tab; // its fields take the locale as they are made
        QLocale::setDefault(before);
        QDoubleSpinBox* spin = nullptr;
        if (field == "row") {
            // The row is ticked with price 0 just to enable its field; the value under test is
            // then typed over it. The photobook cover below is prepared in the same way.
            offer_row(tab, "Фото", "10×15", 0);
            spin = row(tab, "Фото", "10×15")->price;
        } else {
            put_book_on_sale(tab, "21×21", 0, 0, 5);
            spin = tab.offer_panel()->_book_cover;
        }
        // Selects the shown text so that the typing replaces it. Without this the characters would
        // be inserted into the old value.
        spin->selectAll();
        const QStringList parts = typed.split("<keypad>");
        QTest::keyClicks(spin, parts[0]);
        if (parts.size() > 1) {
            // Sent as a single key event with the keypad modifier, since keyClicks() types
            // characters and here the field has to see which key was pressed.
            QTest::keyClick(spin, Qt::Key_Period, Qt::KeypadModifier);
            QTest::keyClicks(spin, parts[1]);
        }
        // Makes the field read the typed text now, as it would on Enter or when it loses the
        // focus.
        spin->interpretText();
        QCOMPARE(spin->value(), value);
        const Json products = tab.get_selected_products();
        QCOMPARE(products.size(), std::size_t(1));
        // A row sends its price as typed. For a book the typed value is the cover price, while its
        // "price" is the computed total, so the key to check depends on the field.
        QCOMPARE(products[0][field == "row" ? "price" : "cover_price"].get<double>(), value);
    }

    void restore_mapping_data()
    {
        QTest::addColumn<QString>("products");
        QTest::addColumn<QString>("probe");    // "book:<format>" or "row:<group>:<size>"
        QTest::addColumn<QString>("expected"); // "on cover spread min" / "checked price"
        QTest::addColumn<QString>("line");     // a "[restore_settings] " text expected, or ""
        // A stored offer of one 21×21 photobook, with %1 replaced by the price keys of the case.
        // The expected text is what the editor holds after the restore: on or off, cover, spread
        // and minimum.
        const QString b = R"([{"group":"Фотокниги","size":"21×21",%1}])";
        // A record with just a total restores the total as the cover price, with no price per
        // spread. The computed price then still comes to 1500 + 0 × 5 = 1500.
        QTest::newRow("price only") << b.arg(R"("price":1500)") << "book:21×21"
                                    << "on 1500 0 5"
                                    << "";
        // A stored minimum of 0 is treated like a missing one and gives the default of 5. A
        // negative one is different: -3 becomes 1, the lowest the field holds.
        QTest::newRow("min 0") << b.arg(R"("cover_price":100,"spread_price":10,"min_spreads":0)") << "book:21×21"
                               << "on 100 10 5"
                               << "";
        QTest::newRow("min absent") << b.arg(R"("cover_price":100,"spread_price":10)") << "book:21×21"
                                    << "on 100 10 5"
                                    << "";
        QTest::newRow("min -3") << b.arg(R"("cover_price":100,"spread_price":10,"min_spreads":-3)") << "book:21×21"
                                << "on 100 10 1"
                                << "";
        // The fraction of a minimum is cut off, not rounded: 7.9 gives 7.
        QTest::newRow("min 7.9") << b.arg(R"("cover_price":100,"spread_price":10,"min_spreads":7.9)") << "book:21×21"
                                 << "on 100 10 7"
                                 << "";
        // The field ends at 50. When a stored value can't be shown as it is, the restore prints
        // one line with the old and the new value, because the changed value is what the next save
        // sends.
        QTest::newRow("min 60 as the field holds it")
            << b.arg(R"("cover_price":100,"spread_price":10,"min_spreads":60)") << "book:21×21"
            << "on 100 10 50"
            << "21×21 минимум 60 → 50";
        // Numbers stored as strings are read like numbers, and a price with two decimals comes
        // back unchanged, with nothing printed.
        QTest::newRow("kopecks kept") << b.arg(R"("cover_price":1234.56,"spread_price":"10","min_spreads":"4")")
                                      << "book:21×21"
                                      << "on 1234.56 10 4"
                                      << "";
        // The price fields hold two decimals, so 99.999 is rounded to 100.00. That changes the
        // offer, so a line is printed.
        QTest::newRow("a fraction past the kopecks")
            << b.arg(R"("cover_price":99.999,"spread_price":"10","min_spreads":"4")") << "book:21×21"
            << "on 100 10 4"
            << "21×21 обложка 99.999 → 100";
        // An unreadable spread price counts as 0 and is reported with its format, but it does not
        // cost the format its place on sale or its cover price.
        QTest::newRow("spread no number") << b.arg(R"("cover_price":300,"spread_price":"abc")") << "book:21×21"
                                          << "on 300 0 5"
                                          << "book price: 21×21";
        QTest::newRow("format not stored") << b.arg(R"("price":1500)") << "book:26×26"
                                           << "off 0 0 5"
                                           << "";
        // Entries are applied in the order they are stored, so for a repeated row the last price
        // stands.
        QTest::newRow("later row entry wins")
            << R"([{"group":"Фото","size":"10×15","price":20},{"group":"Фото","size":"10×15","price":25}])"
            << "row:Фото:10×15"
            << "checked 25"
            << "";
        QTest::newRow("row price no number") << R"([{"group":"Фото","size":"10×15","price":"дорого"}])"
                                             << "row:Фото:10×15"
                                             << "checked 0"
                                             << "";
        // 999999 is the most a row's price field holds; the cut from 1000000 is printed. The same
        // goes for -5, which becomes 0, whereas a price that is no number gives 0 without a line.
        QTest::newRow("row price over the maximum") << R"([{"group":"Фото","size":"10×15","price":1000000}])"
                                                    << "row:Фото:10×15"
                                                    << "checked 999999"
                                                    << "→ 999999";
        QTest::newRow("row price negative") << R"([{"group":"Фото","size":"10×15","price":-5}])"
                                            << "row:Фото:10×15"
                                            << "checked 0"
                                            << "Фото 10×15 -5 → 0";
        // The list also holds a size without a row in the catalogue, a bare number and a bare
        // string. All three are passed over without an error and without a printed line.
        QTest::newRow("row not stored") << R"([{"group":"Фото","size":"13×18","price":40}, 7, "x"])"
                                        << "row:Фото:10×15"
                                        << "unchecked 0"
                                        << "";
    }
    void restore_mapping()
    {
        QFETCH(QString, products);
        QFETCH(QString, probe);
        QFETCH(QString, expected);
        QFETCH(QString, line);
        QVERIFY(store::put_gallery(Json{{"name", "Сад"},
                                        {"token", "tok_1"},
                                        {"client_info", "текст"},
                                        {"products", Json::parse(to_utf8(products))}}));
        GalleryTab tab;
        // Something typed in the panel meanwhile is overwritten.
        put_book_on_sale(tab, "26×26", 700, 70, 3);
        offer_row(tab, "Фото", "10×15", 11);
        // The capture starts after the tab was built and the fields were filled in, so what is
        // counted below was printed by this one restore.
        StdoutCapture out;
        tab._restore_gallery_settings("Сад");
        const QString printed = QString::fromStdString(out.text());
        const QStringList p = probe.split(':');
        QString got;
        if (p[0] == "book") {
            const ui::BookFormatValues v = tab.book_values().at(p[1]);
            // arg() writes a double in its short form, which is why the table says 1500 and not
            // 1500.00, while 1234.56 keeps its decimals.
            got = QString("%1 %2 %3 %4").arg(v.enabled ? "on" : "off").arg(v.cover).arg(v.spread).arg(v.min);
        } else {
            const ui::ProductField* field = row(tab, p[1], p[2]);
            got = QString("%1 %2").arg(field->check->isChecked() ? "checked" : "unchecked").arg(field->price->value());
            QCOMPARE(field->price->isEnabled(), field->check->isChecked());
        }
        QCOMPARE(got, expected);
        const int lines = static_cast<int>(printed.count("[restore_settings] "));
        if (line.isEmpty()) {
            QCOMPARE(lines, 0);
        } else {
            // Exactly one line for one changed value. A value reported twice, or a second
            // unrelated report, fails here.
            QCOMPARE(lines, 1);
            QVERIFY2(printed.contains(line), qPrintable(printed));
        }
        // What the fields show is what is sent.
        for (const Json& entry : tab.get_selected_products()) {
            if (entry["group"] != "Фотокниги")
                continue;
            const ui::BookFormatValues v = tab.book_values().at(QString::fromStdString(entry["size"]));
            QCOMPARE(entry["cover_price"].get<double>(), v.cover);
            QCOMPARE(entry["min_spreads"].get<int>(), v.min);
        }
        // The format is selected so that the editor's own fields can be compared with the record
        // behind them. The restore may have left another format on show.
        tab.offer_panel()->_book_combo->setCurrentIndex(tab.offer_panel()->_book_combo->findData("21×21"));
        QCOMPARE(tab.offer_panel()->_book_cover->value(), tab.book_values().at("21×21").cover);
        QCOMPARE(tab.offer_panel()->_book_min->value(), tab.book_values().at("21×21").min);
        // The restore does not add rows: a stored size that the catalogue lacks still has none
        // afterwards.
        QVERIFY(!row(tab, "Фото", "13×18"));
    }

    void restore_client_info()
    {
        // Three kinds of stored text. A is a string whose leading spaces and line breaks have to
        // survive, B is a number and C is null.
        QVERIFY(store::put_gallery(Json{{"name", "A"}, {"token", "tok_a"}, {"client_info", "  Привет,\nдрузья\n"}}));
        QVERIFY(store::put_gallery(Json{{"name", "B"}, {"token", "tok_b"}, {"client_info", 5}}));
        QVERIFY(store::put_gallery(Json{{"name", "C"}, {"token", "tok_c"}, {"client_info", nullptr}}));
        GalleryTab tab;
        tab._restore_gallery_settings("A");
        QCOMPARE(tab.get_client_info(), QString("  Привет,\nдрузья\n"));
        QVERIFY(tab.offer_panel()->client_info_edit->isHidden()); // collapsed stays collapsed
        StdoutCapture out;
        // A value that is neither text nor null is reported and leaves the field as it was, so the
        // text of A is still shown. A null counts as an empty text and clears it.
        tab._restore_gallery_settings("B");
        QVERIFY(QString::fromStdString(out.text()).contains("[restore_settings] client_info: "));
        QCOMPARE(tab.get_client_info(), QString("  Привет,\nдрузья\n"));
        tab._restore_gallery_settings("C");
        QCOMPARE(tab.get_client_info(), QString());
        tab.offer_panel()->client_info_toggle->click();
        QVERIFY(!tab.offer_panel()->client_info_edit->isHidden());
        QCOMPARE(tab.offer_panel()->client_info_toggle->arrowType(), Qt::DownArrow);
        // A name without a record empties the offer; the products of the gallery shown before do
        // not stay behind.
        tab._restore_gallery_settings("никакой");
        QCOMPARE(tab.get_selected_products(), Json::array());

        // A gallery the list does not show (the store changed behind it):
        // only an older record of its name fills the panel, never a published
        // namesake's, which is another gallery.
        std::vector<Json> list = store::load_galleries();
        list.push_back(Json{{"name", "D"}, {"token", "tok_d"}, {"client_info", "живая"}});
        list.push_back(Json{{"name", "D"}, {"client_info", "старая"}});
        list.push_back(Json{{"name", "E"}, {"token", "tok_e"}, {"client_info", "чужая"}});
        QVERIFY(store::save_galleries(list));
        // D has two records, and the published one comes first in the list, yet the one without a
        // token is taken. E has just a published one, so its text stays out and the field ends up
        // empty.
        tab._restore_gallery_settings("D");
        QCOMPARE(tab.get_client_info(), QString("старая"));
        tab._restore_gallery_settings("E");
        QCOMPARE(tab.get_client_info(), QString());
    }

    // ---------------------------------------------------------- media flows

    // Each action with the upload failing, the settings PUT failing, or both
    // succeeding: the boxes, the PUT body, the stored keys and the buttons.
    void media_flows_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("fault"); // "", "upload", "put"
        QTest::addColumn<QStringList>("boxes");
        // Nine cases: three actions, each with no fault, a failed upload and a failed PUT. A
        // failed upload is critical because nothing was achieved. A failed PUT is a warning, since
        // by then the files or marks are already on the server.
        for (const char* kind : {"covers", "vignette", "watermark"}) {
            const QString k = kind;
            const QString ok_title = k == "covers"     ? "information: Обложки загружены"
                                     : k == "vignette" ? "information: Виньетка загружена"
                                                       : "information: Вотермарк применён";
            const QString fail_title = k == "covers"     ? "critical: Ошибка загрузки обложек"
                                       : k == "vignette" ? "critical: Ошибка загрузки виньетки"
                                                         : "critical: Ошибка вотермарка";
            QTest::newRow(qPrintable(k + " ok")) << k << "" << QStringList{ok_title};
            QTest::newRow(qPrintable(k + " upload fails")) << k << "upload" << QStringList{fail_title};
            QTest::newRow(qPrintable(k + " PUT fails")) << k << "put" << QStringList{"warning: Ошибка сохранения"};
        }
    }
    void media_flows()
    {
        QFETCH(QString, kind);
        QFETCH(QString, fault);
        QFETCH(QStringList, boxes);
        const QString name = "Выпуск «А»";
        const std::string token = publish(name, 2);
        fs::create_directories(home() / "Обложки");
        save_photo(home() / "Обложки" / "c1.jpg", 1400, 1000);
        save_photo(home() / "Обложки" / "c2.jpg", 1400, 1000);
        save_photo(home() / "Обложки" / "vign.jpg", 2000, 1000);

        GalleryTab tab;
        ensure_watermark_block(tab);
        QCOMPARE(tab.current_gallery_name(), name);
        // A format has to be on sale, or the covers and vignette buttons would be disabled and the
        // clicks below would do nothing.
        put_book_on_sale(tab, "21×21", 1000, 100, 5);
        offer_row(tab, "Фото", "10×15", 30);
        tab.offer_panel()->client_info_edit->setPlainText("Новый текст");
        // Empties the log after publishing, so the PUTs counted below are those of the action
        // under test.
        _lab.reset();
        // The actions are failed at different requests. A watermark run is stopped at its GET of
        // the gallery, covers and vignette at the POST that asks for an upload address.
        if (fault == "upload")
            _lab.add_fault(
                Json{{"path", kind == "watermark" ? "/api/gallery/" + token : "/api/gallery/" + token + "/upload-url"},
                     {"method", kind == "watermark" ? "GET" : "POST"},
                     {"status", 500},
                     {"body", R"({"detail":"хранилище недоступно"})"}});
        if (fault == "put")
            _lab.add_fault(Json{{"path", "/api/gallery/" + token},
                                {"method", "PUT"},
                                {"status", 502},
                                {"body", R"({"detail":"шлюз"})"}});

        // Created before the click so that a very early signal is recorded too.
        QSignalSpy done(&tab, &GalleryTab::media_finished);
        if (kind == "covers") {
            // Queued before the click, because the file script is asked while the click is being
            // handled.
            _file_answers << QStringList{QString::fromStdString((home() / "Обложки" / "c1.jpg").string()),
                                         QString::fromStdString((home() / "Обложки" / "c2.jpg").string())};
            tab.offer_panel()->_covers_btn->click();
            QVERIFY(tab.media_progress(Media::covers).is_open() &&
                    tab.media_progress(Media::covers).dialog()->isVisible());
            // The bar counts files, and two covers were chosen.
            QCOMPARE(tab.media_progress(Media::covers).maximum(), 2);
            QVERIFY(!tab.offer_panel()->_covers_btn->isEnabled());
        } else if (kind == "vignette") {
            _file_answers << QStringList{QString::fromStdString((home() / "Обложки" / "vign.jpg").string())};
            tab.offer_panel()->_vignette_btn->click();
            QVERIFY(tab.media_progress(Media::vignette).is_open() &&
                    tab.media_progress(Media::vignette).dialog()->windowModality() == Qt::WindowModal);
        } else {
            // The spaces around the text are there to be trimmed: the PUT and the stored record
            // below must hold it without them.
            tab.offer_panel()->watermark_edit->setText("  © Анна  ");
            QVERIFY(tab.offer_panel()->watermark_btn->isEnabled());
            tab.offer_panel()->watermark_btn->click();
            QVERIFY(tab.media_progress(Media::watermark).is_open());
            QVERIFY(!tab.offer_panel()->watermark_btn->isEnabled());
        }
        QVERIFY(done.wait(30000));
        // The signal carries the kind of action, the name of the gallery and whether it succeeded,
        // in that order.
        QCOMPARE(done.at(0).at(0).toString(), kind);
        QCOMPARE(done.at(0).at(2).toBool(), fault.isEmpty());
        QCOMPARE(_boxes, boxes);
        // Error texts show addresses without their queries.
        QVERIFY(!_box_texts.join('\n').contains(QRegularExpression("https?://\\S*\\?")));

        const std::vector<Json> puts = put_bodies(token);
        const Json record = *store::get_gallery_by_token(token);
        // These are the keys in the PUT. The folder of the covers is sent to the server, while the
        // file name and folder of a vignette go into the local record alone, as the checks below
        // show.
        const QString media_keys = kind == "covers"     ? "covers,covers_folder"
                                   : kind == "vignette" ? "vignette"
                                                        : "watermark";
        if (fault == "upload") {
            // Without an uploaded file there is nothing to announce: no PUT goes out, and the
            // local record gets neither the media keys nor the new client text.
            QVERIFY(puts.empty());
            QVERIFY(!record.contains("covers") && !record.contains("vignette") && !record.contains("watermark"));
            QCOMPARE(record["client_info"].get<std::string>(), std::string("прежний текст"));
        } else {
            QCOMPARE(puts.size(), std::size_t(1));
            const Json& body = puts[0];
            // Compares the complete list of keys in order: the offer first, then the keys of the
            // medium, then the identity. An extra key fails as well as a missing one.
            QCOMPARE(keys_of(body),
                     "name,source_folder,days,client_info,products," + media_keys + ",client_id,client_name");
            QCOMPARE(body["days"].get<int>(), 7); // the stored days, as the re-share sends
            QCOMPARE(body["source_folder"].get<std::string>(), photos().string());
            QCOMPARE(body["client_info"].get<std::string>(), std::string("Новый текст"));
            QCOMPARE(body["products"], tab.get_selected_products());
            QCOMPARE(body["client_id"].get<std::string>(), std::string("C-7"));
            // The media keys are stored whether the PUT went through or not; the
            // offer only when it did.
            if (kind == "covers") {
                QCOMPARE(body["covers"], Json::array({token + "/covers/c1.jpg", token + "/covers/c2.jpg"}));
                QCOMPARE(record["covers"], body["covers"]);
                QCOMPARE(record["covers_folder"].get<std::string>(), (home() / "Обложки").string());
            } else if (kind == "vignette") {
                QCOMPARE(body["vignette"].get<std::string>(), token + "/vignette/vign.jpg");
                QCOMPARE(record["vignette"], body["vignette"]);
                QCOMPARE(record["vignette_filename"].get<std::string>(), std::string("vign.jpg"));
                QCOMPARE(record["vignette_folder"].get<std::string>(), (home() / "Обложки").string());
                QCOMPARE(tab.offer_panel()->_vignette_btn->text(), QString("🖼 Виньетка загружена"));
            } else {
                QCOMPARE(body["watermark"].get<std::string>(), std::string("© Анна"));
                QCOMPARE(record["watermark"].get<std::string>(), std::string("© Анна"));
            }
            // The local offer follows the server. After a failed PUT the record keeps the old
            // text, although the media keys were stored.
            QCOMPARE(record["client_info"].get<std::string>(),
                     std::string(fault.isEmpty() ? "Новый текст" : "прежний текст"));
        }
        // The dialog is gone and the buttons are back.
        QVERIFY(!tab.media_progress(Media::covers).is_open() && !tab.media_progress(Media::vignette).is_open() &&
                !tab.media_progress(Media::watermark).is_open());
        QVERIFY(tab.offer_panel()->_covers_btn->isEnabled() && tab.offer_panel()->_vignette_btn->isEnabled());
        // The text field is filled in just one of the three kinds. In the other two it is empty,
        // so the watermark button has to stay off.
        QCOMPARE(tab.offer_panel()->watermark_btn->isEnabled(), kind == "watermark");
    }

    // A media action ends after another gallery was selected: the gallery of
    // the click is sent and stored with the offer of the click, the other
    // one is left alone.
    void a_media_action_keeps_the_offer_of_its_click_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char* kind : {"covers", "vignette", "watermark"})
            QTest::newRow(kind) << QString(kind);
    }
    void a_media_action_keeps_the_offer_of_its_click()
    {
        QFETCH(QString, kind);
        const std::string token = publish("Своя", 2);
        const std::string other_token = publish("Другая", 1);
        // Gives the other gallery an offer that differs from the first one in text, product and
        // price, so a mix-up in either direction shows.
        QVERIFY(store::update_gallery_by_token(
            other_token,
            Json{{"client_info", "текст другой"},
                 {"products", Json::array({Json{{"group", "Фото"}, {"size", "10×15"}, {"price", 99.0}}})}}));
        save_photo(home() / "Обложки" / "c1.jpg", 1400, 1000);
        save_photo(home() / "Обложки" / "vign.jpg", 2000, 1000);

        GalleryTab tab;
        ensure_watermark_block(tab);
        // The rows follow the order of publishing here: row 0 is the gallery whose button is
        // clicked, row 1 the one switched to during the run.
        tab.gallery_list->setCurrentRow(0);
        QCOMPARE(tab.current_gallery_name(), QString("Своя"));
        put_book_on_sale(tab, "21×21", 1000, 100, 5);
        offer_row(tab, "Фото", "20×30", 45);
        tab.offer_panel()->client_info_edit->setPlainText("текст своей");
        const Json offer = tab.get_selected_products();
        // A copy of the whole record, compared at the end. It catches a change to a key that the
        // test does not name.
        const Json other_before = *store::get_gallery_by_token(other_token);
        _lab.reset();

        QSignalSpy done(&tab, &GalleryTab::media_finished);
        if (kind == "covers") {
            _file_answers << QStringList{QString::fromStdString((home() / "Обложки" / "c1.jpg").string())};
            tab.offer_panel()->_covers_btn->click();
        } else if (kind == "vignette") {
            _file_answers << QStringList{QString::fromStdString((home() / "Обложки" / "vign.jpg").string())};
            tab.offer_panel()->_vignette_btn->click();
        } else {
            tab.offer_panel()->watermark_edit->setText("© Анна");
            tab.offer_panel()->watermark_btn->click();
        }
        QVERIFY(tab.media_progress(Media::covers).is_open() || tab.media_progress(Media::vignette).is_open() ||
                tab.media_progress(Media::watermark).is_open());
        // A selection made from code works although the progress dialog blocks the window for the
        // user. From here on the panel shows the other gallery's offer, so an action that read the
        // panel when it ended would send the wrong one.
        tab.gallery_list->setCurrentRow(1);
        QCOMPARE(tab.get_client_info(), QString("текст другой"));
        QVERIFY(done.wait(30000));
        // The signal names the gallery of the click, not the one selected by now.
        QCOMPARE(done.at(0).at(1).toString(), QString("Своя"));
        QVERIFY(done.at(0).at(2).toBool());

        const std::vector<Json> puts = put_bodies(token);
        QCOMPARE(puts.size(), std::size_t(1));
        QCOMPARE(puts[0]["client_info"].get<std::string>(), std::string("текст своей"));
        QCOMPARE(puts[0]["products"], offer);
        QVERIFY(put_bodies(other_token).empty());
        const Json own = *store::get_gallery_by_token(token);
        QCOMPARE(own["client_info"].get<std::string>(), std::string("текст своей"));
        QCOMPARE(own["products"], offer);
        QCOMPARE(*store::get_gallery_by_token(other_token), other_before);
    }

    // The hourly check comes while an upload runs: it waits for the upload,
    // which stores the offer of its click, and the reload after it keeps the
    // user's gallery selected.
    void the_hourly_check_waits_for_an_upload()
    {
        const std::string expired_token = publish("Истекла", 1);
        // Published between two others, so that a selection restored to the wrong row would land
        // on another name and be noticed.
        const std::string token = publish("Своя", 1);
        publish("Последняя", 1);
        QVERIFY(store::update_gallery_by_token(expired_token, Json{{"expires_at", "2020-01-01T00:00:00Z"}}));
        save_photo(home() / "Обложки" / "c1.jpg", 1400, 1000);

        GalleryTab tab;
        // Sets the mark back after the tab has been built, so that a true read later comes from a
        // check made after this point.
        QVERIFY(store::update_gallery_by_token(expired_token, Json{{"expired", false}}));
        tab.gallery_list->setCurrentRow(1);
        QCOMPARE(tab.current_gallery_name(), QString("Своя"));
        put_book_on_sale(tab, "26×26", 1500, 120, 6);
        tab.offer_panel()->client_info_edit->setPlainText("текст своей");
        const Json offer = tab.get_selected_products();

        QSignalSpy done(&tab, &GalleryTab::media_finished);
        _file_answers << QStringList{QString::fromStdString((home() / "Обложки" / "c1.jpg").string())};
        tab.offer_panel()->_covers_btn->click();
        QVERIFY(tab.media_progress(Media::covers).is_open());
        // Called directly in place of the hourly timer, while the upload started above is still
        // running.
        tab._cleanup_expired_galleries_ui();
        // Read at once, before the event loop runs again, so it shows whether the call above went
        // ahead on its own. It is asserted after the upload, which lets the checks of the sent and
        // stored offer come first.
        const bool waited = !store::get_gallery_by_token(expired_token)->value("expired", false);
        QVERIFY(done.wait(30000));
        QVERIFY(done.at(0).at(2).toBool());
        const Json own = *store::get_gallery_by_token(token);
        QCOMPARE(own["client_info"].get<std::string>(), std::string("текст своей"));
        QCOMPARE(own["products"], offer);
        QCOMPARE(put_bodies(token).at(0)["products"], offer);
        QVERIFY2(waited, "the hourly check waits while an upload runs");

        // Its turn comes once the upload has ended.
        QTRY_VERIFY(store::get_gallery_by_token(expired_token)->value("expired", false));
        QCOMPARE(tab.current_gallery_name(), QString("Своя"));
        QCOMPARE(tab.get_client_info(), QString("текст своей"));
    }

    // A 7-photo gallery whose last photo left both its folder and the cache:
    // the box names it; a run that fails on the fifth photo names the four
    // it marked.
    void the_watermark_box_names_what_it_left_and_what_it_marked()
    {
        const QString name = "Выпуск";
        const std::string token = publish(name, 7);
        // Both sources of the seventh thumbnail have to go. With the photo or the cached thumbnail
        // left, the run could still mark it and the box would have nothing to name.
        fs::remove(photos() / "IMG_1007.jpg");
        fs::remove(gc::get_thumbs_dir(gc::client_identity(), to_utf8(name)) / "IMG_1007.jpg");
        GalleryTab tab;
        QCOMPARE(tab.current_gallery_name(), name);
        QSignalSpy done(&tab, &GalleryTab::media_finished);
        // The saved settings of the run turn the order side's indicator to synced.
        QTRY_VERIFY(!tab.poll_running());
        // Set after the running order poll has ended, because a poll that finished later could
        // change the indicator by itself. Whatever turns it to synced below is then the watermark
        // run.
        tab.set_sync_status(GalleryTab::SyncStatus::not_synced);
        tab.offer_panel()->watermark_edit->setText("© Анна");
        tab.offer_panel()->watermark_btn->click();
        QVERIFY(done.wait(30000));
        QCOMPARE(tab.orders_panel()->label_sync_indicator->toolTip(), QStringLiteral("Синхронизировано"));
        QCOMPARE(_boxes, QStringList{"warning: Вотермарк применён"});
        QCOMPARE(_box_texts[0], QString("Наложен вотермарк на 6 миниатюр(ы) из 7.\n"
                                        "Без вотермарка остались (не нашлось ни миниатюры, ни читаемого фото в "
                                        "папке галереи):\n• IMG_1007.jpg"));

        _boxes.clear();
        _box_texts.clear();
        // A second text, failing on the fifth photo: the box names the four
        // marked with it; a failed run sends no settings and leaves the local
        // record as it was.
        _lab.add_fault(Json{{"path", "/s3/" + token + "/thumbnails/IMG_1005.jpg"}, {"method", "PUT"}, {"status", 500}});
        // The count before the second run. The log still holds the PUT of the first run, so the
        // later check is for no increase, not for zero.
        const std::size_t saves = put_bodies(token).size();
        tab.offer_panel()->watermark_edit->setText("© Борис");
        tab.offer_panel()->watermark_btn->click();
        QVERIFY(done.wait(30000));
        // The spy still holds the signal of the first run, so the new result is the last entry.
        QCOMPARE(done.last().at(2).toBool(), false);
        QCOMPARE(_boxes, QStringList{"critical: Ошибка вотермарка"});
        QVERIFY2(_box_texts[0].startsWith("Не удалось наложить вотермарк для «Выпуск»:\n"), qPrintable(_box_texts[0]));
        QVERIFY2(_box_texts[0].endsWith("\n\nВотермарк уже наложен на 4 миниатюр(ы):\n• IMG_1001.jpg\n"
                                        "• IMG_1002.jpg\n• IMG_1003.jpg\n• IMG_1004.jpg"),
                 qPrintable(_box_texts[0]));
        QCOMPARE(put_bodies(token).size(), saves);
        // The four marks on the server already carry the second text, yet the local record keeps
        // the first one: a failed run does not change it.
        QCOMPARE((*store::get_gallery_by_token(token))["watermark"], Json("© Анна"));
    }

    void covers_choice_data()
    {
        QTest::addColumn<QString>("setup"); // "unselected", "unpublished", "eleven", "two folders", "cancelled"
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<int>("uploaded");
        // Choosing too many files does not end the action. The first box warns, ten files are
        // uploaded, and the second box reports them.
        QTest::newRow("eleven chosen, ten go")
            << "eleven" << QStringList{"warning: Слишком много файлов", "information: Обложки загружены"} << 10;
        QTest::newRow("two folders") << "two folders" << QStringList{"warning: Обложки в разных папках"} << 0;
        QTest::newRow("dialog cancelled") << "cancelled" << QStringList() << 0;
        QTest::newRow("nothing selected") << "unselected" << QStringList{"warning: Галерея не выбрана"} << 0;
        QTest::newRow("not published") << "unpublished" << QStringList{"warning: Галерея не опубликована"} << 0;
    }
    void covers_choice()
    {
        QFETCH(QString, setup);
        QFETCH(QStringList, boxes);
        QFETCH(int, uploaded);
        const std::string token = publish("Рабочее поле", 1); // a name like the empty title
        QStringList files;
        for (int i = 1; i <= 11; ++i) {
            const fs::path file = home() / "Обложки" / ("cover_" + std::to_string(i) + ".jpg");
            save_photo(file, 300, 200);
            files << QString::fromStdString(file.string());
        }
        GalleryTab tab;
        put_book_on_sale(tab, "20×30", 500, 50, 5);
        // The gallery is published in all cases, and its name equals the title shown when nothing
        // is selected. A check made on the title would therefore mistake one state for the other.
        if (setup == "unselected")
            tab.gallery_list->setCurrentItem(nullptr);
        if (setup == "unpublished")
            drop_tokens(tab);
        if (setup == "two folders") {
            save_photo(home() / "Другие" / "x.jpg", 300, 200);
            files = QStringList{files[0], QString::fromStdString((home() / "Другие" / "x.jpg").string())};
        }
        // Left out for the cancelled case: the file script then returns an empty list, which is
        // what a cancelled dialog gives.
        if (setup != "cancelled")
            _file_answers << files;
        _lab.reset();
        QSignalSpy done(&tab, &GalleryTab::media_finished);
        StdoutCapture out;
        // The slot is called directly so that its own checks run whether or not the button is
        // enabled in the state set up above.
        tab._on_upload_covers_clicked();
        if (uploaded > 0) {
            QCOMPARE(tab.media_progress(Media::covers).maximum(), 10);
            QVERIFY(done.wait(30000));
            QCOMPARE(_box_texts[0],
                     QString("Выбрано 11 файлов. Можно загрузить не более 10. Будут загружены первые 10."));
            QCOMPARE(_box_texts[1],
                     "Загружено обложек: 10.\nПапка: " + QString::fromStdString((home() / "Обложки").string()));
            const std::string printed = out.text();
            // The console line has to give the number of files actually sent, and further down the
            // full token must not appear in it.
            QVERIFY(QString::fromStdString(printed).contains("files=10"));
            QVERIFY2(printed.find(token) == std::string::npos, "tokens are shortened in the console");
        }
        QCOMPARE(_boxes, boxes);
        // Publishing one photo leaves one object in the gallery, which is subtracted here: ten
        // covers make 11 objects, and 11 - 1 = 10.
        QCOMPARE(static_cast<int>(_lab.gallery_state(token)["objects"].size()) - 1, uploaded);
        if (uploaded == 0)
            QVERIFY(requests_besides_polls().empty());
    }

    void vignette_button_rows_data()
    {
        QTest::addColumn<QString>("record"); // the stored vignette keys
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("tooltip_start");
        // The name in the tooltip is the last part of the stored path.
        QTest::newRow("accepted with a path")
            << R"({"vignette":"t/vignette/v.jpg","vignette_path":"/x/Папка/разворот.jpg"})"
            << "🖼 Виньетка загружена"
            << "Виньетка: разворот.jpg\n";
        // The key alone is not enough for the "loaded" state: with no path and no file name there
        // is nothing to show the user, so the button offers the upload again.
        QTest::newRow("accepted without path or name") << R"({"vignette":"t/vignette/v.jpg"})"
                                                       << "🖼 Загрузить виньетку"
                                                       << "Загрузить готовый разворот";
        // The stored key lies under thumbnails/ and not under vignette/, which counts as not
        // accepted by the server. The tooltip says so, since the stored path tells that an upload
        // was tried.
        QTest::newRow("not accepted, path kept") << R"({"vignette":"t/thumbnails/v.jpg","vignette_path":"/x/v.jpg"})"
                                                 << "🖼 Загрузить виньетку"
                                                 << "Прошлая загрузка не принята сервером";
        QTest::newRow("nothing stored") << R"({})"
                                        << "🖼 Загрузить виньетку"
                                        << "Загрузить готовый разворот";
    }
    void vignette_button_rows()
    {
        QFETCH(QString, record);
        QFETCH(QString, text);
        QFETCH(QString, tooltip_start);
        Json stored = Json::parse(to_utf8(record));
        stored["name"] = "Сад";
        stored["token"] = "tok_1";
        // Stored before the tab is built: the button gets its text and tooltip while the tab loads
        // the first gallery.
        QVERIFY(store::put_gallery(stored));
        GalleryTab tab;
        QCOMPARE(tab.current_gallery_name(), QString("Сад"));
        QCOMPARE(tab.offer_panel()->_vignette_btn->text(), text);
        QVERIFY2(tab.offer_panel()->_vignette_btn->toolTip().startsWith(tooltip_start),
                 qPrintable(tab.offer_panel()->_vignette_btn->toolTip()));
        QVERIFY(!tab.offer_panel()->_vignette_btn->isEnabled()); // no format on sale
    }

    void the_watermark_button_follows_the_selection_and_the_text()
    {
        publish("Опубликована", 1);
        GalleryTab tab;
        ensure_watermark_block(tab);
        // Spaces alone count as no text. Spaces before a letter do not matter, and the field keeps
        // them as typed.
        tab.offer_panel()->watermark_edit->setText("   ");
        QVERIFY(!tab.offer_panel()->watermark_btn->isEnabled());
        tab.offer_panel()->watermark_edit->setText("  x");
        QVERIFY(tab.offer_panel()->watermark_btn->isEnabled());
        // The cards are changed behind the tab's back, so the state has to be refreshed by hand.
        // Without a token there is nothing on the server to mark and the button goes off, but the
        // typed text stays.
        drop_tokens(tab);
        tab._update_watermark_btn_state();
        QVERIFY(!tab.offer_panel()->watermark_btn->isEnabled());
        QCOMPARE(tab.offer_panel()->watermark_edit->text(), QString("  x"));
    }

    // Each card shows its own watermark text: the one typed for it, else the
    // one its marks carry; another card's text never follows the selection.
    void each_card_shows_its_own_watermark_text()
    {
        const std::string token_a = publish("А", 1);
        publish("Б", 1);
        publish("В", 1);
        QVERIFY(store::update_gallery_by_token(token_a, Json{{"watermark", "© Студия"}}));
        GalleryTab tab;
        ensure_watermark_block(tab);
        QLineEdit* edit = tab.offer_panel()->watermark_edit;
        QPushButton* button = tab.offer_panel()->watermark_btn;
        // The text is typed for the third card and not applied, so it is in no stored record. It
        // still has to come back when the card is selected again, which means the tab keeps a
        // draft for the card.
        tab.gallery_list->setCurrentRow(2);
        edit->setText("© Анна");
        QVERIFY(button->isEnabled());
        tab.gallery_list->setCurrentRow(1);
        // The second card has neither a draft nor a stored watermark, so it shows an empty field,
        // and an empty field disables the button.
        QCOMPARE(edit->text(), QString());
        QVERIFY(!button->isEnabled());
        tab.gallery_list->setCurrentRow(0);
        QCOMPARE(edit->text(), QString("© Студия"));
        QVERIFY(button->isEnabled());
        tab.gallery_list->setCurrentRow(2);
        QCOMPARE(edit->text(), QString("© Анна"));
    }

    // The tab goes while a watermark run waits on a slow storage: it stops
    // the run, waits for it, and no box or late slot follows.
    void quitting_during_a_slow_watermark_run()
    {
        const std::string token = publish("Медленная", 6);
        // On the heap, so that the test can destroy the tab in the middle of a run.
        auto tab = std::make_unique<GalleryTab>();
        ensure_watermark_block(*tab);
        // The delay of 20 s is far above the 5 s allowed below, so a tab that waited for the
        // answer would fail the check. The -1 makes the fault last for every request to this path.
        _lab.add_fault(Json{{"path", "/api/gallery/" + token + "/upload-url"}, {"times", -1}, {"delay_ms", 20000}});
        tab->offer_panel()->watermark_edit->setText("Черновик");
        tab->offer_panel()->watermark_btn->click();
        // A QPointer turns null when its object is destroyed, which later shows that the worker
        // went together with the tab.
        QPointer<ui::WatermarkWorker> worker = qobject_cast<ui::WatermarkWorker*>(tab->media_worker(Media::watermark));
        QVERIFY(worker);
        // Waits until the worker has really sent the slow request. Destroyed earlier, the tab
        // might stop a run that had not yet reached the network.
        QTRY_VERIFY_WITH_TIMEOUT(!requests_besides_polls().empty() &&
                                     requests_besides_polls().back()["path"] == "/api/gallery/" + token + "/upload-url",
                                 10000);
        QElapsedTimer clock;
        clock.start();
        tab.reset();
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!worker);
        // Delivers what is still queued. A slot or box that comes late would act now, and the
        // empty list of boxes below shows that none did.
        QCoreApplication::processEvents();
        QVERIFY(_boxes.isEmpty());
        QVERIFY(!store::get_gallery_by_token(token)->contains("watermark"));
        _lab.reset();
    }

    // A watermark over a storage that stalls (30 s a photo) stops within
    // seconds of "Отмена", Esc or the window's close. The photo whose mark
    // had gone out whole when the stop came is kept by the storage: it
    // counts; the box names what the storage took and what was left, and
    // the gallery's records (the server's and the local one) carry the new
    // text only when a mark carries it. A close then closes.
    void stopping_a_watermark_on_a_stalling_storage_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("stall"); // "storage": IMG_1002's PUT; "address": every upload address
        QTest::addColumn<QString>("text");
        // Two of four, although the answer for the second photo did not come: its body had gone
        // out whole, so the storage keeps the mark. Photos three and four were not started and are
        // given as a number.
        const QString two = "Вотермарк остановлен.\nНаложен на 2 миниатюр(ы) из 4:\n• IMG_1001.jpg\n• IMG_1002.jpg\n\n"
                            "Без вотермарка остались: 2 из 4.";
        QTest::newRow("Отмена") << "cancel"
                                << "storage" << two;
        QTest::newRow("Esc") << "esc"
                             << "storage" << two;
        QTest::newRow("the window's close") << "close"
                                            << "storage" << two;
        // Stopped while asking for an upload address, the run has sent no mark, so the box has no
        // list and says that the thumbnails are unchanged.
        QTest::newRow("Отмена before any mark went out") << "cancel"
                                                         << "address"
                                                         << "Вотермарк остановлен.\nМиниатюры галереи не изменены.";
    }
    void stopping_a_watermark_on_a_stalling_storage()
    {
        QFETCH(QString, how);
        QFETCH(QString, stall);
        QFETCH(QString, text);
        const std::string token = publish("Стоп", 4);
        GalleryTab tab;
        // The tab is shown because Esc and the close act on visible windows, and the test ends by
        // checking whether the tab is still visible.
        tab.show();
        QSignalSpy done(&tab, &GalleryTab::media_finished);
        const std::string stalled =
            stall == "storage" ? "/s3/" + token + "/thumbnails/IMG_1002.jpg" : "/api/gallery/" + token + "/upload-url";
        _lab.add_fault(Json{{"path", stalled}, {"times", -1}, {"delay_ms", 30000}});
        // Counts the requests to the stalled path from a copy of the log, so it can be called
        // again and again while the run goes on.
        const auto sent_to_stall = [&] {
            const Json log = _lab.raw_requests();
            return std::count_if(log.begin(), log.end(), [&](const Json& entry) { return entry["path"] == stalled; });
        };
        // Publishing has already used these paths and the log was not emptied, so the wait below
        // is for one request more than before and not for the first one.
        const auto before = sent_to_stall();
        tab.offer_panel()->watermark_edit->setText("© Анна");
        tab.offer_panel()->watermark_btn->click();
        QVERIFY(tab.media_progress(Media::watermark).is_open());
        // The stalled request of the run has reached the stand-in.
        QTRY_VERIFY_WITH_TIMEOUT(sent_to_stall() > before, 20000);
        QElapsedTimer clock;
        clock.start();
        QProgressDialog* dialog = tab.media_progress(Media::watermark).dialog();
        // The push button of the progress dialog is its "Отмена". The three ways to stop have to
        // lead to the same box and the same records.
        if (how == "cancel")
            dialog->findChild<QPushButton*>()->click();
        else if (how == "esc")
            QTest::keyClick(dialog, Qt::Key_Escape);
        else
            tab.close();
        QVERIFY(done.wait(15000));
        // 8 s leaves time for winding up and is far below the stall of 30 s, so the run can't have
        // ended by waiting for the answer.
        QVERIFY2(clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(done.last().at(2).toBool(), false);
        QCOMPARE(_boxes, QStringList{"warning: Вотермарк остановлен"});
        QCOMPARE(_box_texts[0], text);
        const Json server = _lab.gallery_state(token)["gallery"]["record"];
        // Two thumbnails carry the new text, so the settings are still sent after the stop and
        // both records name it. With no mark sent, neither record may.
        if (stall == "storage") {
            QCOMPARE((*store::get_gallery_by_token(token))["watermark"], Json("© Анна"));
            QCOMPARE(server["watermark"], Json("© Анна"));
        } else {
            QVERIFY(!store::get_gallery_by_token(token)->contains("watermark"));
            QVERIFY(!server.contains("watermark"));
        }
        // The close was put off until the run had ended, so the window may still be up for a
        // moment and the check is repeated. After "Отмена" or Esc the tab stays open.
        if (how == "close")
            QTRY_VERIFY(!tab.isVisible());
        else
            QVERIFY(tab.isVisible());
        _lab.reset();
    }

    // A covers upload stopped part-way: the storage keeps what it took
    // under the covers' own names (a preview whose body had gone out when
    // the stop came too), the gallery's list is not touched, and the box
    // says which covers reached the storage and which of them replaced a
    // listed cover of the same name.
    void stopping_a_covers_upload_says_what_reached_the_storage_data()
    {
        QTest::addColumn<QString>("stall"); // "storage": c2's PUT; "second address"; "address": every address
        QTest::addColumn<bool>("listed");   // the gallery lists a cover c1.jpg already
        QTest::addColumn<QString>("text");
        const QString tail = "\n\nСписок обложек галереи остался прежним. Загрузите обложки ещё раз, чтобы галерея "
                             "показывала новый набор.";
        // Added when a cover of the same name was listed before: the file keeps its address, so
        // clients see the new picture although the list was not changed.
        const QString replaced = "\n\nИз них заменили прежние обложки с тем же именем, клиенты уже видят новые:\n"
                                 "• c1.jpg";
        QTest::newRow("c2 had gone out, c1 replaced a listed cover")
            << "storage" << true
            << "Загрузка обложек остановлена. В хранилище попали 2 из 3:\n• c1.jpg\n• c2.jpg" + replaced + tail;
        QTest::newRow("c2 had gone out, nothing listed")
            << "storage" << false
            << "Загрузка обложек остановлена. В хранилище попали 2 из 3:\n• c1.jpg\n• c2.jpg" + tail;
        QTest::newRow("stopped at c2's address")
            << "second address" << true
            << "Загрузка обложек остановлена. В хранилище попали 1 из 3:\n• c1.jpg" + replaced + tail;
        // No file had gone out, so the box needs neither the list nor the advice to upload again.
        QTest::newRow("stopped before any cover")
            << "address" << true << "Загрузка обложек остановлена: обложки галереи остались прежними.";
    }
    void stopping_a_covers_upload_says_what_reached_the_storage()
    {
        QFETCH(QString, stall);
        QFETCH(bool, listed);
        QFETCH(QString, text);
        const std::string token = publish("Обложки", 1);
        // The list holds keys of the form token/covers/name. Giving it c1.jpg makes the first
        // upload replace a listed cover.
        const Json covers_before = listed ? Json::array({token + "/covers/c1.jpg"}) : Json::array();
        QVERIFY(store::update_gallery_by_token(token, Json{{"covers", covers_before}}));
        QStringList files;
        for (const char* name : {"c1.jpg", "c2.jpg", "c3.jpg"}) {
            save_photo(home() / "Обложки" / name, 1400, 1000);
            files << QString::fromStdString((home() / "Обложки" / name).string());
        }
        GalleryTab tab;
        QTRY_VERIFY(!tab.poll_running());
        put_book_on_sale(tab, "21×21", 1000, 100, 5);
        // The log starts empty here, after the order poll has ended, so the requests to the
        // stalled path can be counted from zero.
        _lab.reset();
        const std::string address = "/api/gallery/" + token + "/upload-url";
        const std::string stalled = stall == "storage" ? "/s3/" + token + "/covers/c2.jpg" : address;
        // Faults for one path are used in the order they were added. The first covers a single
        // request and has neither delay nor status, so c1's address passes; the endless one below
        // then holds c2's.
        if (stall == "second address")
            _lab.add_fault(Json{{"path", address}, {"times", 1}}); // c1's address passes
        _lab.add_fault(Json{{"path", stalled}, {"times", -1}, {"delay_ms", 30000}});
        const auto sent_to_stall = [&] {
            const Json log = _lab.raw_requests();
            return std::count_if(log.begin(), log.end(), [&](const Json& entry) { return entry["path"] == stalled; });
        };
        // With "second address", request one is c1's and passes, and request two is c2's and
        // stalls. In the other cases the first request to the path is already the stalled one.
        const auto stall_after = stall == "second address" ? 2 : 1;
        QSignalSpy done(&tab, &GalleryTab::media_finished);
        _file_answers << files;
        tab.offer_panel()->_covers_btn->click();
        QVERIFY(tab.media_progress(Media::covers).is_open());
        QTRY_VERIFY_WITH_TIMEOUT(sent_to_stall() >= stall_after, 20000);
        tab.media_progress(Media::covers).dialog()->findChild<QPushButton*>()->click();
        QVERIFY(done.wait(15000));
        QCOMPARE(done.last().at(2).toBool(), false);
        QCOMPARE(_boxes, QStringList{"warning: Загрузка обложек остановлена"});
        QCOMPARE(_box_texts[0], text);
        // A stopped upload announces nothing: no PUT goes out, and the stored list is the same as
        // before, even where c1.jpg was replaced in the storage.
        QVERIFY(put_bodies(token).empty());
        QCOMPARE((*store::get_gallery_by_token(token))["covers"], covers_before);
        _lab.reset();
    }

    // A vignette upload stopped while the storage had not answered: once the
    // preview's whole body has gone out the storage keeps it, under the
    // name the gallery may list already (then clients see the new one); the
    // gallery's record is not touched, and the box says which of these it is.
    // Stopped before anything went out, the gallery's vignette is the old one.
    void stopping_a_vignette_upload_says_what_reached_the_storage_data()
    {
        QTest::addColumn<QString>("stall");  // "storage": the PUT is taken and its answer stalls; "address"
        QTest::addColumn<QString>("listed"); // the gallery's vignette (cyan) before the upload
        QTest::addColumn<QString>("text");
        QTest::newRow("landed over the listed vignette")
            << "storage"
            << "Виньетка.jpg"
            << "Загрузка виньетки остановлена, но файл уже попал в хранилище:\n• Виньетка.jpg\n\nОн заменил прежнюю "
               "виньетку галереи с тем же именем, клиенты уже видят новую. Загрузите виньетку ещё раз, чтобы галерея "
               "запомнила новый файл.";
        // The new file has another name than the listed one, so it replaces nothing. It lies in
        // the storage unseen until the gallery names it.
        QTest::newRow("landed beside the listed vignette")
            << "storage"
            << "Прежняя.jpg"
            << "Загрузка виньетки остановлена, но файл уже попал в хранилище:\n• Виньетка.jpg\n\nГалерея его пока не "
               "показывает. Загрузите виньетку ещё раз, чтобы галерея показывала новую.";
        QTest::newRow("stopped at the address") << "address"
                                                << "Виньетка.jpg"
                                                << "Загрузка виньетки остановлена: виньетка галереи осталась прежней.";
    }
    void stopping_a_vignette_upload_says_what_reached_the_storage()
    {
        QFETCH(QString, stall);
        QFETCH(QString, listed);
        QFETCH(QString, text);
        const std::string token = publish("Виньетка", 1);
        const fs::path cyan = home() / "Прежние" / to_utf8(listed);
        save_photo(cyan, 2000, 1000, QColor(0, 200, 220));
        // Puts the cyan picture on the server with the real client, so a file is really there to
        // be replaced. The key from the answer goes into the local record, which makes it the
        // listed vignette.
        const Json planted = gc::upload_vignette(token, cyan);
        const Json vignette_before{{"vignette", planted["vignette"]}};
        QVERIFY(store::update_gallery_by_token(token, vignette_before));
        const fs::path red = home() / "Новые" / "Виньетка.jpg";
        save_photo(red, 2000, 1000, QColor(220, 20, 20));
        // The server's own copy on disk. Looking at it shows what the storage kept, whatever the
        // client was told.
        const fs::path stored = _lab.state_dir() / "galleries" / token / "objects" / "vignette" / "Виньетка.jpg";
        // Tells the new picture from the old one by its centre pixel. Red (220, 20, 20) passes
        // both limits, cyan (0, 200, 220) fails both, and the wide margins allow for JPEG loss. A
        // missing or unreadable file counts as "not red".
        const auto stored_red = [&] {
            const QImage image(QString::fromStdString(stored.string()));
            return !image.isNull() && image.pixelColor(image.width() / 2, image.height() / 2).red() > 180 &&
                   image.pixelColor(image.width() / 2, image.height() / 2).blue() < 80;
        };

        GalleryTab tab;
        QTRY_VERIFY(!tab.poll_running());
        put_book_on_sale(tab, "21×21", 1000, 100, 5);
        _lab.reset();
        const std::string address = "/api/gallery/" + token + "/upload-url";
        const std::string stalled = stall == "storage" ? "/s3/" + token + "/vignette/Виньетка.jpg" : address;
        if (stall == "storage") // the storage keeps the file, its answer never comes
            _lab.add_fault(Json{{"path", stalled},
                                {"method", "PUT"},
                                {"times", -1},
                                {"process", true},
                                {"drop_after", 0},
                                {"stall_ms", 30000}});
        else
            _lab.add_fault(Json{{"path", stalled}, {"times", -1}, {"delay_ms", 30000}});
        const auto sent_to_stall = [&] {
            const Json log = _lab.raw_requests();
            return std::count_if(log.begin(), log.end(), [&](const Json& entry) { return entry["path"] == stalled; });
        };
        QSignalSpy done(&tab, &GalleryTab::media_finished);
        _file_answers << QStringList{QString::fromStdString(red.string())};
        tab.offer_panel()->_vignette_btn->click();
        QVERIFY(tab.media_progress(Media::vignette).is_open());
        QTRY_VERIFY_WITH_TIMEOUT(sent_to_stall() >= 1, 20000);
        // Waits until the red file is on disk. Stopping earlier could catch the upload before its
        // body was through, which is another case with another box.
        if (stall == "storage")
            QTRY_VERIFY_WITH_TIMEOUT(stored_red(), 20000);
        tab.media_progress(Media::vignette).dialog()->findChild<QPushButton*>()->click();
        QVERIFY(done.wait(15000));
        QCOMPARE(done.last().at(2).toBool(), false);
        QCOMPARE(_boxes, QStringList{"warning: Загрузка виньетки остановлена"});
        QCOMPARE(_box_texts[0], text);
        QVERIFY(put_bodies(token).empty());
        QCOMPARE((*store::get_gallery_by_token(token))["vignette"], vignette_before["vignette"]);
        // After a stop at the address the red file must not be there: the server holds the cyan
        // one or, in general, no file that reads as red.
        QCOMPARE(stored_red(), stall == "storage");
        _lab.reset();
    }

    // The window manager's close of the main window while the watermark's
    // step blocks it (Qt drops such a close before any close event): the run
    // is stopped as its "Отмена" does, and the window closes once it has ended.
    void a_window_close_during_a_watermark_stops_it_and_closes_the_window()
    {
        const std::string token = publish("Окно", 4);
        ui::ShellServices services = ui::default_shell_services();
        services.load_balance = [](core::StopFlag) -> std::optional<Json> { return std::nullopt; };
        // The backfill is stubbed here as well, so that the window sends no settings of its own
        // while the watermark run is watched.
        services.identity_backfill = [](core::StopFlag) { return Json{{"ok", true}}; };
        services.add_later_pages = {};
        services.clear_session_data = [] {};
        services.exit_application = [](int) {};
        ui::shell_services() = services;
        // Puts the default services back even if a check returns early. Declared before the
        // window, the guard runs after the window is destroyed, so the window keeps the stubs for
        // its whole life.
        const auto restore = qScopeGuard([] { ui::shell_services() = ui::default_shell_services(); });
        _lab.add_fault(Json{{"path", "/s3/" + token + "/thumbnails/IMG_1002.jpg"},
                            {"method", "PUT"},
                            {"times", -1},
                            {"delay_ms", 30000}});
        ui::MainWindow window;
        window.switch_to("gallery");
        GalleryTab* tab = window.gallery_tab;
        QCOMPARE(tab->current_gallery_name(), QString("Окно"));
        QSignalSpy done(tab, &GalleryTab::media_finished);
        tab->offer_panel()->watermark_edit->setText("© Анна");
        tab->offer_panel()->watermark_btn->click();
        // One photo is done, so the run has started and is on its way to the stalled second one.
        QTRY_VERIFY_WITH_TIMEOUT(tab->media_progress(Media::watermark).value() >= 1, 20000);
        // Makes sure that the window is really blocked at this moment. Otherwise the close would
        // take the ordinary way and the test would show nothing.
        QVERIFY(ui::blocked_by_modal(window.windowHandle()));
        QElapsedTimer clock;
        clock.start();
        // Under X11 the close goes through the display server as a window
        // manager sends it; elsewhere the filter's entry is called.
        if (!send_window_manager_close(window))
            QVERIFY(window.close_while_blocked());
        QVERIFY(done.wait(15000));
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(done.last().at(2).toBool(), false);
        // By the time the signal arrives the worker has to be finished, because the window is
        // about to close.
        QVERIFY(!tab->media_worker(Media::watermark)->is_running());
        QCOMPARE(_boxes, QStringList{"warning: Вотермарк остановлен"});
        QTRY_VERIFY(!window.isVisible());
        // Nothing runs: a close asked for now is not taken.
        QVERIFY(!window.close_while_blocked());
        _lab.reset();
    }

    // ---------------------------------------------------------- the whole road

    // A new user puts two photobook formats and prints on sale, writes the
    // client text, publishes, restarts and finds the offer again; then three
    // covers, a vignette and a watermark, all seen on the stand-in.
    void a_new_user_walk()
    {
        for (int i = 1; i <= 4; ++i)
            save_photo(photos() / ("DSC_" + std::to_string(i) + ".jpg"), 1200, 800, QColor(30 * i, 90, 160));
        for (int i = 1; i <= 3; ++i)
            save_photo(home() / "Обложки" / ("обложка_" + std::to_string(i) + ".jpg"), 1400, 1000);
        save_photo(home() / "Обложки" / "виньетка.jpg", 3000, 1500);
        const QString name = "Выпускной 2027";
        // Takes the place of the new-gallery dialog and returns what a user would have entered.
        // The 9 days differ from the 7 used by publish(), so the number in the PUTs shows that it
        // was read from the record.
        ui::gallery_tab_services().ask_new_gallery = [&](QWidget*) {
            return std::optional<Json>(
                Json{{"name", to_utf8(name)}, {"source_folder", photos().string()}, {"days", 9}});
        };
        // Kept outside the block, so that the offer and the token are still there after the first
        // tab is gone.
        Json offer;
        std::string token;
        {
            // The end of this block destroys the tab, which plays the part of closing the program.
            // The second tab shares no widget with it and has just the stored record to go by.
            GalleryTab tab;
            tab.resize(1400, 900);
            tab.show();
            tab._on_create_gallery_clicked();
            QCOMPARE(tab.current_gallery_name(), name);
            // The larger format is set first; the summary after the restart still lists 21×21
            // before it.
            put_book_on_sale(tab, "26×26", 1500, 200, 10);
            put_book_on_sale(tab, "21×21", 1200, 150, 6);
            offer_row(tab, "Фото", "10×15", 25);
            offer_row(tab, "Фото", "Электронная версия", 100);
            offer_row(tab, "Холсты", "A3", 2500);
            tab.offer_panel()->client_info_toggle->click();
            tab.offer_panel()->client_info_edit->setPlainText("Выберите 22 фото для книги.");
            offer = tab.get_selected_products();
            // The second value of this signal says whether the publication succeeded.
            QSignalSpy published(&tab, &GalleryTab::publication_finished);
            tab._on_share_clicked();
            QVERIFY(published.wait(30000));
            QVERIFY(published.at(0).at(1).toBool());
            QCOMPARE(_boxes.last(), QString("information: Галерея опубликована"));
            token = to_utf8(tab.gallery_tokens().at(name));
        }

        // Restart: the offer comes back from the stored record.
        GalleryTab tab;
        tab.resize(1400, 900);
        tab.show();
        ensure_watermark_block(tab);
        QCOMPARE(tab.current_gallery_name(), name);
        QCOMPARE(tab.get_selected_products(), offer);
        QCOMPARE(tab.get_client_info(), QString("Выберите 22 фото для книги."));
        // 1200 + 150 × 6 = 2 100 and 1500 + 200 × 10 = 3 500, computed from the restored prices.
        QCOMPARE(tab.offer_panel()->_book_summary->text(),
                 QString("Включено: 21×21 — 2 100 ₽ · 26×26 — 3 500 ₽"));
        QVERIFY(tab.offer_panel()->_covers_btn->isEnabled());
        shot(&tab, "tab_restored");
        shot(tab.products_zone, "products_zone");
        tab.offer_panel()->_book_combo->setCurrentIndex(tab.offer_panel()->_book_combo->findData("26×26"));
        shot(tab.offer_panel()->_book_combo->parentWidget(), "price_editor");
        // Drops the requests and boxes of the publication, so that exactly three PUTs and three
        // boxes remain to be checked.
        _lab.reset();
        _boxes.clear();
        _box_texts.clear();

        QSignalSpy done(&tab, &GalleryTab::media_finished);
        QStringList covers;
        for (int i = 1; i <= 3; ++i)
            covers << QString::fromStdString((home() / "Обложки" / ("обложка_" + std::to_string(i) + ".jpg")).string());
        _file_answers << covers;
        tab.offer_panel()->_covers_btn->click();
        shot(tab.media_progress(Media::covers).dialog(), "progress_covers");
        QVERIFY(done.wait(30000));
        _file_answers << QStringList{QString::fromStdString((home() / "Обложки" / "виньетка.jpg").string())};
        tab.offer_panel()->_vignette_btn->click();
        shot(tab.media_progress(Media::vignette).dialog(), "progress_vignette");
        QVERIFY(done.wait(30000));
        QCOMPARE(tab.offer_panel()->_vignette_btn->text(), QString("🖼 Виньетка загружена"));
        tab.offer_panel()->watermark_edit->setText("© Фотограф Анна");
        tab.offer_panel()->watermark_btn->click();
        shot(tab.media_progress(Media::watermark).dialog(), "progress_watermark_busy");
        // Runs with screenshots on. A progress dialog with a maximum of 0 shows a busy bar, so
        // this waits for the real count before the second picture. The run may end meanwhile and
        // delete the dialog, hence the QPointer and the check for the third signal.
        if (!shots_dir().isEmpty()) {
            QPointer<QProgressDialog> dialog = tab.media_progress(Media::watermark).dialog();
            QTRY_VERIFY_WITH_TIMEOUT(!dialog || dialog->maximum() > 0 || done.size() == 3, 20000);
            if (dialog)
                shot(dialog, "progress_watermark");
        }
        // The wait for the screenshot runs the event loop, so the third signal may have been
        // recorded already. Waiting for another one would then time out.
        if (done.size() < 3)
            QVERIFY(done.wait(30000));
        QCOMPARE(_boxes, (QStringList{"information: Обложки загружены", "information: Виньетка загружена",
                                      "information: Вотермарк применён"}));
        QCOMPARE(_box_texts[2], QString("Наложен вотермарк на 4 миниатюр(ы)."));

        // The three settings PUTs as the stand-in logged them.
        const std::vector<Json> puts = put_bodies(token);
        QCOMPARE(puts.size(), std::size_t(3));
        // The offer keys open all three bodies. What follows names the one medium of that action:
        // the later PUTs do not repeat the covers or the vignette.
        const QString base = "name,source_folder,days,client_info,products,";
        QCOMPARE(keys_of(puts[0]), base + "covers,covers_folder,client_id,client_name");
        QCOMPARE(keys_of(puts[1]), base + "vignette,client_id,client_name");
        QCOMPARE(keys_of(puts[2]), base + "watermark,client_id,client_name");
        for (const Json& body : puts) {
            QCOMPARE(body["name"].get<std::string>(), to_utf8(name));
            QCOMPARE(body["days"].get<int>(), 9);
            QCOMPARE(body["products"], offer);
            QCOMPARE(body["client_info"].get<std::string>(), std::string("Выберите 22 фото для книги."));
            QCOMPARE(body["client_name"].get<std::string>(), std::string("Анна Иванова"));
        }
        QCOMPARE(puts[0]["covers"].size(), std::size_t(3));
        QCOMPARE(puts[2]["watermark"].get<std::string>(), std::string("© Фотограф Анна"));

        // The stand-in's gallery page shows the covers, the vignette and the mark.
        const core::http::Response page = _lab.fetch(_lab.base_url() + "/g/" + token);
        // The page is fetched as a client would see it, which shows that the server took over the
        // three PUTs and did not just log them.
        QCOMPARE(page.status, 200L);
        QVERIFY2(page.body.find("обложка_3.jpg") != std::string::npos, page.body.c_str());
        QVERIFY(page.body.find("vignette/") != std::string::npos);
        QVERIFY(page.body.find("© Фотограф Анна") != std::string::npos);
        // The local record is read last: it has to hold the watermark of the third action and
        // still the covers folder of the first, so the later saves have not overwritten the
        // earlier ones.
        const Json stored = *store::get_gallery_by_token(token);
        QCOMPARE(stored["watermark"].get<std::string>(), std::string("© Фотограф Анна"));
        QCOMPARE(stored["covers_folder"].get<std::string>(), (home() / "Обложки").string());
    }
};

QTEST_MAIN(TestGalleryOffer)
#include "test_gallery_offer.moc"
