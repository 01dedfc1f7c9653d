/*
 * Drives a build from draft files to one package. Each draft is read, normalised, checked for its
 * format and split into pages, its vignette paths are filled in, and its cover spread is built
 * when a cover template is found. The print run does this book by book and renumbers pages and
 * spreads into one sequence, while the single-book driver keeps the draft's own numbers. Both then
 * hand all pages and covers to the package assembly in one call, so nothing is written while
 * drafts are still being read.
 */
#include "idml_generator/print_run.h"

#include <cstdio>
#include <map>
#include <memory>

#include "core/file_ops.h"
#include "core/log.h"
#include "core/values.h"
#include "idml_generator/book_files.h"
#include "idml_generator/book_reader.h"
#include "idml_generator/cover_lookup.h"
#include "idml_generator/cover_spread.h"
#include "idml_generator/draft_values.h"
#include "idml_generator/warnings.h"
#include "idml_generator/xml_text.h"

namespace idml {
namespace {

namespace fs = std::filesystem;
using core::values::member;

// Turns an empty path into an absent one, so the functions called below see just one form of "not
// given".
OptPath given(const OptPath& p)
{
    return p && !p->empty() ? p : std::nullopt;
}

// The line and its end go out in a single write, followed by a flush, so a reader of the console
// gets whole lines at once.
void say_plain(const std::string& line)
{
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

// Counts the entries a draft lists, before it is known whether their photos exist, so the total
// may exceed the number of frames placed.
std::size_t files_in(const Json& page)
{
    const Json& files = member(page, "files");
    return files.is_array() ? files.size() : 0;
}

std::int64_t spread_number(const Json& page)
{
    if (auto n = _as_int(member(page, "spreadIndex")))
        return *n;
    throw std::invalid_argument("у страницы нет номера разворота (spreadIndex)");
}

// The build's own collector of warnings. When it goes (also on an error) it
// hands what it collected on to a collector of the caller, if there is one.
class RunWarnings final {
public:
    ~RunWarnings()
    {
        // The lines are copied first because the next step destroys the collector that owns them.
        // That collector has to be gone before they are warned about again, or they would go back
        // to it and not to the caller's.
        const std::vector<std::string> lines = _collector->lines();
        _collector.reset();
        for (const std::string& line : lines)
            warn_quietly(line);
    }
    // The reference is valid only while this object lives; a caller that needs the lines longer
    // copies them.
    const std::vector<std::string>& lines() const { return _collector->lines(); }

private:
    std::unique_ptr<WarningCollector> _collector = std::make_unique<WarningCollector>();
};

// A warning that the console shows only in a verbose build; the caller's
// list receives it either way.
void driver_warning(bool verbose, const std::string& message)
{
    if (verbose)
        warn(message);
    else
        warn_quietly(message);
}

// The gallery folder of a print run in its usual place "<gallery>/Заказы/Тираж".
OptPath gallery_folder_of(const fs::path& tirage_dir)
{
    // A trailing slash leaves the normalised path without a file name, so one step up yields the
    // real folder. "/g/Заказы/Тираж/" and "/g/Заказы/Тираж" both give "/g", while the relative
    // "Заказы/Тираж" gives nothing, as no gallery part is left.
    fs::path dir = tirage_dir.lexically_normal();
    if (!dir.has_filename())
        dir = dir.parent_path();
    const fs::path orders = dir.parent_path();
    if (core::files::to_utf8(dir.filename()) != "Тираж" || core::files::to_utf8(orders.filename()) != "Заказы" ||
        !orders.has_parent_path() || orders.parent_path().empty())
        return std::nullopt;
    return orders.parent_path();
}

} // namespace

PrintRunResult build_all_books(const fs::path& template_path, const fs::path& tirage_dir, const fs::path& photos_dir,
                               const fs::path& out_path, const PrintRunOptions& options)
{
    const auto check_stop = [&options] {
        if (core::stop_requested(options.stop))
            throw BuildStopped();
    };
    const bool verbose = options.verbose;
    PrintRunResult result;
    // Declared before any work that can warn, so it also catches warnings of the draft reading. If
    // the build throws, its destructor still passes them on.
    RunWarnings warnings;
    const OptPath gallery = gallery_folder_of(tirage_dir);
    // Held until the function returns, because photo paths are resolved both for the covers here
    // and later inside the package assembly.
    std::optional<GalleryFolderScope> own_photos;
    if (gallery)
        own_photos.emplace(*gallery);
    check_stop();

    const std::vector<fs::path> files = collect_book_files(tirage_dir);
    if (files.empty())
        throw std::runtime_error("в папке «" + core::files::to_utf8(tirage_dir) + "» нет book_*.json");
    result.book_files = files.size();
    if (verbose) {
        core::log_line("books", "найдено книг: " + std::to_string(files.size()));
        for (const fs::path& f : files)
            say_plain("  - " + core::files::to_utf8(f.filename()));
    }

    OptPath cover_tpl;
    if (options.with_cover) {
        cover_tpl = _resolve_cover_template(template_path, given(options.cover_template));
        if (!cover_tpl)
            driver_warning(verbose, "cover.idml не найден — обложки не собираются");
    }

    std::vector<Json> all_pages;
    std::vector<CoverSpread> cover_spreads;
    std::size_t total_photos = 0;
    // Pages and spreads count from 1 across all books. interior_spreads counts the spreads of the
    // finished books, without covers.
    std::int64_t next_index = 1, next_spread = 1, interior_spreads = 0;

    for (std::size_t book_no = 0; book_no < files.size(); ++book_no) {
        check_stop();
        if (options.progress)
            options.progress("books", book_no, files.size());
        const std::string name = core::files::to_utf8(files[book_no].filename());
        // The parsed draft stays a named local because the book below is a reference that may
        // point into it.
        const Json parsed = read_book_draft(files[book_no]);
        const Json& book = normalize_book(parsed);
        _warn_unsupported_book_format(book, name);
        std::vector<Json> pages = read_pages(book, name);
        // Skipping happens before the counters are touched, so an empty book uses up no page or
        // spread numbers and gets no cover.
        if (pages.empty()) {
            result.skipped.push_back(name);
            driver_warning(verbose, name + ": нет страниц — пропуск");
            continue;
        }
        _apply_vignette_paths(book, pages, given(options.vignette_path), given(options.vignette_folder), photos_dir,
                              name);
        if (verbose)
            core::log_line("books", name + ": страниц=" + std::to_string(pages.size()));

        // Maps the book's own spread numbers to the run's, in order of first appearance; a number
        // is spent only when the key is new. With next_spread at 4, pages on spreads 0, 1, 1, 2 go
        // to 4, 5, 5, 6, and the next book starts at 7. Gaps in the draft's numbers vanish.
        std::map<std::int64_t, std::int64_t> spread_map;
        for (const Json& p : pages)
            if (spread_map.try_emplace(spread_number(p), next_spread).second)
                ++next_spread;
        // Each frame names its book, for the warnings of the package build.
        const Json& customer = member(book, "customer");
        const std::string customer_name = customer.is_object()
                                              ? std::string(strip_unicode_space(draft_text(member(customer, "name"))))
                                              : std::string();
        const Json origin{{"draft", core::files::to_utf8(files[book_no].stem())}, {"customer", customer_name}};
        for (const Json& p : pages) {
            Json copy = p;
            copy["pageIndex"] = next_index++;
            copy["spreadIndex"] = spread_map.at(spread_number(p));
            // Entries that are not objects can't carry the note and are left as they are.
            if (auto frames = copy.find("files"); frames != copy.end() && frames->is_array())
                for (Json& frame : *frames)
                    if (frame.is_object())
                        frame[FRAME_BOOK] = origin;
            total_photos += files_in(p);
            all_pages.push_back(std::move(copy));
        }

        if (cover_tpl) {
            const CoverData data = _cover_data_for_book(book, given(options.covers_folder), photos_dir,
                                                        frame_book_note(Json{{FRAME_BOOK, origin}}));
            // The book's position among all files, skipped ones included, is passed on, so no two
            // books share a number.
            if (auto built = _build_cover_spread(*cover_tpl, data, static_cast<std::int64_t>(book_no), verbose))
                cover_spreads.push_back(
                    CoverSpread{interior_spreads, std::move(built->src), std::move(built->xml), built->stats.stories});
        }
        interior_spreads += static_cast<std::int64_t>(spread_map.size());
        ++result.books;
    }
    if (options.progress)
        options.progress("books", files.size(), files.size());

    if (all_pages.empty())
        throw std::runtime_error("ни в одной книге нет страниц");
    if (verbose)
        core::log_line("books", "всего страниц=" + std::to_string(all_pages.size()) + ", фото=" +
                                    std::to_string(total_photos) + ", обложек=" + std::to_string(cover_spreads.size()));
    result.pages = all_pages.size();
    result.photos = total_photos;
    result.covers = cover_spreads.size();

    check_stop();
    // The flag is tested on both sides of the callback, since the callback itself may be what sets
    // it. The exception passes through the package assembly and ends the build.
    const BuildProgress stages = [&](std::string_view stage, std::size_t done, std::size_t total) {
        check_stop();
        if (options.progress)
            options.progress(stage, done, total);
        check_stop();
    };
    result.out_path = _build_idml(template_path, all_pages, photos_dir, out_path, verbose, cover_spreads,
                                  given(options.spread_template), stages);
    // Copied while the collector is still alive; it is destroyed when this function returns.
    result.warnings = warnings.lines();
    return result;
}

// Works without a stop flag, progress reports or a gallery scope, and its frames carry no book
// note. A draft without pages is an error here, whereas a print run just skips it.
fs::path generate(const fs::path& template_path, const fs::path& book_path, const fs::path& photos_dir,
                  const GenerateOptions& options)
{
    const OptPath out_path = given(options.out_path);
    if (!out_path)
        throw std::invalid_argument("не указан файл пакета (out_path)");
    const std::string label = core::files::to_utf8(book_path.filename());
    const Json parsed = read_book_draft(book_path);
    const Json& book = normalize_book(parsed);
    _warn_unsupported_book_format(book, label);
    std::vector<Json> pages = read_pages(book, label);
    if (pages.empty())
        throw std::runtime_error("в " + core::files::to_utf8(book_path) + " нет pages");
    _apply_vignette_paths(book, pages, given(options.vignette_path), given(options.vignette_folder), photos_dir, label);

    std::vector<CoverSpread> cover_spreads;
    const OptPath cover_tpl =
        options.with_cover ? _resolve_cover_template(template_path, given(options.cover_template)) : std::nullopt;
    // The cover stands before spread 0. When the cover builder returns nothing, the package is
    // still built, without a cover.
    if (cover_tpl) {
        const CoverData data = _cover_data_for_book(book, given(options.covers_folder), photos_dir);
        if (auto built = _build_cover_spread(*cover_tpl, data, 0, options.verbose))
            cover_spreads.push_back(CoverSpread{0, std::move(built->src), std::move(built->xml), built->stats.stories});
    } else if (options.with_cover) {
        warn("cover.idml не найден — обложка не собрана");
    }
    return _build_idml(template_path, pages, photos_dir, *out_path, options.verbose, cover_spreads,
                       given(options.spread_template));
}

// Vignette paths are not filled in here, so the records hold what the draft reader gives and may
// differ from those a build uses.
std::vector<Json> read_pages_from_book_file(const fs::path& book_path)
{
    const std::string label = core::files::to_utf8(book_path.filename());
    const Json parsed = read_book_draft(book_path);
    const Json& book = normalize_book(parsed);
    _warn_unsupported_book_format(book, label);
    return read_pages(book, label);
}

} // namespace idml
