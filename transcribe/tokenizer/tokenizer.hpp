// A model's text vocabulary: ids to pieces and back, special ids, and what
// byte-pair encoding needs. Filled once at model load, then only read.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "transcribe.h"

struct gguf_context;

namespace transcribe {

class Tokenizer {
 public:
  enum class Kind : int32_t {
    SentencePiece = 0,  // U+2581 marks a word start; "<0xNN>" stands for one byte
    ByteLevelBpe = 1,   // every byte spelled with the byte-level alphabet
    RawBytes = 2,       // pieces are raw bytes
  };

  std::string model;
  std::string pre;
  Kind kind = Kind::SentencePiece;
  std::vector<std::string> pieces;
  std::vector<float> scores;
  std::vector<int32_t> token_types;
  std::unordered_map<std::string, int32_t> piece_to_id;
  std::unordered_map<std::string, int32_t> added_tokens;
  std::unordered_map<std::string, int32_t> merge_ranks;  // "left\x1Fright" -> rank
  int32_t unk_id = -1;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t blank_id = -1;

  Tokenizer();
  ~Tokenizer();

  // Reads the tokenizer.ggml.* keys of a model file.
  transcribe_status load(const gguf_context* ctx);

  const std::string& piece(int32_t id) const;
  int32_t token_id(const std::string& text) const;
  bool is_control(int32_t id) const;
  void add_special_token(const std::string& name, int32_t id);
  bool can_encode() const;

  // Installs a raw-byte vocabulary (legacy model files).
  transcribe_status set_vocab(std::vector<std::string> list, int32_t unk, int32_t bos, int32_t eos,
                              int32_t blank);
  void install_pieces(std::vector<std::string> list);

  std::string decode(const int32_t* ids, int32_t n) const;

  // Throws std::invalid_argument for text that is not valid UTF-8.
  transcribe_status encode(const std::string& text, std::vector<int32_t>& out) const;

 private:
  struct Symbol {
    size_t offset;
    size_t len;
    int prev;
    int next;
  };
  struct Bigram {
    int left;
    int right;
    std::string text;
    int32_t rank;
    size_t len;
  };
  struct BigramOrder {
    bool operator()(const Bigram& a, const Bigram& b) const;
  };
  using BigramQueue = std::vector<Bigram>;

  void add_bigram(const std::string& word, const std::vector<Symbol>& syms, int left, int right,
                  BigramQueue& queue) const;
  static Bigram pop_bigram(BigramQueue& queue);
  transcribe_status encode_word(const std::string& word, std::vector<int32_t>& out) const;
};

}  // namespace transcribe
