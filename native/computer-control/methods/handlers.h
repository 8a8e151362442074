// The request handlers: each writes exactly one answer for its request.
#pragma once

#include <cstdint>

#include "methods/context.h"
#include "protocol/request.h"

namespace computer_control::methods {

// Finds the method's handler, runs its permission check, then the handler.
void dispatch(Context &ctx, const protocol::Request &request);

void ping(Context &ctx, int64_t id, const Json &params);
void desktopTarget(Context &ctx, int64_t id, const Json &params);
void desktopScreenshot(Context &ctx, int64_t id, const Json &params);
void desktopWindowsList(Context &ctx, int64_t id, const Json &params);
void desktopAxGetState(Context &ctx, int64_t id, const Json &params);
void desktopReadValue(Context &ctx, int64_t id, const Json &params);
void desktopAxAction(Context &ctx, int64_t id, const Json &params);
void desktopClick(Context &ctx, int64_t id, const Json &params, int count);
void desktopMove(Context &ctx, int64_t id, const Json &params);
void desktopScroll(Context &ctx, int64_t id, const Json &params);
void desktopType(Context &ctx, int64_t id, const Json &params);
void desktopPaste(Context &ctx, int64_t id, const Json &params);
void desktopAppsList(Context &ctx, int64_t id, const Json &params);
void desktopLaunchApp(Context &ctx, int64_t id, const Json &params);
void desktopKeypress(Context &ctx, int64_t id, const Json &params);
void desktopDrag(Context &ctx, int64_t id, const Json &params);
void startFrontmostAppshotCapture(Context &ctx, int64_t id, const Json &params);
void nextAppshotCaptureUpdate(Context &ctx, int64_t id, const Json &params);
void cancelAppshotCapture(Context &ctx, int64_t id, const Json &params);
void startInputRecording(Context &ctx, int64_t id, const Json &params);
void nextInputEvent(Context &ctx, int64_t id, const Json &params);
void stopInputRecording(Context &ctx, int64_t id, const Json &params);

}  // namespace computer_control::methods
