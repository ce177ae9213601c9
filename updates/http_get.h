#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "updates/updates.h"

namespace kvr::updates::internal {

struct HttpOptions {
    int timeout_s = 30;
    // The body may not grow past this; a larger Content-Length is refused
    // before any byte is read.
    std::int64_t max_bytes = ARCHIVE_MAX_BYTES;
    // What the body's size should be, when known from elsewhere.
    std::optional<std::int64_t> expected_size;
    CancelledFn cancelled;
    // Called as bytes arrive with (received, Content-Length or 0).
    std::function<void(std::int64_t, std::int64_t)> on_progress;
};

// Receives each piece of the body; returns false with a message in `error`
// to stop the transfer.
using Sink = std::function<bool(const char* data, std::size_t size, std::string& error)>;

struct HttpOutcome {
    bool ok = false;
    bool cancelled = false;
    std::string error;
    std::int64_t received = 0;
};

// HTTP GET with the product's User-Agent, streamed into the sink. Runs a
// local event loop on the calling thread (not the GUI thread: it blocks).
HttpOutcome http_get(const std::string& url, const Sink& sink, const HttpOptions& options);

}  // namespace kvr::updates::internal
