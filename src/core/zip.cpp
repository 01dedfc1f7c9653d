/*
 * Writes ZIP archives with deflate spread over worker threads, and reads them back through libzip.
 * On the writing side a source is cut into blocks; submit() gives them to an ordered line, a
 * thread checksums and compresses each, and write_block() takes the results in submission order,
 * so offsets and checksums stay sequential. Writer::close() must come last, since it alone adds
 * the central directory, and an error inside an entry bars further use. On the reading side the
 * constructor loads the entry table, and read() and extract() pull data through one size-limited
 * loop.
 */
#include "core/zip.h"
#include "core/zip_lib.h"

#include "core/file_ops.h"
#include "core/json_io.h"
#include "core/workers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

namespace core::zip {

namespace fs = std::filesystem;

DuplicateNameError::DuplicateNameError(const std::string& name)
    : ZipError("в архиве уже есть запись с именем " + name), _name(name)
{}

namespace {

constexpr std::uint32_t LOCAL_SIG = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIG = 0x02014b50;
constexpr std::uint32_t END_SIG = 0x06054b50;
constexpr std::uint32_t END64_SIG = 0x06064b50;
constexpr std::uint32_t LOCATOR64_SIG = 0x07064b50;
constexpr std::uint16_t FLAG_UTF8 = 1u << 11;
constexpr std::uint16_t MADE_BY_UNIX = 3u << 8;
// Length of the local header before the name. write_block() needs it to find the ZIP64 extra field
// when it patches a header.
constexpr std::size_t LOCAL_FIXED = 30;
// Deflate can refer back at most 32 KiB, so a longer piece of the preceding input would not
// improve compression.
constexpr std::size_t DICTIONARY = 32768;
constexpr std::size_t OUT_BUFFER = 1 << 20;

std::string errno_text(int code)
{
    return files::reason_text(std::error_code(code, std::generic_category()));
}

// Appends the low 16 bits, low byte first, as ZIP stores its numbers; higher bits of `v` are
// dropped. put32() and put64() build on it, so 0x04034b50 comes out as the bytes 50 4b 03 04.
void put16(std::string& out, std::uint32_t v)
{
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v)
{
    put32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

bool is_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Runs before an entry is registered, so a rejected name leaves the archive unchanged. The empty
// test has to come first because front() and back() need at least one character; the upper length
// bound is what the 16-bit name length field can hold.
void check_name(const std::string& name)
{
    if (name.empty())
        throw ZipError("пустое имя записи архива");
    if (name.size() > 0xFFFF)
        throw ZipError("слишком длинное имя записи архива: " + name.substr(0, 200) + "…");
    if (name.find('\0') != std::string::npos)
        throw ZipError("в имени записи архива нулевой байт");
    if (!core::is_valid_utf8(name))
        throw ZipError("имя записи архива не в кодировке UTF-8: " + name);
    if (name.front() == '/')
        throw ZipError("имя записи архива не может начинаться с «/»: " + name);
    if (name.back() == '/')
        throw ZipError("записи папок в архив не пишутся: " + name);
}

// Writes all of `data`; false with errno set on failure.
bool write_all(int fd, const char* data, std::size_t size)
{
    std::size_t put = 0;
    // write() may accept fewer bytes than asked, so the loop continues from the first byte not yet
    // taken; an interrupted call is simply repeated.
    while (put < size) {
        const ssize_t n = ::write(fd, data + put, size - put);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        put += static_cast<std::size_t>(n);
    }
    return true;
}

// Fills `want` bytes from the descriptor; fewer only at the end of the file.
std::size_t read_full(int fd, char* buffer, std::size_t want, const fs::path& source)
{
    std::size_t got = 0;
    // A short read is not taken for the end of the file: the loop goes on until read() returns 0.
    // Writer::add_file() relies on this when it treats a result below `want` as the end.
    while (got < want) {
        const ssize_t n = ::read(fd, buffer + got, want - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw ZipError("не удалось прочитать файл " + files::to_utf8(source) + ": " + errno_text(errno));
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Closes the descriptor on scope exit, including when an exception leaves the scope; a negative
// value means nothing was opened.
struct FdCloser {
    int fd = -1;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The archive file: a write buffer in front of the descriptor, and patching
// of bytes already written (the local header of an entry that spans blocks).
class OutFile {
public:
    OutFile(const fs::path& path) : _path(path)
    {
        _fd = ::open(files::to_utf8(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (_fd < 0)
            throw ZipError("не удалось создать архив " + files::to_utf8(path) + ": " + errno_text(errno));
        _buffer.reserve(OUT_BUFFER);
    }
    // Closes without flushing: bytes still in the buffer are dropped, so an archive is complete on
    // disk only after close().
    ~OutFile()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    // Position of the next byte in the archive, counting what is still buffered. Entry offsets are
    // taken from it, so it has to stay right whether or not a flush has happened.
    std::uint64_t offset() const { return _flushed + _buffer.size(); }

    void write(std::string_view bytes)
    {
        // The buffer is emptied before a large piece goes straight to the descriptor; otherwise
        // the piece would land ahead of older bytes. A smaller piece then starts the empty buffer,
        // which therefore does not grow past OUT_BUFFER.
        if (_buffer.size() + bytes.size() > OUT_BUFFER) {
            flush();
            if (bytes.size() >= OUT_BUFFER) {
                write_raw(bytes.data(), bytes.size());
                return;
            }
        }
        _buffer.append(bytes);
    }

    // Overwrites bytes at `at` (already written, in the buffer or on disk).
    void patch(std::uint64_t at, std::string_view bytes)
    {
        std::size_t done = 0;
        // The part that lies on disk.
        if (at < _flushed) {
            // The range may straddle the flushed boundary. With _flushed = 1000, at = 990 and 20
            // bytes, 10 bytes go to disk at 990 and the other 10 to the start of the buffer.
            const std::size_t on_disk = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), _flushed - at));
            std::size_t put = 0;
            while (put < on_disk) {
                // pwrite() leaves the descriptor's own position alone, so later sequential writes
                // still continue at the end of the file.
                const ssize_t n = ::pwrite(_fd, bytes.data() + put, on_disk - put, static_cast<off_t>(at + put));
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    fail(errno);
                }
                put += static_cast<std::size_t>(n);
            }
            done = on_disk;
        }
        if (done < bytes.size()) {
            // Buffer index 0 corresponds to archive offset _flushed. The caller must keep the
            // range within bytes already written, as memcpy() does not extend the buffer.
            const std::size_t in_buffer = static_cast<std::size_t>(at + done - _flushed);
            std::memcpy(_buffer.data() + in_buffer, bytes.data() + done, bytes.size() - done);
        }
    }

    void flush()
    {
        if (!_buffer.empty())
            write_raw(_buffer.data(), _buffer.size());
        _buffer.clear();
    }

    void close()
    {
        flush();
        const int fd = _fd;
        // Given up before the call, so that the destructor does not close the same number again
        // when fail() throws. The result of close() matters because some write errors surface only
        // there.
        _fd = -1;
        if (::close(fd) != 0)
            fail(errno);
    }

private:
    void write_raw(const char* data, std::size_t size)
    {
        if (!write_all(_fd, data, size))
            fail(errno);
        // Advanced only after the whole piece was written, so offset() does not count bytes that
        // failed.
        _flushed += size;
    }
    [[noreturn]] void fail(int code) const
    {
        throw ZipError("не удалось записать архив " + files::to_utf8(_path) + ": " + errno_text(code));
    }

    fs::path _path;
    int _fd = -1;
    std::string _buffer;
    std::uint64_t _flushed = 0;
};

// Raw deflate of one block with a dictionary of the preceding input. A block
// that is not its entry's last ends with a sync flush (byte-aligned, not
// final), so the blocks of one entry join into one deflate stream.
class Deflater {
public:
    explicit Deflater(int level)
    {
        // Negative window bits ask zlib for raw deflate with a 32 KiB window and no zlib header or
        // trailer, which is the form ZIP entries hold; the checksum is computed separately in
        // process().
        if (deflateInit2(&_stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw ZipError("не удалось подготовить сжатие (zlib)");
    }
    ~Deflater() { deflateEnd(&_stream); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Compresses one block independently of whatever this object handled before, so blocks can go
    // to any thread. `dictionary` has to be the uncompressed bytes directly before `input` in the
    // entry, because a decompressor will have exactly those in its window at that point.
    void run(const std::string& input, const std::string& dictionary, bool last, std::string& output)
    {
        // Reset returns the stream to its initial state but keeps its memory, which saves an
        // allocation per block. The dictionary must be set after it and before the first deflate()
        // call.
        deflateReset(&_stream);
        if (!dictionary.empty())
            deflateSetDictionary(&_stream, reinterpret_cast<const Bytef*>(dictionary.data()),
                                 static_cast<uInt>(dictionary.size()));
        // Sized so that one pass normally suffices; the loop doubles it if the output space runs
        // out. The final resize cuts it down to the bytes produced.
        output.resize(deflateBound(&_stream, static_cast<uLong>(input.size())) + 64);
        _stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        _stream.avail_in = static_cast<uInt>(input.size());
        std::size_t produced = 0;
        for (;;) {
            if (produced == output.size())
                output.resize(output.size() * 2);
            _stream.next_out = reinterpret_cast<Bytef*>(output.data() + produced);
            _stream.avail_out = static_cast<uInt>(output.size() - produced);
            const int rc = deflate(&_stream, last ? Z_FINISH : Z_SYNC_FLUSH);
            produced = output.size() - _stream.avail_out;
            if (rc == Z_STREAM_ERROR || (rc == Z_BUF_ERROR && _stream.avail_out > 0))
                throw ZipError("ошибка сжатия (zlib)");
            // The last block is done when zlib reports the end of the stream. For the others,
            // input used up is not enough: a full output buffer may mean flushed bytes are still
            // pending, so space must also be left over.
            if (last ? rc == Z_STREAM_END : (_stream.avail_in == 0 && _stream.avail_out > 0))
                break;
        }
        output.resize(produced);
    }

private:
    z_stream _stream{};
};

// Unit of work passed from submit() through a worker to write_block(). One stage at a time holds
// it, so its fields need no lock.
struct Block {
    std::size_t entry = 0;
    Method method = Method::Deflate; // a copy: workers never look at the entry list
    bool first = false;
    bool last = false;
    std::string input;
    std::string dictionary;
    // Kept apart from `input`, which process() empties before write_block() needs the uncompressed
    // length for totals and checksum joining.
    std::uint64_t input_size = 0;
    std::string output;
    std::uint32_t crc = 0;
    // Empty means success; otherwise write_block() throws it with the entry's name added.
    std::string error;
};

// Directory record of one entry. The upper fields are set when the entry starts; those from
// header_offset on, apart from the zip64_local estimate, are filled by write_block() and read
// again for the central header.
struct Entry {
    std::string name;
    std::uint32_t dos = 0;
    unsigned mode = 0;
    Method method = Method::Deflate;
    std::uint64_t expected = 0;
    EntryProgress progress;

    std::uint64_t header_offset = 0;
    std::uint16_t version_needed = 20;
    // Whether the local header carries the 20-byte ZIP64 extra field. For an entry of several
    // blocks this is fixed once its header is written, since the data follows directly.
    bool zip64_local = false;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t compressed = 0;
};

} // namespace

// Packs local time with the date in the high half and the time in the low half. Years outside 1980
// to 2107 are clamped to the nearest end, since the year has seven bits counted from 1980.
std::uint32_t dos_date_time(std::time_t when)
{
    std::tm tm{};
    if (!localtime_r(&when, &tm) || tm.tm_year + 1900 < 1980)
        return (0u << 25) | (1u << 21) | (1u << 16); // 1980-01-01 00:00:00
    if (tm.tm_year + 1900 > 2107)
        return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
    // For 2024-03-05 14:30:20 the date is 44<<9 | 3<<5 | 5 = 0x5865 and the time 14<<11 | 30<<5 |
    // 10 = 0x73CA, giving 0x586573CA. Seconds are halved, so an odd second is rounded down.
    const std::uint32_t date = (static_cast<std::uint32_t>(tm.tm_year + 1900 - 1980) << 9) |
                               (static_cast<std::uint32_t>(tm.tm_mon + 1) << 5) |
                               static_cast<std::uint32_t>(tm.tm_mday);
    const std::uint32_t time = (static_cast<std::uint32_t>(tm.tm_hour) << 11) |
                               (static_cast<std::uint32_t>(tm.tm_min) << 5) | static_cast<std::uint32_t>(tm.tm_sec / 2);
    return (date << 16) | time;
}

// State behind Writer. The calling side cuts input and registers entries, the line's threads touch
// just their block and their own deflater, and write_block() is where entry data reaches `out`.
struct Writer::Impl {
    Impl(const fs::path& target, WriterOptions opts) : options(opts), out(target), path(target)
    {
        if (options.level < 1 || options.level > 9)
            options.level = 1;
        // The format's own limits always hold, whatever a test asks for.
        options.zip64_limit = std::min<std::uint64_t>(options.zip64_limit, 0xFFFFFFFFull);
        // 65535 is itself the marker for "see the ZIP64 record", so an archive with that many
        // entries already needs one.
        options.zip64_entries = std::min<std::uint64_t>(options.zip64_entries, 0xFFFFull);
        if (options.block_size < 4096)
            options.block_size = 4096;
        // Deflate on every core but the one that reads and writes; one core
        // does it all on the caller's thread, each block as it is given.
        unsigned threads = options.threads;
        if (threads == 0)
            threads = workers::cores_less(1);
        // Sized before the line starts and not resized afterwards: each thread takes the slot of
        // its own number, so the slots need no lock. There is at least one, for work done on the
        // caller's thread.
        deflaters.resize(std::max(threads, 1u));
        line = std::make_unique<workers::Ordered<std::shared_ptr<Block>>>(
            threads < 2 ? 0 : threads, threads * 3 + 1, options.cancel,
            [this](std::shared_ptr<Block> block) { write_block(*block); });
        // Without worker threads the one deflater is made at once, so a zlib setup failure comes
        // out of the constructor instead of the first block.
        if (line->threads() == 0)
            deflaters[0] = std::make_unique<Deflater>(options.level);
    }

    // Stops the line while the other members still exist, since its tasks use the deflaters and
    // its callback uses the entries and the output.
    ~Impl() { stop(); }

    void stop() { line->stop(); }

    // On the thread `thread` of the line (or the caller's, as 0): a failure
    // is kept in the block and reported as its turn to be written comes.
    void deflate_block(Block& block, unsigned thread)
    {
        try {
            std::unique_ptr<Deflater>& deflater = deflaters[thread];
            if (!deflater)
                deflater = std::make_unique<Deflater>(options.level);
            process(block, *deflater);
        } catch (const std::exception& e) {
            block.error = e.what();
        }
    }

    void process(Block& block, Deflater& deflater) const
    {
        // The checksum covers uncompressed bytes, so it has to be taken before the input is moved
        // away or released below.
        block.crc = static_cast<std::uint32_t>(
            crc32(0L, reinterpret_cast<const Bytef*>(block.input.data()), static_cast<uInt>(block.input.size())));
        if (block.method == Method::Store) {
            block.output = std::move(block.input);
        } else {
            deflater.run(block.input, block.dictionary, block.last, block.output);
            // Swapping with an empty string releases the memory, where clear() may keep the
            // capacity. Blocks waiting for their turn then hold little beyond their output.
            std::string().swap(block.input);
        }
        std::string().swap(block.dictionary);
    }

    // Gate at the start of the public writing calls. Both states are permanent: a failed archive
    // may end inside an entry, and a closed one already has its directory.
    void check_usable()
    {
        if (failed)
            throw ZipError("запись архива " + files::to_utf8(path) + " уже прервана ошибкой");
        if (closed)
            throw ZipError("архив " + files::to_utf8(path) + " уже закрыт");
    }

    void check_cancel() const
    {
        if (core::stop_requested(options.cancel))
            throw CancelledError();
    }

    // Registers an entry and returns its index; no bytes are written yet. Throwing on a bad or
    // repeated name happens before the list changes, so callers do not mark the archive failed for
    // it. With the full limit of 0xFFFFFFFF the reserve is 67108863 bytes, so an expected size
    // from 4227858432 bytes (4032 MiB) on gets ZIP64 room.
    std::size_t start_entry(const std::string& name, std::uint32_t dos, unsigned mode, Method method,
                            std::uint64_t expected, EntryProgress progress)
    {
        check_name(name);
        // insert() both tests and records the name in one step; names are compared byte for byte.
        if (!names.insert(name).second)
            throw DuplicateNameError(name);
        Entry entry;
        entry.name = name;
        entry.dos = dos;
        entry.mode = mode;
        entry.method = method;
        entry.expected = expected;
        entry.progress = std::move(progress);
        // Room for the sizes in the local header is decided before the data:
        // ZIP64 when the file could reach the limit (deflate may grow a little).
        entry.zip64_local = expected + options.zip64_limit / 64 >= options.zip64_limit;
        entries.push_back(std::move(entry));
        return entries.size() - 1;
    }

    // One entry from memory; `mode` is the st_mode written into the external
    // attributes (0 writes none).
    void add_memory(const std::string& name, std::string data, std::time_t mtime, unsigned mode, Method method,
                    EntryProgress progress)
    {
        check_usable();
        check_cancel();
        // Outside the try block on purpose: a refused name has written nothing, so the writer
        // remains usable.
        const std::size_t index =
            start_entry(name, dos_date_time(mtime), mode, method, data.size(), std::move(progress));
        try {
            const std::size_t block = options.block_size;
            // Also takes empty data, which still needs one block so that a header, and for deflate
            // a valid empty stream, is written.
            if (data.size() <= block) {
                submit(index, std::move(data), true, true);
                return;
            }
            for (std::size_t at = 0; at < data.size(); at += block) {
                check_cancel();
                // With 4096-byte blocks, 10000 bytes become 4096, 4096 and 1808, the last starting
                // at 8192. An exact multiple such as 8192 ends with its second full block, with no
                // empty one after it.
                const bool last = at + block >= data.size();
                submit(index, data.substr(at, block), at == 0, last);
            }
        } catch (...) {
            failed = true;
            throw;
        }
    }

    // Packages one piece of an entry and queues it. Pieces must come in order, with `first` on the
    // first and `last` on the final one, because the dictionary comes from the call before and the
    // header is written and patched on these flags.
    void submit(std::size_t entry, std::string input, bool first, bool last)
    {
        auto block = std::make_unique<Block>();
        block->entry = entry;
        block->method = entries[entry].method;
        block->first = first;
        block->last = last;
        block->input_size = input.size();
        // Takes the previous block's tail before it is replaced below. A first block gets none:
        // entries are separate streams, and a decompressor starts each with an empty window.
        if (!first && entries[entry].method == Method::Deflate)
            block->dictionary = std::move(tail);
        // Copied while `input` is still intact, ahead of the move. A 100000-byte block leaves its
        // bytes from 67232 on; one of 32768 bytes or less is kept whole.
        if (!last && entries[entry].method == Method::Deflate)
            tail = input.size() > DICTIONARY ? input.substr(input.size() - DICTIONARY) : input;
        block->input = std::move(input);
        // The task returns the block, which the line then passes to write_block(). A refused push
        // is reported as a cancel.
        if (!line->push([this, block = std::shared_ptr<Block>(std::move(block))](unsigned thread) {
                deflate_block(*block, thread);
                return block;
            }))
            throw CancelledError();
    }

    // Writes the next block of the archive, in order.
    void write_block(Block& written)
    {
        Block* block = &written;
        // Checked before anything of this block is written, so a failed block adds neither a
        // header nor data.
        if (!block->error.empty())
            throw ZipError(block->error + ": " + entries[block->entry].name);
        Entry& entry = entries[block->entry];
        if (block->first) {
            // Must be read before the header goes out, as it is the position the central directory
            // will point to.
            entry.header_offset = out.offset();
            if (block->last) {
                // A one-block entry: everything is known before its header.
                entry.crc = block->crc;
                entry.size = block->input_size;
                entry.compressed = block->output.size();
                entry.zip64_local =
                    entry.zip64_local || entry.size >= options.zip64_limit || entry.compressed >= options.zip64_limit;
            }
            // Minimum version a reader needs: 45 for ZIP64, 20 for deflate, 10 for stored data. It
            // is settled before the header is built and reused in the central header.
            entry.version_needed = entry.zip64_local || entry.header_offset >= options.zip64_limit
                                       ? 45
                                       : (entry.method == Method::Deflate ? 20 : 10);
            // For an entry of several blocks the checksum and sizes are still zero here; the patch
            // after its last block replaces them.
            out.write(local_header(entry));
        }
        if (!(block->first && block->last)) {
            // crc32_combine() gets the checksum of the joined data from the two checksums and the
            // length of the second part. That lets workers checksum blocks independently, but the
            // results must be joined in entry order.
            entry.crc = block->first ? block->crc
                                     : static_cast<std::uint32_t>(crc32_combine(
                                           entry.crc, block->crc, static_cast<z_off_t>(block->input_size)));
            entry.size += block->input_size;
            entry.compressed += block->output.size();
        }
        out.write(block->output);
        const bool first = block->first;
        const bool last = block->last;
        if (last && !first) {
            // The header is already on its way without a ZIP64 field, and adding one would shift
            // the data behind it, so an entry that outgrew the estimate can only be refused.
            if (!entry.zip64_local && (entry.size >= options.zip64_limit || entry.compressed >= options.zip64_limit))
                throw ZipError("файл вырос во время упаковки и больше не помещается в запись: " + entry.name);
            // The checksum sits 14 bytes in, after the signature (4) and five 2-byte fields:
            // version, flags, method, time and date. The two sizes follow it directly.
            out.patch(entry.header_offset + 14, sizes_field(entry));
            if (entry.zip64_local) {
                std::string extra;
                put64(extra, entry.size);
                put64(extra, entry.compressed);
                // Skips the fixed part, the name and the extra field's 4-byte id and length. With
                // a 5-byte name the sizes start at 30 + 5 + 4 = 39 bytes from the header.
                out.patch(entry.header_offset + LOCAL_FIXED + entry.name.size() + 4, extra);
            }
        }
        // Reports bytes done and total. The total follows a file that grew, and the last call
        // gives equal values even if it shrank: expected 100 but 80 read ends with (80, 80).
        if (entry.progress)
            entry.progress(entry.size, last ? entry.size : std::max(entry.expected, entry.size));
    }

    // crc, compressed size, uncompressed size of the local header.
    static std::string sizes_field(const Entry& entry)
    {
        std::string out;
        put32(out, entry.crc);
        put32(out, entry.zip64_local ? 0xFFFFFFFFu : static_cast<std::uint32_t>(entry.compressed));
        put32(out, entry.zip64_local ? 0xFFFFFFFFu : static_cast<std::uint32_t>(entry.size));
        return out;
    }

    // ASCII names read the same in the legacy encodings and in UTF-8, so the flag is set just for
    // names that need it.
    static std::uint16_t flags_of(const Entry& entry) { return is_ascii(entry.name) ? 0 : FLAG_UTF8; }
    static std::uint16_t method_of(const Entry& entry) { return entry.method == Method::Deflate ? 8 : 0; }

    // Builds the header from what is known at the time. Its length depends on the name and
    // zip64_local, so neither may change between this call and the patch.
    std::string local_header(const Entry& entry) const
    {
        std::string h;
        put32(h, LOCAL_SIG);
        put16(h, entry.version_needed);
        put16(h, flags_of(entry));
        put16(h, method_of(entry));
        put16(h, entry.dos & 0xFFFF);
        put16(h, entry.dos >> 16);
        h += sizes_field(entry);
        put16(h, static_cast<std::uint32_t>(entry.name.size()));
        // 20 is the id (2), the length (2) and two 8-byte sizes. The extra field puts the
        // uncompressed size first, the reverse of the fixed fields.
        put16(h, entry.zip64_local ? 20 : 0);
        h += entry.name;
        if (entry.zip64_local) {
            put16(h, 0x0001);
            put16(h, 16);
            put64(h, entry.size);
            put64(h, entry.compressed);
        }
        return h;
    }

    // Built once the entry's totals are final. The extra field carries just the values whose fixed
    // fields hold 0xFFFFFFFF, in the set order: sizes, then offset. A reader goes by those
    // markers, so the two must agree.
    std::string central_header(const Entry& entry) const
    {
        const bool big_sizes =
            entry.zip64_local || entry.size >= options.zip64_limit || entry.compressed >= options.zip64_limit;
        const bool big_offset = entry.header_offset >= options.zip64_limit;
        std::string extra;
        if (big_sizes) {
            put64(extra, entry.size);
            put64(extra, entry.compressed);
        }
        if (big_offset)
            put64(extra, entry.header_offset);
        std::string h;
        put32(h, CENTRAL_SIG);
        put16(h, MADE_BY_UNIX | (big_sizes || big_offset ? 45 : 20));
        put16(h, entry.version_needed);
        put16(h, flags_of(entry));
        put16(h, method_of(entry));
        put16(h, entry.dos & 0xFFFF);
        put16(h, entry.dos >> 16);
        put32(h, entry.crc);
        put32(h, big_sizes ? 0xFFFFFFFFu : static_cast<std::uint32_t>(entry.compressed));
        put32(h, big_sizes ? 0xFFFFFFFFu : static_cast<std::uint32_t>(entry.size));
        put16(h, static_cast<std::uint32_t>(entry.name.size()));
        // The data takes 16 bytes for sizes, 8 for the offset or 24 for both; the 4 added bytes
        // are the id and length, giving 28 in the last case.
        put16(h, extra.empty() ? 0 : static_cast<std::uint32_t>(extra.size() + 4));
        put16(h, 0); // comment
        put16(h, 0); // disk
        put16(h, 0); // internal attributes
        // Unix attributes occupy the upper half: a regular file with 0644 is 0x81A4, stored as
        // 0x81A40000. A mode of 0 leaves the field zero.
        put32(h, static_cast<std::uint32_t>(entry.mode) << 16);
        put32(h, big_offset ? 0xFFFFFFFFu : static_cast<std::uint32_t>(entry.header_offset));
        h += entry.name;
        if (!extra.empty()) {
            put16(h, 0x0001);
            put16(h, static_cast<std::uint32_t>(extra.size()));
            h += extra;
        }
        return h;
    }

    // Ends the line, then writes the central directory and the closing records, and returns the
    // archive's size. The order matters: the directory's offset is measured after the last entry's
    // data, and the entry totals are complete only then.
    std::uint64_t finish()
    {
        if (!line->finish())
            throw CancelledError();
        const std::uint64_t cd_offset = out.offset();
        for (const Entry& entry : entries)
            out.write(central_header(entry));
        const std::uint64_t cd_size = out.offset() - cd_offset;
        const std::uint64_t count = entries.size();
        const bool zip64 =
            count >= options.zip64_entries || cd_size >= options.zip64_limit || cd_offset >= options.zip64_limit;
        std::string tail_records;
        if (zip64) {
            // The ZIP64 end record is the first of the closing records, so its position is the
            // current offset. The locator further down points to it.
            const std::uint64_t end64_offset = out.offset();
            put32(tail_records, END64_SIG);
            // Bytes that follow this field in the record: 2 + 2 + 4 + 4 + four times 8 = 44. The
            // signature and this field are not counted.
            put64(tail_records, 44);
            put16(tail_records, MADE_BY_UNIX | 45);
            put16(tail_records, 45);
            put32(tail_records, 0);
            put32(tail_records, 0);
            put64(tail_records, count);
            put64(tail_records, count);
            put64(tail_records, cd_size);
            put64(tail_records, cd_offset);
            put32(tail_records, LOCATOR64_SIG);
            put32(tail_records, 0);
            put64(tail_records, end64_offset);
            put32(tail_records, 1);
        }
        put32(tail_records, END_SIG);
        put16(tail_records, 0);
        put16(tail_records, 0);
        // Values too large for the classic record are capped at its markers, which send a reader
        // to the ZIP64 record; smaller ones are written as they are.
        const auto count16 = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFF));
        put16(tail_records, count16);
        put16(tail_records, count16);
        put32(tail_records, static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_size, 0xFFFFFFFFu)));
        put32(tail_records, static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_offset, 0xFFFFFFFFu)));
        put16(tail_records, 0);
        out.write(tail_records);
        const std::uint64_t size = out.offset();
        out.close();
        return size;
    }

    WriterOptions options;
    OutFile out;
    fs::path path;
    std::vector<Entry> entries;
    std::unordered_set<std::string> names;
    // Up to 32 KiB of uncompressed input from the last deflate block submitted that did not end
    // its entry; the next submit() of that entry takes it as the dictionary.
    std::string tail;
    // Set by errors after an entry has begun and by a failed close; nothing resets it.
    bool failed = false;
    bool closed = false;

    std::vector<std::unique_ptr<Deflater>> deflaters; // one per thread of the line, made on first use
    // Last: its threads end before the members they use go.
    std::unique_ptr<workers::Ordered<std::shared_ptr<Block>>> line;
};

Writer::Writer(const fs::path& target, WriterOptions options) : _impl(std::make_unique<Impl>(target, options)) {}

Writer::~Writer() = default;

// Streams a file into one entry, reading one block ahead. Problems found before start_entry() has
// succeeded, such as a missing file or a repeated name, leave the writer usable.
void Writer::add_file(const std::string& name, const fs::path& source, Method method, EntryProgress progress)
{
    Impl& w = *_impl;
    w.check_usable();
    w.check_cancel();
    bool started = false;
    try {
        FdCloser file;
        file.fd = ::open(files::to_utf8(source).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (file.fd < 0)
            throw ZipError("не удалось открыть файл " + files::to_utf8(source) + ": " + errno_text(errno));
        struct stat st {};
        // Asked of the open descriptor, not the path, so type, size and mode belong to the very
        // file that is read even if the path is replaced meanwhile.
        if (::fstat(file.fd, &st) != 0)
            throw ZipError("не удалось прочитать файл " + files::to_utf8(source) + ": " + errno_text(errno));
        if (!S_ISREG(st.st_mode))
            throw ZipError("не обычный файл: " + files::to_utf8(source));
        const auto expected = static_cast<std::uint64_t>(st.st_size);
        // From here the archive counts as begun; expected size sets the ZIP64 estimate and
        // progress total, while the reading below goes by the real end of the file.
        const std::size_t index = w.start_entry(name, dos_date_time(st.st_mtime), (st.st_mode & 07777) | S_IFREG,
                                                method, expected, std::move(progress));
        started = true;
        std::uint64_t consumed = 0;
        auto read_block = [&](bool& full) {
            // A small file is read in one piece of its own size (plus one byte
            // to see its end) instead of a whole block.
            const std::uint64_t left = expected > consumed ? expected - consumed : 0;
            // A 100-byte file asks for 101 bytes, gets 100 and is known to be finished after one
            // read. With 4096-byte blocks, a 4096-byte file fills its first read, and a second
            // read of one byte finds the end.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(w.options.block_size, left + 1));
            std::string bytes(want, '\0');
            const std::size_t got = read_full(file.fd, bytes.data(), want, source);
            bytes.resize(got);
            full = got == want;
            consumed += got;
            return bytes;
        };
        bool full = false;
        std::string current = read_block(full);
        bool first = true;
        // `last` must be known at submission because the deflater closes the stream on it. So a
        // full block is held back until the next read shows whether more follows. An empty file
        // comes up short at once and goes in as a single empty block.
        for (;;) {
            if (!full) {
                w.submit(index, std::move(current), first, true);
                break;
            }
            w.check_cancel();
            bool next_full = false;
            std::string next = read_block(next_full);
            if (next.empty()) {
                w.submit(index, std::move(current), first, true);
                break;
            }
            w.submit(index, std::move(current), first, false);
            first = false;
            current = std::move(next);
            full = next_full;
        }
    } catch (...) {
        // A file that could not be opened leaves the archive as it was; once
        // its entry has begun, the archive is unfinished for good.
        if (started)
            w.failed = true;
        throw;
    }
}

void Writer::add_bytes(const std::string& name, std::string data, std::time_t mtime, unsigned mode, Method method,
                       EntryProgress progress)
{
    // Type bits in the caller's mode are replaced: the entry is recorded as a regular file with
    // the given permission bits.
    _impl->add_memory(name, std::move(data), mtime, (mode & 07777) | S_IFREG, method, std::move(progress));
}

void Writer::add_bytes_bare(const std::string& name, std::string data, std::time_t mtime, Method method)
{
    _impl->add_memory(name, std::move(data), mtime, 0, method, {});
}

// Completes the archive and returns its size in bytes. The state check stands outside the try
// block, so a second close() throws without marking a finished archive as failed.
std::uint64_t Writer::close()
{
    Impl& w = *_impl;
    w.check_usable();
    try {
        // A cancel that came after the last block was written still ends the
        // archive unfinished: the caller asked for no archive.
        w.check_cancel();
        const std::uint64_t size = w.finish();
        w.closed = true;
        w.stop();
        return size;
    } catch (...) {
        w.failed = true;
        throw;
    }
}

// Counts entries from the moment they are registered, including one whose blocks are not all
// written yet.
std::size_t Writer::entry_count() const
{
    return _impl->entries.size();
}

// ---- reading ---------------------------------------------------------------

namespace {

using detail::zip_lib;

// Maps a libzip code to a message. Codes without a text of their own take libzip's, copied into a
// string before error_fini() because the returned pointer belongs to the error object.
std::string zip_code_text(int code)
{
    switch (code) {
    case ZIP_ER_NOENT:
        return "файл не найден";
    case ZIP_ER_OPEN:
        return "не удалось открыть файл";
    case ZIP_ER_READ:
        return "ошибка чтения";
    case ZIP_ER_NOZIP:
        return "файл не является архивом ZIP";
    case ZIP_ER_INCONS:
        return "архив повреждён";
    case ZIP_ER_CRC:
        return "неверная контрольная сумма";
    case ZIP_ER_EOF:
        return "архив обрывается";
    case ZIP_ER_COMPNOTSUPP:
        return "неподдерживаемый метод сжатия";
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
        return "архив зашифрован";
    case ZIP_ER_MEMORY:
        return "не хватает памяти";
    case ZIP_ER_MULTIDISK:
        return "многотомные архивы не поддерживаются";
    case ZIP_ER_COMPRESSED_DATA:
        return "сжатые данные повреждены";
    default: {
        zip_error_t error;
        zip_lib().error_init_with_code(&error, code);
        std::string text = zip_lib().error_strerror(&error);
        zip_lib().error_fini(&error);
        return text;
    }
    }
}

std::string error_text(zip_error_t* error)
{
    const int code = zip_lib().error_code_zip(error);
    const int system = zip_lib().error_code_system(error);
    std::string text = zip_code_text(code);
    // The second code is an errno value only for errors of the system type; other types use it
    // differently, so it is not run through errno_text() for them.
    if (zip_lib().error_system_type(error) == ZIP_ET_SYS && system != 0)
        text += ": " + errno_text(system);
    return text;
}

struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_lib().fclose(f); }
};

} // namespace

// State behind Reader. `entries` has one item per archive index, in libzip's order, so a position
// in it can be passed directly to libzip.
struct Reader::Impl {
    zip_t* archive = nullptr;
    fs::path path;
    std::vector<EntryInfo> entries;
    std::unordered_map<std::string, std::size_t> by_name;

    // discard() closes the archive without writing anything back. The null test covers an archive
    // that could not be opened.
    ~Impl()
    {
        if (archive)
            zip_lib().discard(archive);
    }

    std::unique_ptr<zip_file_t, ZipFileCloser> open_entry(std::size_t index) const
    {
        if (index >= entries.size())
            throw ZipError("нет записи архива с номером " + std::to_string(index));
        std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_lib().fopen_index(archive, index, 0));
        if (!file)
            throw ZipError("не удалось открыть запись " + entries[index].name + ": " +
                           error_text(zip_lib().get_error(archive)));
        return file;
    }

    // Reads the entry block by block, handing each block to `sink`.
    template <class Sink> std::uint64_t stream(std::size_t index, std::uint64_t max_bytes, Sink&& sink) const
    {
        const EntryInfo& info = entries.at(index);
        // Refuses early by the declared size, before any data is unpacked. That size may be wrong
        // or recorded as 0 when absent, so the loop also counts the real bytes.
        if (info.size > max_bytes)
            throw LimitError("запись " + info.name + " больше допустимого размера");
        auto file = open_entry(index);
        std::vector<char> buffer(1 << 16);
        std::uint64_t total = 0;
        for (;;) {
            const zip_int64_t n = zip_lib().fread(file.get(), buffer.data(), buffer.size());
            if (n < 0)
                throw ZipError("запись " + info.name +
                               " повреждена: " + error_text(zip_lib().file_get_error(file.get())));
            // Reading goes on to libzip's own end marker instead of stopping at the declared size,
            // since libzip compares the checksum when it reaches the end.
            if (n == 0)
                break;
            total += static_cast<std::uint64_t>(n);
            // Tested before the block is handed on, so `sink` does not receive more than
            // max_bytes; it may already hold earlier blocks when this throws.
            if (total > max_bytes)
                throw LimitError("запись " + info.name + " больше допустимого размера");
            sink(buffer.data(), static_cast<std::size_t>(n));
        }
        return total;
    }
};

// Opens the archive read-only and copies its table of entries. If a later step throws, _impl is
// already built and its destructor releases the archive.
Reader::Reader(const fs::path& archive) : _impl(std::make_unique<Impl>())
{
    _impl->path = archive;
    int code = 0;
    _impl->archive = zip_lib().open(files::to_utf8(archive).c_str(), ZIP_RDONLY, &code);
    if (!_impl->archive) {
        zip_error_t error;
        zip_lib().error_init_with_code(&error, code);
        const std::string text = error_text(&error);
        zip_lib().error_fini(&error);
        throw ZipError("не удалось открыть архив " + files::to_utf8(archive) + ": " + text);
    }
    const zip_int64_t count = zip_lib().get_num_entries(_impl->archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_lib().stat_init(&st);
        if (zip_lib().stat_index(_impl->archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            throw ZipError("не удалось прочитать оглавление архива: " +
                           error_text(zip_lib().get_error(_impl->archive)));
        EntryInfo info;
        info.name = st.name;
        // libzip marks which fields it filled; an unknown size becomes 0, and stream() then limits
        // the entry by counting.
        info.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        info.compressed_size = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
        info.is_directory = !info.name.empty() && info.name.back() == '/';
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        // The upper half is a Unix mode only if the entry says it was made on Unix. A zero there,
        // as add_bytes_bare() writes, leaves unix_mode at its default.
        if (zip_lib().file_get_external_attributes(_impl->archive, index, 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX && (attributes >> 16) != 0)
            info.unix_mode = attributes >> 16;
        // emplace() keeps an existing key, so with repeated names find() gives the first one,
        // while later ones stay reachable by index. The name is copied here before `info` is moved
        // below.
        _impl->by_name.emplace(info.name, _impl->entries.size());
        _impl->entries.push_back(std::move(info));
    }
}

Reader::~Reader() = default;

const std::vector<EntryInfo>& Reader::entries() const
{
    return _impl->entries;
}

std::optional<std::size_t> Reader::find(std::string_view name) const
{
    const auto it = _impl->by_name.find(std::string(name));
    if (it == _impl->by_name.end())
        return std::nullopt;
    return it->second;
}

std::string Reader::read(std::size_t index, std::uint64_t max_bytes) const
{
    std::string out;
    // The reservation is capped at max_bytes, so a huge declared size cannot claim more memory
    // than the caller allows. The index test guards this lookup alone.
    if (index < _impl->entries.size())
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(_impl->entries[index].size, max_bytes)));
    _impl->stream(index, max_bytes, [&out](const char* data, std::size_t size) { out.append(data, size); });
    return out;
}

std::uint64_t Reader::extract(std::size_t index, const fs::path& target, std::uint64_t max_bytes, unsigned mode) const
{
    // Tested before the target is created, so a wrong index leaves no file behind.
    if (index >= _impl->entries.size())
        throw ZipError("нет записи архива с номером " + std::to_string(index));
    // O_EXCL fails if the target exists. Nothing is overwritten, and the unlink() below removes a
    // file made by this call. The process umask still applies to `mode`.
    int fd = ::open(files::to_utf8(target).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    if (fd < 0)
        throw ZipError("не удалось создать файл " + files::to_utf8(target) + ": " + errno_text(errno));
    try {
        const std::uint64_t written = _impl->stream(index, max_bytes, [&](const char* data, std::size_t size) {
            if (!write_all(fd, data, size))
                throw ZipError("не удалось записать файл " + files::to_utf8(target) + ": " + errno_text(errno));
        });
        const int closed = ::close(fd);
        // Cleared before the result is tested, so the handler below does not close the descriptor
        // a second time; it still removes the incomplete file.
        fd = -1;
        if (closed != 0)
            throw ZipError("не удалось записать файл " + files::to_utf8(target) + ": " + errno_text(errno));
        return written;
    } catch (...) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(files::to_utf8(target).c_str());
        throw;
    }
}

} // namespace core::zip
