#include "probes.h"

#include <string.h>

#define SIGNATURE_RUNTIME 0x10000
#define TYPE_WILDCARD 0x2A2A2A2Au
#define SYSTEM_EVENTS "com.apple.systemevents"

static void copy_text(char *dst, size_t size, const char *src) {
  size_t n = strlen(src);
  if (n > size - 1) n = size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

const char *ps_location_prompt_blocker(const ps_platform *p) {
  if (!p->location_services_enabled(p->ctx)) return "location-services-off";
  int64_t flags = 0;
  if (!p->signing_flags(p->ctx, &flags) || !(flags & SIGNATURE_RUNTIME)) return NULL;
  if (p->location_entitlement(p->ctx) == PS_ENTITLEMENT_PRESENT) return NULL;
  return "hardened-runtime-without-location-entitlement";
}

void ps_notification_body(const ps_platform *p, int32_t *status, char message[PS_MESSAGE_SIZE]) {
  *status = -1;
  message[0] = '\0';
  const char *bundle = p->bundle_identifier(p->ctx);
  if (!bundle || !*bundle) {
    copy_text(message, PS_MESSAGE_SIZE, PS_MSG_NO_BUNDLE);
    return;
  }
  int32_t cell = -1;
  const char *reason = NULL, *name = NULL;
  switch (p->notification_settings(p->ctx, PS_NOTIFICATION_WAIT_NS, &cell, &reason, &name)) {
  case PS_SETTINGS_ANSWERED:
    *status = cell;
    break;
  case PS_SETTINGS_TIMED_OUT:
    copy_text(message, PS_MESSAGE_SIZE, PS_MSG_TIMED_OUT);
    break;
  case PS_SETTINGS_RAISED:
    if (reason) copy_text(message, PS_MESSAGE_SIZE, reason);
    else if (name) copy_text(message, PS_MESSAGE_SIZE, name);
    break;
  }
}

const char *ps_automation_text(int32_t code) {
  switch (code) {
  case 0: return "granted";
  case -1743: return "denied";
  case -1744: return "not-determined";
  default: return "unknown";
  }
}

void ps_automation_body(const ps_platform *p, bool ask, char result[PS_RESULT_SIZE]) {
  void *address = NULL;
  int32_t code = p->create_target_address(p->ctx, SYSTEM_EVENTS, strlen(SYSTEM_EVENTS), &address);
  if (code == 0) {
    code = p->determine_permission(p->ctx, address, TYPE_WILDCARD, TYPE_WILDCARD, ask);
    p->dispose_address(p->ctx, address);
  }
  copy_text(result, PS_RESULT_SIZE, ps_automation_text(code));
}
