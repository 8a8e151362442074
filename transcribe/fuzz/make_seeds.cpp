// Writes the model-file seeds of the model_load and gguf_read targets into a folder: a tiny
// Whisper GGUF, a GGUF of tokenizer and language keys only, and legacy ".bin" files. The
// whole legacy file is some 0.5 MB (its vocabulary size is fixed), so only its head is
// kept in the repository; scripts/fuzz writes the rest to a scratch folder.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "model_files.hpp"

namespace t = transcribe::whisper::test;

namespace {

bool write_keys_only(const std::string& path) {
  gguf_context* g = gguf_init_empty();
  gguf_set_val_str(g, "general.architecture", "whisper");
  gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
  t::set_str_array(g, "tokenizer.ggml.tokens", {"a", "b", "ab", "\xc4\xa0", "<|endoftext|>"});
  t::set_str_array(g, "tokenizer.ggml.merges", {"a b"});
  t::set_str_array(g, "general.languages", {"en", "de"});
  t::set_str_array(g, "stt.translation.target_languages", {"en"});
  gguf_set_val_bool(g, "stt.capability.translate", true);
  gguf_set_val_bool(g, "stt.capability.lang_detect", false);
  gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", 4);
  const bool ok = gguf_write_to_file(g, path.c_str(), false);
  gguf_free(g);
  return ok;
}

// The first `bytes` bytes of a file as another file.
bool write_head(const std::string& from, const std::string& to, std::size_t bytes) {
  std::ifstream in(from, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < bytes) return false;
  std::ofstream out(to, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(bytes));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds <folder>\n");
    return 2;
  }
  const std::string dir = argv[1];
  t::TinySpec tiny;
  tiny.D = 8;
  tiny.F = 32;
  tiny.M = 4;
  tiny.S = 4;
  tiny.T = 4;
  tiny.V = 16;
  bool ok = t::write_gguf(dir + "/whisper.gguf", tiny, t::make_weights(tiny));
  ok = write_keys_only(dir + "/keys.gguf") && ok;

  // The smallest geometry a legacy file may declare: 51864 tokens, 80 mel bands.
  t::TinySpec legacy;
  legacy.D = 4;
  legacy.H = 1;
  legacy.F = 16;
  legacy.M = 80;
  legacy.S = 2;
  legacy.T = 2;
  legacy.V = 51864;
  t::LegacyFile file = t::make_legacy(legacy, t::make_weights(legacy));
  file.tokens.resize(8);  // a file may list fewer tokens than it declares
  const auto offsets = t::write_legacy(dir + "/legacy.bin", file);
  ok = !offsets.empty() && ok;
  // Header, filters, tokens and the first tensor's header: what the reader checks first.
  ok = !offsets.empty() && write_head(dir + "/legacy.bin", dir + "/legacy-head.bin", offsets.front()) && ok;
  if (!ok) std::fprintf(stderr, "fuzz_make_seeds: a seed could not be written\n");
  return ok ? 0 : 1;
}
