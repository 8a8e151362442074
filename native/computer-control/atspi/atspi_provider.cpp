#include "atspi/atspi_provider.h"

#include <atomic>
#include <cstdlib>

#include <atspi/atspi.h>

#include "atspi/atspi_element.h"

namespace computer_control::atspi {

namespace {

// Nothing of GLib's reaches standard error: the shell reads no diagnostics from us.
GLogWriterOutput silentWriter(GLogLevelFlags, const GLogField *, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }
void silentHandler(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

bool hasState(AtspiAccessible *a, AtspiStateType state) {
  AtspiStateSet *set = atspi_accessible_get_state_set(a);
  if (!set) return false;
  bool has = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return has;
}

// Calls `visit` with each child of `parent` that can be read, until it answers true or an
// application leaves a call unanswered.
template <typename Visit>
void eachChild(AtspiAccessible *parent, Visit visit) {
  GError *error = nullptr;
  gint n = atspi_accessible_get_child_count(parent, &error);
  if (error) dropError(error), error = nullptr, n = 0;
  for (gint i = 0; i < n && !callUnanswered().load(); i++) {
    AtspiAccessible *child = atspi_accessible_get_child_at_index(parent, i, &error);
    if (error || !child) {
      if (error) dropError(error), error = nullptr;
      continue;
    }
    const bool done = visit(child);
    g_object_unref(child);
    if (done) return;
  }
}

constexpr gint kCallTimeoutMs = 3000;

class AtspiProvider final : public platform::AxProvider {
 public:
  AtspiProvider() {
    std::lock_guard guard(atspiLock());
    atspi_init();
    // D-Bus would wait 25 s for an application that never answers; a few seconds is plenty
    // for a live one, also just after it started.
    atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs);
    // Focus changes tell when a password field holds the keyboard.
    listener_ = atspi_event_listener_new(onFocus, this, nullptr);
    atspi_event_listener_register(listener_, "object:state-changed:focused", nullptr);
  }

  std::shared_ptr<platform::AxElement> focusedWindow(int32_t pid) override {
    std::lock_guard guard(atspiLock());
    AtspiAccessible *desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    std::shared_ptr<platform::AxElement> found;
    eachChild(desktop, [&](AtspiAccessible *app) {
      GError *error = nullptr;
      guint appPid = atspi_accessible_get_process_id(app, &error);
      if (error) dropError(error);
      else if (appPid == guint(pid)) found = activeWindowOf(app);
      return bool(found);
    });
    g_object_unref(desktop);
    return found;
  }

  bool takeCallUnanswered() override { return callUnanswered().exchange(false); }

  ~AtspiProvider() override {
    std::lock_guard guard(atspiLock());
    remember(nullptr);
  }

  // Focus events are only hints: an application that took the focus before it knew of our
  // listener never sends one. So the element they named is asked whether it still holds the
  // focus, and the focus is looked for when it does not. A key is handled a while after it was
  // typed: when the focus has gone nowhere since, the key still counts as the last element's.
  bool secureInputActive() override {
    std::lock_guard guard(atspiLock());
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); i++) {
    }
    if (!focused_ || !hasState(focused_, ATSPI_STATE_FOCUSED)) {
      if (AtspiAccessible *found = findFocused()) {
        remember(found);
        g_object_unref(found);
      }
    }
    return focusedIsPassword_;
  }

 private:
  void remember(AtspiAccessible *element) {
    if (element == focused_) return;
    if (focused_) g_object_unref(focused_);
    focused_ = element ? static_cast<AtspiAccessible *>(g_object_ref(element)) : nullptr;
    focusedIsPassword_ = element && atspi_accessible_get_role(element, nullptr) == ATSPI_ROLE_PASSWORD_TEXT;
  }

  // The focused element of an active window (a new reference), or nothing.
  static AtspiAccessible *findFocused() {
    AtspiAccessible *desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    AtspiAccessible *found = nullptr;
    eachChild(desktop, [&](AtspiAccessible *app) {
      eachChild(app, [&](AtspiAccessible *window) {
        if (hasState(window, ATSPI_STATE_ACTIVE)) found = focusedIn(window);
        return found != nullptr;
      });
      return found != nullptr;
    });
    g_object_unref(desktop);
    return found;
  }

  static AtspiAccessible *focusedIn(AtspiAccessible *window) {
    if (hasState(window, ATSPI_STATE_FOCUSED)) return static_cast<AtspiAccessible *>(g_object_ref(window));
    AtspiCollection *collection = atspi_accessible_get_collection_iface(window);
    if (!collection) return nullptr;
    AtspiStateSet *states = atspi_state_set_new(nullptr);
    atspi_state_set_add(states, ATSPI_STATE_FOCUSED);
    AtspiMatchRule *rule = atspi_match_rule_new(states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE,
                                                nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
                                                ATSPI_Collection_MATCH_NONE, FALSE);
    GError *error = nullptr;
    GArray *matches = atspi_collection_get_matches(collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &error);
    if (error) dropError(error);
    AtspiAccessible *found = nullptr;
    if (matches) {
      for (guint i = 0; i < matches->len; i++) {
        AtspiAccessible *match = g_array_index(matches, AtspiAccessible *, i);
        if (!found) found = match;
        else g_object_unref(match);
      }
      g_array_free(matches, TRUE);
    }
    g_object_unref(rule);
    g_object_unref(states);
    g_object_unref(collection);
    return found;
  }

  static std::shared_ptr<platform::AxElement> activeWindowOf(AtspiAccessible *app) {
    std::shared_ptr<platform::AxElement> window;
    eachChild(app, [&](AtspiAccessible *child) {
      if (hasState(child, ATSPI_STATE_ACTIVE)) window = std::make_shared<AtspiElement>(child);
      return bool(window);
    });
    return window ? window : std::make_shared<AtspiElement>(app);
  }

  static void onFocus(AtspiEvent *event, void *self) {
    if (event->detail1 && event->source) static_cast<AtspiProvider *>(self)->remember(event->source);
    g_boxed_free(ATSPI_TYPE_EVENT, event);
  }

  AtspiEventListener *listener_ = nullptr;
  // The element last known to hold the focus, and whether it takes a password; kept under the lock.
  AtspiAccessible *focused_ = nullptr;
  bool focusedIsPassword_ = false;
};

}  // namespace

std::unique_ptr<platform::AxProvider> makeAtspiProvider() {
  const char *bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return nullptr;
  g_log_set_writer_func(silentWriter, nullptr, nullptr);
  g_log_set_default_handler(silentHandler, nullptr);
  return std::make_unique<AtspiProvider>();
}

}  // namespace computer_control::atspi
