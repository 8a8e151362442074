/*
 * Serves the market.* calls: searching the plugin catalog, refreshing it, checking for updates,
 * and installing or updating packages. The slow calls are split in two: catalog fetches and
 * package preparation run without the HostState lock, then a short locked step works on the plugin
 * registry. The running install shares a cancel flag with market.cancelInstall through a single
 * slot, which is how one call can stop another. Most plugin errors are translated by
 * plugin_error_from_error, while search and checkUpdates answer theirs as internal.
 */
#include "rpc/requests/market_requests.hpp"

#include "domain/plugins/install/install.hpp"
#include "domain/plugins/marketplace/marketplace.hpp"
#include "core/records/market_answers.hpp"
#include "core/records/plugin_answers.hpp"
#include "rpc/requests/capability_params.hpp"
#include "rpc/transport/lines.hpp"
#include "rpc/requests/plugins_requests.hpp"

namespace host::rpc::market_rpc {

struct SearchParams {
  std::optional<std::string> query;
  std::optional<std::string> category;
};

struct RefreshParams {
  bool force = true;
};

struct CheckUpdatesParams {
  bool refreshRemote = true;
};

// An absent `grantedPermissions` and an empty list are different values, and install_package keeps
// them apart when it builds its request.
struct InstallParams {
  std::string id;
  std::optional<std::string> version;
  bool enable = true;
  bool autoUpdate = false;
  std::optional<TextList> grantedPermissions;
};

// By default only the plugins set to update themselves are taken; false widens the choice made by
// update_requests.
struct ApplyUpdatesParams {
  bool onlyAuto = true;
};

}  // namespace host::rpc::market_rpc

namespace host::records {

// These must be visible before table.add uses the parameter types below. Each default is written
// twice, in the struct and here, and the two must agree.
template <>
struct RecordTraits<rpc::market_rpc::SearchParams> {
  using R = rpc::market_rpc::SearchParams;
  static constexpr std::string_view name = "SearchParams";
  static inline const auto fields = std::tuple{optional("query", &R::query), optional("category", &R::category)};
};

template <>
struct RecordTraits<rpc::market_rpc::RefreshParams> {
  using R = rpc::market_rpc::RefreshParams;
  static constexpr std::string_view name = "RefreshParams";
  static inline const auto fields = std::tuple{defaulted("force", &R::force, true)};
};

template <>
struct RecordTraits<rpc::market_rpc::CheckUpdatesParams> {
  using R = rpc::market_rpc::CheckUpdatesParams;
  static constexpr std::string_view name = "CheckUpdatesParams";
  static inline const auto fields = std::tuple{defaulted("refreshRemote", &R::refreshRemote, true)};
};

template <>
struct RecordTraits<rpc::market_rpc::InstallParams> {
  using R = rpc::market_rpc::InstallParams;
  static constexpr std::string_view name = "InstallParams";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      optional("version", &R::version),
      defaulted("enable", &R::enable, true),
      defaulted("autoUpdate", &R::autoUpdate, false),
      optional("grantedPermissions", &R::grantedPermissions),
  };
};

template <>
struct RecordTraits<rpc::market_rpc::ApplyUpdatesParams> {
  using R = rpc::market_rpc::ApplyUpdatesParams;
  static constexpr std::string_view name = "ApplyUpdatesParams";
  static inline const auto fields = std::tuple{defaulted("onlyAuto", &R::onlyAuto, true)};
};

}  // namespace host::records

namespace host::rpc::market_rpc {
namespace {

using Json = nlohmann::json;
namespace market = plugins::marketplace;
namespace install = plugins::install;
using plugins_rpc::plugin_error_from_error;

// Sends the install's events as plugin.installProgress, byte reports throttled; its cancel
// is the request's flag.
class NotifyingInstallObserver final : public market::InstallObserver {
 public:
  NotifyingInstallObserver(OutboundLineSender outbound, market::InstallCancelFlag flag)
      : outbound_(std::move(outbound)), flag_(std::move(flag)) {}
  // An event that the throttle does not admit is dropped, not sent later. The steady clock keeps
  // the spacing right when the system time is changed.
  void progress(const records::PluginInstallProgress& event) override {
    if (throttle_.admit(event, std::chrono::steady_clock::now()))
      send_notification(outbound_, "plugin.installProgress", records::encode(event));
  }
  // Reads the shared flag anew at each call, so a cancel set by another request is seen while the
  // install is under way. The flag must not be null.
  bool is_cancelled() override { return flag_->load(); }

 private:
  OutboundLineSender outbound_;
  market::InstallCancelFlag flag_;
  // Belongs to the observer, so each install starts with fresh throttling.
  market::ProgressThrottle throttle_;
};

// The data folder, read under the lock (it never changes after start-up).
Result<std::string> data_folder(Call& call) {
  // The result holds its own copy of the path, which is why callers can go on using it after the
  // guard is released here.
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  return (*guard)->plugins.data_dir;
}

std::unexpected<Error> cancelled() {
  return fail(ErrorCode::plugin_cancelled, "PLUGIN_CANCELLED: the install was cancelled");
}

// Catalog fetches and package downloads run without the HostState lock: their length is the
// network's. Only the step that changes the registry takes it.
Reply install_package(Call& call, const InstallParams& p) {
  // Filled by position, so the order must follow MarketInstallRequest. The permissions start out
  // absent and are set below only if the caller sent them.
  market::MarketInstallRequest request{p.id, p.version, p.enable, p.autoUpdate, std::nullopt};
  if (p.grantedPermissions) request.grantedPermissions = p.grantedPermissions->items;
  auto flag = market::new_install_cancel_flag();
  // Published before the first wait on the lock or the network, so that a cancel can already reach
  // this install while it is still queued.
  market::set_install_cancel_slot(flag);
  NotifyingInstallObserver observer(call.ctx.outbound, flag);
  // Wrapped in a lambda so that its many early returns all lead back to the line that clears the
  // slot.
  auto finish = [&]() -> Reply {
    auto data_dir = data_folder(call);
    if (!data_dir) return std::unexpected(data_dir.error());
    // The long part, run without the lock. It leaves a prepared package and does not touch the
    // registry state, which is passed only to the finishing step.
    auto prepared = market::prepare_marketplace_install(*data_dir, request, observer);
    if (!prepared) return std::unexpected(plugin_error_from_error(prepared.error()));
    auto guard = call.ctx.lock_state();
    if (!guard) return std::unexpected(guard.error());
    // Example: install A publishes its flag, then B publishes its own while A downloads. When A
    // gets the lock, it puts its flag back before finishing.
    market::set_install_cancel_slot(flag);  // another install may have taken the slot meanwhile
    // A cancel that came while the install waited for the lock still counts.
    if (observer.is_cancelled()) return std::unexpected(plugin_error_from_error(cancelled().error()));
    auto result = market::finish_marketplace_install((*guard)->plugins, *prepared);
    if (!result) return std::unexpected(plugin_error_from_error(result.error()));
    return records::encode(records::PluginInstallAnswer{std::move(*result)});
  };
  Reply reply = finish();
  // Cleared on success and failure alike, so that a later cancel does not find the flag of a
  // finished request.
  market::set_install_cancel_slot(nullptr);
  return reply;
}

// Works in three stages: fetch the catalog without the lock, choose the updates under it, then
// install them one by one, taking the lock again for each finishing step.
Reply apply_updates(Call& call, const ApplyUpdatesParams& p) {
  auto data_dir = data_folder(call);
  if (!data_dir) return std::unexpected(data_dir.error());
  // The `true` stands in the place where check_updates passes refreshRemote, so applying updates
  // always asks for a refreshed catalog.
  auto catalog = market::updates_catalog(*data_dir, true);
  if (!catalog) return std::unexpected(plugin_error_from_error(catalog.error()));
  std::vector<market::MarketInstallRequest> requests;
  {
    auto guard = call.ctx.lock_state();
    if (!guard) return std::unexpected(guard.error());
    // Only the success of this check matters here; the work list comes from update_requests, read
    // from the same registry under the same guard.
    auto checked = market::check_updates_against((*guard)->plugins, *catalog);
    if (!checked) return std::unexpected(plugin_error_from_error(checked.error()));
    requests = market::update_requests((*guard)->plugins, p.onlyAuto);
  }
  records::MarketAppliedAnswer answer;
  market::SilentInstallObserver silent;
  for (const auto& request : requests) {
    auto prepared = market::prepare_marketplace_install(*data_dir, request, silent);
    // The first failure ends the whole call. If the second of three updates fails, the first stays
    // installed, the third is not tried, and the caller gets the error without the results so far.
    if (!prepared) return std::unexpected(plugin_error_from_error(prepared.error()));
    // This guard lives until the end of the loop body, so the next package is prepared with the
    // lock free again.
    auto guard = call.ctx.lock_state();
    if (!guard) return std::unexpected(guard.error());
    auto result = market::finish_marketplace_install((*guard)->plugins, *prepared);
    if (!result) return std::unexpected(plugin_error_from_error(result.error()));
    answer.results.push_back(std::move(*result));
  }
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  // Listed after the last install, so the answer shows the plugins as they are once the updates
  // are in.
  answer.plugins = install::list_plugins((*guard)->plugins);
  return records::encode(answer);
}

Reply refresh(Call& call, const RefreshParams& p) {
  auto data_dir = data_folder(call);
  if (!data_dir) return std::unexpected(data_dir.error());
  auto result = market::refresh_catalog(*data_dir, p.force);
  if (!result) return std::unexpected(plugin_error_from_error(result.error()));
  // Returned without encoding, because refresh_catalog already yields the reply value.
  return std::move(*result);
}

Reply check_updates(Call& call, const CheckUpdatesParams& p) {
  auto data_dir = data_folder(call);
  if (!data_dir) return std::unexpected(data_dir.error());
  auto catalog = market::updates_catalog(*data_dir, p.refreshRemote);
  // Answered as internal instead of with a plugin code, in keeping with the empty code list
  // registered for market.checkUpdates.
  if (!catalog) return std::unexpected(std::move(catalog.error()).as_internal());
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  auto updates = market::check_updates_against((*guard)->plugins, *catalog);
  if (!updates) return std::unexpected(std::move(updates.error()).as_internal());
  // Both parts are built under one guard, so the plugin list and the updates describe the same
  // state of the registry.
  return records::encode(records::MarketUpdatesAnswer{install::list_plugins((*guard)->plugins), std::move(*updates)});
}

}  // namespace

void register_market_methods(MethodTable& table) {
  // Each works from the catalog start-up seeds, so it waits for that first; market.cancelInstall
  // alone does not, as it never waits.
  constexpr MethodRules kLocked{.lock = Lock::taken, .after_market_seed = true};
  // The network steps run without the lock: refresh, checkUpdates, install and applyUpdates
  // take it only for the registry. market.install publishes its cancel flag before it waits.
  constexpr MethodRules kUnlocked{.lock = Lock::not_taken, .after_market_seed = true};
  // Cancelling takes neither the lock nor the seed wait; otherwise it could be stuck behind the
  // very install it is meant to stop.
  constexpr MethodRules kNeverWaits{.lock = Lock::not_taken};
  // Runs with the lock already taken by the dispatcher, which is why it reads call.host() directly
  // and takes no guard of its own.
  table.add<SearchParams, records::MarketSearchAnswer>("market.search", kLocked, [](Call& call, const SearchParams& p) -> Reply {
    auto items = market::search_catalog(call.host().plugins, p.query, p.category);
    if (!items) return std::unexpected(std::move(items.error()).as_internal());
    return records::encode(records::MarketSearchAnswer{std::move(*items), "official", market::catalog_source_url()});
  });
  table.answers("market.search", {});
  table.add<IdParams, records::MarketDetailAnswer>("market.getDetail", kLocked, [](Call& call, const IdParams& p) -> Reply {
    auto detail = market::get_plugin_detail(call.host().plugins, p.id);
    if (!detail) return std::unexpected(plugin_error_from_error(detail.error()));
    return records::encode(records::MarketDetailAnswer{std::move(*detail)});
  });
  table.answers("market.getDetail", {ErrorCode::unknown_entry});
  table.add<RefreshParams, records::MarketRefreshAnswer>("market.refresh", kUnlocked, refresh);
  table.answers("market.refresh", {ErrorCode::plugin_network});
  table.add<CheckUpdatesParams, records::MarketUpdatesAnswer>("market.checkUpdates", kUnlocked, check_updates);
  table.answers("market.checkUpdates", {});
  table.add<InstallParams, records::PluginInstallAnswer>("market.install", kUnlocked, install_package);
  table.answers("market.install", {ErrorCode::unknown_entry, ErrorCode::plugin_invalid, ErrorCode::plugin_load_failed, ErrorCode::plugin_integrity, ErrorCode::plugin_permission_denied, ErrorCode::plugin_network, ErrorCode::plugin_cancelled});
  table.add<IdParams, records::MarketCancelAnswer>("market.cancelInstall", kNeverWaits,
                                                   [](Call&, const IdParams& p) -> Reply {
    // The id is only echoed back: cancel_running_install takes no argument, so the cancel is not
    // matched against a plugin.
    return records::encode(records::MarketCancelAnswer{market::cancel_running_install(), p.id});
  });
  table.answers("market.cancelInstall", {});
  table.add<ApplyUpdatesParams, records::MarketAppliedAnswer>("market.applyUpdates", kUnlocked, apply_updates);
  // The same codes as for market.install except plugin_cancelled, since this call never puts a
  // cancel flag in the slot.
  table.answers("market.applyUpdates", {ErrorCode::unknown_entry, ErrorCode::plugin_invalid, ErrorCode::plugin_load_failed, ErrorCode::plugin_integrity, ErrorCode::plugin_permission_denied, ErrorCode::plugin_network});
}

}  // namespace host::rpc::market_rpc
