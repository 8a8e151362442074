#include "rpc/market_rpc.hpp"

#include "plugins/install/install.hpp"
#include "plugins/marketplace/marketplace.hpp"
#include "rpc/lines.hpp"
#include "rpc/params.hpp"
#include "rpc/plugins_rpc.hpp"

namespace host::rpc::market_rpc {
namespace {

using Json = nlohmann::json;
namespace market = plugins::marketplace;
namespace install = plugins::install;

Error id_required() { return Error::invalid_params("id required"); }

std::optional<std::string> id_param(const Json& p) {
  const Json* id = member(p, "id");
  if (!id || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

Json summaries(const install::PluginRegistryState& state) {
  Json list = Json::array();
  for (const auto& s : install::list_plugins(state)) list.push_back(records::encode(s));
  return list;
}

// Sends the install's events as plugin.installProgress, byte reports throttled; its cancel
// is the request's flag.
class NotifyingInstallObserver final : public market::InstallObserver {
 public:
  NotifyingInstallObserver(OutboundLineSender outbound, market::InstallCancelFlag flag)
      : outbound_(std::move(outbound)), flag_(std::move(flag)) {}
  void progress(const records::PluginInstallProgress& event) override {
    if (throttle_.admit(event, std::chrono::steady_clock::now()))
      send_notification(outbound_, "plugin.installProgress", records::encode(event));
  }
  bool is_cancelled() override { return flag_->load(); }

 private:
  OutboundLineSender outbound_;
  market::InstallCancelFlag flag_;
  market::ProgressThrottle throttle_;
};

// The data folder, read under the lock (it never changes after start-up).
Result<std::string> data_folder(Call& call) {
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  return (*guard)->plugins.data_dir;
}

std::unexpected<Error> cancelled() {
  return fail(ErrorCode::plugin_cancelled, "PLUGIN_CANCELLED: the install was cancelled");
}

// Catalog fetches and package downloads run without the HostState lock: their length is the
// network's. Only the step that changes the registry takes it.
Reply install_package(Call& call, const Json& p) {
  auto id = id_param(p);
  if (!id) return std::unexpected(id_required());
  market::MarketInstallRequest request{*id, clone_optional_text(p, "version"), flag_unless_false(p, "enable"),
                                       flag_only_true(p, "autoUpdate"), std::nullopt};
  if (auto granted = string_list_param(member(p, "grantedPermissions")); granted) request.grantedPermissions = *granted;
  auto flag = market::new_install_cancel_flag();
  market::set_install_cancel_slot(flag);
  NotifyingInstallObserver observer(call.ctx.outbound, flag);
  auto finish = [&]() -> Reply {
    auto data_dir = data_folder(call);
    if (!data_dir) return std::unexpected(data_dir.error());
    auto prepared = market::prepare_marketplace_install(*data_dir, request, observer);
    if (!prepared) return std::unexpected(plugins_rpc::plugin_error_from_error(prepared.error()));
    auto guard = call.ctx.lock_state();
    if (!guard) return std::unexpected(guard.error());
    market::set_install_cancel_slot(flag);  // another install may have taken the slot meanwhile
    // A cancel that came while the install waited for the lock still counts.
    if (observer.is_cancelled()) return std::unexpected(plugins_rpc::plugin_error_from_error(cancelled().error()));
    auto result = market::finish_marketplace_install((*guard)->plugins, *prepared);
    if (!result) return std::unexpected(plugins_rpc::plugin_error_from_error(result.error()));
    return Json{{"result", records::encode(*result)}};
  };
  Reply reply = finish();
  market::set_install_cancel_slot(nullptr);
  return reply;
}

Reply apply_updates(Call& call, bool only_auto) {
  auto data_dir = data_folder(call);
  if (!data_dir) return std::unexpected(data_dir.error());
  auto catalog = market::updates_catalog(*data_dir, true);
  if (!catalog) return std::unexpected(plugins_rpc::plugin_error_from_error(catalog.error()));
  std::vector<market::MarketInstallRequest> requests;
  {
    auto guard = call.ctx.lock_state();
    if (!guard) return std::unexpected(guard.error());
    auto checked = market::check_updates_against((*guard)->plugins, *catalog);
    if (!checked) return std::unexpected(plugins_rpc::plugin_error_from_error(checked.error()));
    requests = market::update_requests((*guard)->plugins, only_auto);
  }
  Json list = Json::array();
  market::SilentInstallObserver silent;
  for (const auto& request : requests) {
    auto prepared = market::prepare_marketplace_install(*data_dir, request, silent);
    if (!prepared) return std::unexpected(plugins_rpc::plugin_error_from_error(prepared.error()));
    auto guard = call.ctx.lock_state();
    if (!guard) return std::unexpected(guard.error());
    auto result = market::finish_marketplace_install((*guard)->plugins, *prepared);
    if (!result) return std::unexpected(plugins_rpc::plugin_error_from_error(result.error()));
    list.push_back(records::encode(*result));
  }
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  return Json{{"plugins", summaries((*guard)->plugins)}, {"results", std::move(list)}};
}

Reply handle(Call& call, const Json& p) {
  const std::string& m = call.method;
  if (m == "market.cancelInstall") {
    auto id = id_param(p);
    if (!id) return std::unexpected(id_required());
    return Json{{"cancelled", market::cancel_running_install()}, {"id", *id}};
  }
  if (m == "market.install") return install_package(call, p);
  if (m == "market.applyUpdates") return apply_updates(call, flag_unless_false(p, "onlyAuto"));
  if (m == "market.getDetail" && !id_param(p)) return std::unexpected(id_required());
  if (m == "market.refresh" || m == "market.checkUpdates") {
    auto data_dir = data_folder(call);
    if (!data_dir) return std::unexpected(data_dir.error());
    if (m == "market.refresh") {
      auto result = market::refresh_catalog(*data_dir, flag_unless_false(p, "force"));
      if (!result) return std::unexpected(plugins_rpc::plugin_error_from_error(result.error()));
      return std::move(*result);
    }
    auto catalog = market::updates_catalog(*data_dir, flag_unless_false(p, "refreshRemote"));
    if (!catalog) return std::unexpected(Error::internal(catalog.error().message));
    auto guard = call.ctx.lock_state();
    if (!guard) return std::unexpected(guard.error());
    auto updates = market::check_updates_against((*guard)->plugins, *catalog);
    if (!updates) return std::unexpected(Error::internal(updates.error().message));
    Json list = Json::array();
    for (const auto& u : *updates) list.push_back(records::encode(u));
    return Json{{"plugins", summaries((*guard)->plugins)}, {"updates", std::move(list)}};
  }
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  auto& state = (*guard)->plugins;
  if (m == "market.search") {
    auto items = market::search_catalog(state, clone_optional_text(p, "query"), clone_optional_text(p, "category"));
    if (!items) return std::unexpected(Error::internal(items.error().message));
    Json list = Json::array();
    for (const auto& item : *items) list.push_back(records::encode(item));
    return Json{{"plugins", std::move(list)}, {"providerId", "official"}, {"sourceUrl", market::catalog_source_url()}};
  }
  // market.getDetail
  auto detail = market::get_plugin_detail(state, *id_param(p));
  if (!detail) return std::unexpected(plugins_rpc::plugin_error_from_error(detail.error()));
  return Json{{"plugin", records::encode(*detail)}};
}

}  // namespace

void register_market_methods(MethodTable& table) {
  // None takes the lock at dispatch: market.install publishes its cancel flag before it
  // waits, and market.cancelInstall never waits.
  for (const char* name : {"market.search", "market.getDetail", "market.refresh", "market.checkUpdates",
                           "market.install", "market.cancelInstall", "market.applyUpdates"})
    table.add<RawParams>(name, {.lock = Lock::not_taken},
                         [](Call& call, const RawParams& p) { return handle(call, p.value); });
}

}  // namespace host::rpc::market_rpc
