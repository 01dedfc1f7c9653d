#pragma once

#include <string>

#include "core/values.h"

// What the galleries tab's own files read of a gallery's stored record.
namespace ui::gallery_records {

// A record whose publication stopped after the gallery was created.
constexpr const char* UNFINISHED_KEY = "upload_unfinished";
// The name of the record's thumbnail cache when it is not the gallery's name.
constexpr const char* THUMBS_NAME_KEY = "thumbs_name";

// A text member of a record, or "" when it is missing or not text.
inline std::string string_member(const core::Json& record, const char* key)
{
    const core::Json& value = core::values::member(record, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

} // namespace ui::gallery_records
