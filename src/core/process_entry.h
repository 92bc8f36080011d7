#pragma once

#include <atomic>

// True while the agent's stream loop is to keep running; cleared once, by a signal, by
// stop_agent or by the menu's Quit, and never set back.
extern std::atomic<bool> g_running;

// SIGINT and SIGTERM: clears g_running and asks the application loop to end. Two lock-free
// atomic stores, nothing else, so it is safe inside a signal.
void signal_handler(int signal_number);
void stop_agent();

// The process entry's work: picks the mode from the command line and runs it.
int agent_main(int argc, char** argv);
