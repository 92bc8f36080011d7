/*
 * Runs one getaddrinfo lookup per resolve call on a detached thread and hands the resulting stream
 * addresses to a callback. The owner and the thread share a Lookup through a shared_ptr. Its mutex
 * guards the callback, and whichever side empties the callback first decides whether it ever runs.
 * resolve and cancel replace or drop the owner's share, while the thread keeps its own until the
 * system resolver returns.
 */
#include "transport/host_resolver.h"

#include <netdb.h>
#include <pthread.h>

#include <cstring>
#include <mutex>
#include <thread>

namespace net {

struct HostResolver::Lookup {
    std::mutex mutex;
    HostResolver::Callback done;  // empty once cancelled or called
};

namespace {

std::vector<HostResolver::Address> lookup(const std::string& host, const std::string& port,
                                          int& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* results = nullptr;
    error = getaddrinfo(host.c_str(), port.c_str(), &hints, &results);
    std::vector<HostResolver::Address> addresses;
    if (error != 0) {
        return addresses;
    }
    // Frees the result list on every path out of the loop below. The error path above has no list
    // to free.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(results, &freeaddrinfo);
    for (const addrinfo* entry = results; entry; entry = entry->ai_next) {
        // An entry larger than sockaddr_storage would overrun the copy below, so it is left out
        // rather than cut short.
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        HostResolver::Address address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        addresses.push_back(address);
    }
    return addresses;
}

}  // namespace

HostResolver::~HostResolver() {
    cancel();
}

void HostResolver::resolve(std::string host, std::string port, Callback done) {
    // Empties the earlier lookup's callback first, so that its thread, which may still be running,
    // finds nothing to call.
    cancel();
    lookup_ = std::make_shared<Lookup>();
    lookup_->done = std::move(done);
    // Detached: the thread owns its share of the lookup and outlives it only as long as the
    // system resolver takes.
    std::thread([state = lookup_, host = std::move(host), port = std::move(port)] {
        pthread_setname_np(pthread_self(), "vtl-ws-lookup");
        int error = 0;
        auto addresses = lookup(host, port, error);
        std::lock_guard lock(state->mutex);
        if (state->done) {
            auto done = std::move(state->done);
            state->done = nullptr;
            done(error, std::move(addresses));
        }
    }).detach();
}

void HostResolver::cancel() {
    if (!lookup_) {
        return;
    }
    Callback released;
    {
        std::lock_guard lock(lookup_->mutex);
        released = std::move(lookup_->done);
        lookup_->done = nullptr;
    }
    lookup_.reset();
}

}  // namespace net
