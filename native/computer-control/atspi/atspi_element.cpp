#include "atspi/atspi_element.h"

#include <cmath>
#include <cstdio>
#include <string_view>
#include <type_traits>

#include <atspi/atspi.h>

namespace computer_control::atspi {

namespace {

// Runs `read` under the lock; once an application has left a call unanswered, answers `none`
// without calling into libatspi at all.
template <class Read, class T = std::invoke_result_t<Read>>
T guarded(Read read, T none = T{}) {
  std::lock_guard guard(atspiLock());
  if (callUnanswered().load()) return none;
  return read();
}

// Takes the string, frees it; nothing when the call failed.
std::optional<std::string> taken(gchar *s, GError *error) {
  if (error) {
    dropError(error);
    if (s) g_free(s);
    return std::nullopt;
  }
  if (!s) return std::nullopt;
  std::string out = s;
  g_free(s);
  return out;
}

// The element's role; nothing when the call failed.
std::optional<AtspiRole> roleOf(AtspiAccessible *accessible) {
  GError *error = nullptr;
  AtspiRole r = atspi_accessible_get_role(accessible, &error);
  if (error) {
    dropError(error);
    return std::nullopt;
  }
  return r;
}

// One of the element's texts (name, description, id).
std::optional<std::string> textOf(AtspiAccessible *accessible, gchar *(*get)(AtspiAccessible *, GError **)) {
  return guarded([&] {
    GError *error = nullptr;
    gchar *s = get(accessible, &error);
    return taken(s, error);
  });
}

// The element's box on the screen; nothing without a component or when the call failed.
std::optional<AtspiRect> extentsOf(AtspiAccessible *accessible) {
  AtspiComponent *c = atspi_accessible_get_component_iface(accessible);
  if (!c) return std::nullopt;
  GError *error = nullptr;
  AtspiRect *r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &error);
  g_object_unref(c);
  if (error || !r) {
    if (error) dropError(error);
    if (r) g_free(r);
    return std::nullopt;
  }
  AtspiRect out = *r;
  g_free(r);
  return out;
}

// Two members of the element's box (its corner, or its width and height).
std::optional<std::pair<double, double>> extentsPair(AtspiAccessible *accessible, gint AtspiRect::*first,
                                                     gint AtspiRect::*second) {
  return guarded([&]() -> std::optional<std::pair<double, double>> {
    std::optional<AtspiRect> r = extentsOf(accessible);
    if (!r) return std::nullopt;
    return std::pair<double, double>{double((*r).*first), double((*r).*second)};
  });
}

// What a call that acts answers: done, or it could not complete (failed, refused or unanswered).
long outcome(gboolean done, GError *error) {
  if (error) dropError(error);
  return error || !done ? platform::kAxErrorCannotComplete : 0;
}

std::string numberText(double v) {
  char buf[64];
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) std::snprintf(buf, sizeof buf, "%.0f", v);
  else std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

}  // namespace

std::atomic<bool> &callUnanswered() {
  static std::atomic<bool> unanswered{false};
  return unanswered;
}

void dropError(GError *error) {
  if (!error) return;
  // The texts libatspi and D-Bus give a call that ran out of time, or an application they judged hung.
  const std::string_view text = error->message ? error->message : "";
  for (std::string_view unanswered : {"timeout from dbind", "appears to be hung", "Did not receive a reply"})
    if (text.find(unanswered) != std::string_view::npos) callUnanswered().store(true);
  g_error_free(error);
}

std::recursive_mutex &atspiLock() {
  static std::recursive_mutex lock;
  return lock;
}

std::string axRoleName(int role, const std::string &atspiRoleName) {
  switch (role) {
  case ATSPI_ROLE_APPLICATION: return "AXApplication";
  case ATSPI_ROLE_FRAME:
  case ATSPI_ROLE_DIALOG: return "AXWindow";
  case ATSPI_ROLE_PUSH_BUTTON: return "AXButton";
  case ATSPI_ROLE_TEXT:
  case ATSPI_ROLE_PASSWORD_TEXT: return "AXTextField";
  case ATSPI_ROLE_LABEL: return "AXStaticText";
  default: break;
  }
  std::string out = "AX";
  bool upper = true;
  for (char c : atspiRoleName) {
    if (c == ' ' || c == '_' || c == '-') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
    upper = false;
  }
  return out == "AX" ? "AXUnknown" : out;
}

AtspiElement::AtspiElement(AtspiAccessible *a) : accessible_(a) { g_object_ref(a); }

AtspiElement::~AtspiElement() {
  std::lock_guard guard(atspiLock());
  g_object_unref(accessible_);
}

std::optional<std::string> AtspiElement::role() {
  return guarded([&]() -> std::optional<std::string> {
    std::optional<AtspiRole> r = roleOf(accessible_);
    if (!r) return std::nullopt;
    gchar *name = atspi_role_get_name(*r);
    std::string text = name ? name : "";
    g_free(name);
    return axRoleName(*r, text);
  });
}

std::optional<std::string> AtspiElement::subrole() {
  return guarded([&]() -> std::optional<std::string> {
    if (roleOf(accessible_) == ATSPI_ROLE_PASSWORD_TEXT) return "AXSecureTextField";
    return std::nullopt;
  });
}

std::optional<std::string> AtspiElement::title() { return textOf(accessible_, atspi_accessible_get_name); }
std::optional<std::string> AtspiElement::description() { return textOf(accessible_, atspi_accessible_get_description); }
std::optional<std::string> AtspiElement::identifier() {
  return textOf(accessible_, atspi_accessible_get_accessible_id);
}

platform::AxValue AtspiElement::value() {
  return guarded([&]() -> platform::AxValue {
    if (AtspiText *text = atspi_accessible_get_text_iface(accessible_)) {
      GError *error = nullptr;
      gint count = atspi_text_get_character_count(text, &error);
      std::optional<std::string> contents;
      if (!error) contents = taken(atspi_text_get_text(text, 0, count, &error), error);
      else dropError(error);
      g_object_unref(text);
      if (contents) return {platform::AxValue::Kind::text, *contents};
    }
    if (AtspiValue *value = atspi_accessible_get_value_iface(accessible_)) {
      GError *error = nullptr;
      gdouble v = atspi_value_get_current_value(value, &error);
      g_object_unref(value);
      if (!error) return {platform::AxValue::Kind::number, numberText(v)};
      dropError(error);
    }
    return {};
  });
}

std::optional<bool> AtspiElement::enabled() {
  return guarded([&]() -> std::optional<bool> {
    AtspiStateSet *set = atspi_accessible_get_state_set(accessible_);
    if (!set) return std::nullopt;
    bool on = atspi_state_set_contains(set, ATSPI_STATE_ENABLED);
    g_object_unref(set);
    return on;
  });
}

std::optional<std::pair<double, double>> AtspiElement::position() {
  return extentsPair(accessible_, &AtspiRect::x, &AtspiRect::y);
}

std::optional<std::pair<double, double>> AtspiElement::size() {
  return extentsPair(accessible_, &AtspiRect::width, &AtspiRect::height);
}

std::vector<std::string> AtspiElement::actionNames() {
  return guarded([&] {
    std::vector<std::string> names;
    AtspiAction *action = atspi_accessible_get_action_iface(accessible_);
    if (!action) return names;
    GError *error = nullptr;
    gint n = atspi_action_get_n_actions(action, &error);
    for (gint i = 0; !error && i < n; i++) {
      std::optional<std::string> name = taken(atspi_action_get_action_name(action, i, &error), error);
      error = nullptr;
      if (!name) {
        names.clear();  // a list that does not read whole reads as none
        break;
      }
      names.push_back(*name);
    }
    if (error) dropError(error);
    g_object_unref(action);
    return names;
  });
}

std::vector<std::shared_ptr<platform::AxElement>> AtspiElement::children() {
  return guarded([&]() -> std::vector<std::shared_ptr<platform::AxElement>> {
    std::vector<std::shared_ptr<platform::AxElement>> out;
    GError *error = nullptr;
    gint n = atspi_accessible_get_child_count(accessible_, &error);
    if (error) {
      dropError(error);
      return out;
    }
    for (gint i = 0; i < n; i++) {
      AtspiAccessible *child = atspi_accessible_get_child_at_index(accessible_, i, &error);
      if (error || !child) {
        if (error) dropError(error);
        return {};
      }
      out.push_back(std::make_shared<AtspiElement>(child));
      g_object_unref(child);
    }
    return out;
  });
}

long AtspiElement::performAction(const std::string &name) {
  return guarded([&] {
    AtspiAction *action = atspi_accessible_get_action_iface(accessible_);
    if (!action) return platform::kAxErrorActionUnsupported;
    GError *error = nullptr;
    gint n = atspi_action_get_n_actions(action, &error);
    gint index = -1;
    if (!error && n > 0 && name == "AXPress") index = 0;  // the element's own first action presses it
    for (gint i = 0; !error && index < 0 && i < n; i++) {
      std::optional<std::string> candidate = taken(atspi_action_get_action_name(action, i, &error), error);
      error = nullptr;
      if (candidate == name) index = i;
    }
    if (error) dropError(error), error = nullptr;
    long result = platform::kAxErrorActionUnsupported;
    if (index >= 0) {
      gboolean done = atspi_action_do_action(action, index, &error);
      result = outcome(done, error);
    }
    g_object_unref(action);
    return result;
  }, platform::kAxErrorCannotComplete);
}

long AtspiElement::setFocused() {
  return guarded([&] {
    AtspiComponent *c = atspi_accessible_get_component_iface(accessible_);
    if (!c) return platform::kAxErrorAttributeUnsupported;
    GError *error = nullptr;
    gboolean done = atspi_component_grab_focus(c, &error);
    g_object_unref(c);
    return outcome(done, error);
  }, platform::kAxErrorCannotComplete);
}

long AtspiElement::setValue(const std::string &value) {
  return guarded([&] {
    AtspiEditableText *text = atspi_accessible_get_editable_text_iface(accessible_);
    if (!text) return platform::kAxErrorAttributeUnsupported;
    GError *error = nullptr;
    gboolean done = atspi_editable_text_set_text_contents(text, value.c_str(), &error);
    g_object_unref(text);
    return outcome(done, error);
  }, platform::kAxErrorCannotComplete);
}

}  // namespace computer_control::atspi
