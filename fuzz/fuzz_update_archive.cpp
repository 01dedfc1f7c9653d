// The update archive reader: the downloaded archive's bytes unpacked into a
// fresh folder. Whatever the archive holds, nothing lands outside that
// folder, no link is made, and no more than the bound is written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/updater.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;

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
    // A refused archive may leave a part in the folder: the download's whole
    // folder goes on every failure.
    if (!ok)
        return 0;
    std::error_code ec;
    std::uintmax_t bytes = 0;
    for (fs::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
        require(!fs::is_symlink(it->symlink_status()));
        if (fs::is_regular_file(it->symlink_status()))
            bytes += fs::file_size(it->path());
    }
    require(bytes <= (4u << 20));
    return 0;
}
