/* privacy-scout: the Node-API module that tells the desktop shell which privacy permissions the
   application holds and asks for them. Every platform question goes through ps_platform. */
#define NAPI_VERSION 8
#include <node_api.h>

#include <stdlib.h>
#include <string.h>

#include "probes.h"

/* A failed Node-API call becomes a thrown Error, unless one is already pending. */
static napi_value fail(napi_env env) {
  const napi_extended_error_info *info = NULL;
  napi_get_last_error_info(env, &info);
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (!pending) {
    const char *message = info && info->error_message ? info->error_message : "privacy-scout napi call failed";
    napi_throw_error(env, NULL, message);
  }
  return NULL;
}

#define CHECK(call)                                                                                \
  do {                                                                                             \
    if ((call) != napi_ok) return fail(env);                                                       \
  } while (0)

static napi_value GetIdentity(napi_env env, napi_callback_info info) {
  (void)info;
  const ps_platform *p = ps_platform_current();
  const char *bundle = p->bundle_identifier(p->ctx);
  char path[PS_EXEC_PATH_SIZE];
  if (!p->executable_path(p->ctx, path, sizeof path)) path[0] = '\0';
  napi_value object, value;
  CHECK(napi_create_object(env, &object));
  CHECK(napi_create_string_utf8(env, bundle ? bundle : "", NAPI_AUTO_LENGTH, &value));
  CHECK(napi_set_named_property(env, object, "bundleId", value));
  CHECK(napi_create_string_utf8(env, path, NAPI_AUTO_LENGTH, &value));
  CHECK(napi_set_named_property(env, object, "execPath", value));
  return object;
}

static napi_value GetAccessibilityStatus(napi_env env, napi_callback_info info) {
  (void)info;
  const ps_platform *p = ps_platform_current();
  napi_value result;
  CHECK(napi_get_boolean(env, p->accessibility_trusted(p->ctx), &result));
  return result;
}

static napi_value GetLocationStatus(napi_env env, napi_callback_info info) {
  (void)info;
  const ps_platform *p = ps_platform_current();
  napi_value result;
  CHECK(napi_create_int32(env, p->location_status(p->ctx), &result));
  return result;
}

static napi_value GetLocationPromptBlocker(napi_env env, napi_callback_info info) {
  (void)info;
  const char *blocker = ps_location_prompt_blocker(ps_platform_current());
  napi_value result;
  if (blocker) CHECK(napi_create_string_utf8(env, blocker, NAPI_AUTO_LENGTH, &result));
  else CHECK(napi_get_null(env, &result));
  return result;
}

static napi_value RequestLocationAuthorization(napi_env env, napi_callback_info info) {
  (void)info;
  const ps_platform *p = ps_platform_current();
  if (!p->is_main_thread(p->ctx)) {
    napi_throw_error(env, NULL, PS_MSG_OFF_MAIN);
    return NULL;
  }
  bool blocked = ps_location_prompt_blocker(p) != NULL;
  if (!blocked) p->request_location(p->ctx);
  napi_value result;
  CHECK(napi_get_boolean(env, !blocked, &result));
  return result;
}

typedef struct NotificationVode {
  napi_async_work vode;
  napi_deferred deferred;
  int32_t status;
  char message[PS_MESSAGE_SIZE];
} NotificationVode;

typedef struct AutomationVode {
  napi_async_work vode;
  napi_deferred deferred;
  bool ask;
  char result[PS_RESULT_SIZE];
} AutomationVode;

static void ExecuteNotificationVode(napi_env env, void *data) {
  (void)env;
  NotificationVode *w = data;
  ps_notification_body(ps_platform_current(), &w->status, w->message);
}

static void CompleteNotificationVode(napi_env env, napi_status status, void *data) {
  (void)status;
  NotificationVode *w = data;
  napi_value value;
  if (w->status < 0) {
    napi_value message;
    napi_create_string_utf8(env, w->message[0] ? w->message : "unavailable", NAPI_AUTO_LENGTH, &message);
    napi_create_error(env, NULL, message, &value);
    napi_reject_deferred(env, w->deferred, value);
  } else {
    napi_create_int32(env, w->status, &value);
    napi_resolve_deferred(env, w->deferred, value);
  }
  napi_delete_async_work(env, w->vode);
  free(w);
}

static void ExecuteAutomationVode(napi_env env, void *data) {
  (void)env;
  AutomationVode *w = data;
  ps_automation_body(ps_platform_current(), w->ask, w->result);
}

static void CompleteAutomationVode(napi_env env, napi_status status, void *data) {
  (void)status;
  AutomationVode *w = data;
  napi_value value;
  napi_create_string_utf8(env, w->result, NAPI_AUTO_LENGTH, &value);
  napi_resolve_deferred(env, w->deferred, value);
  napi_delete_async_work(env, w->vode);
  free(w);
}

/* Queues the work; on a failure the record is freed and the call throws. The promise is then
   never settled, as nothing will ever settle it. */
static napi_value queue(napi_env env, const char *resource, napi_async_execute_callback execute,
                        napi_async_complete_callback complete, void *record, napi_async_work *vode,
                        napi_value promise) {
  napi_value name;
  if (napi_create_string_utf8(env, resource, NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_create_async_work(env, NULL, name, execute, complete, record, vode) != napi_ok) {
    free(record);
    return fail(env);
  }
  if (napi_queue_async_work(env, *vode) != napi_ok) {
    napi_delete_async_work(env, *vode);
    free(record);
    return fail(env);
  }
  return promise;
}

static napi_value GetNotificationAuthorization(napi_env env, napi_callback_info info) {
  (void)info;
  napi_deferred deferred;
  napi_value promise;
  CHECK(napi_create_promise(env, &deferred, &promise));
  NotificationVode *w = calloc(1, sizeof *w);
  if (!w) {
    napi_throw_error(env, NULL, "privacy-scout napi call failed");
    return NULL;
  }
  w->status = -1;
  w->deferred = deferred;
  return queue(env, "privacyScoutNotification", ExecuteNotificationVode, CompleteNotificationVode, w,
               &w->vode, promise);
}

static napi_value StartAutomationVode(napi_env env, bool ask) {
  napi_deferred deferred;
  napi_value promise;
  CHECK(napi_create_promise(env, &deferred, &promise));
  AutomationVode *w = calloc(1, sizeof *w);
  if (!w) {
    napi_throw_error(env, NULL, "privacy-scout napi call failed");
    return NULL;
  }
  w->ask = ask;
  strcpy(w->result, "unknown");
  w->deferred = deferred;
  return queue(env, "privacyScoutAutomation", ExecuteAutomationVode, CompleteAutomationVode, w, &w->vode,
               promise);
}

static napi_value GetAutomationStatus(napi_env env, napi_callback_info info) {
  (void)info;
  return StartAutomationVode(env, false);
}

static napi_value RequestAutomationAuthorization(napi_env env, napi_callback_info info) {
  (void)info;
  return StartAutomationVode(env, true);
}

#define METHOD(name, fn) {name, NULL, fn, NULL, NULL, NULL, napi_default, NULL}

#ifndef NODE_API_MODULE_GET_API_VERSION
/* Older node headers leave this out of NAPI_MODULE_INIT; the addon still names its version. */
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return NAPI_VERSION; }
#endif

NAPI_MODULE_INIT() {
  static const napi_property_descriptor properties[] = {
      METHOD("getIdentity", GetIdentity),
      METHOD("getAccessibilityStatus", GetAccessibilityStatus),
      METHOD("getLocationStatus", GetLocationStatus),
      METHOD("getLocationPromptBlocker", GetLocationPromptBlocker),
      METHOD("requestLocationAuthorization", RequestLocationAuthorization),
      METHOD("getNotificationAuthorization", GetNotificationAuthorization),
      METHOD("getAutomationStatus", GetAutomationStatus),
      METHOD("requestAutomationAuthorization", RequestAutomationAuthorization),
  };
  napi_define_properties(env, exports, sizeof properties / sizeof properties[0], properties);
  return exports;
}
