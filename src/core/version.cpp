/*
 * Stops the build when VERSION is malformed, as "2..5" would be.
 */
#include "core/version.h"

namespace core::version {

static_assert(is_dotted_version(VERSION), "VERSION must be whole numbers joined by points");

} // namespace core::version
