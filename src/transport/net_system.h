#pragma once

// Process-wide network set-up, made once before the first connection and undone after the
// last one. Both return true on success; callers may ignore the result.

bool init_net_system();
bool uninit_net_system();
