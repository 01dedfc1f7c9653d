#include <QtTest>

#include <filesystem>
#include <stdexcept>

#include "ui/guard.h"
#include "ui/prompt.h"

using namespace ui;

class TestPrompt final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup()
    {
        prompt::set_box_script({});
        prompt::set_file_script({});
    }

    void scripted_boxes_answer_and_record()
    {
        QList<prompt::BoxRequest> seen;
        prompt::set_box_script([&](const prompt::BoxRequest& r) {
            seen.append(r);
            return 0;
        });
        QVERIFY(prompt::ask_yes_no(nullptr, "Выход из аккаунта", "Выйти?"));
        prompt::warning(nullptr, "Внимание", "<b>не разметка</b>");
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen[0].kind, prompt::Kind::Question);
        QCOMPARE(seen[0].buttons, QStringList({"Да", "Нет"}));
        QCOMPARE(seen[0].default_index, 1);
        QCOMPARE(seen[0].escape_index, 1); // Esc answers "Нет"
        QCOMPARE(seen[1].text, QString("<b>не разметка</b>"));
    }

    void guard_turns_exceptions_into_a_box()
    {
        QString shown;
        prompt::set_box_script([&](const prompt::BoxRequest& r) {
            shown = r.title + "|" + r.text;
            return 0;
        });
        bool ok = guarded_box(nullptr, "test", "Ошибка копирования", [] { throw std::runtime_error("Нет места"); });
        QVERIFY(!ok);
        QCOMPARE(shown, QString("Ошибка копирования|Нет места"));
        guarded_box(nullptr, "test", "Ошибка копирования", [] {
            throw std::filesystem::filesystem_error("copy", "/фото/1.jpg", "/work/1.jpg",
                                                    std::make_error_code(std::errc::no_space_on_device));
        });
        QCOMPARE(shown,
                 QString("Ошибка копирования|Ошибка файловой системы: на диске нет места\n/фото/1.jpg\n/work/1.jpg"));
        QVERIFY(guarded("test", [] {}));
        QVERIFY(!guarded("test", [] { throw 42; }));
    }

    void scripted_file_dialogs()
    {
        prompt::set_file_script([](const prompt::FileRequest& r) {
            return r.kind == prompt::FileKind::ExistingDirectory ? QStringList{"/photos"} : QStringList{};
        });
        QCOMPARE(prompt::existing_directory(nullptr, "Папка", "/"), QString("/photos"));
        QVERIFY(prompt::save_file_name(nullptr, "Сохранить", "/", "*.txt").isEmpty());
    }
};

QTEST_MAIN(TestPrompt)
#include "test_prompt.moc"
