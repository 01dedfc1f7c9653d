/*
 * Clears a run's temporary data by walking a fixed table of labelled steps. The two tables differ
 * only in the work folder and the order folders, which are either cleared or set aside; the three
 * record files are cleared the same way in both. What was set aside is deleted by a later,
 * separate call.
 */
#include "core/session_cleanup.h"

#include <exception>

#include "core/canvas_session.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/photo_session.h"
#include "core/session.h"

namespace core::session_cleanup {

namespace detail {

std::vector<Step> steps()
{
    return {
        {"work folder", [] { core::order_folder::clear_work_folder(); }},
        {"session.json", [] { core::session::clear_session(); }},
        {"photo_order.json", [] { core::photo_session::clear_photo_order(); }},
        {"canvas_order.json", [] { core::canvas_session::clear_canvas_order(); }},
        {"orders/", [] { core::order_folder::clear_all_orders(); }},
    };
}

std::vector<Step> aside_steps()
{
    return {
        {"work folder", [] { core::order_folder::set_aside_work_folder(); }},
        {"session.json", [] { core::session::clear_session(); }},
        {"photo_order.json", [] { core::photo_session::clear_photo_order(); }},
        {"canvas_order.json", [] { core::canvas_session::clear_canvas_order(); }},
        {"orders/", [] { core::order_folder::set_aside_all_orders(); }},
    };
}

void run_steps(const std::vector<Step>& table)
{
    // The try sits inside the loop, so a throw ends only its own step and the label tells which
    // one failed.
    for (const auto& step : table) {
        try {
            step.operation();
        } catch (const std::exception& e) {
            core::log_line("clear_session_data", step.label + ": " + e.what());
        } catch (...) {
            core::log_line("clear_session_data", step.label + ": unknown error");
        }
    }
}

} // namespace detail

void clear_session_data()
{
    detail::run_steps(detail::steps());
}

void set_session_data_aside()
{
    detail::run_steps(detail::aside_steps());
}

// Goes past run_steps, so an exception from the deletion would reach the caller.
void remove_set_aside()
{
    core::order_folder::remove_set_aside();
}

} // namespace core::session_cleanup
