// x_selection_peer: a misbehaving X client of the CLIPBOARD selection, for the agent's tests.
//
//   x_selection_peer --display :N owner never-answers
//   x_selection_peer --display :N owner parts-forever PART_BYTES ANNOUNCED_BYTES [STALL_AFTER]
//   x_selection_peer --display :N requestors COUNT TARGET
//
// An owner prints "owning" once the server names it as the owner, then "requests <n>" and
// "parts <n>" as these counts grow. Requestors print one line once all are answered (or 30 s
// have passed): "answers incremental=<n> whole=<n> refused=<n> unanswered=<n>". Either runs
// until "quit" (or the end of its standard input).

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "os/x11/connection.h"
#include "unit/control/hostile_selection_support.h"

namespace {

using namespace std::chrono_literals;

// True once standard input has "quit" or has ended; waits up to `wait` for it.
bool quit_asked(std::chrono::milliseconds wait) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
        return false;
    }
    std::string line;
    return !std::getline(std::cin, line) || line == "quit";
}

int run_owner(const std::string& display, const std::vector<std::string>& args) {
    test::HostileOwner::Options options;
    if (args.size() == 1 && args[0] == "never-answers") {
        options.behaviour = test::HostileOwner::Behaviour::NeverAnswers;
    } else if ((args.size() == 3 || args.size() == 4) && args[0] == "parts-forever") {
        options.behaviour = test::HostileOwner::Behaviour::SendsPartsForever;
        options.part_size = std::stoull(args[1]);
        options.announced = std::stoull(args[2]);
        if (args.size() == 4) {
            options.stall_after = std::stoull(args[3]);
        }
    } else {
        std::cerr << "unknown owner behaviour\n";
        return 2;
    }
    test::HostileOwner owner(display, options);
    if (!owner.wait_owning(10s)) {
        std::cerr << "could not take the selection\n";
        return 1;
    }
    std::cout << "owning" << std::endl;
    size_t requests = 0;
    size_t parts = 0;
    while (!quit_asked(20ms)) {
        if (owner.requests() != requests) {
            requests = owner.requests();
            std::cout << "requests " << requests << std::endl;
        }
        if (owner.parts() != parts) {
            parts = owner.parts();
            std::cout << "parts " << parts << std::endl;
        }
    }
    return 0;
}

int run_requestors(const std::string& display, const std::vector<std::string>& args) {
    if (args.size() != 2) {
        std::cerr << "requestors COUNT TARGET\n";
        return 2;
    }
    test::UnreadRequestors crowd(display, std::stoull(args[0]), args[1]);
    test::RequestOutcome outcome = crowd.wait_answers(30s);
    std::cout << "answers incremental=" << outcome.incremental << " whole=" << outcome.whole
              << " refused=" << outcome.refused << " unanswered=" << outcome.unanswered
              << std::endl;
    while (!quit_asked(1000ms)) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    os::x11::init_threads();
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string display;
    if (args.size() >= 2 && args[0] == "--display") {
        display = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        std::cerr << "usage: x_selection_peer [--display :N] owner|requestors ...\n";
        return 2;
    }
    std::string role = args[0];
    args.erase(args.begin());
    if (role == "owner") {
        return run_owner(display, args);
    }
    if (role == "requestors") {
        return run_requestors(display, args);
    }
    std::cerr << "unknown role " << role << "\n";
    return 2;
}
