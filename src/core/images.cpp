#include "core/images.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include <vips/vips8>
// Not part of the library's umbrella header: the switch of its vector paths.
#include <vips/vector.h>

namespace core::images {

namespace {

using vips::VImage;

constexpr const char* LIBRARY_NAME = "lumivast";

// The library writes VIPSHOME into the environment as it starts, unless the
// variable is there already, and it starts lazily on whichever thread makes
// the first picture. A setenv that adds a variable moves the environment to a
// new array and frees the old one while other threads may be reading it
// (libcurl's proxy settings, the home folder). The variable is therefore set
// here, before main, while the process has one thread; the library's own
// start then leaves the environment alone.
[[maybe_unused]] const bool g_environment_ready = [] {
    vips_guess_prefix(LIBRARY_NAME, "VIPSHOME");
    return true;
}();

void ensure_started()
{
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        started = vips_init(LIBRARY_NAME) == 0;
        if (started) {
            // No run-time compiled vector code: the system's liborc (0.4.33)
            // edits its code memory without its lock when compiled programs
            // are freed, and with one pipeline per photo on every core and no
            // operation cache each picture compiles and frees its own, on many
            // threads at once, which crashes. The plain C paths cost about a
            // tenth on camera-size photos and are faster on small pictures,
            // where compiling cost more than it saved. Switched off here,
            // before the first picture is made.
            // (A ThreadSanitizer build may leave it on, LUMIVAST_VIPS_VECTOR_CODE,
            // to show that race: scripts/test-tsan.sh.)
#ifndef LUMIVAST_VIPS_VECTOR_CODE
            vips_vector_set_enabled(FALSE);
#endif
            vips_cache_set_max(0); // a file changed on disk must be read again
            // Photos are made side by side on all cores (one pipeline each);
            // threads inside a pipeline would only fight over the same cores.
            vips_concurrency_set(1);
        }
    });
    if (!started)
        throw ImageError("библиотека изображений не запустилась");
}

// Pixels are read with a truncated file counted as an error (a photo cut off
// by a failed copy is not turned into a half-grey thumbnail).
constexpr const char* LOAD_OPTIONS = "fail_on=truncated";

// The library's message on one line: its lines joined by "; ".
ImageError library_error(const vips::VError& error)
{
    std::string text = error.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', at))
        text.replace(at, 1, "; ");
    return ImageError(text);
}

VImage without_alpha(VImage image)
{
    if (image.has_alpha())
        image = image.extract_band(0, VImage::option()->set("n", image.bands() - 1));
    return image;
}

bool is_grey(const VImage& image)
{
    return image.bands() == 1;
}

// Grey stays one band, everything else becomes three-band sRGB, 8 bits each.
VImage grey_or_rgb8(VImage image)
{
    image = without_alpha(image);
    const VipsInterpretation interpretation = image.interpretation();
    if (is_grey(image)) {
        if (image.format() != VIPS_FORMAT_UCHAR)
            image = image.colourspace(VIPS_INTERPRETATION_B_W);
    } else if (image.bands() != 3 ||
               (interpretation != VIPS_INTERPRETATION_sRGB && interpretation != VIPS_INTERPRETATION_RGB16)) {
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    if (!is_grey(image) && image.format() != VIPS_FORMAT_UCHAR)
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.format() != VIPS_FORMAT_UCHAR)
        image = image.cast(VIPS_FORMAT_UCHAR);
    if (image.bands() > 3)
        image = image.extract_band(0, VImage::option()->set("n", 3));
    return image;
}

std::string encode(const VImage& image, int quality)
{
    VipsBlob* blob = image.jpegsave_buffer(VImage::option()->set("Q", quality)->set("strip", true));
    auto* area = reinterpret_cast<VipsArea*>(blob);
    std::string out(static_cast<const char*>(area->data), area->length);
    vips_area_unref(area);
    return out;
}

// The pixels a pipeline's threads wrote into `pixels`, copied row by row into
// `out` once the pipeline has ended (a hand-over ThreadSanitizer cannot see:
// the pipeline ends under GLib's locks, and libvips' own writes into the
// buffer are left out of its checks, scripts/sanitizers/tsan.supp; these stay
// checked, out of line so that a report names them).
[[gnu::noinline]] void copy_out_of_pipeline(QImage& out, const unsigned char* pixels, std::size_t row)
{
    for (int y = 0; y < out.height(); ++y)
        std::memcpy(out.scanLine(y), pixels + row * static_cast<std::size_t>(y), row);
}

// The one way bytes or pixels of ours reach a pipeline. `fill` writes them
// into a new block that belongs to the pipeline from then on: it is freed
// with the blob, when the last image made from it closes, and no code of ours
// keeps a pointer to it, so none can write it while the pipeline's threads
// read it (reads ThreadSanitizer does not see: tsan.supp). What `fill` reads
// of the caller's memory, it reads in code of ours, which stays checked.
// Returns the blob with one reference, for the caller to hand on.
template <class Fill> VipsBlob* hand_over(std::size_t size, Fill fill)
{
    auto* block = static_cast<unsigned char*>(g_malloc(std::max<std::size_t>(size, 1)));
    fill(block);
    return vips_blob_new(
        [](void* data, void*) {
            g_free(data);
            return 0;
        },
        block, size);
}

// A source that reads `bytes` (an encoded image) through hand_over.
vips::VSource source_over(std::string_view bytes)
{
    VipsBlob* blob = hand_over(bytes.size(), [&](unsigned char* to) { std::memcpy(to, bytes.data(), bytes.size()); });
    VipsSource* source = vips_source_new_from_blob(blob);
    vips_area_unref(reinterpret_cast<VipsArea*>(blob)); // the source holds its own reference
    if (!source)
        throw vips::VError();
    return vips::VSource(source);
}

// The rows of `image` (Format_RGB888) as a three-band image whose pixels came
// through hand_over.
VImage image_over(const QImage& image)
{
    const std::size_t row = static_cast<std::size_t>(image.width()) * 3;
    const std::size_t size = row * static_cast<std::size_t>(image.height());
    VipsBlob* blob = hand_over(size, [&](unsigned char* to) {
        for (int y = 0; y < image.height(); ++y)
            std::memcpy(to + row * static_cast<std::size_t>(y), image.constScanLine(y), row);
    });
    const auto* area = reinterpret_cast<const VipsArea*>(blob);
    VipsImage* wrapped =
        vips_image_new_from_memory(area->data, area->length, image.width(), image.height(), 3, VIPS_FORMAT_UCHAR);
    if (!wrapped) {
        vips_area_unref(reinterpret_cast<VipsArea*>(blob));
        throw vips::VError();
    }
    // The image holds the blob's reference until it closes.
    g_signal_connect(wrapped, "postclose",
                     G_CALLBACK(+[](VipsImage*, gpointer held) { vips_area_unref(static_cast<VipsArea*>(held)); }),
                     blob);
    return VImage(wrapped);
}

QImage to_qimage(VImage image)
{
    image = grey_or_rgb8(image);
    if (is_grey(image))
        image = VImage::bandjoin({image, image, image})
                    .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    std::size_t size = 0;
    void* pixels = image.write_to_memory(&size);
    const int width = image.width();
    const int height = image.height();
    QImage out(width, height, QImage::Format_RGB888);
    const std::size_t row = static_cast<std::size_t>(width) * 3;
    if (out.isNull() || size < row * static_cast<std::size_t>(height)) {
        g_free(pixels);
        throw ImageError("не хватает памяти для изображения");
    }
    copy_out_of_pipeline(out, static_cast<const unsigned char*>(pixels), row);
    g_free(pixels);
    return out;
}

} // namespace

bool vector_code_enabled()
{
    ensure_started();
    return vips_vector_isenabled() != FALSE;
}

std::pair<int, int> fit_size(int width, int height, int max_size)
{
    if (width <= max_size && height <= max_size)
        return {width, height};
    // The side that is not the longer one is rounded to whichever of its
    // floor and ceiling gives the aspect ratio closer to the source's.
    const double aspect = static_cast<double>(width) / height;
    auto closer = [](double exact, auto distance) {
        const int low = static_cast<int>(std::floor(exact));
        const int high = static_cast<int>(std::ceil(exact));
        const int best = distance(high) < distance(low) ? high : low;
        return std::max(best, 1);
    };
    const double box = max_size;
    if (1.0 >= aspect) {
        const int w = closer(box * aspect, [&](int n) { return std::abs(aspect - n / box); });
        return {w, max_size};
    }
    const int h = closer(box / aspect, [&](int n) { return n == 0 ? 0.0 : std::abs(aspect - box / n); });
    return {max_size, h};
}

Encoded thumbnail_file(const std::filesystem::path& source, int max_size, int quality)
{
    ensure_started();
    try {
        // The header gives the stored size and orientation; the box is fitted
        // to the upright picture.
        const VImage header = VImage::new_from_source(vips::VSource::new_from_file(source.c_str()), LOAD_OPTIONS,
                                                      VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        int width = header.width();
        int height = header.height();
        if (header.get_typeof(VIPS_META_ORIENTATION) != 0) {
            const int orientation = header.get_int(VIPS_META_ORIENTATION);
            if (orientation >= 5 && orientation <= 8)
                std::swap(width, height);
        }
        // Plain names, not a structured binding: the lambda below captures them.
        const std::pair<int, int> target = fit_size(width, height, max_size);
        const int target_w = target.first;
        const int target_h = target.second;
        auto fitted = [&] { return VImage::option()->set("height", target_h)->set("size", VIPS_SIZE_FORCE); };
        VImage image;
        if (header.has_alpha()) {
            // The alpha channel goes before the resize, which would otherwise
            // weigh the colours by it.
            image = without_alpha(VImage::new_from_source(vips::VSource::new_from_file(source.c_str()), LOAD_OPTIONS));
            image = image.thumbnail_image(target_w, fitted());
        } else {
            // Shrink-on-load where the format offers it, then Lanczos to
            // exactly the fitted size; EXIF orientation is applied on the way.
            image = VImage::thumbnail_source(vips::VSource::new_from_file(source.c_str()), target_w,
                                             fitted()->set("option_string", LOAD_OPTIONS));
        }
        image = grey_or_rgb8(image);
        Encoded out;
        out.bytes = encode(image, quality);
        out.width = image.width();
        out.height = image.height();
        return out;
    } catch (const vips::VError& e) {
        throw library_error(e);
    }
}

std::pair<int, int> file_size(const std::filesystem::path& path)
{
    ensure_started();
    try {
        const VImage header = VImage::new_from_source(vips::VSource::new_from_file(path.c_str()), "",
                                                      VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        return {header.width(), header.height()};
    } catch (const vips::VError& e) {
        throw library_error(e);
    }
}

QImage decode_rgb(std::string_view bytes)
{
    ensure_started();
    try {
        return to_qimage(VImage::new_from_source(source_over(bytes), LOAD_OPTIONS));
    } catch (const vips::VError& e) {
        throw library_error(e);
    }
}

QImage decode_rgb_file(const std::filesystem::path& path)
{
    ensure_started();
    try {
        return to_qimage(VImage::new_from_source(vips::VSource::new_from_file(path.c_str()), LOAD_OPTIONS));
    } catch (const vips::VError& e) {
        throw library_error(e);
    }
}

std::string encode_jpeg(const QImage& image, int quality)
{
    ensure_started();
    if (image.isNull())
        throw ImageError("пустое изображение");
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    try {
        return encode(image_over(rgb).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)), quality);
    } catch (const vips::VError& e) {
        throw library_error(e);
    }
}

} // namespace core::images
