#pragma once

// The agent: builds every component, connects to the relay, runs the stream loop until
// g_running is cleared, then stops and releases everything. 0 after a normal stop, 1 when
// start-up fails. Runs on the agent thread, once per process.
int run_agent();
