#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_io.h"
#include "core/stop_flag.h"
#include "idml_generator/package_assembly.h"

// The print-run driver: every book draft of a gallery's print run
// (Заказы/Тираж) becomes one IDML package, the books' pages numbered into one
// run of spreads with each book's cover in front of its first spread; and the
// single-book driver of the generator's command line. Blocking, on the
// caller's thread, no state between calls; the package is written once at the
// end through a temporary file, so a failure or a stop leaves the previous
// package as it was.
namespace idml {

using core::Json;

// Raised when the caller's stop flag is set; the package is not written.
class BuildStopped final : public std::runtime_error {
public:
    BuildStopped() : std::runtime_error("сборка макета остановлена") {}
};

// The optional arguments of build_all_books. Empty paths count as none.
struct PrintRunOptions {
    std::optional<std::filesystem::path> covers_folder;   // printable cover artwork
    bool verbose = true;                                  // "[books] " lines and the driver's two warnings
    std::optional<std::filesystem::path> cover_template;  // none: "cover.idml" beside the main template
    std::optional<std::filesystem::path> spread_template; // none: "spreads.idml" beside the main template
    std::optional<std::filesystem::path> vignette_path;   // the printable vignette file
    std::optional<std::filesystem::path> vignette_folder; // a further folder to look for it in
    bool with_cover = true;                               // false: no cover spreads at all
    // Stages: "books" (book files read, of all), then "spreads" (built, of
    // all) and "package" once before the package is written. Called on the
    // building thread.
    BuildProgress progress;
    // Checked before each book and at each stage; when set, BuildStopped.
    core::StopFlag stop = nullptr;
};

// What a build did, for a caller that shows it.
struct PrintRunResult {
    std::filesystem::path out_path;    // the package written
    std::vector<std::string> warnings; // every warning of the build, without the "[warn] " tag, in order;
                                       // the skipped books and a missing cover template also when the
                                       // console stays quiet (verbose off)
    std::size_t book_files = 0;        // book files found
    std::size_t books = 0;             // books with pages, in the package
    std::size_t pages = 0;             // pages of all books
    std::size_t photos = 0;            // photo frames the drafts name
    std::size_t covers = 0;            // cover spreads built
    std::vector<std::string> skipped;  // file names of the books without pages
};

// Builds the package of the print run `tirage_dir` from the main template
// `template_path` with the photos of `photos_dir` and writes it at
// `out_path`. When `tirage_dir` is "<gallery>/Заказы/Тираж", a draft's absPath
// inside <gallery> names a photo too (GalleryFolderScope). Errors (std::runtime_error with the Russian message; a
// draft's errors begin with its file name): "папка не найдена: <folder>", "в папке «<folder>» нет book_*.json", "ни в
// одной книге нет страниц", a draft that cannot be read or is not a UTF-8 JSON object, and those of the package
// assembly; BuildStopped when the stop flag is set.
PrintRunResult build_all_books(const std::filesystem::path& template_path, const std::filesystem::path& tirage_dir,
                               const std::filesystem::path& photos_dir, const std::filesystem::path& out_path,
                               const PrintRunOptions& options = {});

// The optional arguments of generate (one book draft into one package).
struct GenerateOptions {
    std::optional<std::filesystem::path> covers_folder;
    std::optional<std::filesystem::path> out_path; // required in practice: checked before any work
    bool verbose = true;
    std::optional<std::filesystem::path> cover_template;
    std::optional<std::filesystem::path> spread_template;
    std::optional<std::filesystem::path> vignette_path;
    std::optional<std::filesystem::path> vignette_folder;
    bool with_cover = true;
};

// One book draft file into one package with its cover in front; returns the
// package written. "в <book_path> нет pages" for a draft without pages.
std::filesystem::path generate(const std::filesystem::path& template_path, const std::filesystem::path& book_path,
                               const std::filesystem::path& photos_dir, const GenerateOptions& options = {});

// The page records of one draft file (after the format warning); an empty
// list for a draft without pages. Reading errors as build_all_books has them.
std::vector<Json> read_pages_from_book_file(const std::filesystem::path& book_path);

} // namespace idml
