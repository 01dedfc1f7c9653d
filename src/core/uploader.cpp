#include "core/uploader.h"

#include "core/http.h"
#include "core/values.h"

#include <QString>

#include <stdexcept>

namespace core::uploader {
namespace {

// A value as text: strings as they are, anything else as compact JSON.
std::string text_of(const Json& v)
{
    return v.is_string() ? v.get<std::string>() : dump_compact(v);
}

} // namespace

Json login(const std::string& phone, const std::string& password, std::chrono::seconds timeout)
{
    Json body = Json::object();
    body["phone"] = QString::fromStdString(phone).trimmed().toStdString();
    body["password"] = password;

    http::Request request;
    request.method = http::Method::Post;
    request.url = http::lab_base_url() + "/api/login";
    request.body = dump_spaced(body);
    request.options.timeout = timeout;
    request.options.headers = {{"Content-Type", "application/json"}};

    http::Response response;
    try {
        response = http::perform(request);
    } catch (const http::Error& e) {
        throw std::runtime_error(std::string("Network error: ") + e.what());
    }

    const std::optional<Json> parsed = parse_json(response.body);
    const Json* detail = nullptr;
    if (parsed && parsed->is_object()) {
        auto it = parsed->find("detail");
        if (it != parsed->end())
            detail = &*it;
    }
    if (response.status == 401)
        throw std::invalid_argument(detail ? text_of(*detail) : "Неверный телефон или пароль");
    if (response.status == 403) {
        std::string m = "403";
        if (detail && detail->is_object() && values::truthy(values::member(*detail, "message")))
            m = text_of((*detail)["message"]);
        else if (detail && values::truthy(*detail))
            m = text_of(*detail);
        throw std::runtime_error("Server error: " + m);
    }
    if (response.status >= 400 && response.status <= 599)
        throw std::runtime_error("Server error: " + (detail ? text_of(*detail) : response.body));
    return Json::parse(response.body);
}

} // namespace core::uploader
