#pragma once

// The agent's persistent configuration: one JSON file per user,
// $HOME/Library/Application Support/Vantrel/config.json.

#include <cstdint>
#include <string>

#include "core/config_load.h"

// The full path of "config.json"; creates the configuration folder on the way. Never fails:
// when the folder cannot be made, the open that follows reports it.
std::string config_path();

class Config {
  public:
    // Reads the file into the fields. False only when the file was opened but its content is
    // not JSON, not a JSON object, or a member has the wrong type; a missing file gives the
    // defaults, a new machine id and a first save, whose failure the result tells (stored()).
    // Also removes what a save that was ended half-way (a process killed) left: its temporary
    // file, and stored tokens that the file does not name.
    ConfigLoad load();
    // Writes the seven members, the token in its protected form. False when the file cannot be
    // written or a text field is not valid UTF-8; the file, and the token it names, are then
    // left as they were, and nothing of the new content is kept. Saves of several processes
    // take turns.
    bool save();

    std::string server_url = "https://vantrel.example";
    std::string machine_id;
    std::string auth_token;  // plain in memory only
    std::string machine_name;
    uint32_t target_fps = 60;
    uint32_t bitrate_kbps = 4000;
    bool require_approval = false;

  private:
    // No file: a machine id for an object that has none, and the first save.
    ConfigLoad first_run();
};
