/*
 * Creates ids and paths for review snapshots, hashes files, and converts snapshot metadata to and
 * from JSON. One table, kFields, drives both directions, so a name, its encoder and its decoder
 * stay together. Reading goes from id check to path, file text, decoded record and finally a check
 * that the record belongs to the session asked for. Writing takes a finished path and stores the
 * encoded record. Failures travel as Result or Status values, and JSON parse exceptions are turned
 * into them.
 */
#include "review/meta.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <random>
#include <set>

#include "scratch/text.hpp"
#include "transcripts/session_id.hpp"

namespace host::review {
namespace {

using Json = nlohmann::ordered_json;

// Returns a bare std::unexpected, which converts to a Result of whatever type the caller returns,
// so one helper serves every getter.
std::unexpected<Error> bad_type(std::string_view field, std::string_view expected) {
  return fail(fmt::format("invalid type for field `{}`: expected {}", field, expected));
}

// Testing the type first keeps get from throwing, so a wrong type becomes an ordinary error that
// names the field.
Result<std::string> get_string(const Json& v, std::string_view field) {
  if (!v.is_string()) return bad_type(field, "a string");
  return v.get<std::string>();
}

Result<bool> get_bool(const Json& v, std::string_view field) {
  if (!v.is_boolean()) return bad_type(field, "a boolean");
  return v.get<bool>();
}

// Absent and null both mean no value.
Result<std::optional<std::string>> get_hash(const Json& v, std::string_view field) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = get_string(v, field);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// Compares the text exactly, case included, and collects the names it has passed for the error.
// For operation, "move" gives: unknown variant `move`, expected one of `write`, `edit`, `delete`.
template <typename E, std::size_t N>
Result<E> get_enum(const Json& v, std::string_view field, const std::pair<std::string_view, E> (&names)[N]) {
  if (!v.is_string()) return bad_type(field, "a string");
  const auto& text = v.get_ref<const std::string&>();
  std::string expected;
  for (const auto& [name, value] : names) {
    if (text == name) return value;
    expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", name);
  }
  return fail(fmt::format("unknown variant `{}`, expected one of {}", text, expected));
}

constexpr std::pair<std::string_view, SnapshotOperation> kOperations[] = {
    {"write", SnapshotOperation::Write}, {"edit", SnapshotOperation::Edit}, {"delete", SnapshotOperation::Delete}};
constexpr std::pair<std::string_view, SnapshotState> kStates[] = {{"active", SnapshotState::Active},
                                                                   {"rolledBack", SnapshotState::RolledBack}};

// Leaves out untouched on failure and passes the error on, which lets each decoder in the table be
// a single expression.
template <typename T>
Status assign(Result<T> r, T& out) {
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

// The record's field table: JSON name, whether it may be absent or null, encoder, decoder.
struct MetaField {
  std::string_view name;
  // Lets an object lack the key and an array hold null in this position. The order of the table
  // matters too: it is the key order when writing and the element order when reading an array.
  bool optional;
  Json (*encode)(const SnapshotMeta&);  // null means "leave out"
  Status (*decode)(const Json&, SnapshotMeta&);
};

// clang-format off
constexpr MetaField kFields[] = {
  {"version", false,
   [](const SnapshotMeta& m) { return Json(m.version); },
   [](const Json& v, SnapshotMeta& m) -> Status {
     // The range is tested before the narrowing cast, since 256 would otherwise become 0. An
     // unsigned number too large for int64 turns negative in get and is refused by the same test.
     // A value written as 3.0 is a float and is refused as well.
     if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 255) return bad_type("version", "an integer from 0 to 255");
     m.version = static_cast<std::uint8_t>(v.get<std::int64_t>());
     return {};
   }},
  {"sessionId", false, [](const SnapshotMeta& m) { return Json(m.session_id); },
   [](const Json& v, SnapshotMeta& m) { return assign(get_string(v, "sessionId"), m.session_id); }},
  {"messageId", false, [](const SnapshotMeta& m) { return Json(m.message_id); },
   [](const Json& v, SnapshotMeta& m) { return assign(get_string(v, "messageId"), m.message_id); }},
  {"path", false, [](const SnapshotMeta& m) { return Json(m.path); },
   [](const Json& v, SnapshotMeta& m) { return assign(get_string(v, "path"), m.path); }},
  {"operation", false, [](const SnapshotMeta& m) { return Json(to_text(m.operation)); },
   [](const Json& v, SnapshotMeta& m) { return assign(get_enum(v, "operation", kOperations), m.operation); }},
  {"beforeExists", false, [](const SnapshotMeta& m) { return Json(m.before_exists); },
   [](const Json& v, SnapshotMeta& m) { return assign(get_bool(v, "beforeExists"), m.before_exists); }},
  {"beforeHash", true, [](const SnapshotMeta& m) { return m.before_hash ? Json(*m.before_hash) : Json(); },
   [](const Json& v, SnapshotMeta& m) { return assign(get_hash(v, "beforeHash"), m.before_hash); }},
  {"afterExists", false, [](const SnapshotMeta& m) { return Json(m.after_exists); },
   [](const Json& v, SnapshotMeta& m) { return assign(get_bool(v, "afterExists"), m.after_exists); }},
  {"afterHash", true, [](const SnapshotMeta& m) { return m.after_hash ? Json(*m.after_hash) : Json(); },
   [](const Json& v, SnapshotMeta& m) { return assign(get_hash(v, "afterHash"), m.after_hash); }},
  {"reversible", false, [](const SnapshotMeta& m) { return Json(m.reversible); },
   [](const Json& v, SnapshotMeta& m) { return assign(get_bool(v, "reversible"), m.reversible); }},
  {"state", false, [](const SnapshotMeta& m) { return Json(to_text(m.state)); },
   [](const Json& v, SnapshotMeta& m) { return assign(get_enum(v, "state", kStates), m.state); }},
};
// clang-format on
constexpr std::size_t kFieldCount = std::size(kFields);

// Steps by the byte length of each decoded character, so multi-byte white space counts as one
// unit. Empty text is blank.
bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    if (!scratch::is_white_space(scratch::decode_at(text, i, len))) return false;
    i += len;
  }
  return true;
}

}  // namespace

// Reads in blocks of 64 KiB, so memory use does not grow with the file. The result is 64
// lower-case hex digits, two for each of the 32 bytes of a SHA-256 digest.
Result<std::string> hash_file(const std::string& path, fs::Filesystem& fs) {
  auto file = fs.open_read(path);
  if (!file) return std::unexpected(std::move(file.error()).context("open file for review hash: " + scratch::path_text(path)));
  // The deleter frees the context on every return path, including a failed read in the middle of
  // the file.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("sha256 unavailable");
  std::vector<char> buf(65536);
  for (;;) {
    auto n = (*file)->read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    // A read of zero bytes is the end of the file; an empty file therefore gets the hash of no
    // data, not an error.
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string hex;
  // The width of two keeps leading zeros: byte 10 becomes "0a", not "a".
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string new_snapshot_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The id only has to be unique among this session's snapshots.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // Sets the version and variant bits of a random (version 4) UUID and keeps the other bits. In
  // byte 6, 0xAB becomes 0x4B; in byte 8, 0xFF becomes 0xBF and 0x00 becomes 0x80.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give the usual 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// The id becomes a path component, so it is checked before the path is built. Only text is
// produced; the directory need not exist.
Result<std::string> session_snapshot_dir(const std::string& data_dir, std::string_view session_id) {
  if (!transcripts::is_valid_session_id(session_id)) return fail("invalid session id");
  return fmt::format("{}/{}/{}", data_dir, kSnapshotRoot, session_id);
}

// Returns the snapshot's directory, not the id. Snapshot ids pass the same check as session ids,
// and the snapshot id is checked first, so when both are bad the error names the snapshot.
Result<std::string> validate_snapshot_id(const std::string& data_dir, std::string_view session_id,
                                         std::string_view snapshot_id) {
  if (!transcripts::is_valid_session_id(snapshot_id)) return fail("invalid snapshot id");
  auto dir = session_snapshot_dir(data_dir, session_id);
  if (!dir) return dir;
  return *dir + "/" + std::string(snapshot_id);
}

std::string encode_snapshot_meta(const SnapshotMeta& meta) {
  Json doc = Json::object();
  for (const auto& f : kFields) {
    Json v = f.encode(meta);
    // An empty hash encodes to null and its key is left out; the decoder skips absent optional
    // keys, so the value comes back empty.
    if (!v.is_null()) doc[std::string(f.name)] = std::move(v);
  }
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default
  // handler would throw.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<SnapshotMeta> deserialize_snapshot_meta(std::string_view text) {
  std::string duplicate;
  std::set<std::string> seen;
  Json doc;
  try {
    // The parsed document keeps one value per key, so repeats have to be noticed while parsing.
    // Depth 1 limits this to keys of the top-level object. The first repeated name is remembered
    // and reported later, so a syntax error takes precedence.
    doc = Json::parse(text, [&](int depth, Json::parse_event_t event, Json& parsed) {
      if (depth == 1 && event == Json::parse_event_t::key) {
        const auto& name = parsed.get_ref<const std::string&>();
        if (!seen.insert(name).second && duplicate.empty()) duplicate = name;
      }
      return true;
    });
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  SnapshotMeta meta;
  // An array is also accepted, with its values in table order and null standing for an empty hash.
  if (doc.is_array()) {
    if (doc.size() != kFieldCount) {
      return fail(fmt::format("invalid length {}, expected struct SnapshotMeta with {} elements", doc.size(), kFieldCount));
    }
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      const auto& v = doc[i];
      // Null in a required position is reported as a missing field; in the object form below, the
      // same null reaches the decoder and gives a type error.
      if (v.is_null() && !kFields[i].optional) return fail(fmt::format("missing field `{}`", kFields[i].name));
      if (auto st = kFields[i].decode(v, meta); !st) return std::unexpected(st.error());
    }
    return meta;
  }
  if (!doc.is_object()) return fail("invalid type: expected struct SnapshotMeta");
  if (!duplicate.empty()) return fail(fmt::format("duplicate field `{}`", duplicate));
  // Goes by the table, not by the document, so unknown keys are ignored and the first gap in table
  // order is reported: {} fails on `version`.
  for (const auto& f : kFields) {
    auto it = doc.find(std::string(f.name));
    if (it == doc.end()) {
      if (f.optional) continue;
      return fail(fmt::format("missing field `{}`", f.name));
    }
    if (auto st = f.decode(*it, meta); !st) return std::unexpected(st.error());
  }
  return meta;
}

Result<SnapshotMeta> read_snapshot_meta(const std::string& data_dir, std::string_view session_id,
                                        std::string_view snapshot_id, fs::Filesystem& fs) {
  auto dir = validate_snapshot_id(data_dir, session_id, snapshot_id);
  if (!dir) return std::unexpected(dir.error());
  auto text = fs.read_file(*dir + "/meta.json");
  if (!text) {
    // This context is added to every read failure, not just an absent file; the cause stays in the
    // error.
    return std::unexpected(std::move(text.error()).context("review snapshot not found: " + std::string(snapshot_id)));
  }
  auto meta = deserialize_snapshot_meta(*text);
  if (!meta) return meta;
  // The directory alone does not prove ownership: a snapshot copied in from another session still
  // carries the old session id and is refused. A blank path gets the same message.
  if (meta->session_id != session_id || is_blank(meta->path)) {
    return fail("review snapshot does not belong to this session");
  }
  return meta;
}

// The caller supplies the whole path. For read_snapshot_meta to find the record, it must be the
// directory from validate_snapshot_id plus "/meta.json".
Status write_snapshot_meta(const std::string& meta_path, const SnapshotMeta& meta, fs::Filesystem& fs) {
  return fs::atomic_write(fs, meta_path, encode_snapshot_meta(meta));
}

}  // namespace host::review
