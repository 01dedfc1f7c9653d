#pragma once

#include <atomic>
#include <filesystem>
#include <optional>

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QThread>

#include "core/json_io.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTextEdit;

namespace ui {

// One sign-up request to "/api/register" on a thread of its own. Emits
// exactly one of its two signals (queued to the receiver) and ends. Has no
// parent: it deletes itself once its thread has finished, so it is never
// destroyed while running. request_stop makes a running request end early.
class RegisterWorker final : public QThread {
    Q_OBJECT

public:
    explicit RegisterWorker(core::Json payload_map);
    void request_stop() { _stop.store(true); }

    const core::Json payload;

Q_SIGNALS:
    void finished_ok(const core::Json& result);
    void finished_err(const QString& message);

protected:
    void run() override;

private:
    std::atomic<bool> _stop{false};
};

// One login request to "/api/login"; same life as RegisterWorker.
class LoginWorker final : public QThread {
    Q_OBJECT

public:
    LoginWorker(QString phone_text, QString password_text);
    void request_stop() { _stop.store(true); }

    const QString phone;
    const QString password;

Q_SIGNALS:
    void finished_ok(const core::Json& result);
    void finished_err(const QString& message);

protected:
    void run() override;

private:
    std::atomic<bool> _stop{false};
};

// The text the sign-up worker shows for a failed answer with this status.
QString register_error_text(long status, const QString& reason, const std::string& body);
// The same for the login worker (status 403 has its own rule).
QString login_error_text(long status, const QString& reason, const std::string& body);

// The modal two-page window through which a photographer signs up (page 0)
// or logs in (page 1). Accepted only after the client record is saved. It
// runs one request at a time; a request still running when the dialog ends
// is stopped and its result never reaches the dialog. Interface thread only.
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

    QPointer<RegisterWorker> worker;
    QPointer<LoginWorker> login_worker;

private:
    void _build_ui();
    QWidget* _build_register_page();
    QWidget* _build_login_page();

    bool _request_running() const;
    void _set_buttons_for_request(QPushButton* sending, const QString& text);
    void _restore_buttons();
    void _finish_register(core::Json record); // by value: it may replace the kept record
    void _drop_workers();

    // A record the server accepted whose saving failed: a retry saves it
    // again and never sends a second sign-up.
    std::optional<core::Json> _unsaved_register_record;
    bool _signed_in = false;
};

} // namespace ui
