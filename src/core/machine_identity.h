#pragma once

// The machine id kept in the configuration file.

#include <string>

// A random version-4 UUID of the RFC 4122 variant, 36 lower-case characters.
std::string generate_uuid();

class MachineIdentity {
  public:
    // Writes the configured machine id into out_id, first making and saving one when the
    // configuration holds none. Always true.
    static bool ensure_identity(std::string& out_id);
    // Records a registration in the log; sends nothing. The first two arguments are not read.
    // Always true.
    static bool register_with_server(const std::string& server_url, const std::string& token,
                                     const std::string& machine_id,
                                     const std::string& machine_name);
};
