/*
 * Checks that text and paths pass between UTF-8 bytes, QString and std::filesystem without any
 * change. round_trips holds one text in two forms per row and compares the conversions in both
 * directions. paths_reach_the_same_file then uses the disk: a file created through one library has
 * to be found through the other.
 */
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "core/text_convert.h"
#include "test_files.h"

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

// Each row: the UTF-8 bytes of a text and the same text written by Qt.
class TestTextConvert final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void round_trips_data()
    {
        QTest::addColumn<QByteArray>("utf8");
        QTest::addColumn<QString>("text");
        QTest::newRow("ascii") << QByteArray("order_001.jpg") << QStringLiteral("order_001.jpg");
        QTest::newRow("cyrillic") << QByteArray("Заказ Ёлкина №5.jpg") << QStringLiteral("Заказ Ёлкина №5.jpg");
        // The letter and the mark could be merged into one character. Building the expected text
        // from two QChars keeps them apart, so a conversion that normalises would fail.
        QTest::newRow("combining mark kept as written")
            << QByteArray("и\xcc\x86") << QString(QChar(0x0438)) + QChar(0x0306);
        // This character takes four bytes in UTF-8 and two units in a QString; the 1 counts code
        // points.
        QTest::newRow("outside the basic plane")
            << QByteArray("фото \xf0\x9f\x93\xb7") << QStringLiteral("фото ") + QString::fromUcs4(U"\U0001F4F7", 1);
        // Passing the name through a URL would alter it, for example turning %20 into a space.
        QTest::newRow("odd punctuation") << QByteArray("a b&c'%20#?;«»—.jpg") << QStringLiteral("a b&c'%20#?;«»—.jpg");
        QTest::newRow("empty") << QByteArray() << QString();
    }

    void round_trips()
    {
        QFETCH(QByteArray, utf8);
        QFETCH(QString, text);
        const std::string bytes = utf8.toStdString();

        QCOMPARE(core::to_qstring(bytes), text);
        QCOMPARE(core::to_utf8(text), bytes);

        // A path built from char8_t is read as UTF-8 on every platform, while one built from char
        // uses the native encoding.
        const fs::path path = fs::path(std::u8string(bytes.begin(), bytes.end()));
        QCOMPARE(core::to_qpath(path), text);
        QCOMPARE(core::to_fs_path(text), path);
        QCOMPARE(core::to_fs_path(core::to_qpath(path)).u8string(), path.u8string());
    }

    // A file made through one side is found through the other, under a
    // Cyrillic folder and name.
    void paths_reach_the_same_file()
    {
        QTemporaryDir tmp;
        const fs::path folder = core::to_fs_path(tmp.path()) / fs::path(u8"Папка «заказ»");
        fs::create_directories(folder);

        const fs::path made_by_std = folder / fs::path(u8"фото 1.jpg");
        test_files::put(made_by_std, "std");
        QVERIFY(QFileInfo::exists(core::to_qpath(made_by_std)));
        // Finding the file is not enough: the name has to come back the same as well.
        QCOMPARE(QFileInfo(core::to_qpath(made_by_std)).fileName(), QStringLiteral("фото 1.jpg"));

        const QString made_by_qt = core::to_qpath(folder) + QStringLiteral("/Ёж №2.jpg");
        QFile file(made_by_qt);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(fs::is_regular_file(core::to_fs_path(made_by_qt)));
        QCOMPARE(core::to_fs_path(made_by_qt).filename(), fs::path(u8"Ёж №2.jpg"));
    }
};

QTEST_GUILESS_MAIN(TestTextConvert)
#include "test_text_convert.moc"
