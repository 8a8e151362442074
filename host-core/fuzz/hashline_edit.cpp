// The edit language against a file: "<flags byte><file bytes>\0<ops text>". The tag is the
// file's live one unless a flag asks for a stale one; other flags give the call a session
// that saw the file whole, saw every other line, or holds a register.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/hashline/apply.hpp"
#include "tools/hashline/tag.hpp"
#include "tools/hashline/view.hpp"
#include "tools/hashline/view_state.hpp"

namespace hl = host::tools::hashline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = rest.find('\0');
  const std::string_view file = rest.substr(0, cut);
  const std::string_view ops = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);

  const std::string path = "/w/f.txt";
  const hl::tag::DecodedText decoded = hl::tag::decode_text(file);
  const std::string live_tag = hl::tag::compute_tag(decoded.text);

  std::optional<hl::ViewContext> session;
  if (flags & 0x6) {
    session = hl::ViewContext{"s1", std::make_shared<hl::HashlineViewState>()};
    if (flags & 0x2) {
      hl::record_written_view(session, path, decoded.text, live_tag);
    } else {
      hl::LineSet odd;
      for (std::uint32_t line = 1; line <= 64; line += 2) odd.insert(line);
      hl::record_read_view(session, path, decoded.text, live_tag, odd);
    }
    if (flags & 0x8) hl::store_register(*session->state, "s1", "a", {"one", "two"});
  }
  const std::string quoted = (flags & 0x1) ? std::string("0000") : live_tag;
  (void)hl::apply::apply_edit_ops(path, path, quoted, ops, file, session);
  (void)hl::strip_pasted_view(ops);
  return 0;
}
