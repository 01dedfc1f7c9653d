/*
 * Sends the two account requests through one function, post(), which gives back the answer object
 * or throws AccountError with the text to show. sign_up() and log_in() choose the path, the body
 * and the function that words an error status. Both wordings fall back on server_text(), except
 * that a login's 403 is read by forbidden_message(). Nothing is kept between calls.
 */
#include "core/account.h"

#include <QString>

#include "core/http.h"
#include "core/values.h"

namespace core::account {

namespace {

constexpr const char* JSON_UTF8 = "application/json; charset=utf-8";

// The server text of a failed answer: its "detail", the whole body of an
// object without one, else "HTTP <status>: <reason>".
std::string server_text(long status, const std::string& reason, std::string_view body)
{
    // {"error": 1} has no "detail" and is returned as the raw body, while an HTML page or a JSON
    // array gives a text such as "HTTP 502: Bad Gateway".
    const std::optional<Json> parsed = parse_json(body);
    if (parsed && parsed->is_object()) {
        const auto it = parsed->find("detail");
        if (it != parsed->end())
            return http::value_text(*it);
        return std::string(body);
    }
    return "HTTP " + std::to_string(status) + ": " + reason;
}

// One POST of `body` to `path`; the answer object, or AccountError with the
// text to show. `error_text` gives the text of an error status.
Json post(const char* path, const Json& body, core::StopFlag cancel, std::chrono::milliseconds timeout,
          std::string (*error_text)(long, const std::string&, std::string_view))
{
    http::Response response;
    // The first matching handler wins, so the general one has to stay last for the two special
    // cases to keep their own texts.
    try {
        http::Request request;
        request.method = http::Method::Post;
        request.url = http::lab_base_url() + path;
        request.body = dump_spaced(body);
        request.options.timeout = timeout;
        request.options.headers = {{"Content-Type", JSON_UTF8}};
        request.options.cancel = cancel;
        response = http::perform(request);
    } catch (const http::LibraryError& e) {
        throw AccountError(e.what()); // the program's own fault, not the server's
    } catch (const http::ConnectError& e) {
        throw AccountError(std::string("Не удалось связаться с сервером.\n") + e.what());
    } catch (const std::exception& e) {
        throw AccountError(std::string("Ошибка: ") + e.what());
    }
    // The status is looked at before the body, so an error page that isn't JSON still yields its
    // status text and not a complaint about the format.
    if (response.status < 200 || response.status > 299)
        throw AccountError(error_text(response.status, response.reason, response.body));
    // Tested ahead of parsing so that a wrong encoding gets its own message instead of the "not
    // JSON" one.
    if (!is_valid_utf8(response.body))
        throw AccountError("Ошибка: ответ сервера не в кодировке UTF-8");
    const std::optional<Json> answer = parse_json(response.body);
    if (!answer)
        throw AccountError("Ошибка: сервер прислал не JSON");
    if (!answer->is_object())
        throw AccountError("Ошибка: ответ сервера не объект JSON");
    return *answer;
}

} // namespace

Json login_body(const std::string& phone, const std::string& password)
{
    Json body = Json::object();
    // Only the ends are trimmed: " +7 900 " becomes "+7 900". The password stays untouched, since
    // a space may belong to it.
    body["phone"] = QString::fromStdString(phone).trimmed().toStdString();
    body["password"] = password;
    return body;
}

Json sign_up(const Json& payload, core::StopFlag cancel, std::chrono::milliseconds timeout)
{
    return post("/api/register", payload, cancel, timeout, &sign_up_error_text);
}

Json log_in(const std::string& phone, const std::string& password, core::StopFlag cancel,
            std::chrono::milliseconds timeout)
{
    return post("/api/login", login_body(phone, password), cancel, timeout, &login_error_text);
}

std::string sign_up_error_text(long status, const std::string& reason, std::string_view body)
{
    return "Ошибка сервера: " + server_text(status, reason, body);
}

std::string login_error_text(long status, const std::string& reason, std::string_view body)
{
    if (status != 403)
        return server_text(status, reason, body);
    // Three outcomes: a body that is no JSON object gives "HTTP 403: <reason>", an object whose
    // message is null gives the bare "HTTP 403", and {"detail": {"message": "Blocked"}} gives
    // "Blocked".
    const std::optional<Json> message = forbidden_message(body);
    if (!message)
        return "HTTP 403: " + reason;
    if (!values::truthy(*message))
        return "HTTP 403";
    return http::value_text(*message);
}

std::optional<Json> forbidden_message(std::string_view body)
{
    const std::optional<Json> parsed = parse_json(body);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const Json& detail = values::member(*parsed, "detail");
    if (detail.is_object())
        return values::member(detail, "message");
    // A missing "detail" comes back as a JSON null inside the optional, which login_error_text()
    // tells apart from nullopt. The value is copied out, because `detail` may point into `parsed`,
    // which ends here.
    return detail;
}

} // namespace core::account
