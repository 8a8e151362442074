#pragma once
// Temporary workspaces for the search tests: files with set times, links, and an environment
// in which the machine's own Git configuration and rg switches play no part.
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace host::test {

inline void put_file(const std::string& path, const std::string& data, long mtime_s = 1'700'000'000) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  write_all(path, data);
  struct timeval times[2] = {{mtime_s, 0}, {mtime_s, 0}};
  ::utimes(path.c_str(), times);
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The three ways a Grep runs: the system's rg, rg switched off, rg named but missing.
enum class RgWay { on, disabled, missing };

inline void select_rg(ScopedEnv& env, RgWay way) {
  env.unset("YORL_VODE_DISABLE_RG");
  env.unset("YORL_VODE_RG");
  if (way == RgWay::disabled) env.set("YORL_VODE_DISABLE_RG", "");
  if (way == RgWay::missing) env.set("YORL_VODE_RG", "/nonexistent/rg");
}

// A HOME and XDG_CONFIG_HOME of their own: no global Git excludes from the machine.
class QuietGitConfig {
 public:
  QuietGitConfig() {
    env_.set("HOME", home_.path());
    env_.set("XDG_CONFIG_HOME", home_.path() + "/.config");
  }

 private:
  TempDir home_;
  ScopedEnv env_;
};

// A wrapper around the system's rg that records its arguments, one a line.
inline std::string write_recording_rg(const TempDir& dir) {
  const std::string script = dir / "rg-recorder";
  write_all(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "rg-args.txt") + "'\nexec rg \"$@\"\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

}  // namespace host::test
