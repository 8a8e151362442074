#include <fmt/format.h>

#include <array>

#include "core/base/utf8.hpp"
#include "core/records/text_cut.hpp"
#include "domain/sessions/ui_messages.hpp"
#include "domain/todos/todos.hpp"

namespace host::todos {
namespace {

constexpr std::array<std::string_view, 4> kStatuses{"pending", "in_progress", "completed", "cancelled"};
constexpr std::array<std::string_view, 3> kPriorities{"high", "medium", "low"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, const std::string& value) {
  for (auto n : names)
    if (n == value) return true;
  return false;
}

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

std::expected<TodoWriteInput, std::string> parse_todo_write(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::unexpected("TodoWrite arguments must be an object");
  // Object members are kept sorted by name, so the first foreign one is the smallest.
  for (const auto& [name, _] : arguments.items()) {
    if (name != "todos") {
      return std::unexpected(fmt::format(
          "TodoWrite does not accept the `{}` argument; the owner session and turn come from the transport", name));
    }
  }
  auto it = arguments.find("todos");
  if (it == arguments.end()) return std::unexpected("TodoWrite requires a todos array");
  if (!it->is_array()) return std::unexpected("TodoWrite.todos must be an array");
  // Checked before the loop, so an oversized list is refused without its items being looked at.
  if (it->size() > kMaxItems)
    return std::unexpected(fmt::format("TodoWrite accepts at most {} items, got {}", kMaxItems, it->size()));

  TodoWriteInput out;
  std::size_t truncated = 0;
  for (std::size_t i = 0; i < it->size(); ++i) {
    const auto& element = (*it)[i];
    if (!element.is_object()) return std::unexpected(fmt::format("todos[{}] must be an object", i));
    auto content = element.find("content");
    if (content == element.end() || !content->is_string())
      return std::unexpected(fmt::format("todos[{}].content must be a string", i));
    const auto& raw = content->get_ref<const std::string&>();
    // The view points into the string held by arguments, so it stays valid while the item is
    // built. Emptiness and length are both judged after trimming.
    std::string_view trimmed = base::trim(raw);
    if (trimmed.empty()) return std::unexpected(fmt::format("todos[{}].content must not be empty", i));
    if (trimmed.find('\0') != std::string_view::npos)
      return std::unexpected(fmt::format("todos[{}].content must not contain NUL characters", i));
    TodoItem item;
    // Length is counted in characters, not bytes: 500 are kept as they are, while 501 are cut to
    // the first 500 and the item is counted for the warning.
    if (sessions::char_count(trimmed) > kMaxContentChars) {
      records::push_first_chars(item.content, trimmed, kMaxContentChars);
      ++truncated;
    } else {
      item.content = std::string(trimmed);
    }
    auto status = element.find("status");
    if (status == element.end() || !status->is_string())
      return std::unexpected(fmt::format("todos[{}].status must be a string", i));
    item.status = status->get<std::string>();
    // The match is exact, so "Completed" with a capital letter is refused.
    if (!one_of(kStatuses, item.status))
      return std::unexpected(fmt::format("todos[{}].status must be one of {}", i, joined(kStatuses)));
    if (auto priority = element.find("priority"); priority != element.end()) {
      if (!priority->is_string() || !one_of(kPriorities, priority->get<std::string>()))
        return std::unexpected(fmt::format("todos[{}].priority must be one of {}", i, joined(kPriorities)));
      item.priority = priority->get<std::string>();
    }
    out.items.push_back(std::move(item));
  }

  if (truncated > 0)
    out.warnings.push_back(fmt::format("{} item(s) were truncated to {} characters", truncated, kMaxContentChars));
  // Runs after all items have parsed and keeps their order. For in_progress, completed,
  // in_progress the third becomes pending and one warning is added, however many items were
  // demoted.
  bool seen = false, demoted = false;
  for (auto& item : out.items) {
    if (item.status != "in_progress") continue;
    if (seen) {
      item.status = "pending";
      demoted = true;
    }
    seen = true;
  }
  if (demoted) out.warnings.push_back("only the first in_progress item is kept; later ones became pending");
  return out;
}

}  // namespace host::todos
