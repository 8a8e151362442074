// The JSON files of the copy: in-flight checkpoints and the outbox, capability state and
// the plug-in registry. They are small and read whole.
#include <map>

#include "services/data_relocation/data_relocation.hpp"
#include "services/data_relocation/temporary.hpp"
#include "core/records/capability_state.hpp"
#include "core/records/json_reader.hpp"
#include "core/records/json_writer.hpp"
#include "core/records/record_codec.hpp"

namespace host::data_relocation {
namespace {

Result<nlohmann::json> read_document(fs::Filesystem& fs, const std::string& file, const char* context) {
  auto text = fs.read_file(file, false);
  if (!text) return std::unexpected(text.error());
  auto doc = records::parse_json(*text);
  // Only a parse failure gets the context; a read failure is passed on as it came.
  if (!doc) return std::unexpected(Error(std::move(doc.error())).context(context));
  return std::move(*doc);
}

// The commit is what puts the new text in place, so a failed append returns before the target is
// touched.
Status write_through(Temporary& tmp, const nlohmann::json& doc) {
  if (auto st = tmp.append(records::to_json_text(doc)); !st) return st;
  return tmp.commit();
}

// The key as compact JSON with its members in their declared order.
std::string identity_text(const records::CapabilityIdentity& key) {
  const nlohmann::json members = records::encode(key);
  std::string out = "{";
  // Walks the declared field names because a nlohmann::json object iterates in sorted order. The
  // result serves as a lookup key, where a different member order would be a different key.
  for (std::string_view name : records::field_names<records::CapabilityIdentity>()) {
    auto it = members.find(name);
    // A member the encoding left out is skipped before its comma is written.
    if (it == members.end()) continue;
    // A length of 1 means only the opening brace is there, so the first member gets no comma.
    if (out.size() > 1) out += ',';
    records::append_json_string(out, name);
    out += ':';
    records::append_json_text(out, *it);
  }
  return out + "}";
}

}  // namespace

Status relocate_json_document(fs::Filesystem& fs, const RelocationRoots& roots, const std::string& file) {
  auto present = is_regular_file(fs, file);
  if (!present || !*present) return present ? Status{} : Status(std::unexpected(present.error()));
  auto doc = read_document(fs, file, "parse relocation metadata");
  if (!doc) return std::unexpected(doc.error());
  auto tmp = Temporary::create(fs, file);
  if (!tmp) return std::unexpected(tmp.error());
  if (!rewrite_json_paths(roots, *doc)) {
    // The file keeps its exact bytes when nothing moved, and the temporary created above has to be
    // dropped.
    tmp->discard();
    return {};
  }
  return write_through(*tmp, *doc);
}

// The paths sit in the member names of "values": each name may be the JSON text of an identity
// with a project path. Entries are copied into a new object under their new names, and their
// contents are carried over without a search for paths.
Status relocate_capability_state(fs::Filesystem& fs, const RelocationRoots& roots, const std::string& file) {
  auto present = is_regular_file(fs, file);
  if (!present || !*present) return present ? Status{} : Status(std::unexpected(present.error()));
  auto doc = read_document(fs, file, "parse relocation capability metadata");
  if (!doc) return std::unexpected(doc.error());
  // end() stands both for a document that is not an object and for a missing member, so one
  // comparison covers the two.
  auto values = doc->is_object() ? doc->find("values") : doc->end();
  if (values == doc->end() || !values->is_object()) return fail("invalid relocation capability metadata");

  nlohmann::json renamed = nlohmann::json::object();
  bool changed = false;
  for (auto it = values->begin(); it != values->end(); ++it) {
    std::string name = it.key();
    // A name that does not parse as an identity, or has no project path, keeps its text unchanged.
    if (auto key = records::parse_capability_identity(name); key && key->project_path) {
      if (auto moved = rewrite_path(roots, *key->project_path)) {
        key->project_path = std::move(*moved);
        name = identity_text(*key);
        changed = true;
      }
    }
    // Two names can meet after the rewrite, for example when one entry already names /new/app and
    // another names /old/app. Failing keeps either entry from overwriting the other, and nothing
    // has been written at this point.
    if (renamed.contains(name)) return fail("relocated capability identity conflicts with an existing identity");
    renamed[name] = it.value();
  }
  if (!changed) return {};
  *values = std::move(renamed);
  // Created only once a change is certain, so the returns above have no temporary to discard.
  auto tmp = Temporary::create(fs, file);
  if (!tmp) return std::unexpected(tmp.error());
  return write_through(*tmp, *doc);
}

// Moves the path of "marketplace" and "installed" entries only; an entry from another source keeps
// its path even if it lies in the old folder.
Status relocate_plugin_registry(fs::Filesystem& fs, const RelocationRoots& roots, const std::string& file) {
  auto present = is_regular_file(fs, file);
  if (!present || !*present) return present ? Status{} : Status(std::unexpected(present.error()));
  auto doc = read_document(fs, file, "parse relocation metadata");
  if (!doc) return std::unexpected(doc.error());
  auto tmp = Temporary::create(fs, file);
  if (!tmp) return std::unexpected(tmp.error());
  bool changed = false;
  if (doc->is_array()) {
    for (auto& entry : *doc) {
      if (!entry.is_object()) continue;
      auto source = entry.find("source");
      auto path = entry.find("path");
      // An entry of an unexpected shape is passed over and does not fail the run.
      if (source == entry.end() || !source->is_string() || path == entry.end() || !path->is_string()) continue;
      const auto& kind = source->get_ref<const std::string&>();
      if (kind != "marketplace" && kind != "installed") continue;
      if (auto moved = rewrite_path(roots, path->get_ref<const std::string&>())) {
        *path = std::move(*moved);
        changed = true;
      }
    }
  }
  if (!changed) {
    tmp->discard();
    return {};
  }
  return write_through(*tmp, *doc);
}

Status relocate_market_catalog(fs::Filesystem& fs, const RelocationRoots& roots, const std::string& file) {
  // A cache: one that cannot be read stays as it is and never stops the relocation.
  auto present = is_regular_file(fs, file);
  if (!present || !*present) return {};
  auto doc = read_document(fs, file, "parse relocation metadata");
  if (!doc) return {};
  bool changed = false;
  auto plugins = doc->is_object() ? doc->find("plugins") : doc->end();
  if (plugins != doc->end() && plugins->is_array())
    for (auto& entry : *plugins) {
      auto versions = entry.is_object() ? entry.find("versions") : entry.end();
      if (versions == entry.end() || !versions->is_array()) continue;
      for (auto& version : *versions) {
        auto url = version.is_object() ? version.find("url") : version.end();
        if (url == version.end() || !url->is_string()) continue;
        const auto& text = url->get_ref<const std::string&>();
        if (!text.starts_with("file://")) continue;
        if (auto moved = rewrite_path(roots, std::string_view(text).substr(7))) {
          *url = "file://" + *moved;
          changed = true;
        }
      }
    }
  if (!changed) return {};
  // Failures count from here on: an unreadable catalog was ignored above, but a changed one that
  // cannot be written stops the run.
  auto tmp = Temporary::create(fs, file);
  if (!tmp) return std::unexpected(tmp.error());
  return write_through(*tmp, *doc);
}

}  // namespace host::data_relocation
