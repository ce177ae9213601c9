#pragma once

#include <stdexcept>
#include <string>

namespace kvr {

// A failure the user must act on. The message is complete: what went wrong
// and what to do. Thrown from deep steps, caught once at the edge (a worker's
// run, a command line's main) and shown as it is.
class UserError : public std::runtime_error {
public:
    explicit UserError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace kvr
