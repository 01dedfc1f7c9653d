#pragma once

#include <functional>
#include <string>
#include <vector>

// The one clean-up of a run's temporary data (working folder, rename session,
// photo and canvas drafts, order folders), called by the main window when it
// opens and when it closes. Interface thread.
namespace core::session_cleanup {

// Runs the five clean-up steps in order; a step that throws prints
// "[clear_session_data] <label>: <message>" and the next step still runs.
// Nothing reaches the caller and nothing is created.
void clear_session_data();

namespace detail {
struct Step {
    std::string label;
    std::function<void()> operation;
};
// The fixed table clear_session_data runs.
std::vector<Step> steps();
// Runs a table of steps with the same guarding (tests inject failing steps).
void run_steps(const std::vector<Step>& steps);
} // namespace detail

} // namespace core::session_cleanup
