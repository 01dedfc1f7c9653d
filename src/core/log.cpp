/*
 * Both log calls assemble the whole line first, then write and flush it under one mutex shared by
 * the two streams.
 */
#include "core/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace core {
namespace {
std::mutex g_log_mutex;

void write_line(std::FILE* stream, std::string_view tag, std::string_view message)
{
    std::string line;
    // The 4 counts '[', the two characters of "] " and the newline.
    line.reserve(tag.size() + message.size() + 4);
    line += '[';
    line += tag;
    line += "] ";
    line += message;
    line += '\n';
    std::lock_guard lock(g_log_mutex);
    std::fwrite(line.data(), 1, line.size(), stream);
    // Flushed at once, so the line does not linger in the stdio buffer.
    std::fflush(stream);
}
} // namespace

void log_line(std::string_view tag, std::string_view message)
{
    write_line(stdout, tag, message);
}
void log_error(std::string_view tag, std::string_view message)
{
    write_line(stderr, tag, message);
}

} // namespace core
