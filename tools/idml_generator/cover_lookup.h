#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_io.h"
#include "idml_generator/cover_spread.h"

// Finding on disk what a book's cover and vignette need: the cover template,
// the printable cover artwork named by the draft's cover key, the photos of
// the cover windows, and the printable vignette file, which is written into
// the book's vignette frames. Only tests the file system; folders are never
// listed, each candidate name is tested by itself.
namespace idml {

using core::Json;

using OptPath = std::optional<std::filesystem::path>;

// The explicit cover template when given (nothing else is then tried), else
// "cover.idml" beside the main template; nullopt unless it is a regular file.
OptPath _resolve_cover_template(const std::filesystem::path& template_path, const OptPath& cover_template = {});

// The file name of a storage key: its last component, "\" read as "/",
// empty and "." components ignored.
std::string key_file_name(std::string_view key);

// The search inside one folder: for each stem and extension the stem (when it
// already ends with the extension, letter case ignored) or stem + extension,
// then `file_name` itself when given; the first regular file found.
OptPath search_folder(const std::filesystem::path& folder, const std::vector<std::string>& stems,
                      const std::vector<std::string>& extensions, std::string_view file_name);

// The printable cover of the key `variant_id`, searched in `covers_dir`, its
// "covers" subfolder, `photos_dir` and its "covers" subfolder; nullopt for an
// empty key, and with a "[warn] " line naming the folders when nothing is
// found.
// `book_note` (" (книга «…», покупатель …)", frame_book_note's form) ends
// the warnings about one book's cover, so that they name it.
OptPath _cover_image_file(const OptPath& covers_dir, std::string_view variant_id, const OptPath& photos_dir = {},
                          std::string_view book_note = {});

// The cover data of a book: the artwork, the window photos of the cover's
// slots (a slot's absPath only inside the photo folder, else by file name,
// with a "[warn] " line for a slot without a photo) and the customer note.
CoverData _cover_data_for_book(const Json& book, const OptPath& covers_dir, const std::filesystem::path& photos_dir,
                               std::string_view book_note = {});

// The printable vignette of the key: the recorded file when its stem matches
// the key (or the key is empty), else the key's file searched in the
// vignette folder, the photo folder and the recorded file's folder (each
// folder once). Writes no message.
OptPath _vignette_image_file(const OptPath& vignette_path, const OptPath& vignette_folder, std::string_view variant_id,
                             const OptPath& photos_dir = {});

// Writes the found vignette file into "absPath" of every frame of `pages`
// whose "isVignette" is true (marked as found here, so the page builder takes
// it although it lies outside the photo folder) and returns it; nullopt for a
// book without a vignette record or without a file. Warnings name `source`.
OptPath _apply_vignette_paths(const Json& book, std::vector<Json>& pages, const OptPath& vignette_path,
                              const OptPath& vignette_folder, const OptPath& photos_dir, std::string_view source = {});

} // namespace idml
