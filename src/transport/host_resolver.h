#pragma once

// Looks up a host name with the system resolver on a thread of its own. The resolver can take
// minutes to give up on a name server that does not answer, and nothing can interrupt it:
// `cancel` therefore does not wait for it. The lookup thread, once the resolver returns,
// finds the lookup cancelled and ends without calling anybody.
//
// Threads: `resolve` and `cancel` are called by the owner's thread; `done` runs on the lookup
// thread and must be short (it typically posts the result to the owner's thread).

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace net {

class HostResolver {
  public:
    struct Address {
        sockaddr_storage storage{};
        socklen_t length = 0;
    };
    // `error` is a getaddrinfo result (0 on success).
    using Callback = std::function<void(int error, std::vector<Address> addresses)>;

    HostResolver() = default;
    ~HostResolver();
    HostResolver(const HostResolver&) = delete;
    HostResolver& operator=(const HostResolver&) = delete;

    // Starts one TCP lookup, cancelling any earlier one; `done` is called at most once.
    void resolve(std::string host, std::string port, Callback done);
    // Once this returns, `done` is not running and will never be called. Never blocks on the
    // lookup itself.
    void cancel();

    struct Lookup;

  private:
    std::shared_ptr<Lookup> lookup_;
};

}  // namespace net
