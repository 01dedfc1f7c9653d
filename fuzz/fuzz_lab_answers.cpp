// The lab server's JSON answers as core takes them apart: the photobook price
// list, the photo and canvas price lists, the order history (my-orders), the
// client record behind the balance, and the update check. The first byte
// chooses the reader; the rest is the answer (see fuzz_support.h).
#include <chrono>
#include <cstdint>

#include "core/balance.h"
#include "core/orders_history.h"
#include "core/photo_prices.h"
#include "core/prices.h"
#include "core/updater.h"
#include "fuzz_support.h"

namespace {

constexpr std::chrono::milliseconds TIMEOUT{1000};

void photobook_prices()
{
    const auto prices = core::prices::load_prices(TIMEOUT, true);
    if (!prices)
        return;
    // Whatever was taken in must price without a fault.
    for (const auto& [key, format] : prices->formats) {
        (void)format;
        const std::string format_key = key.is_string() ? key.get<std::string>() : key.dump();
        for (const auto& [package, flags] : prices->packages.items()) {
            (void)flags;
            (void)core::prices::calc_order_price(format_key, 2, 10, package, *prices);
        }
        (void)core::prices::calc_order_price(format_key, 1, 0, "", *prices);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::init();
    if (size == 0)
        return 0;
    fuzz::serve(fuzz::split_parts(data + 1, size - 1, 2));
    // The readers that promise never to throw are called bare: an escaping
    // exception ends the run as a finding.
    switch (data[0] % 5) {
    case 0:
        photobook_prices();
        break;
    case 1:
        if (core::photo_prices::load_photo_prices(TIMEOUT, true)) {
            (void)core::photo_prices::get_photo_unit_price("10x15", "glossy");
            (void)core::photo_prices::get_canvas_unit_price("30x40");
        }
        break;
    case 2:
        (void)core::orders_history::sync_orders("fuzz-client");
        (void)core::orders_history::load_cached_orders("fuzz-client");
        break;
    case 3:
        (void)core::balance::load_balance(TIMEOUT);
        break;
    case 4:
        try {
            (void)core::updater::check_update("2.0.5", std::chrono::seconds(1));
        } catch (const core::updater::UpdateError&) {
            // A failed check is reported so, by design.
        }
        break;
    }
    return 0;
}
