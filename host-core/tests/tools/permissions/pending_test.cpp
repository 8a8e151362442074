/*
 * Follows a permission request from registration to its answer. Registering stores the request in
 * the pending table and returns it with a waiter. A delivered decision wakes that waiter, and so
 * does dropping the request, which reads as a denial. The last test goes through the host state,
 * which keeps an index next to the table and must clear both. One test covers the shortened
 * preview of the arguments.
 */
#include "tools/permissions/pending.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "services/state/host_state.hpp"
#include "support/temp_dir.hpp"

namespace host::tools {
namespace {

using Json = nlohmann::json;

// The input holds a pointer to the arguments, so the caller must keep them alive while it is used.
PermissionRequestInput input(const Json& args, std::string session, std::string call) {
  return {&args, std::move(session), std::move(call), "Bash", "Runs a shell command in your workspace",
          std::nullopt, std::string("git-bash")};
}

TEST(PendingPermissions, RegistersListsInOrderAndDelivers) {
  PendingPermissions pending;
  const Json args{{"command", "ls"}};
  auto [first, first_waiter] = register_permission_request(pending, find_tool("Bash"), input(args, "s1", "c1"));
  auto [second, second_waiter] = register_permission_request(pending, find_tool("Bash"), input(args, "s2", "c2"));
  // Numbers start at 1 and run across sessions: the second request belongs to another session and
  // gets 2.
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(second.sequence, 2u);
  EXPECT_EQ(first.request_id.size(), 36u);
  second.created_at = first.created_at;  // same millisecond: registration order holds
  // The listing reads the table, so the time must be made equal there too; then only the sequence
  // can decide the order.
  pending.requests.at(second.request_id).request.created_at = first.created_at;

  Json all = list_pending_permissions(pending, std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["requestId"], first.request_id);
  EXPECT_EQ(all[0]["risk"], "high");
  EXPECT_EQ(all[0]["commandShellId"], "git-bash");
  EXPECT_TRUE(all[0]["createdAt"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(list_pending_permissions(pending, "s2").size(), 1u);
  // An unknown session gives an empty array, not null.
  EXPECT_EQ(list_pending_permissions(pending, "nobody"), Json::array());
  EXPECT_FALSE(permission_request_notification(first).contains("createdAt"));

  EXPECT_TRUE(deliver_permission_decision(pending, first.request_id, PermissionDecision::allow_session));
  // The first delivery used the request up. The second finds none and must not change the answer,
  // as the waiter still reads allow_session.
  EXPECT_FALSE(deliver_permission_decision(pending, first.request_id, PermissionDecision::allow_once));
  // The decision came before this wait and is kept for it, so a late waiter misses nothing.
  auto got = first_waiter.wait({});
  EXPECT_EQ(got.first, DecisionReceiver::Outcome::decided);
  EXPECT_EQ(got.second, PermissionDecision::allow_session);

  EXPECT_TRUE(drop_permission_request_of_call(pending, "s2", "c2"));
  EXPECT_FALSE(drop_permission_request_of_call(pending, "s2", "c2"));
  // No one decided this request; losing it counts as a denial.
  EXPECT_EQ(second_waiter.wait({}).second, PermissionDecision::deny);
}

TEST(PendingPermissions, PreviewCutsLongTextsAtAnyDepth) {
  const std::string exact(2000, 'a');
  const std::string longer(2005, 'b');
  // 2000 characters are the most kept: the 2005 b's lose 5, which the mark counts, and exactly
  // 2000 a's stay untouched. Values inside arrays are cut too, but a key of 2100 characters is
  // not.
  Json args{{"command", longer}, {"keep", exact}, {"list", {1, longer}}, {std::string(2100, 'k'), true}};
  Json preview = args_preview(args);
  const std::string cut = std::string(2000, 'b') + "\u2026 (+5 chars)";
  EXPECT_EQ(preview["command"], cut);
  EXPECT_EQ(preview["keep"], exact);
  EXPECT_EQ(preview["list"], (Json{1, cut}));
  EXPECT_TRUE(preview.contains(std::string(2100, 'k')));
}

TEST(PendingPermissions, AWaiterWakesOnDropAndOnInterrupt) {
  auto cell = std::make_shared<detail::DecisionCell>();
  DecisionReceiver receiver(cell);
  { DecisionSender sender(cell); }
  // The sender was destroyed at the end of its block without deciding. That wakes the receiver,
  // which would otherwise wait for ever.
  EXPECT_EQ(receiver.wait({}).first, DecisionReceiver::Outcome::dropped);

  auto cell2 = std::make_shared<detail::DecisionCell>();
  // Stays alive through the wait, so the outcome cannot be a drop.
  DecisionSender sender2(cell2);
  DecisionReceiver receiver2(cell2);
  // The interrupt may come before the wait begins or during it; both must end the wait.
  std::thread t([&] { receiver2.interrupt(); });
  EXPECT_EQ(receiver2.wait({}).first, DecisionReceiver::Outcome::interrupted);
  // A thread that is still joinable when destroyed ends the program.
  t.join();
}

TEST(PendingPermissions, HostStateResolveCancelAndShutdown) {
  test::TempDir tmp;
  auto built = state::build_host_state(tmp.path());
  ASSERT_TRUE(built) << built.error().chain();
  state::HostState& host = **built;
  const Json args = Json::object();
  // Registers in two places, the pending table and the host's index, under the same request id.
  auto reg = [&](const char* call) {
    auto [r, w] = register_permission_request(host.pending_permissions, find_tool("Bash"), input(args, "s", call));
    state::register_permission_request(host, r.request_id, "s", call);
    return std::pair(r, w);
  };
  auto [a, wa] = reg("a");
  auto [b, wb] = reg("b");
  auto [c, wc] = reg("c");
  EXPECT_TRUE(state::resolve_permission_request(host, a.request_id, PermissionDecision::allow_once));
  EXPECT_EQ(state::resolve_permission_request(host, a.request_id, PermissionDecision::allow_once).error(), "NOT_FOUND");
  EXPECT_EQ(wa.wait({}).second, PermissionDecision::allow_once);
  // Cancelling goes by session and call, whereas resolving goes by request id.
  EXPECT_TRUE(state::cancel_permission_request(host, "s", "b"));
  EXPECT_FALSE(state::cancel_permission_request(host, "s", "b"));
  EXPECT_EQ(wb.wait({}).second, PermissionDecision::deny);
  auto plugin = state::park_plugin_execution(host, "e1");
  // Request c and the parked plugin are still open here; shutdown must end both and leave table
  // and index empty.
  state::shutdown_tool_calls(host);
  EXPECT_EQ(wc.wait({}).second, PermissionDecision::deny);
  EXPECT_TRUE(host.pending_permissions.requests.empty());
  EXPECT_TRUE(host.permission_index.empty());
  EXPECT_FALSE(plugin->wait({}, state::monotonic_now() + std::chrono::seconds(5)));  // closed, not timed out
  EXPECT_FALSE(state::take_plugin_execution(host, "e1"));
}

}  // namespace
}  // namespace host::tools
