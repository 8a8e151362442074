#include "methods/ax_snapshot.h"
#include "methods/handlers.h"
#include "methods/params.h"
#include "text/graphemes.h"

namespace computer_control::methods {

void startFrontmostAppshotCapture(Context &ctx, int64_t id, const Json &params) {
  std::optional<std::string> requestId = stringParam(params, "requestId");
  if (!requestId) return ctx.out.respondError(id, "requestId is required");
  CaptureTarget target = frontmostTarget(ctx.platform);
  ctx.appshotSessions[*requestId] = AppshotSession{target, 0};
  ctx.out.respond(id, {{"target", targetDictionary(target)}});
}

void nextAppshotCaptureUpdate(Context &ctx, int64_t id, const Json &params) {
  std::optional<std::string> requestId = stringParam(params, "requestId");
  if (!requestId) return ctx.out.respondError(id, "requestId is required");
  auto it = ctx.appshotSessions.find(*requestId);
  if (it == ctx.appshotSessions.end())
    return ctx.out.respond(id, {{"update", {{"type", "failed"}, {"error", "unknown request"}}}});
  AppshotSession session = it->second;
  Json update;
  if (session.step == 0) {
    std::string text;
    std::optional<platform::App> front = ctx.platform.frontmostApplication();
    if (front && front->pid != 0) text = text::firstCharacters(axText(ctx.platform, front->pid, 4000, 100000), 100000);
    update = {{"type", "axText"}, {"text", text}};
  } else if (session.step == 1) {
    update = {{"type", "screenshot"},
              {"screenshotDataURL", screenshotDataURL(ctx.platform).value_or("")},
              {"target", targetDictionary(session.target)}};
  } else {
    update = {{"type", "completed"}};
  }
  ctx.out.respond(id, {{"update", std::move(update)}});
  session.step++;
  ctx.appshotSessions[*requestId] = session;
}

void cancelAppshotCapture(Context &ctx, int64_t id, const Json &params) {
  if (std::optional<std::string> requestId = stringParam(params, "requestId")) ctx.appshotSessions.erase(*requestId);
  ctx.out.respond(id, Json::object());
}

}  // namespace computer_control::methods
