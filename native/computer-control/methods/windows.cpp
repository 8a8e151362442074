#include "methods/handlers.h"

namespace computer_control::methods {

void desktopWindowsList(Context &ctx, int64_t id, const Json &) {
  Json list = Json::array();
  for (const platform::Window &w : ctx.platform.windows()) {
    Json entry = {{"id", w.id}, {"name", w.name}, {"owner", w.owner}, {"pid", w.pid}};
    if (w.bounds)
      entry["bounds"] = {{"X", w.bounds->x}, {"Y", w.bounds->y}, {"Width", w.bounds->width}, {"Height", w.bounds->height}};
    if (w.bundleIdentifier) entry["bundleIdentifier"] = *w.bundleIdentifier;
    if (w.executablePath) entry["executablePath"] = *w.executablePath;
    list.push_back(std::move(entry));
  }
  ctx.out.respond(id, {{"windows", std::move(list)}});
}

}  // namespace computer_control::methods
