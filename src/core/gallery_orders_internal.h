#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_io.h"

// What gallery_orders.cpp (the list, its cache, names and drafts) gives
// gallery_order_photos.cpp (the copier, the poll and the own-photo
// downloads): everything here is defined in gallery_orders.cpp, and that
// file needs nothing of the other. Not for use outside them.
namespace core::gallery_client::internal {

inline constexpr const char* SYNC_TAG = "sync";
inline constexpr const char* OWN_TAG = "own_photos";

// Unicode white space trimmed at both ends.
std::string trim(std::string_view text);
// The text of a loose scalar: absent and null are empty.
std::string text_of(const Json& value);
// Unicode lower case.
std::string lower(std::string_view text);

// The order's id, or "" when it has none that is valid (is_valid_order_id).
std::string order_key(const Json& order);
// "book_<number>_<name>", a draft's name without its ending.
std::string draft_stem(const std::string& number, const std::string& name);

// Why an order folder's or a draft's name is refused: the naming keeps
// control characters of the order's texts, and no name below "Заказы" may
// hold one (is_safe_component).
inline constexpr const char* UNSAFE_FOLDER_REASON =
    "имя папки недопустимо: в номере заказа, имени покупателя, группе или размере товара есть управляющие символы";
inline constexpr const char* NO_VALID_ID_REASON = "у заказа нет действительного номера (order_id)";
inline constexpr const char* UNSAFE_DRAFT_REASON =
    "имя черновика недопустимо: в номере заказа или имени покупателя есть управляющие символы";

// What stopped an order folder: a link or a file where a folder of the way
// must be, or a folder that could not be made (the rights, a full disk, a
// name the names refuse). `place` is where the user can act: the link or the
// file, or the folder that a folder could not be made in ("" for the
// gallery's folder itself), relative to the gallery's folder.
struct FolderBlock {
    enum class Kind { none, link, file, not_made } kind = Kind::none;
    std::string place;
};
// The Russian sentence that tells the user what to do about `block` (""
// for none).
std::string folder_block_hint(const FolderBlock& block);

// A folder below "Заказы" made component by component; nothing when a link
// lies on the way or a part cannot be made (`error`, when given, then gets
// the Russian reason: "на месте папки «Заказы/Фото» файл"; `block` what
// stopped it).
std::optional<std::filesystem::path> make_order_dir(const std::filesystem::path& source_folder,
                                                    const std::vector<std::string>& parts, std::string* error = nullptr,
                                                    FolderBlock* block = nullptr);

// A draft's JSON; nothing (with the reason in `error`) when it cannot be read.
std::optional<Json> read_draft(const std::filesystem::path& path, std::string* error = nullptr);
// The draft lock: every write of a print-run draft runs under it.
std::recursive_mutex& book_json_lock();

// The names an order's draft and photobook folders go under: one ending of
// name_suffixes for both, so that the draft "book_<N>_<Имя><ending>.json"
// and the folders "<N>_<Имя>_<Размер>_<Кол>шт<ending>" belong together.
struct NameChoice {
    std::string suffix;
    std::optional<Json> previous;             // the draft the name holds now, when it is the order's
    bool keep_paths = false;                  // whether that draft's local paths are the order's
    std::vector<std::filesystem::path> stale; // the order's own drafts under other names (an older mix-up)
};
// The ending of the order's draft and book folders (see gallery_orders.cpp);
// nothing when the names cannot be formed or every one is taken (`error`,
// when given, then gets the Russian reason). The caller holds the draft lock.
std::optional<NameChoice> choose_names(const std::filesystem::path& source_folder, const Json& order,
                                       const std::string& stem, const std::vector<Json>& gallery_orders,
                                       std::string* error = nullptr);
// Marks a book folder as the order's (an unmarked one is claimed).
void mark_folder(const std::filesystem::path& folder, const std::string& id);

// A regular file with at least one byte.
bool regular_nonempty(const std::filesystem::path& path);

} // namespace core::gallery_client::internal
