/* What the probes decide from the platform's answers, apart from Node-API. */
#ifndef PRIVACY_SCOUT_PROBES_H
#define PRIVACY_SCOUT_PROBES_H

#include "platform.h"

#define PS_MESSAGE_SIZE 256
#define PS_RESULT_SIZE 16
#define PS_EXEC_PATH_SIZE 1024
#define PS_NOTIFICATION_WAIT_NS 3000000000ull

#define PS_MSG_NO_BUNDLE "no bundle identifier for this process"
#define PS_MSG_TIMED_OUT "notification settings timed out"
#define PS_MSG_OFF_MAIN "location requests must run on the main thread"

/* "location-services-off", "hardened-runtime-without-location-entitlement", or NULL. */
const char *ps_location_prompt_blocker(const ps_platform *p);

/* The notification work body: *status -1 and a reason in message, or the platform's value. */
void ps_notification_body(const ps_platform *p, int32_t *status, char message[PS_MESSAGE_SIZE]);

/* The automation work body: one of "granted", "denied", "not-determined", "unknown". */
void ps_automation_body(const ps_platform *p, bool ask, char result[PS_RESULT_SIZE]);

const char *ps_automation_text(int32_t code);

#endif
