#pragma once
// Tool calls that wait for the user's permission: each has an id, a display form of its
// arguments and a one-shot channel on which the user's decision reaches the waiting call.
// The map lives in the HostState; every operation runs under its lock and never waits.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "tools/permissions/policy.hpp"

namespace host::tools {

inline constexpr std::size_t kPreviewTextChars = 2000;

namespace detail {
struct DecisionCell {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<PermissionDecision> decision;
  bool dropped = false;      // the sending end went away without a decision
  bool interrupted = false;  // the waiting call was aborted
};
}  // namespace detail

// The map's end of the channel; dropping it without a decision counts as deny.
class DecisionSender {
 public:
  DecisionSender() = default;
  explicit DecisionSender(std::shared_ptr<detail::DecisionCell> cell) : cell_(std::move(cell)) {}
  DecisionSender(DecisionSender&&) noexcept = default;
  DecisionSender& operator=(DecisionSender&& other) noexcept;
  ~DecisionSender();
  void send(PermissionDecision decision);  // once; later sends are dropped

 private:
  std::shared_ptr<detail::DecisionCell> cell_;
};

// The waiting call's end.
class DecisionReceiver {
 public:
  enum class Outcome { decided, dropped, interrupted, stopped };
  DecisionReceiver() = default;
  explicit DecisionReceiver(std::shared_ptr<detail::DecisionCell> cell) : cell_(std::move(cell)) {}

  // Whichever comes first: a decision, the sender dropped, interrupt(), or `stop`.
  std::pair<Outcome, std::optional<PermissionDecision>> wait(std::stop_token stop) const;
  void interrupt() const;

 private:
  std::shared_ptr<detail::DecisionCell> cell_;
};

struct PermissionRequest {
  std::string request_id;
  std::string session_id;
  std::string tool_call_id;
  std::string tool_name;
  ToolRisk risk = ToolRisk::medium;
  nlohmann::json args_preview;
  std::string reason;
  std::optional<std::string> command_shell_id;
  std::int64_t created_at = 0;  // ms since the epoch
  std::uint64_t sequence = 0;
};

struct PendingPermissions {
  struct Entry {
    PermissionRequest request;
    DecisionSender waiter;
  };
  std::unordered_map<std::string, Entry> requests;
  std::uint64_t counter = 0;
};

struct PermissionRequestInput {
  const nlohmann::json* args = nullptr;
  std::string session_id;
  std::string tool_call_id;
  std::string tool_name;
  std::string reason;
  std::optional<std::string> declared_risk;
  std::optional<std::string> command_shell_id;
};

// Every text longer than 2000 characters, at any depth, cut with "… (+N chars)".
nlohmann::json args_preview(const nlohmann::json& args);

// `tool` is the call's entry in the tool table.
std::pair<PermissionRequest, DecisionReceiver> register_permission_request(PendingPermissions& pending,
                                                                           const ToolEntry& tool,
                                                                           const PermissionRequestInput& input);

// The form permissions.pending lists (with createdAt) and the permissions.request
// notification's params (without it).
nlohmann::json serialize_permission_request(const PermissionRequest& request);
nlohmann::json permission_request_notification(const PermissionRequest& request);

// Ordered by created at, then sequence number.
nlohmann::json list_pending_permissions(const PendingPermissions& pending, const std::optional<std::string>& session_id);

// False: no request has that id ("NOT_FOUND").
bool deliver_permission_decision(PendingPermissions& pending, const std::string& request_id,
                                 PermissionDecision decision);
// Removes the first request of the call and sends deny; false when there is none.
bool drop_permission_request_of_call(PendingPermissions& pending, const std::string& session_id,
                                     const std::string& tool_call_id);
bool drop_permission_request(PendingPermissions& pending, const std::string& request_id);

}  // namespace host::tools
