/*
 * Pins down the label tables and the version string: lookups match codes by exact spelling, a
 * table can be walked in its written order, and only groups of digits joined by single dots pass
 * as a version.
 */
#include <QtTest>

#include "core/labels.h"
#include "core/version.h"

namespace labels = core::labels;
using core::version::VERSION;

class TestLabels final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void lookups()
    {
        QCOMPARE(labels::find_label(labels::PAPER_LABELS, "fuji_lustre"), std::optional<std::string_view>("мат"));
        QCOMPARE(labels::find_label(labels::MATERIAL_LABELS, "none"), std::optional<std::string_view>("фото"));
        QCOMPARE(labels::label_or(labels::SPREAD_TYPE_LABELS, "matte", "?"), std::string("Матовые"));
        QCOMPARE(labels::label_or(labels::LAMINATION_LABELS, "matte", "?"), std::string("Матовая"));
        // The table holds "medium", so a code that differs only in case counts as missing.
        QVERIFY(!labels::find_label(labels::PACKAGE_LABELS, "Medium"));
        QCOMPARE(labels::label_or(labels::MATERIAL_LABELS, "wood", "wood"), std::string("wood"));
    }

    void tables_keep_their_order()
    {
        std::vector<std::string_view> codes;
        for (const labels::Label& entry : labels::PACKAGE_LABELS)
            codes.push_back(entry.code);
        QCOMPARE(codes, (std::vector<std::string_view>{"minimal", "medium", "maximum"}));
    }

    void version_is_dotted_whole_numbers()
    {
        QCOMPARE(VERSION, std::string_view("2.0.5"));
        QCOMPARE(std::string("Lumivast — v") + std::string(VERSION), std::string("Lumivast \u2014 v2.0.5"));
        QVERIFY(core::version::is_dotted_version("10.0.12"));
        // Each view covers a whole literal, so data() ends in a null and can serve as the failure
        // message.
        for (std::string_view bad : {"", "2.", ".2", "2..0", "2.0.5-beta", "v2"})
            QVERIFY2(!core::version::is_dotted_version(bad), bad.data());
    }
};

QTEST_GUILESS_MAIN(TestLabels)
#include "test_labels.moc"
