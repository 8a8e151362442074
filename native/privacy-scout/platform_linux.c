/* Linux answers: there are no bundles, no trust gate for input, no location service and no
   Apple events, so each question gets the answer the real system gives or the unavailable path. */
#define _GNU_SOURCE
#include "platform.h"

#include <sys/syscall.h>
#include <unistd.h>

#define ERR_NO_ADDRESS (-1708) /* no Apple-event target exists to address */

static const char *bundle_identifier(void *ctx) {
  (void)ctx;
  return "";
}

static bool executable_path(void *ctx, char *buf, size_t size) {
  (void)ctx;
  ssize_t n = readlink("/proc/self/exe", buf, size);
  if (n < 0 || (size_t)n >= size) return false; /* a path of size bytes may have been cut */
  buf[n] = '\0';
  return true;
}

static bool accessibility_trusted(void *ctx) {
  (void)ctx;
  return true; /* any X client may read the screen and post input */
}

static bool is_main_thread(void *ctx) {
  (void)ctx;
  return syscall(SYS_gettid) == getpid();
}

static int32_t location_status(void *ctx) {
  (void)ctx;
  return 0; /* not determined */
}

static bool location_services_enabled(void *ctx) {
  (void)ctx;
  return false;
}

static bool signing_flags(void *ctx, int64_t *flags) {
  (void)ctx;
  (void)flags;
  return false;
}

static ps_entitlement location_entitlement(void *ctx) {
  (void)ctx;
  return PS_ENTITLEMENT_ABSENT;
}

static void request_location(void *ctx) { (void)ctx; }

static ps_settings_outcome notification_settings(void *ctx, uint64_t wait_ns, int32_t *status,
                                                 const char **reason, const char **name) {
  (void)ctx;
  (void)wait_ns;
  (void)status;
  (void)reason;
  (void)name;
  return PS_SETTINGS_TIMED_OUT; /* unreached: without a bundle id nothing is asked */
}

static int32_t create_target_address(void *ctx, const char *bundle_id, size_t size, void **address) {
  (void)ctx;
  (void)bundle_id;
  (void)size;
  *address = NULL;
  return ERR_NO_ADDRESS;
}

static int32_t determine_permission(void *ctx, void *address, uint32_t event_class, uint32_t event_id,
                                    bool ask) {
  (void)ctx;
  (void)address;
  (void)event_class;
  (void)event_id;
  (void)ask;
  return ERR_NO_ADDRESS;
}

static void dispose_address(void *ctx, void *address) {
  (void)ctx;
  (void)address;
}

static const ps_platform linux_platform = {
    .ctx = NULL,
    .bundle_identifier = bundle_identifier,
    .executable_path = executable_path,
    .accessibility_trusted = accessibility_trusted,
    .is_main_thread = is_main_thread,
    .location_status = location_status,
    .location_services_enabled = location_services_enabled,
    .signing_flags = signing_flags,
    .location_entitlement = location_entitlement,
    .request_location = request_location,
    .notification_settings = notification_settings,
    .create_target_address = create_target_address,
    .determine_permission = determine_permission,
    .dispose_address = dispose_address,
};

const ps_platform *ps_platform_current(void) { return &linux_platform; }
