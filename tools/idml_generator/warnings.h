#pragma once

#include <string>
#include <string_view>
#include <vector>

// Warnings of the IDML generator: one "[warn] " line each on the error stream.
// A caller that wants to show them (the galleries tab, the tests) also
// collects them with a WarningCollector on its own thread.
namespace idml {

// Writes "[warn] <message>" to the error stream and hands the message to the
// innermost collector of the calling thread.
void warn(std::string_view message);

// Hands the message to the innermost collector of the calling thread without
// writing it: for a warning that the console does not show in a quiet build
// but the caller still wants to see.
void warn_quietly(std::string_view message);

// Collects the warnings of the calling thread while it lives (nested
// collectors: the innermost one receives them). Not shared between threads.
class WarningCollector final {
public:
    WarningCollector();
    ~WarningCollector();
    WarningCollector(const WarningCollector&) = delete;
    WarningCollector& operator=(const WarningCollector&) = delete;

    // The messages so far, without the "[warn] " tag.
    const std::vector<std::string>& lines() const { return _lines; }

private:
    friend void warn(std::string_view message);
    friend void warn_quietly(std::string_view message);
    std::vector<std::string> _lines;
    WarningCollector* _outer = nullptr;
};

} // namespace idml
