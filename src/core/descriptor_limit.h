#pragma once

// The process's limit on open descriptors. A user service on this platform starts with a soft
// limit of 1024, and the libraries the agent uses for WebRTC end the process when they cannot
// get a descriptor; the hard limit is usually far higher and may be taken without privileges.

// Raises the soft limit to the hard limit; true when they are now equal. On failure the limit
// stays as it was.
bool raise_descriptor_limit();
