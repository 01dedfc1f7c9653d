#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "idml_generator/template_package.h"

// Reading and writing IDML packages (ZIP archives) through the program's one
// ZIP layer (core/zip).
namespace idml {

// The first entry of every package, stored, with no line end.
inline constexpr std::string_view MIMETYPE = "application/vnd.adobe.indesign-idml-package";

// Entries written right after "mimetype", before the caller's list.
inline const std::vector<std::string> ENTRY_ORDER_START{"designmap.xml"};

// Every entry of a package in directory order, read whole. Archive errors
// (missing file, not a ZIP archive, damaged entry) throw core::zip::ZipError.
std::vector<PackageEntry> read_idml_entries(const std::filesystem::path& path);

// True for an entry name that may go into a package: relative, "/" as the only
// separator, no empty, "." or ".." component, no control character.
bool is_safe_entry_name(std::string_view name);

// Writes the package at `out_path`: "mimetype" first and stored, then
// "designmap.xml", then the entries of `names` in order (each once; a name
// without content in `raw` is skipped). The archive is written to
// "<out_path>.tmp" and renamed over the target, so on any failure the previous
// package stays as it was; the parent folder is created when missing. The
// temporary file is locked (flock) while it is written, so that no start-up
// clean-up removes it; one locked by another build throws std::runtime_error
// with a Russian text. An
// unsafe entry name (see is_safe_entry_name) throws std::invalid_argument
// before anything is written; ZIP and file-system errors reach the caller.
void write_idml(const std::filesystem::path& out_path, const std::vector<std::string>& names, const EntryMap& raw);

namespace detail {
// Called with the temporary file once every entry is in it, before it is
// finished and renamed (for tests: what else may happen during a write).
void set_write_hook(std::function<void(const std::filesystem::path&)> hook);
} // namespace detail

} // namespace idml
