#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_io.h"
#include "idml_generator/template_package.h"

// Assembly of one IDML package from the main template: one spread file per
// book spread, each book's cover in front of its first spread, the document
// map rebuilt for them with the new stories registered, single-page
// preferences, all held in memory and written in one pass at the end.
// Blocking, on the caller's thread; nothing is kept between calls.
namespace idml {

using core::Json;

// One ready cover spread: it goes in front of interior spread `position`.
struct CoverSpread {
    std::int64_t position = 0;
    std::string src;                            // its package entry under "Spreads/"
    std::string xml;                            // the spread file, UTF-8
    std::map<std::string, std::string> stories; // its stories by id
};

// Stages of a build for a caller that follows it: "spreads" (done, total
// spreads), then "package" once before the package is written.
using BuildProgress = std::function<void(std::string_view stage, std::size_t done, std::size_t total)>;

// Builds the package from `pages` (all books' page records, numbered across
// the run) and `cover_spreads`, and writes it at `out_path`, which it
// returns. std::runtime_error "нет страниц для сборки" for no pages and "не
// найден spreads.idml ..." without a spread template; template, spread base
// and writer errors reach the caller, and nothing is written before the end.
std::filesystem::path _build_idml(const std::filesystem::path& template_path, const std::vector<Json>& pages,
                                  const std::filesystem::path& photos_dir, const std::filesystem::path& out_path,
                                  bool verbose = true, const std::vector<CoverSpread>& cover_spreads = {},
                                  const std::optional<std::filesystem::path>& spread_template = std::nullopt,
                                  const BuildProgress& progress = {});

// Turns the document preference of "Resources/Preferences.xml" to single,
// non-facing pages of page_w x page_h points (only the attributes it has).
void _set_document_single_pages(EntryMap& raw, double page_w, double page_h);

// The document map with the template's spread references replaced by
// `spread_srcs` (one a line) and every section's length set to `page_count`;
// a map without spread references comes back unchanged.
std::string rebuild_designmap(std::string_view dm_text, const std::vector<std::string>& spread_srcs,
                              std::int64_t page_count);

// One section start tag with its Length and AlternateLayoutLength set.
std::string fix_section(std::string_view section_tag, std::int64_t page_count);

// The document map with a story reference per id after the last spread
// reference and the ids appended to the document's StoryList.
std::string _add_story_list(std::string_view dm_text, const std::vector<std::string>& story_selves);

} // namespace idml
