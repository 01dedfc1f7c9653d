/*
 * Drives a RenameTab through the ordering of a photobook run: counting books from file names,
 * choosing options, live pricing, copying the run into an order and sending it. Most tests skip
 * the renaming steps: finished_run puts files on disk and writes the tab's state through
 * RenameTabTestAccess, and the tests then call the tab's methods or click its controls. Message
 * boxes are answered by a script set in init, which records them in _boxes, so a refusal is
 * checked by its title and text. Prices come from a process-wide cache that use_prices replaces,
 * and the services table is process-wide too, so init and cleanup reset both around the tests. The
 * last test leaves these shortcuts and goes from picked photos to the uploaded order in the real
 * main window.
 */
#include <QtTest>

#include <QButtonGroup>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QComboBox>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QThreadPool>
#include <QRadioButton>
#include <QSplitter>
#include <QStyleOptionComboBox>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>

#include "core/balance.h"
#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/lab_server_fixture.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/prices.h"
#include "core/session.h"
#include "ui/animated_widgets.h"
#include "ui/floating_bar.h"
#include "ui/jobs.h"
#include "lab_send.h"
#include "order_test_helpers.h"
#include "copy_gate.h"
#include "remove_gate.h"
#include "test_files.h"
#include "temp_home.h"
#include "ui/main_window.h"
#include "ui/order_calc_dialog.h"
#include "ui/order_send_dialog.h"
#include "ui/prompt.h"
#include "ui/rename_tab.h"
#include "ui/style.h"

namespace fs = std::filesystem;
namespace om = core::order_manifest;
namespace of = core::order_folder;
using core::Json;
using ui::RenameTab;
using Mode = ui::RenameTab::Mode;

namespace ui {
// The accessors return references to the tab's own fields, so an assignment such as
// Access::mode(tab) = Mode::view changes the tab directly and runs none of the code that normally
// leads to that state. Tests use this to build states quickly, and must therefore set every field
// the tested path reads. A returned reference is valid as long as the tab lives.
struct RenameTabTestAccess {
    static std::optional<fs::path>& source(RenameTab& tab) { return tab._source_folder; }
    static std::optional<fs::path>& target(RenameTab& tab) { return tab._target_folder; }
    static RenameTab::Mode& mode(RenameTab& tab) { return tab._mode; }
    static bool& finished(RenameTab& tab) { return tab._finished; }
    static std::optional<QString>& batch(RenameTab& tab) { return tab._batch_id; }
    static void after_finish(RenameTab& tab) { tab._after_finish(); }
};
} // namespace ui
using Access = ui::RenameTabTestAccess;

namespace {

// The sums in the tests rest on this list. The minimal package costs box 150 + film 50 = 200 a
// book, and medium costs box 150 + gift 999 = 1149. The formats stand out of size order, and 30x30
// and deluxe are here as names the tab has no label for, so changing an entry shifts expected
// totals, list orders or both.
const char* const PRICES = R"({
  "formats": [{"format": "21x31", "cover_price": 1900, "spread_price": 350},
              {"format": "30x30", "cover_price": 2500, "spread_price": 500},
              {"format": "21x21", "cover_price": 1500, "spread_price": 300}],
  "options": [{"option_id": "box", "name": "Коробка", "price": 150},
              {"option_id": "film", "name": "Плёнка", "price": 50},
              {"option_id": "gift", "name": "Подарок", "price": 999}],
  "packages": {"minimal": {"box": true, "film": true, "gift": false},
               "medium": {"box": true, "gift": true},
               "deluxe": {"gift": true}}
})";

void use_prices(const char* body)
{
    // A null body empties the cache, which is how tests express that no price list was loaded. An
    // empty string is different: it goes to the parser and has to yield a list.
    if (!body) {
        core::prices::set_cached_prices_for_test(nullptr);
        return;
    }
    std::optional<core::prices::PricesData> data = core::prices::parse_prices(body);
    // QVERIFY in a free function records the failure and returns from this function alone, so
    // after a body that does not parse the cache keeps its former list and the calling test runs
    // on, already marked as failed.
    QVERIFY(data);
    core::prices::set_cached_prices_for_test(std::make_shared<const core::prices::PricesData>(std::move(*data)));
}

void touch(const fs::path& path, std::size_t size = 16)
{
    test_files::put(path, std::string(size, 'x'));
}

// Files named as the book scheme has them, each `size` bytes.
void make_books(const fs::path& folder, const QStringList& names, std::size_t size = 16)
{
    // The folder is made even for an empty name list. Existing files are left in place, so a
    // second call adds books to a run that is already there, as the_price_follows_each_option does
    // with books 003 and 004.
    fs::create_directories(folder);
    for (const QString& name : names)
        touch(folder / name.toStdString(), size);
}

// A run of `books` books with `spreads` spreads each.
QStringList run_of(int books, int spreads)
{
    // Spread number 00 is the cover, so a book yields spreads + 1 names: run_of(2, 3) gives 001-00
    // to 001-03 and 002-00 to 002-03, eight files holding two covers and six spreads. The widths
    // %03d and %02d matter, because names with other digit counts are not taken for books.
    QStringList names;
    for (int b = 1; b <= books; ++b) {
        names << QString::asprintf("%03d-00.jpg", b);
        for (int s = 1; s <= spreads; ++s)
            names << QString::asprintf("%03d-%02d.jpg", b, s);
    }
    return names;
}

QStringList data_of(const QComboBox* combo)
{
    // Reads the item data, not the visible text. The data holds the key used in prices and
    // manifests, such as 21x21, while the text may be a label such as 21×21.
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemData(i).toString();
    return out;
}

// Counts how often the run is priced again.
class CountingTab final : public RenameTab {
public:
    // Virtual calls made while the RenameTab constructor runs do not reach this override, so the
    // counter covers what happens after construction: building the work page, filling the lists
    // and toggling options.
    int priced = 0;
    void _update_live_calc() override
    {
        ++priced;
        RenameTab::_update_live_calc();
    }
};

} // namespace

// QtTest runs init and cleanup around each test function, and around each row where a matching
// _data function supplies rows. The members below are therefore fresh for a row, and a test that
// checks boxes in stages has to clear _boxes itself.
class TestRenameTabOrder : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> _home;
    std::map<QString, int> _answers; // by box title; 0 otherwise
    QList<ui::prompt::BoxRequest> _boxes;

    fs::path books() const { return of::get_work_books_folder(); }
    // The working folder is gone (looking it up makes it again, empty).
    bool books_gone() const { return fs::is_empty(of::get_work_books_folder()); }
    QStringList titles() const
    {
        QStringList out;
        for (const auto& box : _boxes)
            out << box.title;
        return out;
    }

    // A finished run over the working folder, its options chosen.
    void finished_run(RenameTab& tab, const QStringList& names, std::size_t size = 16)
    {
        // The files must be there before the lists are filled, since filling prices the run from
        // this folder. Tests read calc_label straight after this helper and expect the finished
        // price in it.
        make_books(books(), names, size);
        tab.ensure_work_page();
        // The client folder is just a path here and is not created. What the hand-over copies lies
        // in the target folder, which is the working folder.
        Access::source(tab) = _home->path() / "client";
        Access::target(tab) = books();
        Access::mode(tab) = Mode::view;
        Access::finished(tab) = true;
        // A fixed batch id ties the run to its item in the order; the hand-over test finds the
        // same id in the manifest.
        Access::batch(tab) = QStringLiteral("0b7f2f5e-1111-4c2d-9a0b-1c2d3e4f5a6b");
        // Comes last because the fill ends with one pricing, which needs the work page, the target
        // folder and the mode in place. With no price list cached the lists stay empty.
        tab._fill_options_combos();
    }

    // The hand-over, waited for; its result.
    static bool hand_over(RenameTab& tab)
    {
        std::optional<bool> result;
        tab._save_session_to_order(QStringLiteral("запасной текст"), [&](bool ok) { result = ok; });
        // The QTRY macros expand to a plain return on failure, which does not compile in a
        // function returning bool, so the wait sits in a void lambda. A timeout ends the lambda,
        // is recorded as a failure, and the helper then gives false.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 20000); }();
        return result.value_or(false);
    }

    static QStringList order_folders()
    {
        QStringList out;
        // A missing orders folder, or a plain file in its place, gives an empty list, not an
        // exception. That lets the refusal tests state that no order was left behind with a simple
        // isEmpty check.
        const fs::path root = core::paths::get_app_data_dir() / "orders";
        if (fs::is_directory(root))
            for (const auto& entry : fs::directory_iterator(root))
                if (entry.is_directory())
                    out << QString::fromStdString(entry.path().filename().string());
        // directory_iterator gives entries in no particular order, so the names are sorted before
        // they are compared.
        out.sort();
        return out;
    }

private Q_SLOTS:
    void init()
    {
        // The temporary home comes first, so that whatever the rest of the setup and the tests
        // look up lies inside it, and dropping the session directory override lets the session
        // file follow the same home.
        _home = std::make_unique<TempHome>();
        core::session::detail::set_session_dir(std::nullopt);
        _answers.clear();
        _boxes.clear();
        // The script replaces the real message boxes, which would block the test waiting for a
        // click. It returns the index of the button to press: the number stored under the box
        // title, or 0 when the test planned no answer.
        ui::prompt::set_box_script([this](const ui::prompt::BoxRequest& request) {
            _boxes << request;
            const auto it = _answers.find(request.title);
            return it == _answers.end() ? 0 : it->second;
        });
        // The table is set back to its defaults before two entries are replaced, so a replacement
        // made by an earlier test cannot leak in. Both price loaders then do nothing, which keeps
        // the network out and leaves PRICES as the cached list until a test changes it.
        ui::rename_tab_services() = ui::default_rename_tab_services();
        ui::rename_tab_services().load_prices = [](bool, core::StopFlag) {};
        ui::rename_tab_services().load_photo_prices = [](core::StopFlag) {};
        use_prices(PRICES);
    }

    void cleanup()
    {
        // The script captures this object and the services may hold a test's lambdas, so they are
        // dropped before the temporary home is removed.
        ui::prompt::set_box_script({});
        ui::rename_tab_services() = ui::default_rename_tab_services();
        core::prices::set_cached_prices_for_test(nullptr);
        _home.reset();
    }

    // ---------------------------------------------------------------- zone

    void the_zone_is_built_quietly()
    {
        CountingTab tab;
        tab.ensure_work_page();
        // Building the page sets the default radio buttons and must not price anything: no run is
        // open yet, so the label stays empty.
        QCOMPARE(tab.priced, 0);
        QVERIFY(tab.rb_spread_matte->isChecked());
        QVERIFY(tab.rb_mat_1mm->isChecked());
        QCOMPARE(tab.combo_format->count(), 0);
        QVERIFY(tab.calc_label->text().isEmpty());
        QVERIFY(tab._thickness_warning_label->isHidden());
        QCOMPARE(tab._thickness_warning_label->objectName(), QStringLiteral("thicknessWarning"));
        QVERIFY(!tab.calc_splitter->childrenCollapsible());
        QCOMPARE(tab.calc_splitter->widget(0), tab.opts_widget);
        QCOMPARE(tab.calc_splitter->widget(1), tab.calc_widget);
        QVERIFY(tab.stats_label->isHidden());
        QCOMPARE(tab.stats_label->parentWidget(), tab.zone_calc);

        // Each button of a pair that changes reports once; the pairs are apart.
        tab.rb_spread_glossy->setChecked(true);
        // Choosing glossy also unchecks matte, and both buttons report their change, hence two
        // pricings for one choice. Choosing glossy again toggles nothing and the count stays at 2;
        // the material pair then adds its own two.
        QCOMPARE(tab.priced, 2);
        tab.rb_spread_glossy->setChecked(true);
        QCOMPARE(tab.priced, 2);
        tab.rb_mat_05mm->setChecked(true);
        QCOMPARE(tab.priced, 4);
        QVERIFY(tab.rb_spread_glossy->isChecked());
    }

    // ---------------------------------------------------------------- choices

    void options_follow_the_price_list_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("formats");
        QTest::addColumn<QStringList>("format_texts");
        QTest::addColumn<QStringList>("packages");
        QTest::addColumn<bool>("complete");
        // The list names the formats as 21x31, 30x30, 21x21, and the expected order differs: the
        // two with a label come first, and 30x30, which has none, comes last with its key as its
        // text. The deluxe package has no label either, and is left out altogether.
        QTest::newRow("known formats first, unknown last, labelled packages only")
            << PRICES << QStringList{"21x21", "21x31", "30x30"} << QStringList{"21×21", "21×31", "30x30"}
            << QStringList{"minimal", "medium"} << true;
        // A format is on offer but no package is, so the choice cannot be complete and
        // _check_options_selected must answer false.
        QTest::newRow("no packages: nothing to send")
            << R"({"formats":[{"format":"26x26","cover_price":1,"spread_price":1}],
                   "options":[{"option_id":"a","name":"a","price":1}]})"
            << QStringList{"26x26"} << QStringList{"26×26"} << QStringList{} << false;
        QTest::newRow("formats without options count as empty")
            << R"({"formats":[{"format":"21x21","cover_price":1,"spread_price":1}],"options":[],
                   "packages":{"minimal":{}}})"
            << QStringList{} << QStringList{} << QStringList{} << false;
    }
    void options_follow_the_price_list()
    {
        QFETCH(QString, body);
        QFETCH(QStringList, formats);
        QFETCH(QStringList, format_texts);
        QFETCH(QStringList, packages);
        QFETCH(bool, complete);
        // use_prices takes a raw pointer, so the UTF-8 bytes are kept in a named variable that
        // outlives the call.
        const QByteArray bytes = body.toUtf8();
        use_prices(bytes.constData());
        CountingTab tab;
        tab.ensure_work_page();
        QVERIFY(!tab._check_options_selected());
        tab._fill_options_combos();
        QCOMPARE(data_of(tab.combo_format), formats);
        QStringList texts;
        for (int i = 0; i < tab.combo_format->count(); ++i)
            texts << tab.combo_format->itemText(i);
        QCOMPARE(texts, format_texts);
        QCOMPARE(data_of(tab.combo_package), packages);
        // Lamination does not come from the price list, yet it is offered only together with
        // formats. Without a usable list all three lists are empty, not just the two that depend
        // on prices.
        QCOMPARE(data_of(tab.combo_lamination), formats.isEmpty() ? QStringList{} : QStringList({"matte", "glossy"}));
        QCOMPARE(tab._check_options_selected(), complete);
        // One pricing after a fill (saying the list is missing too), none
        // while the lists are filled.
        QCOMPARE(tab.priced, 1);
    }

    void options_come_back_from_the_first_book_of_the_order()
    {
        const fs::path order = *of::create_order_folder();
        of::set_current_order_folder(order.filename().string());
        // The photo item in front must be skipped although it has a format, and the 21x21 book
        // behind must not override the first book. The restored 21x31 shows that the search stops
        // at the middle item.
        QVERIFY(om::save_manifest(order, Json{{"items", Json::array({Json{{"type", "photo"}, {"format", "21x21"}},
                                                                     Json{{"type", "book"},
                                                                          {"format", "21x31"},
                                                                          {"package", "gone"},
                                                                          {"lamination_type", "glossy"},
                                                                          {"spread_type", "glossy"},
                                                                          {"material", "0.5mm"}},
                                                                     Json{{"type", "book"}, {"format", "21x21"}}})},
                                              {"price_total", 0}}));
        RenameTab tab;
        tab.ensure_work_page();
        tab._fill_options_combos();
        // Restoring selects entries by their keys, so the lists have to be filled beforehand. The
        // package key gone matches no entry, and the selection stays on the first one, minimal.
        tab._restore_options_from_manifest();
        QCOMPARE(tab.combo_format->currentData().toString(), QStringLiteral("21x31"));
        QCOMPARE(tab.combo_package->currentData().toString(), QStringLiteral("minimal")); // no longer offered
        QCOMPARE(tab.combo_lamination->currentData().toString(), QStringLiteral("glossy"));
        QVERIFY(tab.rb_spread_glossy->isChecked());
        QVERIFY(tab.rb_mat_05mm->isChecked());
    }

    // ---------------------------------------------------------------- statistics

    void statistics_count_books_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<int>("books");
        QTest::addColumn<int>("covers");
        QTest::addColumn<int>("spreads");
        QTest::addColumn<int>("thickest");
        QTest::addColumn<QString>("groups");
        QTest::addColumn<QString>("warning");
        // Book 001 brings a cover and 10 spreads, book 002 a cover and spreads 01 to 12. That
        // makes 22 spreads, a thickest book of 12, and one book in each of the groups 10 and 12.
        QStringList two = run_of(1, 10);
        for (int s = 0; s <= 12; ++s)
            two << QString::asprintf("002-%02d.jpg", s);
        QTest::newRow("two books") << two << 2 << 2 << 22 << 12 << "10:1 12:1"
                                   << "";
        // Two of the twelve names count: 001-00.JPEG as the cover and 001-01.JPG as the spread, so
        // the extension is matched without regard to case. Book number 000 marks pages shared by
        // the run, and names with the wrong digit count, another extension or words in place of
        // numbers belong to no book.
        QTest::newRow("shared, ends, copies and wrong names are left out")
            << QStringList{"000-00.jpg",  "000-01.jpg",  "001-00.JPEG", "001-01.JPG", "001-1.jpg",   "01-01.jpg",
                           "0001-01.jpg", "001-001.jpg", "001-01.png",  "end.jpg",    "001-end.jpg", "copy1.jpg"}
            << 1 << 1 << 1 << 1 << "1:1"
            << "";
        // Book 001 has its cover under both extensions, and covers still comes to 2, one for each
        // book. Book 002 has no spreads, so it counts as a book but appears in no spread group.
        QTest::newRow("a doubled cover counts once and is warned about")
            << QStringList{"001-00.jpg", "001-00.jpeg", "001-01.jpg", "002-00.jpg"} << 2 << 2 << 1 << 1 << "1:1"
            << "⚠ Обложка дважды (.jpg и .jpeg) у книг: 001. Оставьте один файл обложки: книга считается один раз.";
        QTest::newRow("a book without a cover is a book, and is warned about")
            << QStringList{"001-00.jpg", "001-01.jpg", "003-01.jpg", "003-02.jpg"} << 2 << 1 << 3 << 2 << "1:1 2:1"
            << "⚠ Нет обложки у книг: 003. Книга без обложки считается как одна книга.";
        QTest::newRow("covers only") << QStringList{"001-00.jpg", "002-00.jpg"} << 2 << 2 << 0 << 0 << ""
                                     << "";
        // These two rows fix the edge of the thickness rule: 17 spreads give no warning, and 18
        // do.
        QTest::newRow("17 spreads are not thick") << run_of(1, 17) << 1 << 1 << 17 << 17 << "17:1"
                                                  << "";
        QTest::newRow("18 spreads are")
            << run_of(1, 18) << 1 << 1 << 18 << 18 << "18:1"
            << "⚠ В тираже есть книга с >17 разворотами — она будет изготовлена на прослойке 0.5 мм. Для "
               "остальных книг — по вашему выбору.";
    }
    void statistics_count_books()
    {
        QFETCH(QStringList, names);
        QFETCH(int, books);
        QFETCH(int, covers);
        QFETCH(int, spreads);
        QFETCH(int, thickest);
        QFETCH(QString, groups);
        QFETCH(QString, warning);
        const fs::path folder = _home->path() / "run";
        make_books(folder, names);
        // The directory carries a valid spread name, so a count that looked at names alone would
        // find one spread too many in book 003. The file in sub likewise shows that the count does
        // not descend into subfolders.
        fs::create_directories(folder / "003-05.jpg"); // a folder is never a spread
        fs::create_directories(folder / "sub");
        touch(folder / "sub" / "004-00.jpg");
        const RenameTab::PrintRunStats stats = RenameTab::_collect_tirazh_from_folder(folder);
        QCOMPARE(stats.books, books);
        QCOMPARE(stats.covers, covers);
        QCOMPARE(stats.total_spreads, spreads);
        QCOMPARE(stats.max_spreads, thickest);
        QStringList got;
        for (const auto& [count, n] : stats.spread_groups)
            got << QString("%1:%2").arg(count).arg(n);
        QCOMPARE(got.join(' '), groups);
        QStringList warnings = RenameTab::_cover_warnings(stats);
        // The thickness warning is put in front of the cover warnings, so a row that produced both
        // would expect it on the first line.
        if (const QString thick = RenameTab::_thickness_warning(stats); !thick.isEmpty())
            warnings.prepend(thick);
        QCOMPARE(warnings.join('\n'), warning);
    }

    void statistics_text()
    {
        RenameTab::PrintRunStats stats;
        stats.books = 4;
        stats.covers = 4;
        stats.total_spreads = 42;
        // The groups are given with 2 last, and the text lists them by rising spread count. The
        // numbers pick out the Russian plural forms: 2 разворота, 10 разворотов and 21 разворот,
        // then 3 книги, 11 книг and 21 книга. The groups add up to 36 books while the total says
        // 4, so the formatter prints the fields it is given and does not work one out from the
        // other.
        stats.spread_groups = {{10, 3}, {12, 1}, {21, 21}, {2, 11}};
        QCOMPARE(RenameTab::_format_stats(stats),
                 QStringLiteral("<b>Всего обложек:</b> 4<br><b>Всего разворотов:</b> 42<br><br>2 разворота — 11 "
                                "книг<br>10 разворотов — 3 книги<br>12 разворотов — 1 книга<br>21 разворот — 21 "
                                "книга<br><br><b>Всего книг:</b> 4"));
        QCOMPARE(RenameTab::_format_stats({}), QStringLiteral("<b>Всего обложек:</b> 0<br><b>Всего разворотов:</b> "
                                                              "0<br><br><i>Развороты не найдены</i><br><br><b>Всего "
                                                              "книг:</b> 0"));
    }

    // ---------------------------------------------------------------- live price

    void live_price_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("package");
        QTest::addColumn<bool>("prices");
        QTest::addColumn<QString>("text");
        // Four covers at 1500 make 6000, forty spreads at 300 make 12000, and the package adds 4 ×
        // 200 = 800, together 18800.
        QTest::newRow("priced")
            << "21x21"
            << "minimal" << true
            << "<b>Обложки:</b> 4 × 1 500 ₽ = 6 000 ₽<br><b>Развороты:</b> 40 × 300 ₽ = 12 000 "
               "₽<br><b>Пакет (Минимальный):</b> 4 × 200 ₽ = 800 ₽<br><br><b "
               "style='color:#1473e6;'>ИТОГО: 18 800 ₽</b>";
        // The package name goes into a rich text label, so it has to be escaped; otherwise the
        // label would treat it as an image tag instead of showing it.
        QTest::newRow("an unknown package is shown escaped and costs nothing")
            << "21x21"
            << "<img src=x>" << true
            << "<b>Обложки:</b> 4 × 1 500 ₽ = 6 000 ₽<br><b>Развороты:</b> 40 × 300 ₽ = 12 000 "
               "₽<br><b>Пакет "
               "(&lt;img src=x&gt;):</b> 4 × 0 ₽ = 0 ₽<br><br><b style='color:#1473e6;'>ИТОГО: 18 000 "
               "₽</b>";
        // The package is still charged when the format has no price: 4 × 1149 = 4596 is the whole
        // total.
        QTest::newRow("an unknown format prices covers and spreads at 0")
            << "99x99"
            << "medium" << true
            << "<b>Обложки:</b> 4 × 0 ₽ = 0 ₽<br><b>Развороты:</b> 40 × 0 ₽ = 0 "
               "₽<br><b>Пакет "
               "(Средний):</b> "
               "4 "
               "× "
               "1 149 ₽ = 4 596 ₽<br><br><b style='color:#1473e6;'>ИТОГО: 4 596 ₽</b>";
        QTest::newRow("no options chosen") << ""
                                           << "minimal" << true << "<i>Выберите опции</i>";
        QTest::newRow("no price list") << "21x21"
                                       << "minimal" << false << "<i>Цены не загружены</i>";
        // Without a list the lists are empty: what is missing is the list.
        QTest::newRow("no price list, nothing to choose") << ""
                                                          << "" << false << "<i>Цены не загружены</i>";
    }
    void live_price()
    {
        QFETCH(QString, format);
        QFETCH(QString, package);
        QFETCH(bool, prices);
        QFETCH(QString, text);
        RenameTab tab;
        finished_run(tab, run_of(4, 10));
        // Done after finished_run, which needs the list to fill the page. The cache is empty from
        // here on while the tab already holds a run.
        if (!prices)
            use_prices(nullptr);
        for (auto [combo, value] : {std::pair{tab.combo_format, format}, std::pair{tab.combo_package, package}}) {
            // Clearing and adding items would otherwise report index changes and price half-set
            // choices. With the signals blocked, the explicit _update_live_calc below is what
            // prices the finished combination.
            combo->blockSignals(true);
            combo->clear();
            if (!value.isEmpty())
                combo->addItem(value, value);
            combo->blockSignals(false);
        }
        tab.combo_lamination->blockSignals(true);
        tab.combo_lamination->clear();
        tab.combo_lamination->addItem(QStringLiteral("Матовая"), QStringLiteral("matte"));
        tab.combo_lamination->blockSignals(false);
        tab._update_live_calc();
        QCOMPARE(tab.calc_label->text(), text);
        // Paper, interlayer and lamination change nothing in the price.
        tab.rb_spread_glossy->setChecked(true);
        tab.rb_mat_05mm->setChecked(true);
        QCOMPARE(tab.calc_label->text(), text);
    }

    void the_price_follows_each_option()
    {
        RenameTab tab;
        finished_run(tab, run_of(2, 3));
        const QString minimal = tab.calc_label->text();
        // Two covers at 1500, six spreads at 300 and two packages at 200 give 3000 + 1800 + 400 =
        // 5200. Medium raises the package part to 2298 and the total to 7098. Format 21x31 then
        // gives 3800 + 2100 + 2298 = 8198.
        QVERIFY2(minimal.contains(QStringLiteral("ИТОГО: 5 200 ₽")), qPrintable(minimal));
        tab.combo_package->setCurrentIndex(tab.combo_package->findData(QStringLiteral("medium")));
        QVERIFY(tab.calc_label->text().contains(QStringLiteral("ИТОГО: 7 098 ₽")));
        tab.combo_format->setCurrentIndex(tab.combo_format->findData(QStringLiteral("21x31")));
        QVERIFY(tab.calc_label->text().contains(QStringLiteral("ИТОГО: 8 198 ₽")));
        // New files alone do not update the label; the click on the material button prices the run
        // again, and the folder is counted afresh. With three covers and seven spreads the total
        // is 5700 + 2450 + 3447 = 11597.
        make_books(books(), {"003-00.jpg", "003-01.jpg"});
        tab.rb_mat_05mm->setChecked(true);
        QVERIFY(tab.calc_label->text().contains(QStringLiteral("ИТОГО: 11 597 ₽")));
        // A book without its cover is priced once and named under the price.
        make_books(books(), {"004-01.jpg"});
        tab.rb_mat_1mm->setChecked(true);
        // Book 004 has no cover file, but it is charged as a full book: 4 × 1900 + 8 × 350 + 4 ×
        // 1149 = 7600 + 2800 + 4596 = 14996.
        QVERIFY(tab.calc_label->text().contains(QStringLiteral("ИТОГО: 14 996 ₽")));
        QVERIFY(tab.calc_label->text().endsWith(
            QStringLiteral("<br><br>⚠ Нет обложки у книг: 004. Книга без обложки считается как одна книга.")));
    }

    // ---------------------------------------------------------------- hand-over

    void hand_over_creates_the_order_and_prices_the_item()
    {
        RenameTab tab;
        finished_run(tab, run_of(10, 10));
        // The subfolder holds a file with a valid book name, so the checks below show both that it
        // is not copied and that it does not raise spreads_count above 100.
        fs::create_directories(books() / "sub");
        touch(books() / "sub" / "001-99.jpg");
        QVERIFY(hand_over(tab));
        QCOMPARE(order_folders(), QStringList{"order_001"});
        const std::optional<fs::path> order = of::get_current_order_folder();
        QVERIFY(order);
        QVERIFY(fs::exists(*order / "book_001" / "010-10.jpg"));
        QVERIFY(!fs::exists(*order / "book_001" / "sub"));
        const Json manifest = om::load_manifest(order);
        QCOMPARE(manifest["items"].size(), 1u);
        const Json& item = manifest["items"][0];
        QCOMPARE(item["format"], Json("21x21"));
        QCOMPARE(item["package"], Json("minimal"));
        QCOMPARE(item["lamination_type"], Json("matte"));
        QCOMPARE(item["spread_type"], Json("matte"));
        QCOMPARE(item["material"], Json("1mm"));
        QCOMPARE(item["books_count"], Json(10));
        QCOMPARE(item["spreads_count"], Json(100));
        QCOMPARE(item["unit_price"], Json(1500));
        // 15000 for covers, 30000 for spreads and 2000 for packages make 47000. unit_price is the
        // cover price alone, so it cannot be multiplied by books_count to get this total.
        QCOMPARE(item["total_price"], Json(1500 * 10 + 300 * 100 + 200 * 10));
        QCOMPARE(item["batch_id"], Json(Access::batch(tab)->toStdString()));
        QCOMPARE(manifest["price_total"], Json(47000));
        QVERIFY(_boxes.isEmpty());

        // The same run again changes nothing.
        QVERIFY(hand_over(tab));
        QCOMPARE(om::load_manifest(order)["items"].size(), 1u);
        QVERIFY(!fs::exists(*order / "book_002"));
        QVERIFY(fs::exists(books() / "001-00.jpg")); // the working copies stay until the clean-up
    }

    void hand_over_refusals_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QStringList>("boxes");
        QTest::newRow("one byte over the limit") << "over" << QStringList{"Лимит заказа"};
        QTest::newRow("the order's size is unknown") << "order_size" << QStringList{"Лимит заказа"};
        QTest::newRow("a batch size that cannot be read") << "batch_size" << QStringList{"Лимит заказа"};
        QTest::newRow("the order folder cannot be made") << "no_orders" << QStringList{"Ошибка"};
        // The order this hand-over made goes with it: none stays current.
        QTest::newRow("a copy that fails half-way (disk full)") << "copy" << QStringList{"Ошибка"};
    }
    void hand_over_refusals()
    {
        QFETCH(QString, fault);
        QFETCH(QStringList, boxes);
        RenameTab tab;
        finished_run(tab, run_of(1, 2), 1000);
        // A cover and two spreads of 1000 bytes. The value has to match what finished_run writes,
        // because the limit below is worked out from it.
        const std::uint64_t batch = 3000;
        if (fault == "over" || fault == "order_size")
            ui::rename_tab_services().check_order_size = [fault, batch](std::uint64_t size) {
                of::SizeCheck check;
                if (fault == "order_size") {
                    check.error = "Не удалось определить размер текущего заказа";
                    return check;
                }
                // The current order is set so that adding the batch gives exactly MAX_ORDER_SIZE +
                // 1. In the order_size case the check returns early with an error and its size
                // fields untouched, and the hand-over must refuse that as well instead of taking
                // the size for zero.
                check.current_size = of::MAX_ORDER_SIZE - batch + 1;
                check.ok = check.current_size + size <= of::MAX_ORDER_SIZE;
                return check;
            };
        if (fault == "batch_size")
            fs::create_symlink("002-00.jpg", books() / "002-00.jpg"); // a link to itself: no size
        if (fault == "no_orders")
            touch(core::paths::get_app_data_dir() / "orders"); // a file where the folder must go
        if (fault == "copy")
            core::files::set_copy_fault_hook([](const fs::path&) { return false; });
        const bool handed_over = hand_over(tab);
        // The hook is process-wide and a failing QVERIFY leaves the function at once, so it is
        // removed before the first assertion. Otherwise the copies of later tests would fail too.
        core::files::set_copy_fault_hook({});
        QVERIFY(!handed_over);
        QCOMPARE(titles(), boxes);
        // By the time the copy fails an order has already been created, so the refusal has to undo
        // it: no current order and, as checked below, no folder on disk.
        if (fault == "copy")
            QVERIFY(!of::get_current_order_folder());
        // The sizes are rounded for display. An order 2999 bytes short of the limit shows as 3.00
        // ГБ, and the 3000-byte batch as 0.00.
        if (fault == "over")
            QCOMPARE(_boxes[0].text, QStringLiteral("Заказ превысит лимит 3.0 ГБ.\n\nТекущий заказ: 3.00 ГБ\nНовая "
                                                    "партия: 0.00 ГБ\n\nОтправьте текущий заказ и создайте новый."));
        if (fault == "no_orders")
            QCOMPARE(_boxes[0].text, QStringLiteral("Не удалось создать папку заказа."));
        QVERIFY(fault == "no_orders" || order_folders().isEmpty());
        QVERIFY(fs::exists(books() / "001-00.jpg"));
        QCOMPARE(tab.mode(), Mode::view);
    }

    void the_limit_lets_an_exact_fit_through()
    {
        RenameTab tab;
        finished_run(tab, run_of(1, 2), 1000);
        ui::rename_tab_services().check_order_size = [](std::uint64_t size) {
            of::SizeCheck check;
            // The sum comes to exactly MAX_ORDER_SIZE, which passes because the comparison is <=.
            // The refusal row that is one byte over covers the other side of the edge.
            check.current_size = of::MAX_ORDER_SIZE - 3000;
            check.ok = check.current_size + size <= of::MAX_ORDER_SIZE;
            return check;
        };
        QVERIFY(hand_over(tab));
        QVERIFY(_boxes.isEmpty());
    }

    void add_and_send_take_only_a_ready_run_data()
    {
        QTest::addColumn<QString>("case_");
        QTest::addColumn<QString>("box");
        QTest::newRow("photos never renamed") << "not_finished"
                                              << "Тираж не готов";
        QTest::newRow("no options") << "no_options"
                                    << "Выберите опции";
        QTest::newRow("prices did not load") << "no_prices"
                                             << "Цены не загружены";
        QTest::newRow("no book in the folder") << "no_books"
                                               << "Нет книг";
    }
    void add_and_send_take_only_a_ready_run()
    {
        QFETCH(QString, case_);
        QFETCH(QString, box);
        // The counter is atomic because the loader may run on another thread, and shared because
        // the lambda stored in the services table can outlive this function's locals.
        auto loads = std::make_shared<std::atomic<int>>(0);
        ui::rename_tab_services().load_prices = [loads](bool, core::StopFlag) { ++*loads; };
        for (const bool send : {false, true}) {
            _boxes.clear();
            *loads = 0;
            // Set again on each pass, since in the no_prices case the first pass leaves the cache
            // empty and finished_run could not fill the lists for the second.
            use_prices(PRICES);
            RenameTab tab;
            // 000-01.jpg is a shared page and belongs to no book, so the folder is not empty and
            // still holds nothing to order.
            finished_run(tab, case_ == "no_books" ? QStringList{"000-01.jpg"} : run_of(2, 2));
            if (case_ == "not_finished")
                Access::finished(tab) = false;
            if (case_ == "no_options")
                tab.combo_package->clear();
            if (case_ == "no_prices")
                use_prices(nullptr);
            if (send)
                tab._send_to_print();
            else
                tab._on_add_to_order();
            QCOMPARE(titles(), QStringList{box});
            QVERIFY(order_folders().isEmpty());
            // A refused press leaves the tab in the view, so the user can put the matter right and
            // press again.
            QCOMPARE(tab.mode(), Mode::view);
            if (case_ == "no_prices")
                QTRY_COMPARE(loads->load(), 1); // asked again for the next press
        }
        // Idle and renaming tabs take neither press and say nothing.
        _boxes.clear();
        RenameTab tab;
        tab._send_to_print();
        Access::mode(tab) = Mode::rename;
        tab._send_to_print();
        QVERIFY(_boxes.isEmpty());
    }

    void the_copy_runs_under_a_progress_dialog()
    {
        RenameTab tab;
        tab.resize(900, 600);
        tab.show();
        finished_run(tab, run_of(3, 3));
        // Declared outside the block because the callback writes to it after the gate has been
        // released at the closing brace. While the gate stands, the copy cannot finish and the
        // result stays unset.
        std::optional<bool> result;
        {
            CopyGate gate;
            tab._save_session_to_order(QString(), [&](bool ok) { result = ok; });
            QVERIFY(tab.step_running());
            QTRY_VERIFY(tab.findChild<QProgressDialog*>() && tab.findChild<QProgressDialog*>()->isVisible());
            QCOMPARE(tab.findChild<QProgressDialog*>()->windowModality(), Qt::WindowModal);
            // The window is live while the copy waits.
            int turns = 0;
            QTimer tick;
            connect(&tick, &QTimer::timeout, [&] { ++turns; });
            tick.start(5);
            // Ten timer ticks show that the event loop keeps turning while the copy is held. A
            // copy made on the interface thread would have blocked inside the call and never
            // reached this wait.
            QTRY_VERIFY(turns >= 10);
            QVERIFY(!result);
            // Buttons do nothing meanwhile.
            tab.btn_add->click();
            QVERIFY(_boxes.isEmpty());
        }
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 20000);
        QVERIFY(*result);
        QVERIFY(!tab.step_running());
    }

    // ---------------------------------------------------------------- add, reset, edits

    void adding_then_choosing_clears_the_tab()
    {
        RenameTab tab;
        finished_run(tab, run_of(2, 2));
        _answers[QStringLiteral("Добавить в заказ")] = 2; // "📚 Фотокниги"
        QSignalSpy done(&tab, &RenameTab::order_handover_finished);
        tab._on_add_to_order();
        // The hand-over ends asynchronously, so both the signal and the return to idle are waited
        // for. The checks after them rely on that order: the folder and the session file are
        // removed as part of clearing the tab.
        QTRY_COMPARE(done.count(), 1);
        QTRY_COMPARE(tab.mode(), Mode::idle);
        QVERIFY(books_gone());
        QVERIFY(!fs::exists(core::session::session_file()));
        QVERIFY(tab.add_mode());
        QCOMPARE(tab.add_source_tab(), &tab);
        QCOMPARE(om::load_manifest(of::get_current_order_folder())["items"].size(), 1u);
    }

    // The working folder of a run in the order leaves at once when the tab
    // is cleared; its removal runs off the interface thread.
    void the_working_folder_goes_in_the_background()
    {
        RenameTab tab;
        finished_run(tab, run_of(2, 2));
        QVERIFY(hand_over(tab));
        const fs::path work = of::get_work_folder();
        // The gate holds back removals under the working area and notes the threads that attempt
        // them. The books path must already be gone while a removal is still held, so its
        // disappearance cannot depend on the slow deletion having finished.
        RemoveGate gate(work);
        tab.reset_if_saved();
        QCOMPARE(tab.mode(), Mode::idle);
        QVERIFY(!fs::exists(work / "books"));
        QTRY_COMPARE(gate.held(), 1);
        QVERIFY(gate.on_interface_thread().empty());
        gate.release();
        QTRY_VERIFY(fs::is_empty(work));
    }

    // A link planted at the working area or at the run's folder after the
    // run went into the order: clearing the tab leaves the photos behind it.
    void clearing_never_walks_through_a_link_data()
    {
        QTest::addColumn<bool>("whole");
        QTest::newRow("_work a link") << true;
        QTest::newRow("_work/books a link") << false;
    }
    void clearing_never_walks_through_a_link()
    {
        QFETCH(bool, whole);
        RenameTab tab;
        finished_run(tab, run_of(2, 2));
        QVERIFY(hand_over(tab));
        const fs::path work = of::get_work_folder();
        const fs::path outside = _home->path() / "outside";
        // The photo is placed where the path _work/books leads once the link stands. If _work
        // itself is the link, that is outside/books; if books is the link, it is outside itself. A
        // removal that followed the link would reach the photo in either case.
        const fs::path photo = whole ? outside / "books" / "IMG_1.jpg" : outside / "IMG_1.jpg";
        fs::create_directories(photo.parent_path());
        core::files::write_file_in_place(photo, "photo");
        const fs::path at = whole ? work : work / "books";
        fs::remove_all(at);
        fs::create_directory_symlink(outside, at);

        tab.reset_if_saved();
        QCOMPARE(tab.mode(), Mode::idle);
        // Removal runs in the disk pool, so the photo is read after the pool is idle. An earlier
        // look could pass simply because the deletion had not started.
        QVERIFY(ui::jobs::pool(ui::jobs::Pool::disk)->waitForDone(60000));
        QCOMPARE(core::files::read_file(photo).value_or("<missing>"), std::string("photo"));
    }

    void a_cancelled_question_adds_nothing()
    {
        RenameTab tab;
        finished_run(tab, run_of(2, 2));
        _answers[QStringLiteral("Добавить в заказ")] = 4; // "Отмена"
        QSignalSpy done(&tab, &RenameTab::order_handover_finished);
        tab._on_add_to_order();
        QCOMPARE(titles(), QStringList{"Добавить в заказ"});
        QCOMPARE(done.count(), 0);
        QVERIFY(order_folders().isEmpty());
        // Cancelling comes before any copying, so the run does not count as ordered and its
        // options stay open. The format change below brings up no second box, which confirms it.
        QVERIFY(!tab._run_in_order());
        QCOMPARE(tab.mode(), Mode::view);
        QVERIFY(fs::exists(books() / "001-00.jpg"));
        // The run may still be changed before it goes in.
        tab.combo_format->setCurrentIndex(tab.combo_format->findData(QStringLiteral("21x31")));
        QCOMPARE(titles(), QStringList{"Добавить в заказ"});
    }

    void a_run_in_the_order_keeps_its_books_as_sent()
    {
        RenameTab tab;
        finished_run(tab, run_of(2, 2));
        QVERIFY(hand_over(tab));
        QVERIFY(tab._run_in_order());

        // Edits of a run in the order are refused; the folder is as sent.
        const QStringList before = [&] {
            QStringList names;
            for (const auto& e : fs::directory_iterator(books()))
                names << QString::fromStdString(e.path().filename().string());
            names.sort();
            return names;
        }();
        _boxes.clear();
        tab._on_clone_book(1);
        QCOMPARE(titles(), QStringList{"Тираж уже в заказе"});
        QStringList after;
        for (const auto& e : fs::directory_iterator(books()))
            after << QString::fromStdString(e.path().filename().string());
        after.sort();
        QCOMPARE(after, before);

        // Coming back to the tab clears it; a renaming tab stays.
        Access::mode(tab) = Mode::rename;
        tab.reset_if_saved();
        QCOMPARE(tab.mode(), Mode::rename);
        Access::mode(tab) = Mode::view;
        tab.reset_if_saved();
        QCOMPARE(tab.mode(), Mode::idle);
        QVERIFY(books_gone());
    }

    void options_of_a_run_in_the_order_stay_as_the_order_holds_them_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("format") << "format";
        QTest::newRow("package") << "package";
        QTest::newRow("lamination") << "lamination";
        QTest::newRow("spreads") << "spreads";
        QTest::newRow("interlayer") << "interlayer";
    }

    // The order's item and the price on screen never differ: while the run
    // is in the order its options stay, and the user is told why.
    void options_of_a_run_in_the_order_stay_as_the_order_holds_them()
    {
        QFETCH(QString, change);
        RenameTab tab;
        finished_run(tab, run_of(2, 3));
        QVERIFY(hand_over(tab));
        const Json item = om::load_manifest(of::get_current_order_folder())["items"][0];
        const QString shown = tab.calc_label->text();
        QVERIFY2(shown.contains(QStringLiteral("ИТОГО: 5 200 ₽")), qPrintable(shown));
        // 2 × 1500 + 6 × 300 + 2 × 200 = 5200, on screen and in the manifest alike. This is the
        // agreement the refused change must not break.
        QCOMPARE(item["total_price"].get<int>(), 5200);
        _boxes.clear();
        if (change == "format")
            tab.combo_format->setCurrentIndex(tab.combo_format->findData(QStringLiteral("21x31")));
        if (change == "package")
            tab.combo_package->setCurrentIndex(tab.combo_package->findData(QStringLiteral("medium")));
        if (change == "lamination")
            tab.combo_lamination->setCurrentIndex(1);
        // Radio buttons are clicked like a user would, while the lists are changed by index; both
        // routes must end in the same refusal.
        if (change == "spreads")
            tab.rb_spread_glossy->click();
        if (change == "interlayer")
            tab.rb_mat_05mm->click();
        QCOMPARE(titles(), QStringList{"Тираж уже в заказе"});
        QCOMPARE(_boxes[0].text, QStringLiteral("Этот тираж уже добавлен в текущий заказ, поэтому его опции нельзя "
                                                "менять.\n\nОтправьте заказ или соберите тираж заново, открыв папку "
                                                "ещё раз."));
        QCOMPARE(tab._book_item(tab._collect_tirazh())["format"], item["format"]);
        // The item is rebuilt from the controls and the folder, so equal fields show that the
        // control itself went back to its old value, not just the label. Comparing dumped JSON
        // text makes a mismatch readable in the test output.
        const Json now = tab._book_item(tab._collect_tirazh());
        for (const char* key : {"format", "package", "lamination_type", "spread_type", "material", "total_price"})
            QCOMPARE(QString::fromStdString(now[key].dump()), QString::fromStdString(item[key].dump()));
        QCOMPARE(tab.calc_label->text(), shown);
        // A later press finds nothing to change.
        _boxes.clear();
        QVERIFY(hand_over(tab));
        QVERIFY(_boxes.isEmpty());
        QCOMPARE(om::load_manifest(of::get_current_order_folder())["items"].size(), 1u);
    }

    void the_panel_shows_the_whole_total_beside_the_bar_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("theme");
        for (const char* theme : {"dark", "light"}) {
            QTest::addRow("1400 x 850, %s", theme) << QSize(1400, 850) << QString(theme);
            QTest::addRow("1920 x 1080, %s", theme) << QSize(1920, 1080) << QString(theme);
        }
    }

    // Every option of the narrow options column and the whole price with its
    // total stay readable, and the floating bar keeps off the right panel
    // with its key hints.
    void the_panel_shows_the_whole_total_beside_the_bar()
    {
        QFETCH(QSize, size);
        QFETCH(QString, theme);
        // The theme is applied before the tab is built and shown, because its fonts and paddings
        // decide the sizes measured below. It acts on the whole application, so the guard clears
        // the style sheet again, also when an assertion leaves early.
        ui::style::apply_theme(*qApp, theme); // the sheets' fonts and paddings
        const auto plain = qScopeGuard([] { qApp->setStyleSheet(QString()); });
        RenameTab tab;
        tab.resize(size);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        finished_run(tab, run_of(4, 10));
        Access::after_finish(tab);
        QVERIFY(tab.calc_label->text().contains(QStringLiteral("ИТОГО: 18 800 ₽")));
        // right_frame may sit deeper in the widget tree, so its corner is mapped into the tab's
        // coordinates before it is compared with the bar's geometry.
        const QRect panel(tab.right_frame->mapTo(&tab, QPoint(0, 0)), tab.right_frame->size());
        QTRY_VERIFY2(!tab.floating_bar->geometry().intersects(panel),
                     qPrintable(QString("bar %1..%2, panel from %3")
                                    .arg(tab.floating_bar->x())
                                    .arg(tab.floating_bar->geometry().right())
                                    .arg(panel.left())));
        // heightForWidth gives the height the wrapped text needs at the label's present width; a
        // smaller label would cut off the total, which is the last line.
        QTRY_VERIFY(tab.calc_label->height() >= tab.calc_label->heightForWidth(tab.calc_label->width()));
        // Each caption within the column and as wide as it asks; each list
        // wide enough for its longest choice, once the panel has taken the
        // width its filled lists ask for (a later layout pass).
        QTRY_VERIFY(tab.opts_widget->height() > 0);
        // Returns a description of the first widget that does not fit, or an empty string.
        // QTRY_VERIFY2 below calls it repeatedly, so layout passes that are still pending may
        // settle, and the text serves as the failure message.
        const auto misfit = [&tab]() -> QString {
            const QRect column = tab.opts_widget->rect();
            for (QWidget* widget : tab.opts_widget->findChildren<QWidget*>()) {
                if (!widget->isVisible() || (!qobject_cast<QRadioButton*>(widget) && !qobject_cast<QLabel*>(widget) &&
                                             !qobject_cast<QComboBox*>(widget)))
                    continue;
                const QRect inside(widget->mapTo(tab.opts_widget, QPoint(0, 0)), widget->size());
                QString text;
                int needed = widget->sizeHint().width();
                if (auto* combo = qobject_cast<QComboBox*>(widget)) {
                    // initStyleOption is protected in QComboBox. The using declaration makes it
                    // nameable through Open, and the resulting member pointer still belongs to
                    // QComboBox, so it can be called on an ordinary combo without casting it.
                    struct Open : QComboBox {
                        using QComboBox::initStyleOption;
                    };
                    QStyleOptionComboBox option;
                    (combo->*&Open::initStyleOption)(&option);
                    int longest = 0;
                    for (int i = 0; i < combo->count(); ++i) {
                        longest = std::max(longest, combo->fontMetrics().boundingRect(combo->itemText(i)).width());
                        text += combo->itemText(i) + " ";
                    }
                    const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                                       QStyle::SC_ComboBoxEditField, combo);
                    // The ink of the longest choice within the text field; Qt's
                    // own size hint may leave the field one pixel short of it.
                    needed = combo->width() - field.width() + longest - 1;
                } else if (auto* radio = qobject_cast<QRadioButton*>(widget)) {
                    text = radio->text();
                } else if (auto* label = qobject_cast<QLabel*>(widget)) {
                    // A wrapping label has no single width it must reach, so it leaves the loop
                    // here and skips the column check as well.
                    text = label->text();
                    if (label->wordWrap())
                        continue;
                }
                if (!column.contains(inside))
                    return QString("%1: %2..%3 outside the column's %4")
                        .arg(text)
                        .arg(inside.left())
                        .arg(inside.right())
                        .arg(column.width());
                // For a combo this comes down to its text field being at least as wide as the
                // longest text minus one pixel. With a combo of 120, a field of 90 and a text of
                // 91, needed is 120 and it fits; a text of 92 needs 121 and is reported.
                if (widget->width() < needed)
                    return QString("%1: %2 < %3").arg(text).arg(widget->width()).arg(needed);
            }
            return {};
        };
        QTRY_VERIFY2(misfit().isEmpty(), qPrintable(misfit()));
    }

    // A run renamed without the price list: the panel says so, a press asks
    // for the list, and the lists fill when it arrives.
    void a_missing_price_list_is_loaded_and_fills_the_lists()
    {
        use_prices(nullptr);
        auto loads = std::make_shared<std::atomic<int>>(0);
        ui::rename_tab_services().load_prices = [loads](bool, core::StopFlag) {
            // The first load finishes without a list and the second one delivers it, so one test
            // covers both the unanswered request made on entering the view and the repeat caused
            // by the press.
            if (++*loads == 2)
                use_prices(PRICES);
        };
        RenameTab tab;
        QSignalSpy loaded(&tab, &RenameTab::prices_loaded);
        finished_run(tab, run_of(2, 3));
        Access::after_finish(tab);
        QCOMPARE(tab.combo_format->count(), 0);
        QCOMPARE(tab.calc_label->text(), QStringLiteral("<i>Цены не загружены</i>"));
        QTRY_COMPARE(loaded.count(), 1); // entering the view asked, the server did not answer
        QCOMPARE(tab.combo_format->count(), 0);
        QCOMPARE(tab.calc_label->text(), QStringLiteral("<i>Цены не загружены</i>"));

        // The press is refused with the list still missing, and what it does is start the second
        // load. The run does not go into the order by itself when the list arrives, as the last
        // check shows.
        tab._on_add_to_order();
        QCOMPARE(titles(), QStringList{"Цены не загружены"});
        QTRY_COMPARE(loaded.count(), 2);
        QCOMPARE(data_of(tab.combo_format), QStringList({"21x21", "21x31", "30x30"}));
        QVERIFY2(tab.calc_label->text().contains(QStringLiteral("ИТОГО: 5 200 ₽")),
                 qPrintable(tab.calc_label->text()));
        QVERIFY(order_folders().isEmpty());
    }

    // The refusal says who is to blame for a list that did not come: the
    // connection only when the lab gave no answer. The first press asks for
    // the list; the second is told how that load ended.
    void a_list_the_lab_refused_is_not_blamed_on_the_connection_data()
    {
        QTest::addColumn<QString>("fault"); // empty: nothing listens
        QTest::addColumn<QString>("told");
        QTest::newRow("no connection") << ""
                                       << "Проверьте подключение к интернету: список загружается снова, попробуйте "
                                          "ещё раз через несколько секунд.";
        QTest::newRow("error status") << R"({"path": "/api/prices", "status": 503, "body": "{}", "times": -1})"
                                      << "Сервер ответил с кодом 503. Список загружается снова, попробуйте ещё раз "
                                         "позже.";
        QTest::newRow("unreadable answer")
            << R"({"path": "/api/prices", "status": 200, "body": "<html>", "content_type": "text/html",
                   "times": -1})"
            << "Ответ сервера не удалось прочитать. Список загружается снова, попробуйте ещё раз позже.";
        QTest::newRow("answer of the wrong shape")
            << R"({"path": "/api/prices", "status": 200, "body": "{\u0022formats\u0022: 1}", "times": -1})"
            << "Ответ сервера не удалось прочитать. Список загружается снова, попробуйте ещё раз позже.";
    }
    void a_list_the_lab_refused_is_not_blamed_on_the_connection()
    {
        QFETCH(QString, fault);
        QFETCH(QString, told);
        LabServerFixture lab;
        if (fault.isEmpty()) {
            QVERIFY(LabServerFixture::install_unreachable());
            // The unreachable settings are taken as they are, apart from the extra certificate
            // files, and installed again as the override.
            core::http::ServerSettings settings = core::http::server_settings();
            settings.extra_ca_files.clear();
            core::http::set_server_settings_override(settings);
        } else {
            QVERIFY2(lab.start(), lab.error());
            lab.install();
            lab.add_fault(core::Json::parse(fault.toStdString()));
        }
        use_prices(nullptr);
        // init replaced this loader with one that does nothing; the real one is needed here, as
        // its outcome decides the wording of the box.
        ui::rename_tab_services().load_prices = ui::default_rename_tab_services().load_prices;
        RenameTab tab;
        finished_run(tab, run_of(2, 3));
        for (int press = 0; press < 2; ++press) {
            // Each press waits for the running load to end, so that the second box can report a
            // finished outcome. Pressing during a load would leave the text dependent on timing.
            QTRY_VERIFY_WITH_TIMEOUT(!tab.prices_loading(), 15000);
            tab._on_add_to_order();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!tab.prices_loading(), 15000);
        // The override is process-wide and is lifted before the assertions, since a failing one
        // returns at once and would leave later tests with these settings.
        core::http::set_server_settings_override(std::nullopt);
        QCOMPARE(titles(), (QStringList{"Цены не загружены", "Цены не загружены"}));
        QCOMPARE(_boxes[1].text, "Прайс-лист фотокниг не загружен, поэтому тираж нельзя оценить.\n\n" + told);
        QVERIFY(order_folders().isEmpty());
    }

    void a_late_price_list_keeps_the_choices_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("format"); // expected after the load
        QTest::addColumn<QString>("package");
        QTest::newRow("the same list") << PRICES << "21x31"
                                       << "medium";
        QTest::newRow("a failed load keeps the old list") << ""
                                                          << "21x31"
                                                          << "medium";
        // Only the format has to give way: 21x31 is gone and the first entry, 21x21, takes its
        // place, while medium is still offered and stays chosen. One lost choice must not reset
        // the others.
        QTest::newRow("a choice no longer offered falls to the first")
            << R"({"formats": [{"format": "21x21", "cover_price": 1500, "spread_price": 300}],
                   "options": [{"option_id": "box", "name": "Коробка", "price": 150}],
                   "packages": {"minimal": {"box": true}, "medium": {"box": true}}})"
            << "21x21"
            << "medium";
    }

    void a_late_price_list_keeps_the_choices()
    {
        QFETCH(QString, body);
        QFETCH(QString, format);
        QFETCH(QString, package);
        RenameTab tab;
        finished_run(tab, run_of(2, 3));
        // None of the three choices is the first entry of its list, so a refill that simply
        // selected the first entries would be noticed.
        tab.combo_format->setCurrentIndex(tab.combo_format->findData(QStringLiteral("21x31")));
        tab.combo_package->setCurrentIndex(tab.combo_package->findData(QStringLiteral("medium")));
        tab.combo_lamination->setCurrentIndex(1);
        const QByteArray bytes = body.toUtf8();
        if (!body.isEmpty())
            use_prices(bytes.constData());
        // The slot is called directly, without a loader. For the failed load the cache is left
        // untouched, so the lists are refilled from the old prices.
        tab._on_prices_loaded();
        QCOMPARE(tab.combo_format->currentData().toString(), format);
        QCOMPARE(tab.combo_package->currentData().toString(), package);
        QCOMPARE(tab.combo_lamination->currentData().toString(), QStringLiteral("glossy"));
        QVERIFY(_boxes.isEmpty());
    }

    // Amounts that are no whole roubles: the panel says the prices could
    // not be read, and nothing goes into the order at a wrong price.
    void an_unreadable_price_list_is_said_in_russian()
    {
        // The list itself must parse, or use_prices would fail the test; the trouble shows when
        // amounts are worked out. Six spreads at 1e308 would exceed even the range of a double,
        // let alone whole roubles.
        use_prices(R"({"formats": [{"format": "21x21", "cover_price": 1500, "spread_price": 1e308}],
                       "options": [{"option_id": "box", "name": "Коробка", "price": 150}],
                       "packages": {"minimal": {"box": true}}})");
        RenameTab tab;
        finished_run(tab, run_of(2, 3));
        QCOMPARE(tab.calc_label->text(), QStringLiteral("<i>Цены фотокниг не удалось прочитать</i>"));
        QVERIFY(_boxes.isEmpty());
        tab._on_add_to_order();
        QCOMPARE(titles(), QStringList{"Цены не загружены"});
        QCOMPARE(_boxes[0].text, QStringLiteral("Цены фотокниг не удалось прочитать, поэтому тираж нельзя "
                                                "оценить.\n\nСписок загружается снова, попробуйте ещё раз через "
                                                "несколько секунд."));
        QVERIFY(order_folders().isEmpty());
    }

    void in_prepared_view_a_cancelled_question_adds_nothing()
    {
        RenameTab tab;
        finished_run(tab, run_of(2, 2));
        // The run is not marked as finished here, and the press still leads to the question
        // instead of the box saying the run is not ready. A prepared view is accepted on its mode.
        Access::mode(tab) = Mode::prepared_view;
        Access::finished(tab) = false;
        _answers[QStringLiteral("Добавить в заказ")] = 4;
        tab._on_add_to_order();
        QCOMPARE(titles(), QStringList{"Добавить в заказ"});
        QVERIFY(order_folders().isEmpty());
        QCOMPARE(tab.mode(), Mode::prepared_view);
        QCOMPARE(tab.add_source_tab(), &tab);
    }

    void a_run_not_in_the_order_is_kept_and_may_be_edited()
    {
        RenameTab tab;
        finished_run(tab, run_of(1, 2));
        // With no current order the run cannot have been saved anywhere, so clearing it would lose
        // the user's work; the tab must stay in the view.
        tab.reset_if_saved(); // no order at all
        QCOMPARE(tab.mode(), Mode::view);
        QVERIFY(!tab._refuse_edit_in_order());
        tab._cleanup_rename_after_send();
        tab._cleanup_rename_after_send(); // twice is harmless
        QVERIFY(books_gone());
    }

    // ---------------------------------------------------------------- end to end

    // Folder to lab in the real window against the stand-in, by keys and clicks.
    void a_photobook_run_goes_from_the_folder_to_the_lab()
    {
        LabServerFixture lab;
        QVERIFY2(lab.start(), lab.error());
        lab_send::sign_in(lab);
        // init had silenced the loaders and cached PRICES. The default loaders and an empty cache
        // are needed so that the server's list is the one used; with PRICES left in place a 21x21
        // cover would cost 1500 instead of 900.
        ui::rename_tab_services() = ui::default_rename_tab_services(); // the stand-in's price lists
        use_prices(nullptr);

        const fs::path source = _home->path() / "client";
        fs::create_directories(source);
        QStringList picked;
        // Five photos match the five marking keys pressed later. They are real JPEG images, since
        // the application has to open and show them, and their names follow no book scheme, so
        // renaming is needed.
        for (int i = 1; i <= 5; ++i) {
            const fs::path photo = source / QString::asprintf("IMG_%04d.jpg", i).toStdString();
            QImage image(48, 32, QImage::Format_RGB32);
            image.fill(QColor(i * 40, 90, 200 - i * 30));
            QVERIFY(image.save(QString::fromStdString(photo.string()), "JPG"));
            picked << QString::fromStdString(photo.string());
        }
        ui::prompt::set_file_script([picked](const ui::prompt::FileRequest&) { return picked; });

        // The review and the send dialog are answered as they come up.
        std::optional<lab_send::DialogDriver> driver(std::in_place, QStringLiteral("Выпуск 2027"));

        {
            ui::MainWindow window;
            window.resize(1400, 900);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            RenameTab& tab = *window.rename_tab;
            // Run after each step that starts background work. Keys and clicks sent during a step
            // would be ignored or land on the progress dialog, so it waits for the work to end and
            // the dialog to close, then makes the window active again for keyboard focus.
            const auto settle = [&] {
                QTRY_VERIFY_WITH_TIMEOUT(!tab.step_running() && !tab.prices_loading(), 20000);
                QTRY_VERIFY(!tab.progress.is_open());
                QApplication::setActiveWindow(&window);
            };

            // Open and prepare: the names are no books yet.
            QTest::mouseClick(tab.idle_icon, Qt::LeftButton);
            settle();
            QCOMPARE(tab.mode(), Mode::view);
            QTest::mouseClick(tab.btn_rename, Qt::LeftButton);
            settle();
            QCOMPARE(tab.mode(), Mode::rename);
            // Two books: a cover and two spreads, a cover and one spread.
            for (int key : {Qt::Key_Space, Qt::Key_Z, Qt::Key_Z, Qt::Key_Space, Qt::Key_Z})
                QTest::keyClick(tab.view, key);
            QTest::keyClick(tab.view, Qt::Key_Return, Qt::ControlModifier);
            settle();
            QCOMPARE(tab.mode(), Mode::view);
            QVERIFY(tab.finished());
            QVERIFY(tab.zone_calc->isVisible());

            // The stand-in's list: 21x21 covers 900, spreads 250; "medium" adds 1 000 a book.
            QCOMPARE(tab.combo_format->currentData().toString(), QStringLiteral("21x21"));
            // Two covers at 900 and three spreads at 250 give 1800 + 750 = 2550. Choosing medium
            // adds 2 × 1000 and makes it 4550, the figure the upload must carry as well.
            QVERIFY2(tab.calc_label->text().endsWith(QStringLiteral("ИТОГО: 2 550 ₽</b>")),
                     qPrintable(tab.calc_label->text()));
            QTest::mouseClick(tab.combo_package, Qt::LeftButton);
            // An open list may take the keyboard focus away from the combo, so the keys go to
            // whichever widget has it, with the combo itself as the fallback.
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : tab.combo_package,
                            Qt::Key_Down);
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : tab.combo_package,
                            Qt::Key_Return);
            QTRY_COMPARE(tab.combo_package->currentData().toString(), QStringLiteral("medium"));
            QVERIFY2(tab.calc_label->text().endsWith(QStringLiteral("ИТОГО: 4 550 ₽</b>")),
                     qPrintable(tab.calc_label->text()));
            QVERIFY(tab.stats_label->text().contains(QStringLiteral("<b>Всего книг:</b> 2")));

            // Send: the run goes into a new order, is reviewed and uploaded.
            QSignalSpy flow(&window, &ui::MainWindow::order_flow_finished);
            QTest::mouseClick(tab.btn_send, Qt::LeftButton);
            // The single signal marks the end of the whole chain of hand-over, review and upload,
            // hence the long timeout. Its first argument tells whether the order was sent.
            QTRY_VERIFY_WITH_TIMEOUT(flow.count() == 1, 60000);
            QCOMPARE(flow[0][0].toBool(), true);
            QTRY_COMPARE(tab.mode(), Mode::idle);
            QVERIFY(books_gone());
            QVERIFY(!of::get_current_order_folder());
        }
        driver.reset();
        QVERIFY(titles().contains(QStringLiteral("Отправлено")));

        // The body is taken from the requests the server recorded, so the checks below look at
        // what was really transmitted and not at the window's own state. If several requests
        // finished an upload, the last one counts.
        std::string finish;
        for (const Json& entry : lab.requests())
            if (entry["path"] == "/api/upload/finish")
                finish = LabServerFixture::body_of(entry);
        QVERIFY(!finish.empty());
        const Json payload = Json::parse(finish);
        QCOMPARE(payload["order_name"], Json("Выпуск 2027"));
        QCOMPARE(payload["price_total"], Json(4550));
        QCOMPARE(payload["items"].size(), 1u);
        const Json& item = payload["items"][0];
        QCOMPARE(item["type"], Json("book"));
        QCOMPARE(item["format"], Json("21x21"));
        QCOMPARE(item["package"], Json("medium"));
        QCOMPARE(item["books_count"], Json(2));
        QCOMPARE(item["spreads_count"], Json(3));
        QCOMPARE(item["unit_price"], Json(900));
        QCOMPARE(item["total_price"], Json(4550));
        QCOMPARE(item["folder_name"], Json("book_001"));
        ui::shell_services() = ui::default_shell_services();
        ui::prompt::set_file_script({});
    }
};

// The test class is declared with Q_OBJECT in a .cpp file, so the moc output has to be included
// after the class definition for the slots to be found and linked.
QTEST_MAIN(TestRenameTabOrder)
#include "test_rename_tab_order.moc"
