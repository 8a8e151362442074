/*
 * Holds the checks that decide whether a request's text is acceptable and whether one session may
 * reach another. The permission check first resolves the target's effective mode, then compares it
 * with the sender's ceiling, and last requires the target to be in agent mode.
 */
#include "domain/session_collaboration/rules.hpp"

#include "core/base/utf8.hpp"
#include "stores/db/kv.hpp"
#include "domain/sessions/rows.hpp"
#include "domain/sessions/vocabulary.hpp"

namespace host::session_collaboration {
namespace {

// Higher means fewer questions asked. Any name not listed, "ask" included, ranks 0, so a new mode
// needs its own line here.
int rank(std::string_view mode) {
  if (mode == "auto") return 2;
  if (mode == "accept-edits") return 1;
  return 0;
}

}  // namespace

// Absent and blank values are the same error. Length is counted in characters after trimming, and
// a text of exactly the limit passes.
Result<std::string> required_text(const std::optional<std::string>& value, std::string_view name, std::size_t limit) {
  const std::string_view text = value ? base::trim(*value) : std::string_view();
  if (text.empty()) return std::unexpected(Error::invalid_argument("INVALID_ARGUMENT: " + std::string(name) + " required"));
  if (base::count_chars(text) > limit)
    return std::unexpected(Error::limit_exceeded("LIMIT_EXCEEDED: " + std::string(name) + " too long"));
  return std::string(text);
}

Result<std::string> effective_permission_mode(db::DbConnection& db, const std::string& session_id) {
  auto mode = sessions::get_permission_mode(db, session_id);
  if (!mode) return std::unexpected(mode.error());
  if (!*mode) return std::unexpected(Error::not_found("NOT_FOUND: session " + session_id));
  if (**mode != "inherit") return std::move(**mode);
  auto document = db::repositories::get_app_document(db, "app");
  if (!document) return std::unexpected(document.error());
  if (*document && (*document)->is_object()) {
    auto it = (*document)->find("defaultPermissionMode");
    if (it != (*document)->end() && it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      // A default of "inherit" would point back to itself, so it is passed over like an invalid
      // value and "ask" applies.
      if (text != "inherit" && sessions::is_valid_permission_mode(text)) return text;
    }
  }
  return std::string("ask");
}

// Equal ranks pass: an "accept-edits" ceiling (1) reaches "ask" (0) and "accept-edits" targets but
// not "auto" (2). An unknown target gets the same error as one outside agent mode.
Status check_communication_permission(db::DbConnection& db, const std::string& target, const std::string& ceiling) {
  const auto agent_only = [] {
    return std::unexpected(Error::permission_denied("PERMISSION_DENIED: session communication requires Agent mode"));
  };
  auto mode = effective_permission_mode(db, target);
  if (!mode) {
    if (mode.error().code == ErrorCode::not_found) return agent_only();  // no such session
    return std::unexpected(mode.error());
  }
  if (rank(*mode) > rank(ceiling))
    return std::unexpected(Error::permission_denied(
        "PERMISSION_DENIED: target permission mode exceeds the sending session's authorization"));
  auto session_mode = sessions::get_session_mode(db, target);
  if (!session_mode) return std::unexpected(session_mode.error());
  if (!*session_mode || **session_mode != "agent") return agent_only();
  return {};
}

}  // namespace host::session_collaboration
