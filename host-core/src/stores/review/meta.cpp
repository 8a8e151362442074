/*
 * Builds snapshot folder paths from checked ids, digests files, and converts the meta.json record
 * to and from text. Nothing is kept between calls: read_snapshot_meta validates the ids, opens the
 * record beneath the data folder, decodes it and then compares it with the session asked for. The
 * digest functions differ only in how the file is opened and share one streaming loop.
 */
#include "stores/review/meta.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <random>

#include "core/base/ids.hpp"
#include "core/records/codec.hpp"
#include "core/records/json_writer.hpp"

#include "core/base/utf8.hpp"

namespace host::review {
namespace {

bool is_blank(std::string_view text) {
  // Steps by whole code points, as decode_at reports in `len` how many bytes it took. Empty text
  // counts as blank.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    if (!base::is_white_space(base::decode_at(text, i, len))) return false;
    i += len;
  }
  return true;
}

}  // namespace

Result<std::string> hash_file(const std::string& path, fs::Filesystem& fs) {
  auto file = fs.open_read(path);
  if (!file) return std::unexpected(std::move(file.error()).context("open file for review hash: " + base::path_text(path)));
  return hash_open_file(**file);
}

Result<std::string> hash_file_at(const fs::Beneath& at, fs::Filesystem& fs) {
  auto file = fs::open_read_at(fs, at);
  if (!file) {
    return std::unexpected(std::move(file.error()).context("open file for review hash: " + base::path_text(at.full())));
  }
  return hash_open_file(**file);
}

fs::Beneath in_data_dir(const std::string& data_dir, const std::string& path) {
  if (auto at = fs::beneath(data_dir, path)) return *at;
  // A path that cannot be named from the data folder is named from "/" instead, so the caller gets
  // a value and never has to handle an error here.
  return fs::beneath("/", path).value_or(fs::Beneath{"/", ""});
}

Result<std::string> hash_open_file(fs::ReadableFile& file) {
  // The smart pointer frees the context on the early returns too, such as a read error halfway
  // through the file.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("sha256 unavailable");
  std::vector<char> buf(65536);
  for (;;) {
    auto n = file.read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    // A read of zero bytes is the end of the file; a short read is not, so the loop goes on after
    // one.
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string hex;
  // Padding to two digits keeps the length fixed: byte 10 becomes "0a", and the 32 bytes of
  // SHA-256 give 64 characters. Digests are compared as strings, so case and padding must stay as
  // they are.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Result<std::string> session_snapshot_dir(const std::string& data_dir, std::string_view session_id) {
  if (!base::is_valid_session_id(session_id)) return fail("invalid session id");
  return fmt::format("{}/{}/{}", data_dir, kSnapshotRoot, session_id);
}

Result<std::string> validate_snapshot_id(const std::string& data_dir, std::string_view session_id,
                                         std::string_view snapshot_id) {
  // Snapshot ids obey the same rule as session ids. Both are checked before they become part of a
  // path, so callers can append file names to the result.
  if (!base::is_valid_session_id(snapshot_id)) return fail("invalid snapshot id");
  auto dir = session_snapshot_dir(data_dir, session_id);
  if (!dir) return dir;
  return *dir + "/" + std::string(snapshot_id);
}

std::string encode_snapshot_meta(const SnapshotMeta& meta) {
  // The stored form keeps the record's member order, one member a line.
  std::string out = "{";
  bool first = true;
  std::apply(
      [&](const auto&... field) {
        auto write = [&](const auto& f) {
          const auto& value = meta.*(f.member);
          // Only optional members have has_value(), so this test is compiled for them alone. An
          // empty one returns before the separator is written, which leaves no stray comma even
          // when it is the first member.
          if constexpr (requires { value.has_value(); }) {
            if (!value) return;
          }
          out += first ? "\n  " : ",\n  ";
          first = false;
          records::append_json_string(out, f.name);
          out += ": ";
          records::append_json_text(out, records::Codec<std::remove_cvref_t<decltype(value)>>::to_value(value));
        };
        (write(field), ...);
      },
      records::RecordTraits<SnapshotMeta>::fields);
  out += "\n}";
  return out;
}

Result<SnapshotMeta> deserialize_snapshot_meta(std::string_view text) {
  auto meta = records::decode_text<SnapshotMeta>(text);
  if (!meta) return fail(std::move(meta.error()));
  return std::move(*meta);
}

Result<SnapshotMeta> read_snapshot_meta(const std::string& data_dir, std::string_view session_id,
                                        std::string_view snapshot_id, fs::Filesystem& fs) {
  auto dir = validate_snapshot_id(data_dir, session_id, snapshot_id);
  if (!dir) return std::unexpected(dir.error());
  auto text = [&]() -> Result<std::string> {
    auto file = fs::open_read_at(fs, in_data_dir(data_dir, *dir + "/meta.json"));
    if (!file) return std::unexpected(file.error());
    // The type is asked of the open file and not of the path, so the answer is about the very file
    // that is read next.
    auto info = (*file)->info();
    if (!info) return std::unexpected(info.error());
    if (!info->is_file) return fail("meta.json is not a regular file");
    std::string out;
    char buf[16384];
    for (;;) {
      auto n = (*file)->read(buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return out;
      out.append(buf, *n);
    }
  }();
  if (!text) {
    return std::unexpected(std::move(text.error()).context("review snapshot not found: " + std::string(snapshot_id)));
  }
  auto meta = deserialize_snapshot_meta(*text);
  if (!meta) return meta;
  // The folder name alone does not settle whose record this is: the session id inside must match
  // too. A path of nothing but white space names no file to take back and gets the same error.
  if (meta->session_id != session_id || is_blank(meta->path)) {
    return fail("review snapshot does not belong to this session");
  }
  return meta;
}

Status write_snapshot_meta(const std::string& meta_path, const SnapshotMeta& meta, fs::Filesystem& fs) {
  return fs::atomic_write(fs, meta_path, encode_snapshot_meta(meta));
}

Status write_snapshot_meta_at(const fs::Beneath& meta_path, const SnapshotMeta& meta, fs::Filesystem& fs) {
  // Mode 0600 keeps the record readable and writable by its owner only.
  return fs::atomic_write_at(fs, meta_path, encode_snapshot_meta(meta), 0600);
}

}  // namespace host::review
