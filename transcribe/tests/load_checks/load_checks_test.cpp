// Damaged files of every family through the C interface: a value a graph
// cannot take is refused at load, with a line that names its key.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <filesystem>
#include <string>
#include <vector>

#include "support/family_files.hpp"
#include "support/log_capture.hpp"

namespace transcribe::test {
namespace {

using whisper::test::LogCapture;
using whisper::test::logged;

// The lambda keeps the key pointer and not the text, so a key must outlive the edit; the string
// literals passed in this suite do. Setting a key that the file already has replaces its value,
// and setting a new one adds it, so the same helper serves both for damage and for extra keys.
KeyEdit u32(const char* key, uint32_t v) {
  return [key, v](gguf_context* g) { gguf_set_val_u32(g, key, v); };
}
KeyEdit f32(const char* key, float v) {
  return [key, v](gguf_context* g) { gguf_set_val_f32(g, key, v); };
}
// Both the key and the value are held as pointers until the edit runs, so neither may come from a
// temporary string.
KeyEdit str(const char* key, const char* v) {
  return [key, v](gguf_context* g) { gguf_set_val_str(g, key, v); };
}
KeyEdit flag(const char* key, bool v) {
  return [key, v](gguf_context* g) { gguf_set_val_bool(g, key, v); };
}

// Fixture that writes one damaged file at a time, loads it through the C interface and reports the
// status. The text of a refusal is not returned: a test has to open its LogCapture before calling
// load() and search it afterwards.
class LoadChecks : public ::testing::Test {
 protected:
  // Backends are set up once, ahead of the first test of the suite, because each test goes on to
  // load models.
  static void SetUpTestSuite() { ASSERT_EQ(transcribe_init_backends(YORL_BIN_DIR), TRANSCRIBE_STATUS_OK); }
  // A test may end without having written a file; remove() then returns false and does not throw.
  void TearDown() override { std::filesystem::remove(path_); }

  // Writes the family's tiny file with `edit` and loads it; the model is freed.
  transcribe_status load(const char* arch, const KeyEdit& edit) {
    // An unknown family and a failed write both come back as INVALID_ARGUMENT. No test here
    // expects that status, so a broken set-up shows as a failure and cannot pass for a refusal.
    const FamilyFile* f = family_file(arch);
    EXPECT_NE(f, nullptr) << arch;
    if (f == nullptr || !f->write(path_, edit)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Starts as null so that the free below never receives an indeterminate pointer when a refused
    // load leaves it unset.
    transcribe_model* m = nullptr;
    const transcribe_status st = transcribe_model_load_file(path_.c_str(), nullptr, &m);
    transcribe_model_free(m);
    return st;
  }

 private:
  // The process id keeps test processes that run side by side from writing over each other's file.
  // Within one process the tests run in turn, and each load() writes the same path again.
  std::string path_ =
      (std::filesystem::temp_directory_path() / ("txloadchecks_" + std::to_string(::getpid()) + ".gguf")).string();
};

// An unknown tokenizer is the one case in this suite that answers NOT_IMPLEMENTED and not
// GGUF_LOAD_ERROR. The quoted value must appear beside the key in the log.
TEST_F(LoadChecks, EveryFamilyNamesAnUnknownTokenizerModel) {
  for (const FamilyFile& f : family_files()) {
    if (std::string(f.arch) == "sortformer") continue;  // a diariser without a vocabulary
    SCOPED_TRACE(f.arch);
    LogCapture log;
    EXPECT_EQ(load(f.arch, str("tokenizer.ggml.model", "gpt1")), TRANSCRIBE_STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(logged(log, "tokenizer.ggml.model \"gpt1\""));
  }
}

// One damaged file and the text its refusal must log. In several tables `key` is a longer piece of
// the message, with the value in it, and in the table of accepted bounds it is just a label for
// the trace.
struct Refused {
  const char* arch;
  const char* key;  // named by the log line
  KeyEdit edit;
};

// Three values are tried per key because one comparison does not catch them all: `eps < 0` is
// false for NaN and for infinity, so a check for the sign alone would let both through.
TEST_F(LoadChecks, NormEpsilonsMustBeFiniteAndNotNegative) {
  const std::pair<const char*, const char*> keys[] = {
      {"medasr", "stt.medasr.encoder.layer_norm_eps"},
      {"qwen3_asr", "stt.qwen3_asr.decoder.rms_norm_eps"},
      {"canary_qwen", "stt.canary_qwen.decoder.rms_norm_eps"},
      {"funasr_nano", "stt.funasr_nano.adaptor.layer_norm_eps"},
      {"funasr_nano", "stt.funasr_nano.decoder.rms_norm_eps"},
      {"granite_speech", "stt.granite.projector.layer_norm_eps"},
      {"granite_speech", "stt.granite.decoder.rms_norm_eps"},
      {"granite_speech_nar", "stt.granite_nar.projector.layernorm_eps"},
      {"granite_speech_nar", "stt.granite_nar.text.rms_norm_eps"},
      {"moss", "stt.moss.decoder.rms_norm_eps"},
      {"voxtral", "stt.voxtral.decoder.rms_norm_eps"},
      {"voxtral_realtime", "stt.voxtral_realtime.encoder.rms_norm_eps"},
      {"voxtral_realtime", "stt.voxtral_realtime.decoder.rms_norm_eps"},
      {"moonshine", "stt.moonshine.conv_stem.groupnorm_eps"},
      {"moonshine_streaming", "stt.moonshine_streaming.cmvn_eps"},
  };
  for (const auto& [arch, key] : keys)
    for (float eps : {-1e-5f, NAN, INFINITY}) {
      // std::to_string prints six decimals, so the negative case shows up in the trace as
      // -0.000010.
      SCOPED_TRACE(std::string(key) + " = " + std::to_string(eps));
      LogCapture log;
      EXPECT_EQ(load(arch, f32(key, eps)), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
      EXPECT_TRUE(logged(log, key));
    }
}

// Each row changes one thing in an otherwise loadable file, so the refusal can be put down to that
// key. The values are of several kinds: zero counts, counts far too large, ids past the
// vocabulary, and sizes that are fine alone but clash with another key.
TEST_F(LoadChecks, SizesAndIdsAGraphCannotTakeAreRefusedByName) {
  // The row with 9 mel bins expects a whole message because neither number is bad by itself; only
  // the pair 9 and 8 is. For the 8-head moonshine row, a width of 2 times 0.9 is 1.8, which
  // truncates to 1, and a rotation needs two values.
  const Refused cases[] = {
      {"granite_speech_nar", "stt.granite_nar.text.n_layers", u32("stt.granite_nar.text.n_layers", 0)},
      {"granite_speech_nar", "stt.granite_nar.encoder.conv_kernel_size",
       u32("stt.granite_nar.encoder.conv_kernel_size", 0)},
      {"medasr", "stt.medasr.encoder.n_layers", u32("stt.medasr.encoder.n_layers", 0)},
      // A count no file could hold weights for is refused before per-layer arrays are sized from it.
      {"cohere_asr", "stt.cohere.encoder.n_layers", u32("stt.cohere.encoder.n_layers", 0x7FFFFFFFu)},
      {"parakeet", "stt.parakeet.predictor.n_layers", u32("stt.parakeet.predictor.n_layers", 0x7FFFFFFFu)},
      {"whisper", "stt.whisper.decoder.n_layers", u32("stt.whisper.decoder.n_layers", 100000)},
      {"sortformer", "stt.sortformer.transformer.n_heads", u32("stt.sortformer.transformer.n_heads", 0xFFFFFFFFu)},
      // Heads of width 2 rotate no pair at factor 0.9; a factor near 0 rotates none at any width.
      {"moonshine", "stt.moonshine.encoder.n_heads", u32("stt.moonshine.encoder.n_heads", 8)},
      {"moonshine", "stt.moonshine.partial_rotary_factor", f32("stt.moonshine.partial_rotary_factor", 1e-30f)},
      {"voxtral", "tokenizer.ggml.bos_token_id", u32("tokenizer.ggml.bos_token_id", 1000)},
      {"voxtral_realtime", "tokenizer.ggml.bos_token_id", u32("tokenizer.ggml.bos_token_id", 1000)},
      {"granite_speech_nar", "tokenizer.ggml.eos_token_id", u32("tokenizer.ggml.eos_token_id", 1000)},
      {"voxtral_realtime", "stt.voxtral_realtime.time.default_num_delay_tokens",
       u32("stt.voxtral_realtime.time.default_num_delay_tokens", 65535)},
      {"voxtral_realtime", "frontend num_mels (9) != encoder num_mel_bins (8)", u32("stt.frontend.num_mels", 9)},
      {"funasr_nano", "stt.frontend.win_length", u32("stt.frontend.win_length", 0x7FFFFFFFu)},
      {"granite_speech_nar", "stt.granite_nar.encoder.layer_indices",
       [](gguf_context* g) {
         // Entry 2 is valid and entry 4 lies past the end, so a check that looks at the first
         // entry alone would miss it.
         const int32_t beyond[] = {2, 4};  // of 3 blocks
         // The last argument counts elements, not bytes. The values are copied into the context,
         // which matters because the array is gone before the file is written.
         gguf_set_arr_data(g, "stt.granite_nar.encoder.layer_indices", GGUF_TYPE_INT32, beyond, 2);
       }},
  };
  // The log is captured afresh for each row. All rows expect the same status, so the logged text
  // is what tells one refusal from another, and a line left from an earlier row must not satisfy a
  // later one.
  for (const Refused& c : cases) {
    SCOPED_TRACE(std::string(c.arch) + " " + c.key);
    LogCapture log;
    EXPECT_EQ(load(c.arch, c.edit), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(logged(log, c.key));
  }
}

// A front-end size no model uses would size the front end's tables and
// frames (a 70 KB file once asked for 9 GB): refused at load by its key.
TEST_F(LoadChecks, FrontEndSizesBeyondEveryModelAreRefusedByName) {
  // Families whose files carry a transform size under stt.frontend; the two moonshine families are
  // not among them. Each is given the same oversized n_fft, so a family that reads the key without
  // the range check fails here by name.
  const char* mel_families[] = {"parakeet", "cohere_asr", "canary", "qwen3_asr", "voxtral", "voxtral_realtime",
                                "canary_qwen", "whisper", "sensevoice", "funasr_nano", "gigaam", "granite_speech",
                                "granite_speech_nar", "medasr", "moss", "sortformer"};
  // The generated rows and the fixed ones below share one list, so that both go through the same
  // loop and the same wording of the message.
  std::vector<Refused> cases;
  for (const char* arch : mel_families)
    cases.push_back({arch, "\"stt.frontend.n_fft\" = 1157628304", u32("stt.frontend.n_fft", 1157628304u)});
  // Most rows sit exactly one above a bound: 4097 for 4096, 1025 for 1024, 601 for 600, 65 for 64.
  // The sample bound agrees with two others, as 192000 times 600 is 115200000. Each of these rows
  // has its value in the expected text, so the log must print it unsigned: 0xFFFFFFFF has to read
  // 4294967295 and not -1.
  const Refused more[] = {
      {"qwen3_asr", "\"stt.frontend.n_fft\" = 33619824", u32("stt.frontend.n_fft", 33619824u)},
      {"qwen3_asr", "\"stt.frontend.n_fft\" = 4097", u32("stt.frontend.n_fft", 4097)},
      {"qwen3_asr", "\"stt.frontend.win_length\" = 4097", u32("stt.frontend.win_length", 4097)},
      {"qwen3_asr", "\"stt.frontend.hop_length\" = 4097", u32("stt.frontend.hop_length", 4097)},
      {"qwen3_asr", "\"stt.frontend.num_mels\" = 1025", u32("stt.frontend.num_mels", 1025)},
      {"qwen3_asr", "\"stt.frontend.sample_rate\" = 192001", u32("stt.frontend.sample_rate", 192001)},
      {"qwen3_asr", "\"stt.frontend.chunk_length\" = 601", u32("stt.frontend.chunk_length", 601)},
      {"qwen3_asr", "\"stt.frontend.n_samples\" = 115200001", u32("stt.frontend.n_samples", 115200001)},
      {"qwen3_asr", "\"stt.frontend.nb_max_frames\" = 600001", u32("stt.frontend.nb_max_frames", 600001)},
      {"moss", "\"stt.frontend.n_samples\" = 4294967295", u32("stt.frontend.n_samples", 0xFFFFFFFFu)},
      {"voxtral", "\"stt.frontend.nb_max_frames\" = 600001", u32("stt.frontend.nb_max_frames", 600001)},
      {"sensevoice", "\"stt.frontend.lfr_m\" = 65", u32("stt.frontend.lfr_m", 65)},
      {"funasr_nano", "\"stt.frontend.lfr_n\" = 65", u32("stt.frontend.lfr_n", 65)},
      {"gigaam", "\"stt.frontend.hop_length\" = 4097", u32("stt.frontend.hop_length", 4097)},
      {"sortformer", "\"stt.frontend.num_mels\" = 1025", u32("stt.frontend.num_mels", 1025)},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));
  for (const Refused& c : cases) {
    SCOPED_TRACE(std::string(c.arch) + " " + c.key);
    LogCapture log;
    EXPECT_EQ(load(c.arch, c.edit), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    // The expected line is put together from the quoted key, its value and this ending. A refusal
    // for another reason, such as a window longer than the transform, does not match even though
    // the status is the same.
    EXPECT_TRUE(logged(log, std::string(c.key) + " is out of range"));
  }
}

// The bounds themselves load: they must stay clear of every real model.
TEST_F(LoadChecks, FrontEndSizesAtTheirBoundsLoad) {
  // Joins two edits into one, applied in the order given. Both are captured by value, since the
  // arguments are temporaries that are gone by the time the edit runs.
  auto both = [](KeyEdit a, KeyEdit b) {
    return [a, b](gguf_context* g) {
      a(g);
      b(g);
    };
  };
  // The partner of the table above: 4096 loads where 4097 is refused, 600 where 601 is, 64 where
  // 65 is. If a bound moves, both tables have to move with it. The win_length row raises n_fft as
  // well, so that the window of 4096 is no longer than the transform.
  const Refused cases[] = {
      {"qwen3_asr", "n_fft", u32("stt.frontend.n_fft", 4096)},
      {"qwen3_asr", "win_length", both(u32("stt.frontend.n_fft", 4096), u32("stt.frontend.win_length", 4096))},
      {"qwen3_asr", "hop_length", u32("stt.frontend.hop_length", 4096)},
      {"qwen3_asr", "sample_rate", u32("stt.frontend.sample_rate", 192000)},
      {"qwen3_asr", "chunk_length", u32("stt.frontend.chunk_length", 600)},
      {"qwen3_asr", "n_samples", u32("stt.frontend.n_samples", 115200000)},
      {"qwen3_asr", "nb_max_frames", u32("stt.frontend.nb_max_frames", 600000)},
      {"sensevoice", "lfr_n", u32("stt.frontend.lfr_n", 64)},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(std::string(c.arch) + " " + c.key);
    LogCapture log;
    // A failure prints the last log line, which normally tells why the load was refused. The empty
    // check comes first because back() on an empty list is undefined.
    EXPECT_EQ(load(c.arch, c.edit), TRANSCRIBE_STATUS_OK) << (log.lines().empty() ? "" : log.lines().back().text);
  }
}

// These values are plausible in themselves but ask for a computation other than the one the engine
// does. Were they accepted, the model would load and give output that differs from what its file
// describes, with nothing in the log to show it.
TEST_F(LoadChecks, KeysTheEngineWouldIgnoreAreRefusedByName) {
  const Refused cases[] = {
      {"medasr", "stt.medasr.encoder.hidden_act", str("stt.medasr.encoder.hidden_act", "gelu")},
      {"medasr", "stt.medasr.encoder.head_dim", u32("stt.medasr.encoder.head_dim", 4)},
      {"medasr", "stt.medasr.encoder.n_kv_heads", u32("stt.medasr.encoder.n_kv_heads", 1)},
      {"gigaam", "stt.frontend.center", flag("stt.frontend.center", true)},
      {"sensevoice", "stt.sensevoice.encoder.sanm_shift", u32("stt.sensevoice.encoder.sanm_shift", 1)},
      {"funasr_nano", "stt.funasr_nano.encoder.sanm_shift", u32("stt.funasr_nano.encoder.sanm_shift", 1)},
      {"funasr_nano", "stt.funasr_nano.adaptor.downsample_rate", u32("stt.funasr_nano.adaptor.downsample_rate", 2)},
      {"granite_speech", "stt.granite.projector.cross_attn_frequency",
       u32("stt.granite.projector.cross_attn_frequency", 2)},
      {"qwen3_asr", "stt.frontend.normalize", str("stt.frontend.normalize", "cmvn")},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(std::string(c.arch) + " " + c.key);
    LogCapture log;
    EXPECT_EQ(load(c.arch, c.edit), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(logged(log, c.key));
  }
}

// Which mel keys each family's file must hold: without one of those the load
// is refused naming it; without any other (absent, or taking its default) the
// file still loads.
TEST_F(LoadChecks, EachFamilyRequiresItsOwnMelKeys) {
  // Key names without the "stt.frontend." prefix. Every family is tried with every key, which
  // makes 18 keys times 16 families, or 288 loads.
  const char* const keys[] = {"type",     "num_mels", "sample_rate", "n_fft",        "win_length", "hop_length",
                              "window",   "normalize", "dither",     "pre_emphasis", "f_min",      "f_max",
                              "pad_mode", "center",   "mel_norm",    "chunk_length", "n_samples",  "nb_max_frames"};
  // The trailing space in each list is part of the format: the lookup below searches for a name
  // with a space on both sides, so the last name of a list without one would count as not
  // required.
  const std::string sizes = "num_mels sample_rate n_fft win_length hop_length normalize ";
  const std::string stated = "type " + sizes + "window dither pre_emphasis f_min f_max ";
  const std::pair<const char*, std::string> families[] = {
      {"parakeet", stated},
      {"cohere_asr", stated},
      {"canary", stated},
      {"qwen3_asr", stated},
      {"voxtral", stated},
      {"voxtral_realtime", stated},
      {"moss", stated},
      {"granite_speech", stated},
      {"gigaam", stated + "mel_norm "},
      {"canary_qwen", sizes + "pre_emphasis f_min f_max pad_mode "},
      {"whisper", "type " + sizes + "window "},
      {"granite_speech_nar", "type " + sizes + "window "},
      {"medasr", "type " + sizes + "window pad_mode mel_norm "},
      {"sensevoice", "type " + sizes + "window dither "},
      {"funasr_nano", "type " + sizes + "window dither "},
      {"sortformer", sizes + "window dither pre_emphasis "},
  };
  for (const auto& [arch, required] : families) {
    for (const char* key : keys) {
      const std::string name = std::string("stt.frontend.") + key;
      // Matches whole words. The space put in front lets the first name match too: "type " becomes
      // " type ". For whisper, "dither" is not found, so that file must still load without it.
      const bool must = (" " + required).find(" " + std::string(key) + " ") != std::string::npos;
      SCOPED_TRACE(std::string(arch) + " " + name);
      LogCapture log;
      // Removing a key that the file does not have changes nothing, so for such a key this loads
      // the plain tiny file. Capturing `name` by reference is fine because load() runs the edit
      // before it returns.
      const transcribe_status st = load(arch, [&name](gguf_context* g) { gguf_remove_key(g, name.c_str()); });
      if (must) {
        EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(logged(log, name));
      } else {
        // A key that is not required may be absent without any error, so a family that starts to
        // demand one more key fails here until its list above is extended.
        EXPECT_EQ(st, TRANSCRIBE_STATUS_OK) << (log.lines().empty() ? "" : log.lines().back().text);
      }
    }
  }
}

// The name and value of the first unsigned key of `g` ending in one of `suffixes`, an encoder's first.
std::pair<std::string, uint32_t> first_count(const gguf_context* g, std::initializer_list<const char*> suffixes) {
  // An empty name is the answer when no key matches; callers have to test for it before using the
  // value.
  std::pair<std::string, uint32_t> found{"", 0};
  for (int64_t i = 0; i < gguf_get_n_kv(g); ++i) {
    const std::string key = gguf_get_key(g, i);
    // The type is checked before the value is read, because gguf_get_val_u32 aborts on a key of
    // another type.
    if (gguf_get_kv_type(g, i) != GGUF_TYPE_UINT32) continue;
    bool ends = false;
    // The length test asks for at least one character in front of the suffix, so a key that
    // consists of the suffix alone does not count.
    for (const char* s : suffixes) ends = ends || (key.size() > std::strlen(s) && key.ends_with(s));
    if (!ends) continue;
    // The first match is kept unless a later one belongs to an encoder and the kept one does not.
    // With a decoder count first and an encoder count second the result is the encoder's; in the
    // opposite order it stays the encoder's.
    const bool better = found.first.empty() || (key.find(".encoder.") != std::string::npos &&
                                                found.first.find(".encoder.") == std::string::npos);
    if (better) found = {key, gguf_get_val_u32(g, i)};
  }
  return found;
}

// A header that contradicts the tensors is refused at load in every family: a layer count one
// short leaves a layer's tensors to no part of the model, one extra asks for tensors the file lacks.
TEST_F(LoadChecks, LayerCountsThatDisagreeWithTheTensorsAreRefused) {
  for (const FamilyFile& f : family_files()) {
    for (int delta : {-1, +1}) {
      SCOPED_TRACE(std::string(f.arch) + (delta < 0 ? " one short" : " one extra"));
      std::pair<std::string, uint32_t> count;
      LogCapture log;
      const transcribe_status st = load(f.arch, [&](gguf_context* g) {
        // The count is found inside the edit, since this is where the file's keys can be read, and
        // is kept outside for the checks below. first_count returns a copy of the name, so it
        // stays valid when the set call replaces the entry.
        count = first_count(g, {".n_layers", ".n_blocks"});
        if (!count.first.empty()) gguf_set_val_u32(g, count.first.c_str(), count.second + delta);
      });
      // Without a count the edit has changed nothing and the status would prove nothing. Being an
      // ASSERT, it ends the whole test and not just this family.
      ASSERT_FALSE(count.first.empty());
      EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
      // Keys sized by the layer count that a family checks before its tensors.
      const std::string arch = f.arch;
      // The length of this array is compared with the layer count before any tensor is looked at,
      // so it is the expected line for both one short and one extra.
      if (arch == "moonshine_streaming") {
        EXPECT_TRUE(logged(log, "encoder.sliding_windows length"));
      } else if (arch == "granite_speech" && delta < 0) {
        // With one layer fewer, an entry that names a layer is past the end and is reported first.
        // One layer extra leaves the entries in range, so that case falls through to the missing
        // tensor.
        EXPECT_TRUE(logged(log, "cat_hidden_layers entry"));
      } else if (delta < 0 && count.second >= 2) {
        // A count of 1 becomes 0 here, which may be refused as a bad count before the tensors are
        // compared, so no text is asked for in that case.
        EXPECT_TRUE(logged(log, "is used by no part of the model")) << count.first;
      } else if (delta > 0) {
        EXPECT_TRUE(logged(log, "missing tensor \"")) << count.first;
      }
    }
  }
}

// A tensor no part of the model takes is named, whatever its family.
TEST_F(LoadChecks, ATensorNoPartTakesIsNamed) {
  const std::pair<const char*, const char*> cases[] = {
      {"whisper", "stt.whisper.encoder.n_layers"},
      {"qwen3_asr", "stt.qwen3_asr.decoder.n_layers"},
      {"moonshine", "stt.moonshine.decoder.n_layers"},
  };
  for (const auto& [arch, key] : cases) {
    SCOPED_TRACE(key);
    LogCapture log;
    uint32_t n = 0;
    // The init-capture of `key` gives the lambda an ordinary variable, as compilers differ on
    // capturing a structured binding directly.
    EXPECT_EQ(load(arch,
                   [&, key = key](gguf_context* g) {
                     // The old count is read before it is overwritten. The key has to exist, since
                     // gguf_find_key answers -1 for an absent one and the getter does not accept
                     // that as an index.
                     n = gguf_get_val_u32(g, gguf_find_key(g, key));
                     gguf_set_val_u32(g, key, n - 1);
                   }),
              TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    if (n >= 2) {
      const std::string layer = std::string(key).find(".encoder.") != std::string::npos ? "enc" : "dec";
      // Blocks are numbered from 0, so lowering the count from n to n - 1 orphans block n - 1.
      // With n = 3 the file claims 2 layers and the log must name a tensor that starts with
      // "enc.blocks.2." or "dec.blocks.2.".
      EXPECT_TRUE(logged(log, "tensor \"" + layer + ".blocks." + std::to_string(n - 1) + "."));
    }
  }
}

// Heads of width 1: the hidden size over as many heads as it has values, or a head_dim of 1;
// refused by the family, or else after it by the shared check.
TEST_F(LoadChecks, HeadsOfAWidthNoModelHasAreRefused) {
  for (const FamilyFile& f : family_files()) {
    SCOPED_TRACE(f.arch);
    std::string key;
    LogCapture log;
    const transcribe_status st = load(f.arch, [&](gguf_context* g) {
      const auto heads = first_count(g, {".n_heads"});
      if (heads.first.empty()) return;
      // Cuts the name back to its section: "stt.whisper.encoder.n_heads" gives
      // "stt.whisper.encoder.", under which the width and hidden-size keys are then looked up.
      const std::string prefix = heads.first.substr(0, heads.first.size() - std::strlen("n_heads"));
      // A width stated in the file is tried first, because there the head count alone does not
      // decide the width. Returning at once keeps the edit to a single key.
      for (const char* width : {"head_dim", "d_head"})
        if (gguf_find_key(g, (prefix + width).c_str()) >= 0) {
          gguf_set_val_u32(g, (prefix + width).c_str(), 1);
          key = heads.first;
          return;
        }
      // With no stated width it is the hidden size divided by the heads, so setting the heads to
      // the hidden size makes it 1.
      for (const char* hidden : {"d_model", "hidden_size", "hidden"})
        if (int64_t id = gguf_find_key(g, (prefix + hidden).c_str()); id >= 0) {
          gguf_set_val_u32(g, heads.first.c_str(), gguf_get_val_u32(g, id));
          key = heads.first;
          return;
        }
    });
    // `key` is set only where the edit changed something. If it is empty the file was written
    // undamaged and would load, so the family is passed over.
    if (key.empty()) continue;
    EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    // The family's own checks may see it first, in a tensor sized by the heads.
    EXPECT_TRUE(logged(log, key) || logged(log, "head") || logged(log, "tensor \"")) << key;
  }
  // The numbers follow from a hidden size of 16: 16 heads leave a width of 1, and 8 heads a width
  // of 2. Both widths are refused, and the message has to state the one it worked out.
  const Refused more[] = {
      // As many heads as values (whisper-tiny's 384 of 384 loaded and wrote nothing).
      {"whisper", "stt.whisper.encoder.n_heads = 16 gives heads 1 wide", u32("stt.whisper.encoder.n_heads", 16)},
      {"whisper", "stt.whisper.decoder.n_heads = 8 gives heads 2 wide", u32("stt.whisper.decoder.n_heads", 8)},
  };
  for (const Refused& c : more) {
    SCOPED_TRACE(c.key);
    LogCapture log;
    EXPECT_EQ(load(c.arch, c.edit), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(logged(log, c.key));
  }
}

// An id past INT32_MAX is refused with the value the file holds, not its wrapped i32 (an
// end-of-text id of 4e9 printed as -294967296, or loaded as "none" by a family with a fallback).
TEST_F(LoadChecks, TokenIdsBeyondTheI32RangeAreRefusedAsTheFileHoldsThem) {
  // 4000000000 is 4294967296 less 294967296, which is where the negative number comes from. The
  // two rows added after the loop are the edges: 2147483648 is the first value past INT32_MAX, and
  // 4294967295 would wrap to -1.
  std::vector<Refused> cases;
  for (const FamilyFile& f : family_files()) {
    if (std::string(f.arch) == "sortformer") continue;  // no vocabulary
    cases.push_back({f.arch, "tokenizer.ggml.eos_token_id = 4000000000 is out of range for a token id",
                     u32("tokenizer.ggml.eos_token_id", 4000000000u)});
  }
  cases.push_back({"canary", "stt.canary.special.endoftext_id = 4294967295 is out of range",
                   u32("stt.canary.special.endoftext_id", 0xFFFFFFFFu)});
  cases.push_back({"moonshine", "stt.moonshine.eos_token_id = 2147483648 is out of range",
                   u32("stt.moonshine.eos_token_id", 0x80000000u)});
  for (const Refused& c : cases) {
    SCOPED_TRACE(std::string(c.arch) + " " + c.key);
    LogCapture log;
    EXPECT_EQ(load(c.arch, c.edit), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(logged(log, c.key));
  }
}

}  // namespace
}  // namespace transcribe::test
