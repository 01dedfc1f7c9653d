#pragma once

// Shared set-up of the fuzz targets: a private data folder with a signed-in
// client, the lab's address on a name that never resolves, and an answer hook
// of the HTTPS layer that hands out the answers of one input in turn.
//
// An input holding several answers separates them with a line "---"
// ("\n---\n"). An answer beginning "@<status>\n" comes with that status
// (else 200); requests past the last answer get 404.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz {

// Once per process: HOME in a fresh temporary folder, the client record, the
// server settings override and the answer hook.
void init();

// The folder HOME points to.
const std::filesystem::path& home();

// Splits the input at "\n---\n" into at most `max_parts` parts (the last one
// keeps the rest).
std::vector<std::string> split_parts(const std::uint8_t* data, std::size_t size, std::size_t max_parts);

// The answers for the next requests, in order.
void serve(std::vector<std::string> answers);

// An empty folder under home() for one run (the previous one removed).
std::filesystem::path fresh_dir(const char* name);

} // namespace fuzz
