#include "methods/target.h"

#include "image/png.h"
#include "methods/handlers.h"

namespace computer_control::methods {

CaptureTarget frontmostTarget(platform::Platform &p) {
  std::optional<platform::App> app = p.frontmostApplication();
  if (!app) return {};
  CaptureTarget t;
  t.windowTitle = p.windowTitle(app->pid);
  t.bundleIdentifier = app->bundleIdentifier;
  t.name = app->name;
  t.pid = app->pid;
  t.executablePath = app->executablePath;
  t.signingIdentity = app->signingIdentity;
  return t;
}

nlohmann::json targetDictionary(const CaptureTarget &t) {
  nlohmann::json j = nlohmann::json::object();
  if (t.bundleIdentifier) j["bundleIdentifier"] = *t.bundleIdentifier;
  if (t.name) j["name"] = *t.name;
  if (t.windowTitle) j["windowTitle"] = *t.windowTitle;
  if (t.pid) j["pid"] = *t.pid;
  if (t.executablePath) j["executablePath"] = *t.executablePath;
  if (t.signingIdentity) j["signingIdentity"] = *t.signingIdentity;
  return j;
}

std::optional<std::string> screenshotDataURL(platform::Platform &p) {
  if (!p.screenRecordingGranted()) return std::nullopt;
  std::vector<platform::Window> windows = p.windows();
  std::optional<platform::App> front = p.frontmostApplication();
  const platform::Window *chosen = nullptr;
  for (const platform::Window &w : windows) {
    // A window without an owner (pid 0) matches only when nothing is in front.
    bool owned = w.pid != 0 ? (front && front->pid == w.pid) : !front;
    if (owned) {
      chosen = &w;
      break;
    }
  }
  if (!chosen && !windows.empty()) chosen = &windows.front();
  if (!chosen) return std::nullopt;
  std::optional<platform::Image> shot = p.capture(*chosen);
  if (!shot || shot->width <= 0 || shot->height <= 0) return std::nullopt;
  const int factor = 2;
  std::string png = image::encodePng(image::scaleUp(shot->rgb, shot->width, shot->height, factor),
                                     shot->width * factor, shot->height * factor);
  if (png.empty()) return std::nullopt;
  return "data:image/png;base64," + image::base64(png);
}

void desktopTarget(Context &ctx, int64_t id, const Json &) {
  ctx.out.respond(id, {{"target", targetDictionary(frontmostTarget(ctx.platform))}});
}

void desktopScreenshot(Context &ctx, int64_t id, const Json &) {
  std::optional<std::string> url = screenshotDataURL(ctx.platform);
  // The target is read after the capture, so both may describe different moments.
  ctx.out.respond(id, {{"screenshotDataURL", url.value_or("")},
                       {"target", targetDictionary(frontmostTarget(ctx.platform))}});
}

}  // namespace computer_control::methods
