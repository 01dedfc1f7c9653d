#include "core/client_config.h"

#include "core/file_ops.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/values.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <unistd.h>

namespace core::client_config {

namespace fs = std::filesystem;

namespace {
constexpr unsigned RECORD_MODE = 0600;
constexpr unsigned DATA_DIR_MODE = 0700;

bool usable(const std::optional<Json>& copy)
{
    return copy && copy->is_object() && !copy->empty();
}

bool same_client_id(const Json& a, const Json& b)
{
    const bool in_a = a.contains("client_id");
    const bool in_b = b.contains("client_id");
    if (!in_a || !in_b)
        return in_a == in_b;
    return values::same_value(a["client_id"], b["client_id"]);
}

void unlink_quietly(const fs::path& path)
{
    ::unlink(path.c_str());
}

// The copies a load repairs are written by a thread of this module, so that
// a load never waits for the disk (the atomic write flushes, which on a busy
// disk takes a second or more). A load takes the generation before it reads
// the copies; saves and deletes hold `write_mutex` for their writes and raise
// the generation as they start and again as they end, so a repair of copies
// read before or during one is dropped, and one being written finishes first.
class Repairs final {
public:
    ~Repairs() { wait(); }

    // The generation a load reads the copies under.
    std::uint64_t generation()
    {
        std::lock_guard lock(_queue_mutex);
        return _generation;
    }

    // Queues a copy read under `generation`; dropped when a save or a delete
    // has started since.
    void queue(const fs::path& path, const Json& data, std::uint64_t generation)
    {
        std::lock_guard lock(_queue_mutex);
        if (generation != _generation)
            return;
        for (Item& item : _items)
            if (item.path == path) {
                item = Item{path, data, generation};
                return;
            }
        _items.push_back(Item{path, data, generation});
        if (!_running) {
            if (_thread.joinable())
                _thread.join();
            _running = true;
            _thread = std::thread([this] { drain(); });
        }
    }

    // Held by saves and deletes for the whole of their writes.
    class Writer final {
    public:
        explicit Writer(Repairs& repairs) : _repairs(repairs), _lock(repairs._write_mutex)
        {
            _repairs.next_generation();
        }
        ~Writer() { _repairs.next_generation(); }
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

    private:
        Repairs& _repairs;
        std::lock_guard<std::mutex> _lock;
    };

    void wait()
    {
        std::unique_lock lock(_queue_mutex);
        _idle.wait(lock, [this] { return !_running; });
        if (_thread.joinable())
            _thread.join();
    }

private:
    void next_generation()
    {
        std::lock_guard lock(_queue_mutex);
        ++_generation;
        _items.clear();
    }

    struct Item {
        fs::path path;
        Json data;
        std::uint64_t generation = 0;
    };

    void drain()
    {
        for (;;) {
            Item item;
            {
                std::lock_guard lock(_queue_mutex);
                if (_items.empty()) {
                    _running = false;
                    _idle.notify_all();
                    return;
                }
                item = std::move(_items.front());
                _items.pop_front();
            }
            if (detail::repair_hook)
                detail::repair_hook(item.path);
            std::lock_guard write_lock(_write_mutex);
            {
                std::lock_guard lock(_queue_mutex);
                if (item.generation != _generation)
                    continue; // a save or a delete came after the load
            }
            // Beside the copy it was read from: a folder that went meanwhile
            // (a data folder moved away) is not made again.
            std::error_code ec;
            if (fs::is_directory(item.path.parent_path(), ec))
                _write_json(item.path, item.data, false);
        }
    }

    std::mutex _write_mutex;
    std::mutex _queue_mutex;
    std::condition_variable _idle;
    std::deque<Item> _items;
    std::uint64_t _generation = 0;
    bool _running = false;
    std::thread _thread;
};

Repairs& repairs()
{
    static Repairs instance;
    return instance;
}
} // namespace

namespace detail {
std::function<void(const fs::path&)> repair_hook;
}

fs::path data_dir()
{
    return paths::get_app_data_dir();
}
fs::path data_file()
{
    return data_dir() / "client.json";
}
fs::path backup_file()
{
    return _get_app_dir() / ".client_data";
}

// The backup lives beside the main copy on every system: the executable's
// folder may be read-only or shared with other accounts.
fs::path _get_app_dir()
{
    return data_dir();
}

std::optional<Json> _read_json(const fs::path& path)
{
    if (!fs::exists(path)) // throws when existence cannot be determined
        return std::nullopt;
    std::optional<Json> value = read_json_file(path);
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

bool _write_json(const fs::path& path, const Json& data, bool /*hidden: a dot name is hidden already*/)
{
    try {
        files::ensure_dir(path.parent_path(), DATA_DIR_MODE);
        write_json_atomic(path, data, RECORD_MODE);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<Json> load_client_data()
{
    const fs::path main_path = data_file();
    const fs::path backup_path = backup_file();
    const std::uint64_t generation = repairs().generation(); // before either copy is read
    std::optional<Json> main_copy = _read_json(main_path);
    std::optional<Json> backup_copy = _read_json(backup_path);
    const bool main_ok = usable(main_copy);
    const bool backup_ok = usable(backup_copy);

    if (main_ok) {
        if (!backup_ok || !same_client_id(*main_copy, *backup_copy))
            repairs().queue(backup_path, *main_copy, generation);
        return main_copy;
    }
    if (backup_ok) {
        repairs().queue(main_path, *backup_copy, generation);
        return backup_copy;
    }
    return std::nullopt;
}

void wait_for_repairs()
{
    repairs().wait();
}

bool save_client_data(const Json& data)
{
    const Repairs::Writer writer(repairs());
    const bool main_written = _write_json(data_file(), data, false);
    _write_json(backup_file(), data, true);
    if (!main_written)
        log_line("CLIENT_CONFIG", "WARNING: main config NOT saved!");
    return main_written;
}

void clear_client_data()
{
    fs::path main_path, backup_path;
    try {
        main_path = data_file();
        backup_path = backup_file();
    } catch (const std::exception&) {
        return;
    }
    const Repairs::Writer writer(repairs());
    for (const fs::path& path : {main_path, backup_path}) {
        unlink_quietly(path);
        fs::path tmp = path;
        tmp += ".tmp"; // an interrupted write's leftover holds the record too
        unlink_quietly(tmp);
    }
}

} // namespace core::client_config
