/*
 * Shows a modal window with a sign-up page and a login page, and closes it as accepted once a
 * client record from the server is on disk. A press on a main button goes through a form check and
 * _send, which runs the account call off the interface thread and brings the answer back to a
 * success or an error handler. Success handlers build the record, save it, set _signed_in and
 * client_data, and then accept. Two flags steer this: _request_pending turns away a second
 * request, and _signed_in makes late handlers return at once. A sign-up whose record could not be
 * saved is kept, so the next press repeats only the saving.
 */
#include "ui/register_dialog.h"

#include "core/account.h"
#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text_convert.h"
#include "core/values.h"
#include "ui/guard.h"
#include "ui/prompt.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include <mutex>

namespace ui {
namespace fs = std::filesystem;
using core::Json;

using core::to_qstring;

namespace {

// Guards g_resource_root_override, which is written by set_resource_root_override and copied out
// by _show_rules.
std::mutex g_root_mutex;
std::optional<fs::path> g_resource_root_override;

// Counts code points, not UTF-16 units, so the limits in the messages mean characters as the user
// sees them more closely: six emoji outside the basic plane count as 6 here, while QString::size()
// would give 12.
int length_of(const QString& s)
{
    return static_cast<int>(s.toUcs4().size());
}

// True only if the whole value fits the pattern. Without the anchoring a single fitting piece
// would do, and "Иван1" would pass a letters-only pattern because of its first four characters.
bool full_match(const QString& pattern, const QString& value)
{
    // With Unicode properties on, \s also takes spaces outside ASCII, such as the no-break space
    // that comes along with pasted text. Explicit ranges like 0-9 keep their literal meaning.
    static const QRegularExpression::PatternOptions options = QRegularExpression::UseUnicodePropertiesOption;
    const QRegularExpression re(QRegularExpression::anchoredPattern(pattern), options);
    return re.match(value).hasMatch();
}

QLabel* make_title(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    QFont font;
    font.setPointSize(16);
    font.setBold(true);
    label->setFont(font);
    // The application's sheet sets every widget's font size; the label's
    // own rule keeps the title at its size under either theme.
    label->setStyleSheet(QStringLiteral("font-size: 16pt; font-weight: bold;"));
    return label;
}

QLabel* make_subtitle(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: #666; font-size: 12px;"));
    return label;
}

QPushButton* make_main_button(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    // Both pages' main buttons get this flag; which of them Enter really presses is settled by
    // _make_default_button.
    button->setDefault(true);
    button->setStyleSheet(QStringLiteral("QPushButton { background: #3b82f6; color: white; padding: 8px 20px; "
                                         "border-radius: 6px; font-weight: bold; }"
                                         "QPushButton:hover { background: #2563eb; }"));
    return button;
}

// Only the visible text is escaped, because the label is rich text. The target goes into the href
// as it is, so callers pass plain words such as "login". The two-argument arg() fills both places
// in one pass, so a "%1" inside a target would not be replaced.
QLabel* make_link(const QString& target, const QString& text, QWidget* parent)
{
    auto* label = new QLabel(
        QStringLiteral("<a href=\"%1\" style=\"color:#3b82f6;\">%2</a>").arg(target, text.toHtmlEscaped()), parent);
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // With external opening off, a click emits linkActivated instead of starting a browser; the
    // pages connect to that signal to switch page or show a message.
    label->setOpenExternalLinks(false);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QVBoxLayout* page_layout(QWidget* page)
{
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(10);
    return layout;
}

// Samples that belong to nobody: no dialling code 000, a reserved domain.
const QString PHONE_PLACEHOLDER = QStringLiteral("+7 000 000-00-00");
// Serves both as the field's placeholder and as the end of the message for a malformed address, so
// the user sees the same form in both places.
const QString EMAIL_SAMPLE = QStringLiteral("ivanov@example.com");

} // namespace

// ---- dialog ----

RegisterDialog::RegisterDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Lumivast"));
    setMinimumWidth(480);
    setModal(true);
    // The result stays empty until a record is saved, so a cancelled dialog leaves the caller
    // without client data.
    client_data.reset();
    _build_ui();
    // Once the dialog has ended, a request still under way no longer concerns it.
    connect(this, &QDialog::finished, this, [this] { _drop_requests(); });
}

// Deleting a dialog does not emit finished, so the requests are dropped here as well. After a
// normal end this is a second, repeated cancel.
RegisterDialog::~RegisterDialog()
{
    _drop_requests();
}

// Either request may be the one under way, so both are cancelled; a job that was never started is
// still its empty self here.
void RegisterDialog::_drop_requests()
{
    worker.cancel();
    login_worker.cancel();
}

void RegisterDialog::_make_default_button(int page)
{
    // Any index other than 1 selects the sign-up button, including the -1 that an empty stack
    // reports.
    QPushButton* main = page == 1 ? btn_login : btn_register;
    if (!main)
        return;
    // Set afresh, so that the dialog makes it its main default and takes the
    // default from every other button (a button set before it had the dialog
    // as its window keeps its flag but is not the dialog's default).
    main->setDefault(false);
    main->setDefault(true);
}

void RegisterDialog::_build_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    stack = new QStackedWidget(this);
    layout->addWidget(stack);
    // The order fixes the page numbers: sign-up becomes index 0 and login index 1. The links'
    // setCurrentIndex calls and _make_default_button depend on them.
    _build_register_page();
    _build_login_page();
    // The buttons belong to the dialog only now, so only now can it know its default.
    _make_default_button(stack->currentIndex());
    // Connected after both pages exist: adding the first page to an empty stack already emits
    // currentChanged, at a time when the buttons are not yet created.
    connect(stack, &QStackedWidget::currentChanged, this, [this](int page) { _make_default_button(page); });
}

QWidget* RegisterDialog::_build_register_page()
{
    // Into the stack while still empty: the first page added is shown at
    // once, and a page shown with its content is laid out there and then,
    // for a size that is not yet the dialog's (and again when it opens).
    auto* page = new QWidget;
    stack->addWidget(page);
    QVBoxLayout* layout = page_layout(page);
    layout->addWidget(make_title(QStringLiteral("Регистрация"), page));
    layout->addWidget(make_subtitle(QStringLiteral("Заполните данные."), page));
    layout->addSpacing(8);

    layout->addWidget(new QLabel(QStringLiteral("ФИО *"), page));
    fio_input = new QLineEdit(page);
    fio_input->setPlaceholderText(QStringLiteral("Иванов Иван Иванович"));
    layout->addWidget(fio_input);

    layout->addWidget(new QLabel(QStringLiteral("Телефон *"), page));
    phone_input = new QLineEdit(page);
    phone_input->setPlaceholderText(PHONE_PLACEHOLDER);
    layout->addWidget(phone_input);

    layout->addWidget(new QLabel(QStringLiteral("Email *"), page));
    email_input = new QLineEdit(page);
    email_input->setPlaceholderText(EMAIL_SAMPLE);
    layout->addWidget(email_input);

    layout->addWidget(new QLabel(QStringLiteral("Адрес для доставки *"), page));
    address_input = new QTextEdit(page);
    // Pasted text loses its formatting, so the field shows the same plain text that the check and
    // the request read from it.
    address_input->setAcceptRichText(false);
    address_input->setFixedHeight(70);
    layout->addWidget(address_input);

    layout->addWidget(new QLabel(QStringLiteral("Пароль *"), page));
    password_input = new QLineEdit(page);
    password_input->setEchoMode(QLineEdit::Password);
    password_input->setPlaceholderText(QStringLiteral("Минимум 6 символов"));
    layout->addWidget(password_input);

    layout->addWidget(new QLabel(QStringLiteral("Повторите пароль *"), page));
    password2_input = new QLineEdit(page);
    password2_input->setEchoMode(QLineEdit::Password);
    layout->addWidget(password2_input);

    layout->addSpacing(8);
    rules_checkbox = new QCheckBox(QStringLiteral("Я ознакомлен(а) с правилами сервиса"), page);
    rules_checkbox->setChecked(false);
    layout->addWidget(rules_checkbox);

    auto* rules_link = new QPushButton(QStringLiteral("📄 Правила сервиса"), page);
    rules_link->setObjectName(QStringLiteral("rules_link"));
    rules_link->setStyleSheet(QStringLiteral(
        "QPushButton { background: transparent; color: #3b82f6; border: none; text-decoration: underline; "
        "text-align: left; padding: 0; font-size: 12px; }QPushButton:hover { color: #2563eb; }"));
    rules_link->setCursor(Qt::PointingHandCursor);
    rules_link->setAutoDefault(false); // a link never takes Enter
    connect(rules_link, &QPushButton::clicked, this, [this] { guarded("register", [this] { _show_rules(); }); });
    layout->addWidget(rules_link);

    layout->addSpacing(8);
    btn_register = make_main_button(QStringLiteral("Зарегистрироваться"), page);
    connect(btn_register, &QPushButton::clicked, this, [this] { guarded("register", [this] { _do_register(); }); });
    layout->addWidget(btn_register);

    QLabel* link = make_link(QStringLiteral("login"), QStringLiteral("Уже есть аккаунт? Войти"), page);
    link->setObjectName(QStringLiteral("link"));
    // Switching pages only changes what is in view; the fields of the other page keep what was
    // typed.
    connect(link, &QLabel::linkActivated, this, [this](const QString&) { stack->setCurrentIndex(1); });
    layout->addWidget(link);
    return page;
}

QWidget* RegisterDialog::_build_login_page()
{
    auto* page = new QWidget;
    stack->addWidget(page);
    QVBoxLayout* layout = page_layout(page);
    layout->addWidget(make_title(QStringLiteral("Вход"), page));
    layout->addWidget(make_subtitle(QStringLiteral("Введите телефон и пароль, указанные при регистрации."), page));
    layout->addSpacing(8);

    layout->addWidget(new QLabel(QStringLiteral("Телефон"), page));
    login_phone = new QLineEdit(page);
    login_phone->setPlaceholderText(PHONE_PLACEHOLDER);
    layout->addWidget(login_phone);

    layout->addWidget(new QLabel(QStringLiteral("Пароль"), page));
    login_password = new QLineEdit(page);
    login_password->setEchoMode(QLineEdit::Password);
    layout->addWidget(login_password);

    layout->addSpacing(8);
    btn_login = make_main_button(QStringLiteral("Войти"), page);
    connect(btn_login, &QPushButton::clicked, this, [this] { guarded("login", [this] { _do_login(); }); });
    layout->addWidget(btn_login);

    QLabel* forgot = make_link(QStringLiteral("forgot"), QStringLiteral("Забыли пароль?"), page);
    forgot->setObjectName(QStringLiteral("forgot"));
    connect(forgot, &QLabel::linkActivated, this,
            [this](const QString& target) { guarded("login", [this, &target] { _on_forgot(target); }); });
    layout->addWidget(forgot);

    QLabel* back = make_link(QStringLiteral("register"), QStringLiteral("Нет аккаунта? Зарегистрироваться"), page);
    back->setObjectName(QStringLiteral("back"));
    connect(back, &QLabel::linkActivated, this, [this](const QString&) { stack->setCurrentIndex(0); });
    layout->addWidget(back);
    return page;
}

// ---- validation and rules ----

QString RegisterDialog::phone_digits(const QString& phone)
{
    // With Unicode properties \d covers decimal digits of any script, so those survive the removal
    // too; spaces, brackets, dashes and the plus go.
    static const QRegularExpression non_digit(QStringLiteral("[^\\d]"), QRegularExpression::UseUnicodePropertiesOption);
    QString digits = phone.trimmed();
    digits.remove(non_digit);
    // "8 (000) 000-00-00" becomes "80000000000" and then "70000000000", the same as "+7 000
    // 000-00-00" gives. The test also protects the write to digits[0], since an empty string does
    // not start with "8".
    if (digits.startsWith(QLatin1Char('8')))
        digits[0] = QLatin1Char('7');
    return digits;
}

// Checks run in the order of the fields on the page and stop at the first failure, so the user
// gets one message at a time. Text fields are judged trimmed, the passwords exactly as typed.
QString RegisterDialog::_validate() const
{
    const QString fio = fio_input->text().trimmed();
    const QString phone = phone_input->text().trimmed();
    const QString email = email_input->text().trimmed();
    const QString address = address_input->toPlainText().trimmed();
    const QString password = password_input->text();
    const QString password2 = password2_input->text();

    // Comes before the letter check so that an empty name gets the message about its length and
    // not the one about forbidden characters.
    if (length_of(fio) < 3)
        return QStringLiteral("Введите ФИО (минимум 3 символа)");
    // "Ё" and "ё" are listed separately because they lie outside the А-я ranges in Unicode.
    if (!full_match(QStringLiteral("[А-Яа-яЁё\\s\\-]+"), fio))
        return QStringLiteral("ФИО: только русские буквы, пробел и дефис");
    if (phone.isEmpty())
        return QStringLiteral("Введите телефон");
    const QString digits = phone_digits(phone);
    // Eleven digits include the leading 7. "8 000 000-00-00" passes after its 8 has been turned
    // into 7, while "000 000-00-00" has ten digits and is refused.
    if (length_of(digits) != 11 || !digits.startsWith(QLatin1Char('7')))
        return QStringLiteral("Телефон: формат +7XXXXXXXXXX (10 цифр после +7)");
    if (email.isEmpty())
        return QStringLiteral("Введите email");
    if (!full_match(QStringLiteral("[A-Za-z0-9._%+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,}"), email))
        return QStringLiteral("Email: формат ") + EMAIL_SAMPLE;
    if (length_of(address) < 5)
        return QStringLiteral("Введите адрес для доставки");
    // The class names each character allowed: "ул. Мира, д. 5/2" fits, while a Latin letter or "№"
    // does not. \s also lets through the line breaks that this multi-line field can contain.
    if (!full_match(QStringLiteral("[А-Яа-яЁё0-9\\s,\\.\\-/]+"), address))
        return QStringLiteral("Адрес: только русские буквы, цифры, пробел, запятая, точка, дефис, дробь");
    if (length_of(password) < 6)
        return QStringLiteral("Пароль должен быть минимум 6 символов");
    if (password != password2)
        return QStringLiteral("Пароли не совпадают");
    if (!rules_checkbox->isChecked())
        return QStringLiteral("Ознакомьтесь с правилами сервиса (поставьте галочку).");
    // An empty message is the sign for _do_register that the form may be sent.
    return {};
}

std::optional<fs::path> RegisterDialog::rules_file_under(const fs::path& root)
{
    for (const fs::path& candidate : {root / "assets" / "rules.txt", root / "rules.txt"}) {
        if (core::files::is_regular_file_inside(candidate, root))
            return candidate;
    }
    return std::nullopt;
}

void RegisterDialog::set_resource_root_override(std::optional<fs::path> root)
{
    std::lock_guard lock(g_root_mutex);
    g_resource_root_override = std::move(root);
}

void RegisterDialog::_show_rules()
{
    fs::path root;
    {
        std::lock_guard lock(g_root_mutex);
        root = g_resource_root_override ? *g_resource_root_override : core::paths::get_app_root();
    }
    // The lookup works on the copied path after the lock is released, so the mutex is not held
    // during disk access or while the warning is open.
    std::optional<fs::path> rules = rules_file_under(root);
    if (!rules) {
        prompt::warning(this, QStringLiteral("Правила сервиса"),
                        QStringLiteral("Файл правил не найден (assets/rules.txt)."));
        return;
    }
    // Hands the file to the program that the system associates with it, so the rules open outside
    // this dialog.
    QDesktopServices::openUrl(QUrl::fromLocalFile(core::to_qpath(*rules)));
}

// ---- actions ----

// While a request runs both main buttons are off, so the two pages can never
// sign in at once; the page that sends shows its "sending" text.
void RegisterDialog::_set_buttons_for_request(QPushButton* sending, const QString& text)
{
    // The button on the hidden page is disabled too, because the links stay active and the user
    // can change pages while the request runs.
    btn_register->setEnabled(false);
    btn_login->setEnabled(false);
    sending->setText(text);
}

void RegisterDialog::_restore_buttons()
{
    btn_register->setEnabled(true);
    // The label tells what the next press will do. This also runs after a failed login, so a
    // record still waiting to be saved keeps its retry label.
    btn_register->setText(_unsaved_register_record ? QStringLiteral("Повторить сохранение")
                                                   : QStringLiteral("Зарегистрироваться"));
    btn_login->setEnabled(true);
    btn_login->setText(QStringLiteral("Войти"));
}

void RegisterDialog::_do_register()
{
    // The handlers are public and can be called without the button, so being disabled is not
    // enough to keep out a second request or a sign-up after success.
    if (_signed_in || _request_pending)
        return;
    // The kept record goes straight to saving, with no form check and no request. Edits made to
    // the fields since then do not change it.
    if (_unsaved_register_record) {
        _set_buttons_for_request(btn_register, QStringLiteral("Отправка..."));
        // A copy, because _finish_register empties or overwrites the optional that this record
        // lives in.
        const Json record = *_unsaved_register_record;
        _finish_register(record);
        return;
    }
    const QString problem = _validate();
    if (!problem.isEmpty()) {
        prompt::warning(this, QStringLiteral("Проверьте данные"), problem);
        return;
    }
    Json payload = Json::object();
    payload["fio"] = core::to_utf8(fio_input->text().trimmed());
    // The request carries the normal form, so "8 000 000-00-00" is sent as "+70000000000".
    payload["phone"] = core::to_utf8(QStringLiteral("+") + phone_digits(phone_input->text()));
    payload["email"] = core::to_utf8(email_input->text().trimmed());
    payload["address"] = core::to_utf8(address_input->toPlainText().trimmed());
    payload["password"] = core::to_utf8(password_input->text());

    _set_buttons_for_request(btn_register, QStringLiteral("Отправка..."));
    // The closure owns its payload, so the network thread touches no widget. Keeping the returned
    // job in worker is what lets _drop_requests cancel it.
    worker =
        _send([payload = std::move(payload)](core::StopFlag cancel) { return core::account::sign_up(payload, cancel); },
              &RegisterDialog::_on_register_success, &RegisterDialog::_on_register_error);
}

jobs::Job RegisterDialog::_send(AccountCall call, void (RegisterDialog::*on_success)(const Json&),
                                void (RegisterDialog::*on_error)(const QString&))
{
    _request_pending = true;
    return jobs::run(
        this, jobs::Pool::network,
        [call = std::move(call)](const jobs::Context& ctx) { return call(&ctx.cancel_flag()); },
        [this, on_success, on_error](jobs::Result<Json> answer) {
            // Cleared before the handler runs. If a handler threw with the flag still set, each
            // later press would return at once and no request could start again.
            _request_pending = false;
            if (answer.ok())
                (this->*on_success)(answer.value());
            else
                (this->*on_error)(answer.error_text());
        });
}

void RegisterDialog::_on_register_success(const Json& result)
{
    if (_signed_in)
        return;
    const Json& client_id = core::values::member(result, "client_id");
    // An answer without a usable client_id is handled as an error even though the call itself
    // succeeded, and nothing is saved.
    if (!core::values::truthy(client_id)) {
        _on_register_error(QStringLiteral("Сервер не вернул client_id"));
        return;
    }
    const Json& registered = core::values::member(result, "registered");
    Json record = Json::object();
    record["client_id"] = client_id;
    record["fio"] = core::to_utf8(fio_input->text().trimmed());
    record["phone"] = core::to_utf8(phone_input->text().trimmed());
    record["email"] = core::to_utf8(email_input->text().trimmed());
    record["address"] = core::to_utf8(address_input->toPlainText().trimmed());
    // A missing "registered" becomes an empty string, so the key is present in the record either
    // way.
    record["registered_at"] = result.contains("registered") ? registered : Json("");
    _finish_register(record);
}

void RegisterDialog::_finish_register(Json record)
{
    // Saving decides the outcome: until it succeeds, neither _signed_in nor client_data is set and
    // the dialog stays open.
    if (!core::client_config::save_client_data(record)) {
        // Stored before the error handler is called, because _restore_buttons reads it there to
        // choose the button's label.
        _unsaved_register_record = record;
        _on_register_error(QStringLiteral("Не удалось сохранить данные на диск"));
        return;
    }
    _unsaved_register_record.reset();
    // Set before the message box, whose own event loop can deliver further events; handlers
    // reached from there see the flag and return.
    _signed_in = true;
    client_data = record;
    prompt::information(this, QStringLiteral("Регистрация завершена"),
                        QStringLiteral("Добро пожаловать, ") + to_qstring(core::values::to_text(record["fio"])) +
                            QStringLiteral("!"));
    // Comes last, so client_data is already filled when the caller learns that the dialog was
    // accepted. It also emits finished, which drops the requests.
    accept();
}

void RegisterDialog::_on_register_error(const QString& msg)
{
    if (_signed_in)
        return;
    // Done before the box opens, so the page is ready for another try as soon as the box is
    // closed.
    _restore_buttons();
    prompt::critical(this, QStringLiteral("Ошибка регистрации"), msg);
}

void RegisterDialog::_do_login()
{
    if (_signed_in || _request_pending)
        return;
    const QString phone = login_phone->text().trimmed();
    const QString password = login_password->text();
    // Only a minimum length is checked here. Unlike sign-up, the number is not brought to its
    // normal form: it goes to log_in as typed, without outer spaces.
    if (length_of(phone) < 5) {
        prompt::warning(this, QStringLiteral("Проверьте данные"), QStringLiteral("Введите телефон"));
        return;
    }
    if (password.isEmpty()) {
        prompt::warning(this, QStringLiteral("Проверьте данные"), QStringLiteral("Введите пароль"));
        return;
    }
    _set_buttons_for_request(btn_login, QStringLiteral("Вход..."));
    login_worker = _send([phone = core::to_utf8(phone), password = core::to_utf8(password)](
                             core::StopFlag cancel) { return core::account::log_in(phone, password, cancel); },
                         &RegisterDialog::_on_login_success, &RegisterDialog::_on_login_error);
}

void RegisterDialog::_on_login_success(const Json& result)
{
    if (_signed_in)
        return;
    const Json& client_id = core::values::member(result, "client_id");
    if (!core::values::truthy(client_id)) {
        _on_login_error(QStringLiteral("Сервер не вернул client_id"));
        return;
    }
    Json record = Json::object();
    record["client_id"] = client_id;
    // A name or email missing from the answer becomes an empty string. Together with the blank
    // address and date below, the record has the same six keys as one from a sign-up.
    record["fio"] = result.contains("fio") ? result["fio"] : Json("");
    record["phone"] = core::to_utf8(login_phone->text().trimmed());
    record["email"] = result.contains("email") ? result["email"] : Json("");
    record["address"] = "";
    record["registered_at"] = "";
    // Unlike sign-up, no record is kept after a failed save: the next press simply sends the login
    // again.
    if (!core::client_config::save_client_data(record)) {
        _on_login_error(QStringLiteral("Не удалось сохранить данные на диск"));
        return;
    }
    // Same order as in _finish_register: the flag, the data, the message, and acceptance last.
    _signed_in = true;
    client_data = record;
    prompt::information(this, QStringLiteral("Вход выполнен"),
                        QStringLiteral("С возвращением, ") + to_qstring(core::values::to_text(record["fio"])) +
                            QStringLiteral("!"));
    accept();
}

void RegisterDialog::_on_login_error(const QString& msg)
{
    if (_signed_in)
        return;
    _restore_buttons();
    prompt::critical(this, QStringLiteral("Ошибка входа"), msg);
}

void RegisterDialog::_on_forgot(const QString& _link)
{
    Q_UNUSED(_link);
    // No request is sent; the user is given the support contact, read from the settings at each
    // click.
    prompt::information(this, QStringLiteral("Восстановление пароля"),
                        QStringLiteral("Для восстановления пароля свяжитесь с администратором:\n\n📞 ") +
                            to_qstring(core::settings::get_support_contact()));
}

} // namespace ui
