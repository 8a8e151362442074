/*
 * Keeps the permission requests that wait for an answer and carries each answer to the thread
 * waiting for it. Registering a request creates one shared cell: the registry entry holds its
 * sender and the caller gets its receiver, which blocks in wait. Delivering or dropping a request
 * removes the entry and then sends through the cell. The cell has its own mutex, but nothing here
 * locks the registry, so calls that change it must be serialised by the caller.
 */
#include "tools/permissions/pending.hpp"

#include <algorithm>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "core/base/utf8.hpp"

namespace host::tools {
namespace {

using Json = nlohmann::json;

}  // namespace

DecisionSender& DecisionSender::operator=(DecisionSender&& other) noexcept {
  if (this != &other) {
    // Whoever waits on the old cell is answered before the cell is let go; otherwise that thread
    // would have no sender left to wake it.
    send(PermissionDecision::deny);
    cell_ = std::move(other.cell_);
  }
  return *this;
}

DecisionSender::~DecisionSender() {
  // A sender that was moved from has no cell and must not report a drop.
  if (!cell_) return;
  {
    std::lock_guard lk(cell_->mu);
    // After a decision this changes nothing, so destroying a sender that has answered does not
    // turn the answer into a drop.
    if (!cell_->decision) cell_->dropped = true;
  }
  cell_->cv.notify_all();
}

void DecisionSender::send(PermissionDecision decision) {
  if (!cell_) return;
  {
    std::lock_guard lk(cell_->mu);
    // The first answer stands; later ones are ignored.
    if (!cell_->decision && !cell_->dropped) cell_->decision = decision;
  }
  cell_->cv.notify_all();
}

std::pair<DecisionReceiver::Outcome, std::optional<PermissionDecision>> DecisionReceiver::wait(
    std::stop_token stop) const {
  std::unique_lock lk(cell_->mu);
  // The predicate is checked before sleeping, so an answer sent before wait began is not lost.
  cell_->cv.wait(lk, stop, [&] { return cell_->decision || cell_->dropped || cell_->interrupted; });
  // Tested first, so an interruption wins even when a decision has also arrived.
  if (cell_->interrupted) return {Outcome::interrupted, std::nullopt};
  if (cell_->decision) return {Outcome::decided, cell_->decision};
  if (cell_->dropped) return {Outcome::dropped, std::nullopt};
  // Reached only when none of the three flags is set, which means the stop token ended the wait.
  return {Outcome::stopped, std::nullopt};
}

void DecisionReceiver::interrupt() const {
  {
    std::lock_guard lk(cell_->mu);
    cell_->interrupted = true;
  }
  cell_->cv.notify_all();
}

// Recurses through arrays and objects and shortens only string values. The limit applies to each
// string separately; names and the number of items stay as they are.
Json args_preview(const Json& args) {
  if (args.is_string()) {
    const auto& text = args.get_ref<const std::string&>();
    const std::size_t chars = base::count_chars(text);
    if (chars <= kPreviewTextChars) return args;
    // The limit counts characters while substr takes bytes, so prefix_bytes converts it and no
    // multi-byte character is split. A text 5 characters over the limit ends in "(+5 chars)".
    return text.substr(0, base::prefix_bytes(text, kPreviewTextChars)) + "\u2026 (+" +
           std::to_string(chars - kPreviewTextChars) + " chars)";
  }
  if (args.is_array()) {
    Json out = Json::array();
    for (const auto& item : args) out.push_back(args_preview(item));
    return out;
  }
  if (args.is_object()) {
    Json out = Json::object();
    for (const auto& [name, value] : args.items()) out[name] = args_preview(value);
    return out;
  }
  return args;
}

std::pair<PermissionRequest, DecisionReceiver> register_permission_request(PendingPermissions& pending,
                                                                           const ToolEntry& tool,
                                                                           const PermissionRequestInput& in) {
  PermissionRequest r;
  r.request_id = base::new_random_uuid();
  r.session_id = in.session_id;
  r.tool_call_id = in.tool_call_id;
  r.tool_name = in.tool_name;
  r.risk = classify_tool_risk(tool, in.declared_risk);
  r.args_preview = args_preview(in.args ? *in.args : Json(nullptr));
  r.reason = in.reason;
  r.command_shell_id = in.command_shell_id;
  auto cell = std::make_shared<detail::DecisionCell>();
  r.sequence = ++pending.counter;
  r.created_at = base::now_ms();
  // The entry takes a copy of the request, since `r` itself is moved out to the caller on the next
  // line.
  pending.requests.insert_or_assign(r.request_id, PendingPermissions::Entry{r, DecisionSender(cell)});
  return {std::move(r), DecisionReceiver(std::move(cell))};
}

Json permission_request_notification(const PermissionRequest& r) {
  Json out{{"requestId", r.request_id}, {"sessionId", r.session_id},      {"toolCallId", r.tool_call_id},
           {"toolName", r.tool_name},   {"risk", risk_text(r.risk)},      {"argsPreview", r.args_preview},
           {"reason", r.reason}};
  if (r.command_shell_id) out["commandShellId"] = *r.command_shell_id;
  return out;
}

Json serialize_permission_request(const PermissionRequest& r) {
  Json out = permission_request_notification(r);
  out["createdAt"] = base::format_rfc3339_ms(r.created_at);
  return out;
}

Json list_pending_permissions(const PendingPermissions& pending, const std::optional<std::string>& session_id) {
  std::vector<const PermissionRequest*> picked;
  for (const auto& [_, entry] : pending.requests)
    if (!session_id || entry.request.session_id == *session_id) picked.push_back(&entry.request);
  std::sort(picked.begin(), picked.end(), [](const PermissionRequest* a, const PermissionRequest* b) {
    // Requests made in the same millisecond are ordered by the registry's counter, so sequence 4
    // is listed before 5.
    return std::pair(a->created_at, a->sequence) < std::pair(b->created_at, b->sequence);
  });
  Json out = Json::array();
  for (const auto* r : picked) out.push_back(serialize_permission_request(*r));
  return out;
}

bool deliver_permission_decision(PendingPermissions& pending, const std::string& request_id,
                                 PermissionDecision decision) {
  auto it = pending.requests.find(request_id);
  if (it == pending.requests.end()) return false;
  // Moved out before the erase, which would otherwise destroy the sender and wake the waiter with
  // a drop instead of the decision. The request is already gone when the waiter wakes, and a
  // second delivery for the same id returns false.
  DecisionSender waiter = std::move(it->second.waiter);
  pending.requests.erase(it);
  waiter.send(decision);
  return true;
}

// The waiter sees an ordinary denial, not the dropped outcome.
bool drop_permission_request(PendingPermissions& pending, const std::string& request_id) {
  return deliver_permission_decision(pending, request_id, PermissionDecision::deny);
}

bool drop_permission_request_of_call(PendingPermissions& pending, const std::string& session_id,
                                     const std::string& tool_call_id) {
  // The oldest when (against the registry's rule) a call had two.
  const PermissionRequest* first = nullptr;
  for (const auto& [_, entry] : pending.requests) {
    const auto& r = entry.request;
    if (r.session_id != session_id || r.tool_call_id != tool_call_id) continue;
    if (!first || r.sequence < first->sequence) first = &r;
  }
  if (!first) return false;
  // The id is copied because `first` points into the entry that this call erases.
  return drop_permission_request(pending, std::string(first->request_id));
}

}  // namespace host::tools
