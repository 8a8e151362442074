/*
 * Serves the terminal.* calls, from raw parameters to the encoded answer. Each handler checks its
 * parameters first, so bad input is refused before the HostState lock is touched. It then takes a
 * shared handle to the terminal registry under that lock, lets the lock go and does the terminal
 * work on the handle alone. Output travels the other way: an open builds an event sink, and the
 * terminal pushes its events through it as notifications after the answer has gone out. Failures
 * of the terminal layer arrive as plain text and become error codes here.
 */
#include "rpc/requests/local_terminal_requests.hpp"

#include <filesystem>
#include <limits>
#include <set>

#include "core/base/base64.hpp"
#include "core/base/utf8.hpp"
#include "domain/local_terminal/local_terminal.hpp"
#include "core/records/codec.hpp"
#include "core/records/ok_answer.hpp"
#include "rpc/transport/lines.hpp"
#include "rpc/transport/params.hpp"
#include "domain/sessions/rows.hpp"

namespace host::rpc::local_terminal_rpc {
namespace {

// Every member is read leniently: a text of the wrong type is refused as "<name> is invalid"
// by the bounds check, a size of the wrong type takes its default.
struct OpenParams {
  // Optional, so that a missing id reaches bounded_text and is answered there as "sessionId is
  // invalid".
  std::optional<std::string> session_id;
  // Read as 64 bits and narrowed later by saturated, so a size above the 32-bit range is held at
  // its maximum instead of wrapping.
  std::uint64_t cols = 80;
  std::uint64_t rows = 24;
};

// `args` and `env` are judged whole: any bad part refuses the request with one message.
struct OpenRemoteParams {
  std::optional<std::string> session_id;
  std::uint64_t cols = 80;
  std::uint64_t rows = 24;
  std::optional<std::string> program;
  // Kept as raw JSON so that remote_args can check the shape itself and answer every fault with
  // the same message. A missing `args` is refused, while a missing `env` means no extra variables.
  std::optional<nlohmann::json> args;
  std::optional<nlohmann::json> env;
};

struct InputParams {
  std::optional<std::string> terminal_id;
  std::optional<std::string> data;
};

// A size left out here means 80 by 24, not the terminal's present size, so a caller that changes
// one dimension has to send both.
struct ResizeParams {
  std::optional<std::string> terminal_id;
  std::uint64_t cols = 80;
  std::uint64_t rows = 24;
};

struct TerminalParams {
  std::optional<std::string> terminal_id;
};

struct SessionParams {
  std::optional<std::string> session_id;
};

// The order of the members matters: open_result fills this by position, and cols and rows share a
// type, so swapping them would still compile.
struct OpenAnswer {
  std::string terminalId;
  std::string replay;  // Base64 of the output so far
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  std::string cwd;
};

}  // namespace
}  // namespace host::rpc::local_terminal_rpc

namespace host::records {

// The traits sit between two blocks of the same unnamed namespace because they must specialise a
// template of host::records, yet name the structs above and be complete before table.add uses them
// below. The defaults repeat those of the struct, so change both together.
template <>
struct RecordTraits<rpc::local_terminal_rpc::OpenParams> {
  using R = rpc::local_terminal_rpc::OpenParams;
  static constexpr std::string_view name = "TerminalOpenParams";
  static inline const auto fields = std::tuple{
      optional("sessionId", &R::session_id),
      defaulted("cols", &R::cols, std::uint64_t{80}),
      defaulted("rows", &R::rows, std::uint64_t{24}),
  };
};

template <>
struct RecordTraits<rpc::local_terminal_rpc::OpenRemoteParams> {
  using R = rpc::local_terminal_rpc::OpenRemoteParams;
  static constexpr std::string_view name = "TerminalOpenRemoteParams";
  static inline const auto fields = std::tuple{
      optional("sessionId", &R::session_id),
      defaulted("cols", &R::cols, std::uint64_t{80}),
      defaulted("rows", &R::rows, std::uint64_t{24}),
      optional("program", &R::program),
      optional("args", &R::args),
      optional("env", &R::env),
  };
};

template <>
struct RecordTraits<rpc::local_terminal_rpc::InputParams> {
  using R = rpc::local_terminal_rpc::InputParams;
  static constexpr std::string_view name = "TerminalInputParams";
  static inline const auto fields = std::tuple{
      optional("terminalId", &R::terminal_id),
      optional("data", &R::data),
  };
};

template <>
struct RecordTraits<rpc::local_terminal_rpc::ResizeParams> {
  using R = rpc::local_terminal_rpc::ResizeParams;
  static constexpr std::string_view name = "TerminalResizeParams";
  static inline const auto fields = std::tuple{
      optional("terminalId", &R::terminal_id),
      defaulted("cols", &R::cols, std::uint64_t{80}),
      defaulted("rows", &R::rows, std::uint64_t{24}),
  };
};

template <>
struct RecordTraits<rpc::local_terminal_rpc::TerminalParams> {
  using R = rpc::local_terminal_rpc::TerminalParams;
  static constexpr std::string_view name = "TerminalParams";
  static inline const auto fields = std::tuple{optional("terminalId", &R::terminal_id)};
};

template <>
struct RecordTraits<rpc::local_terminal_rpc::SessionParams> {
  using R = rpc::local_terminal_rpc::SessionParams;
  static constexpr std::string_view name = "TerminalSessionParams";
  static inline const auto fields = std::tuple{optional("sessionId", &R::session_id)};
};

template <>
struct RecordTraits<rpc::local_terminal_rpc::OpenAnswer> {
  using R = rpc::local_terminal_rpc::OpenAnswer;
  static constexpr std::string_view name = "TerminalOpenAnswer";
  static inline const auto fields = std::tuple{
      required("terminalId", &R::terminalId),
      required("replay", &R::replay),
      required("cols", &R::cols),
      required("rows", &R::rows),
      required("cwd", &R::cwd),
  };
};

}  // namespace host::records

namespace host::rpc::local_terminal_rpc {
namespace {

using Json = nlohmann::json;
using RegistryHandle = std::shared_ptr<local_terminal::TerminalRegistry>;

// These limits count bytes of UTF-8, not characters. bounded_text applies the session, terminal,
// program and data limits after trimming; the args and env values are measured as given.
constexpr std::size_t kSessionIdMax = 512;
constexpr std::size_t kTerminalIdMax = 256;
constexpr std::size_t kProgramMax = 64;
// Measured on the Base64 text: 349,536 characters are 87,384 groups of four, which decode to at
// most 262,152 bytes. The decoded size is checked again in input against the terminal's own limit.
constexpr std::size_t kDataMax = 349'536;
constexpr std::size_t kArgsMax = 64;
constexpr std::size_t kArgOrValueMax = 4096;

// Covers the C0 range, DEL and the C1 range, so tab and line feed count as control characters too.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Tests code points, not bytes. The bytes 0x80 to 0x9F also occur inside ordinary UTF-8
// characters: "À" is C3 80, and a bytewise test would refuse it. The loop relies on
// next_code_point moving `pos` forward.
bool has_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size())
    if (is_control(base::next_code_point(text, pos))) return true;
  return false;
}

Error invalid(std::string message) { return Error::invalid_params(std::move(message)); }

// A size held at the 32-bit maximum.
std::uint32_t saturated(std::uint64_t size) {
  // The minimum is taken before the cast. A plain cast would turn 4,294,967,376 into 80; here it
  // becomes 4,294,967,295.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(size, std::numeric_limits<std::uint32_t>::max()));
}

// The list must be present, though it may be empty; 64 entries pass and 65 do not. Entries are
// neither trimmed nor required to hold text, so an empty argument goes through unchanged.
Result<std::vector<std::string>> remote_args(const std::optional<Json>& given) {
  const Json* args = given ? &*given : nullptr;
  if (!args || !args->is_array() || args->size() > kArgsMax) return std::unexpected(invalid("args are invalid"));
  std::vector<std::string> out;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::unexpected(invalid("args are invalid"));
    // get_ref throws on a value of another type, so the is_string check has to come first.
    const auto& text = arg.get_ref<const std::string&>();
    if (text.size() > kArgOrValueMax || has_control(text)) return std::unexpected(invalid("args are invalid"));
    out.push_back(text);
  }
  return out;
}

// Only the variables that tell ssh which password helper and display to use pass.
Result<std::vector<std::pair<std::string, std::string>>> remote_env(const std::optional<Json>& given) {
  // Matched by exact, case-sensitive name. One name outside the set refuses the whole request
  // instead of being dropped quietly.
  static const std::set<std::string, std::less<>> allowed{"DISPLAY", "SSH_ASKPASS", "SSH_ASKPASS_REQUIRE",
                                                          "KIV_SSH_ASKPASS_SECRET"};
  std::vector<std::pair<std::string, std::string>> out;
  const Json* env = given ? &*given : nullptr;
  // A missing `env`, or one that is not an object, counts as no variables. Only the entries of a
  // real object can be refused.
  if (!env || !env->is_object()) return out;
  for (auto it = env->begin(); it != env->end(); ++it) {
    if (!allowed.contains(it.key()) || !it->is_string()) return std::unexpected(invalid("env is invalid"));
    const auto& value = it->get_ref<const std::string&>();
    // The length 3 is given because the set starts with a NUL: without it the view would end at
    // once and the search would find nothing. Unlike in args, a tab is allowed here.
    if (value.size() > kArgOrValueMax || value.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
      return std::unexpected(invalid("env is invalid"));
    out.emplace_back(it.key(), value);
  }
  return out;
}

// A weak hold on the outbound channel: a terminal whose output never ends (a process keeping
// the pty open) must not keep the host's stdout writer running at shutdown. The events are
// counted until written, so the terminal reads its pty no faster than the shell reads them.
local_terminal::TerminalEventSink event_sink(const OutboundLineSender& sender) {
  // One backlog for each sink, shared by both callbacks: emit adds to it through send_notification
  // and queued_bytes reports it. Each terminal is therefore slowed by its own unread output, not
  // by that of another.
  auto backlog = std::make_shared<OutboundBacklog>();
  auto sink = std::make_shared<local_terminal::TerminalEvents>();
  sink->emit = [weak = sender.downgrade(), backlog](const std::string& terminal_id, Json event) {
    // Once the last strong sender is gone the upgrade fails and the event is dropped, which lets a
    // terminal outlive the channel.
    auto live = weak.upgrade();
    if (!live) return;
    // The id is added here so that the shell can tell which terminal an event belongs to; the
    // event was passed by value, so the change stays local.
    if (event.is_object()) event["terminalId"] = terminal_id;
    send_notification(*live, "terminal.event", event, backlog);
  };
  sink->queued_bytes = [backlog] { return backlog->bytes(); };
  return sink;
}

// The replay goes out as Base64 because terminal output is raw bytes, possibly cut in the middle
// of a character, while JSON strings must be valid UTF-8.
Json open_result(const local_terminal::OpenResult& r) {
  return records::encode(OpenAnswer{r.terminal_id, base::base64_encode(r.replay), r.cols, r.rows, base::path_text(r.cwd)});
}

// The HostState lock only for the registry handle (and the folder of a new terminal).
Result<RegistryHandle> registry_handle(Call& call, const std::string* session_id, std::string* cwd) {
  // `session_id` and `cwd` go together: pass both or null for both, since `cwd` is written
  // whenever a session is given. The returned shared pointer keeps the registry alive after the
  // guard is released at the end of this function.
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  if (session_id) *cwd = terminal_working_dir((*guard)->db, *session_id);
  return (*guard)->terminals;
}

// Both opens: the folder is looked up under the lock, the terminal starts without it.
Reply start_terminal(Call& call, const std::string& session, auto&& open_in) {
  std::string cwd;
  auto registry = registry_handle(call, &session, &cwd);
  if (!registry) return std::unexpected(registry.error());
  // By now the guard inside registry_handle is gone, so a slow process start does not hold up
  // other calls that need the lock. The error is text, and it is passed on as the reason of an
  // INTERNAL answer.
  auto opened = open_in(*registry, cwd);
  if (!opened) return std::unexpected(Error::internal(opened.error()));
  return open_result(*opened);
}

// The trimmed id from bounded_text is what the terminal is opened under, not the text as sent. The
// lambda may capture by reference because start_terminal calls it before returning.
Reply open(Call& call, const OpenParams& p) {
  auto session = bounded_text(p.session_id, "sessionId", kSessionIdMax);
  if (!session) return std::unexpected(session.error());
  const std::uint32_t cols = saturated(p.cols);
  const std::uint32_t rows = saturated(p.rows);
  auto sink = event_sink(call.ctx.outbound);
  return start_terminal(call, *session, [&](const RegistryHandle& registry, const std::string& cwd) {
    return local_terminal::open_local_terminal(registry, *session, cwd, cols, rows, sink);
  });
}

// Same path as open, with three more checks in a fixed order: program, args, env. The first one
// that fails decides the answer, and nothing has been started by then.
Reply open_remote(Call& call, const OpenRemoteParams& p) {
  auto session = bounded_text(p.session_id, "sessionId", kSessionIdMax);
  if (!session) return std::unexpected(session.error());
  const std::uint32_t cols = saturated(p.cols);
  const std::uint32_t rows = saturated(p.rows);
  auto program = bounded_text(p.program, "program", kProgramMax);
  if (!program) return std::unexpected(program.error());
  // Compared after trimming and with case: " ssh " passes, while "SSH" or a full path to the
  // program is refused.
  if (*program != "ssh") return std::unexpected(invalid("unsupported remote terminal program"));
  auto args = remote_args(p.args);
  if (!args) return std::unexpected(args.error());
  auto env = remote_env(p.env);
  if (!env) return std::unexpected(env.error());
  auto sink = event_sink(call.ctx.outbound);
  return start_terminal(call, *session, [&](const RegistryHandle& registry, const std::string& cwd) {
    return local_terminal::open_remote_terminal(registry, *session, *program, *args, *env, cwd, cols, rows, sink);
  });
}

Reply input(Call& call, const InputParams& p) {
  auto id = bounded_text(p.terminal_id, "terminalId", kTerminalIdMax);
  if (!id) return std::unexpected(id.error());
  // The general text rules suit Base64, whose alphabet has no blanks or control characters. Text
  // wrapped over several lines is refused here, and so is empty input.
  auto data = bounded_text(p.data, "data", kDataMax);
  if (!data) return std::unexpected(data.error());
  auto bytes = base::base64_decode(*data);
  if (!bytes) return std::unexpected(invalid("data must be base64"));
  // Limits the decoded bytes, which the limit on the text only bounds roughly.
  if (bytes->size() > local_terminal::kInputLimit) return std::unexpected(invalid("terminal input is too large"));
  auto registry = registry_handle(call, nullptr, nullptr);
  if (!registry) return std::unexpected(registry.error());
  if (auto written = local_terminal::write_terminal_input(**registry, *id, *bytes); !written)
    return std::unexpected(terminal_error_to_rpc(*id, written.error()));
  return records::encode(records::OkAnswer{});
}

Reply resize(Call& call, const ResizeParams& p) {
  auto id = bounded_text(p.terminal_id, "terminalId", kTerminalIdMax);
  if (!id) return std::unexpected(id.error());
  // Saturated first, then clamped, so a huge request meets clamp_size as a huge number and not as
  // a small wrapped one.
  const auto [cols, rows] = local_terminal::clamp_size(saturated(p.cols), saturated(p.rows));
  auto registry = registry_handle(call, nullptr, nullptr);
  if (!registry) return std::unexpected(registry.error());
  // Finding and resizing are separate steps, and the terminal may end between them, so both
  // failures go through the same mapping.
  auto terminal = local_terminal::find_open_terminal(**registry, *id);
  if (!terminal) return std::unexpected(terminal_error_to_rpc(*id, terminal.error()));
  if (auto sized = local_terminal::resize_terminal(**terminal, cols, rows); !sized)
    return std::unexpected(terminal_error_to_rpc(*id, sized.error()));
  return records::encode(records::OkAnswer{});
}

// Serves both close methods; the flag picks the member name used in the refusal, its limit and the
// scope of the close. The answer is the same OK either way and does not tell whether a terminal
// was closed.
Reply close(Call& call, const std::optional<std::string>& given, bool whole_session) {
  auto id = whole_session ? bounded_text(given, "sessionId", kSessionIdMax)
                          : bounded_text(given, "terminalId", kTerminalIdMax);
  if (!id) return std::unexpected(id.error());
  auto registry = registry_handle(call, nullptr, nullptr);
  if (!registry) return std::unexpected(registry.error());
  if (whole_session)
    local_terminal::close_session_terminals(**registry, *id);
  else
    local_terminal::close_terminal(**registry, *id);
  return records::encode(records::OkAnswer{});
}

}  // namespace

Result<std::string> bounded_text(const std::optional<std::string>& given, std::string_view name, std::size_t max_bytes) {
  auto refuse = [&] { return std::unexpected(invalid(std::string(name) + " is invalid")); };
  if (!given) return refuse();
  const auto trimmed = base::trim(*given);
  // Trimming comes before the length test, so with a limit of 64 a text of 60 bytes between ten
  // blanks on each side passes. Text made only of blanks is refused as empty.
  if (trimmed.empty() || trimmed.size() > max_bytes || has_control(trimmed)) return refuse();
  return std::string(trimmed);
}

std::string terminal_working_dir(db::DbConnection& db, const std::string& session_id) {
  namespace fs = std::filesystem;
  // The overloads that take an error code are used so that an unreadable folder moves on to the
  // next choice instead of throwing.
  std::error_code ec;
  // Two layers are tested: the lookup may fail, or it may succeed without finding the session.
  // Either way the search goes on to the home folder, so an unknown session id does not stop a
  // terminal from opening.
  if (auto summary = sessions::get_session_summary(db, session_id); summary && *summary) {
    if (const auto& project = (*summary)->projectPath; project && fs::is_directory(*project, ec)) return *project;
  }
  if (auto home = state::home_folder(); home && fs::is_directory(*home, ec)) return *home;
  auto current = fs::current_path(ec);
  return ec ? std::string(".") : current.string();
}

// The code is chosen by the wording of the failure, so "is not open" and "too large" in the
// terminal layer's messages are a contract: reword them there and these cases turn into INTERNAL.
// The "is not open" test comes first and wins if both phrases occur.
Error terminal_error_to_rpc(const std::string& terminal_id, const std::string& failure) {
  if (failure.find("is not open") != std::string::npos)
    return Error(ErrorCode::terminal_not_found, "terminal " + terminal_id + " is not open");
  if (failure.find("too large") != std::string::npos) return invalid(failure);
  return Error::internal(failure);
}

void register_terminal_methods(MethodTable& table) {
  // Parameters are checked before the lock; the terminal work runs without it.
  const MethodRules rules{.lock = Lock::not_taken};
  // A terminal that could not start (no pty, no shell), or whose program has not read its
  // input, answers INTERNAL with the reason.
  table.add<OpenParams, OpenAnswer>("terminal.open", rules, open);
  table.answers("terminal.open", {ErrorCode::invalid_params, ErrorCode::internal});
  table.add<OpenRemoteParams, OpenAnswer>("terminal.openRemote", rules, open_remote);
  table.answers("terminal.openRemote", {ErrorCode::invalid_params, ErrorCode::internal});
  table.add<InputParams, records::OkAnswer>("terminal.input", rules, input);
  table.answers("terminal.input", {ErrorCode::invalid_params, ErrorCode::terminal_not_found, ErrorCode::internal});
  table.add<ResizeParams, records::OkAnswer>("terminal.resize", rules, resize);
  table.answers("terminal.resize", {ErrorCode::invalid_params, ErrorCode::terminal_not_found});
  // Both closes share one function, told apart by the flag: false closes a single terminal, true
  // those of a session.
  table.add<TerminalParams, records::OkAnswer>("terminal.close", rules,
                            [](Call& call, const TerminalParams& p) { return close(call, p.terminal_id, false); });
  table.answers("terminal.close", {ErrorCode::invalid_params});
  table.add<SessionParams, records::OkAnswer>("terminal.closeSession", rules,
                           [](Call& call, const SessionParams& p) { return close(call, p.session_id, true); });
  table.answers("terminal.closeSession", {ErrorCode::invalid_params});
  // Any other name of the family is answered as bad input, not as an unknown method.
  table.add_prefix("terminal.", rules, [](Call& call, const RawParams&) -> Reply {
    return std::unexpected(invalid("unknown terminal method: " + call.method));
  });
  table.answers("terminal.", {ErrorCode::invalid_params});
}

}  // namespace host::rpc::local_terminal_rpc
