#include "methods/recording.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include <unicode/uchar.h>

#include "methods/handlers.h"
#include "methods/params.h"
#include "methods/screen_points.h"
#include "protocol/request.h"

namespace computer_control::methods {

namespace {

// Control characters (Cc) and format characters (Cf) make a key a keypress, not typing.
bool holdsControlCharacter(const std::string &s) {
  for (size_t i = 0; i < s.size();) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t *>(s.data()), i, static_cast<int32_t>(s.size()), c);
    if (c < 0) return true;
    int8_t type = u_charType(c);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return true;
  }
  return false;
}

std::string uuid() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  uint64_t hi = random(), lo = random();
  hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x4000ull;                // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;     // variant 1
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
  return buf;
}

Json inputEventPayload(platform::Platform &p, const RecordedInput &e) {
  Json j = {{"id", "input-" + uuid()}, {"at", e.at}, {"kind", "action"}, {"action", e.action}, {"params", e.params}};
  if (e.point) {
    Json target = {{"point", normalizedPoint(p, *e.point)}};
    if (std::optional<Json> display = displayInfo(p, *e.point)) target["display"] = std::move(*display);
    j["target"] = std::move(target);
  }
  return j;
}

}  // namespace

InputRecorderStart InputRecorder::start() {
  {
    std::lock_guard guard(lock_);
    if (active_) return InputRecorderStart::started;
    events_.clear();
  }
  if (!platform_.inputMonitoringGranted()) return InputRecorderStart::permissionDenied;
  {
    // Set before the tap runs so that its first events count.
    std::lock_guard guard(lock_);
    active_ = true;
  }
  if (!platform_.startInputTap([this](const platform::RawInput &e) { handle(e); })) {
    std::lock_guard guard(lock_);
    active_ = false;
    return InputRecorderStart::tapUnavailable;
  }
  return InputRecorderStart::started;
}

void InputRecorder::handle(const platform::RawInput &event) {
  if (!active_) return;
  RecordedInput entry;
  entry.at = event.atMs;
  if (event.kind == platform::RawInput::Kind::buttonPress) {
    if (event.button == 1) {
      entry.action = "click";
    } else if (event.button == 4 || event.button == 5) {
      entry.action = "scroll";
      entry.params = {{"amount", event.button == 4 ? 1 : -1}};
    } else {
      return;
    }
    entry.point = event.point;
  } else {
    if (event.modifierKey) return;
    if (platform_.secureInputActive()) return;
    unsigned held = event.modifiers;
    bool commandLike = held & (platform::kSuper | platform::kControl | platform::kAlt);
    if (!commandLike && !event.text.empty() && !holdsControlCharacter(event.text)) {
      entry.action = "type";
      entry.params = {{"text", event.text}};
    } else {
      std::string combo;
      if (held & platform::kSuper) combo += "cmd+";
      if (held & platform::kControl) combo += "ctrl+";
      if (held & platform::kAlt) combo += "alt+";
      if (held & platform::kShift) combo += "shift+";
      combo += "keycode-" + std::to_string(event.keycode);
      entry.action = "keypress";
      entry.params = {{"combo", combo}};
    }
  }
  std::lock_guard guard(lock_);
  if (events_.size() < kQueueLimit) events_.push_back(std::move(entry));
}

std::optional<RecordedInput> InputRecorder::takeFirst() {
  std::lock_guard guard(lock_);
  if (events_.empty()) return std::nullopt;
  RecordedInput first = std::move(events_.front());
  events_.pop_front();
  return first;
}

std::optional<RecordedInput> InputRecorder::next(int64_t timeoutMs) {
  if (auto first = takeFirst()) return first;
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::duration<double, std::milli>(static_cast<double>(timeoutMs));
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (auto first = takeFirst()) return first;
  }
  return std::nullopt;
}

std::vector<RecordedInput> InputRecorder::stopAndDrain() {
  bool wasActive;
  std::vector<RecordedInput> taken;
  {
    std::lock_guard guard(lock_);
    wasActive = active_;
    active_ = false;
    taken.assign(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
    events_.clear();
  }
  if (wasActive) platform_.stopInputTap();
  return taken;
}

void startInputRecording(Context &ctx, int64_t id, const Json &) {
  const char *code = "RECORDING_PERMISSION_REQUIRED";
  if (!ctx.platform.inputMonitoringGranted())
    return ctx.out.respondErrorCode(id, code, "input monitoring permission required");
  switch (ctx.recorder.start()) {
  case InputRecorderStart::started: return ctx.out.respond(id, Json::object());
  case InputRecorderStart::permissionDenied:
    return ctx.out.respondErrorCode(id, code, "input monitoring permission required");
  case InputRecorderStart::tapUnavailable:
    if (ctx.platform.accessibilityGranted())
      return ctx.out.respondErrorCode(id, "RECORDING_CAPTURE_UNAVAILABLE", "input event tap unavailable");
    return ctx.out.respondErrorCode(id, code, "accessibility permission required");
  }
}

void nextInputEvent(Context &ctx, int64_t id, const Json &params) {
  int64_t timeout = wholeParam(params, "timeoutMs").value_or(1000);
  std::optional<RecordedInput> e = ctx.recorder.next(timeout);
  ctx.out.respond(id, {{"event", e ? inputEventPayload(ctx.platform, *e) : Json(nullptr)}});
}

void stopInputRecording(Context &ctx, int64_t id, const Json &) {
  Json events = Json::array();
  for (const RecordedInput &e : ctx.recorder.stopAndDrain()) events.push_back(inputEventPayload(ctx.platform, e));
  ctx.out.respond(id, {{"events", std::move(events)}});
}

}  // namespace computer_control::methods
