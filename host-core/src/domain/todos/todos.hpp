#pragma once
// The session checklist the agent keeps with TodoWrite: at most 50 items, replaced whole,
// with a revision that grows by one with every replacement.
// It owns the session_todo rows; a replacement is one transaction on the read-write
// connection, so callers hold the HostState lock.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/codec.hpp"

namespace host::todos {

inline constexpr std::size_t kMaxItems = 50;
inline constexpr std::size_t kMaxContentChars = 500;

struct TodoItem {
  std::string content;
  std::string status;
  std::string priority = "medium";
  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};

struct TodoList {
  std::string session_id;
  std::vector<TodoItem> todos;
  std::int64_t revision = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const TodoList&, const TodoList&) = default;
};

struct TodoWriteInput {
  std::vector<TodoItem> items;
  std::vector<std::string> warnings;
};

// Refusals of a replacement; nothing is changed for any of them.
enum class Refusal { SessionMissing, NotAgentMode, NoTurn, TurnNotRunning };
using TodoReplaceOutcome = std::variant<TodoList, Refusal>;

// The tool arguments {todos: [...]}; the first failure's text, nothing kept.
std::expected<TodoWriteInput, std::string> parse_todo_write(const nlohmann::json& arguments);

// One transaction: checks the session, its mode and the calling turn, raises the revision and
// rewrites the items.
Result<TodoReplaceOutcome> replace_session_todos(db::DbConnection& db, const std::string& session_id,
                                                 const std::optional<std::string>& turn_id,
                                                 const std::vector<TodoItem>& items);
// None when the session has no row or is deleted.
Result<std::optional<TodoList>> read_session_todos(db::DbConnection& db, const std::string& session_id);
Result<std::int64_t> increment_todo_revision(db::DbConnection& db, const std::string& session_id, std::int64_t now);

nlohmann::json serialize_todo_list(const TodoList& list);

}  // namespace host::todos

namespace host::records {

template <>
struct RecordTraits<todos::TodoItem> {
  using T = todos::TodoItem;
  static constexpr std::string_view name = "TodoItem";
  static inline const auto fields = std::tuple{
      required("content", &T::content),
      required("status", &T::status),
      required("priority", &T::priority),
  };
};

template <>
struct RecordTraits<todos::TodoList> {
  using T = todos::TodoList;
  static constexpr std::string_view name = "TodoList";
  static inline const auto fields = std::tuple{
      required("sessionId", &T::session_id),
      required("todos", &T::todos),
      required("revision", &T::revision),
      required("updatedAt", &T::updated_at),
  };
};

}  // namespace host::records
