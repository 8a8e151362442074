#pragma once
// A window of a session as session.get answers it, written as JSON text: a plain text
// message's stored line is copied, every other line is decoded and its message encoded. The
// text is the same, byte for byte, as the page that load_message_page builds and
// encode_page_answer writes.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "domain/sessions/message_page.hpp"
#include "stores/transcripts/index.hpp"

namespace host::sessions {

// The {"session": page} answer; none for a session without a live row and for a
// messageAround the transcript lacks. Needs messageLimit.
// What a window read may cost where nothing may wait (the thread that reads requests).
struct QuickWindowLimits {
  std::int64_t max_messages = 100;
  std::uint64_t max_bytes = 128 * 1024;
};

// The warm transcript when the window is read quickly: its index is cached and matches the
// file (told without reading it), it asks at most max_messages and its lines come to at most
// max_bytes; none otherwise. A messageAround window never is: its anchor's parent may be
// looked for through the whole file. Needs messageLimit.
Result<std::optional<transcripts::CachedTranscript>> quick_window(const std::string& data_dir, fs::Filesystem& fs,
                                                                  const std::string& session_id,
                                                                  const MessagePageParams& params,
                                                                  const QuickWindowLimits& limits = {});

// Runs `use` on a database connection held only while it runs, or fails without running it.
// Pages read at once from a few pooled connections then hold none while they read and render
// their lines.
using WithConnection = std::function<Status(const std::function<void(db::DbConnection&)>& use)>;

// `known`, when given, is the warm transcript quick_window found.
Result<std::optional<nlohmann::json>> encode_window_answer(const WithConnection& with_db, const std::string& data_dir,
                                                           fs::Filesystem& fs, const std::string& session_id,
                                                           const MessagePageParams& params,
                                                           const transcripts::CachedTranscript* known = nullptr);
// The same on the context's one connection.
Result<std::optional<nlohmann::json>> encode_window_answer(StoreContext& ctx, const std::string& session_id,
                                                           const MessagePageParams& params,
                                                           const transcripts::CachedTranscript* known = nullptr);

}  // namespace host::sessions
