/*
 * Checks how a photo order draft is saved, loaded and cleared on disk. Each test gets a temporary
 * home folder from init(), puts photos and sometimes a hand-written draft into it, calls the
 * session functions and then inspects the file or the loaded order. Loading is forgiving: an
 * unusable document gives the default order, and unusable positions are dropped one by one. Saving
 * and clearing report failure through their result and must leave what stood at the draft's path
 * in place.
 */
#include <QtTest>

#include "core/file_ops.h"
#include "core/photo_session.h"
#include "temp_home.h"

namespace fs = std::filesystem;
namespace ps = core::photo_session;
using core::photo_order::PhotoOrder;
using core::photo_order::PhotoPosition;

class TestPhotoSession final : public QObject {
    Q_OBJECT

private:
    // The path helpers below read through this pointer, so they may be called only between init()
    // and cleanup().
    std::unique_ptr<TempHome> _home;
    fs::path home() const { return _home->path(); }
    fs::path data() const { return home() / ".config" / "Lumivast"; }
    fs::path draft() const { return data() / "photo_order.json"; }
    // Creates a real file, because loading drops paths that are not existing files. The relative
    // path serves as its content.
    fs::path photo(const std::string& rel)
    {
        fs::path p = home() / "photos" / rel;
        fs::create_directories(p.parent_path());
        core::files::write_file_in_place(p, rel);
        return p;
    }
    // Bypasses save_photo_order() so that a test can store text it would not write itself. The
    // folder has to be made first, since a fresh home has none.
    void write_draft(const std::string& text)
    {
        fs::create_directories(data());
        core::files::write_file_in_place(draft(), text);
    }
    // A failed check returns from this helper only, not from the calling test, so call it as the
    // last step.
    static void verify_default(const PhotoOrder& order)
    {
        QVERIFY(order.positions.empty());
        QVERIFY(!order.paper_type);
        QCOMPARE(order.material, "none");
    }

private Q_SLOTS:
    void init() { _home = std::make_unique<TempHome>(); }
    void cleanup() { _home.reset(); }

    void saved_text_is_byte_exact_and_loads_back()
    {
        fs::path a = photo("Класс 1/а.jpg"), b = photo("b.JPG"), c = photo("c.jpeg");
        PhotoOrder order;
        order.material = "foam";
        PhotoPosition& first = order.add_position("10x15", {a, b});
        // The counts are set in reverse order, yet the expected text lists the Cyrillic name
        // first, as "files" does. It is not byte order either: "b" sorts before the first byte of
        // a Cyrillic letter.
        first.set_quantity(b, 3);
        first.set_quantity(a, 2);
        order.add_position("20x30", {c});
        // Added directly with no files, to show that such a position is written but does not come
        // back on loading.
        order.positions.push_back({"15x20", {}, 0, {}});
        QVERIFY(ps::save_photo_order(order));

        const std::string h = home().string();
        // Fixes the stored format: two-space indent, non-ASCII names left unescaped, no newline at
        // the end. The photo count is not written, and c.jpeg gets 1 although no quantity was set
        // for it.
        const std::string expected = "{\n"
                                     "  \"paper_type\": null,\n"
                                     "  \"material\": \"foam\",\n"
                                     "  \"positions\": [\n"
                                     "    {\n"
                                     "      \"format\": \"10x15\",\n"
                                     "      \"files\": [\n"
                                     "        \"" +
                                     h +
                                     "/photos/Класс 1/а.jpg\",\n"
                                     "        \"" +
                                     h +
                                     "/photos/b.JPG\"\n"
                                     "      ],\n"
                                     "      \"quantities\": {\n"
                                     "        \"" +
                                     h +
                                     "/photos/Класс 1/а.jpg\": 2,\n"
                                     "        \"" +
                                     h +
                                     "/photos/b.JPG\": 3\n"
                                     "      }\n"
                                     "    },\n"
                                     "    {\n"
                                     "      \"format\": \"20x30\",\n"
                                     "      \"files\": [\n"
                                     "        \"" +
                                     h +
                                     "/photos/c.jpeg\"\n"
                                     "      ],\n"
                                     "      \"quantities\": {\n"
                                     "        \"" +
                                     h +
                                     "/photos/c.jpeg\": 1\n"
                                     "      }\n"
                                     "    },\n"
                                     "    {\n"
                                     "      \"format\": \"15x20\",\n"
                                     "      \"files\": [],\n"
                                     "      \"quantities\": {}\n"
                                     "    }\n"
                                     "  ]\n"
                                     "}";
        QCOMPARE(*core::files::read_file(draft()), expected);

        PhotoOrder loaded = ps::load_photo_order();
        QVERIFY(!loaded.paper_type);
        QCOMPARE(loaded.material, "foam");
        QCOMPARE(loaded.size(), 2u); // the position without files is dropped
        for (std::size_t i = 0; i < 2; ++i) {
            QCOMPARE(loaded.positions[i].format, order.positions[i].format);
            QCOMPARE(loaded.positions[i].files, order.positions[i].files);
            QVERIFY(loaded.positions[i].quantities == order.positions[i].quantities);
            // The count is not in the file, so loading has to work it out from the files: 2 for
            // the first position, 1 for the second.
            QCOMPARE(loaded.positions[i].photo_count, static_cast<std::int64_t>(loaded.positions[i].files.size()));
        }
    }

    void paper_and_empty_order_round_trip()
    {
        PhotoOrder order;
        order.paper_type = "fuji_lustre";
        // Passes a pointer where the other tests pass the order itself; both forms must save.
        QVERIFY(ps::save_photo_order(&order));
        QCOMPARE(*core::files::read_file(draft()),
                 "{\n  \"paper_type\": \"fuji_lustre\",\n  \"material\": \"none\",\n  \"positions\": []\n}");
        PhotoOrder loaded = ps::load_photo_order();
        QCOMPARE(loaded.paper_type.value_or(""), "fuji_lustre");
        QVERIFY(loaded.positions.empty());
    }

    void broken_draft_gives_default_order_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("no draft") << QByteArray("-");
        QTest::newRow("empty file") << QByteArray("");
        QTest::newRow("not json") << QByteArray("{\"positions\": [");
        QTest::newRow("not utf-8") << QByteArray("{\"material\": \"\xff\"}");
        // The JSON after the mark is valid and names foam, but the default material is expected,
        // so the mark makes the whole document unusable.
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"material\": \"foam\"}");
        QTest::newRow("empty object") << QByteArray("{}");
        QTest::newRow("array at the top") << QByteArray("[{\"format\": \"10x15\"}]");
        QTest::newRow("null at the top") << QByteArray("null");
        QTest::newRow("positions not an array") << QByteArray("{\"positions\": {\"format\": \"10x15\"}}");
        QTest::newRow("null members") << QByteArray("{\"paper_type\": null, \"material\": null, \"positions\": null}");
        // Members of the wrong kind are treated like absent ones, each falling back to its
        // default.
        QTest::newRow("members of other kinds")
            << QByteArray("{\"paper_type\": 5, \"material\": [], \"positions\": 1}");
        QTest::newRow("folder in the way") << QByteArray("dir");
    }
    void broken_draft_gives_default_order()
    {
        QFETCH(QByteArray, content);
        // "dir" and "-" are markers rather than content: the first puts a folder at the draft's
        // path, the second leaves the path empty.
        if (content == "dir")
            fs::create_directories(draft());
        else if (content != "-")
            write_draft(content.toStdString());
        verify_default(ps::load_photo_order());
    }

    void elements_are_read_one_by_one()
    {
        fs::path a = photo("a.jpg"), b = photo("b.jpg"), gone = home() / "photos" / "gone.jpg";
        // A folder with a photo's name: it exists, but must be dropped from the files because it
        // is not a regular file.
        fs::create_directories(home() / "photos" / "dir.jpg");
        // Of the eleven elements the first eight are dropped and the last three remain. A non-text
        // entry such as 7 in "files" costs the whole position, even beside a good path. A missing
        // file costs only itself, unless no file is left.
        core::Json doc = {
            {"paper_type", "fuji_glossy"},
            {"positions",
             core::Json::array({
                 {{"folder", "/old/layout"}, {"photo_count", 12}, {"format", "10x15"}},
                 {{"files", {a.string()}}},
                 {{"format", "10x15"}, {"files", {gone.string()}}},
                 {{"format", "../../orders"}, {"files", {a.string()}}},
                 {{"format", 15}, {"files", {a.string()}}},
                 {{"format", "20x30"}, {"files", true}},
                 {{"format", "20x30"}, {"files", {a.string(), 7}}},
                 "not an object",
                 {{"format", "10x15"},
                  {"files",
                   {a.string(), gone.string(), (home() / "photos" / "dir.jpg").string(), b.string(), a.string()}},
                  {"quantities", {{gone.string(), 9}, {b.string(), 4}}}},
                 {{"format", "10x15"}, {"files", {b.string()}}, {"quantities", core::Json::array({1, 2})}},
                 {{"format", "9x13"}, {"files", {a.string()}}},
             })},
        };
        write_draft(core::dump_stored(doc));
        PhotoOrder order = ps::load_photo_order();
        QCOMPARE(order.paper_type.value_or(""), "fuji_glossy");
        QCOMPARE(order.material, "none");
        QCOMPARE(order.size(), 3u);
        // From a, gone, dir, b, a the missing file and the folder fall out. The repeated a stays,
        // so the photo count is 3 and not 2.
        QCOMPARE(order.positions[0].files, (std::vector<fs::path>{a, b, a}));
        QCOMPARE(order.positions[0].photo_count, 3);
        QCOMPARE(order.positions[0].quantity_of(b), 4);
        QCOMPARE(order.positions[0].quantities.size(), 1u); // the deleted file's copies are dropped
        QCOMPARE(order.positions[1].format, "10x15");       // same format: a position of its own
        // "quantities" was an array here. It is ignored without losing the position, and the copy
        // count falls back to 1.
        QCOMPARE(order.positions[1].quantity_of(b), 1);
        QCOMPARE(order.positions[2].format, "9x13");
    }

    void copy_counts_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("copies");
        // Tells whether the entry stays in the quantities map. Both a stored 1 and an absent entry
        // read as 1 through quantity_of(), so the number alone cannot tell them apart.
        QTest::addColumn<bool>("stored");
        QTest::newRow("text 3") << QByteArray("\"3\"") << 3 << true;
        // The fraction is cut off, not rounded: 2.7 gives 2.
        QTest::newRow("2.7") << QByteArray("2.7") << 2 << true;
        // Numbers outside the range are moved to its nearest end and kept: 0 becomes 1, and 5000
        // becomes 999.
        QTest::newRow("0") << QByteArray("0") << 1 << true;
        QTest::newRow("5000") << QByteArray("5000") << 999 << true;
        QTest::newRow("true") << QByteArray("true") << 1 << true;
        // Values that give no number are left out of the map, and the lookup then answers 1.
        QTest::newRow("letters") << QByteArray("\"abc\"") << 1 << false;
        QTest::newRow("null") << QByteArray("null") << 1 << false;
        QTest::newRow("object") << QByteArray("{}") << 1 << false;
    }
    void copy_counts()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, copies);
        QFETCH(bool, stored);
        fs::path a = photo("a.jpg");
        // Built as text so that a row can supply any JSON value. The path goes in unescaped, which
        // works only while it contains no quote or backslash.
        write_draft("{\"positions\": [{\"format\": \"10x15\", \"files\": [\"" + a.string() +
                    "\"], \"quantities\": {\"" + a.string() + "\": " + value.toStdString() + "}}]}");
        PhotoOrder order = ps::load_photo_order();
        QCOMPARE(order.size(), 1u);
        QCOMPARE(order.positions[0].quantity_of(a), copies);
        QCOMPARE(order.positions[0].quantities.size(), stored ? 1u : 0u);
    }

    void save_failures()
    {
        QVERIFY(!ps::save_photo_order(nullptr));
        // A null order is refused before anything is created on disk.
        QVERIFY(!fs::exists(data()));
        PhotoOrder order;
        QVERIFY(ps::save_photo_order(order)); // creates the data folder
        QVERIFY(fs::is_regular_file(draft()));
        fs::remove(draft());
        // A folder at the draft's path cannot be replaced by a file, so the save must fail and
        // leave the folder there.
        fs::create_directory(draft());
        QVERIFY(!ps::save_photo_order(order));
        QVERIFY(fs::is_directory(draft()));
    }

    // The draft is replaced whole through a temporary file and a rename, so
    // a write cut short never leaves it empty: the old file (here a second
    // name of it) is never written into, and a failed write keeps it.
    void the_draft_is_replaced_never_rewritten()
    {
        PhotoOrder order;
        QVERIFY(ps::save_photo_order(order));
        const std::string first = core::files::read_file(draft()).value_or("<missing>");
        const fs::path other_name = data() / "kept.json";
        // Both names now refer to the same file data. Writing into the draft in place would change
        // kept.json too, while a rename gives the draft's name to a new file and leaves the old
        // data alone.
        fs::create_hard_link(draft(), other_name);
        // An empty position is enough to make the new text differ from the first one.
        order.positions.emplace_back();
        QVERIFY(ps::save_photo_order(order));
        QCOMPARE(core::files::read_file(other_name).value_or("<missing>"), first);
        QVERIFY(core::files::read_file(draft()).value_or("<missing>") != first);

        const std::string second = core::files::read_file(draft()).value_or("<missing>");
        // A folder under the temporary file's name makes the write fail before the rename can
        // happen.
        fs::create_directory(data() / "photo_order.json.tmp");
        // Changes the order again; otherwise a draft overwritten despite the failure would look
        // the same as the kept one.
        order.positions.emplace_back();
        QVERIFY(!ps::save_photo_order(order));
        QCOMPARE(core::files::read_file(draft()).value_or("<missing>"), second);
    }

    void clear()
    {
        QVERIFY(ps::clear_photo_order());
        // Clearing with no draft present is a success, may be repeated, and does not create the
        // data folder.
        QVERIFY(ps::clear_photo_order());
        QVERIFY(!fs::exists(data()));
        write_draft("{}");
        QVERIFY(ps::clear_photo_order());
        QVERIFY(!fs::exists(draft()));
        fs::create_directories(draft());
        // The folder is empty, so a plain filesystem remove would delete it; clearing must refuse
        // it instead.
        QVERIFY(!ps::clear_photo_order());
        QVERIFY(fs::is_directory(draft()));
        // A link is removed as the link.
        fs::remove(draft());
        fs::path keep = photo("keep.jpg");
        fs::create_symlink(keep, draft());
        QVERIFY(ps::clear_photo_order());
        // Clearing through the link must not reach the photo it points to.
        QVERIFY(fs::exists(keep));
    }
};

QTEST_GUILESS_MAIN(TestPhotoSession)
#include "test_photo_session.moc"
