#include <exception>
#include <functional>

#include "methods/handlers.h"

namespace computer_control::methods {

namespace {

enum class Guard { none, accessibility, screenRecording };

struct Entry {
  const char *name;
  Guard guard;
  std::function<void(Context &, int64_t, const Json &)> handler;
};

const Entry kTable[] = {
    {"ping", Guard::none, ping},
    {"desktop_target", Guard::none, desktopTarget},
    {"desktop_screenshot", Guard::screenRecording, desktopScreenshot},
    {"desktop_windows_list", Guard::none, desktopWindowsList},
    {"desktop_ax_get_state", Guard::accessibility, desktopAxGetState},
    {"desktop_read_value", Guard::accessibility, desktopReadValue},
    {"desktop_ax_action", Guard::accessibility, desktopAxAction},
    {"desktop_click", Guard::accessibility, [](Context &c, int64_t id, const Json &p) { desktopClick(c, id, p, 1); }},
    {"desktop_double_click", Guard::accessibility,
     [](Context &c, int64_t id, const Json &p) { desktopClick(c, id, p, 2); }},
    {"desktop_move", Guard::accessibility, desktopMove},
    {"desktop_scroll", Guard::accessibility, desktopScroll},
    {"desktop_type", Guard::accessibility, desktopType},
    {"desktop_paste", Guard::accessibility, desktopPaste},
    {"desktop_apps_list", Guard::none, desktopAppsList},
    {"desktop_launch_app", Guard::none, desktopLaunchApp},
    {"desktop_keypress", Guard::accessibility, desktopKeypress},
    {"desktop_drag", Guard::accessibility, desktopDrag},
    {"startFrontmostAppshotCapture", Guard::none, startFrontmostAppshotCapture},
    {"nextAppshotCaptureUpdate", Guard::none, nextAppshotCaptureUpdate},
    {"cancelAppshotCapture", Guard::none, cancelAppshotCapture},
    {"startInputRecording", Guard::none, startInputRecording},
    {"nextInputEvent", Guard::none, nextInputEvent},
    {"stopInputRecording", Guard::none, stopInputRecording},
};

// Checked before any parameter is read, so a refused request never reports a bad parameter.
bool passes(Context &ctx, int64_t id, Guard guard) {
  if (guard == Guard::accessibility && !ctx.platform.accessibilityGranted()) {
    ctx.out.respondErrorCode(id, protocol::kPermissionRequired, "accessibility permission required");
    return false;
  }
  if (guard == Guard::screenRecording && !ctx.platform.screenRecordingGranted()) {
    ctx.out.respondErrorCode(id, protocol::kPermissionRequired, "screen recording permission required");
    return false;
  }
  return true;
}

}  // namespace

void dispatch(Context &ctx, const protocol::Request &request) {
  for (const Entry &e : kTable) {
    if (request.method != e.name) continue;
    if (!passes(ctx, request.id, e.guard)) return;
    try {
      e.handler(ctx, request.id, request.params);
    } catch (const std::exception &failure) {
      // A handler that throws answers with what went wrong; the loop goes on.
      ctx.out.respondAxError(request.id, protocol::AxError::other(failure.what()));
    }
    return;
  }
  ctx.out.respondError(request.id, "unknown method: " + request.method);
}

void ping(Context &ctx, int64_t id, const Json &) {
  bool accessibility = ctx.platform.accessibilityGranted();
  bool screen = ctx.platform.screenRecordingGranted();
  ctx.out.respond(id, {{"permissionsGranted", accessibility && screen},
                       {"accessibility", accessibility},
                       {"screenRecording", screen},
                       {"inputMonitoring", ctx.platform.inputMonitoringGranted()},
                       {"semantic", true}});
}

}  // namespace computer_control::methods
