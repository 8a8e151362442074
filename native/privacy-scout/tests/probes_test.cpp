// The probes' decisions, reached through a platform that answers on cue.
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include "probes.h"
}

namespace {

struct Fake {
  std::string bundle = "com.example.app";
  bool services_on = true;
  bool flags_readable = true;
  int64_t flags = 0;
  ps_entitlement entitlement = PS_ENTITLEMENT_ABSENT;
  ps_settings_outcome outcome = PS_SETTINGS_ANSWERED;
  int32_t settings_status = 2;
  const char *reason = nullptr;
  const char *name = nullptr;
  int settings_calls = 0;
  uint64_t waited_ns = 0;
  int32_t create_code = 0;
  int32_t permission_code = 0;
  int disposed = 0;
  int asks = -1;
  std::string target;
  uint32_t event_class = 0, event_id = 0;
};

Fake &of(void *ctx) { return *static_cast<Fake *>(ctx); }

ps_platform platform_for(Fake &f) {
  ps_platform p{};
  p.ctx = &f;
  p.bundle_identifier = [](void *c) { return of(c).bundle.c_str(); };
  p.location_services_enabled = [](void *c) { return of(c).services_on; };
  p.signing_flags = [](void *c, int64_t *flags) {
    *flags = of(c).flags;
    return of(c).flags_readable;
  };
  p.location_entitlement = [](void *c) { return of(c).entitlement; };
  p.notification_settings = [](void *c, uint64_t wait_ns, int32_t *status, const char **reason,
                               const char **name) {
    Fake &f = of(c);
    f.settings_calls++;
    f.waited_ns = wait_ns;
    *status = f.settings_status;
    *reason = f.reason;
    *name = f.name;
    return f.outcome;
  };
  p.create_target_address = [](void *c, const char *id, size_t size, void **address) {
    of(c).target.assign(id, size);
    *address = c;
    return of(c).create_code;
  };
  p.determine_permission = [](void *c, void *, uint32_t event_class, uint32_t event_id, bool ask) {
    of(c).asks = ask;
    of(c).event_class = event_class;
    of(c).event_id = event_id;
    return of(c).permission_code;
  };
  p.dispose_address = [](void *c, void *) { of(c).disposed++; };
  return p;
}

const char *blocker(Fake &f) {
  ps_platform p = platform_for(f);
  return ps_location_prompt_blocker(&p);
}

TEST(LocationPromptBlocker, FollowsServicesSigningAndEntitlement) {
  const char *off = "location-services-off";
  const char *missing = "hardened-runtime-without-location-entitlement";
  struct Case {
    bool services_on, flags_readable;
    int64_t flags;
    ps_entitlement entitlement;
    const char *want;
  } cases[] = {
      {false, true, 0x10000, PS_ENTITLEMENT_PRESENT, off},
      {true, false, 0x10000, PS_ENTITLEMENT_ABSENT, nullptr},   // signing unreadable: no blocker
      {true, true, 0x2, PS_ENTITLEMENT_ABSENT, nullptr},        // not hardened
      {true, true, 0x10002, PS_ENTITLEMENT_ABSENT, missing},    // hardened without the entitlement
      {true, true, 0x10000, PS_ENTITLEMENT_NO_TASK, missing},   // no task object counts as missing
      {true, true, 0x10000, PS_ENTITLEMENT_PRESENT, nullptr},   // any value, even false
  };
  for (const Case &c : cases) {
    Fake f;
    f.services_on = c.services_on;
    f.flags_readable = c.flags_readable;
    f.flags = c.flags;
    f.entitlement = c.entitlement;
    const char *got = blocker(f);
    if (c.want) EXPECT_STREQ(got, c.want) << c.flags << " " << c.entitlement;
    else EXPECT_EQ(got, nullptr) << c.flags << " " << c.entitlement;
  }
}

struct NotificationAnswer {
  int32_t status;
  std::string message;
};

NotificationAnswer notification(Fake &f) {
  ps_platform p = platform_for(f);
  NotificationAnswer a{};
  char message[PS_MESSAGE_SIZE];
  memset(message, 'x', sizeof message);
  ps_notification_body(&p, &a.status, message);
  a.message = message;
  return a;
}

TEST(NotificationBody, WithoutBundleNothingIsAsked) {
  for (const char *bundle : {"", "\0"}) {
    Fake f;
    f.bundle = bundle;
    NotificationAnswer a = notification(f);
    EXPECT_EQ(a.status, -1);
    EXPECT_EQ(a.message, "no bundle identifier for this process");
    EXPECT_EQ(f.settings_calls, 0);
  }
}

TEST(NotificationBody, AnswerTimeOutAndExceptions) {
  Fake answered;
  answered.settings_status = 2;
  NotificationAnswer a = notification(answered);
  EXPECT_EQ(a.status, 2);
  EXPECT_EQ(a.message, "");
  EXPECT_EQ(answered.waited_ns, 3000000000ull);

  Fake silent;
  silent.outcome = PS_SETTINGS_TIMED_OUT;
  a = notification(silent);
  EXPECT_EQ(a.status, -1);
  EXPECT_EQ(a.message, "notification settings timed out");

  struct Case {
    const char *reason, *name, *want;
  } raised[] = {{"center gone", "NSInternalInconsistencyException", "center gone"},
                {nullptr, "NSInternalInconsistencyException", "NSInternalInconsistencyException"},
                {nullptr, nullptr, ""}};
  for (const Case &c : raised) {
    Fake f;
    f.outcome = PS_SETTINGS_RAISED;
    f.reason = c.reason;
    f.name = c.name;
    a = notification(f);
    EXPECT_EQ(a.status, -1);
    EXPECT_EQ(a.message, c.want);
  }
}

TEST(NotificationBody, LongReasonIsCutTo255Bytes) {
  std::string reason(400, 'r');
  Fake f;
  f.outcome = PS_SETTINGS_RAISED;
  f.reason = reason.c_str();
  EXPECT_EQ(notification(f).message, std::string(255, 'r'));
}

TEST(AutomationBody, MapsResultCodesAndPassesTheAskFlag) {
  struct Case {
    int32_t code;
    bool ask;
    const char *want;
  } cases[] = {{0, false, "granted"}, {-1743, true, "denied"}, {-1744, false, "not-determined"},
               {-600, true, "unknown"}};
  for (const Case &c : cases) {
    Fake f;
    f.permission_code = c.code;
    ps_platform p = platform_for(f);
    char result[PS_RESULT_SIZE];
    ps_automation_body(&p, c.ask, result);
    EXPECT_STREQ(result, c.want);
    EXPECT_EQ(f.asks, c.ask ? 1 : 0);
    EXPECT_EQ(f.target, "com.apple.systemevents");
    EXPECT_EQ(f.event_class, 0x2A2A2A2Au);
    EXPECT_EQ(f.event_id, 0x2A2A2A2Au);
    EXPECT_EQ(f.disposed, 1);
  }
}

TEST(AutomationBody, AddressThatCannotBeMadeIsUnknownWithoutAsking) {
  Fake f;
  f.create_code = -1743;  // the address error itself is mapped, even one that looks like a denial
  ps_platform p = platform_for(f);
  char result[PS_RESULT_SIZE];
  ps_automation_body(&p, true, result);
  EXPECT_STREQ(result, "denied");
  EXPECT_EQ(f.asks, -1);
  EXPECT_EQ(f.disposed, 0);

  Fake linux_like;
  linux_like.create_code = -1708;
  p = platform_for(linux_like);
  ps_automation_body(&p, false, result);
  EXPECT_STREQ(result, "unknown");
}

TEST(LinuxPlatform, AnswersFromTheRealSystem) {
  const ps_platform *p = ps_platform_current();
  EXPECT_STREQ(p->bundle_identifier(p->ctx), "");
  char path[PS_EXEC_PATH_SIZE];
  ASSERT_TRUE(p->executable_path(p->ctx, path, sizeof path));
  char want[PS_EXEC_PATH_SIZE];
  ssize_t n = readlink("/proc/self/exe", want, sizeof want - 1);
  ASSERT_GT(n, 0);
  want[n] = '\0';
  EXPECT_STREQ(path, want);
  char tiny[4];
  EXPECT_FALSE(p->executable_path(p->ctx, tiny, sizeof tiny));
  EXPECT_TRUE(p->is_main_thread(p->ctx));
  EXPECT_STREQ(ps_location_prompt_blocker(p), "location-services-off");
}

}  // namespace
