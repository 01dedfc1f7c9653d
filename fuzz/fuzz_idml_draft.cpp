// The IDML generator's draft reader: a book draft (book_*.json) as the print
// run reads it, its spreads and pages, format and frame values.
#include <cstdint>
#include <exception>
#include <fstream>

#include "core/values.h"
#include "fuzz_support.h"
#include "idml_generator/book_files.h"
#include "idml_generator/book_reader.h"
#include "idml_generator/draft_values.h"

namespace fs = std::filesystem;

// Saves the input as a draft file, reads it back with read_book_draft and, if it is accepted, runs
// the format, page and frame readers over it. Their results are thrown away: past the initial read
// no exception is caught, so one that escapes ends the run, as a crash does.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::init();
    // Made once per process; each input then overwrites the same file.
    static const fs::path dir = fuzz::fresh_dir("drafts");
    const fs::path path = dir / "book_1.json";
    // The temporary stream closes at the end of this statement, so the data is on file before the
    // draft is read.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    core::Json draft;
    try {
        draft = idml::read_book_draft(path);
    } catch (const std::runtime_error&) {
        return 0; // not a readable draft: refused, by design
    }
    (void)idml::_book_format_key(draft);
    (void)idml::format_literal(core::values::member(draft, "format"));
    const core::Json& book = idml::normalize_book(draft);
    for (const core::Json& page : idml::read_pages(book, "book_1")) {
        for (const char* key : {"frames", "texts"}) {
            const core::Json& list = core::values::member(page, key);
            // A missing or malformed list is skipped; its elements get no such check.
            if (!list.is_array())
                continue;
            for (const core::Json& frame : list) {
                for (const char* value : {"x", "y", "w", "h", "rotation", "frameRotation"})
                    (void)idml::draft_number(core::values::member(frame, value), 0);
                (void)idml::draft_text(core::values::member(frame, "text"));
                (void)idml::draft_photo(dir, core::values::member(frame, "absPath"),
                                        core::values::member(frame, "filename"));
            }
        }
    }
    return 0;
}
