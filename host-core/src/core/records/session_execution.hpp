#pragma once
// Where a session runs: on this machine, or on a remote host. The one tagged union
// of the host's records, tagged by its member "kind".
#include <string>

#include "core/records/codec.hpp"

namespace host::records {

struct SessionExecution {
  enum class Kind { local, host };
  Kind kind = Kind::local;
  std::string hostKey;     // host only: the remote host binding
  std::string workingDir;  // host only: the working folder there

  static SessionExecution local() { return {}; }
  static SessionExecution host(std::string key, std::string dir) { return {Kind::host, std::move(key), std::move(dir)}; }
  friend bool operator==(const SessionExecution&, const SessionExecution&) = default;
};

template <>
struct Codec<SessionExecution> {
  static std::string expecting() { return "internally tagged enum SessionExecution"; }
  static FromValue<SessionExecution> from_value(const Json& v);
  // Read whole, then judged as a value: its members are buffered anyway.
  static Decoded<SessionExecution> from_text(TextReader& r);
  static Json to_value(const SessionExecution& e);
};

}  // namespace host::records
