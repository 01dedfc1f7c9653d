#include "idml_generator/package_io.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_lock.h"
#include "core/file_ops.h"
#include "core/json_io.h"
#include "core/zip.h"

namespace idml {
namespace {

namespace fs = std::filesystem;

// Bounds for reading a template package: far above any real template, low
// enough that a damaged or hostile archive cannot exhaust memory.
constexpr std::uint64_t MAX_ENTRY_BYTES = 256ull << 20;
constexpr std::uint64_t MAX_PACKAGE_BYTES = 1ull << 30;

void sync_file(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw fs::filesystem_error("open", path, std::error_code(errno, std::generic_category()));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0)
        throw fs::filesystem_error("fsync", path, std::error_code(err, std::generic_category()));
}

std::function<void(const fs::path&)>& write_hook()
{
    static std::function<void(const fs::path&)> hook;
    return hook;
}

// The temporary package, created or taken over, open and locked for this
// build until it is renamed or removed: the start-up clean-up of any process
// leaves a locked file alone, and a second build of the same package is
// refused rather than writing over this one. A moment's lock (the clean-up
// looking at a leftover) is waited for; a file that was replaced meanwhile is
// opened again.
class PackageLock final {
public:
    PackageLock(const fs::path& tmp, const fs::path& package)
    {
        using namespace std::chrono_literals;
        for (int attempt = 0; attempt < 100; ++attempt) {
            // A pipe, a socket or a device under the temporary name is
            // nobody's leftover package: it is named, not written through.
            struct stat found {};
            if (::lstat(tmp.c_str(), &found) == 0 && (S_ISFIFO(found.st_mode) || S_ISSOCK(found.st_mode) ||
                                                      S_ISCHR(found.st_mode) || S_ISBLK(found.st_mode)))
                throw std::runtime_error("Пакет " + core::files::to_utf8(package) +
                                         " не записан: на месте его временного файла " + core::files::to_utf8(tmp) +
                                         " стоит канал, сокет или устройство. Удалите его и "
                                         "соберите тираж снова.");
            core::file_lock::LockedFile file =
                core::file_lock::lock_by_name(AT_FDCWD, tmp.c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0644);
            switch (file.state()) {
            case core::file_lock::LockedFile::State::locked:
                _fd = file.release();
                return;
            case core::file_lock::LockedFile::State::failed:
                throw fs::filesystem_error("open", tmp, std::error_code(file.error(), std::generic_category()));
            case core::file_lock::LockedFile::State::unlockable:
                return; // a drive without locks: written as before
            case core::file_lock::LockedFile::State::held:
                std::this_thread::sleep_for(10ms);
                continue;
            case core::file_lock::LockedFile::State::not_a_file:
            case core::file_lock::LockedFile::State::replaced:
                continue; // removed or replaced between the open and the lock
            }
        }
        throw std::runtime_error("Пакет " + core::files::to_utf8(package) +
                                 " сейчас записывает другая сборка тиража. Дождитесь её окончания.");
    }
    ~PackageLock() { close(); }
    PackageLock(const PackageLock&) = delete;
    PackageLock& operator=(const PackageLock&) = delete;

private:
    void close()
    {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }
    int _fd = -1;
};

} // namespace

void detail::set_write_hook(std::function<void(const fs::path&)> hook)
{
    write_hook() = std::move(hook);
}

std::vector<PackageEntry> read_idml_entries(const fs::path& path)
{
    core::zip::Reader reader(path);
    std::vector<PackageEntry> out;
    std::uint64_t total = 0;
    const auto& entries = reader.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].is_directory)
            continue; // folder entries hold nothing a package needs
        PackageEntry e{entries[i].name, reader.read(i, MAX_ENTRY_BYTES)};
        total += e.data.size();
        if (total > MAX_PACKAGE_BYTES)
            throw core::zip::LimitError("пакет " + core::files::to_utf8(path) + " больше допустимого размера");
        out.push_back(std::move(e));
    }
    return out;
}

bool is_safe_entry_name(std::string_view name)
{
    if (name.empty() || !core::is_valid_utf8(name))
        return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        for (char ch : part) {
            auto c = static_cast<unsigned char>(ch);
            if (c < 0x20 || c == 0x7F || c == '\\')
                return false;
        }
        start = end + 1;
    }
    return true;
}

void write_idml(const fs::path& out_path, const std::vector<std::string>& names, const EntryMap& raw)
{
    // The entries in the order they are written, each once.
    std::vector<const std::string*> order;
    std::unordered_set<std::string_view> taken{"mimetype"};
    auto take = [&](const std::string& name) {
        if (taken.contains(name) || !raw.contains(name))
            return;
        if (!is_safe_entry_name(name))
            throw std::invalid_argument("недопустимое имя файла в пакете IDML: «" + name + "»");
        taken.insert(name);
        order.push_back(&name);
    };
    for (const std::string& name : ENTRY_ORDER_START)
        take(name);
    for (const std::string& name : names)
        take(name);

    if (out_path.has_parent_path())
        core::files::ensure_dir(out_path.parent_path());
    fs::path tmp = out_path;
    tmp += ".tmp";
    std::error_code ec;
    if (fs::is_symlink(tmp, ec))
        fs::remove(tmp);                   // never written through
    const PackageLock lock(tmp, out_path); // a leftover of an interrupted write is taken over
    try {
        const std::time_t now = std::time(nullptr);
        core::zip::Writer writer(tmp);
        writer.add_bytes_bare("mimetype", std::string(MIMETYPE), now, core::zip::Method::Store);
        for (const std::string* name : order)
            writer.add_bytes(*name, raw.at(*name), now, 0644, core::zip::Method::Deflate);
        if (const std::function<void(const fs::path&)> hook = write_hook())
            hook(tmp);
        writer.close();
        sync_file(tmp);
        fs::rename(tmp, out_path);
    } catch (...) {
        fs::remove(tmp, ec);
        throw;
    }
}

} // namespace idml
