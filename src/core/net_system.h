#pragma once

// Process-wide set-up of the network libraries, made by the process entry once before the
// first connection and undone after the last one. Both return true on success; callers may
// ignore the result.

bool init_net_system();
bool uninit_net_system();
