/*
 * Checks the in-memory canvas order: which files count, how positions merge, the limit of 100
 * canvases, and the prices in the manifest. Positions are added from file lists or from a folder,
 * or pushed straight into the public vector as restored ones. The files are real because only
 * existing regular files are counted. Prices come from a cached list shared by the whole process,
 * which tests replace and cleanup removes.
 */
#include <QtTest>

#include <filesystem>
#include <memory>

#include "core/canvas_order.h"
#include "core/photo_prices.h"
#include "temp_home.h"
#include "test_files.h"

namespace fs = std::filesystem;
using core::canvas_order::CanvasOrder;
using core::canvas_order::MAX_CANVASES;
using core::canvas_order::OverflowError;
using core::canvas_order::ValueError;

namespace {

// Names run from the stem with 0 upwards, so two calls with the same folder and stem give the same
// files. The tests use a separate folder for each call.
std::vector<fs::path> make_files(const fs::path& folder, int count, const std::string& stem = "IMG_")
{
    std::vector<fs::path> files;
    for (int i = 0; i < count; ++i)
        files.push_back(test_files::put(folder / (stem + std::to_string(i) + ".jpg")));
    return files;
}

// Replaces the shared price list with one that holds canvas prices only. It stays in force until
// cleanup sets the cache to null.
void use_canvas_prices(std::map<std::string, std::int64_t> canvas)
{
    auto prices = std::make_shared<core::photo_prices::PhotoPricesData>();
    prices->canvas = std::move(canvas);
    core::photo_prices::set_cached_prices_for_test(prices);
}

} // namespace

class TestCanvasOrder : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> _home;
    fs::path dir() const { return _home->path(); }

private Q_SLOTS:
    void init() { _home = std::make_unique<TempHome>(); }
    void cleanup()
    {
        // Without this, a test that expects prices of 0 with no list loaded would see the prices
        // of an earlier test.
        core::photo_prices::set_cached_prices_for_test(nullptr);
        _home.reset();
    }

    void an_empty_order_counts_nothing()
    {
        CanvasOrder order;
        QVERIFY(order.is_empty());
        QCOMPARE(order.size(), std::size_t(0));
        QCOMPARE(order.total_canvases(), 0);
        QCOMPARE(order.total_price(), 0);
        QCOMPARE(order.to_manifest().dump(), std::string(R"({"items":[],"price_total":0})"));
        QVERIFY(!order.exceeds_limit());
        // The argument is the number about to be added and counts as 0 when left out. Exactly 100
        // is allowed, so 101 is the first number refused.
        QVERIFY(!order.exceeds_limit(100));
        QVERIFY(order.exceeds_limit(101));
    }

    // The limit holds over all positions, before merging; a refused call
    // leaves the order as it was.
    void the_limit_allows_exactly_one_hundred_data()
    {
        // The columns are the canvases already in the order, those being added and the expected
        // message; an empty message means the call is accepted.
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("added");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("60 + 40") << 60 << 40 << QString();
        QTest::newRow("60 + 41") << 60 << 41 << QString("Превышен лимит 100. Сейчас: 60, добавляется: 41.");
        QTest::newRow("0 + 100") << 0 << 100 << QString();
        QTest::newRow("0 + 101") << 0 << 101 << QString("Превышен лимит 100. Сейчас: 0, добавляется: 101.");
    }
    void the_limit_allows_exactly_one_hundred()
    {
        QFETCH(int, before);
        QFETCH(int, added);
        QFETCH(QString, refusal);
        CanvasOrder order;
        // The step is skipped for 0, because adding an empty list is itself an error.
        if (before > 0)
            order.add_position("A4", make_files(dir() / "x", before));
        const auto files = make_files(dir() / "y", added);
        if (refusal.isEmpty()) {
            // Uses the format already in the order, so the 60 + 40 row also shows that merging may
            // fill the limit exactly.
            order.add_position("A4", files);
            QCOMPARE(order.total_canvases(), before + added);
            return;
        }
        try {
            // Uses another format, so a refused call that had still added something would show up
            // as a second position.
            order.add_position("A3", files);
            QFAIL("no overflow");
        } catch (const OverflowError& e) {
            QCOMPARE(QString::fromStdString(e.what()), refusal);
        }
        QCOMPARE(order.total_canvases(), before);
        // The position count is checked as well as the total: one position if the order had
        // canvases before, otherwise none.
        QCOMPARE(order.size(), std::size_t(before > 0 ? 1 : 0));
    }

    // A repeated format grows its position, which keeps its folder and place.
    void a_repeated_format_merges_into_its_position()
    {
        CanvasOrder order;
        order.add_position("A3", make_files(dir() / "X", 3));
        order.add_position("A5", make_files(dir() / "Z", 1));
        auto& again = order.add_position("A3", make_files(dir() / "Y", 2));
        // The returned reference is the stored position itself, not a copy. It points into a
        // vector, so it should not be kept across further additions.
        QCOMPARE(&again, &order.positions[0]);
        // 3 and 2 photos merge into 5. The folder stays that of the first call, X, although the
        // later photos are in Y.
        QCOMPARE(order.positions[0].photo_count, 5);
        QCOMPARE(order.positions[0].folder, dir() / "X");
        QCOMPARE(order.size(), std::size_t(2));
        const core::Json manifest = order.to_manifest();
        // Folder names in the manifest are numbered by place in the order, from 001, whatever the
        // format.
        QCOMPARE(manifest["items"][0]["folder_name"].get<std::string>(), std::string("canvas_001"));
        QCOMPARE(manifest["items"][1]["format"].get<std::string>(), std::string("A5"));
        QCOMPARE(manifest["items"][1]["folder_name"].get<std::string>(), std::string("canvas_002"));
    }

    // Which files count: JPEG suffixes in any case, existing regular files
    // only; nothing left is a value error, as is a format outside the four.
    void the_files_that_count()
    {
        const fs::path a = test_files::put(dir() / "p" / "a.jpg");
        const fs::path b = test_files::put(dir() / "p" / "B.JPG");
        const fs::path c = test_files::put(dir() / "p" / "c.Jpeg");
        const fs::path d = test_files::put(dir() / "p" / "d.png");
        // A directory with a photo's name, to show that the suffix alone is not enough.
        fs::create_directories(dir() / "p" / "e.jpg");
        CanvasOrder order;
        // Seven paths go in. The PNG, the missing file and the directory drop out, which leaves a,
        // b, c and the second a, so the count is 4. Repeats are counted, since the same photo may
        // be ordered twice.
        order.add_position("A2", {a, b, c, d, dir() / "gone.jpg", dir() / "p" / "e.jpg", a});
        QCOMPARE(order.positions[0].photo_count, 4); // a twice
        QCOMPARE(order.positions[0].folder, dir() / "p");

        // Returns the error text, or an empty string if the files were accepted. A fresh order for
        // each call keeps the cases apart.
        const auto refused = [&](const std::string& format, const std::vector<fs::path>& files) {
            try {
                CanvasOrder fresh;
                fresh.add_position(format, files);
            } catch (const ValueError& e) {
                return QString::fromStdString(e.what());
            }
            return QString();
        };
        QCOMPARE(refused("A4", {}), QString("Нет JPG/JPEG в выбранных файлах"));
        QCOMPARE(refused("A4", {d}), QString("Нет JPG/JPEG в выбранных файлах"));
        // The format is matched with case, so a4 is unknown even though the file itself is fine.
        QCOMPARE(refused("a4", {a}), QString("Неизвестный формат: a4"));
    }

    // The folder form: the folder's own *.jpg then *.jpeg, then those below;
    // names are matched with case.
    void the_folder_form()
    {
        test_files::put(dir() / "only_sub" / "inner" / "x.jpg");
        CanvasOrder order;
        order.add_position_from_folder("A5", dir() / "only_sub");
        // The position's folder is that of the first file found, so here it is the inner folder
        // and not the one passed in.
        QCOMPARE(order.positions[0].folder, dir() / "only_sub" / "inner");

        test_files::put(dir() / "mixed" / "deep" / "y.jpg");
        test_files::put(dir() / "mixed" / "top.jpeg");
        test_files::put(dir() / "mixed" / "top.jpg");
        order.add_position_from_folder("A4", dir() / "mixed");
        // The folder's own files come before those below it. If deep/y.jpg were taken first, this
        // would be mixed/deep.
        QCOMPARE(order.positions[1].folder, dir() / "mixed");
        QCOMPARE(order.positions[1].photo_count, 3);

        test_files::put(dir() / "upper" / "IMG.JPG");
        // add_position accepts an upper-case suffix, but the folder search does not, so this
        // folder counts as having no photos. A missing folder ends in the same kind of error.
        QVERIFY_THROWS_EXCEPTION(ValueError, order.add_position_from_folder("A3", dir() / "upper"));
        QVERIFY_THROWS_EXCEPTION(ValueError, order.add_position_from_folder("A3", dir() / "none"));
    }

    void prices_come_from_the_canvas_list()
    {
        CanvasOrder order;
        order.add_position("A4", make_files(dir() / "a", 3));
        order.add_position("A2", make_files(dir() / "b", 1));
        // A missing list is not an error: the prices are 0 and the order can still be built.
        QCOMPARE(order.total_price(), 0); // no list loaded
        QCOMPARE(order.to_manifest()["items"][0]["unit_price"].get<int>(), 0);
        // The list arrives after the positions were added, yet the next manifest uses it. Prices
        // are looked up on demand and not stored in the position.
        use_canvas_prices({{"A4", 300}}); // A2 missing from the list
        const core::Json manifest = order.to_manifest();
        QCOMPARE(manifest["items"][0].dump(), std::string(R"({"type":"canvas","folder_name":"canvas_001",)"
                                                          R"("format":"A4","quantity":3,"unit_price":300,)"
                                                          R"("total_price":900})"));
        // A format missing from the list is priced at 0 and its item stays in the manifest, so the
        // total is just the 3 * 300 of A4.
        QCOMPARE(manifest["items"][1]["total_price"].get<int>(), 0);
        QCOMPARE(manifest["price_total"].get<int>(), 900);
    }

    // Restored positions go in unchecked: over the limit nothing more is
    // taken, and a count of 0 still is a position.
    void restored_positions_are_taken_as_they_are()
    {
        CanvasOrder order;
        // Pushing into the vector bypasses add_position, so 101 canvases get in with no check.
        order.positions.push_back({"A4", dir(), 101});
        order.positions.push_back({"A3", dir(), 0});
        QVERIFY(order.exceeds_limit());
        QCOMPARE(order.size(), std::size_t(2));
        // The total is already over 100, so even one more canvas is refused, although A5 would be
        // a new position.
        QVERIFY_THROWS_EXCEPTION(OverflowError, order.add_position("A5", make_files(dir() / "c", 1)));
        order.clear();
        QVERIFY(order.is_empty());
    }
};

// Runs the slots without a display; the moc include belongs to the Q_OBJECT class defined above.
QTEST_GUILESS_MAIN(TestCanvasOrder)
#include "test_canvas_order.moc"
