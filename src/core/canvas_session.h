#pragma once

#include <filesystem>
#include <string_view>

// The canvas tab's draft "canvas_order.json" in the data folder. Every call
// goes to the disk anew; interface thread only.
namespace core::canvas_session {

inline constexpr std::string_view _SESSION_FILENAME = "canvas_order.json";

// The draft's location; computing it creates nothing.
std::filesystem::path _session_path();

// True when no draft is left (also when there was none); false when testing
// for the file or deleting it failed. Silent.
bool clear_canvas_order();

} // namespace core::canvas_session
