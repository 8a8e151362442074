#include "x11/input_tap.h"

#include <pthread.h>

#include <chrono>

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>

#include "x11/connection.h"
#include "x11/keyboard.h"

namespace computer_control::x11 {

namespace {

void onRecorded(XPointer self, XRecordInterceptData *data) {
  auto *tap = reinterpret_cast<InputTap *>(self);
  if (data->category == XRecordStartOfData) tap->enabled();
  if (data->category == XRecordFromServer && data->data) tap->deliver(data->data);
  XRecordFreeData(data);
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

InputTap::~InputTap() { stop(); }

bool InputTap::start(std::function<void(const platform::RawInput &)> onEvent) {
  std::lock_guard guard(lock_);
  if (thread_.joinable()) return true;
  controlConnection_ = Connection::open(displayName_.c_str());
  dataConnection_ = Connection::open(displayName_.c_str());
  int major, minor;
  if (!controlConnection_ || !dataConnection_ || !XRecordQueryVersion(controlConnection_->get(), &major, &minor)) {
    controlConnection_.reset();
    dataConnection_.reset();
    return false;
  }
  control_ = controlConnection_->get();
  data_ = dataConnection_->get();
  XRecordRange *range = XRecordAllocRange();
  range->device_events.first = KeyPress;
  range->device_events.last = ButtonPress;
  XRecordClientSpec clients = XRecordAllClients;
  context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
  XFree(range);
  XSync(control_, False);
  if (!context_) {
    controlConnection_.reset();
    dataConnection_.reset();
    control_ = data_ = nullptr;
    return false;
  }
  onEvent_ = std::move(onEvent);
  enabled_ = false;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "yorl.input-tap");
    // Returns once the context is disabled from the control connection.
    XRecordEnableContext(data_, context_, onRecorded, reinterpret_cast<XPointer>(this));
    enabled();  // also when enabling failed, so that start never waits in vain
  });
  // Recording counts from the answer on: wait until the server delivers to the context.
  std::unique_lock wait(enabledLock_);
  enabledChanged_.wait_for(wait, std::chrono::seconds(2), [this] { return enabled_; });
  return true;
}

void InputTap::enabled() {
  std::lock_guard guard(enabledLock_);
  enabled_ = true;
  enabledChanged_.notify_all();
}

void InputTap::stop() {
  std::lock_guard guard(lock_);
  if (!thread_.joinable()) return;
  XRecordDisableContext(control_, context_);
  XSync(control_, False);
  thread_.join();
  if (!controlConnection_->dead()) XRecordFreeContext(control_, context_);
  dataConnection_.reset();
  controlConnection_.reset();
  control_ = data_ = nullptr;
  context_ = 0;
}

void InputTap::deliver(const unsigned char *wire) {
  const xEvent *e = reinterpret_cast<const xEvent *>(wire);
  int type = e->u.u.type & 0x7F;
  platform::RawInput input;
  unsigned state = e->u.keyButtonPointer.state;
  if (state & ShiftMask) input.modifiers |= platform::kShift;
  if (state & ControlMask) input.modifiers |= platform::kControl;
  if (state & Mod1Mask) input.modifiers |= platform::kAlt;
  if (state & Mod4Mask) input.modifiers |= platform::kSuper;
  input.point = {double(e->u.keyButtonPointer.rootX), double(e->u.keyButtonPointer.rootY)};
  input.atMs = nowMs();
  if (type == ButtonPress) {
    input.kind = platform::RawInput::Kind::buttonPress;
    input.button = e->u.u.detail;
  } else if (type == KeyPress) {
    input.kind = platform::RawInput::Kind::keyPress;
    input.keycode = e->u.u.detail;
    // Asked of the server each time: the keymap may have lent codes since the last key.
    int perCode = 0;
    KeySym *syms = XGetKeyboardMapping(control_, KeyCode(input.keycode), 1, &perCode);
    if (syms && perCode > 0) {
      KeySym base = syms[0];
      KeySym shifted = perCode > 1 && syms[1] != NoSymbol ? syms[1] : base;
      input.modifierKey = isModifierKeysym(base);
      uint32_t cp = keysymToCodepoint((state & ShiftMask) ? shifted : base);
      if (cp) input.text = utf8Of(cp);
    }
    if (syms) XFree(syms);
  } else {
    return;
  }
  if (onEvent_) onEvent_(input);
}

}  // namespace computer_control::x11
