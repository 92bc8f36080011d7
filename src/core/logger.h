#pragma once

// The process-wide logger "agent": a coloured console output (debug and up) and "agent.log"
// in the working directory (info and up, emptied at every start).
class Logger {
  public:
    // Makes the logger and installs it as the logging library's default one. Call once, before
    // any other thread of the agent exists. When "agent.log" cannot be opened the logger keeps
    // the console alone and says so on it.
    static void init();
};
