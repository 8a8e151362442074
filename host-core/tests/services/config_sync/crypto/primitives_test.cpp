// Known answers for the primitives, and the fixed texts that another device must share.
#include <gtest/gtest.h>

#include <string>

#include "services/config_sync/crypto/labels.hpp"
#include "services/config_sync/crypto/primitives.hpp"
#include "services/config_sync/crypto/sealed.hpp"

namespace host::config_sync::crypto {
namespace {

// The cast is needed because to_hex reads unsigned bytes while sealed data travels in std::string.
// Passing the size separately keeps zero bytes inside the data from ending it early.
std::string hex(std::string_view bytes) {
  return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Gives a key whose bytes are all equal, so key_of(7) can be written out by hand as
// std::string(32, '\x07') where a test rebuilds a hash input.
Key key_of(unsigned char fill) {
  Key k{};
  k.fill(fill);
  return k;
}

TEST(Primitives, Sha256KnownAnswer) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// RFC 9106, section 5.3: Argon2id with a secret and associated data.
TEST(Primitives, Argon2idRfc9106Vector) {
  // The arguments are the 32-byte password, the 16-byte salt, 32 KiB of memory, 3 passes, 4 lanes,
  // the 8-byte secret and the 12-byte associated data. Argon2 needs at least 8 KiB per lane, so 4
  // lanes make 32 KiB the smallest memory it can take here.
  auto tag = argon2id(std::string(32, '\x01'), std::string(16, '\x02'), 32, 3, 4, std::string(8, '\x03'),
                      std::string(12, '\x04'));
  ASSERT_TRUE(tag) << tag.error().message;
  EXPECT_EQ(to_hex(tag->data(), tag->size()), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// AES-256-GCM known answers with a zero key and a zero nonce: empty text, then one zero block.
TEST(Primitives, Aes256GcmKnownAnswers) {
  const Key zero{};
  const std::string nonce(12, '\0');
  auto empty = aes256gcm_seal(zero, nonce, "", "");
  ASSERT_TRUE(empty);
  // With no text to encrypt the output is just the 16-byte tag, hence 32 hex digits.
  EXPECT_EQ(hex(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
  auto block = aes256gcm_seal(zero, nonce, "", std::string(16, '\0'));
  ASSERT_TRUE(block);
  // One 16-byte block gives 16 bytes of ciphertext followed by the 16-byte tag, 64 hex digits in
  // this order. aes256gcm_open expects the same layout.
  EXPECT_EQ(hex(*block), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  auto back = aes256gcm_open(zero, nonce, "", *block);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::string(16, '\0'));
  std::string flipped = *block;
  // One flipped bit in the ciphertext no longer fits the tag, so open must return an error and not
  // altered text.
  flipped[3] ^= 1;
  EXPECT_FALSE(aes256gcm_open(zero, nonce, "", flipped));
}

// A sealed object built by hand from the literal prefixes and label opens: the contract
// with other devices is these exact bytes, not whatever the constants happen to hold.
TEST(Sealed, HandBuiltObjectOpens) {
  const Key master = key_of(7);
  std::string input = "yorl-work-config-sync-purpose";
  // Label and context go in behind their lengths as 8-byte big-endian numbers: 0x0d is 13 for
  // "pending-state" and 5 is for "vault". The lengths keep the boundary between the parts
  // unambiguous. The explicit size 8 is required, since a plain literal would end at its first
  // zero byte.
  input += std::string("\0\0\0\0\0\0\0\x0d", 8) + "pending-state";
  input += std::string("\0\0\0\0\0\0\0\x05", 8) + "vault";
  input += std::string(32, '\x07');
  const Key purpose = sha256(input);
  const std::string nonce(12, 'n');
  // The label and the context are bound twice, through the derived key and again through the
  // associated data, here joined with slashes behind the version text.
  auto body = aes256gcm_seal(purpose, nonce, "yorl-work-config-sync-v2/pending-state/vault", "{\"a\":1}");
  ASSERT_TRUE(body);
  // A sealed object is the 12-byte nonce followed by ciphertext and tag. decrypt_object gets the
  // master key and derives the purpose key itself, so it must arrive at the same hash as the steps
  // above.
  auto plain = decrypt_object(master, kPendingLabel, "vault", nonce + *body);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(*plain, "{\"a\":1}");
  // Resource ids use a plain concatenation without lengths: prefix, the 32 raw key bytes, then the
  // content.
  EXPECT_EQ(derive_resource_id(master, "x"),
            sha256_hex("yorl-work-config-sync-resource-id:" + std::string(32, '\x07') + "x"));
}

TEST(Sealed, LabelsAreFixed) {
  // The first element spells out std::pair and thereby fixes the element type; the other braces
  // convert to it. Changing one of these texts changes the derived keys, so objects sealed under
  // the old text would stop opening.
  for (auto [label, text] : {std::pair{kWrapLabel, "vault-key"}, {kHeadLabel, "head"}, {kBackupHeadLabel, "backup-head"},
                             {kRevisionLabelPrefix, "revision:"}, {kResourceLabelPrefix, "resource:"},
                             {kPendingLabel, "pending-state"}, {kBaseLabel, "base-state"},
                             {kRecoveryLabel, "recovery-point"}})
    EXPECT_EQ(label, text);
}

TEST(Sealed, RoundTripAndRefusals) {
  const Key key = key_of(1);
  auto a = encrypt_object(key, kBaseLabel, "v1", "same");
  auto b = encrypt_object(key, kBaseLabel, "v1", "same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // a fresh nonce each time
  // "same" has 4 bytes, and the overhead is 28: a 12-byte nonce and a 16-byte tag. The empty text
  // below shows the 28 alone.
  EXPECT_EQ(a->size(), 4 + kSealOverhead);
  EXPECT_EQ(*decrypt_object(key, kBaseLabel, "v1", *b), "same");
  auto empty = encrypt_object(key, kBaseLabel, "v1", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_EQ(*decrypt_object(key, kBaseLabel, "v1", *empty), "");

  std::string altered = *a;
  // The last byte belongs to the tag, so this covers a damaged tag with intact ciphertext.
  altered.back() ^= 0x40;
  // The length rows mark where the message changes: 12 bytes, no more than a nonce, count as
  // truncated, while 13 and 27 already report failed authentication although they cannot hold a
  // whole tag. Wrong label, vault, key and altered data share one message, so a caller cannot tell
  // them apart.
  struct Case {
    const char* what;
    Key key;
    std::string_view label, context;
    std::string sealed;
    const char* error;
  } cases[] = {
      {"12 bytes", key, kBaseLabel, "v1", std::string(12, 'x'), "CONFIG_SYNC_CRYPTO: encrypted object is truncated"},
      {"empty", key, kBaseLabel, "v1", "", "CONFIG_SYNC_CRYPTO: encrypted object is truncated"},
      {"13 bytes", key, kBaseLabel, "v1", std::string(13, 'x'), "CONFIG_SYNC_CRYPTO: authentication failed"},
      {"27 bytes", key, kBaseLabel, "v1", std::string(27, 'x'), "CONFIG_SYNC_CRYPTO: authentication failed"},
      {"other label", key, kPendingLabel, "v1", *a, "CONFIG_SYNC_CRYPTO: authentication failed"},
      {"other vault", key, kBaseLabel, "v2", *a, "CONFIG_SYNC_CRYPTO: authentication failed"},
      {"other key", key_of(2), kBaseLabel, "v1", *a, "CONFIG_SYNC_CRYPTO: authentication failed"},
      {"altered byte", key, kBaseLabel, "v1", altered, "CONFIG_SYNC_CRYPTO: authentication failed"},
  };
  for (const auto& c : cases) {
    auto out = decrypt_object(c.key, c.label, c.context, c.sealed);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().message, c.error) << c.what;
  }
}

TEST(Sealed, ResourceIdsDependOnTheVaultKey) {
  // The key takes part in the hash, so equal content gets unrelated ids in two vaults. Empty
  // content is allowed and still gives 64 hex digits.
  EXPECT_NE(derive_resource_id(key_of(1), "content"), derive_resource_id(key_of(2), "content"));
  EXPECT_EQ(derive_resource_id(key_of(1), "").size(), 64u);
}

}  // namespace
}  // namespace host::config_sync::crypto
