#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

// Where the program keeps its per-user data and where its shipped resources
// lie, plus the one-time move of data out of an older data folder. Every call
// computes its answer afresh (nothing is cached) and may run on any thread.
namespace core::paths {

inline constexpr std::string_view APP_NAME = "Lumivast";
inline constexpr std::string_view MIGRATION_MARKER = ".migrated_from_roaming.json";

// The current user's home folder: $HOME, or the user database's entry when
// HOME is unset or empty. Throws std::runtime_error when neither gives one.
std::filesystem::path get_home_dir();

// The systems whose data-folder rules differ.
enum class Platform { gnu_linux, macos, windows };

// The system this build runs on.
Platform current_platform();

// The per-user data folder: ~/Library/Application Support/Lumivast on macOS,
// ~/.config/Lumivast on Linux, Lumivast in the local application data folder
// on Windows. The disk is not touched; the folder may not exist.
std::filesystem::path get_app_data_dir();

// Creates the data folder (mode 0700, missing parents as usual) when it is
// missing and returns it. Throws std::filesystem::filesystem_error.
std::filesystem::path ensure_app_data_dir();

// An older data folder to migrate from; only Windows defines one.
std::optional<std::filesystem::path> get_legacy_app_data_dir();

// Folder of the running executable, symbolic links resolved. Throws
// std::filesystem::filesystem_error when it cannot be determined.
std::filesystem::path get_executable_dir();

// Root under which the shipped resources ("assets/...") lie.
std::filesystem::path get_app_root();

// The resource root joined with the given UTF-8 components; no existence test.
std::filesystem::path get_resource_path(std::initializer_list<std::string_view> parts = {});

template <class... Parts>
requires(sizeof...(Parts) > 0 && (std::is_convertible_v<const Parts&, std::string_view> && ...)) std::filesystem::path
    get_resource_path(const Parts&... parts)
{
    return get_resource_path({std::string_view(parts)...});
}

// Outcome of migrate_legacy_data. Empty texts stand for "not set".
struct MigrationReport {
    std::string status;
    std::string source;
    std::string target;
    std::int64_t copied = 0;
    std::int64_t skipped = 0;
    std::int64_t errors = 0;
    std::vector<std::string> error_details;
    std::string moved_to;
    std::optional<std::string> error;
};

// Copies a legacy data folder into the data folder once (never overwriting),
// leaves a marker and moves the old folder aside. Where no legacy folder is
// defined (Linux, macOS) it returns "no_legacy_platform" and touches nothing.
// Never throws for ordinary failures.
MigrationReport migrate_legacy_data();

namespace detail {

// The data-folder rule of `platform` for the home folder `home` and, on
// Windows, the local application data folder (empty when the system names
// none: the home's .config folder is used then).
std::filesystem::path app_data_dir_for(Platform platform, const std::filesystem::path& home,
                                       const std::filesystem::path& local_app_data = {});

// The resource-root rule for a given executable folder. `packaged` is an
// installed run; `unpack_dir` is a self-unpacking package's own folder.
std::filesystem::path app_root_for(const std::filesystem::path& exe_dir, bool packaged,
                                   const std::optional<std::filesystem::path>& unpack_dir = std::nullopt);

// The base folder for an executable path: the folder of its resolved target.
std::filesystem::path executable_dir_of(const std::filesystem::path& exe_path);

std::filesystem::path resource_path_under(const std::filesystem::path& root,
                                          std::initializer_list<std::string_view> parts);

struct MigrationInputs {
    std::function<std::optional<std::filesystem::path>()> legacy_dir;
    std::function<std::filesystem::path()> data_dir;
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// The migration body with its folders and clock supplied by the caller.
MigrationReport migrate_legacy_data(const MigrationInputs& inputs);

// Test hook: when set, the legacy walk asks it before listing each folder; a
// returned error makes that listing fail with it.
void set_walk_fault_hook(std::function<std::optional<std::error_code>(const std::filesystem::path&)> hook);

} // namespace detail

} // namespace core::paths
