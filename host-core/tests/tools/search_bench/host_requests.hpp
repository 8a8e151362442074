#pragma once
// Grep as a user's shell sends it: `tools.execute` requests over JSON-RPC to the built host,
// started once with its own data folder, in a session whose project is the searched tree.
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "blackbox/host_process.hpp"
#include "support/temp_dir.hpp"

namespace host::bench {

class GrepHost {
 public:
  // `in_process`: rg switched off, so the host searches on its own.
  GrepHost(const std::string& root, bool in_process) {
    test::HostOptions options;
    options.env["YORL_VODE_DATA_DIR"] = data_.path();
    options.env["YORL_VODE_DISABLE_RG"] = in_process ? std::optional<std::string>("1") : std::nullopt;
    process_ = std::make_unique<test::HostProcess>(options);
    call("app.handshake", {{"protocolVersion", 11}});
    session_ = call("session.create", {{"projectPath", root}})["result"]["session"]["id"];
    call("session.configure", {{"id", session_}, {"mode", "agent"}, {"permissionMode", "ask"}});
  }

  // One Grep; its answer's content, or null when it failed.
  nlohmann::json grep(const nlohmann::json& args) {
    nlohmann::json r = call("tools.execute", {{"sessionId", session_},
                                              {"toolCallId", "call-" + std::to_string(next_id_)},
                                              {"toolName", "Grep"},
                                              {"args", args},
                                              {"mode", "agent"}});
    const nlohmann::json& result = r["result"];
    return result.is_object() && result.value("ok", false) ? result["content"] : nlohmann::json();
  }

  // The stage lines the host wrote when run with YORL_VODE_STAGE_TIMES.
  std::string stage_lines() const {
    std::string out;
    const std::string text = process_->stderr_text();
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::size_t mark = text.find("stage times ", at);
      if (mark < end) out += text.substr(mark, end - mark) + "\n";
      at = end + 1;
    }
    return out;
  }

 private:
  nlohmann::json call(const std::string& method, const nlohmann::json& params) {
    const int id = ++next_id_;
    process_->send_json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    auto answer = process_->read_answer(id, std::chrono::minutes(5));
    return answer ? *answer : nlohmann::json();
  }

  test::TempDir data_;
  std::unique_ptr<test::HostProcess> process_;
  std::string session_;
  int next_id_ = 0;
};

// The first `cores` of the cores this process may run on, or all of them when 0; children
// started afterwards inherit it. Gives how many it kept.
inline int pin_to_cores(int cores) {
  static cpu_set_t all = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ::sched_getaffinity(0, sizeof set, &set);
    return set;
  }();
  cpu_set_t set;
  CPU_ZERO(&set);
  int kept = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && (cores == 0 || kept < cores); ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &set);
      ++kept;
    }
  }
  ::sched_setaffinity(0, sizeof set, &set);
  return kept;
}

}  // namespace host::bench
