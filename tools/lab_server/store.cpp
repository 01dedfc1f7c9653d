/*
 * Turns JSON into text and back, and reads and replaces whole files on POSIX descriptors. Reads
 * report failure as an empty optional, while failed writes throw with the path and the system's
 * error text. The JSON file functions are thin layers that join the parser or serializer to the
 * byte-level file functions, which know nothing of the format.
 */
#include "store.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lab {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error)
{
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(error));
}

// Closes the descriptor unless it was handed on.
class Fd {
public:
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }
    // Setting the field to -1 keeps the destructor from closing the same number again, which by
    // then could belong to another open file. Unlike the destructor, this hands the result of
    // close to the caller.
    int close_now()
    {
        const int result = ::close(_fd);
        _fd = -1;
        return result;
    }

private:
    int _fd;
};

std::string random_suffix()
{
    unsigned char bytes[6];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no random bytes");
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    // Each byte gives two digits, high half first: 0xa3 becomes "a3", so six bytes make a
    // 12-character suffix.
    for (const unsigned char b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

// Appends recursively, so {"a":[1,2]} comes out as {"a": [1, 2]}. Strict handling makes invalid
// UTF-8 in a key or string throw.
void spaced_into(const Json& value, std::string& out)
{
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first)
                out += ", ";
            first = false;
            // Wrapping the key in a Json value gives it quotes and escapes.
            out += Json(key).dump(-1, ' ', false, Json::error_handler_t::strict);
            out += ": ";
            spaced_into(member, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const Json& item : value) {
            if (!first)
                out += ", ";
            first = false;
            spaced_into(item, out);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', false, Json::error_handler_t::strict);
    }
}

} // namespace

std::optional<Json> parse_json(std::string_view text)
{
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::string dump_compact(const Json& value)
{
    // Invalid UTF-8 becomes the replacement character here instead of throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_spaced(const Json& value)
{
    std::string out;
    spaced_into(value, out);
    return out;
}

std::optional<std::string> read_file(const fs::path& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::nullopt;
    struct stat st {};
    // Checking the open descriptor, not the path, ensures that the file tested is the one read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        // An empty file yields an empty string, not nullopt.
        if (got == 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<Json> read_json_file(const fs::path& path)
{
    const auto text = read_file(path);
    if (!text)
        return std::nullopt;
    return parse_json(*text);
}

void write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode)
{
    fs::path tmp = path;
    tmp += ".tmp-" + random_suffix();
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0)
        fail("cannot create", tmp, errno);
    // The error comes in by value because unlink may overwrite errno.
    auto undo = [&](int error) {
        ::unlink(tmp.c_str());
        fail("cannot write", path, error);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            undo(errno);
        // A write may take only part of the data, so the next one resumes at this offset.
        done += static_cast<std::size_t>(put);
    }
    // The umask can strip bits at creation (0644 under 077 gives 0600), so the mode is set again.
    // Syncing must precede the rename, or a crash could leave the final name on incomplete data.
    if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0)
        undo(errno);
    if (fd.close_now() != 0)
        undo(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        undo(errno);
}

void write_json_atomic(const fs::path& path, const Json& value)
{
    // Serialization finishes before any file is touched, so a throw on invalid UTF-8 leaves the
    // old file intact.
    write_file_atomic(path, value.dump(2, ' ', false, Json::error_handler_t::strict) + "\n");
}

} // namespace lab
