#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "desktop_entries/desktop_entry.h"
#include "methods/handlers.h"
#include "methods/params.h"

extern char **environ;

namespace computer_control::methods {

using desktop_entries::DesktopEntry;
using protocol::AxError;

namespace {

constexpr size_t kListLimit = 500;

std::optional<Json> appRecord(const platform::App &app) {
  std::string id = app.bundleIdentifier.value_or(app.executablePath.value_or(""));
  if (id.empty()) return std::nullopt;
  Json entry = {{"appId", id}, {"name", app.name.value_or(id)}, {"running", true}};
  if (app.bundleIdentifier) entry["bundleIdentifier"] = *app.bundleIdentifier;
  if (app.executablePath) entry["executablePath"] = *app.executablePath;
  if (app.signingIdentity) entry["signingIdentity"] = *app.signingIdentity;
  return entry;
}

std::string nameOf(const Json &entry) {
  auto it = entry.find("name");
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<Json> installedApps(platform::Platform &p) {
  std::map<std::string, Json> byId;
  std::vector<std::string> order;  // first-seen order, so equal names keep a stable place
  auto store = [&](const std::string &id, Json entry) {
    if (!byId.contains(id)) order.push_back(id);
    byId[id] = std::move(entry);
  };
  for (const platform::App &app : p.runningApplications()) {
    std::optional<Json> entry = appRecord(app);
    if (!entry) continue;
    std::string id = (*entry)["appId"];
    store(id, std::move(*entry));
  }
  for (const std::string &folder : desktop_entries::applicationFolders()) {
    std::vector<DesktopEntry> entries = desktop_entries::entriesIn(folder);
    std::sort(entries.begin(), entries.end(), [](auto &a, auto &b) { return a.fileName < b.fileName; });
    for (const DesktopEntry &e : entries) {
      if (!e.listable()) continue;
      std::string id = e.id();
      if (id.empty() || byId.contains(id)) continue;  // running applications and earlier folders win
      std::string name = e.value("Name");
      if (name.empty()) {
        name = e.fileName;
        for (size_t at; (at = name.find(".desktop")) != std::string::npos;) name.erase(at, 8);
      }
      store(id, {{"appId", id}, {"name", name}, {"executablePath", e.path}, {"running", false}, {"bundleIdentifier", id}});
    }
  }
  std::vector<Json> list;
  for (const std::string &id : order) list.push_back(std::move(byId[id]));
  std::stable_sort(list.begin(), list.end(), [](const Json &a, const Json &b) {
    icu::UnicodeString left = icu::UnicodeString::fromUTF8(nameOf(a));
    return left.caseCompare(icu::UnicodeString::fromUTF8(nameOf(b)), U_FOLD_CASE_DEFAULT) < 0;
  });
  if (list.size() > kListLimit) list.resize(kListLimit);
  return list;
}

// Finds the entry by listing the folders; the id is never joined into a path.
std::optional<DesktopEntry> findEntry(const std::string &appId) {
  bool isPath = appId.starts_with("/");
  for (const std::string &folder : desktop_entries::applicationFolders()) {
    for (DesktopEntry &e : desktop_entries::entriesIn(folder)) {
      bool match = isPath ? e.path == appId : (e.id() == appId || e.fileName == appId);
      if (match) return std::move(e);
    }
  }
  return std::nullopt;
}

// Starts the program in its own session with no terminal streams, without a shell.
bool spawnDetached(const std::vector<std::string> &args) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; fd++) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0;
}

std::optional<AxError> launchApp(const std::string &appId) {
  if (appId.starts_with("/") && !appId.ends_with(".desktop"))
    return AxError::unsupported("launch_app only accepts .app bundles");
  std::optional<DesktopEntry> entry = findEntry(appId);
  if (!entry || entry->value("Type") != "Application") return AxError::unsupported("application not found: " + appId);
  auto args = desktop_entries::execArguments(entry->value("Exec"));
  if (!args || !spawnDetached(*args)) return AxError::failed("launch failed: " + appId);
  return std::nullopt;
}

}  // namespace

void desktopAppsList(Context &ctx, int64_t id, const Json &) {
  ctx.out.respond(id, {{"apps", installedApps(ctx.platform)}});
}

void desktopLaunchApp(Context &ctx, int64_t id, const Json &params) {
  std::optional<std::string> appId = stringParam(params, "appId");
  if (!appId) return ctx.out.respondError(id, "appId is required");
  if (std::optional<AxError> failure = launchApp(*appId)) return ctx.out.respondAxError(id, *failure);
  ctx.out.respond(id, {{"ok", true}, {"target", targetDictionary(frontmostTarget(ctx.platform))}});
}

}  // namespace computer_control::methods
