/*
 * Finds a photo's pixel size and EXIF orientation by stepping from one JPEG segment header to the
 * next, or by reading the fixed start of a PNG. The two walkers are templates over a byte source
 * with size() and operator[], so memory and files share the same logic. A file source cannot
 * signal a failed read through the byte it returns, which is why the public functions test ok()
 * after opening and again after the walk, and then discard whatever was found.
 */
#include "idml_generator/image_header.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace idml {
namespace {

// Bytes held in memory.
class MemoryBytes {
public:
    explicit MemoryBytes(std::string_view data) : _data(data) {}
    std::uint64_t size() const { return _data.size(); }
    // Goes through unsigned char because plain char may be signed, and a stored 0xFF would then
    // not compare equal to 0xFF.
    unsigned operator[](std::uint64_t i) const { return static_cast<unsigned char>(_data[i]); }

private:
    std::string_view _data;
};

// A file read block by block on demand, so that a header walk over a large
// photo touches only the blocks around its segment headers.
class LazyFileBytes {
public:
    static constexpr std::uint64_t BLOCK = 16 * 1024;

    explicit LazyFileBytes(const std::filesystem::path& path)
    {
        _fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (_fd < 0)
            return;
        struct stat st {};
        // The walk is bounded by st_size, which is meaningful for a regular file; a directory or
        // pipe is closed again and leaves ok() false.
        if (::fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(_fd);
            _fd = -1;
            return;
        }
        _size = static_cast<std::uint64_t>(st.st_size);
    }
    ~LazyFileBytes()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    LazyFileBytes(const LazyFileBytes&) = delete;
    LazyFileBytes& operator=(const LazyFileBytes&) = delete;

    bool ok() const { return _fd >= 0 && !_failed; }
    std::uint64_t size() const { return _size; }

    // A byte below size(); a failed read turns the whole result absent (ok()
    // becomes false) and gives 0 here.
    unsigned operator[](std::uint64_t i) const
    {
        std::uint64_t block = i / BLOCK;
        auto it = _blocks.find(block);
        // A block is kept even when its read came up short, so a failed read is not repeated for
        // the next byte.
        if (it == _blocks.end())
            it = _blocks.emplace(block, load(block)).first;
        std::uint64_t off = i % BLOCK;
        if (off >= it->second.size())
            return 0;
        return static_cast<unsigned char>(it->second[off]);
    }

private:
    std::string load(std::uint64_t block) const
    {
        std::uint64_t start = block * BLOCK;
        // The last block is cut to the file: with 20000 bytes, block 1 starts at 16384 and wants
        // 3616. A block starting past the end would make the subtraction wrap, hence the rule that
        // an index stays below size().
        std::uint64_t want = std::min(BLOCK, _size - start);
        std::string buf(want, '\0');
        std::uint64_t got = 0;
        while (got < want) {
            ssize_t n = ::pread(_fd, buf.data() + got, want - got, static_cast<off_t>(start + got));
            if (n < 0 && errno == EINTR)
                continue;
            // Zero bytes here means that the file shrank after fstat; it counts as a failure just
            // like a read error.
            if (n <= 0) {
                _failed = true;
                buf.resize(got);
                break;
            }
            got += static_cast<std::uint64_t>(n);
        }
        return buf;
    }

    int _fd = -1;
    std::uint64_t _size = 0;
    // This flag and the block cache change inside const reads, so one instance must not be shared
    // between threads.
    mutable bool _failed = false;
    mutable std::map<std::uint64_t, std::string> _blocks;
};

template <class Bytes> std::optional<std::uint32_t> orientation_in(const Bytes& b)
{
    const std::uint64_t n = b.size();
    if (n < 2 || b[0] != 0xFF || b[1] != 0xD8)
        return std::nullopt;
    std::uint64_t i = 2;
    while (i + 4 < n) {
        if (b[i] != 0xFF)
            return std::nullopt;
        unsigned marker = b[i + 1];
        // The length counts its own two bytes but not the marker, so the next header lies at i + 2
        // + length and a value below 2 is malformed.
        std::uint64_t length = 256u * b[i + 2] + b[i + 3];
        if (length < 2)
            return std::nullopt;
        if (marker == 0xE1 && i + 10 <= n) {
            static constexpr std::array<unsigned, 6> exif{'E', 'x', 'i', 'f', 0, 0};
            bool is_exif = true;
            for (std::uint64_t k = 0; k < 6; ++k)
                is_exif = is_exif && b[i + 4 + k] == exif[k];
            // An APP1 segment of another kind falls through to the next segment; an Exif one ends
            // the search, with or without the tag.
            if (is_exif) {
                const std::uint64_t tb = i + 10;
                // Clipped to the file as well as to the segment. Offsets inside the block count
                // from tb and are checked against len before they are read.
                const std::uint64_t te = std::min(i + 2 + length, n);
                const std::uint64_t len = te > tb ? te - tb : 0;
                auto at = [&](std::uint64_t k) { return b[tb + k]; };
                if (len < 2)
                    return std::nullopt;
                bool little;
                if (at(0) == 'I' && at(1) == 'I')
                    little = true;
                else if (at(0) == 'M' && at(1) == 'M')
                    little = false;
                else
                    return std::nullopt;
                if (len < 8)
                    return std::nullopt;
                auto u16 = [&](std::uint64_t k) -> std::uint32_t {
                    return little ? at(k) | (at(k + 1) << 8) : (at(k) << 8) | at(k + 1);
                };
                auto u32 = [&](std::uint64_t k) -> std::uint64_t {
                    std::uint64_t lo = u16(k), hi = u16(k + 2);
                    return little ? lo | (hi << 16) : (lo << 16) | hi;
                };
                // Held in 64 bits, so that adding to a huge stored offset cannot wrap round and
                // pass the bounds check.
                std::uint64_t offset = u32(4);
                if (offset + 2 > len)
                    return std::nullopt;
                std::uint32_t count = u16(offset);
                for (std::uint32_t k = 0; k < count; ++k) {
                    // Entries are 12 bytes long and follow a two-byte count: a directory at 8 has
                    // them at 10, 22, 34 and so on.
                    std::uint64_t entry = offset + 2 + 12ull * k;
                    if (entry + 12 > len)
                        return std::nullopt;
                    // The value sits 8 bytes into the entry and is read as 16 bits; the entry's
                    // type and count are not consulted.
                    if (u16(entry) == 0x0112)
                        return u16(entry + 8);
                }
                return std::nullopt;
            }
        }
        // Compressed scan data follows this marker, so there is no further segment header to step
        // to.
        if (marker == 0xDA)
            return std::nullopt;
        i += 2 + length;
    }
    return std::nullopt;
}

template <class Bytes> std::optional<ImageSize> size_in(const Bytes& b)
{
    const std::uint64_t n = b.size();
    if (n >= 2 && b[0] == 0xFF && b[1] == 0xD8) {
        std::optional<std::uint32_t> orientation = orientation_in(b);
        std::uint64_t i = 2;
        while (i + 3 < n) {
            // More lenient than orientation_in, which gives up here: stray bytes are skipped up to
            // the next 0xFF, so a size can be found where the orientation is absent.
            if (b[i] != 0xFF) {
                ++i;
                continue;
            }
            unsigned marker = b[i + 1];
            if (marker == 0xFF) {
                ++i;
                continue;
            }
            // These markers stand alone, with no length field after them.
            if (marker == 0xD8 || marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
                i += 2;
                continue;
            }
            std::uint64_t length = 256u * b[i + 2] + b[i + 3];
            if (length < 2)
                return std::nullopt;
            // Frame headers hold the size; the three excluded codes lie in the same range but mark
            // other segments.
            if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
                if (i + 9 >= n)
                    return std::nullopt;
                std::uint32_t h = 256u * b[i + 5] + b[i + 6];
                std::uint32_t w = 256u * b[i + 7] + b[i + 8];
                if (w == 0 || h == 0)
                    return std::nullopt;
                // A picture stored as 4032 by 3024 with orientation 6 is reported as 3024 by 4032.
                if (orientation && is_exif_swap_orientation(*orientation))
                    return ImageSize{h, w};
                return ImageSize{w, h};
            }
            i += 2 + length;
        }
        return std::nullopt;
    }
    static constexpr std::array<unsigned, 8> png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // The 24 bytes are the signature (8), the first chunk's length and type (8), then width and
    // height, big-endian, 4 bytes each.
    if (n >= 24) {
        for (std::uint64_t k = 0; k < 8; ++k)
            if (b[k] != png[k])
                return std::nullopt;
        auto u32 = [&](std::uint64_t k) {
            return (std::uint32_t{b[k]} << 24) | (std::uint32_t{b[k + 1]} << 16) | (std::uint32_t{b[k + 2]} << 8) |
                   std::uint32_t{b[k + 3]};
        };
        std::uint32_t w = u32(16), h = u32(20);
        if (w == 0 || h == 0)
            return std::nullopt;
        return ImageSize{w, h};
    }
    return std::nullopt;
}

} // namespace

bool is_exif_swap_orientation(std::uint32_t orientation)
{
    for (std::uint32_t o : EXIF_SWAP_ORIENTATIONS)
        if (o == orientation)
            return true;
    return false;
}

std::optional<std::uint32_t> _exif_orientation(std::string_view data)
{
    return orientation_in(MemoryBytes(data));
}

std::optional<ImageSize> image_size(const std::filesystem::path& path)
{
    LazyFileBytes bytes(path);
    if (!bytes.ok())
        return std::nullopt;
    auto result = size_in(bytes);
    if (!bytes.ok())
        return std::nullopt;
    return result;
}

PhotoHeader read_photo_header(const std::filesystem::path& path)
{
    LazyFileBytes bytes(path);
    if (!bytes.ok())
        return {};
    // Both walks use the same source, so the second finds the blocks of the first already in
    // memory.
    PhotoHeader out{size_in(bytes), orientation_in(bytes)};
    if (!bytes.ok())
        return {};
    return out;
}

} // namespace idml
