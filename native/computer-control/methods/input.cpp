#include <chrono>
#include <thread>

#include "methods/ax_actions.h"
#include "methods/handlers.h"
#include "methods/keys.h"
#include "methods/params.h"
#include "methods/screen_points.h"

namespace computer_control::methods {

using platform::MouseEvent;
using platform::Point;

namespace {

void click(platform::Platform &p, Point at, int count) {
  for (int i = 0; i < count; i++) {
    p.postMouse(MouseEvent::press, at);
    p.postMouse(MouseEvent::release, at);
  }
}

std::optional<Point> pointParam(Context &ctx, const Json &params, const char *name) {
  const Json *point = objectParam(params, name);
  return point ? screenPoint(ctx.platform, *point) : std::nullopt;
}

void answerWithTarget(Context &ctx, int64_t id) {
  ctx.out.respond(id, {{"ok", true}, {"target", targetDictionary(frontmostTarget(ctx.platform))}});
}

// An element string is always used, never falling back to the point.
enum class Aim { element, point, none };

Aim aimOf(const Json &params) { return stringParam(params, "element") ? Aim::element : Aim::point; }

// Focuses the element or clicks a usable point before text goes in; false when answered.
bool prepareForText(Context &ctx, int64_t id, const Json &params) {
  if (std::optional<std::string> element = stringParam(params, "element")) {
    auto focused = performAxAction(ctx, *element, "focus", std::nullopt, std::nullopt);
    if (!focused) {
      ctx.out.respondAxError(id, focused.error());
      return false;
    }
  } else if (std::optional<Point> at = pointParam(ctx, params, "point")) {
    click(ctx.platform, *at, 1);
  }
  return true;
}

}  // namespace

void desktopClick(Context &ctx, int64_t id, const Json &params, int count) {
  Point at;
  if (aimOf(params) == Aim::element) {
    auto center = axElementCenter(ctx, *stringParam(params, "element"));
    if (!center) return ctx.out.respondAxError(id, center.error());
    at = *center;
  } else {
    std::optional<Point> point = pointParam(ctx, params, "point");
    if (!point) return ctx.out.respondError(id, "point is required");
    at = *point;
  }
  click(ctx.platform, at, count);
  answerWithTarget(ctx, id);
}

void desktopMove(Context &ctx, int64_t id, const Json &params) {
  std::optional<Point> at = pointParam(ctx, params, "point");
  if (!at) return ctx.out.respondError(id, "point is required");
  ctx.platform.postMouse(MouseEvent::move, *at);
  ctx.out.respond(id, {{"ok", true}});
}

void desktopDrag(Context &ctx, int64_t id, const Json &params) {
  std::optional<Point> from = pointParam(ctx, params, "from");
  if (!from) return ctx.out.respondError(id, "from and to are required");
  std::optional<Point> to = pointParam(ctx, params, "to");
  if (!to) return ctx.out.respondError(id, "from and to are required");
  platform::Platform &p = ctx.platform;
  p.postMouse(MouseEvent::press, *from);
  for (int i = 1; i <= 12; i++) {
    p.postMouse(MouseEvent::drag, {from->x + (to->x - from->x) * i / 12, from->y + (to->y - from->y) * i / 12});
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  }
  p.postMouse(MouseEvent::release, *to);
  ctx.out.respond(id, {{"ok", true}});
}

void desktopScroll(Context &ctx, int64_t id, const Json &params) {
  std::optional<int64_t> amount = wholeParam(params, "amount");
  if (!amount) return ctx.out.respondError(id, "amount is required");
  Point at;
  if (aimOf(params) == Aim::element) {
    auto center = axElementCenter(ctx, *stringParam(params, "element"));
    if (!center) return ctx.out.respondAxError(id, center.error());
    at = *center;
  } else {
    std::optional<Point> point = pointParam(ctx, params, "point");
    if (!point) return ctx.out.respondError(id, "point or element is required");
    at = *point;
  }
  ctx.platform.postMouse(MouseEvent::move, at);
  ctx.platform.postWheel(at, *amount, stringParam(params, "axis") == "horizontal");
  ctx.out.respond(id, {{"ok", true}});
}

void desktopType(Context &ctx, int64_t id, const Json &params) {
  std::optional<std::string> text = stringParam(params, "text");
  if (!text) return ctx.out.respondError(id, "text is required");
  if (!prepareForText(ctx, id, params)) return;
  if (!text->empty()) ctx.platform.typeText(*text);
  answerWithTarget(ctx, id);
}

void desktopPaste(Context &ctx, int64_t id, const Json &params) {
  std::optional<std::string> text = stringParam(params, "text");
  if (!text) return ctx.out.respondError(id, "text is required");
  if (!prepareForText(ctx, id, params)) return;
  ctx.platform.pasteText(*text);
  answerWithTarget(ctx, id);
}

void desktopKeypress(Context &ctx, int64_t id, const Json &params) {
  std::optional<std::string> combo = stringParam(params, "combo");
  if (!combo) return ctx.out.respondError(id, "combo is required");
  if (std::optional<platform::KeyStroke> stroke = parseCombo(*combo)) ctx.platform.postKey(*stroke);
  ctx.out.respond(id, {{"ok", true}});
}

}  // namespace computer_control::methods
