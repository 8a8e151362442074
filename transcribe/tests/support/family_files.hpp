// One tiny model file of every family, written by that family's own test
// writer, with an optional edit of its keys after the writer set them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/canary_qwen_tiny.hpp"
#include "support/canary_tiny.hpp"
#include "support/cohere_tiny.hpp"
#include "support/funasr_nano_tiny.hpp"
#include "support/gigaam_tiny.hpp"
#include "support/granite_nar_tiny.hpp"
#include "support/granite_tiny.hpp"
#include "support/medasr_tiny.hpp"
#include "support/moonshine_streaming_tiny.hpp"
#include "support/moonshine_tiny.hpp"
#include "support/moss_tiny.hpp"
#include "support/parakeet_tiny.hpp"
#include "support/qwen3_asr_tiny.hpp"
#include "support/sensevoice_tiny.hpp"
#include "support/sortformer_tiny.hpp"
#include "support/voxtral_realtime_tiny.hpp"
#include "support/voxtral_tiny.hpp"
#include "support/whisper_files.hpp"

namespace transcribe::test {

using KeyEdit = std::function<void(gguf_context*)>;

// Pairs an architecture name with a writer that makes a complete file at the given path and
// returns whether that worked. Tests can thus loop over the families without knowing their Spec
// types.
struct FamilyFile {
  const char* arch;
  std::function<bool(const std::string& path, const KeyEdit& edit)> write;
};

// The writers as the families' own tests use them (tensors in F32).
inline const std::vector<FamilyFile>& family_files() {
  using cohere::test::then_edit;
  // The shared last step for families whose weights are in whisper's map type: keys and tensors go
  // through moonshine's generic writer. The lambda captures nothing, so the entries below can hold
  // copies of it after this function returns.
  auto file = [](const std::string& path, const KeyEdit& keys, const whisper::test::WeightMap& w) {
    return moonshine::test::write_file(path, keys, w);
  };
  // Built once, on the first call, and never changed afterwards, so references and pointers into
  // it stay valid while the program runs normally.
  static const std::vector<FamilyFile> all = {
      {"parakeet",
       [](const std::string& p, const KeyEdit& e) {
         // A fresh default Spec on each call: the keys and the tensors must come from the same
         // one, or their dimensions would disagree.
         const parakeet::test::Spec s;
         // This family has a writer of its own, which takes the edit directly, so neither `file`
         // nor then_edit is needed.
         return parakeet::test::write_gguf(p, s, parakeet::test::make_weights(s), e);
       }},
      {"cohere_asr",
       [file](const std::string& p, const KeyEdit& e) {
         const cohere::test::Spec s;
         // then_edit chains the two steps, the family's keys first and the caller's edit second,
         // so that an edit can overwrite a key that set_keys wrote. The Spec is captured by value
         // because the chained function is a separate object.
         return file(p, then_edit([s](gguf_context* g) { cohere::test::set_keys(g, s); }, e),
                     cohere::test::make_weights(s));
       }},
      {"canary",
       [file](const std::string& p, const KeyEdit& e) {
         // Canary reuses Cohere's Spec, but its keys and weights come from its own helpers.
         const cohere::test::Spec s;
         return file(p, then_edit([s](gguf_context* g) { canary::test::set_keys(g, s); }, e),
                     canary::test::make_weights(s));
       }},
      {"qwen3_asr",
       [file](const std::string& p, const KeyEdit& e) {
         const qwen3_asr::test::Spec s;
         // Here keys(s, e) already combines the family's keys with the edit, so its result goes
         // straight to `file`. The later entries that call keys work the same way.
         return file(p, qwen3_asr::test::keys(s, e), qwen3_asr::test::make_weights(s));
       }},
      {"voxtral", [file](const std::string& p, const KeyEdit& e) {
         // No Spec here: keys and make_weights share fixed dimensions, so a change to one must be
         // matched in the other.
         return file(p, voxtral::test::keys(e), voxtral::test::make_weights());
       }},
      {"voxtral_realtime",
       [file](const std::string& p, const KeyEdit& e) {
         return file(p, voxtral_realtime::test::keys(e), voxtral_realtime::test::make_weights());
       }},
      {"canary_qwen",
       [file](const std::string& p, const KeyEdit& e) {
         const canary_qwen::test::Spec s;
         return file(p, canary_qwen::test::keys(s, e), canary_qwen::test::make_weights(s));
       }},
      {"whisper",
       [](const std::string& p, const KeyEdit& e) {
         // Whisper calls its shape struct TinySpec, but the pattern is the same as for parakeet.
         const whisper::test::TinySpec s;
         return whisper::test::write_gguf(p, s, whisper::test::make_weights(s), e);
       }},
      {"moonshine",
       [](const std::string& p, const KeyEdit& e) {
         const moonshine::test::Spec s;
         return moonshine::test::write_gguf(p, s, moonshine::test::make_weights(s), e);
       }},
      {"moonshine_streaming",
       [](const std::string& p, const KeyEdit& e) {
         const moonshine_streaming::test::Spec s;
         return moonshine_streaming::test::write_gguf(p, s, moonshine_streaming::test::make_weights(s), e);
       }},
      {"sensevoice",
       [file](const std::string& p, const KeyEdit& e) {
         const sensevoice::test::Spec s;
         return file(p, sensevoice::test::keys(s, e), sensevoice::test::make_weights(s));
       }},
      {"funasr_nano",
       [file](const std::string& p, const KeyEdit& e) {
         const funasr_nano::test::Spec s;
         return file(p, funasr_nano::test::keys(s, e), funasr_nano::test::make_weights(s));
       }},
      {"gigaam",
       [file](const std::string& p, const KeyEdit& e) {
         const gigaam::test::Spec s;
         return file(p, gigaam::test::keys(s, e), gigaam::test::make_weights(s));
       }},
      {"granite_speech",
       [file](const std::string& p, const KeyEdit& e) {
         const granite::test::Spec s;
         return file(p, granite::test::keys(s, e), granite::test::make_weights(s));
       }},
      {"granite_speech_nar",
       [file](const std::string& p, const KeyEdit& e) {
         const granite_nar::test::Spec s;
         return file(p, granite_nar::test::keys(s, e), granite_nar::test::make_weights(s));
       }},
      {"medasr",
       [file](const std::string& p, const KeyEdit& e) {
         const medasr::test::Spec s;
         return file(p, medasr::test::keys(s, e), medasr::test::make_weights(s));
       }},
      {"moss", [file](const std::string& p, const KeyEdit& e) {
         return file(p, moss::test::keys(e), moss::test::make_weights());
       }},
      {"sortformer",
       [](const std::string& p, const KeyEdit& e) {
         const sortformer::test::Spec s;
         // Uses parakeet's map type, and add_weights fills a map that the caller supplies instead
         // of returning a new one, so it starts empty here.
         parakeet::test::WeightMap w;
         sortformer::test::add_weights(w, s);
         return sortformer::test::write_gguf(p, s, w, e);
       }},
  };
  return all;
}

// Compares text, not pointers, in a linear walk over the list. "moss" finds its entry; a name that
// differs in case or is unknown gives nullptr, which the caller has to check before using write.
inline const FamilyFile* family_file(const std::string& arch) {
  for (const FamilyFile& f : family_files())
    if (arch == f.arch) return &f;
  // The returned pointer belongs to the static list and must not be freed.
  return nullptr;
}

}  // namespace transcribe::test
