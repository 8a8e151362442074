// The chat prompt: the chat markers by id, everything else through the tokenizer.
#include <cctype>
#include <string>
#include <string_view>

#include "funasr_nano/model.hpp"

namespace transcribe::funasr_nano {

namespace {

const std::string kImStart = "<|im_start|>";
const std::string kImEnd = "<|im_end|>";

// The model was taught the languages by these names; the processor takes the codes and the
// English names for them, in any case. Any other text goes in as it is.
std::string language_name(const char* language) {
  static constexpr std::string_view kNames[][3] = {
      {"zh", "chinese", "中文"}, {"en", "english", "英文"}, {"ja", "japanese", "日文"}};
  std::string lower = language;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& n : kNames)
    if (lower == n[0] || lower == n[1]) return std::string(n[2]);
  return language;
}

}  // namespace

transcribe_status encode_chat_text(const Tokenizer& tok, const ChatIds& chat, const std::string& text,
                                   std::vector<int32_t>& out) {
  size_t pos = 0;
  std::vector<int32_t> ids;
  auto encode = [&](size_t from, size_t to) {
    if (to <= from) return TRANSCRIBE_STATUS_OK;
    if (transcribe_status st = tok.encode(text.substr(from, to - from), ids); st != TRANSCRIBE_STATUS_OK) return st;
    out.insert(out.end(), ids.begin(), ids.end());
    return TRANSCRIBE_STATUS_OK;
  };
  for (;;) {
    const size_t a = text.find(kImStart, pos), b = text.find(kImEnd, pos);
    if (a == std::string::npos && b == std::string::npos) break;
    const bool start = a < b;
    const size_t at = start ? a : b;
    if (transcribe_status st = encode(pos, at); st != TRANSCRIBE_STATUS_OK) return st;
    out.push_back(start ? chat[audio_lm::kImStart] : chat[audio_lm::kImEnd]);
    pos = at + (start ? kImStart.size() : kImEnd.size());
  }
  return encode(pos, text.size());
}

transcribe_status build_prompt(const Tokenizer& tok, const ChatIds& chat, const char* language, bool itn,
                               int32_t n_audio, std::vector<int32_t>& out, int32_t& audio_offset) {
  out.clear();
  audio_offset = 0;
  // The caller's language goes in as text: a marker inside it stays text too.
  std::string instruction =
      language != nullptr && *language != '\0' ? "语音转写成" + language_name(language) : "语音转写";
  if (!itn) instruction += "，不进行文本规整";
  instruction += "：";
  if (transcribe_status st = encode_chat_text(
          tok, chat, "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n", out);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  std::vector<int32_t> ids;
  if (transcribe_status st = tok.encode(instruction, ids); st != TRANSCRIBE_STATUS_OK) return st;
  out.insert(out.end(), ids.begin(), ids.end());
  audio_offset = static_cast<int32_t>(out.size());
  if (n_audio > 0) out.insert(out.end(), static_cast<size_t>(n_audio), 0);
  return encode_chat_text(tok, chat, "<|im_end|>\n<|im_start|>assistant\n", out);
}

}  // namespace transcribe::funasr_nano
