/*
 * Finds labels by scanning a table from its start, so the first of any duplicate codes wins;
 * label_or returns its own copy.
 */
#include "core/labels.h"

namespace core::labels {

std::optional<std::string_view> find_label(LabelTable table, std::string_view code)
{
    for (const Label& entry : table) {
        if (entry.code == code)
            return entry.label;
    }
    return std::nullopt;
}

std::string label_or(LabelTable table, std::string_view code, std::string_view fallback)
{
    return std::string(find_label(table, code).value_or(fallback));
}

} // namespace core::labels
