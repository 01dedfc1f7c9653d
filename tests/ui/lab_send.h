#pragma once

// Sending an order from the real main window to the stand-in, for the work
// tabs' end-to-end tests:
//
//   LabServerFixture lab;
//   QVERIFY2(lab.start(), lab.error());
//   lab_send::sign_in(lab);                 // account, client record, balance call
//   lab_send::DialogDriver driver("Выпуск");  // answers the review and the send dialog
//   ... build the batch in window.<tab>, click its send button, wait for
//       MainWindow::order_flow_finished ...
//   core::Json order = lab_send::last_order(lab);   // what the stand-in recorded
//   QStringList files = lab_send::archive_files(lab, order);

#include <QLineEdit>
#include <QObject>
#include <QPushButton>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QtTest>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "core/balance.h"
#include "core/client_config.h"
#include "core/json_io.h"
#include "core/photo_prices.h"
#include "core/lab_server_fixture.h"
#include "core/zip.h"
#include "order_test_helpers.h"
#include "ui/main_window.h"
#include "ui/order_calc_dialog.h"
#include "ui/order_send_dialog.h"

namespace lab_send {

inline const char* const PHONE = "+79001234567";

// Points the client at the stand-in with a signed-in account that can pay,
// and makes the window's balance call the real one. The window's other
// services stay empty (no later pages' background calls).
inline void sign_in(LabServerFixture& lab)
{
    lab.install();
    const std::string client_id = lab.register_account(PHONE);
    lab.set_account(core::Json{{"client_id", client_id}, {"balance", 100000}, {"status", "regular"}});
    core::client_config::save_client_data(core::Json{{"client_id", client_id},
                                                     {"fio", "Тестовый Клиент"},
                                                     {"phone", PHONE},
                                                     {"email", "test@example.org"},
                                                     {"address", "Москва"},
                                                     {"registered_at", "2026-12-21"}});
    ui::ShellServices shell;
    shell.load_balance = [](core::StopFlag) { return core::balance::load_balance(); };
    ui::shell_services() = shell;
}

// Shows the window at a working size with the named page current; false when
// it was never exposed.
inline bool show_page(ui::MainWindow& window, const QString& page)
{
    window.resize(1400, 900);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return false;
    window.switch_to(page);
    return true;
}

// Drops a test's photo price list and reads the stand-in's ("10x15" 25, "15x20"
// 45, "20x30" 90, "30x45" 250; foam board adds 150, plastic 200, vinyl 120).
inline bool use_stand_in_photo_prices()
{
    core::photo_prices::set_cached_prices_for_test(nullptr);
    return core::photo_prices::load_photo_prices(std::chrono::seconds(10), true) != nullptr;
}

// Presses "send" in the order review and, with the given order name, in the
// send dialog, each once, as they come up.
class DialogDriver final {
public:
    explicit DialogDriver(const QString& order_name)
    {
        QObject::connect(&_timer, &QTimer::timeout, [this, order_name] {
            if (auto* review = find_top<ui::OrderCalcDialog>(); review && review != _review) {
                _review = review;
                review->btn_send->click();
            } else if (auto* send = find_top<ui::OrderSendDialog>(); send && send != _send) {
                _send = send;
                send->order_name_edit->setText(order_name);
                send->btn_send->click();
            }
        });
        _timer.start(5);
    }
    ~DialogDriver() { _timer.stop(); }
    DialogDriver(const DialogDriver&) = delete;
    DialogDriver& operator=(const DialogDriver&) = delete;

private:
    QTimer _timer;
    QPointer<ui::OrderCalcDialog> _review;
    QPointer<ui::OrderSendDialog> _send;
};

// The newest order the stand-in recorded for the signed-in account
// ({"order_id", "order_name", "items", "price_total", "filename", ...}), or
// null when there is none.
inline core::Json last_order(const LabServerFixture& lab)
{
    const auto accounts = core::read_json_file(lab.state_dir() / "accounts.json");
    if (!accounts)
        return nullptr;
    for (const auto& [id, account] : (*accounts)["accounts"].items())
        if (account.value("phone", std::string()) == PHONE && account.contains("orders") && !account["orders"].empty())
            return account["orders"].back();
    return nullptr;
}

// One line per item of `order`: the values of `keys` joined by "|" (texts as
// they are, numbers and anything else as compact JSON).
inline QStringList item_lines(const core::Json& order, std::initializer_list<const char*> keys)
{
    QStringList lines;
    for (const core::Json& item : order["items"]) {
        QStringList values;
        for (const char* key : keys) {
            const core::Json& value = item.contains(key) ? item[key] : core::Json();
            values << QString::fromStdString(value.is_string() ? value.get<std::string>() : core::dump_compact(value));
        }
        lines << values.join('|');
    }
    return lines;
}

// The file entries of the archive the stand-in keeps for `order`, sorted.
inline QStringList archive_files(const LabServerFixture& lab, const core::Json& order)
{
    const std::filesystem::path archive = lab.state_dir() / "orders" /
                                          std::to_string(order["order_id"].get<long long>()) /
                                          order["filename"].get<std::string>();
    core::zip::Reader reader(archive);
    QStringList names;
    for (const core::zip::EntryInfo& entry : reader.entries())
        if (!entry.is_directory)
            names << QString::fromStdString(entry.name);
    names.sort();
    return names;
}

} // namespace lab_send
