/*
 * Looks up the stored client record, asks the lab server about that client and cuts the answer
 * down to three keys. A missing record or id, an error status, a body that is no object and an
 * exception all end in the same empty result, so the caller can't tell them apart.
 */
#include "core/balance.h"

#include "core/client_config.h"
#include "core/http.h"
#include "core/values.h"

#include <chrono>

namespace core::balance {

std::optional<Json> load_balance(std::chrono::milliseconds timeout, core::StopFlag cancel)
{
    try {
        const std::optional<Json> record = client_config::load_client_data();
        if (!record || record->empty())
            return std::nullopt;
        const Json& client_id = values::member(*record, "client_id");
        // Stops before the address is built, so no request goes out without a usable id.
        if (!values::truthy(client_id))
            return std::nullopt;

        http::Request request;
        request.method = http::Method::Get;
        // The id becomes part of the URL path, where a raw space or "?" would change the address.
        request.url = http::lab_base_url() + "/api/client/" + http::percent_encode(values::to_text(client_id));
        request.options.timeout = timeout;
        request.options.cancel = cancel;
        // Every 30 s from the corner, and between the calls that close their
        // connections: it keeps none open either.
        request.own_connection = true;
        const http::Response response = http::perform(request);
        if (response.status >= 400 && response.status <= 599)
            return std::nullopt;
        const std::optional<Json> answer = parse_json(response.body);
        if (!answer || !answer->is_object())
            return std::nullopt;

        Json out = Json::object();
        // The defaults depend on the key being there, not on its value: {"balance": null} passes
        // the null on, and only an absent key gives 0.
        out["balance"] = answer->contains("balance") ? (*answer)["balance"] : Json(0);
        out["status"] = answer->contains("status") ? (*answer)["status"] : Json("new");
        out["fio"] = answer->contains("fio") ? (*answer)["fio"] : Json("");
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace core::balance
