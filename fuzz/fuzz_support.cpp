/*
 * Lets code that makes HTTP requests run against answers held in memory. init() must come first:
 * it makes the folder that home() and fresh_dir() build on and installs answer() as the hook. A
 * target then cuts its input with split_parts() and hands the parts to serve(), and each hooked
 * request takes one part from the front of the queue. The queue is shared between the two sides,
 * so both hold g_mutex while they touch it.
 */
#include "fuzz_support.h"

#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>

#include "core/client_config.h"
#include "core/http_hook.h"
#include "core/server_settings.h"

namespace fs = std::filesystem;

namespace fuzz {

namespace {

std::mutex g_mutex;
std::deque<std::string> g_answers;

core::http::Response answer(const core::http::Request& request)
{
    core::http::Response response;
    response.url = request.url;
    std::string text;
    {
        std::lock_guard lock(g_mutex);
        if (g_answers.empty()) {
            response.status = 404;
            response.reason = "Not Found";
            return response;
        }
        text = std::move(g_answers.front());
        g_answers.pop_front();
    }
    response.status = 200;
    response.reason = "OK";
    if (text.size() > 1 && text[0] == '@') {
        const std::size_t end = text.find('\n');
        // The newline at index 2 to 4 leaves room for one to three digits. "@503\n{}" has end = 4
        // and gives status 503 with the body "{}"; "@42\n{}" stays below 100, so the whole text is
        // the body of a 200.
        if (end != std::string::npos && end > 1 && end <= 4) {
            int status = 0;
            for (std::size_t i = 1; i < end && text[i] >= '0' && text[i] <= '9'; ++i)
                status = status * 10 + (text[i] - '0');
            if (status >= 100) {
                response.status = status;
                response.reason = "Status";
                text.erase(0, end + 1);
            }
        }
    }
    response.headers.emplace_back("Content-Type", "application/json");
    response.body = std::move(text);
    return response;
}

fs::path g_home;

} // namespace

void init()
{
    // A target calls init() for every input; g_home is set once the folder exists and so marks the
    // set-up as done.
    if (!g_home.empty())
        return;
    char pattern[] = "/tmp/lumivast-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made)
        std::abort();
    g_home = made;
    ::setenv("HOME", made, 1);
    core::client_config::save_client_data(core::Json{{"client_id", "fuzz-client"}, {"fio", "Фаззер"}});
    core::http::ServerSettings settings;
    settings.lab_base_url = "https://lab.fuzz.invalid";
    settings.gallery_base_url = "https://gallery.fuzz.invalid";
    core::http::set_server_settings_override(settings);
    core::http::detail::set_answer_hook(answer);
}

const fs::path& home()
{
    return g_home;
}

std::vector<std::string> split_parts(const std::uint8_t* data, std::size_t size, std::size_t max_parts)
{
    constexpr std::string_view SEPARATOR = "\n---\n";
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    std::size_t start = 0;
    // With max_parts = 3, "a\n---\nb\n---\nc\n---\nd" gives "a", "b" and "c\n---\nd". There is
    // always at least one part, an empty one for empty input.
    while (parts.size() + 1 < max_parts) {
        const std::size_t at = text.find(SEPARATOR, start);
        if (at == std::string_view::npos)
            break;
        parts.emplace_back(text.substr(start, at - start));
        start = at + SEPARATOR.size();
    }
    parts.emplace_back(text.substr(start));
    return parts;
}

void serve(std::vector<std::string> answers)
{
    std::lock_guard lock(g_mutex);
    // Replaces the queue instead of adding to it, so answers left over from one input can't reach
    // the next.
    g_answers.assign(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}

fs::path fresh_dir(const char* name)
{
    const fs::path dir = g_home / name;
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    return dir;
}

} // namespace fuzz
