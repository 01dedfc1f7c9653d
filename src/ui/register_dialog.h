#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>

#include <QDialog>
#include <QString>

#include "core/json_io.h"
#include "core/stop_flag.h"
#include "ui/jobs.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTextEdit;

namespace ui {

// The modal two-page window through which a photographer signs up (page 0)
// or logs in (page 1). Accepted only after the client record is saved. The
// requests are core::account calls run on the network pool of ui::jobs, one
// at a time; a request still running when the dialog ends is cancelled and
// its result never reaches the dialog. Enter in a field presses the main
// button of the page in view. Interface thread only.
class RegisterDialog final : public QDialog {
    Q_OBJECT

public:
    explicit RegisterDialog(QWidget* parent = nullptr);
    ~RegisterDialog() override;

    // Message of the first failing check of the sign-up form, or "".
    QString _validate() const;
    void _show_rules();

    void _do_register();
    void _on_register_success(const core::Json& result);
    void _on_register_error(const QString& msg);
    void _do_login();
    void _on_login_success(const core::Json& result);
    void _on_login_error(const QString& msg);
    void _on_forgot(const QString& _link = {});

    // The rules file shipped under `root`: "assets/rules.txt", then
    // "rules.txt", each only as a regular file (no link) inside `root`.
    static std::optional<std::filesystem::path> rules_file_under(const std::filesystem::path& root);
    // Tests: the resource root _show_rules looks in (nullopt: the program's).
    static void set_resource_root_override(std::optional<std::filesystem::path> root);

    // The phone's normal form: its decimal digits, a first "8" made "7".
    static QString phone_digits(const QString& phone);

    std::optional<core::Json> client_data;

    QStackedWidget* stack = nullptr;
    QLineEdit* fio_input = nullptr;
    QLineEdit* phone_input = nullptr;
    QLineEdit* email_input = nullptr;
    QTextEdit* address_input = nullptr;
    QLineEdit* password_input = nullptr;
    QLineEdit* password2_input = nullptr;
    QCheckBox* rules_checkbox = nullptr;
    QPushButton* btn_register = nullptr;
    QLineEdit* login_phone = nullptr;
    QLineEdit* login_password = nullptr;
    QPushButton* btn_login = nullptr;

    // The last sign-up and login requests (empty until the first starts).
    jobs::Job worker;
    jobs::Job login_worker;

private:
    void _build_ui();
    QWidget* _build_register_page();
    QWidget* _build_login_page();

    void _set_buttons_for_request(QPushButton* sending, const QString& text);
    void _restore_buttons();
    void _finish_register(core::Json record); // by value: it may replace the kept record
    void _drop_requests();
    // Runs one account call on the network pool; its answer reaches
    // `on_success`, its error text `on_error`, unless the dialog has ended.
    using AccountCall = std::function<core::Json(core::StopFlag cancel)>;
    jobs::Job _send(AccountCall call, void (RegisterDialog::*on_success)(const core::Json&),
                    void (RegisterDialog::*on_error)(const QString&));
    // The page in view makes its main button the dialog's default (Enter).
    void _make_default_button(int page);

    // A record the server accepted whose saving failed: a retry saves it
    // again and never sends a second sign-up.
    std::optional<core::Json> _unsaved_register_record;
    bool _request_pending = false; // from the start of a request until its answer is handled
    bool _signed_in = false;
};

} // namespace ui
