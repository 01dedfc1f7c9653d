/*
 * Checks the list model behind the photo view and the functions that build its tiles. The builders
 * turn a folder or a file list into TileItem lists, flat in natural order or grouped by book with
 * fillers and separators; the model then serves such a list through roles and patches single rows.
 * Model tests use a fixed seven-row sample, while builder tests create real files in a temporary
 * folder. Most layouts are compared as one line of text made by describe().
 */
#include <QtTest>
#include <QStandardItemModel>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "core/renamer.h"
#include "core/text_convert.h"
#include "ui/photo_model.h"

using namespace ui;
namespace fs = std::filesystem;

using core::to_fs_path;

namespace {

// Creates the file with one byte, or overwrites it. The parent folder must exist already: a failed
// open is not reported here and would show up only as a missing tile.
void touch(const fs::path& path)
{
    std::ofstream(path) << "x";
}

QString file_name(const QString& path)
{
    return QString::fromStdString(to_fs_path(path).filename().string());
}

// A compact picture of a tile list: file names ("*" marks a cover, "~" a
// renamed flat tile), "." for a placeholder, "|" for a separator.
QString describe(const QList<TileItem>& items)
{
    QStringList out;
    for (const TileItem& item : items) {
        // An item without a kind yields an empty string here and ends up as a bare "?", so an
        // unexpected tile shows in the comparison instead of vanishing.
        const QString kind = item.kind.value_or(QString());
        if (kind == "placeholder") {
            out << ".";
        } else if (kind == "separator") {
            out << "|";
        } else if (kind == "file") {
            QString token = item.name.value_or(QString());
            if (item.is_cover.value_or(false))
                token += "*";
            // Book tiles are marked renamed as a matter of course, so the badge is printed only
            // for tiles without a book number. A flat renamed tile reads "001-00.jpg~", while the
            // same name inside a book has no "~".
            if (item.is_renamed.value_or(false) && !item.book)
                token += "~";
            out << token;
        } else {
            out << "?" + kind;
        }
    }
    return out.join(' ');
}

} // namespace

// Qt Test runs the private slots as tests and pairs each one with the slot of the same name ending
// in _data, which supplies its rows.
class TestPhotoModel final : public QObject {
    Q_OBJECT

    QTemporaryDir* _dir = nullptr;
    // Usable only between init() and cleanup(), while the temporary folder exists.
    fs::path root() const { return to_fs_path(_dir->path()); }

    // file full, file bare, separator, header, placeholder, no kind, odd kind
    static QList<TileItem> sample_items()
    {
        // The data and patch tests address these rows by number, so the order and the count of
        // seven are part of their expectations. Row 0 has its fields set, while row 1 has a kind
        // and nothing else, to show the defaults.
        TileItem full = TileItem::file("/p/001-00.jpg", "001-00.jpg", true);
        full.book = 1;
        full.is_cover = true;
        full.icon = QIcon(QPixmap(4, 4));
        TileItem bare;
        bare.kind = "file";
        TileItem no_kind;
        TileItem odd;
        odd.kind = "banner";
        odd.name = "n";
        return {full, bare, TileItem::separator(), TileItem::header("Книга 1"), TileItem::placeholder(), no_kind, odd};
    }

private Q_SLOTS:
    // Runs before each test and before each data row, so files made for one row never reach the
    // next.
    void init() { _dir = new QTemporaryDir; }
    void cleanup()
    {
        // Deleting the QTemporaryDir also removes the folder with its contents. The pointer is
        // owned by this class and is replaced in the next init().
        delete _dir;
        _dir = nullptr;
    }

    void columns_for_width_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("columns");
        QTest::newRow("0") << 0 << 3;
        QTest::newRow("negative") << -50 << 3;
        // Each limit belongs to the wider layout: 1279 still gives 3 columns and 1280 gives 5. The
        // rows test both sides of 1280, 1600 and 2000, and zero or negative widths fall into the
        // narrowest case.
        QTest::newRow("1279") << 1279 << 3;
        QTest::newRow("1280") << 1280 << 5;
        QTest::newRow("1599") << 1599 << 5;
        QTest::newRow("1600") << 1600 << 7;
        QTest::newRow("1999") << 1999 << 7;
        QTest::newRow("2000") << 2000 << 9;
        QTest::newRow("5000") << 5000 << 9;
    }
    void columns_for_width()
    {
        QFETCH(int, width);
        QFETCH(int, columns);
        QCOMPARE(photo_model::columns_for_width(width), columns);
    }

    void fresh_model_and_view_settings()
    {
        PhotoModel model;
        QCOMPARE(model.get_mode(), QString("flat"));
        // The starting values are independent of each other: a width of 1400 would give 5 columns
        // through columns_for_width(), but a fresh model has 7.
        QCOMPARE(model.columns(), 7);
        QCOMPARE(model.viewport_width(), 1400);
        QVERIFY(model.items().isEmpty());
        QCOMPARE(model.rowCount(), 0);

        model.set_mode("grouped");
        QCOMPARE(model.get_mode(), QString("grouped"));
        // The mode is stored as given, without a check against known names.
        model.set_mode("whatever");
        QCOMPARE(model.get_mode(), QString("whatever"));
        // Column counts below 1 are raised to 1.
        model.set_columns(0);
        QCOMPARE(model.columns(), 1);
        model.set_columns(-3);
        QCOMPARE(model.columns(), 1);
        model.set_columns(4);
        QCOMPARE(model.columns(), 4);
    }

    void data_by_kind_and_role_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("role");
        QTest::addColumn<QVariant>("expected");
        // An invalid QVariant means the model has no answer for that role, which is different from
        // a valid but empty value.
        const QVariant none;
        const QVariant tile = QSize(180, 210);
        // row 0 full file, 1 bare file, 2 separator, 3 header, 4 placeholder, 5 no kind, 6 odd kind
        QTest::newRow("file kind") << 0 << int(ROLE_KIND) << QVariant("file");
        QTest::newRow("file name") << 0 << int(ROLE_NAME) << QVariant("001-00.jpg");
        QTest::newRow("file display") << 0 << int(Qt::DisplayRole) << QVariant("001-00.jpg");
        QTest::newRow("file path") << 0 << int(ROLE_PATH) << QVariant("/p/001-00.jpg");
        QTest::newRow("file renamed") << 0 << int(ROLE_IS_RENAMED) << QVariant(true);
        QTest::newRow("file book") << 0 << int(ROLE_BOOK) << QVariant(1);
        QTest::newRow("file cover") << 0 << int(ROLE_IS_COVER) << QVariant(true);
        QTest::newRow("file size") << 0 << int(Qt::SizeHintRole) << tile;
        QTest::newRow("file width") << 0 << int(ROLE_WIDTH) << none;
        QTest::newRow("file header text") << 0 << int(ROLE_HEADER_TEXT) << none;
        QTest::newRow("file tooltip") << 0 << int(Qt::ToolTipRole) << none;
        // A file without a name still answers with a valid empty string, and the two flags answer
        // false. Path, book and icon have no such default and stay invalid.
        QTest::newRow("bare file name") << 1 << int(ROLE_NAME) << QVariant(QString());
        QTest::newRow("bare file display") << 1 << int(Qt::DisplayRole) << QVariant(QString());
        QTest::newRow("bare file renamed") << 1 << int(ROLE_IS_RENAMED) << QVariant(false);
        QTest::newRow("bare file cover") << 1 << int(ROLE_IS_COVER) << QVariant(false);
        QTest::newRow("bare file path") << 1 << int(ROLE_PATH) << none;
        QTest::newRow("bare file book") << 1 << int(ROLE_BOOK) << none;
        QTest::newRow("bare file icon") << 1 << int(ROLE_ICON) << none;
        QTest::newRow("separator kind") << 2 << int(ROLE_KIND) << QVariant("separator");
        // Separators and headers span the viewport, so their width is the model's default of 1400.
        // Their heights are fixed at 3 and 40, while other kinds get the tile size.
        QTest::newRow("separator width") << 2 << int(ROLE_WIDTH) << QVariant(1400);
        QTest::newRow("separator size") << 2 << int(Qt::SizeHintRole) << QVariant(QSize(1400, 3));
        QTest::newRow("separator name") << 2 << int(ROLE_NAME) << none;
        QTest::newRow("separator renamed") << 2 << int(ROLE_IS_RENAMED) << none;
        QTest::newRow("header text") << 3 << int(ROLE_HEADER_TEXT) << QVariant("Книга 1");
        QTest::newRow("header width") << 3 << int(ROLE_WIDTH) << QVariant(1400);
        QTest::newRow("header size") << 3 << int(Qt::SizeHintRole) << QVariant(QSize(1400, 40));
        QTest::newRow("header display") << 3 << int(Qt::DisplayRole) << none;
        QTest::newRow("placeholder kind") << 4 << int(ROLE_KIND) << QVariant("placeholder");
        QTest::newRow("placeholder size") << 4 << int(Qt::SizeHintRole) << tile;
        QTest::newRow("placeholder width") << 4 << int(ROLE_WIDTH) << none;
        QTest::newRow("placeholder cover") << 4 << int(ROLE_IS_COVER) << none;
        // An item without a kind, or with an unknown one, still gets the tile size, so the view
        // can lay it out. Its other fields are not served: the odd item has a name, but the name
        // role stays empty.
        QTest::newRow("no kind kind") << 5 << int(ROLE_KIND) << none;
        QTest::newRow("no kind size") << 5 << int(Qt::SizeHintRole) << tile;
        QTest::newRow("odd kind kind") << 6 << int(ROLE_KIND) << QVariant("banner");
        QTest::newRow("odd kind name") << 6 << int(ROLE_NAME) << none;
        QTest::newRow("odd kind size") << 6 << int(Qt::SizeHintRole) << tile;
    }
    void data_by_kind_and_role()
    {
        QFETCH(int, row);
        QFETCH(int, role);
        QFETCH(QVariant, expected);
        PhotoModel model;
        model.set_items(sample_items());
        const QVariant got = model.data(model.index(row), role);
        QCOMPARE(got.isValid(), expected.isValid());
        if (expected.isValid()) {
            // QVariant compares numbers of different types by value, so the type is checked on its
            // own. Otherwise a double 1400 would pass for an int.
            QCOMPARE(got.typeId(), expected.typeId());
            QCOMPARE(got, expected);
        }
    }

    void icon_role_carries_the_thumbnail()
    {
        PhotoModel model;
        const QList<TileItem> items = sample_items();
        model.set_items(items);
        const QVariant icon = model.data(model.index(0), ROLE_ICON);
        QCOMPARE(icon.typeId(), QMetaType::QIcon);
        // QIcon has no equality operator. Copies share a cache key, so equal keys show that the
        // model handed back the same icon.
        QCOMPARE(icon.value<QIcon>().cacheKey(), items[0].icon->cacheKey());
    }

    void out_of_range_and_child_rows()
    {
        PhotoModel model;
        model.set_items(sample_items());
        // The list is flat: a real row used as parent has no children, and only the root reports
        // the seven rows.
        QCOMPARE(model.rowCount(model.index(0)), 0);
        QCOMPARE(model.rowCount(), 7);
        QVERIFY(!model.data(QModelIndex(), ROLE_KIND).isValid());
        QVERIFY(!model.data(model.index(-1), ROLE_KIND).isValid());
        // A valid index whose row lies past the end (from a longer model).
        QStandardItemModel longer(10, 1);
        // Row 7 is the first one past the seven items and must give nothing, while row 6 is the
        // last and must answer. The index comes from another model, so the row has to be checked
        // against the item list itself.
        QVERIFY(!model.data(longer.index(7, 0), Qt::SizeHintRole).isValid());
        QVERIFY(model.data(longer.index(6, 0), Qt::SizeHintRole).isValid());
        // Qt's default flags for every row, filler rows included.
        QCOMPARE(model.flags(model.index(4)), Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren);
    }

    // These setters emit no model signal, although the sizes read from the model change at once. A
    // view is therefore not told by the model, and the code that changes the width has to trigger
    // the new layout.
    void viewport_width_follows_unannounced()
    {
        PhotoModel model;
        model.set_items(sample_items());
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        QSignalSpy layout(&model, &QAbstractItemModel::layoutChanged);
        model.set_viewport_width(900);
        model.set_columns(3);
        model.set_mode("grouped");
        QCOMPARE(model.data(model.index(2), Qt::SizeHintRole).toSize(), QSize(900, 3));
        QCOMPARE(model.data(model.index(3), ROLE_WIDTH).toInt(), 900);
        // Signal counts cannot be negative, so a sum of zero proves that none of the three was
        // emitted.
        QCOMPARE(changed.count() + reset.count() + layout.count(), 0);
    }

    void set_items_is_one_reset()
    {
        PhotoModel model;
        // The first fill happens before the spies are attached, so they see only the change from
        // seven rows to none.
        model.set_items(sample_items());
        QSignalSpy about(&model, &QAbstractItemModel::modelAboutToBeReset);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        // Replacing the list is announced as one reset, not as removed and inserted rows. Indexes
        // taken before it are no longer valid afterwards.
        model.set_items({});
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(about.count(), 1);
        QCOMPARE(reset.count(), 1);
        QCOMPARE(inserted.count() + removed.count(), 0);
    }

    void row_patches_announce_exact_roles_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<int>("row");
        QTest::addColumn<QList<int>>("roles"); // empty: no signal, no change
        // The role lists are compared in order, so they fix the sequence of roles as well as their
        // set. Row 1 is the bare file, which has no icon, name or path before the patch.
        QTest::newRow("icon on file") << "icon" << 1 << QList<int>{ROLE_ICON};
        QTest::newRow("rename file") << "mark" << 1 << QList<int>{ROLE_NAME, ROLE_PATH, ROLE_IS_RENAMED};
        QTest::newRow("unmark file") << "unmark" << 0 << QList<int>{ROLE_IS_RENAMED};
        QTest::newRow("icon row -1") << "icon" << -1 << QList<int>{};
        // Seven equals the row count, so it is the first invalid row. A bad row is ignored without
        // a signal, just like a row that is not a file.
        QTest::newRow("icon row = count") << "icon" << 7 << QList<int>{};
        QTest::newRow("icon on placeholder") << "icon" << 4 << QList<int>{};
        QTest::newRow("rename separator") << "mark" << 2 << QList<int>{};
        QTest::newRow("rename row -1") << "mark" << -1 << QList<int>{};
        QTest::newRow("unmark header") << "unmark" << 3 << QList<int>{};
        QTest::newRow("unmark no kind") << "unmark" << 5 << QList<int>{};
        QTest::newRow("unmark odd kind") << "unmark" << 6 << QList<int>{};
    }
    void row_patches_announce_exact_roles()
    {
        QFETCH(QString, op);
        QFETCH(int, row);
        QFETCH(QList<int>, roles);
        PhotoModel model;
        model.set_items(sample_items());
        // QList shares its data until one side changes, so this copy keeps the old state even
        // after the model patches its own list.
        const QList<TileItem> before = model.items();
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        const QIcon icon(QPixmap(2, 2));
        if (op == "icon")
            model.update_icon(row, icon);
        else if (op == "mark")
            model.mark_renamed(row, "002-03.jpg", "/w/002-03.jpg");
        else
            model.unmark_renamed(row);

        // A refused patch must be silent and must leave the items as they were. Both parts matter:
        // a change without a signal would leave the view showing old data.
        if (roles.isEmpty()) {
            QCOMPARE(changed.count(), 0);
            for (int i = 0; i < before.size(); ++i) {
                QCOMPARE(model.items()[i].name, before[i].name);
                QCOMPARE(model.items()[i].is_renamed, before[i].is_renamed);
                QCOMPARE(model.items()[i].icon.has_value(), before[i].icon.has_value());
            }
            return;
        }
        QCOMPARE(changed.count(), 1);
        const QModelIndex top = changed[0][0].value<QModelIndex>();
        const QModelIndex bottom = changed[0][1].value<QModelIndex>();
        // The changed range starts and ends at the patched row, so a view repaints a single tile.
        QCOMPARE(top, model.index(row, 0));
        QCOMPARE(bottom, model.index(row, 0));
        QCOMPARE(changed[0][2].value<QList<int>>(), roles);
        if (op == "icon")
            QCOMPARE(model.data(model.index(row), ROLE_ICON).value<QIcon>().cacheKey(), icon.cacheKey());
        if (op == "mark") {
            QCOMPARE(model.data(model.index(row), ROLE_NAME).toString(), QString("002-03.jpg"));
            QCOMPARE(model.data(model.index(row), ROLE_PATH).toString(), QString("/w/002-03.jpg"));
            QCOMPARE(model.data(model.index(row), ROLE_IS_RENAMED).toBool(), true);
        }
        if (op == "unmark")
            QCOMPARE(model.data(model.index(row), ROLE_IS_RENAMED).toBool(), false);
    }

    // Clearing the badge is not an undo. The tile still carries 001-00.jpg and its path under /w,
    // and only the renamed flag goes back to false. A caller that wants the old name and path back
    // has to set them itself.
    void unmark_keeps_the_new_name_and_path()
    {
        PhotoModel model;
        model.set_items({TileItem::file("/src/a.jpg", "a.jpg")});
        model.mark_renamed(0, "001-00.jpg", "/w/001-00.jpg");
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        model.unmark_renamed(0);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed[0][2].value<QList<int>>(), QList<int>{ROLE_IS_RENAMED});
        QCOMPARE(model.data(model.index(0), ROLE_NAME).toString(), QString("001-00.jpg"));
        QCOMPARE(model.data(model.index(0), ROLE_PATH).toString(), QString("/w/001-00.jpg"));
        QCOMPARE(model.data(model.index(0), ROLE_IS_RENAMED).toBool(), false);
    }

    // ---- builders -----------------------------------------------------------

    void flat_folder_keeps_photos_in_natural_order()
    {
        const fs::path src = root() / "src";
        // Creates src as well as a folder whose name ends in .jpg, which must not be taken for a
        // photo. The parent has to exist before the files are touched.
        fs::create_directories(src / "sub.jpg");
        // These names probe the suffix test. B2.JPG counts because letter case is ignored,
        // c.jpg.bak ends in .bak, and a bare .jpg is a hidden name without a suffix in
        // std::filesystem.
        for (const char* name : {"b10.jpg", "B2.JPG", "a.jpeg", "notes.txt", "c.jpg.bak", ".jpg"})
            touch(src / name);
        fs::create_symlink(src / "a.jpeg", src / "link3.jpg");       // a link to a photo counts
        fs::create_symlink(src / "missing.jpg", src / "broken.jpg"); // a dangling one does not
        fs::create_symlink(src / "sub.jpg", src / "dirlink.jpg");    // nor one to a folder

        const core::renamer::RenameState state;
        const QList<TileItem> items = photo_model::build_flat_items(src, state);
        // Natural order ignores letter case and compares digit runs as numbers, so B2 comes before
        // b10.
        QCOMPARE(describe(items), QString("a.jpeg B2.JPG b10.jpg link3.jpg"));
        QCOMPARE(items[0].path, QString::fromStdString((src / "a.jpeg").string()));
        // The builder leaves the icon unset. Thumbnails can be added row by row later through
        // update_icon(). Book and cover are unset too, because they belong to grouped tiles.
        QVERIFY(!items[0].icon.has_value());
        QVERIFY(!items[0].book.has_value());
        QVERIFY(!items[0].is_cover.has_value());
    }

    // No folder chosen and a folder that does not exist are both normal cases and give an empty
    // list, without an exception.
    void flat_folder_missing_or_unset_is_empty()
    {
        const core::renamer::RenameState state;
        QVERIFY(photo_model::build_flat_items(std::nullopt, state).isEmpty());
        QVERIFY(photo_model::build_flat_items(root() / "nope", state).isEmpty());
    }

    // A path that exists but is no folder is treated differently from a missing one: the
    // filesystem error reaches the caller, who must be ready to catch it.
    void flat_folder_that_is_a_file_throws()
    {
        touch(root() / "plain.jpg");
        const core::renamer::RenameState state;
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, photo_model::build_flat_items(root() / "plain.jpg", state));
    }

    void flat_renamed_name_and_badge()
    {
        const fs::path src = root() / "src";
        fs::create_directories(src);
        for (const char* name : {"IMG_1.jpg", "img_2.jpg", "IMG_3.jpg"})
            touch(src / name);
        core::renamer::RenameState state;
        // The map goes from the original file name to the new one, and its keys are matched with
        // exact letter case.
        state.renamed_map = {{"IMG_1.jpg", "001-00.jpg"}, {"IMG_2.jpg", "001-01.jpg"}};
        const QList<TileItem> items = photo_model::build_flat_items(src, state);
        // img_2.jpg differs from a key only in letter case: not renamed.
        QCOMPARE(describe(items), QString("001-00.jpg~ img_2.jpg IMG_3.jpg"));
        // Only the shown name comes from the map. The path still points to the original file in
        // the source folder.
        QCOMPARE(file_name(*items[0].path), QString("IMG_1.jpg"));
        // A tile that was not renamed holds an explicit false rather than an unset value.
        QCOMPARE(items[1].is_renamed, std::optional<bool>(false));
    }

    void flat_files_order_data()
    {
        QTest::addColumn<QStringList>("given");
        QTest::addColumn<QString>("expected");
        // img1 and img01 have the same natural key, since leading zeros do not count. Running the
        // pair in both orders proves that ties keep the input order and are not settled by the
        // spelling.
        QTest::newRow("equal keys keep input order")
            << QStringList{"img1.jpg", "img01.jpg"} << QString("img1.jpg img01.jpg");
        QTest::newRow("equal keys keep input order, reversed")
            << QStringList{"img01.jpg", "img1.jpg"} << QString("img01.jpg img1.jpg");
        QTest::newRow("case variants keep input order")
            << QStringList{"Photo.JPG", "photo.jpg"} << QString("Photo.JPG photo.jpg");
        QTest::newRow("numbers by value")
            << QStringList{"img10.jpg", "IMG2.jpg", "img1.jpeg"} << QString("img1.jpeg IMG2.jpg img10.jpg");
        // These numbers do not fit into 64 bits, so a conversion to an integer would overflow.
        // They must still be ordered by value, with the shorter run first.
        QTest::newRow("digit runs longer than any integer")
            << QStringList{"x100000000000000000000000.jpg", "x99999999999999999999999.jpg", "x7.jpg"}
            << QString("x7.jpg x99999999999999999999999.jpg x100000000000000000000000.jpg");
        // The leading "-" belongs to the test table, not to the file name: it marks a file that is
        // listed but never created. The repeated b.jpg must give two tiles.
        QTest::newRow("missing and non-photo dropped, duplicates kept")
            << QStringList{"b.jpg", "-missing.jpg", "notes.txt", "b.jpg", "a.jpg"} << QString("a.jpg b.jpg b.jpg");
        QTest::newRow("only missing") << QStringList{"-gone.jpg"} << QString();
        QTest::newRow("empty") << QStringList{} << QString();
    }
    void flat_files_order()
    {
        QFETCH(QStringList, given);
        QFETCH(QString, expected);
        std::vector<fs::path> files;
        for (QString name : given) {
            // The mark is stripped before the path is built, so the builder receives a plain name
            // that just does not exist on disk.
            const bool missing = name.startsWith('-');
            if (missing)
                name.remove(0, 1);
            const fs::path path = root() / name.toStdString();
            if (!missing)
                touch(path);
            files.push_back(path);
        }
        const core::renamer::RenameState state;
        QCOMPARE(describe(photo_model::build_flat_items_from_files(files, state)), expected);
    }

    void flat_order_matches_natural_key_on_mixed_names()
    {
        // Names built from text and digit pieces that tie, nest and differ only
        // in case, leading zeros or length; the builder must order them as a
        // stable sort by natural_key does.
        const QStringList texts{"", "img", "IMG", "Фото", "фото", "a", "_", "-", "img_", "z"};
        const QStringList digits{
            "0", "00", "1", "01", "007", "10", "9", "99999999999999999999999", "100000000000000000000000"};
        // The fixed seed and the direct use of the generator's output give the same names on each
        // run and with each standard library, so a failure can be repeated. Library distributions
        // would not promise that.
        std::mt19937 random(7);
        std::vector<fs::path> files;
        std::set<QString> seen;
        // Counts accepted files, not attempts, so skipped names do not shrink the sample.
        while (files.size() < 400) {
            QString name;
            const int pieces = 1 + int(random() % 4);
            for (int i = 0; i < pieces; ++i) {
                name += texts[int(random() % texts.size())];
                // Two times out of three a digit piece follows the text piece. Otherwise two text
                // pieces can meet, which produces longer runs and names without digits.
                if (random() % 3 != 0)
                    name += digits[int(random() % digits.size())];
            }
            if (name.isEmpty())
                continue; // ".jpg" has no suffix: not a photo
            name += random() % 2 ? ".jpg" : ".JPEG";
            // Names must be unique, because the final check tells tiles apart by path. Names that
            // differ only in case or leading zeros stay in, since they produce the ties this test
            // is after.
            if (!seen.insert(name).second)
                continue;
            touch(root() / name.toStdString());
            files.push_back(root() / name.toStdString());
        }
        std::vector<fs::path> expected = files;
        // The sort has to be stable: names with equal keys keep the order in which they were made,
        // and the builder is held to the same order.
        std::stable_sort(expected.begin(), expected.end(), [](const fs::path& a, const fs::path& b) {
            return core::renamer::natural_key(a.filename().string()) <
                   core::renamer::natural_key(b.filename().string());
        });
        const core::renamer::RenameState state;
        const QList<TileItem> items = photo_model::build_flat_items_from_files(files, state);
        QCOMPARE(items.size(), qsizetype(expected.size()));
        // Comparing full paths position by position also catches two tied names that were swapped,
        // which a comparison of keys would miss.
        for (std::size_t i = 0; i < expected.size(); ++i)
            QCOMPARE(*items[qsizetype(i)].path, QString::fromStdString(expected[i].string()));
    }

    void grouped_layout_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<int>("columns");
        QTest::addColumn<QString>("sort_mode");
        QTest::addColumn<QString>("expected");
        // Book 1 has three photos and book 2 gets ten. The file starting with 000 belongs to no
        // single book and must not show up in the layout.
        QStringList example{"001-00.jpg", "001-01.jpg", "001-02.jpg", "000-01.jpg"};
        for (int i = 0; i < 10; ++i)
            example << QString("002-%1.jpg").arg(i, 2, 10, QChar('0'));
        // Each book is filled up to whole rows: with seven columns, three photos need four
        // placeholders, and ten photos need four more to reach fourteen.
        const QString book1 = "001-00.jpg* 001-01.jpg 001-02.jpg . . . .";
        const QString book2 =
            "002-00.jpg* 002-01.jpg 002-02.jpg 002-03.jpg 002-04.jpg 002-05.jpg 002-06.jpg 002-07.jpg 002-08.jpg "
            "002-09.jpg . . . .";
        // Separators stand between books, not before the first or after the last.
        QTest::newRow("by book") << example << 7 << "book" << book1 + " | " + book2;
        // The spreads modes order books by their number of photos. Book 2 with ten photos leads in
        // descending mode, and book 1 with three leads in ascending mode.
        QTest::newRow("spreads_desc") << example << 7 << "spreads_desc" << book2 + " | " + book1;
        QTest::newRow("spreads_asc") << example << 7 << "spreads_asc" << book1 + " | " + book2;
        // Mode names are matched exactly. Anything unknown, including another letter case or an
        // empty string, falls back to order by book number.
        QTest::newRow("mode in other case orders by book") << example << 7 << "SPREADS_DESC" << book1 + " | " + book2;
        QTest::newRow("empty mode orders by book") << example << 7 << "" << book1 + " | " + book2;

        const QStringList ties{"005-00.jpg", "005-01.jpg", "005-02.jpg", "005-03.jpg",
                               "003-00.jpg", "003-01.jpg", "003-02.jpg", "003-03.jpg"};
        // Both books have four photos, so the count cannot decide. The lower book number comes
        // first even though the mode is descending.
        QTest::newRow("equal counts: ascending book in desc mode")
            << ties << 4 << "spreads_desc"
            << "003-00.jpg* 003-01.jpg 003-02.jpg 003-03.jpg | 005-00.jpg* 005-01.jpg 005-02.jpg 005-03.jpg";
        // Four photos fill two rows of two exactly, so the padding must be zero and not a whole
        // extra row.
        QTest::newRow("exact rows get no placeholder")
            << ties << 2 << "book"
            << "003-00.jpg* 003-01.jpg 003-02.jpg 003-03.jpg | 005-00.jpg* 005-01.jpg 005-02.jpg 005-03.jpg";
        QTest::newRow("one column never pads") << QStringList{"001-00.jpg", "001-01.jpg", "001-02.jpg"} << 1 << "book"
                                               << "001-00.jpg* 001-01.jpg 001-02.jpg";
        // Inside a book the photos are sorted by the number after the dash, here 0, 2, 11. The
        // number 00 marks the cover, whatever the case of the suffix.
        QTest::newRow("spread order, not listing order; any letter case")
            << QStringList{"007-11.jpg", "007-02.JPG", "007-00.JPEG"} << 3 << "book"
            << "007-00.JPEG* 007-02.JPG 007-11.jpg";
        QTest::newRow("only shared spreads, end vignette, unrenamed: empty")
            << QStringList{"000-01.jpg", "000-02.jpg", "end.jpg", "IMG_1.jpg"} << 3 << "book"
            << "";
        // A book photo needs exactly three digits, a dash, two digits and a JPEG suffix. From this
        // list only 001-00.jpg fits, and two placeholders complete its row.
        QTest::newRow("other digit counts and book ends are left out")
            << QStringList{"001-00.jpg", "001-100.jpg", "0001-01.jpg", "001-end.jpg",
                           "1-01.jpg",   "001-1.jpg",   "copy1.jpg",   "001-01.png"}
            << 3 << "book"
            << "001-00.jpg* . .";
        // A book does not need a cover to be shown. Its first photo is not promoted to one, so the
        // token has no star.
        QTest::newRow("book without cover") << QStringList{"004-03.jpg"} << 3 << "book"
                                            << "004-03.jpg . .";
    }
    void grouped_layout()
    {
        QFETCH(QStringList, names);
        QFETCH(int, columns);
        QFETCH(QString, sort_mode);
        QFETCH(QString, expected);
        const fs::path work = root() / "books";
        fs::create_directories(work);
        for (const QString& name : names)
            touch(work / name.toStdString());
        const core::renamer::RenameState state;
        const QList<TileItem> items = photo_model::build_grouped_items(work, state, 1400, columns, sort_mode);
        // The expected text holds only files, placeholders and separators. A tile of another kind
        // would print as "?" and fail the comparison.
        QCOMPARE(describe(items), expected);
    }

    void grouped_file_fields()
    {
        const fs::path work = root() / "books";
        fs::create_directories(work / "012-01.jpg"); // a folder with a photo's name is skipped
        touch(work / "012-00.jpg");
        touch(work / "012-02.jpg");
        // A link to a photo counts as a photo here too, so the book has three files.
        fs::create_symlink(work / "012-00.jpg", work / "012-03.jpg");
        const core::renamer::RenameState state;
        // The viewport width is 0, yet the padding still follows the column count: three files in
        // five columns leave two placeholders. The sort mode is left at its default.
        const QList<TileItem> items = photo_model::build_grouped_items(work, state, 0, 5);
        QCOMPARE(describe(items), QString("012-00.jpg* 012-02.jpg 012-03.jpg . ."));
        // The book number is stored as an integer, so the leading zero of 012 is gone.
        QCOMPARE(items[0].book, std::optional<int>(12));
        // The rename state is empty, so the flag does not come from its map: a file that fits the
        // book name pattern counts as renamed.
        QCOMPARE(items[0].is_renamed, std::optional<bool>(true));
        // Files in a book carry an explicit false when they are not the cover.
        QCOMPARE(items[1].is_cover, std::optional<bool>(false));
        QCOMPARE(items[1].path, QString::fromStdString((work / "012-02.jpg").string()));
        QVERIFY(!items[1].icon.has_value());
        QVERIFY(!items[3].name.has_value()); // placeholders carry their kind alone
        QVERIFY(!items[3].book.has_value());
    }

    // Same rule as for the flat builder: an unset or missing folder gives an empty list, and no
    // placeholder or separator is added.
    void grouped_missing_or_unset_is_empty()
    {
        const core::renamer::RenameState state;
        QVERIFY(photo_model::build_grouped_items(std::nullopt, state, 1400, 5).isEmpty());
        QVERIFY(photo_model::build_grouped_items(root() / "nope", state, 1400, 5).isEmpty());
    }
};

// Supplies the application object, which the pixmaps and icons in these tests need, and runs the
// slots. The moc include must come after the class definition.
QTEST_MAIN(TestPhotoModel)
#include "test_photo_model.moc"
