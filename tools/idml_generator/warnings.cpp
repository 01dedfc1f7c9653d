/*
 * Keeps a stack of collectors per thread, linked through _outer, whose top receives the warnings;
 * collectors must therefore be destroyed in reverse order of creation, on the thread that made
 * them.
 */
#include "idml_generator/warnings.h"

#include "core/log.h"

namespace idml {
namespace {
thread_local WarningCollector* t_collector = nullptr;
} // namespace

void warn(std::string_view message)
{
    core::log_error("warn", message);
    if (t_collector)
        t_collector->_lines.emplace_back(message);
}

void warn_quietly(std::string_view message)
{
    if (t_collector)
        t_collector->_lines.emplace_back(message);
}

WarningCollector::WarningCollector() : _outer(t_collector)
{
    t_collector = this;
}

WarningCollector::~WarningCollector()
{
    t_collector = _outer;
}

} // namespace idml
