#pragma once

#include <functional>
#include <string>
#include <vector>

// The one clean-up of a run's temporary data (working folder, rename session,
// photo and canvas drafts, order folders), done when the main window opens
// and when it closes.
namespace core::session_cleanup {

// Runs the five clean-up steps in order; a step that throws prints
// "[clear_session_data] <label>: <message>" and the next step still runs.
// Nothing reaches the caller and nothing is created.
void clear_session_data();

// The same clean-up for the window's opening and closing, without waiting for
// the deletion of files: the records go at once, while the working folder and
// the order folders are only renamed aside (order_folder::set_aside_*), one
// rename each. remove_set_aside() then deletes them; it blocks, so the
// interface runs it as a disk job.
void set_session_data_aside();
void remove_set_aside();

namespace detail {
struct Step {
    std::string label;
    std::function<void()> operation;
};
// The fixed tables clear_session_data and set_session_data_aside run.
std::vector<Step> steps();
std::vector<Step> aside_steps();
// Runs a table of steps with the same guarding (tests inject failing steps).
void run_steps(const std::vector<Step>& steps);
} // namespace detail

} // namespace core::session_cleanup
