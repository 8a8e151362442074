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
    GError *error = nullptr;
    gint apps = atspi_accessible_get_child_count(desktop, &error);
    if (error) dropError(error), error = nullptr, apps = 0;
    for (gint i = 0; i < apps && !found && !callUnanswered().load(); i++) {
      AtspiAccessible *app = atspi_accessible_get_child_at_index(desktop, i, &error);
      if (error || !app) {
        if (error) dropError(error), error = nullptr;
        continue;
      }
      guint appPid = atspi_accessible_get_process_id(app, &error);
      if (error) dropError(error), error = nullptr;
      else if (appPid == guint(pid)) found = activeWindowOf(app);
      g_object_unref(app);
    }
    g_object_unref(desktop);
    return found;
  }

  bool takeCallUnanswered() override { return callUnanswered().exchange(false); }

  bool secureInputActive() override {
    std::lock_guard guard(atspiLock());
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); i++) {
    }
    return passwordFocused_;
  }

 private:
  static std::shared_ptr<platform::AxElement> activeWindowOf(AtspiAccessible *app) {
    GError *error = nullptr;
    gint n = atspi_accessible_get_child_count(app, &error);
    if (error) dropError(error), error = nullptr, n = 0;
    std::shared_ptr<platform::AxElement> window;
    for (gint i = 0; i < n && !window; i++) {
      AtspiAccessible *child = atspi_accessible_get_child_at_index(app, i, &error);
      if (error || !child) {
        if (error) dropError(error), error = nullptr;
        continue;
      }
      if (hasState(child, ATSPI_STATE_ACTIVE)) window = std::make_shared<AtspiElement>(child);
      g_object_unref(child);
    }
    return window ? window : std::make_shared<AtspiElement>(app);
  }

  static void onFocus(AtspiEvent *event, void *self) {
    auto *provider = static_cast<AtspiProvider *>(self);
    GError *error = nullptr;
    bool password = event->source && atspi_accessible_get_role(event->source, &error) == ATSPI_ROLE_PASSWORD_TEXT;
    if (error) g_error_free(error);
    if (event->detail1) provider->passwordFocused_ = password;
    else if (password) provider->passwordFocused_ = false;
    g_boxed_free(ATSPI_TYPE_EVENT, event);
  }

  AtspiEventListener *listener_ = nullptr;
  std::atomic<bool> passwordFocused_{false};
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
