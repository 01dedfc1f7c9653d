#include <QTemporaryDir>
#include <QtTest>

#include "core/file_ops.h"
#include "core/order_manifest.h"

using core::Json;
namespace fs = std::filesystem;
namespace om = core::order_manifest;

class TestOrderManifest final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> _tmp;
    fs::path dir() const { return fs::path(_tmp->path().toStdString()); }

private Q_SLOTS:
    void init() { _tmp = std::make_unique<QTemporaryDir>(); }

    void load_manifest_data()
    {
        QTest::addColumn<QByteArray>("content"); // "<none>": no file
        QTest::addColumn<QByteArray>("loaded");
        QTest::newRow("no file") << QByteArray("<none>") << QByteArray(R"({"items": [], "price_total": 0})");
        QTest::newRow("a list") << QByteArray("[1, 2]") << QByteArray(R"({"items": [], "price_total": 0})");
        QTest::newRow("not JSON") << QByteArray("{items") << QByteArray(R"({"items": [], "price_total": 0})");
        QTest::newRow("not UTF-8") << QByteArray("{\"items\": [\"\xff\"]}")
                                   << QByteArray(R"({"items": [], "price_total": 0})");
        QTest::newRow("items an object, total text") << QByteArray(R"({"items": {"a": 1}, "price_total": "12"})")
                                                     << QByteArray(R"({"items": [], "price_total": 0})");
        QTest::newRow("fractional total") << QByteArray(R"({"items": [1], "price_total": 12.5})")
                                          << QByteArray(R"({"items": [1], "price_total": 0})");
        QTest::newRow("true is no total")
            << QByteArray(R"({"price_total": true})") << QByteArray(R"({"items": [], "price_total": 0})");
        QTest::newRow("entries unchecked, extra member dropped")
            << QByteArray(R"({"extra": 1, "price_total": -300, "items": [5, "x", {"type": "book"}]})")
            << QByteArray(R"({"items": [5, "x", {"type": "book"}], "price_total": -300})");
    }
    void load_manifest()
    {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, loaded);
        if (content != "<none>")
            core::files::write_file_in_place(om::manifest_path(dir()), content.toStdString());
        QCOMPARE(core::dump_compact(om::load_manifest(dir())), core::dump_compact(Json::parse(loaded.toStdString())));
    }

    void load_manifest_without_a_folder()
    {
        QCOMPARE(core::dump_compact(om::load_manifest(std::nullopt)), std::string(R"({"items":[],"price_total":0})"));
        QCOMPARE(core::dump_compact(om::load_manifest(dir() / "missing")),
                 std::string(R"({"items":[],"price_total":0})"));
        QCOMPARE(om::manifest_path(dir()), dir() / "manifest.json");
    }
};

QTEST_GUILESS_MAIN(TestOrderManifest)
#include "test_order_manifest.moc"
