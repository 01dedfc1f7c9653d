#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/stop_flag.h"

// The one ZIP layer of the program: the order archive, the update archive and
// the IDML package go through it; nothing else touches a ZIP library.
//
// Writing (Writer) is our own small writer over zlib: libzip 1.7 compresses
// every entry inside zip_close, on one thread and with no byte progress, and
// writes no file at all for an archive without entries. The writer deflates
// blocks of each file on worker threads and writes them strictly in order,
// so memory stays a few blocks per thread whatever the archive's size.
// Reading (Reader) goes through libzip.
//
// Archives written: entries in the order added, deflated (level 1 by default)
// or stored; names in UTF-8 with the UTF-8 flag (bit 11) only on names that
// are not plain ASCII; the file's modification time (local time, DOS form; a
// time before 1980 is written as 1980-01-01 00:00) and Unix mode; no folder
// entries; ZIP64 records wherever a size, an offset or the entry count needs
// them; no data descriptors, no comment. An archive without entries is the
// 22-byte end record alone.
namespace core::zip {

// Every failure of this layer; what() is a Russian text that names the entry
// or the file it concerns.
class ZipError : public std::runtime_error {
public:
    explicit ZipError(const std::string& message) : std::runtime_error(message) {}
};

// A second entry of a name the archive already holds.
class DuplicateNameError final : public ZipError {
public:
    explicit DuplicateNameError(const std::string& name);
    const std::string& name() const { return _name; }

private:
    std::string _name;
};

// A read bound passed: the entry (or the sum of entries) holds more bytes
// than the caller allows.
class LimitError final : public ZipError {
public:
    using ZipError::ZipError;
};

// The caller's cancel flag was raised.
class CancelledError final : public ZipError {
public:
    CancelledError() : ZipError("упаковка архива отменена") {}
};

enum class Method { Deflate, Store };

struct WriterOptions {
    int level = 1;                    // deflate level 1..9
    unsigned threads = 0;             // 0: the cores less one; 1: everything on the caller's thread
    std::size_t block_size = 1 << 20; // bytes of a file handed to one worker at a time
    core::StopFlag cancel = nullptr;  // checked before every block
    // Tests: sizes and offsets from this value on get ZIP64 records, and so
    // does an entry count from `zip64_entries` on (the format's limits are
    // 0xFFFFFFFF and 0xFFFF); lets small archives exercise the ZIP64 paths.
    std::uint64_t zip64_limit = 0xFFFFFFFFull;
    std::uint64_t zip64_entries = 0xFFFFull;
};

// Progress of one entry: (bytes of it in the archive so far, its bytes in
// all). Called on the thread that calls the writer, after each block of that
// entry is written; the last call has done == total and means the entry is
// complete in the archive (an empty entry gets one call (0, 0)). Entries are
// completed in the order they were added, possibly during a later add_* or
// close(). An exception thrown by the callback ends the writing.
using EntryProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Writes one archive at `target` (created, or truncated when it exists; never
// through a link). One thread uses a writer; the workers it starts are its own
// and are joined by close() or the destructor.
class Writer final {
public:
    explicit Writer(const std::filesystem::path& target, WriterOptions options = {});
    ~Writer(); // without close(): stops the workers and leaves what was written
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Streams a regular file (a link is refused) into the entry `name`, with
    // the file's modification time and mode. The file is read in blocks and
    // never held whole in memory; its size is what was read.
    void add_file(const std::string& name, const std::filesystem::path& source, Method method = Method::Deflate,
                  EntryProgress progress = {});

    // An entry from memory with the given time and mode (permission bits;
    // the regular-file type is added).
    void add_bytes(const std::string& name, std::string data, std::time_t mtime, unsigned mode,
                   Method method = Method::Deflate, EntryProgress progress = {});

    // An entry from memory whose external attributes are 0 (no mode, no file
    // type): the bare "mimetype" entry that an IDML package begins with.
    void add_bytes_bare(const std::string& name, std::string data, std::time_t mtime, Method method);

    // Writes what is still pending and the central directory, closes the file
    // and returns the archive's size in bytes.
    std::uint64_t close();

    std::size_t entry_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// The DOS date (high 16 bits) and time (low 16 bits) of a moment in local
// time; before 1980 gives 1980-01-01 00:00:00, after 2107 the last moment
// the format holds.
std::uint32_t dos_date_time(std::time_t when);

struct EntryInfo {
    std::string name;       // UTF-8 (legacy code page names converted)
    std::uint64_t size = 0; // uncompressed size as the archive declares it
    std::uint64_t compressed_size = 0;
    bool is_directory = false;         // the name ends with "/"
    std::optional<unsigned> unix_mode; // st_mode of an entry made on Unix
};

// Reads an archive. One thread uses a reader at a time.
class Reader final {
public:
    // Opens the archive; a missing file or one that is not a ZIP archive
    // throws ZipError.
    explicit Reader(const std::filesystem::path& archive);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    const std::vector<EntryInfo>& entries() const;
    std::optional<std::size_t> find(std::string_view name) const;

    // The entry's bytes; more than `max_bytes` throws LimitError. A damaged
    // entry (bad data, wrong checksum) throws ZipError.
    std::string read(std::size_t index, std::uint64_t max_bytes) const;

    // Streams the entry into a new file `target` (created exclusively with
    // `mode`, never through a link) and returns the bytes written. More than
    // `max_bytes` throws LimitError; on any failure the partial file is
    // removed.
    std::uint64_t extract(std::size_t index, const std::filesystem::path& target, std::uint64_t max_bytes,
                          unsigned mode = 0644) const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

namespace detail {

// libzip loaded anew from another file, checked as the Reader's first use
// checks it (for tests): throws that ZipError.
void load_zip_library(const char* file);

} // namespace detail

} // namespace core::zip
