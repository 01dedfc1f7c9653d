/*
 * Exercises the prompt helpers and the exception guards, either through a script that answers in
 * place of the widget or through the real modal dialogs. Scripted tests install a callback that
 * receives each request as data, so titles, roles and indexes can be compared without a window.
 * Tests of real dialogs register an action with when_modal_shows before the blocking call, and the
 * stuck flag tells afterwards whether the dialog reacted. The guard tests use the scripted path to
 * read the text an exception turns into.
 */
#include <QtTest>

#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>

#include <filesystem>
#include <stdexcept>

#include "modal_driver.h"
#include "ui/guard.h"
#include "ui/prompt.h"

using namespace ui;

class TestPrompt final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QtTest runs this after each test function. The scripts outlive the function that set them
    // and capture its locals by reference, so one left in place could write to variables that are
    // gone.
    void cleanup()
    {
        prompt::set_box_script({});
        prompt::set_file_script({});
    }

    void scripted_boxes_answer_and_record()
    {
        QList<prompt::BoxRequest> seen;
        // The returned number is a position in the request's buttons: 0 picks "Да", which makes
        // ask_yes_no return true.
        prompt::set_box_script([&](const prompt::BoxRequest& r) {
            seen.append(r);
            return 0;
        });
        QVERIFY(prompt::ask_yes_no(nullptr, "Выход из аккаунта", "Выйти?"));
        prompt::warning(nullptr, "Внимание", "<b>не разметка</b>");
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen[0].kind, prompt::Kind::Question);
        QCOMPARE(seen[0].buttons, QStringList({"Да", "Нет"}));
        QCOMPARE(seen[0].roles, (QList<QMessageBox::ButtonRole>{QMessageBox::YesRole, QMessageBox::NoRole}));
        QCOMPARE(seen[0].default_index, 0); // Enter answers "Да", as Qt has it
        QCOMPARE(seen[0].escape_index, 1);  // Esc answers "Нет"
        QCOMPARE(seen[1].text, QString("<b>не разметка</b>"));
    }

    // The real question box: Enter takes the default, Esc and closing say no.
    void real_question_answers_data()
    {
        QTest::addColumn<bool>("default_yes");
        // The action is a word for act_on_box; "click " is followed by the caption of the button
        // to press.
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("yes");
        QTest::newRow("Return, default yes") << true << "return" << true;
        QTest::newRow("Enter, default yes") << true << "enter" << true;
        QTest::newRow("Return, default no") << false << "return" << false;
        QTest::newRow("Esc") << true << "escape" << false;
        QTest::newRow("closing the window") << true << "close" << false;
        QTest::newRow("click on no") << true << "click Нет" << false;
        QTest::newRow("click on yes, default no") << false << "click Да" << true;
    }
    void real_question_answers()
    {
        QFETCH(bool, default_yes);
        QFETCH(QString, action);
        QFETCH(bool, yes);
        QString focused;
        bool stuck = false;
        // Registered first, because ask_yes_no blocks until the box closes and the handler can
        // only run while it is blocked. The default button is read before the action, which may
        // close the box.
        when_modal_shows<QMessageBox>(
            [&](QMessageBox* box) {
                focused = box->defaultButton() ? box->defaultButton()->text() : QString();
                act_on_box(box, action);
            },
            &stuck);
        QCOMPARE(prompt::ask_yes_no(nullptr, "Завершить?", "Завершить тираж?", default_yes), yes);
        QVERIFY2(!stuck, "the box ignored the action");
        QCOMPARE(focused, QString(default_yes ? "Да" : "Нет"));
    }

    // A proxy's whole error page after a short reason: the box keeps to the
    // screen with its button on it, the first lines shown, all under details.
    void a_long_text_fits_the_screen()
    {
        // Each repeated line has 23 characters, so the page runs to about 11,500 characters over
        // 500 lines.
        const QString page = "<html><body>" + QString("<p>502 Bad Gateway</p>\n").repeated(500) + "</body></html>";
        const QString text = "Не удалось отправить заказ:\n\nServer error 502: " + page;
        QRect frame;
        QString shown;
        QString details;
        bool button_inside = false;
        bool stuck = false;
        when_modal_shows<QMessageBox>(
            [&](QMessageBox* box) {
                frame = box->frameGeometry();
                shown = box->text();
                details = box->detailedText();
                // A box with detailed text carries a details button as well, so the first button
                // is only a fallback for the one labelled OK.
                QAbstractButton* ok = box->buttons().front();
                for (QAbstractButton* b : box->buttons())
                    if (b->text() == "OK")
                        ok = b;
                // A button's geometry is relative to its parent, so the parent's position is added
                // before the centre is tested against the box.
                button_inside = box->rect().contains(ok->geometry().translated(ok->parentWidget()->pos()).center());
                ok->click();
            },
            &stuck);
        prompt::critical(nullptr, "Ошибка отправки", text);
        QVERIFY(!stuck);
        QVERIFY2(frame.height() <= 800, qPrintable(QString::number(frame.height())));
        QVERIFY(button_inside);
        QVERIFY(
            shown.startsWith("Не удалось отправить заказ:\n\nServer error 502: <html><body><p>502 Bad Gateway</p>"));
        QVERIFY(shown.endsWith("…"));
        QCOMPARE(details, text);
    }

    // The real number dialog: the whole title fits, Return takes the number.
    void real_number_dialog()
    {
        const QString title = "Размножить обложку";
        int width = 0;
        int title_width = 0;
        bool stuck = false;
        when_modal_shows<QInputDialog>(
            [&](QInputDialog* dialog) {
                width = dialog->width();
                QFont bold = dialog->font();
                bold.setBold(true);
                title_width = QFontMetrics(bold).horizontalAdvance(dialog->windowTitle());
                auto* spin = dialog->findChild<QSpinBox*>();
                // QVERIFY returns from the lambda alone; the test function itself goes on.
                QVERIFY(spin);
                // 7 is none of the numbers passed to get_int, so getting it back shows that the
                // result comes from the spin box.
                spin->setValue(7);
                QTest::keyClick(spin, Qt::Key_Return);
            },
            &stuck);
        const std::optional<int> got = prompt::get_int(nullptr, {title, "Сколько копий?", 2, 1, 50, 1});
        QVERIFY2(!stuck, "the dialog ignored Return");
        QCOMPARE(got, std::optional<int>(7));
        QVERIFY2(width >= title_width + 100, qPrintable(QString("%1 < %2").arg(width).arg(title_width)));

        when_modal_shows<QInputDialog>([](QInputDialog* dialog) { QTest::keyClick(dialog, Qt::Key_Escape); }, &stuck);
        QCOMPARE(prompt::get_int(nullptr, {title, "Сколько копий?", 2, 1, 50, 1}), std::optional<int>());
        QVERIFY(!stuck);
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
        // A filesystem_error gets its own wording: the reason taken from the error code, then both
        // paths on separate lines. The operation name "copy" is not shown.
        guarded_box(nullptr, "test", "Ошибка копирования", [] {
            throw std::filesystem::filesystem_error("copy", "/фото/1.jpg", "/work/1.jpg",
                                                    std::make_error_code(std::errc::no_space_on_device));
        });
        QCOMPARE(shown,
                 QString("Ошибка копирования|Ошибка файловой системы: на диске нет места\n/фото/1.jpg\n/work/1.jpg"));
        QVERIFY(guarded("test", [] {}));
        // An int does not derive from std::exception, so this needs a catch for everything else.
        QVERIFY(!guarded("test", [] { throw 42; }));
    }

    void scripted_file_dialogs()
    {
        // An empty list stands for a cancelled dialog and reaches the caller as an empty string.
        prompt::set_file_script([](const prompt::FileRequest& r) {
            return r.kind == prompt::FileKind::ExistingDirectory ? QStringList{"/photos"} : QStringList{};
        });
        QCOMPARE(prompt::existing_directory(nullptr, "Папка", "/"), QString("/photos"));
        QVERIFY(prompt::save_file_name(nullptr, "Сохранить", "/", "*.txt").isEmpty());
    }
};

// The class sits in a source file, so its moc output is included below.
QTEST_MAIN(TestPrompt)
#include "test_prompt.moc"
