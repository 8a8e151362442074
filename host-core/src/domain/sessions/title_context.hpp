#pragma once
// What generating a title needs: the stored title it may replace, the first user prompt,
// the first reply to it and the model that ran.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/session_replies.hpp"

namespace host::sessions {

inline constexpr std::size_t kTitlePromptChars = 1000;
inline constexpr std::size_t kTitleReplyChars = 500;

using records::TitleContext;

// None unless the live session still has its default title and a non-blank first prompt.
Result<std::optional<TitleContext>> load_title_context(db::DbConnection& db, std::string_view session_id);

nlohmann::json serialize_title_request(const TitleContext& context);

}  // namespace host::sessions
