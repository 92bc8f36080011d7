#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace test {

// A fresh folder under the system's temporary folder, removed with everything in it on
// destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Sets (or, with no value, unsets) an environment variable for the scope and restores the
// previous state afterwards.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

// HOME pointed at a temporary folder of its own for the scope.
class ScopedHome {
  public:
    ScopedHome() : env_("HOME", dir_.path().string()) {}
    const std::filesystem::path& path() const { return dir_.path(); }

  private:
    TempDir dir_;
    ScopedEnv env_;
};

// Reads a whole file into a string; an unreadable file gives the empty text.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace test
