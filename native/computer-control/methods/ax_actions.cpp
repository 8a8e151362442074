#include "methods/ax_actions.h"

#include <algorithm>

#include "methods/ax_readers.h"
#include "methods/handlers.h"
#include "methods/params.h"

namespace computer_control::methods {

using protocol::AxError;

namespace {

bool isBlankCodePoint(uint32_t c) {
  return c == '\t' || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// True when nothing remains once tabs and space separators are trimmed.
bool isBlank(const std::string &s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len && i + k < s.size(); k++) cp = (cp << 6) | (s[i + k] & 0x3F);
    if (!isBlankCodePoint(cp)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::expected<AxSnapshot *, AxError> takeAxSnapshot(Context &ctx, int32_t pid) {
  (void)ctx.platform.takeAxCallUnanswered();
  ctx.lastAxSnapshot = walkSnapshot(ctx.platform.axFocusedWindow(pid));
  if (ctx.platform.takeAxCallUnanswered()) {
    ctx.lastAxSnapshot.reset();
    return std::unexpected(AxError::failed("the application did not answer an accessibility call in time"));
  }
  return &*ctx.lastAxSnapshot;
}

Json elementJson(const Json &node) {
  Json j = Json::object();
  auto token = node.find("token");
  j["token"] = token != node.end() && token->is_string() ? token->get<std::string>() : std::string();
  for (const char *key : {"role", "name"}) {
    auto it = node.find(key);
    if (it != node.end() && it->is_string()) j[key] = *it;
  }
  return j;
}

std::expected<ResolvedElement, AxError> currentAxElement(Context &ctx, const std::string &token) {
  if (!ctx.lastAxSnapshot) return std::unexpected(AxError::noSnapshot());
  std::string kept = ctx.lastAxSnapshot->revision;
  std::optional<platform::App> front = ctx.platform.frontmostApplication();
  if (!front) return std::unexpected(AxError::unsupported("no frontmost application"));
  auto taken = takeAxSnapshot(ctx, front->pid);
  if (!taken) return std::unexpected(taken.error());
  AxSnapshot &fresh = **taken;
  if (fresh.revision != kept) return std::unexpected(AxError::staleSnapshot());
  auto element = fresh.elements.find(token);
  if (element == fresh.elements.end()) return std::unexpected(AxError::unknownToken());
  auto node = std::find_if(fresh.nodes.begin(), fresh.nodes.end(), [&](const Json &n) {
    auto t = n.find("token");
    return t != n.end() && t->is_string() && t->get<std::string>() == token;
  });
  if (node == fresh.nodes.end()) return std::unexpected(AxError::unknownToken());
  return ResolvedElement{element->second, *node, frontmostTarget(ctx.platform)};
}

std::expected<platform::Point, AxError> axElementCenter(Context &ctx, const std::string &token) {
  auto resolved = currentAxElement(ctx, token);
  if (!resolved) return std::unexpected(resolved.error());
  std::optional<AxBounds> b = axBounds(*resolved->element);
  if (!b) return std::unexpected(AxError::unsupported("element has no bounds"));
  return platform::Point{b->x + b->width * 0.5, b->y + b->height * 0.5};
}

std::expected<ResolvedElement, AxError> performAxAction(Context &ctx, const std::string &token,
                                                        const std::string &action,
                                                        const std::optional<std::string> &value,
                                                        std::optional<int64_t> amount) {
  auto resolved = currentAxElement(ctx, token);
  if (!resolved) return resolved;
  platform::AxElement &e = *resolved->element;
  long result = 0;
  if (action == "invoke") {
    result = e.performAction("AXPress");
  } else if (action == "focus") {
    result = e.setFocused();
  } else if (action == "set_value") {
    if (!value) return std::unexpected(AxError::unsupported("value is required for set_value"));
    result = e.setValue(*value);
  } else if (action == "scroll") {
    int64_t n = amount ? *amount : 1;
    const char *page = n < 0 ? "AXScrollUpByPage" : "AXScrollDownByPage";
    uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    magnitude = std::clamp<uint64_t>(magnitude, 1, 10);
    for (uint64_t i = 0; i < magnitude && result == 0; i++) result = e.performAction(page);
  } else {
    return std::unexpected(AxError::unsupported("unknown ax action: " + action));
  }
  if (result != 0) return std::unexpected(AxError::failed(protocol::axErrorCode(result)));
  return resolved;
}

void desktopAxGetState(Context &ctx, int64_t id, const Json &params) {
  std::optional<platform::App> front = ctx.platform.frontmostApplication();
  if (!front || front->pid == 0)
    return ctx.out.respond(id, {{"revision", ""}, {"nodes", Json::array()}, {"axText", ""}, {"truncated", false}});
  auto taken = takeAxSnapshot(ctx, front->pid);
  if (!taken) return ctx.out.respondAxError(id, taken.error());
  AxSnapshot &snapshot = **taken;
  std::vector<Json> nodes = snapshot.nodes;
  std::optional<std::string> element = stringParam(params, "element");
  if (element && !isBlank(*element)) {
    auto subtree = axSubtreeNodes(snapshot.nodes, *element);
    if (!subtree) return ctx.out.respondAxError(id, AxError::unknownToken());
    nodes = std::move(*subtree);
  }
  ctx.out.respond(id, {{"revision", snapshot.revision},
                       {"nodes", std::move(nodes)},
                       {"axText", snapshot.axText},
                       {"truncated", snapshot.truncated},
                       {"target", targetDictionary(frontmostTarget(ctx.platform))}});
}

void desktopReadValue(Context &ctx, int64_t id, const Json &params) {
  std::optional<std::string> token = stringParam(params, "token");
  if (!token) return ctx.out.respondError(id, "token is required");
  auto resolved = currentAxElement(ctx, *token);
  if (!resolved) return ctx.out.respondAxError(id, resolved.error());
  std::optional<std::string> value = axValueString(*resolved->element);
  ctx.out.respond(id, {{"value", value ? Json(*value) : Json(nullptr)},
                       {"target", targetDictionary(resolved->target)},
                       {"element", elementJson(resolved->node)}});
}

void desktopAxAction(Context &ctx, int64_t id, const Json &params) {
  std::optional<std::string> token = stringParam(params, "token");
  std::optional<std::string> action = stringParam(params, "action");
  if (!token || !action) return ctx.out.respondError(id, "token and action are required");
  auto done = performAxAction(ctx, *token, *action, stringParam(params, "value"), wholeParam(params, "amount"));
  if (!done) return ctx.out.respondAxError(id, done.error());
  ctx.out.respond(id, {{"ok", true}, {"target", targetDictionary(done->target)}, {"element", elementJson(done->node)}});
}

}  // namespace computer_control::methods
