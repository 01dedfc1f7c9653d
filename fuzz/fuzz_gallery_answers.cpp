// The gallery server's JSON answers as core takes them apart: the create
// answer of a publication, the gallery record that the watermark step reads,
// and the order list of the poll with what is derived from each order. The
// first byte chooses the reader; the rest is the answer, or for a
// publication the create answer and the update answer (fuzz_support.h).
#include <cstdint>
#include <exception>

#include "core/gallery_client.h"
#include "core/values.h"
#include "fuzz_support.h"

namespace gc = core::gallery_client;

namespace {

constexpr const char* TOKEN = "fuzzTokenAbcdef123456";

void orders()
{
    const core::Json answer = gc::get_orders(TOKEN);
    if (!answer.is_object())
        return;
    const core::Json& list = core::values::member(answer, "orders");
    if (!list.is_array())
        return;
    gc::save_orders_cache(TOKEN, core::Json{{"orders", list}});
    (void)gc::load_orders_cache(TOKEN);
    std::vector<core::Json> entries;
    for (const core::Json& order : list)
        if (order.is_object())
            entries.push_back(order);
    (void)gc::group_orders_by_session(entries);
    for (const core::Json& order : entries) {
        (void)gc::order_number_str(order);
        (void)gc::safe_name(order);
        (void)gc::order_folder_name(order);
        (void)gc::own_photo_list(order);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::init();
    if (size == 0)
        return 0;
    fuzz::serve(fuzz::split_parts(data + 1, size - 1, 2));
    const gc::Identity identity = gc::client_identity();
    try {
        switch (data[0] % 3) {
        case 0: {
            const std::filesystem::path folder = fuzz::fresh_dir("publish");
            (void)gc::publish_gallery(identity, core::Json{{"name", "Галерея"}, {"days", 9}}, folder, {}, {});
            break;
        }
        case 1:
            (void)gc::apply_watermark(identity, TOKEN, "Галерея", {}, "© Фаззер", {}, {});
            break;
        case 2:
            orders();
            break;
        }
    } catch (const std::exception&) {
        // Calls and answers that fail throw RequestError and its kin.
    }
    return 0;
}
