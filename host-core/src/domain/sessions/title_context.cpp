/*
 * Gathers the input for generating a session title in three reads, each depending on the one
 * before: the session row, its earliest user prompt, and the first reply after that prompt. A
 * session or prompt that does not qualify ends the call with none, while a missing reply or model
 * only leaves its own field unset. A database error at any step is passed on.
 */
#include "domain/sessions/title_context.hpp"

#include "core/base/utf8.hpp"
#include "core/records/text_cut.hpp"
#include "domain/sessions/ui_messages.hpp"

namespace host::sessions {

Result<std::optional<TitleContext>> load_title_context(db::DbConnection& db, std::string_view session_id) {
  using Out = std::optional<TitleContext>;
  struct Session {
    std::string title, source;
    std::optional<std::string> provider, model;
  };
  auto session = db.query_optional(
      "SELECT title, title_source, provider_id, model_id FROM sessions WHERE id = ?1 AND deleted_at IS NULL",
      [](const db::Row& r) { return Session{r.text(0), r.text(1), r.opt_text(2), r.opt_text(3)}; }, session_id);
  if (!session) return std::unexpected(session.error());
  // A source other than "default" ends the call before any message is read.
  if (!*session || (*session)->source != "default") return Out{};
  struct Prompt {
    std::int64_t seq;
    std::optional<std::string> turn;
    std::string text;
  };
  auto prompt = db.query_optional(
      "SELECT seq, turn_id, text FROM messages WHERE session_id = ?1 AND role = 'user' AND text IS NOT NULL "
      "ORDER BY seq ASC LIMIT 1",
      [](const db::Row& r) { return Prompt{r.int64(0), r.opt_text(1), r.text(2)}; }, session_id);
  if (!prompt) return std::unexpected(prompt.error());
  // Only the earliest prompt with stored text counts: when it is blank the answer is none, even if
  // a later prompt has words.
  if (!*prompt || base::trim((*prompt)->text).empty()) return Out{};
  const auto& p = **prompt;
  // A prompt with a turn id takes its reply from that turn alone; without one, the next assistant
  // text by seq serves. For a prompt at seq 4 in turn A, with replies at 5 in turn B and 6 in turn
  // A, the reply at 6 is chosen.
  auto reply = p.turn ? db.query_optional(
                            "SELECT text FROM messages WHERE session_id = ?1 AND role = 'assistant' AND text IS NOT "
                            "NULL AND seq > ?2 AND turn_id = ?3 ORDER BY seq ASC LIMIT 1",
                            [](const db::Row& r) { return r.text(0); }, session_id, p.seq, *p.turn)
                      : db.query_optional(
                            "SELECT text FROM messages WHERE session_id = ?1 AND role = 'assistant' AND text IS NOT "
                            "NULL AND seq > ?2 ORDER BY seq ASC LIMIT 1",
                            [](const db::Row& r) { return r.text(0); }, session_id, p.seq);
  if (!reply) return std::unexpected(reply.error());

  TitleContext out{std::string(session_id), (*session)->title, {}, {}, {}};
  records::push_first_chars(out.userPrompt, p.text, kTitlePromptChars);
  if (*reply) {
    std::string cut;
    records::push_first_chars(cut, **reply, kTitleReplyChars);
    // Blankness is judged on the cut text, so a reply of 500 spaces followed by words counts as no
    // reply.
    if (!base::trim(cut).empty()) out.assistantReply = std::move(cut);
  }
  // Half a key would not name a model, so both parts must be stored; provider "p" and model "m"
  // give "p/m".
  if ((*session)->provider && (*session)->model) out.modelKey = *(*session)->provider + "/" + *(*session)->model;
  return Out(std::move(out));
}

nlohmann::json serialize_title_request(const TitleContext& context) { return records::encode(context); }

}  // namespace host::sessions
