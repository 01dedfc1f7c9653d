#include "core/uploader.h"

#include "core/account.h"
#include "core/http.h"
#include "core/values.h"

#include <stdexcept>

namespace core::uploader {

Json login(const std::string& phone, const std::string& password, std::chrono::seconds timeout)
{
    http::Request request;
    request.method = http::Method::Post;
    request.body = dump_spaced(account::login_body(phone, password));
    request.options.timeout = timeout;
    request.options.headers = {{"Content-Type", "application/json"}};

    http::Response response;
    try {
        request.url = http::lab_base_url() + "/api/login";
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
        throw std::invalid_argument(detail ? http::value_text(*detail) : "Неверный телефон или пароль");
    if (response.status == 403) {
        std::string m = "403";
        const std::optional<Json> message = account::forbidden_message(response.body);
        if (message && values::truthy(*message))
            m = http::value_text(*message);
        else if (detail && values::truthy(*detail))
            m = http::value_text(*detail);
        throw std::runtime_error("Server error: " + m);
    }
    if (response.status >= 400 && response.status <= 599)
        throw std::runtime_error("Server error: " + (detail ? http::value_text(*detail) : response.body));
    return Json::parse(response.body);
}

} // namespace core::uploader
