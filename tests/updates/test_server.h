#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// A small HTTP server on 127.0.0.1 for the updater's tests, on a thread of
// its own so that the blocking calls under test can run on the test's.
namespace kvr::updates::testing {

struct Reply {
    enum class Mode {
        Normal,     // status, Content-Length, body, close
        NoLength,   // body without Content-Length, ended by closing
        Stall,      // Content-Length, half the body, then silence
        Truncate,   // Content-Length, half the body, then close
    };
    int status = 200;
    std::string body;
    Mode mode = Mode::Normal;
};

class TestServer {
public:
    TestServer();
    ~TestServer();
    std::string url(const std::string& path) const;
    void route(const std::string& path, Reply reply);
    // The User-Agent of the last request.
    std::string last_user_agent() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
    class Thread;
    std::unique_ptr<Thread> m_thread;
};

}  // namespace kvr::updates::testing
