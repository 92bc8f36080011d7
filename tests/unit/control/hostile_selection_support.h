#pragma once

// X clients at the edges of the CLIPBOARD selection protocol, each on a connection and a thread
// of its own: owners that never answer, send INCR parts for ever or offer ISO 8859-1 text alone,
// and requestors that never read what they are given. They use nothing of the test framework, so
// that the end-to-end tests can run them in a program of their own (tests/e2e/x_selection_peer).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

union _XEvent;

namespace os::x11 {
class Connection;
}  // namespace os::x11

namespace test {

class HostileOwner {
  public:
    enum class Behaviour {
        NeverAnswers,       // takes each request for text and answers none
        SendsPartsForever,  // answers INCR, then a part each time the requestor took the one
                            // before, and never the empty part that would end the transfer
        OffersOnlyString,   // refuses all but STRING, and sends `announced` bytes of 'é'
                            // (0xE9) in INCR parts, and then the empty part
    };
    struct Options {
        Behaviour behaviour = Behaviour::NeverAnswers;
        size_t announced = 4096;  // the size its INCR announcement names
        size_t part_size = 4096;
        // After this many bytes sent in all it stops sending (still without ending the
        // transfer), so that a reader with no limit cannot take the test machine down with it.
        uint64_t stall_after = UINT64_MAX;
    };

    // Takes the selection at once; see `wait_owning`.
    HostileOwner(const std::string& display, Options options);
    ~HostileOwner();
    HostileOwner(const HostileOwner&) = delete;
    HostileOwner& operator=(const HostileOwner&) = delete;

    // False when the server does not name us as the owner within the time-out.
    bool wait_owning(std::chrono::milliseconds timeout);
    // Requests for text received so far, and parts sent.
    bool wait_requests(size_t count, std::chrono::milliseconds timeout);
    bool wait_parts(size_t count, std::chrono::milliseconds timeout);
    size_t requests();
    size_t parts();
    uint64_t bytes_sent();

  private:
    struct Transfer {
        unsigned long requestor = 0;
        unsigned long property = 0;
        unsigned long type = 0;
        uint64_t left = 0;  // bytes still to send, for an owner that ends its transfers
    };

    void serve();
    void handle(const _XEvent& event);
    void answer(const _XEvent& event);
    // False once the transfer has ended.
    bool send_part(Transfer& transfer);
    bool wait_counted(const size_t& counter, size_t count, std::chrono::milliseconds timeout);

    Options options_;
    std::unique_ptr<os::x11::Connection> connection_;
    unsigned long window_ = 0;
    unsigned long clipboard_ = 0;
    unsigned long targets_ = 0;
    unsigned long utf8_ = 0;
    unsigned long text_ = 0;
    unsigned long incr_ = 0;
    std::string part_;
    std::vector<Transfer> transfers_;

    std::mutex mutex_;  // guards the counters and `stop_`
    std::condition_variable counted_;
    size_t requests_ = 0;
    size_t parts_ = 0;
    uint64_t bytes_sent_ = 0;
    bool stop_ = false;

    std::thread thread_;  // last: starts once everything above exists
};

// A read of the selection against a hostile owner, on a thread of its own: when it has not
// ended within the time-out, the owner is ended (and reset), so that a read with no deadline of
// its own ends too and the test can go on.
struct TimedRead {
    bool ended = false;  // within the time-out
    std::string text;
};
TimedRead read_within(std::chrono::milliseconds timeout, std::unique_ptr<HostileOwner>& owner,
                      const std::function<std::string()>& read);

// How the selection's owner answered a crowd of requestors.
struct RequestOutcome {
    size_t incremental = 0;  // an INCR announcement
    size_t whole = 0;        // the text in one property
    size_t refused = 0;      // no property
    size_t unanswered = 0;   // nothing within the time-out
};

// `count` requestors, each a window of one connection, that ask the owner for `target` at once
// and never read or delete what they are given: an INCR transfer to them never gets past its
// announcement. Their windows last as long as this object.
class UnreadRequestors {
  public:
    UnreadRequestors(const std::string& display, size_t count, const std::string& target);
    ~UnreadRequestors();
    UnreadRequestors(const UnreadRequestors&) = delete;
    UnreadRequestors& operator=(const UnreadRequestors&) = delete;

    // Waits until each has its answer (or the time-out has passed) and sorts them.
    RequestOutcome wait_answers(std::chrono::milliseconds timeout);

  private:
    std::unique_ptr<os::x11::Connection> connection_;
    std::vector<unsigned long> windows_;
    unsigned long property_ = 0;
};

}  // namespace test
