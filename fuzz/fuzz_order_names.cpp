// The folder and file names the gallery order copier makes from server text:
// an order (JSON) copied from a gallery folder of two photos. Whatever the
// order says, everything the copier makes lies inside "<folder>/Заказы", no
// link is made and the gallery's own photos stay as they were (a name that
// is no safe component is refused by the copier, never used).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "core/gallery_client.h"
#include "core/json_io.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;
namespace gc = core::gallery_client;

namespace {

// A broken promise ends the run as a finding, naming the line.
void require_at(bool ok, int line)
{
    if (ok)
        return;
    std::fprintf(stderr, "requirement of line %d not met\n", line);
    std::abort();
}
#define require(ok) require_at((ok), __LINE__)

bool inside(const fs::path& path, const fs::path& root)
{
    const std::string p = path.lexically_normal().string();
    const std::string r = root.lexically_normal().string();
    return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::init();
    static const bool once = [] {
        gc::_set_own_download_timeout(std::chrono::milliseconds(200));
        return true;
    }();
    (void)once;
    const std::optional<core::Json> order =
        core::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!order || !order->is_object())
        return 0;

    const fs::path root = fuzz::fresh_dir("gallery");
    std::ofstream(root / "IMG_1.jpg") << "one";
    std::ofstream(root / "IMG_2.jpg") << "two";
    const fs::path orders = root / "Заказы";
    try {
        (void)gc::sync_order_photos(*order, root);
    } catch (const std::exception&) {
        // Field values of unexpected types throw, by design.
    }
    gc::stop_own_downloads(std::chrono::seconds(5));
    gc::_reset_own_downloads();

    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path& path = it->path();
        require(!fs::is_symlink(it->symlink_status()));
        if (path == orders)
            continue;
        if (path == root / "IMG_1.jpg" || path == root / "IMG_2.jpg") {
            require(fs::is_regular_file(path) && fs::file_size(path) == 3);
            continue;
        }
        require(inside(path, orders));
    }
    return 0;
}
