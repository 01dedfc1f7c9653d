// The lab's order history as the look-up of an unconfirmed send takes it
// apart (find_sent_order): which entry, if any, is the order sent a moment
// ago. The whole input is the history's answer (see fuzz_support.h); dates
// of any year, totals of any kind and names of any form must neither fault
// nor match a send they do not describe.
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "core/orders_history.h"
#include "core/values.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::init();
    fuzz::serve(fuzz::split_parts(data, size, 1));
    const auto sent_at = std::chrono::system_clock::now() - std::chrono::minutes(1);
    const core::Json name = "Печать фото";
    const core::Json total = 1200;
    const auto lookup =
        core::orders_history::find_sent_order("fuzz-client", name, total, "Фаззер_20261228_120000.zip", sent_at);
    if (lookup.state == core::orders_history::SentOrderLookup::State::found) {
        // A match is an entry of that name and total.
        const core::Json& order = lookup.order;
        if (!order.is_object() || core::values::member(order, "order_name") != name)
            std::abort();
        const core::Json& price = core::values::member(order, "price_total");
        if (!price.is_number() || price.get<double>() != 1200)
            std::abort();
    }
    return 0;
}
