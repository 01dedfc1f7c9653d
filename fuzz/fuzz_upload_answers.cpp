// The lab's answers to an order upload as core takes them apart: init (the
// upload id), the chunk's answer and finish, in that order, separated as
// fuzz_support.h says, over a one-file order.
#include <cstdint>
#include <exception>
#include <fstream>

#include "core/uploader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::init();
    static const std::filesystem::path order = [] {
        const std::filesystem::path dir = fuzz::fresh_dir("order");
        std::ofstream(dir / "photo.jpg") << "not really a photo";
        return dir;
    }();
    fuzz::serve(fuzz::split_parts(data, size, 3));
    const core::Json info = {{"price_total", 1200},
                             {"order_name", "Печать фото"},
                             {"comment", ""},
                             {"items", core::Json::array({core::Json{{"format", "10x15"}, {"copies", 1}}})}};
    try {
        (void)core::uploader::upload_order_from_folder(order, "fuzz-client", "Фаззер", info);
    } catch (const std::exception&) {
        // Every failure is an error the send dialog shows.
    }
    return 0;
}
