/*
 * Builds one list of small model files, where an entry holds a name, a function that writes the
 * file to a given path and tells whether it succeeded, and the number of samples to run. The list
 * starts with the hand-programmed entries, goes on with one entry for each family file and ends
 * with a whisper file of large vocabulary. The writers run when a caller invokes them, not while
 * the list is built. The list is made once, on the first request, and handed out by const
 * reference after that.
 */
#include "tiny_models.hpp"

#include "support/family_files.hpp"
#include "support/moonshine_streaming_engine.hpp"

namespace transcribe::fuzz {
namespace {

using moonshine::test::write_file;

// A quarter of a second: long enough for every family's encoder to give frames, short
// enough that one input runs in a few milliseconds (the families' tests run a second).
constexpr int kShort = 4000;

// Writers here capture nothing and make their spec and weights afresh inside the call, so they
// hold no state between runs. The using directives sit inside the lambdas because the families
// reuse names such as Spec, keys and make_weights; at function scope those names would clash.
std::vector<TinyModel> programmed() {
  return {
      {"parakeet",
       [](const std::string& p) {
         using namespace parakeet::test;
         const Spec s;
         WeightMap w = make_weights(s);
         program(w, s, {{-1, kHello}, {kHello, kWorld}});
         return write_gguf(p, s, w);
       },
       kShort},
      {"cohere_asr",
       [](const std::string& p) {
         using namespace cohere::test;
         const Spec s;
         // The key setter takes its own copy of s, so it does not depend on this call's locals.
         return write_file(p, [s](gguf_context* g) { set_keys(g, s); }, hi_weights(s));
       },
       kShort},
      {"canary",
       [](const std::string& p) {
         const cohere::test::Spec s;
         // The spec type is cohere's while the keys and weights are canary's own, so a change to
         // cohere::test::Spec reaches both entries.
         return write_file(p, [s](gguf_context* g) { canary::test::set_keys(g, s); }, canary::test::spelling(s));
       },
       kShort},
      {"qwen3_asr",
       [](const std::string& p) {
         using namespace qwen3_asr::test;
         const Spec s;
         return write_file(p, keys(s), spelling(s));
       },
       kShort},
      {"voxtral",
       [](const std::string& p) {
         using namespace voxtral::test;
         return write_file(p, keys(), answering(kAnswers));
       },
       kShort},
      {"voxtral_realtime",
       [](const std::string& p) {
         using namespace voxtral_realtime::test;
         return write_file(p, keys(), scripted(kSaysHi));
       },
       kShort},
      {"canary_qwen",
       [](const std::string& p) {
         using namespace canary_qwen::test;
         const Spec s;
         WeightMap w = make_weights(s);
         spell(w, s, kSaysHi);
         return write_file(p, keys(s), w);
       },
       kShort},
      {"whisper",
       [](const std::string& p) { return whisper::test::write_programmed_gguf(p, whisper::test::kHelloWorld); },
       2000},
      {"moonshine",
       [](const std::string& p) {
         using namespace moonshine::test;
         return write_gguf(p, spelling_spec(), hello_world());
       },
       kShort},
      {"moonshine_streaming",
       [](const std::string& p) {
         using namespace moonshine_streaming::test;
         const Spec s;
         return write_gguf(p, s, hello_world(s));
       },
       kShort},
      {"sensevoice",
       [](const std::string& p) {
         using namespace sensevoice::test;
         const Spec s;
         return write_file(p, keys(s), constant_weights(s, kEn));
       },
       kShort},
      {"funasr_nano",
       [](const std::string& p) {
         using namespace funasr_nano::test;
         const Spec s = spelling_spec();
         WeightMap w = make_weights(s);
         // The pairs form a chain: the second member of one is the first of the next, '\n' to 'h'
         // to 'i'.
         spell(w, s, {{'\n', 'h'}, {'h', 'i'}});
         return write_file(p, keys(s), w);
       },
       kShort},
      {"gigaam",
       [](const std::string& p) {
         using namespace gigaam::test;
         Spec s;
         // Set before keys and constant_weights run, since both are built from s and have to agree
         // on the head.
         s.ctc = true;
         return write_file(p, keys(s), constant_weights(s, 2));
       },
       kShort},
      {"granite_speech",
       [](const std::string& p) {
         using namespace granite::test;
         const Spec s;
         WeightMap w = make_weights(s);
         spell(w, s, kTimedHelloWorld);
         return write_file(p, keys(s), w);
       },
       kShort},
      {"granite_speech_nar",
       [](const std::string& p) {
         using namespace granite_nar::test;
         const Spec s;
         return write_file(p, keys(s), echoing(s));
       },
       kShort},
      {"medasr",
       [](const std::string& p) {
         using namespace medasr::test;
         const Spec s;
         return write_file(p, keys(s), constant_weights(s, 6));
       },
       kShort},
      {"moss", [](const std::string& p) { return write_file(p, moss::test::keys(), moss::test::scripted(moss::test::kTurns)); },
       kShort},
      {"sortformer",
       [](const std::string& p) {
         using namespace sortformer::test;
         const Spec s;
         WeightMap w;
         add_weights(w, s);
         fix_head(w, s, {10.0f, -10.0f, -10.0f, -10.0f});  // speaker 1 always on
         return write_gguf(p, s, w);
       },
       kShort},
  };
}

}  // namespace

const std::vector<TinyModel>& tiny_models() {
  // A function-local static is initialised once, even when several threads make the first call,
  // and lives to the end of the program, so references to its entries stay good.
  static const std::vector<TinyModel> all = [] {
    std::vector<TinyModel> v = programmed();
    // Whisper's test file leaves out the task tokens and the languages, which a
    // multilingual run needs, and the window, which its encoder's 6 positions make 12 frames.
    const test::KeyEdit task_tokens = [](gguf_context* g) {
      whisper::test::set_str_array(g, "general.languages", {"en"});
      gguf_set_val_u32(g, "stt.whisper.transcribe_token_id", 90);
      gguf_set_val_u32(g, "stt.whisper.translate_token_id", 91);
      // The window and its frame count belong together: 1920 samples over 12 frames is 160 samples
      // a frame. Changing one means changing the other.
      gguf_set_val_u32(g, "stt.frontend.n_samples", 1920);
      gguf_set_val_u32(g, "stt.frontend.nb_max_frames", 12);
    };
    for (const test::FamilyFile& f : test::family_files()) {
      // Wrapping arch in a std::string compares the text and not a pointer. Families other than
      // whisper have a default-constructed edit passed to their writer.
      const test::KeyEdit edit = std::string(f.arch) == "whisper" ? task_tokens : test::KeyEdit{};
      // The writer and the edit are captured by copy because the closure outlives this loop: edit
      // dies at the end of the pass, and a reference to it would dangle. The suffix keeps
      // "whisper-seeded" apart from the programmed "whisper".
      v.push_back({std::string(f.arch) + "-seeded", [w = f.write, edit](const std::string& p) { return w(p, edit); },
                   kShort});
    }
    // A vocabulary of a real model's size, narrow otherwise: its edits reach the tokenizer's
    // tables at the size they have in use.
    v.push_back({"whisper-full-vocabulary",
                 [](const std::string& p) {
                   whisper::test::TinySpec s;
                   s.D = 8;
                   s.F = 32;
                   s.S = 4;
                   s.T = 8;
                   s.V = 51865;
                   return whisper::test::write_gguf(p, s, whisper::test::make_weights(s), [](gguf_context* g) {
                     whisper::test::set_str_array(g, "general.languages", {"en"});
                     // Both ids are below the 51865 set above and differ from each other.
                     gguf_set_val_u32(g, "stt.whisper.transcribe_token_id", 50000);
                     gguf_set_val_u32(g, "stt.whisper.translate_token_id", 50001);
                     // The same 160 samples a frame as above: 1280 over 8. The entry's own sample
                     // count is 1280 too, so its audio fills the window exactly; keep the three in
                     // step.
                     gguf_set_val_u32(g, "stt.frontend.n_samples", 1280);
                     gguf_set_val_u32(g, "stt.frontend.nb_max_frames", 8);
                   });
                 },
                 1280});
    return v;
  }();
  return all;
}

}  // namespace transcribe::fuzz
