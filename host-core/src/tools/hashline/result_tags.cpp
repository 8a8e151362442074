#include "tools/hashline/result_tags.hpp"

#include "tools/hashline/tag.hpp"

namespace host::tools::hashline {

std::optional<std::pair<std::string, std::string>> tag_result_file(fs::Filesystem& fs, const std::string& file_path,
                                                                   const std::string& display_path,
                                                                   const std::optional<ViewContext>& ctx,
                                                                   const std::vector<std::uint32_t>& matched_lines) {
  auto bytes = fs.read_file(file_path);
  if (!bytes) return std::nullopt;
  return tag_result_bytes(*bytes, file_path, display_path, ctx, matched_lines);
}

std::optional<std::pair<std::string, std::string>> tag_result_bytes(std::string_view bytes, const std::string& file_path,
                                                                    const std::string& display_path,
                                                                    const std::optional<ViewContext>& ctx,
                                                                    const std::vector<std::uint32_t>& matched_lines) {
  if (tag::is_binary(bytes)) return std::nullopt;
  const tag::DecodedText decoded = tag::decode_text(bytes);
  std::string tag = tag::compute_tag(decoded.text);
  if (ctx && ctx->state) {
    LineSet lines;
    for (std::uint32_t line : matched_lines) lines.insert(line);
    record_view(*ctx->state, ctx->session_id, to_forward_slash_path(file_path), decoded.text, tag, std::move(lines));
  }
  return std::make_pair(display_path, std::move(tag));
}

void insert_tags_field(nlohmann::json& result, const std::map<std::string, std::string>& tags) {
  if (tags.empty()) return;
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [path, tag] : tags) obj[path] = tag;
  result["tags"] = std::move(obj);
}

}  // namespace host::tools::hashline
