#pragma once

// Why a list asked of the lab (the order history, a price list) was not
// taken, told the same way for every one of them: the interface blames the
// connection only when no answer came.
namespace core {

struct LabAnswerFailure {
    enum class Kind {
        none,       // the list was taken (or nothing is known of a failure)
        no_answer,  // no connection, a time-out, a cut answer, a stop
        status,     // the server answered with a status outside 2xx
        unreadable, // a 2xx answer that is not the list asked for
    };
    Kind kind = Kind::none;
    int status = 0; // the answer's status, for `status`
};

} // namespace core
