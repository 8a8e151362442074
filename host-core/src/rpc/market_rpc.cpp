#include "rpc/market_rpc.hpp"

#include "plugins/install/install.hpp"
#include "plugins/marketplace/marketplace.hpp"
#include "rpc/params.hpp"
#include "rpc/plugins_rpc.hpp"

namespace host::rpc::market_rpc {
namespace {

using Json = nlohmann::json;
namespace market = plugins::marketplace;
namespace install = plugins::install;

Error id_required() { return Error::invalid_params("id required"); }

Json summaries(const install::PluginRegistryState& state) {
  Json list = Json::array();
  for (const auto& s : install::list_plugins(state)) list.push_back(records::encode(s));
  return list;
}

Reply handle(Call& call, const Json& p) {
  const std::string& m = call.method;
  if (m == "market.getDetail") {
    if (!member(p, "id") || !member(p, "id")->is_string()) return std::unexpected(id_required());
  }
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  auto& state = (*guard)->plugins;
  if (m == "market.search") {
    auto items = market::search_catalog(state, clone_optional_text(p, "query"), clone_optional_text(p, "category"));
    if (!items) return std::unexpected(Error::internal(items.error().message));
    return Json{{"plugins", *items}, {"providerId", "official"}, {"sourceUrl", market::catalog_source_url()}};
  }
  if (m == "market.getDetail") {
    auto detail = market::get_plugin_detail(state, (*member(p, "id")).get<std::string>());
    if (!detail) return std::unexpected(plugins_rpc::plugin_error_from_error(detail.error()));
    return std::move(*detail);
  }
  if (m == "market.refresh") {
    auto result = market::refresh_catalog(state, flag_unless_false(p, "force"));
    if (!result) return std::unexpected(plugins_rpc::plugin_error_from_error(result.error()));
    return std::move(*result);
  }
  // market.checkUpdates
  auto updates = market::check_updates(state, flag_unless_false(p, "refreshRemote"));
  if (!updates) return std::unexpected(Error::internal(updates.error().message));
  Json list = Json::array();
  for (const auto& u : *updates) list.push_back(records::encode(u));
  return Json{{"plugins", summaries(state)}, {"updates", std::move(list)}};
}

}  // namespace

void register_market_methods(MethodTable& table) {
  for (const char* name : {"market.search", "market.getDetail", "market.refresh", "market.checkUpdates"})
    table.add<RawParams>(name, {.lock = Lock::not_taken},
                         [](Call& call, const RawParams& p) { return handle(call, p.value); });
}

}  // namespace host::rpc::market_rpc
