// The vault: its id rule, the derivation bounds, create, open and rewrap, and both header forms.
#include <gtest/gtest.h>

#include <string>

#include "core/base/base64.hpp"
#include "services/config_sync/crypto/header.hpp"
#include "services/config_sync/crypto/sealed.hpp"
#include "services/config_sync/crypto/vault.hpp"

namespace host::config_sync::crypto {
namespace {

// Memory and iterations sit at their lower limits, 19456 KiB and 2, and the salt has the minimum
// of 16 bytes. That keeps the tests that really run Argon2 quick; lowering one of these values
// makes the derivation refuse the parameters.
records::KdfParameters cheap_kdf() {
  return {"argon2id", 19456, 2, 1, base::base64_encode(std::string(16, 's'))};
}

TEST(VaultId, Rule) {
  // 128 characters is the longest id accepted; the list below starts failing at 129.
  for (std::string ok : {std::string("a"), std::string(128, 'Z'), std::string("0b9f5a52-7c1d-4c3e-9a57-2f1e8f0c1d2e"),
                         std::string("under_score")})
    EXPECT_TRUE(validate_vault_id(ok)) << ok;
  // Besides empty and overlong ids, the rule refuses dots, both slashes, blanks and bytes outside
  // ASCII. The last entry is the UTF-8 form of an accented letter.
  for (std::string bad : {std::string(), std::string(129, 'a'), std::string(".."), std::string("a.b"),
                          std::string("a/b"), std::string("a\\b"), std::string("a b"), std::string("caf\xc3\xa9")}) {
    auto out = validate_vault_id(bad);
    ASSERT_FALSE(out) << bad;
    EXPECT_EQ(out.error().message, "CONFIG_SYNC_INVALID: vault id is unsafe");
  }
}

TEST(WrappingKey, ChecksComeBeforeArgon2) {
  // Starts from valid parameters and changes one thing per row, so a refusal can be traced to that
  // change alone.
  auto with = [](auto change) {
    auto kdf = cheap_kdf();
    change(kdf);
    return kdf;
  };
  const std::string bounds = "CONFIG_SYNC_INVALID: vault KDF parameters are outside the supported bounds";
  const std::string salt_length = "CONFIG_SYNC_INVALID: vault KDF salt has an invalid length";
  // The rows probe the edges. Refused are memory of 19455 and 1048577 KiB, iterations of 1 and 13,
  // parallelism of 0 and 9, and salts of 15 and 65 bytes; 12 iterations, 8 lanes and a 64-byte
  // salt still derive. The algorithm name is matched by exact case. The 22-character salt lacks
  // its base64 padding and so fails in decoding, before its length is judged.
  struct Case {
    std::string password;
    records::KdfParameters kdf;
    std::string error;  // empty: derives
  } cases[] = {
      {"", cheap_kdf(), "CONFIG_SYNC_INVALID: backup password is required"},
      {"pw", with([](auto& k) { k.algorithm = "Argon2id"; }), "CONFIG_SYNC_UNSUPPORTED: vault KDF is not Argon2id"},
      {"pw", with([](auto& k) { k.memoryKib = 19455; }), bounds},
      {"pw", with([](auto& k) { k.memoryKib = 1048577; }), bounds},
      {"pw", with([](auto& k) { k.iterations = 1; }), bounds},
      {"pw", with([](auto& k) { k.iterations = 13; }), bounds},
      {"pw", with([](auto& k) { k.parallelism = 0; }), bounds},
      {"pw", with([](auto& k) { k.parallelism = 9; }), bounds},
      {"pw", with([](auto& k) { k.salt = base::base64_encode(std::string(15, 's')); }), salt_length},
      {"pw", with([](auto& k) { k.salt = base::base64_encode(std::string(65, 's')); }), salt_length},
      {"pw", with([](auto& k) { k.salt = "c2FsdHNhbHRzYWx0c2FsdA"; }), "decode vault KDF salt"},
      {"pw", with([](auto& k) { k.salt = base::base64_encode(std::string(64, 's')); }), ""},
      {"pw", with([](auto& k) { k.iterations = 12; }), ""},
      {"pw", with([](auto& k) { k.parallelism = 8; }), ""},
  };
  for (const auto& c : cases) {
    auto out = derive_wrapping_key(c.password, c.kdf);
    if (c.error.empty()) {
      EXPECT_TRUE(out) << out.error().message;
    } else {
      ASSERT_FALSE(out) << c.error;
      EXPECT_EQ(out.error().message, c.error);
    }
  }
  // The same inputs always give the same key; another password another one.
  EXPECT_EQ(*derive_wrapping_key("pw", cheap_kdf()), *derive_wrapping_key("pw", cheap_kdf()));
  EXPECT_NE(*derive_wrapping_key("pw", cheap_kdf()), *derive_wrapping_key("pw2", cheap_kdf()));
}

TEST(Vault, CreateOpenRewrap) {
  auto made = create_vault("correct horse", "vault-1");
  ASSERT_TRUE(made) << made.error().message;
  const auto& h = made->header;
  EXPECT_EQ(h.format, "yorl-work-config-vault");
  EXPECT_EQ(h.version, 2u);
  EXPECT_EQ(h.cipher, "AES-256-GCM");
  EXPECT_EQ(h.kdf.algorithm, "argon2id");
  // These are the costs create_vault picks itself: 65536 KiB is 64 MiB, with 3 iterations and one
  // lane. They lie well inside the bounds derive_wrapping_key enforces.
  EXPECT_EQ(h.kdf.memoryKib, 65536u);
  EXPECT_EQ(h.kdf.iterations, 3u);
  EXPECT_EQ(h.kdf.parallelism, 1u);
  // The sizes are those of padded base64: 16 salt bytes give 24 characters, 12 nonce bytes give
  // 16, and the 32-byte key plus its 16-byte tag, 48 bytes, give 64.
  EXPECT_EQ(h.kdf.salt.size(), 24u);
  EXPECT_EQ(h.wrapNonce.size(), 16u);
  EXPECT_EQ(h.wrappedKey.size(), 64u);

  auto opened = open_vault(h, "correct horse");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, made->key.bytes);
  // A wrong password still derives a wrapping key, just a different one. It is the tag on the
  // wrapped key that fails, and open_vault reports this in terms of the password.
  auto wrong = open_vault(h, "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "CONFIG_SYNC_CRYPTO: backup password did not open this vault");

  // Rewrapping leaves the vault key and the id alone and replaces the salt and the wrap. Objects
  // sealed under the vault key therefore stay readable after a password change.
  auto renewed = rewrap_vault(h, made->key.bytes, "new password");
  ASSERT_TRUE(renewed) << renewed.error().message;
  EXPECT_EQ(renewed->vaultId, h.vaultId);
  EXPECT_NE(renewed->kdf.salt, h.kdf.salt);
  EXPECT_NE(renewed->wrappedKey, h.wrappedKey);
  EXPECT_FALSE(open_vault(*renewed, "correct horse"));
  EXPECT_EQ(*open_vault(*renewed, "new password"), made->key.bytes);

  auto no_password = create_vault("", "vault-1");
  ASSERT_FALSE(no_password);
  EXPECT_EQ(no_password.error().message, "CONFIG_SYNC_INVALID: backup password is required");
  // Both arguments are bad here, and the message shows that the id is checked before the password.
  EXPECT_EQ(create_vault("", "a/b").error().message, "CONFIG_SYNC_INVALID: vault id is unsafe");
}

TEST(Vault, OpenRefusesBadHeaders) {
  // Nonce and wrapped key have the right lengths, 12 and 48 bytes, but filler content. The header
  // passes the form checks and so serves as the starting point for rows that break one field.
  records::VaultHeader good{"yorl-work-config-vault", 2, "v", "AES-256-GCM", cheap_kdf(),
                            base::base64_encode(std::string(12, 'n')), base::base64_encode(std::string(48, 'k'))};
  auto with = [&](auto change) {
    auto h = good;
    change(h);
    return h;
  };
  const std::string format = "CONFIG_SYNC_UNSUPPORTED: unsupported vault format";
  const std::string malformed = "CONFIG_SYNC_CRYPTO: wrapped vault key is malformed";
  // The rows also fix the order of the checks. The row with a bad id and an empty password reports
  // the id, so the password comes later. Nonces of 11 and 13 bytes and an empty wrap are
  // malformed, and text that is not padded base64 gets its own decode message. A 3-byte wrap is
  // not caught by length: it reaches decryption and looks like a wrong password.
  struct Case {
    records::VaultHeader header;
    std::string password, error;
  } cases[] = {
      {with([](auto& h) { h.version = 1; }), "pw", format},
      {with([](auto& h) { h.version = 3; }), "pw", format},
      {with([](auto& h) { h.format = "Yorl-work-config-vault"; }), "pw", format},
      {with([](auto& h) { h.cipher = "AES-256-gcm"; }), "pw", format},
      {with([](auto& h) { h.vaultId = "a.b"; }), "", "CONFIG_SYNC_INVALID: vault id is unsafe"},
      {good, "", "CONFIG_SYNC_INVALID: backup password is required"},
      {with([](auto& h) { h.wrapNonce = base::base64_encode(std::string(11, 'n')); }), "pw", malformed},
      {with([](auto& h) { h.wrapNonce = base::base64_encode(std::string(13, 'n')); }), "pw", malformed},
      {with([](auto& h) { h.wrappedKey = ""; }), "pw", malformed},
      {with([](auto& h) { h.wrapNonce = "bm9uY2U"; }), "pw", "decode vault wrap nonce"},
      {with([](auto& h) { h.wrappedKey = "!!!!"; }), "pw", "decode wrapped vault key"},
      {with([](auto& h) { h.wrappedKey = base::base64_encode("abc"); }), "pw",
       "CONFIG_SYNC_CRYPTO: backup password did not open this vault"},
  };
  for (const auto& c : cases) {
    auto out = open_vault(c.header, c.password);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().message, c.error);
  }
}

TEST(Vault, KeyOfTheWrongLengthIsRefused) {
  // A well-formed wrap of 31 bytes in place of the 32-byte key.
  auto kdf = cheap_kdf();
  auto wrapping = derive_wrapping_key("pw", kdf);
  ASSERT_TRUE(wrapping);
  // open_vault unwraps with the label "vault-key" and the vault id as context. The hand-made wrap
  // must use both, otherwise authentication would fail before the length check is reached.
  auto sealed = encrypt_object(*wrapping, "vault-key", "v", std::string(31, 'k'));
  ASSERT_TRUE(sealed);
  // encrypt_object returns one string, while the header keeps the parts separately: the first 12
  // bytes become wrapNonce and the remaining 31 + 16 = 47 bytes become wrappedKey.
  records::VaultHeader h{"yorl-work-config-vault", 2, "v", "AES-256-GCM", kdf,
                         base::base64_encode(sealed->substr(0, 12)), base::base64_encode(sealed->substr(12))};
  // The password is right and the tag fits, so this error can come only from the length check on
  // the decrypted key.
  EXPECT_EQ(open_vault(h, "pw").error().message, "CONFIG_SYNC_CRYPTO: vault key has an invalid length");
}

TEST(VaultHeaderForms, TextAndValue) {
  // The member order in this text matters, because the text form is compared byte for byte after a
  // round trip.
  const std::string text =
      R"({"format":"yorl-work-config-vault","version":2,"vaultId":"v","cipher":"AES-256-GCM",)"
      R"("kdf":{"algorithm":"argon2id","memoryKib":65536,"iterations":3,"parallelism":1,"salt":"c2FsdA=="},)"
      R"("wrapNonce":"bm9uY2Vub25jZQ==","wrappedKey":"a2V5"})";
  // White space after the closing brace is accepted and does not come back when the header is
  // written.
  auto header = parse_vault_header(text + " \n");
  ASSERT_TRUE(header) << header.error().message;
  EXPECT_EQ(serialize_vault_header_text(*header), text);
  auto value = serialize_vault_header_value(*header);
  // The value form is a json object, which keeps its members sorted by name. The same header
  // therefore starts with "cipher" here and with "format" in the text form.
  EXPECT_EQ(value.dump(),
            R"({"cipher":"AES-256-GCM","format":"yorl-work-config-vault","kdf":{"algorithm":"argon2id","iterations":3,)"
            R"("memoryKib":65536,"parallelism":1,"salt":"c2FsdA=="},"vaultId":"v","version":2,)"
            R"("wrapNonce":"bm9uY2Vub25jZQ==","wrappedKey":"a2V5"})");

  auto extra = nlohmann::json::parse(text);
  // Unknown members are ignored, so a header with additions still reads as the same header.
  extra["note"] = {1, 2};
  EXPECT_EQ(*deserialize_vault_header(extra), *header);
  // Arrays are accepted too, with the fields by position in the order of the text form and the KDF
  // parameters as a nested array of five.
  nlohmann::json array = {"yorl-work-config-vault", 2, "v", "AES-256-GCM",
                          {"argon2id", 65536, 3, 1, "c2FsdA=="}, "bm9uY2Vub25jZQ==", "a2V5"};
  EXPECT_EQ(*deserialize_vault_header(array), *header);

  // Three groups of refusals: arrays with too few or too many elements, numbers that are not
  // unsigned integers (2.0 is refused although its value is whole), and members that are null or
  // absent. The rows built from "extra" still carry the unknown "note" member, which is not what
  // they fail on.
  struct Bad {
    nlohmann::json value;
    std::string needle;
  } bad[] = {
      {nlohmann::json::array({"a", 2, "v", "c", {"argon2id", 1, 1, 1, "s"}, "n"}), "struct VaultHeader with 7 elements"},
      {nlohmann::json::array({"a", 2, "v", "c", {"argon2id", 1, 1, 1}, "n", "k"}), "struct KdfParameters with 5 elements"},
      {nlohmann::json::array({"a", 2, "v", "c", {"argon2id", 1, 1, 1, "s"}, "n", "k", 8}), "fewer elements in array"},
      {[&] { auto v = extra; v["version"] = 2.0; return v; }(), "u32"},
      {[&] { auto v = extra; v["version"] = "2"; return v; }(), "u32"},
      {[&] { auto v = extra; v["version"] = -2; return v; }(), "u32"},
      {[&] { auto v = extra; v["cipher"] = nullptr; return v; }(), "string"},
      {[&] { auto v = extra; v.erase("wrappedKey"); return v; }(), "missing field `wrappedKey`"},
      {nlohmann::json("text"), "struct VaultHeader"},
  };
  for (const auto& b : bad) {
    auto out = deserialize_vault_header(b.value);
    ASSERT_FALSE(out) << b.value.dump();
    EXPECT_NE(out.error().message.find(b.needle), std::string::npos) << out.error().message;
  }
  // Only white space may follow the object; a second value or a stray comma fails the whole parse.
  for (std::string trailing : {std::string(" {}"), std::string(",")}) EXPECT_FALSE(parse_vault_header(text + trailing));
  // A repeated name can be noticed only while reading text, since a json object holds one member
  // per name. The error comes at the second "format", although other fields are absent as well.
  auto twice = parse_vault_header(R"({"format":"a","format":"b"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message.find("duplicate field `format`"), std::string::npos);
}

}  // namespace
}  // namespace host::config_sync::crypto
