/* The questions the addon asks the operating system, behind one struct so that each
   platform answers them its own way and tests can answer them on cue. */
#ifndef PRIVACY_SCOUT_PLATFORM_H
#define PRIVACY_SCOUT_PLATFORM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef enum {
  PS_SETTINGS_ANSWERED, /* the handler ran within the wait; *status holds its value */
  PS_SETTINGS_TIMED_OUT,
  PS_SETTINGS_RAISED /* a platform exception; reason and name may each be NULL */
} ps_settings_outcome;

typedef enum {
  PS_ENTITLEMENT_NO_TASK = -1, /* the task object of the own process could not be made */
  PS_ENTITLEMENT_ABSENT = 0,
  PS_ENTITLEMENT_PRESENT = 1 /* any value at all, even false */
} ps_entitlement;

typedef struct ps_platform {
  void *ctx;
  /* NULL or "" when the process has none. */
  const char *(*bundle_identifier)(void *ctx);
  /* Writes the zero-terminated path; false when it does not fit in size bytes. */
  bool (*executable_path)(void *ctx, char *buf, size_t size);
  bool (*accessibility_trusted)(void *ctx);
  bool (*is_main_thread)(void *ctx);
  /* The platform's location authorization value; callable from any thread. */
  int32_t (*location_status)(void *ctx);
  bool (*location_services_enabled)(void *ctx);
  /* The code-signing flags of the own process; false when any step of reading them fails. */
  bool (*signing_flags)(void *ctx, int64_t *flags);
  ps_entitlement (*location_entitlement)(void *ctx);
  /* Asks the user for when-in-use location access; main thread only. */
  void (*request_location)(void *ctx);
  /* Reads the notification settings, waiting at most wait_ns for the answer. */
  ps_settings_outcome (*notification_settings)(void *ctx, uint64_t wait_ns, int32_t *status,
                                               const char **reason, const char **name);
  /* Makes the address of the bundle id; returns 0 and sets *address, else the error code. */
  int32_t (*create_target_address)(void *ctx, const char *bundle_id, size_t size, void **address);
  int32_t (*determine_permission)(void *ctx, void *address, uint32_t event_class, uint32_t event_id,
                                  bool ask);
  void (*dispose_address)(void *ctx, void *address);
} ps_platform;

/* The platform the addon runs on. */
const ps_platform *ps_platform_current(void);

#endif
