/*
 * Checks that a draft canvas order survives being saved and loaded, that saving refuses bad
 * orders, and that loading tolerates damaged text. Each test works in a fresh temporary home, so
 * the draft's path starts out empty. The tests use the public save, load and clear calls, and also
 * read, write or block the file at _session_path directly, together with the ".tmp" name beside
 * it. Loaded orders are turned into strings by summary, so one comparison covers format, folder,
 * count and sequence, and a mismatch prints readable text.
 */
#include <QtTest>

#include <filesystem>
#include <memory>

#include "core/canvas_session.h"
#include "temp_home.h"
#include "test_files.h"

namespace fs = std::filesystem;
namespace cs = core::canvas_session;
using core::canvas_order::CanvasOrder;

class TestCanvasSession : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> _home;

    // "format/folder/count" of each restored position.
    static QStringList summary(const CanvasOrder& order)
    {
        // The folder keeps its own leading slash, so format "A4", folder "/a" and count 2 give
        // "A4//a/2" with two slashes.
        QStringList out;
        for (const auto& p : order.positions)
            out << QString::fromStdString(p.format + "/" + p.folder.string() + "/" + std::to_string(p.photo_count));
        return out;
    }

private Q_SLOTS:
    // Qt Test calls init and cleanup around each test function, and around each row of a
    // data-driven one, so no draft leaks from one row into the next.
    void init() { _home = std::make_unique<TempHome>(); }
    void cleanup() { _home.reset(); }

    // Written as the stored form, Cyrillic kept, through a temporary file
    // (none left), the data folder made on the way; read back the same.
    void a_draft_is_written_and_read_back()
    {
        // Must hold before the save, or the test could not show that the save makes the folder
        // itself.
        QVERIFY(!fs::exists(TempHome::data_dir()));
        CanvasOrder order;
        order.positions.push_back({"A4", "/фото/Лето", 3});
        QVERIFY(cs::save_canvas_order(order));
        QCOMPARE(test_files::text_of(cs::_session_path()),
                 std::string("{\n  \"positions\": [\n    {\n      \"format\": \"A4\",\n"
                             "      \"folder\": \"/фото/Лето\",\n      \"photo_count\": 3\n    }\n  ]\n}"));
        QVERIFY(!fs::exists(cs::_session_path().string() + ".tmp"));
        QCOMPARE(summary(cs::load_canvas_order()), QStringList{"A4//фото/Лето/3"});

        // A null order is refused with false, and the load after it shows that the refusal did not
        // touch the stored draft.
        QVERIFY(!cs::save_canvas_order(nullptr));
        QCOMPARE(summary(cs::load_canvas_order()), QStringList{"A4//фото/Лето/3"});
        QVERIFY(cs::clear_canvas_order());
        // The second clear finds no draft and still has to report success.
        QVERIFY(cs::clear_canvas_order());
        QVERIFY(cs::load_canvas_order().is_empty());
    }

    // A failed write leaves the previous draft whole.
    void a_failed_write_keeps_the_old_draft()
    {
        CanvasOrder order;
        order.positions.push_back({"A5", "/a", 1});
        QVERIFY(cs::save_canvas_order(order));
        fs::create_directories(cs::_session_path().string() + ".tmp"); // the temporary file cannot be made
        // The second position exists only in memory, so loading back "A5//a/1" alone proves that
        // nothing of the new order reached the draft.
        order.positions.push_back({"A3", "/b", 2});
        QVERIFY(!cs::save_canvas_order(order));
        QCOMPARE(summary(cs::load_canvas_order()), QStringList{"A5//a/1"});
        // Text that is not UTF-8 is refused too, never stored altered.
        fs::remove(cs::_session_path().string() + ".tmp");
        // The folder blocking the temporary name is gone by now, so the refusal can only come from
        // the byte 0xFF, which no valid UTF-8 text contains.
        order.positions[0].folder = fs::path("/bad\xff");
        QVERIFY(!cs::save_canvas_order(order));
        QCOMPARE(summary(cs::load_canvas_order()), QStringList{"A5//a/1"});
    }

    // Lenient reading: odd shapes give the empty order or drop the entry.
    void odd_drafts_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("expected");
        const QStringList none;
        QTest::newRow("brace only") << QByteArray("{") << none;
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"positions\": []}") << none;
        QTest::newRow("no positions") << QByteArray("{\"other\": 1}") << none;
        QTest::newRow("top-level list") << QByteArray("[1, 2]") << none;
        QTest::newRow("positions not a list") << QByteArray("{\"positions\": {\"format\": \"A4\"}}") << none;
        QTest::newRow("not UTF-8") << QByteArray("{\"positions\": [{\"format\": \"A4\", \"folder\": \"\xff\"}]}")
                                   << none;
        // Of the nine entries only the first survives. The others lack a format, are no object,
        // have a folder that is no text, a format that looks like a path, or a count that is a
        // word, null, a list or true.
        QTest::newRow("bad entries skipped alone")
            << QByteArray(R"({"positions": [{"format": "A4", "folder": "/a", "photo_count": 2},
                                            {"folder": "/b", "photo_count": 1},
                                            {"format": "A3", "folder": "/c", "photo_count": "много"},
                                            7, {"format": "A2", "folder": 5},
                                            {"format": "../x", "folder": "/d"},
                                            {"format": "A5", "folder": "/e", "photo_count": null},
                                            {"format": "A5", "folder": "/f", "photo_count": [1]},
                                            {"format": "A5", "folder": "/g", "photo_count": true}]})")
            << QStringList{"A4//a/2"};
        // 3.9 is cut to 3 and the text " 12 " is read as 12, while the entry without a count is
        // dropped. The kept counts make 3 + 12 = 15, and 15 + 99 = 114 would pass the limit of
        // 100, so "/d" goes too.
        QTest::newRow("counts") << QByteArray(R"({"positions": [{"format": "A4", "folder": "/a"},
                                            {"format": "A4", "folder": "/b", "photo_count": 3.9},
                                            {"format": "A4", "folder": "/c", "photo_count": " 12 "},
                                            {"format": "A4", "folder": "/d", "photo_count": 99}]})")
                                << QStringList{"A4//b/3", "A4//c/12"};
        // Held to the tab's own limits: 1 and more per position, 100 in all.
        QTest::newRow("counts out of the limits")
            << QByteArray(R"({"positions": [{"format": "A4", "folder": "/a", "photo_count": -5},
                                            {"format": "A4", "folder": "/b", "photo_count": 0},
                                            {"format": "A3", "folder": "/c", "photo_count": 9223372036854775807},
                                            {"format": "A3", "folder": "/d", "photo_count": 60},
                                            {"format": "A2", "folder": "/e", "photo_count": 41},
                                            {"format": "A5", "folder": "/f", "photo_count": 40}]})")
            << QStringList{"A3//d/60", "A5//f/40"};
    }
    // In the last row 60 is kept, 41 is skipped because 60 + 41 = 101, and 40 still fits because
    // 60 + 40 = 100. An entry that is too large therefore does not end the reading of those after
    // it.
    void odd_drafts()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, expected);
        // The row's bytes go straight to the draft's path, past save_canvas_order, because these
        // shapes are not what a save writes.
        test_files::put(cs::_session_path(), std::string_view(text.constData(), text.size()));
        QCOMPARE(summary(cs::load_canvas_order()), expected);
    }
};

QTEST_GUILESS_MAIN(TestCanvasSession)
#include "test_canvas_session.moc"
