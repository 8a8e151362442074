#include "rpc/local_terminal_rpc.hpp"

#include <filesystem>
#include <limits>
#include <set>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "local_terminal/local_terminal.hpp"
#include "rpc/lines.hpp"
#include "rpc/params.hpp"
#include "sessions/rows.hpp"

namespace host::rpc::local_terminal_rpc {
namespace {

using Json = nlohmann::json;
using RegistryHandle = std::shared_ptr<local_terminal::TerminalRegistry>;

constexpr std::size_t kSessionIdMax = 512;
constexpr std::size_t kTerminalIdMax = 256;
constexpr std::size_t kProgramMax = 64;
constexpr std::size_t kDataMax = 349'536;
constexpr std::size_t kArgsMax = 64;
constexpr std::size_t kArgOrValueMax = 4096;

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool has_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size())
    if (is_control(base::next_code_point(text, pos))) return true;
  return false;
}

Error invalid(std::string message) { return Error::invalid_params(std::move(message)); }

// A non-negative JSON integer, saturated at the 32-bit maximum; anything else is the default.
std::uint32_t size_param(const Json& params, std::string_view name, std::uint32_t fallback) {
  const Json* v = member(params, name);
  if (!v) return fallback;
  if (v->is_number_unsigned())
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), std::numeric_limits<std::uint32_t>::max()));
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(std::min<std::int64_t>(v->get<std::int64_t>(), std::numeric_limits<std::uint32_t>::max()));
  return fallback;
}

Result<std::vector<std::string>> remote_args(const Json& params) {
  const Json* args = member(params, "args");
  if (!args || !args->is_array() || args->size() > kArgsMax) return std::unexpected(invalid("args are invalid"));
  std::vector<std::string> out;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::unexpected(invalid("args are invalid"));
    const auto& text = arg.get_ref<const std::string&>();
    if (text.size() > kArgOrValueMax || has_control(text)) return std::unexpected(invalid("args are invalid"));
    out.push_back(text);
  }
  return out;
}

// Only the variables that tell ssh which password helper and display to use pass.
Result<std::vector<std::pair<std::string, std::string>>> remote_env(const Json& params) {
  static const std::set<std::string, std::less<>> allowed{"DISPLAY", "SSH_ASKPASS", "SSH_ASKPASS_REQUIRE",
                                                          "KIV_SSH_ASKPASS_SECRET"};
  std::vector<std::pair<std::string, std::string>> out;
  const Json* env = member(params, "env");
  if (!env || !env->is_object()) return out;
  for (auto it = env->begin(); it != env->end(); ++it) {
    if (!allowed.contains(it.key()) || !it->is_string()) return std::unexpected(invalid("env is invalid"));
    const auto& value = it->get_ref<const std::string&>();
    if (value.size() > kArgOrValueMax || value.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
      return std::unexpected(invalid("env is invalid"));
    out.emplace_back(it.key(), value);
  }
  return out;
}

// A weak hold on the outbound channel: a terminal whose output never ends (a process keeping
// the pty open) must not keep the host's stdout writer running at shutdown.
local_terminal::TerminalEventSink event_sink(const OutboundLineSender& sender) {
  return std::make_shared<std::function<void(const std::string&, Json)>>(
      [weak = sender.downgrade()](const std::string& terminal_id, Json event) {
        auto live = weak.upgrade();
        if (!live) return;
        if (event.is_object()) event["terminalId"] = terminal_id;
        send_notification(*live, "terminal.event", event);
      });
}

Json open_result(const local_terminal::OpenResult& r) {
  return Json{{"terminalId", r.terminal_id},
              {"replay", base::base64_encode(r.replay)},
              {"cols", r.cols},
              {"rows", r.rows},
              {"cwd", base::path_text(r.cwd)}};
}

// The HostState lock only for the registry handle (and the folder of a new terminal).
Result<RegistryHandle> registry_handle(Call& call, const std::string* session_id, std::string* cwd) {
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  if (session_id) *cwd = terminal_working_dir((*guard)->db, *session_id);
  return (*guard)->terminals;
}

Reply open(Call& call, const Json& params, bool remote) {
  auto session = bounded_text_param(params, "sessionId", kSessionIdMax);
  if (!session) return std::unexpected(session.error());
  const std::uint32_t cols = size_param(params, "cols", 80);
  const std::uint32_t rows = size_param(params, "rows", 24);
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  if (remote) {
    auto prog = bounded_text_param(params, "program", kProgramMax);
    if (!prog) return std::unexpected(prog.error());
    if (*prog != "ssh") return std::unexpected(invalid("unsupported remote terminal program"));
    program = std::move(*prog);
    auto a = remote_args(params);
    if (!a) return std::unexpected(a.error());
    args = std::move(*a);
    auto e = remote_env(params);
    if (!e) return std::unexpected(e.error());
    env = std::move(*e);
  }
  std::string cwd;
  auto registry = registry_handle(call, &*session, &cwd);
  if (!registry) return std::unexpected(registry.error());
  auto sink = event_sink(call.ctx.outbound);
  auto opened = remote ? local_terminal::open_remote_terminal(*registry, *session, program, args, env, cwd, cols, rows, sink)
                       : local_terminal::open_local_terminal(*registry, *session, cwd, cols, rows, sink);
  if (!opened) return std::unexpected(Error::internal(opened.error()));
  return open_result(*opened);
}

Reply input(Call& call, const Json& params) {
  auto id = bounded_text_param(params, "terminalId", kTerminalIdMax);
  if (!id) return std::unexpected(id.error());
  auto data = bounded_text_param(params, "data", kDataMax);
  if (!data) return std::unexpected(data.error());
  auto bytes = base::base64_decode(*data);
  if (!bytes) return std::unexpected(invalid("data must be base64"));
  if (bytes->size() > local_terminal::kInputLimit) return std::unexpected(invalid("terminal input is too large"));
  auto registry = registry_handle(call, nullptr, nullptr);
  if (!registry) return std::unexpected(registry.error());
  if (auto written = local_terminal::write_terminal_input(**registry, *id, *bytes); !written)
    return std::unexpected(terminal_error_to_rpc(*id, written.error()));
  return Json{{"ok", true}};
}

Reply resize(Call& call, const Json& params) {
  auto id = bounded_text_param(params, "terminalId", kTerminalIdMax);
  if (!id) return std::unexpected(id.error());
  const auto [cols, rows] = local_terminal::clamp_size(size_param(params, "cols", 80), size_param(params, "rows", 24));
  auto registry = registry_handle(call, nullptr, nullptr);
  if (!registry) return std::unexpected(registry.error());
  auto terminal = local_terminal::find_open_terminal(**registry, *id);
  if (!terminal) return std::unexpected(terminal_error_to_rpc(*id, terminal.error()));
  if (auto sized = local_terminal::resize_terminal(**terminal, cols, rows); !sized)
    return std::unexpected(terminal_error_to_rpc(*id, sized.error()));
  return Json{{"ok", true}};
}

Reply close(Call& call, const Json& params, bool whole_session) {
  auto id = whole_session ? bounded_text_param(params, "sessionId", kSessionIdMax)
                          : bounded_text_param(params, "terminalId", kTerminalIdMax);
  if (!id) return std::unexpected(id.error());
  auto registry = registry_handle(call, nullptr, nullptr);
  if (!registry) return std::unexpected(registry.error());
  if (whole_session)
    local_terminal::close_session_terminals(**registry, *id);
  else
    local_terminal::close_terminal(**registry, *id);
  return Json{{"ok", true}};
}

Reply handle_terminal_request(Call& call, const Json& params) {
  const std::string& method = call.method;
  if (method == "terminal.open") return open(call, params, false);
  if (method == "terminal.openRemote") return open(call, params, true);
  if (method == "terminal.input") return input(call, params);
  if (method == "terminal.resize") return resize(call, params);
  if (method == "terminal.close") return close(call, params, false);
  if (method == "terminal.closeSession") return close(call, params, true);
  return std::unexpected(invalid("unknown terminal method: " + method));
}

}  // namespace

Result<std::string> bounded_text_param(const Json& params, std::string_view name, std::size_t max_bytes) {
  const Json* v = member(params, name);
  auto refuse = [&] { return std::unexpected(invalid(std::string(name) + " is invalid")); };
  if (!v || !v->is_string()) return refuse();
  const auto trimmed = base::trim(v->get_ref<const std::string&>());
  if (trimmed.empty() || trimmed.size() > max_bytes || has_control(trimmed)) return refuse();
  return std::string(trimmed);
}

std::string terminal_working_dir(db::DbConnection& db, const std::string& session_id) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (auto summary = sessions::get_session_summary(db, session_id); summary && *summary) {
    if (const auto& project = (*summary)->projectPath; project && fs::is_directory(*project, ec)) return *project;
  }
  if (auto home = state::home_folder(); home && fs::is_directory(*home, ec)) return *home;
  auto current = fs::current_path(ec);
  return ec ? std::string(".") : current.string();
}

Error terminal_error_to_rpc(const std::string& terminal_id, const std::string& failure) {
  if (failure.find("is not open") != std::string::npos)
    return Error(ErrorCode::terminal_not_found, "terminal " + terminal_id + " is not open");
  if (failure.find("too large") != std::string::npos) return invalid(failure);
  return Error::internal(failure);
}

void register_terminal_methods(MethodTable& table) {
  // Parameters are checked before the lock; the terminal work runs without it.
  table.add_prefix("terminal.", {.lock = Lock::not_taken},
                   [](Call& call, const RawParams& p) { return handle_terminal_request(call, p.value); });
}

}  // namespace host::rpc::local_terminal_rpc
