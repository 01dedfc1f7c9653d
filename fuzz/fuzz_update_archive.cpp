// The update archive reader: the downloaded archive's bytes unpacked into a
// fresh folder. Whatever the archive holds, nothing lands outside that
// folder, no link is made, and a refused archive leaves nothing behind.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/updater.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;

namespace {

void require(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::init();
    const fs::path dir = fuzz::fresh_dir("update");
    const fs::path archive = dir / "update.zip";
    std::ofstream(archive, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const fs::path target = dir / "new";
    bool ok = true;
    try {
        // A small bound keeps a run short; the bound's rule is the same.
        core::updater::unpack_update_archive(archive, target, 4u << 20);
    } catch (const core::updater::UpdateError&) {
        ok = false;
    }
    for (const auto& entry : fs::directory_iterator(dir))
        require(entry.path() == archive || entry.path() == target);
    std::error_code ec;
    if (!ok) {
        require(!fs::exists(target, ec) || fs::is_empty(target, ec));
        return 0;
    }
    std::uintmax_t bytes = 0;
    for (fs::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
        require(!fs::is_symlink(it->symlink_status()));
        if (fs::is_regular_file(it->symlink_status()))
            bytes += fs::file_size(it->path());
    }
    require(bytes <= (4u << 20));
    return 0;
}
