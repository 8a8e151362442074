/*
 * Checks the secrets.* requests of a real host together with the files they leave behind:
 * encrypted values, permissions, the machine key and the absence of plain text. start() and stop()
 * bracket each host run on one data directory, so a test can inspect or damage files in between
 * and see what the next run makes of them. The tests work out file names themselves, as the
 * SHA-256 of the secretRef in hex.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "blackbox/host_process.hpp"

namespace host::test {
namespace {

using nlohmann::json;

// The two escaped bytes are one UTF-8 character, so size() counts 35 bytes. The tail is plain
// ASCII and serves as the marker searched for in files and logs.
constexpr const char* kValue = "sk-live-Qz8mV3\xc3\xa9-never-in-the-clear";

std::string sha256_hex(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High half of the byte first, then the low half: 0xAF gives "af".
  for (unsigned char b : d) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

class SecretRequests : public ::testing::Test {
 protected:
  std::string data() const { return tmp_ / "data"; }
  void start() {
    // Trace is the most detailed log level, which makes the later search of stderr for the value
    // as strict as it can be.
    host_ = std::make_unique<HostProcess>(
        HostOptions{{{"YORL_VODE_DATA_DIR", data()}, {"YORL_VODE_LOG", "trace"}}, {}, {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  }
  // Leaves host_ in place, so its stderr text can still be read after the exit.
  void stop() {
    host_->close_stdin();
    ASSERT_EQ(host_->wait(), 0);
  }
  json call(const std::string& method, const json& params = json::object()) {
    host_->send_json({{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}});
    return host_->read_answer(id_).value_or(json::object());
  }

  TempDir tmp_;
  std::unique_ptr<HostProcess> host_;
  int id_ = 0;
};

TEST_F(SecretRequests, AValueIsStoredEncryptedAndReadBackAfterARestart) {
  start();
  json set = call("secrets.set", {{"secretRef", "r"}, {"value", kValue}});
  EXPECT_EQ(set["result"], (json{{"ok", true}, {"backend", "file_fallback"}}));
  const std::string file = data() + "/secrets/" + sha256_hex("r") + ".bin";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((data() + "/secrets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data() + "/secrets/.machine-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Base64 of nonce, ciphertext and tag: 12 + n + 16 bytes.
  const std::size_t blob = 28 + std::string_view(kValue).size();
  // Base64 writes 4 characters for every 3 bytes begun. Here the blob is 28 + 35 = 63 bytes, so 4
  // * 21 = 84 characters.
  EXPECT_EQ(read_all(file).size(), 4 * ((blob + 2) / 3));
  stop();

  start();
  EXPECT_EQ(call("secrets.getForRuntime", {{"secretRef", "r"}})["result"]["value"], kValue);
  EXPECT_EQ(call("secrets.has", {{"secretRef", "r"}})["result"]["has"], true);
  EXPECT_EQ(call("secrets.has", {{"secretRef", "R"}})["result"]["has"], false);
  stop();

  // Walks the whole data directory and not just the secrets folder, so a copy in a database or log
  // file would be found too.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_all(entry.path()).find("never-in-the-clear"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(host_->stderr_text().find("never-in-the-clear"), std::string::npos);
}

TEST_F(SecretRequests, ParamsAreCheckedInOrderAndDeleteHasNothingToDo) {
  start();
  // Two things are wrong, a missing secretRef and a value that is no string; the answer names the
  // secretRef, which is checked first.
  json answer = call("secrets.set", {{"value", 5}});
  EXPECT_EQ(answer["error"]["code"], 1002);
  EXPECT_EQ(answer["error"]["message"], "secretRef required");
  EXPECT_EQ(answer["error"]["data"]["errorCode"], "INVALID_PARAMS");
  answer = call("secrets.set", {{"secretRef", "x"}});
  EXPECT_EQ(answer["error"]["message"], "value required");
  EXPECT_EQ(call("secrets.has", {{"secretRef", "x"}})["result"]["has"], false);
  EXPECT_EQ(call("secrets.getForRuntime", {{"secretRef", 1}})["error"]["message"], "secretRef required");

  EXPECT_EQ(call("secrets.delete", {{"secretRef", "never"}})["result"], (json{{"ok", true}}));
  EXPECT_EQ(call("secrets.getForRuntime", {{"secretRef", "never"}})["result"]["value"], nullptr);
  ASSERT_TRUE(call("secrets.set", {{"secretRef", ""}, {"value", ""}}).contains("result"));
  EXPECT_EQ(call("secrets.getForRuntime", {{"secretRef", ""}})["result"]["value"], "");
  ASSERT_TRUE(call("secrets.delete", {{"secretRef", ""}}).contains("result"));
  EXPECT_EQ(call("secrets.has", {{"secretRef", ""}})["result"]["has"], false);
}

TEST_F(SecretRequests, ADamagedFileAnswersInternalAndABadKeyStopsTheHost) {
  start();
  // The stream does not create folders, so this relies on the host having made secrets/ during its
  // start. Twelve bytes are fewer than the 28 that nonce and tag need by themselves.
  std::ofstream(data() + "/secrets/" + sha256_hex("short") + ".bin") << "AAAAAAAAAAAAAAAA";  // 12 bytes
  json answer = call("secrets.getForRuntime", {{"secretRef", "short"}});
  EXPECT_EQ(answer["error"]["code"], 1000);
  EXPECT_EQ(answer["error"]["data"]["errorCode"], "INTERNAL");
  EXPECT_EQ(answer["error"]["message"], "secret blob too short");
  stop();

  // One byte short of the 32 a key has. The previous host has already stopped, so the damaged key
  // is met by a fresh start.
  std::ofstream(data() + "/secrets/.machine-key", std::ios::binary | std::ios::trunc) << std::string(31, 'k');
  // Built directly because start() insists on a handshake, which this host never gets to: it exits
  // by itself with code 1, without its stdin being closed.
  HostProcess bad(HostOptions{{{"YORL_VODE_DATA_DIR", data()}}, {}, {}});
  EXPECT_EQ(bad.wait(), 1);
  EXPECT_NE(bad.stderr_text().find("invalid machine key length"), std::string::npos) << bad.stderr_text();
}

}  // namespace
}  // namespace host::test
