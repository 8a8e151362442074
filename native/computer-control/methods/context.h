// The program-wide state the handlers share, all of it touched from the request loop only
// (the recorder's queue also from its tap thread, under its own lock).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "methods/ax_snapshot.h"
#include "methods/recording.h"
#include "methods/target.h"
#include "platform/platform.h"
#include "protocol/output.h"

namespace computer_control::methods {

using protocol::Json;

struct AppshotSession {
  CaptureTarget target;
  int64_t step = 0;
};

struct Context {
  Context(platform::Platform &p, protocol::Output &o) : platform(p), out(o), recorder(p) {}

  platform::Platform &platform;
  protocol::Output &out;
  std::map<std::string, AppshotSession> appshotSessions;
  std::optional<AxSnapshot> lastAxSnapshot;
  InputRecorder recorder;
};

}  // namespace computer_control::methods
