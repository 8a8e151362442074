// A session's files as the host reads them back: the same bytes as its transcript (loaded
// whole, indexed, and paged through the index), its revisions file and its in-flight
// checkpoint. The first byte picks the page and the revision asked for.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "stores/transcripts/index.hpp"
#include "stores/transcripts/inflight.hpp"
#include "stores/transcripts/revisions.hpp"
#include "stores/transcripts/transcript.hpp"

namespace {

namespace tr = host::transcripts;

// One data folder per process, made on first use and removed at exit.
struct DataDir {
  std::string path;
  DataDir() {
    const auto base = std::filesystem::temp_directory_path() / ("yorl-fuzz-transcript-" + std::to_string(::getpid()));
    std::filesystem::create_directories(base / "sessions");
    path = base.string();
  }
  ~DataDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const std::string& data_dir() {
  static const DataDir dir;
  return dir.path;
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string& dir = data_dir();
  const std::string id = "s";
  write_file(dir + "/sessions/s.jsonl", bytes);
  write_file(dir + "/sessions/s.revisions.jsonl", bytes);
  write_file(dir + "/sessions/s.inflight.json", bytes);

  (void)tr::load_transcript(dir, id);
  if (auto index = tr::refresh_transcript_index(dir, id, tr::TranscriptIndex{})) {
    (void)tr::read_message_window(dir, id, *index, 0, false, 0);
    (void)tr::read_message_window(dir, id, *index, pick & 0x7, true, (pick >> 3) & 0x7);
    (void)tr::find_message(dir, id, *index, "m1");
    (void)tr::find_tool_call(dir, id, *index, "c1");
  }
  (void)tr::load_revisions(dir, id, "m1", pick & 0x3);
  (void)tr::load_inflight_checkpoint(dir, id);
  return 0;
}
