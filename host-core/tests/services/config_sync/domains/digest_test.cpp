// Digests, the domain table, the category map and the preview.
#include <gtest/gtest.h>

#include "services/config_sync/crypto/primitives.hpp"
#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/domains/domains.hpp"
#include "services/config_sync/domains/key_filters.hpp"
#include "core/records/json_reader.hpp"

namespace host::config_sync::domains {
namespace {

using nlohmann::json;

// Dereferences the result unchecked, so it is meant for literals that are known to parse.
json parsed(std::string_view text) { return *records::parse_json(text); }

TEST(Digest, CanonicalTextOfAnEntity) {
  auto e = portable_entity_from_strs("skills", "demo", "Demo", json::object(), false, false, false, {});
  // The hashed text has its members sorted by name and no blanks. The label "Demo" does not occur
  // in it, and the deleted flag, which the factory does not take as an argument, starts as false.
  EXPECT_EQ(e.digest, crypto::sha256_hex(R"({"deleted":false,"domain":"skills","entityId":"demo","mappingRequired":false,)"
                                         R"("payload":{},"requiresApproval":false,"resourceIds":[],"secretBearing":false})"));
  EXPECT_FALSE(e.deleted);
  // Escapes and number kinds as every device writes them.
  auto odd = portable_entity_from_strs("skills", "demo", "x", parsed("{\"s\":\"\\\"\\t\\u0001\xc3\xa9/\",\"i\":1,\"f\":1.0,\"e\":1e16,\"n\":-0.0,\"t\":0.0001}"),
                                       false, false, false, {});
  EXPECT_EQ(odd.digest, crypto::sha256_hex(
                            R"({"deleted":false,"domain":"skills","entityId":"demo","mappingRequired":false,)"
                            "\"payload\":{\"e\":1e16,\"f\":1.0,\"i\":1,\"n\":-0.0,\"s\":\"\\\"\\t\\u0001\xc3\xa9/\",\"t\":0.0001},"
                            R"("requiresApproval":false,"resourceIds":[],"secretBearing":false})"));
}

TEST(Digest, WhatChangesIt) {
  auto base = portable_entity_from_strs("mcp", "a", "A", parsed(R"({"b":1,"a":[1,2]})"), false, false, false, {"r1", "r2"});
  auto relabelled = portable_entity_from_strs("mcp", "a", "Other", parsed(R"({"a":[1,2],"b":1})"), false, false, false,
                                              {"r1", "r2"});
  EXPECT_EQ(base.digest, relabelled.digest);  // label and member order take no part
  // The digest is a stored field and does not follow edits. Each edit works on a copy and needs
  // refresh_entity_digest, or the old value would be compared with itself.
  auto changed = [&](auto edit) {
    auto e = base;
    edit(e);
    refresh_entity_digest(e);
    return e.digest;
  };
  EXPECT_NE(base.digest, changed([](auto& e) { e.deleted = true; }));
  EXPECT_NE(base.digest, changed([](auto& e) { e.requiresApproval = true; }));
  EXPECT_NE(base.digest, changed([](auto& e) { e.secretBearing = true; }));
  EXPECT_NE(base.digest, changed([](auto& e) { e.mappingRequired = true; }));
  EXPECT_NE(base.digest, changed([](auto& e) { e.payload["b"] = 1.0; }));  // an integer is not a float
  // Within an entity the order of resource ids counts, unlike the resource list of a manifest,
  // which is sorted before hashing.
  EXPECT_NE(base.digest, changed([](auto& e) { e.resourceIds = {"r2", "r1"}; }));
}

TEST(Digest, Manifests) {
  records::RevisionContent empty;
  EXPECT_EQ(digest_manifest(empty), crypto::sha256_hex(R"({"entities":[],"resources":[]})"));
  records::RevisionContent ab, ba;
  auto a = portable_entity_from_strs("mcp", "a", "A", json::object(), false, false, false, {});
  auto b = portable_entity_from_strs("mcp", "b", "B", json::object(), false, false, false, {});
  ab.manifest.entities = {a, b};
  ba.manifest.entities = {b, a};
  // Entities are hashed in the order they stand in, so two manifests with the same entities in
  // another order differ.
  EXPECT_NE(digest_manifest(ab), digest_manifest(ba));
  // Resources are given as z, y and hashed as y, z. Their names alone take part, not the bytes
  // stored under them.
  ab.resources = {{"z", {1}}, {"y", {}}};
  // An entity is represented by its digest, domain and id; the payload counts through the digest.
  // An edited entity whose digest was not refreshed would leave the manifest digest unchanged.
  EXPECT_EQ(digest_manifest(ab),
            crypto::sha256_hex("{\"entities\":[{\"digest\":\"" + a.digest + "\",\"domain\":\"mcp\",\"entityId\":\"a\"},"
                               "{\"digest\":\"" + b.digest + "\",\"domain\":\"mcp\",\"entityId\":\"b\"}],"
                               "\"resources\":[\"y\",\"z\"]}"));
}

TEST(Domains, SupportRowsAndCategories) {
  ASSERT_NE(domain_support("mcp"), nullptr);
  // This compares pointers: repeated lookups must return the same row, not a fresh copy.
  EXPECT_EQ(domain_support("mcp"), domain_support("mcp"));
  EXPECT_EQ(domain_support("mcp")->mergeUnit, "one definition");
  // Names match by exact case, and a domain without a row yields null, so callers have to test the
  // pointer before using it.
  for (auto none : {"MCP", "credentials", "projects", ""}) EXPECT_EQ(domain_support(none), nullptr) << none;

  records::StoredConfig s;
  EXPECT_EQ(effective_categories(s), default_categories());
  EXPECT_FALSE(default_categories().at("memory"));
  EXPECT_TRUE(default_categories().at("automation"));
  // Stored choices are laid over the defaults. The includeMemory flag wins over the stored false
  // for memory, credentials stay off despite the stored true, and "Skills" is not a category name,
  // so skills keeps its default of true.
  s.categories = {{"memory", false}, {"projects", true}, {"Skills", false}, {"mcp", false}, {"credentials", true}};
  s.includeMemory = true;
  auto eff = effective_categories(s);
  EXPECT_EQ(eff.size(), 10u);
  EXPECT_TRUE(eff.at("memory"));
  EXPECT_FALSE(eff.at("credentials"));
  EXPECT_FALSE(eff.at("mcp"));
  EXPECT_TRUE(eff.at("skills"));

  // Credentials cannot be selected even by an explicit true. A domain missing from the map counts
  // as selected, which makes the map a list of exceptions.
  EXPECT_FALSE(domain_selected({{"credentials", true}}, "credentials"));
  EXPECT_TRUE(domain_selected({}, "skills"));
  EXPECT_FALSE(domain_selected({{"skills", false}}, "skills"));
}

TEST(Domains, Preview) {
  // The lambda takes secret, mapping, approval, whereas the factory takes approval, secret,
  // mapping. Keep the two orders apart when adding rows.
  auto entity = [](std::string domain, bool secret, bool mapping, bool approval) {
    return portable_entity_from_strs(domain, "x", "x", nullptr, approval, secret, mapping, {});
  };
  auto p = build_sync_preview({entity("skills", true, false, true), entity("projects", false, true, false),
                               entity("mcp", false, false, false), entity("skills", false, true, false)},
                              {{"mcp", false}});
  // The two skills entities are supported. The projects entity has no support row and mcp is
  // switched off, which makes two excluded. Mapping still counts the excluded projects entity, so
  // it reaches 2.
  EXPECT_EQ(p.supported, 2u);
  EXPECT_EQ(p.excluded, 2u);
  EXPECT_EQ(p.secretBearing, 1u);
  EXPECT_EQ(p.mappingRequired, 2u);
  EXPECT_EQ(p.pendingActivation, 1u);
  EXPECT_EQ(p.conflicts, 0u);
  ASSERT_EQ(p.categories.size(), 3u);
  // The numbers after the name are supported, excluded, secret-bearing and mapping-required. Rows
  // come sorted by name and not in input order.
  EXPECT_EQ(p.categories[0], (records::CategoryPreview{"mcp", 0, 1, 0, 0}));
  EXPECT_EQ(p.categories[1], (records::CategoryPreview{"projects", 0, 1, 0, 1}));
  EXPECT_EQ(p.categories[2], (records::CategoryPreview{"skills", 2, 0, 1, 1}));
}

TEST(KeyFilters, KeepOnlyListedKeys) {
  json prefs = parsed(R"({"theme":"dark","Theme":1,"themeMode":2,"keybindings":{"a":[1]},"window":3})");
  // The walk edits the map inside prefs in place, so prefs shows the removals and must outlive the
  // walk.
  auto& members = *prefs.get_ptr<json::object_t*>();
  // The predicate names what stays; the walk hands out and removes the rest. Matching is exact, so
  // "Theme" and "themeMode" both go although "theme" is listed.
  ExtractWalk walk(members, [](std::string_view k) { return listed(kPortablePreferenceKeys, k); });
  auto first = walk.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "Theme");  // removed in key order
  EXPECT_EQ(members.size(), 4u);     // only as far as pulled
  // Takes out what next() has not reached yet, here "themeMode" and "window".
  walk.drain();
  EXPECT_EQ(prefs, parsed(R"({"theme":"dark","keybindings":{"a":[1]}})"));

  std::map<std::string, bool> categories{{"credentials", true}, {"memory", false}, {"Memory", true}};
  // The same walk works on a map of another value type. Nothing is pulled by hand, so drain does
  // the whole removal.
  ExtractWalk(categories, [](std::string_view k) { return is_category_name(k); }).drain();
  EXPECT_EQ(categories, (std::map<std::string, bool>{{"credentials", true}, {"memory", false}}));
}

}  // namespace
}  // namespace host::config_sync::domains
