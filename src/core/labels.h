#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Russian labels of the order choice codes, fixed tables in display order.
// Each caller decides what to show for a code that is not in a table.
namespace core::labels {

struct Label {
    std::string_view code;
    std::string_view label;
};

using LabelTable = std::span<const Label>;

inline constexpr std::array<Label, 4> MATERIAL_LABELS{{
    {"none", "фото"},
    {"foam", "пенокартон"},
    {"plastic", "пластик"},
    {"vinyl", "винил"},
}};

inline constexpr std::array<Label, 2> PAPER_LABELS{{
    {"fuji_glossy", "глянец"},
    {"fuji_lustre", "мат"},
}};

inline constexpr std::array<Label, 3> PACKAGE_LABELS{{
    {"minimal", "Минимальный"},
    {"medium", "Средний"},
    {"maximum", "Максимальный"},
}};

inline constexpr std::array<Label, 2> SPREAD_TYPE_LABELS{{
    {"matte", "Матовые"},
    {"glossy", "Глянцевые"},
}};

inline constexpr std::array<Label, 2> LAMINATION_LABELS{{
    {"matte", "Матовая"},
    {"glossy", "Глянцевая"},
}};

// The label of `code`, or nullopt when the table has none.
std::optional<std::string_view> find_label(LabelTable table, std::string_view code);

// The label of `code`, or `fallback` when the table has none.
std::string label_or(LabelTable table, std::string_view code, std::string_view fallback);

} // namespace core::labels
