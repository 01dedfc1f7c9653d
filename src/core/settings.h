#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/json_io.h"

// The user's lasting preferences in "settings.json" of the data folder. No
// copy is kept in memory: every getter reads the file and every setter reads,
// changes one key and writes the whole file back (atomically). Keys the
// program does not know are kept in their place. Interface thread only.
namespace core::settings {

// Computed from get_app_data_dir() on each call.
std::filesystem::path settings_dir();
std::filesystem::path settings_file();

// The settings object; empty when the file is missing, unreadable or not a JSON
// object. Throws std::filesystem::filesystem_error only when the file's
// existence cannot be determined at all.
Json load_settings();

// Writes the whole object; false on any failure (the old file then stays).
bool save_settings(const Json& data);

// "last_dir", or the home folder when missing (or not text).
std::string get_last_dir();
void set_last_dir(const std::string& path);

// "theme", or "dark" when missing (or not text). Stored unchecked.
std::string get_theme();
void set_theme(const std::string& name);

// Stores the first two characters upper-cased ("d:\\photos" gives "D:") when
// the second one is ':'; anything else changes nothing.
void set_last_drive(const std::string& drive);

bool get_hint_collapsed();
void set_hint_collapsed(bool value);

// "support_contact": whom a photographer asks for a new password (shown in
// the password-recovery message). A missing, empty or unreadable value gives
// DEFAULT_SUPPORT_CONTACT. Never throws.
inline constexpr const char* DEFAULT_SUPPORT_CONTACT = "support@example.com";
std::string get_support_contact();

// Two integers, or empty when the stored value is not a list of two whole
// numbers. Never throws.
std::vector<int> get_splitter_sizes();

// Stores a list of exactly two convertible elements; anything else changes
// nothing. Never throws.
void set_splitter_sizes(const Json& sizes);
void set_splitter_sizes(const std::vector<int>& sizes);

} // namespace core::settings
