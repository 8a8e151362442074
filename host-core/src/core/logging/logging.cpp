/*
 * Gives out named loggers that share one sink and one level, both kept in a mutex-guarded
 * registry. A logger may be fetched before init(): its lines go nowhere until init() puts stderr
 * behind the shared sink, and it then picks up the configured level too.
 */
#include "core/logging/logging.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace host::logging {
namespace {

struct Registry {
  std::mutex mu;
  // Every logger shares this sink; it stays empty until init() adds stderr.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  // std::less<> lets get() look up a string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  spdlog::level::level_enum level = spdlog::level::info;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may log during exit
  return *r;
}

}  // namespace

std::optional<spdlog::level::level_enum> parse_level(std::string_view name) {
  std::string lower(name);
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

void init() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const char* no_color = std::getenv("NO_COLOR");
  // NO_COLOR set to an empty string counts as not set.
  bool colours = !(no_color && *no_color);
  auto out = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(colours ? spdlog::color_mode::automatic
                                                                           : spdlog::color_mode::never);
  out->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                                  spdlog::pattern_time_type::utc));
  // Replaces the list instead of adding to it, so calling init() again does not print lines twice.
  r.sink->set_sinks({out});
  r.level = spdlog::level::info;
  if (const char* filter = std::getenv("YORL_VODE_LOG")) {
    // An unknown name leaves the level at info.
    if (auto lvl = parse_level(filter)) r.level = *lvl;
  }
  for (auto& [_, logger] : r.loggers) logger->set_level(r.level);
  // spdlog's own default logger writes to stdout, which carries the protocol: route it to our sink.
  auto fallback = std::make_shared<spdlog::logger>(std::string(kHostTarget), r.sink);
  fallback->set_level(r.level);
  fallback->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(fallback));
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  logger->set_level(r.level);
  // Flushes after each line, so the last ones are not lost in a buffer if the process dies.
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace host::logging
