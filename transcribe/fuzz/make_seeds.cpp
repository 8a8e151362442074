// Writes the model-file seeds of the model_load and gguf_read targets into a folder: a tiny
// file of every family, damaged files holding values a graph would assert on, a GGUF of
// tokenizer and language keys only, and legacy ".bin" files. The whole legacy file is some
// 0.5 MB (its vocabulary size is fixed), so only its head is kept in the repository;
// scripts/fuzz writes the rest to a scratch folder.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "model_files.hpp"
#include "support/family_files.hpp"

namespace t = transcribe::whisper::test;
namespace tx = transcribe;
using tx::test::FamilyFile;
using tx::test::KeyEdit;

namespace {

using Writer = std::function<bool(const std::string& path, const KeyEdit& edit)>;

// The family's test file, or a narrower one of the same writer where the tests' file is
// far larger than a fuzzer mutates well.
Writer writer_of(const std::string& arch) {
  if (arch == "granite_speech")
    return [](const std::string& p, const KeyEdit& e) {
      tx::granite::test::Spec s;  // its decoder is as wide as the vocabulary, for spelt outputs
      s.D = 16;
      s.I = 16;
      s.Dhd = 4;
      return tx::moonshine::test::write_file(p, tx::granite::test::keys(s, e), tx::granite::test::make_weights(s));
    };
  if (arch == "funasr_nano")
    return [](const std::string& p, const KeyEdit& e) {
      tx::funasr_nano::test::Spec s;
      s.L = s.B = s.H = s.I = 16;
      s.a_heads = s.n_heads = 2;
      s.Ld = 1;
      return tx::moonshine::test::write_file(p, tx::funasr_nano::test::keys(s, e),
                                             tx::funasr_nano::test::make_weights(s));
    };
  const FamilyFile* f = tx::test::family_file(arch);
  return f != nullptr ? f->write : Writer{};
}

KeyEdit u32(const char* key, uint32_t v) {
  return [key, v](gguf_context* g) { gguf_set_val_u32(g, key, v); };
}
KeyEdit f32(const char* key, float v) {
  return [key, v](gguf_context* g) { gguf_set_val_f32(g, key, v); };
}

// A value a graph would assert on at the first run, so the loader has to weigh it.
struct Damaged {
  const char* file;
  std::function<bool(const std::string& path)> write;
};

std::function<bool(const std::string&)> edited(const char* arch, KeyEdit edit) {
  return [w = writer_of(arch), edit](const std::string& p) { return w && w(p, edit); };
}

std::vector<Damaged> damaged() {
  return {
      {"qwen3-asr-nan-norm-eps.gguf", edited("qwen3_asr", f32("stt.qwen3_asr.decoder.rms_norm_eps", NAN))},
      {"granite-negative-norm-eps.gguf",
       edited("granite_speech", f32("stt.granite.projector.layer_norm_eps", -1e-5f))},
      {"voxtral-realtime-nan-norm-eps.gguf",
       edited("voxtral_realtime", f32("stt.voxtral_realtime.encoder.rms_norm_eps", NAN))},
      {"moss-infinite-norm-eps.gguf", edited("moss", f32("stt.moss.decoder.rms_norm_eps", INFINITY))},
      {"moonshine-negative-groupnorm-eps.gguf",
       edited("moonshine", f32("stt.moonshine.conv_stem.groupnorm_eps", -1e-5f))},
      {"moonshine-streaming-nan-cmvn-eps.gguf",
       edited("moonshine_streaming", f32("stt.moonshine_streaming.cmvn_eps", NAN))},
      {"medasr-no-encoder-layers.gguf", edited("medasr", u32("stt.medasr.encoder.n_layers", 0))},
      // Refused with 4 and, as the metadata readers prescribe, no line.
      {"medasr-streaming-flag-not-a-bool.gguf", edited("medasr", u32("stt.capability.streaming", 1))},
      {"gigaam-languages-not-strings.gguf", edited("gigaam", u32("general.languages", 2))},
      // A front end this large once made the load ask for 9 GB.
      {"qwen3-asr-huge-n-fft.gguf", edited("qwen3_asr", u32("stt.frontend.n_fft", 1157628304u))},
      {"granite-nar-no-conv-kernel.gguf",
       edited("granite_speech_nar", u32("stt.granite_nar.encoder.conv_kernel_size", 0))},
      {"granite-even-conv-kernel.gguf", edited("granite_speech", u32("stt.granite.encoder.conv_kernel_size", 2))},
      // Depthwise weights as wide as the kernel, so that only its evenness is left to weigh.
      {"granite-nar-even-conv-kernel.gguf",
       [](const std::string& p) {
         tx::granite_nar::test::Spec s;
         s.K = 4;
         return tx::moonshine::test::write_file(p, tx::granite_nar::test::keys(s),
                                                tx::granite_nar::test::make_weights(s));
       }},
  };
}

bool write_families(const std::string& dir) {
  bool ok = true;
  for (const FamilyFile& f : tx::test::family_files()) {
    // Whisper's seed is written smaller than its test file, below.
    if (std::string(f.arch) == "whisper") continue;
    ok = writer_of(f.arch)(dir + "/" + f.arch + ".gguf", {}) && ok;
  }
  for (const Damaged& d : damaged()) ok = d.write(dir + "/" + d.file) && ok;
  return ok;
}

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
  ok = write_families(dir) && ok;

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
