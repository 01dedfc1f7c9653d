#include <QtTest>

#include <QCheckBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTextEdit>

#include <memory>

#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/lab_server_fixture.h"
#include "core/settings.h"
#include "ui/prompt.h"
#include "ui/register_dialog.h"
#include "ui/style.h"
#include "temp_home.h"

using core::Json;
using ui::RegisterDialog;
namespace fs = std::filesystem;

namespace {

// The expected texts are compared whole with what _validate returns and with what the boxes show,
// so a change of wording in the dialog has to be repeated here.
const QString MSG_FIO_SHORT = "Введите ФИО (минимум 3 символа)";
const QString MSG_FIO = "ФИО: только русские буквы, пробел и дефис";
const QString MSG_PHONE_EMPTY = "Введите телефон";
const QString MSG_PHONE = "Телефон: формат +7XXXXXXXXXX (10 цифр после +7)";
const QString MSG_EMAIL_EMPTY = "Введите email";
const QString MSG_EMAIL = "Email: формат ivanov@example.com";
const QString MSG_ADDRESS_SHORT = "Введите адрес для доставки";
const QString MSG_ADDRESS = "Адрес: только русские буквы, цифры, пробел, запятая, точка, дефис, дробь";
const QString MSG_PASSWORD = "Пароль должен быть минимум 6 символов";
const QString MSG_MISMATCH = "Пароли не совпадают";
const QString MSG_RULES = "Ознакомьтесь с правилами сервиса (поставьте галочку).";

// The defaults form a valid sign-up. A test changes one member and can then put any message down
// to that member. The order of the members matters, because one validation case fills the form by
// position.
struct Form {
    QString fio = "Иванов Иван";
    QString phone = "+7 (999) 123-45-67";
    QString email = "ivanov@mail.ru";
    QString address = "г. Москва, ул. Ленина, д. 5/2";
    QString password = "secret1";
    QString password2 = "secret1";
    bool rules = true;
};

// Sets the sign-up page only; tests that log in fill login_phone and login_password themselves.
// The address goes in as plain text, so line breaks in it survive.
void fill(RegisterDialog& d, const Form& f)
{
    d.fio_input->setText(f.fio);
    d.phone_input->setText(f.phone);
    d.email_input->setText(f.email);
    d.address_input->setPlainText(f.address);
    d.password_input->setText(f.password);
    d.password2_input->setText(f.password2);
    d.rules_checkbox->setChecked(f.rules);
}

// Counting by endpoint lets a test show that a second click sent no second sign-up, whatever other
// requests the log holds.
std::size_t count_path(const Json& log, const std::string& path)
{
    std::size_t n = 0;
    for (const Json& entry : log)
        n += entry["path"] == path ? 1 : 0;
    return n;
}

} // namespace

class TestRegisterDialog final : public QObject {
    Q_OBJECT

public Q_SLOTS:
    // QDesktopServices calls this by name, so it has to be a slot. It is public because QtTest
    // runs private slots as tests. It only records the address, so no viewer opens during the run.
    void open_url(const QUrl& url) { _opened.append(url); }

private:
    // The server is started once and serves the whole class, while the home is rebuilt for each
    // test. The two lists are filled from callbacks while a dialog is working.
    LabServerFixture _lab;
    std::unique_ptr<TempHome> _home;
    QList<ui::prompt::BoxRequest> _boxes;
    QList<QUrl> _opened;

    // Dereferences _home, so it may be called only between init and cleanup. Tests use it to look
    // for the record or to put an obstacle in its place.
    fs::path data_dir() const { return _home->path() / ".config" / "Lumivast"; }

    static QString box_line(const ui::prompt::BoxRequest& r)
    {
        // Indexed by the numeric value of the kind, so the words must stay in the order of the
        // enum. A warning titled A with text B becomes "warning|A|B".
        const char* kinds[] = {"information", "warning", "critical", "question"};
        return QString(kinds[static_cast<int>(r.kind)]) + "|" + r.title + "|" + r.text;
    }

    // A QDialog's result is Rejected from the start, so the result alone cannot tell a failed
    // request from one still running. The recorded box settles it: after a wrong password the
    // result is still Rejected, but _boxes holds one entry.
    bool ended(const RegisterDialog& d) const { return d.result() == QDialog::Accepted || !_boxes.isEmpty(); }

private Q_SLOTS:
    void initTestCase()
    {
        // If the server does not start, the check returns before install, and QtTest does not go
        // on to the test functions.
        QVERIFY2(_lab.start(), _lab.error());
        _lab.install();
        // Links to local files are routed to open_url from here until cleanupTestCase, which is
        // how the rules tests see what the dialog wanted to open.
        QDesktopServices::setUrlHandler("file", this, "open_url");
    }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler("file"); }
    void init()
    {
        _home = std::make_unique<TempHome>();
        _boxes.clear();
        _opened.clear();
        // Every box is answered at once with its first button. The script captures this object and
        // not a local, so it stays usable for the whole test.
        ui::prompt::set_box_script([this](const ui::prompt::BoxRequest& r) {
            _boxes.append(r);
            return 0;
        });
        // Empties the request log but keeps the accounts: the sign-up test below resets the server
        // and then still logs in with the account it created.
        _lab.reset();
    }
    void cleanup()
    {
        ui::prompt::set_box_script({});
        // The override is static and would outlast the dialog that used it, so it is cleared even
        // after tests that never set it.
        RegisterDialog::set_resource_root_override(std::nullopt);
        _home.reset();
    }

    void constructed_dialog_shows_an_empty_sign_up_page()
    {
        RegisterDialog d;
        QCOMPARE(d.windowTitle(), QString("Lumivast"));
        QVERIFY(d.isModal());
        QCOMPARE(d.minimumWidth(), 480);
        // Page 0 is sign-up and page 1 is login. The tests below use these bare numbers, so a
        // change in the order of the pages breaks them.
        QCOMPARE(d.stack->count(), 2);
        QCOMPARE(d.stack->currentIndex(), 0);
        for (QLineEdit* e : {d.fio_input, d.phone_input, d.email_input, d.password_input, d.password2_input,
                             d.login_phone, d.login_password})
            QVERIFY(e->text().isEmpty());
        QVERIFY(d.address_input->toPlainText().isEmpty());
        QVERIFY(!d.rules_checkbox->isChecked());
        QVERIFY(!d.client_data);
        QCOMPARE(d.password_input->echoMode(), QLineEdit::Password);
        QCOMPARE(d.password2_input->echoMode(), QLineEdit::Password);
        QCOMPARE(d.login_password->echoMode(), QLineEdit::Password);
        QCOMPARE(d.password_input->placeholderText(), QString("Минимум 6 символов"));
        QCOMPARE(d.btn_register->text(), QString("Зарегистрироваться"));
        QCOMPARE(d.btn_login->text(), QString("Войти"));
        // Equal minimum and maximum heights fix the address field at 70 pixels, whatever the
        // layout would give it.
        QCOMPARE(d.address_input->minimumHeight(), 70);
        QCOMPARE(d.address_input->maximumHeight(), 70);
    }

    // The application's sheet sets every widget's font; the page titles
    // stay 16 pt bold under it.
    void page_titles_keep_their_size_under_the_theme()
    {
        // The sheet is applied before the dialog is built, so the titles have to hold their own
        // font against it from the start.
        ui::style::apply_theme(*qApp, "light");
        RegisterDialog d;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        for (const QString& text : {QString("Регистрация"), QString("Вход")}) {
            QLabel* title = nullptr;
            for (QLabel* label : d.findChildren<QLabel*>())
                if (label->text() == text)
                    title = label;
            QVERIFY(title);
            // A style sheet font takes effect when the widget is polished. Without this call
            // font() could still report the value from before the sheet.
            title->ensurePolished();
            QCOMPARE(title->font().pointSize(), 16);
            QVERIFY(title->font().bold());
        }
        // The sheet belongs to the application and not to the dialog, so it is taken off again for
        // the tests that follow.
        qApp->setStyleSheet({});
    }

    void links_switch_pages_and_keep_what_was_typed()
    {
        RegisterDialog d;
        // Begins on the login page, so that the phone typed there has to survive a switch to
        // sign-up and back.
        d.stack->setCurrentIndex(1);
        d.login_phone->setText("+7 900 000-00-00");
        auto* back = d.findChild<QLabel*>("back");
        auto* link = d.findChild<QLabel*>("link");
        QVERIFY(back && link);
        QCOMPARE(link->text(), QString("<a href=\"login\" style=\"color:#3b82f6;\">Уже есть аккаунт? Войти</a>"));
        // Emitting the signal stands in for a mouse click on the link.
        Q_EMIT back->linkActivated("register");
        QCOMPARE(d.stack->currentIndex(), 0);
        d.fio_input->setText("Петров");
        // The address carried by the link plays no part: "anything" leads to the login page just
        // as "login" would. The label that was clicked decides the target.
        Q_EMIT link->linkActivated("anything");
        QCOMPARE(d.stack->currentIndex(), 1);
        QCOMPARE(d.login_phone->text(), QString("+7 900 000-00-00"));
        QCOMPARE(d.fio_input->text(), QString("Петров"));
        QCOMPARE(d.windowTitle(), QString("Lumivast"));
    }

    // Enter in a field presses the main button of the page in view (its
    // check then answers); the rules link never takes Enter, also after it
    // had the focus.
    void enter_presses_the_main_button_of_the_page_data()
    {
        // shown_first is the page in view when the window opens, and page is the one in view when
        // Enter is pressed. Rows where they differ show that the default button follows the page.
        // All fields stay empty, so the first check of each page answers: the name on sign-up, the
        // phone on login.
        QTest::addColumn<int>("shown_first");
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("message");
        QTest::newRow("sign-up, name") << 0 << 0 << "fio" << MSG_FIO_SHORT;
        QTest::newRow("sign-up, repeated password") << 0 << 0 << "password2" << MSG_FIO_SHORT;
        QTest::newRow("sign-up after the rules link had focus") << 0 << 0 << "rules then fio" << MSG_FIO_SHORT;
        QTest::newRow("opened on login, phone") << 1 << 1 << "login_phone" << MSG_PHONE_EMPTY;
        QTest::newRow("login reached by the link, password") << 0 << 1 << "login_password" << MSG_PHONE_EMPTY;
        QTest::newRow("back to sign-up, e-mail") << 1 << 0 << "email" << MSG_FIO_SHORT;
    }
    void enter_presses_the_main_button_of_the_page()
    {
        QFETCH(int, shown_first);
        QFETCH(int, page);
        QFETCH(QString, field);
        QFETCH(QString, message);
        RegisterDialog d;
        d.stack->setCurrentIndex(shown_first);
        d.show();
        // Keyboard focus is only given inside an active window, so the focus waits below depend on
        // this one.
        QVERIFY(QTest::qWaitForWindowActive(&d));
        d.stack->setCurrentIndex(page);
        auto* rules_link = d.findChild<QPushButton*>("rules_link");
        QVERIFY(rules_link);
        // Both "fio" and "rules then fio" fall through to the name field; the second first takes
        // the detour over the rules link.
        QWidget* target = field == "password2"        ? d.password2_input
                          : field == "email"          ? d.email_input
                          : field == "login_phone"    ? d.login_phone
                          : field == "login_password" ? d.login_password
                                                      : d.fio_input;
        if (field.startsWith("rules")) {
            // In a QDialog an auto-default button that gains focus becomes the one Enter presses.
            // The detour checks that the main button has that role back once the focus is in a
            // field.
            rules_link->setFocus();
            QTRY_VERIFY(rules_link->hasFocus());
        }
        target->setFocus();
        QTRY_VERIFY(target->hasFocus());
        QTest::keyClick(target, Qt::Key_Return);
        // Exactly one box means exactly one button was pressed. The empty _opened below rules out
        // the rules link.
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(box_line(_boxes[0]), "warning|Проверьте данные|" + message);
        QVERIFY(_opened.isEmpty());
        QCOMPARE(d.btn_register->isDefault(), page == 0);
        QCOMPARE(d.btn_login->isDefault(), page == 1);
        QVERIFY(d.isVisible()); // Enter never ends the dialog
    }

    void validation_data()
    {
        // The field names the one member of a valid form to replace, and an empty field replaces
        // none. An empty message means the form passes.
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("message");
        QTest::newRow("valid form") << ""
                                    << ""
                                    << "";
        QTest::newRow("fio two letters") << "fio"
                                         << "Ив" << MSG_FIO_SHORT;
        // Three letters are the shortest name that passes, and one word is enough.
        QTest::newRow("fio three letters one word") << "fio"
                                                    << "Ива"
                                                    << "";
        // Spaces at the ends are dropped before counting, so this name counts as 0 letters and the
        // padded one below as 2.
        QTest::newRow("fio spaces only") << "fio"
                                         << "   " << MSG_FIO_SHORT;
        QTest::newRow("fio two letters padded") << "fio"
                                                << "  Ив \t" << MSG_FIO_SHORT;
        QTest::newRow("fio latin") << "fio"
                                   << "Ivanov Ivan" << MSG_FIO;
        QTest::newRow("fio digit") << "fio"
                                   << "Иванов 2" << MSG_FIO;
        QTest::newRow("fio apostrophe") << "fio"
                                        << "Д'Артаньян" << MSG_FIO;
        QTest::newRow("fio dot") << "fio"
                                 << "Иванов И." << MSG_FIO;
        // Only the plain hyphen is accepted as a dash; the longer en dash gets the message about
        // characters.
        QTest::newRow("fio en dash") << "fio"
                                     << "Римский–Корсаков" << MSG_FIO;
        // In Unicode the letters ё and Ё lie outside the run from а to я, so a check by range must
        // name them separately. Several spaces in a row are allowed inside a name.
        QTest::newRow("fio yo hyphens inner spaces") << "fio"
                                                     << "Семёнова-Ёлкина   Анна"
                                                     << "";
        // The first letter is Cyrillic but not Russian, so a test for the Cyrillic script in
        // general would wrongly let it through.
        QTest::newRow("fio ukrainian letter") << "fio"
                                              << "Іванов" << MSG_FIO;
        QTest::newRow("phone empty") << "phone"
                                     << "  " << MSG_PHONE_EMPTY;
        // A lone plus is not empty, so it gets the message about the format and not the one asking
        // for a phone.
        QTest::newRow("phone only plus") << "phone"
                                         << "+" << MSG_PHONE;
        // Without the spaces this is 89991234567, eleven digits starting with 8, which is taken as
        // another spelling of +79991234567. The sign-up test below shows that number being sent.
        QTest::newRow("phone with 8 and spaces") << "phone"
                                                 << "8 999 123 45 67"
                                                 << "";
        QTest::newRow("phone eleven bare digits") << "phone"
                                                  << "79991234567"
                                                  << "";
        // Ten digits are refused and not completed with +7. The next two rows fail on a wrong
        // first digit and on twelve digits.
        QTest::newRow("phone ten digits") << "phone"
                                          << "9991234567" << MSG_PHONE;
        QTest::newRow("phone starts with 5") << "phone"
                                             << "59991234567" << MSG_PHONE;
        QTest::newRow("phone twelve digits") << "phone"
                                             << "+799912345678" << MSG_PHONE;
        QTest::newRow("email empty") << "email"
                                     << "" << MSG_EMAIL_EMPTY;
        // The part after the last dot needs more than one letter: "r" fails here, while "org"
        // passes below.
        QTest::newRow("email one letter ending") << "email"
                                                 << "a@mail.r" << MSG_EMAIL;
        QTest::newRow("email cyrillic") << "email"
                                        << "иван@mail.ru" << MSG_EMAIL;
        QTest::newRow("email no at sign") << "email"
                                          << "ivanov.mail.ru" << MSG_EMAIL;
        QTest::newRow("email trimmed") << "email"
                                       << "  a.b+c@x-y.org "
                                       << "";
        QTest::newRow("address four chars") << "address"
                                            << " Тула " << MSG_ADDRESS_SHORT;
        // Length is judged before characters: four forbidden signs get the message for a short
        // address and not the one about allowed characters.
        QTest::newRow("address four disallowed chars") << "address"
                                                       << "№№№№" << MSG_ADDRESS_SHORT;
        // Line breaks and tabs pass as white space, although the message speaks only of spaces.
        QTest::newRow("address several lines") << "address"
                                               << "г. Тула,\nул. Мира, 1/3\n\tкв. 5"
                                               << "";
        QTest::newRow("address number sign") << "address"
                                             << "ул. Мира, № 5" << MSG_ADDRESS;
        QTest::newRow("address latin") << "address"
                                       << "ул. Мира 5a" << MSG_ADDRESS;
        QTest::newRow("address quote") << "address"
                                       << "ЖК \"Лес\", 5" << MSG_ADDRESS;
        // Passwords are not trimmed, so six spaces count as six characters.
        QTest::newRow("password six spaces") << "password"
                                             << "      "
                                             << "";
        QTest::newRow("password five chars matching") << "password"
                                                      << "12345" << MSG_PASSWORD;
        // Each of these emoji takes two UTF-16 units, so QString::size() gives 12 here and 10 in
        // the next row. The five are still refused, which means whole characters have to be
        // counted and not units.
        QTest::newRow("password six emoji") << "password"
                                            << "🔑🔑🔑🔑🔑🔑"
                                            << "";
        QTest::newRow("password five emoji") << "password"
                                             << "🔑🔑🔑🔑🔑" << MSG_PASSWORD;
        QTest::newRow("repeat with trailing space") << "password2"
                                                    << "secret1 " << MSG_MISMATCH;
        QTest::newRow("repeat other case") << "password2"
                                           << "Secret1" << MSG_MISMATCH;
        QTest::newRow("rules unchecked") << "rules"
                                         << "" << MSG_RULES;
        // With every field wrong the name's message is returned, so the name is checked first and
        // only one fault is reported at a time.
        QTest::newRow("everything wrong") << "all"
                                          << "" << MSG_FIO_SHORT;
    }
    void validation()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, message);
        // A value for "password" goes into both password members; otherwise the mismatch could
        // answer in place of the length rule. "all" replaces the whole form by position.
        Form f;
        if (field == "fio")
            f.fio = value;
        else if (field == "phone")
            f.phone = value;
        else if (field == "email")
            f.email = value;
        else if (field == "address")
            f.address = value;
        else if (field == "password")
            f.password = f.password2 = value;
        else if (field == "password2")
            f.password2 = value;
        else if (field == "rules")
            f.rules = false;
        else if (field == "all")
            f = Form{"", "x", "y", "z", "1", "2", false};
        RegisterDialog d;
        fill(d, f);
        QCOMPARE(d._validate(), message);
        // Judging changes nothing.
        QCOMPARE(d.fio_input->text(), f.fio);
        // The number is normalised for the request only; the field keeps it as the user typed it.
        QCOMPARE(d.phone_input->text(), f.phone);
        // The check returns its message and leaves the box to its caller, so it can be called here
        // without a click.
        QVERIFY(_boxes.isEmpty());
    }

    void failed_check_shows_a_warning_and_sends_nothing()
    {
        RegisterDialog d;
        Form f;
        f.rules = false;
        fill(d, f);
        d.btn_register->click();
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(box_line(_boxes[0]), "warning|Проверьте данные|" + MSG_RULES);
        QVERIFY(d.btn_register->isEnabled());
        QCOMPARE(d.btn_register->text(), QString("Зарегистрироваться"));
        // A worker that is not valid means no job was ever started. The check fails within the
        // click itself, so there is nothing to wait for before reading the server's log.
        QVERIFY(!d.worker.valid());
        QVERIFY(_lab.requests().empty());
    }

    void login_checks_data()
    {
        QTest::addColumn<QString>("phone");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");
        // Trimmed, this is four characters, one too few. The "12345" of the last row gets past the
        // phone check and fails on the password. Login tests only this length and not the format
        // that sign-up demands.
        QTest::newRow("four characters") << " 1234 "
                                         << "x"
                                         << "Введите телефон";
        QTest::newRow("empty phone") << ""
                                     << "x"
                                     << "Введите телефон";
        QTest::newRow("empty password") << "12345"
                                        << ""
                                        << "Введите пароль";
    }
    void login_checks()
    {
        QFETCH(QString, phone);
        QFETCH(QString, password);
        QFETCH(QString, message);
        RegisterDialog d;
        d.login_phone->setText(phone);
        d.login_password->setText(password);
        d.btn_login->click();
        QCOMPARE(_boxes.size(), 1);
        QCOMPARE(box_line(_boxes[0]), "warning|Проверьте данные|" + message);
        QVERIFY(d.btn_login->isEnabled());
        QVERIFY(!d.login_worker.valid());
        QVERIFY(_lab.requests().empty());
    }

    void sign_up_and_later_log_in_against_the_stand_in()
    {
        // Declared outside the block because the later login, in a second dialog, has to bring
        // back the same id.
        std::string id; // whatever the stand-in gave the new account
        {
            RegisterDialog d;
            Form f;
            f.phone = " 8 (999) 123-45-67 ";
            f.address = "  г. Москва,\nул. Ленина, д. 5/2 ";
            fill(d, f);
            // The delay holds the request open long enough to see the disabled buttons and to edit
            // a field before the answer comes.
            _lab.add_fault(Json{{"path", "/api/register"}, {"delay_ms", 300}, {"times", 1}});
            d.btn_register->click();
            QVERIFY(!d.btn_register->isEnabled());
            QCOMPARE(d.btn_register->text(), QString("Отправка..."));
            QVERIFY(!d.btn_login->isEnabled()); // one request at a time
            QCOMPARE(d.btn_login->text(), QString("Войти"));
            // Edited while the request runs: the request keeps the old value, the record takes the new one.
            d.email_input->setText("new@mail.ru");
            QTRY_VERIFY_WITH_TIMEOUT(ended(d), 15000);
            QCOMPARE(d.result(), int(QDialog::Accepted));
            QCOMPARE(_boxes.size(), 1);
            QCOMPARE(box_line(_boxes[0]), QString("information|Регистрация завершена|Добро пожаловать, Иванов Иван!"));

            const Json log = _lab.raw_requests();
            QCOMPARE(log.size(), std::size_t(1));
            QCOMPARE(log[0]["method"].get<std::string>(), std::string("POST"));
            QCOMPARE(log[0]["target"].get<std::string>(), std::string("/api/register"));
            // The body is compared byte for byte: a space after each colon and comma, Cyrillic
            // unescaped, the keys in this order. The phone is normalised from " 8 (999) 123-45-67
            // " to +79991234567, and the address loses its outer spaces but keeps its inner line
            // break.
            QCOMPARE(
                LabServerFixture::body_of(log[0]),
                std::string("{\"fio\": \"Иванов Иван\", \"phone\": \"+79991234567\", \"email\": \"ivanov@mail.ru\", "
                            "\"address\": \"г. Москва,\\nул. Ленина, д. 5/2\", \"password\": \"secret1\"}"));
            QCOMPARE(LabServerFixture::header_of(log[0], "Content-Type"),
                     std::string("application/json; charset=utf-8"));
            QCOMPARE(LabServerFixture::header_of(log[0], "User-Agent"), std::string("<none>"));

            const std::optional<Json> stored = core::read_json_file(data_dir() / "client.json");
            QVERIFY(stored);
            QVERIFY(d.client_data);
            // The record in memory and the one on disk must agree in content and key order.
            QCOMPARE(core::dump_compact(*d.client_data), core::dump_compact(*stored));
            id = (*stored)["client_id"].get<std::string>();
            QVERIFY(!id.empty());
            // The registration time differs on each run, so it is cut out. The comma before it
            // stays, hence the ",}" at the end of the expected text. The stored phone is the typed
            // one, only trimmed, unlike the normalised number in the request.
            QCOMPARE(
                QString::fromStdString(core::dump_compact(*stored))
                    .remove(QRegularExpression("\"registered_at\":\"[^\"]+\"")),
                QString::fromStdString("{\"client_id\":\"" + id +
                                       "\",\"fio\":\"Иванов Иван\",\"phone\":\"8 (999) 123-45-67\","
                                       "\"email\":\"new@mail.ru\",\"address\":\"г. Москва,\\nул. Ленина, д. 5/2\",}"));
            QVERIFY(!(*stored)["registered_at"].get<std::string>().empty());
        }

        // Removing the record puts the program in the state of a fresh installation: the login has
        // to rebuild everything from the server's answer and its own fields.
        core::client_config::clear_client_data();
        QVERIFY(!core::client_config::load_client_data());
        _boxes.clear();
        _lab.reset();

        RegisterDialog d;
        d.stack->setCurrentIndex(1);
        d.login_phone->setText("  +7 999 123-45-67 ");
        d.login_password->setText("secret1");
        d.btn_login->click();
        QCOMPARE(d.btn_login->text(), QString("Вход..."));
        QTRY_VERIFY_WITH_TIMEOUT(ended(d), 15000);
        QCOMPARE(d.result(), int(QDialog::Accepted));
        // value(0) gives a default request when the list is empty, so a missing box fails the
        // comparison without reading past the end.
        QCOMPARE(box_line(_boxes.value(0)), QString("information|Вход выполнен|С возвращением, Иванов Иван!"));
        const Json log = _lab.raw_requests();
        QCOMPARE(log.size(), std::size_t(1));
        QCOMPARE(log[0]["target"].get<std::string>(), std::string("/api/login"));
        // Login sends the phone trimmed but not normalised, with its spaces and hyphens. The
        // account was created as +79991234567, and the server still finds it.
        QCOMPARE(LabServerFixture::body_of(log[0]),
                 std::string("{\"phone\": \"+7 999 123-45-67\", \"password\": \"secret1\"}"));
        QCOMPARE(LabServerFixture::header_of(log[0], "Content-Type"), std::string("application/json; charset=utf-8"));
        const std::optional<Json> stored = core::client_config::load_client_data();
        QVERIFY(stored);
        // The id matches the one from sign-up, and the e-mail is the one sent then, not the later
        // edit. The phone comes from the login field. The address and registration time stay as
        // empty strings, so the keys are the same after both ways in.
        QCOMPARE(core::dump_compact(*stored),
                 "{\"client_id\":\"" + id +
                     "\",\"fio\":\"Иванов Иван\",\"phone\":\"+7 999 123-45-67\","
                     "\"email\":\"ivanov@mail.ru\",\"address\":\"\",\"registered_at\":\"\"}");
        QCOMPARE(core::dump_compact(*d.client_data), core::dump_compact(*stored));
    }

    void wrong_password_shows_the_server_message()
    {
        // Creates the account first, so the refusal comes from the password and not from an
        // unknown phone. The reset then clears the log.
        _lab.register_account("+79005556677", "right-one");
        _lab.reset();
        RegisterDialog d;
        d.login_phone->setText("+79005556677");
        d.login_password->setText("wrong");
        d.btn_login->click();
        QTRY_VERIFY_WITH_TIMEOUT(ended(d), 15000);
        QCOMPARE(box_line(_boxes.value(0)), QString("critical|Ошибка входа|Неверный телефон или пароль"));
        QVERIFY(d.btn_login->isEnabled());
        QVERIFY(d.btn_register->isEnabled());
        QCOMPARE(d.btn_login->text(), QString("Войти"));
        QVERIFY(!d.client_data);
        QVERIFY(!fs::exists(data_dir() / "client.json"));
    }

    void answers_and_failures_reach_the_page_data()
    {
        QTest::addColumn<QString>("page");
        // Holds JSON as text. The body inside is itself a JSON string, which is why its quotes are
        // escaped twice. The path is added later from the page column.
        QTest::addColumn<QByteArray>("fault"); // for the page's endpoint
        QTest::addColumn<QString>("box");      // "critical|title|text"; a text ending in "*" is a prefix
        QTest::newRow("sign-up 400 detail")
            << "register" << QByteArray("{\"status\": 400, \"body\": \"{\\\"detail\\\": \\\"Телефон занят\\\"}\"}")
            << "critical|Ошибка регистрации|Ошибка сервера: Телефон занят";
        // The same answer as in the row above reads differently here: sign-up puts "Ошибка
        // сервера: " before the detail, and login shows it bare.
        QTest::newRow("login 400 detail")
            << "login" << QByteArray("{\"status\": 400, \"body\": \"{\\\"detail\\\": \\\"Телефон занят\\\"}\"}")
            << "critical|Ошибка входа|Телефон занят";
        // A body that is not JSON is never shown; the status code and its standard phrase take its
        // place.
        QTest::newRow("sign-up 500 html")
            << "register"
            << QByteArray("{\"status\": 500, \"body\": \"<html>x</html>\", \"content_type\": \"text/html\"}")
            << "critical|Ошибка регистрации|Ошибка сервера: HTTP 500: Internal Server Error";
        QTest::newRow("login 500 html")
            << "login" << QByteArray("{\"status\": 500, \"body\": \"<html>x</html>\", \"content_type\": \"text/html\"}")
            << "critical|Ошибка входа|HTTP 500: Internal Server Error";
        // A detail that is an object is shown as compact JSON and not searched for its inner
        // message.
        QTest::newRow("sign-up 403 like any status")
            << "register"
            << QByteArray("{\"status\": 403, \"body\": \"{\\\"detail\\\": {\\\"message\\\": \\\"M\\\"}}\"}")
            << "critical|Ошибка регистрации|Ошибка сервера: {\"message\":\"M\"}";
        QTest::newRow("login 403 not json") << "login" << QByteArray("{\"status\": 403, \"body\": \"nope\"}")
                                            << "critical|Ошибка входа|HTTP 403: Forbidden";
        QTest::newRow("success with only detail")
            << "register" << QByteArray("{\"status\": 200, \"body\": \"{\\\"detail\\\": \\\"ok\\\"}\"}")
            << "critical|Ошибка регистрации|Сервер не вернул client_id";
        QTest::newRow("success with empty client_id")
            << "login" << QByteArray("{\"status\": 200, \"body\": \"{\\\"client_id\\\": \\\"\\\"}\"}")
            << "critical|Ошибка входа|Сервер не вернул client_id";
        // Zero counts as no id, just like a missing key or an empty string. A login test below
        // shows that another number, 42, is accepted.
        QTest::newRow("success with zero client_id")
            << "register" << QByteArray("{\"status\": 200, \"body\": \"{\\\"client_id\\\": 0}\"}")
            << "critical|Ошибка регистрации|Сервер не вернул client_id";
        // The wording after the prefix depends on what the parser reports, so only the start is
        // compared.
        QTest::newRow("success with empty body")
            << "login" << QByteArray("{\"status\": 200, \"body\": \"\"}") << "critical|Ошибка входа|Ошибка: *";
        // The body holds a usable client_id, but the answer breaks off before it is complete. The
        // sign-up must fail even though the status was 200.
        QTest::newRow("answer cut off")
            << "register" << QByteArray("{\"status\": 200, \"body\": \"{\\\"client_id\\\": 1}\", \"drop_after\": 3}")
            << "critical|Ошибка регистрации|Ошибка: *";
    }
    void answers_and_failures_reach_the_page()
    {
        QFETCH(QString, page);
        QFETCH(QByteArray, fault);
        QFETCH(QString, box);
        Json f = Json::parse(fault.toStdString());
        f["path"] = page == "register" ? "/api/register" : "/api/login";
        _lab.add_fault(f);
        RegisterDialog d;
        // Both pages get input that passes their checks, so the click reaches the server whichever
        // page the row names.
        fill(d, Form{});
        d.login_phone->setText("+79990000000");
        d.login_password->setText(" "); // a single space passes the login check
        (page == "register" ? d.btn_register : d.btn_login)->click();
        QTRY_VERIFY_WITH_TIMEOUT(ended(d), 15000);
        QCOMPARE(_boxes.size(), 1);
        const QString got = box_line(_boxes[0]);
        // The star is only a mark for the test and is removed first: "Ошибка: *" demands that the
        // text begin with "Ошибка: ".
        if (box.endsWith('*'))
            QVERIFY2(got.startsWith(box.chopped(1)), qPrintable(got));
        else
            QCOMPARE(got, box);
        // Both buttons must come back, because a running request on one page disables the other
        // page's button too.
        QVERIFY(d.btn_register->isEnabled() && d.btn_login->isEnabled());
        QCOMPARE(d.btn_register->text(), QString("Зарегистрироваться"));
        QCOMPARE(d.btn_login->text(), QString("Войти"));
        QVERIFY(!d.client_data);
        QVERIFY(!fs::exists(data_dir() / "client.json"));
        QCOMPARE(d.result(), int(QDialog::Rejected));
    }

    void unreachable_server()
    {
        QVERIFY(LabServerFixture::install_unreachable());
        RegisterDialog d;
        fill(d, Form{});
        d.btn_register->click();
        QTRY_VERIFY_WITH_TIMEOUT(ended(d), 15000);
        // The working server is put back before the comparisons, since a failed one returns at
        // once and later tests would inherit the unreachable setup.
        _lab.install();
        const QStringList lines = _boxes.value(0).text.split('\n');
        QCOMPARE(_boxes.value(0).title, QString("Ошибка регистрации"));
        QCOMPARE(lines.value(0), QString("Не удалось связаться с сервером."));
        // The second line carries the reason for the failure, which varies between systems, so it
        // only has to exist.
        QVERIFY(lines.size() == 2 && !lines[1].isEmpty());
    }

    void login_answer_without_name_and_email()
    {
        // The answer holds nothing but a numeric id. It is stored as the number 42 and not turned
        // into a string, and the missing name leaves the greeting as "С возвращением, !".
        _lab.add_fault(Json{{"path", "/api/login"}, {"status", 200}, {"body", "{\"client_id\": 42}"}});
        RegisterDialog d;
        d.login_phone->setText("+79990000000");
        d.login_password->setText("pw");
        d.btn_login->click();
        QTRY_VERIFY_WITH_TIMEOUT(ended(d), 15000);
        QCOMPARE(box_line(_boxes.value(0)), QString("information|Вход выполнен|С возвращением, !"));
        QCOMPARE(
            core::dump_compact(*core::client_config::load_client_data()),
            std::string("{\"client_id\":42,\"fio\":\"\",\"phone\":\"+79990000000\",\"email\":\"\",\"address\":\"\","
                        "\"registered_at\":\"\"}"));
    }

    void sign_up_answer_without_registered()
    {
        _lab.add_fault(Json{{"path", "/api/register"}, {"status", 200}, {"body", "{\"client_id\": \"A1\"}"}});
        RegisterDialog d;
        fill(d, Form{});
        d.btn_register->click();
        QTRY_VERIFY_WITH_TIMEOUT(ended(d), 15000);
        QCOMPARE(d.result(), int(QDialog::Accepted));
        // A missing registration time becomes an empty string and does not fail the sign-up, so
        // code that reads the record can count on the key.
        QCOMPARE((*d.client_data)["registered_at"].get<std::string>(), std::string());
    }

    // The server accepted the sign-up but the record could not be written:
    // a retry only saves again and never sends a second sign-up.
    void failed_save_is_retried_without_a_second_sign_up()
    {
        // A folder of that name makes writing the file fail, while the rest of the temporary home
        // stays writable.
        fs::create_directories(data_dir() / "client.json"); // a folder where the record must go
        RegisterDialog d;
        Form f;
        f.phone = "+7 (999) 765-43-21";
        fill(d, f);
        d.btn_register->click();
        QTRY_VERIFY_WITH_TIMEOUT(ended(d), 15000);
        QCOMPARE(box_line(_boxes.value(0)), QString("critical|Ошибка регистрации|Не удалось сохранить данные на диск"));
        QVERIFY(!d.client_data);
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QVERIFY(d.btn_register->isEnabled());
        // The caption tells the two states apart: from here on the button saves the accepted
        // answer again and no longer registers.
        QCOMPARE(d.btn_register->text(), QString("Повторить сохранение"));

        d.btn_register->click(); // still failing
        // Read straight after the click, without waiting, because the retry has no request to wait
        // for and reports its failure before click returns.
        QCOMPARE(_boxes.size(), 2);
        QCOMPARE(_boxes[1].text, QString("Не удалось сохранить данные на диск"));

        // Removes the empty folder, so the next attempt can write the file.
        fs::remove(data_dir() / "client.json");
        d.fio_input->setText("Другое Имя"); // the accepted form is what gets saved
        d.btn_register->click();
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QCOMPARE(box_line(_boxes.value(2)),
                 QString("information|Регистрация завершена|Добро пожаловать, Иванов Иван!"));
        // Three clicks, one sign-up request: the two retries never reached the server.
        QCOMPARE(count_path(_lab.requests(), "/api/register"), std::size_t(1));
        QCOMPARE((*core::client_config::load_client_data())["fio"].get<std::string>(), std::string("Иванов Иван"));
    }

    void login_save_failure_keeps_the_dialog_open()
    {
        _lab.register_account("+79001230000", "pw1234");
        fs::create_directories(data_dir() / "client.json");
        RegisterDialog d;
        d.login_phone->setText("+79001230000");
        d.login_password->setText("pw1234");
        d.btn_login->click();
        QTRY_VERIFY_WITH_TIMEOUT(ended(d), 15000);
        // The account exists and the password is right, so the message can only come from the
        // save. The dialog stays open with its button enabled, ready for another attempt.
        QCOMPARE(box_line(_boxes.value(0)), QString("critical|Ошибка входа|Не удалось сохранить данные на диск"));
        QVERIFY(d.btn_login->isEnabled());
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QVERIFY(!d.client_data);
    }

    void only_one_request_at_a_time()
    {
        // The delay leaves time to try a second request, and the 400 keeps the dialog open
        // afterwards, so the return of the buttons can be seen.
        _lab.add_fault(
            Json{{"path", "/api/register"}, {"delay_ms", 600}, {"status", 400}, {"body", "{\"detail\": \"нет\"}"}});
        RegisterDialog d;
        fill(d, Form{});
        d.login_phone->setText("+79990000000");
        d.login_password->setText("pw");
        d.btn_register->click();
        // The slots are called directly because a click on a disabled button does nothing. This
        // way the slots themselves have to refuse while a request is running.
        d._do_login(); // the other page cannot sign in meanwhile
        d._do_register();
        QVERIFY(!d.login_worker.valid());
        auto* link = d.findChild<QLabel*>("link");
        Q_EMIT link->linkActivated("login"); // links still work, buttons stay off
        QCOMPARE(d.stack->currentIndex(), 1);
        QVERIFY(!d.btn_login->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(ended(d), 15000);
        // One box and one request show that neither of the two extra calls had an effect, not even
        // a delayed one.
        QCOMPARE(_boxes.size(), 1);
        QVERIFY(d.btn_login->isEnabled());
        QCOMPARE(count_path(_lab.requests(), "/api/register"), std::size_t(1));
    }

    // A dialog that goes while its request runs: the request is cancelled and
    // its late answer reaches nobody.
    void dialog_closed_while_a_request_runs()
    {
        _lab.register_account("+79001239999", "pw1234");
        // The late answer is a success on purpose: handled by mistake, it would save a record and
        // greet the user, and the checks below would notice.
        _lab.add_fault(Json{{"path", "/api/login"},
                            {"delay_ms", 800},
                            {"times", 1},
                            {"status", 200},
                            {"body", "{\"client_id\": \"L1\", \"fio\": \"Поздний\"}"}});
        auto d = std::make_unique<RegisterDialog>();
        d->login_phone->setText("+79001239999");
        d->login_password->setText("pw1234");
        d->btn_login->click();
        // Keeps a second handle on the same job, so the test can follow it after the dialog has
        // let go of its own.
        ui::jobs::Job running = d->login_worker;
        QVERIFY(running.running());
        d->reject();
        QTRY_VERIFY_WITH_TIMEOUT(!running.running(), 15000);
        // The end of the job may have posted events to this thread. They are delivered first,
        // since checking for the absence of a box before that would prove nothing.
        QCoreApplication::processEvents();
        QVERIFY(_boxes.isEmpty());
        QVERIFY(!d->client_data);
        QCOMPARE(d->result(), int(QDialog::Rejected));
        QVERIFY(!fs::exists(data_dir() / "client.json"));
    }

    void dialog_destroyed_while_a_request_runs()
    {
        _lab.add_fault(Json{{"path", "/api/register"},
                            {"delay_ms", 400},
                            {"times", 1},
                            {"status", 200},
                            {"body", "{\"client_id\": \"R1\"}"}});
        auto d = std::make_unique<RegisterDialog>();
        fill(*d, Form{});
        d->btn_register->click();
        ui::jobs::Job running = d->worker;
        QVERIFY(running.running());
        // Destroys the dialog in the middle of the request. Its members cannot be read any more,
        // so the checks are limited to the boxes and the file. A callback that still reached for
        // the dialog would touch freed memory.
        d.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!running.running(), 15000);
        QCoreApplication::processEvents();
        QVERIFY(_boxes.isEmpty());
        QVERIFY(!fs::exists(data_dir() / "client.json"));
    }

    void forgotten_password_shows_the_support_contact()
    {
        RegisterDialog d;
        d.stack->setCurrentIndex(1);
        d.login_phone->setText("123");
        // The link's address is ignored here too. No settings have been saved in this fresh home,
        // so the built-in contact is shown.
        Q_EMIT d.findChild<QLabel*>("forgot")->linkActivated("whatever");
        QCOMPARE(box_line(_boxes.value(0)),
                 QString("information|Восстановление пароля|Для восстановления пароля свяжитесь с администратором:\n\n"
                         "📞 support@example.com"));
        QCOMPARE(d.stack->currentIndex(), 1);
        QCOMPARE(d.login_phone->text(), QString("123"));

        // The same dialog shows the new contact, so the setting is read each time the box opens
        // and not once at construction.
        core::settings::save_settings(Json{{"support_contact", "Мария, maria@example.com"}});
        d._on_forgot();
        QCOMPARE(_boxes.value(1).text,
                 QString("Для восстановления пароля свяжитесь с администратором:\n\n📞 Мария, maria@example.com"));
    }

    void rules_are_looked_for_in_the_program_folder_only()
    {
        QTemporaryDir root;
        const fs::path r = root.path().toStdString();
        RegisterDialog::set_resource_root_override(r);
        RegisterDialog d;
        auto* rules_link = d.findChild<QPushButton*>("rules_link");
        QVERIFY(rules_link);
        QCOMPARE(rules_link->text(), QString("📄 Правила сервиса"));

        // Nothing in the program folder; a rules.txt in the working folder does not count.
        QTemporaryDir work;
        // A decoy in the working folder: a relative lookup would find it and open the wrong rules.
        core::files::write_file_in_place(fs::path(work.path().toStdString()) / "rules.txt", "чужие правила");
        const QString old_cwd = QDir::currentPath();
        QDir::setCurrent(work.path());
        rules_link->click();
        // The working folder is shared by the whole process, so it is restored before the
        // comparisons, which return early when they fail.
        QDir::setCurrent(old_cwd);
        QCOMPARE(box_line(_boxes.value(0)),
                 QString("warning|Правила сервиса|Файл правил не найден (assets/rules.txt)."));
        QVERIFY(_opened.isEmpty());
        QVERIFY(!d.rules_checkbox->isChecked());

        // With only this file the one in the root is opened. Once assets/rules.txt exists as well,
        // it takes precedence, which the order of _opened confirms.
        core::files::write_file_in_place(r / "rules.txt", "правила");
        rules_link->click();
        fs::create_directories(r / "assets");
        core::files::write_file_in_place(r / "assets" / "rules.txt", "правила");
        rules_link->click();
        QCOMPARE(_opened,
                 (QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString((r / "rules.txt").string())),
                              QUrl::fromLocalFile(QString::fromStdString((r / "assets" / "rules.txt").string()))}));
        // Opening the rules does not tick the box; agreeing remains a separate step for the user.
        QVERIFY(!d.rules_checkbox->isChecked());
        QCOMPARE(_boxes.size(), 1);
    }

    void rules_file_must_be_a_regular_file_inside()
    {
        QTemporaryDir root;
        const fs::path r = root.path().toStdString();
        QTemporaryDir outside;
        const fs::path o = fs::path(outside.path().toStdString()) / "rules.txt";
        core::files::write_file_in_place(o, "x");
        fs::create_directories(r / "assets");
        // The link lies inside the root but leads out of it, so it must not count as a rules file.
        fs::create_symlink(o, r / "assets" / "rules.txt");
        QVERIFY(!RegisterDialog::rules_file_under(r));
        // A folder with the right name is not a regular file either, so the lookup still finds
        // nothing.
        fs::create_directory(r / "rules.txt");
        QVERIFY(!RegisterDialog::rules_file_under(r));
        fs::remove(r / "rules.txt");
        core::files::write_file_in_place(r / "rules.txt", "x");
        // The link in assets is still there. The lookup must pass over it and go on to the root,
        // not give up at the first candidate it rejects.
        QCOMPARE(RegisterDialog::rules_file_under(r).value_or(fs::path()), r / "rules.txt");
    }

    void shipped_rules_are_staged_beside_the_program()
    {
        // The folder comes from the environment, and the test fails instead of skipping when it is
        // not set, so the run has to provide it.
        const QByteArray stage = qgetenv("LUMIVAST_STAGE_DIR");
        QVERIFY(!stage.isEmpty());
        const std::optional<fs::path> rules = RegisterDialog::rules_file_under(stage.toStdString());
        QVERIFY(rules);
        QCOMPARE(rules->filename().string(), std::string("rules.txt"));
        QCOMPARE(rules->parent_path().filename().string(), std::string("assets"));
        // A file that cannot be read becomes an empty string, which then fails on the expected
        // heading below.
        const std::string text = core::files::read_file(*rules).value_or("");
        QVERIFY(core::is_valid_utf8(text));
        QVERIFY(QString::fromStdString(text).startsWith("ПРАВИЛА СЕРВИСА"));
    }
};

// As the class is declared in a source file, its moc output is included below; it provides the
// slot table that QtTest and the URL handler look up by name.
QTEST_MAIN(TestRegisterDialog)
#include "test_register_dialog.moc"
