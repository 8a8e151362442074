/*
 * Fills a Tokenizer from a model file's metadata or from a plain list of pieces, then answers
 * lookups between ids and texts. Both ways store the pieces through one routine that also rebuilds
 * the reverse map, so an id is the index of its piece. Loading stops at the first unusable key and
 * returns an error; members stored before that point keep their new values. The merge list becomes
 * a hash from a joined pair to its rank, which encoding reads later.
 */
#include "tokenizer/tokenizer.hpp"

#include <utility>

#include "core/gguf_read.hpp"
#include "core/log.hpp"
#include "gguf.h"

namespace transcribe {
namespace {

// piece returns a reference, so its answer for a bad id has to be an object that outlives the
// call.
const std::string kEmpty;

// Encoding builds its lookup keys with the same byte; change both together.
constexpr char kMergeSeparator = '\x1F';

// Every refusal names its key: the families add nothing to a tokenizer failure.
transcribe_status refuse(transcribe_status st, const char* key, const char* why) {
  log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "tokenizer.load: %s %s", key, why);
  return st;
}

// Present id keys overwrite; an id key of another type fails the load.
bool read_id(const gguf_context* ctx, const char* key, int32_t& id) {
  // The finder's result 2 means the key exists with another type. An absent key also returns true
  // here, so ids are optional.
  if (gguf::find_int(ctx, key, id) != 2) return true;
  refuse(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, key, "is not an INT32 or UINT32");
  return false;
}

}  // namespace

// With a load factor of 1.0, reserve(n) makes room for n entries without a rehash while the maps
// are filled.
Tokenizer::Tokenizer() {
  piece_to_id.max_load_factor(1.0f);
  added_tokens.max_load_factor(1.0f);
  merge_ranks.max_load_factor(1.0f);
}

// Members go in reverse order of declaration: maps, then vectors, then names.
Tokenizer::~Tokenizer() = default;

transcribe_status Tokenizer::load(const gguf_context* ctx) {
  if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;

  std::string model_name;
  if (gguf::find_str(ctx, "tokenizer.ggml.model", model_name) != 1)
    return refuse(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "tokenizer.ggml.model", "is missing or not a string");
  // The name fixes how pieces are spelled, and so which branch decode takes. Of these names,
  // encode accepts "gpt2" and the raw-byte "char"; the other two load for decoding only.
  if (model_name == "unigram" || model_name == "bpe") {
    kind = Kind::SentencePiece;
  } else if (model_name == "gpt2") {
    kind = Kind::ByteLevelBpe;
  } else if (model_name == "char") {
    kind = Kind::RawBytes;
  } else {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
               "tokenizer.load: tokenizer.ggml.model \"%s\" is not a tokenizer this engine reads (unigram, bpe, gpt2, "
               "char)",
               model_name.c_str());
    return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
  }
  model = std::move(model_name);

  pre.clear();
  int found = gguf::find_str(ctx, "tokenizer.ggml.pre", pre);
  if (found == 2) return refuse(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "tokenizer.ggml.pre", "is not a string");
  // An absent key selects the Qwen2 splitting rules for byte-level text.
  if (found == 0) pre = "qwen2";

  std::vector<std::string> list;
  if (gguf::find_str_array(ctx, "tokenizer.ggml.tokens", list) != 1 || list.empty())
    return refuse(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "tokenizer.ggml.tokens", "is missing, empty or not a string array");
  added_tokens.clear();
  install_pieces(std::move(list));
  // Scores and token types are indexed by id, so when present they must have exactly this many
  // entries.
  const size_t n = pieces.size();

  int64_t key = gguf_find_key(ctx, "tokenizer.ggml.scores");
  if (key >= 0) {
    if (gguf_get_kv_type(ctx, key) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, key) != GGUF_TYPE_FLOAT32 ||
        gguf_get_arr_n(ctx, key) != n)
      return refuse(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "tokenizer.ggml.scores",
                    "is not a FLOAT32 array of one score per token");
    const auto* data = static_cast<const float*>(gguf_get_arr_data(ctx, key));
    if (!data) return refuse(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "tokenizer.ggml.scores", "cannot be read");
    scores.assign(data, data + n);
  } else {
    scores.clear();
  }

  std::vector<int32_t> types;
  found = gguf::find_i32_array(ctx, "tokenizer.ggml.token_type", types);
  if (found == 2 || (found == 1 && types.size() != n))
    return refuse(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "tokenizer.ggml.token_type",
                  "is not an INT32 array of one type per token");
  token_types = std::move(types);

  merge_ranks.clear();
  std::vector<std::string> merges;
  found = gguf::find_str_array(ctx, "tokenizer.ggml.merges", merges);
  if (found == 2) return refuse(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "tokenizer.ggml.merges", "is not a string array");
  if (found == 1) {
    merge_ranks.reserve(merges.size());
    for (size_t i = 0; i < merges.size(); ++i) {
      const std::string& entry = merges[i];
      // A leading space belongs to the left text (a merge of " " with something).
      size_t space = entry.size() > 1 ? entry.find(' ', 1) : std::string::npos;
      if (space == std::string::npos) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "tokenizer.load: merge %zu has no space separator: \"%s\"", i,
                   entry.c_str());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
      }
      std::string joined = entry.substr(0, space);
      joined += kMergeSeparator;
      joined.append(entry, space + 1);
      // The position in the list is the rank, and a lower rank merges first. emplace keeps the
      // earlier, stronger rank if a pair is repeated.
      merge_ranks.emplace(std::move(joined), static_cast<int32_t>(i));
    }
  }

  if (!read_id(ctx, "tokenizer.ggml.unknown_token_id", unk_id) ||
      !read_id(ctx, "tokenizer.ggml.bos_token_id", bos_id) ||
      !read_id(ctx, "tokenizer.ggml.eos_token_id", eos_id) ||
      !read_id(ctx, "tokenizer.ggml.blank_token_id", blank_id))
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  return TRANSCRIBE_STATUS_OK;
}

const std::string& Tokenizer::piece(int32_t id) const {
  if (id < 0 || static_cast<size_t>(id) >= pieces.size()) return kEmpty;
  return pieces[static_cast<size_t>(id)];
}

// Vocabulary pieces win over added tokens with the same text; -1 means neither has it.
int32_t Tokenizer::token_id(const std::string& text) const {
  if (auto it = piece_to_id.find(text); it != piece_to_id.end()) return it->second;
  if (auto it = added_tokens.find(text); it != added_tokens.end()) return it->second;
  return -1;
}

bool Tokenizer::is_control(int32_t id) const {
  // The bound is token_types, not pieces: a model without types has an empty list, and the answer
  // is then false for every id.
  return id >= 0 && static_cast<size_t>(id) < token_types.size() && token_types[static_cast<size_t>(id)] == 3;
}

// A repeated name takes the new id. The token is visible to token_id only; encode does not look in
// this map.
void Tokenizer::add_special_token(const std::string& name, int32_t id) { added_tokens[name] = id; }

// Repeats the vocabulary tests that encode makes first, so a caller can ask without passing text.
bool Tokenizer::can_encode() const {
  if (model == "gpt2" && !merge_ranks.empty()) return true;
  return kind == Kind::RawBytes && !pieces.empty();
}

transcribe_status Tokenizer::set_vocab(std::vector<std::string> list, int32_t unk, int32_t bos, int32_t eos,
                                       int32_t blank) {
  // Refused before any member changes, so a failed call leaves the old vocabulary in place.
  if (list.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  install_pieces(std::move(list));
  kind = Kind::RawBytes;
  // Everything a previous load may have left is reset. An old score or type list would describe
  // other ids, and an old pre could make encode refuse raw bytes.
  model.clear();
  pre.clear();
  scores.clear();
  token_types.clear();
  merge_ranks.clear();
  added_tokens.clear();
  unk_id = unk;
  bos_id = bos;
  eos_id = eos;
  blank_id = blank;
  return TRANSCRIBE_STATUS_OK;
}

// Replaces only the pieces and their reverse map. The caller must renew the lists indexed by id,
// as load and set_vocab do.
void Tokenizer::install_pieces(std::vector<std::string> list) {
  pieces = std::move(list);
  piece_to_id.clear();
  piece_to_id.reserve(pieces.size());
  // emplace keeps the first id of a repeated text.
  for (size_t i = 0; i < pieces.size(); ++i) piece_to_id.emplace(pieces[i], static_cast<int32_t>(i));
}

}  // namespace transcribe
