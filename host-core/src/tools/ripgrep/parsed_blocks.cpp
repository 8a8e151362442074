#include "tools/ripgrep/parsed_blocks.hpp"

#include <exception>
#include <system_error>

#include "core/base/base64.hpp"
#include "core/base/trim.hpp"
#include "tools/ripgrep/events.hpp"

namespace host::tools::ripgrep_detail {
namespace {

// Lines are handed on in blocks of about this size: large enough that handing one over costs
// little beside parsing it, small enough that the first helper starts early.
constexpr std::size_t kBlockBytes = std::size_t{128} << 10;
// Blocks read but not yet handed on, past which the reading thread parses too.
constexpr std::size_t kMostQueued = 16;

std::string_view without_line_end(std::string_view t) {
  while (t.ends_with('\n')) t.remove_suffix(1);
  while (t.ends_with('\r')) t.remove_suffix(1);
  return t;
}

// rg's other events, by how its lines begin: none of them is a match.
bool skips_unread(std::string_view line) {
  for (std::string_view head : {R"({"type":"begin",)", R"({"type":"end",)", R"({"type":"context",)"}) {
    if (line.starts_with(head)) return true;
  }
  return false;
}

}  // namespace

struct ParsedBlocks::Block {
  enum class State : unsigned char { waiting, claimed, parsed };
  struct Entry {
    std::size_t path_at, path_size;
    std::uint64_t line_number;
    LineEvent::Payload payload;
    std::size_t bytes_at, bytes_size;
  };

  State state = State::waiting;
  std::string lines;
  std::string store;  // the entries' paths and bytes
  std::vector<Entry> entries;
  std::exception_ptr failed;

  std::size_t keep(std::string_view part) {
    const std::size_t at = store.size();
    store.append(part);
    return at;
  }

  void parse() {
    MatchEventReader reader;
    const std::string_view all(lines);
    for (std::size_t start = 0; start < all.size();) {
      const std::size_t nl = all.find('\n', start);
      const std::size_t end = nl == std::string_view::npos ? all.size() : nl + 1;
      std::string_view line = all.substr(start, end - start);
      start = end;
      // rg's lines are an object and a line end; only other text needs the Unicode trim.
      if (line.ends_with('\n')) line.remove_suffix(1);
      if (!line.starts_with('{') || !line.ends_with('}')) line = base::trim(line);
      if (line.empty() || skips_unread(line) || !reader.read(line)) continue;
      const MatchEvent& event = reader.event();
      if (!event.has_path || event.path.empty()) continue;
      Entry entry{keep(event.path), event.path.size(), event.line_number, LineEvent::Payload::none, 0, 0};
      auto keep_bytes = [&](LineEvent::Payload payload, std::string_view bytes) {
        entry.payload = payload;
        entry.bytes_at = keep(bytes);
        entry.bytes_size = bytes.size();
      };
      if (event.has_text) {
        keep_bytes(LineEvent::Payload::text, without_line_end(event.text));
      } else if (event.has_bytes) {
        // A line that is not UTF-8 comes as Base64 bytes; it is listed with empty text.
        if (auto raw = base::base64_decode(event.bytes)) keep_bytes(LineEvent::Payload::raw, without_line_end(*raw));
      }
      entries.push_back(entry);
    }
    lines = {};
  }
};

ParsedBlocks::ParsedBlocks(OnEvent on_event, unsigned helpers)
    : on_event_(std::move(on_event)), max_helpers_(helpers) {}

ParsedBlocks::~ParsedBlocks() { stop_helpers(); }

void ParsedBlocks::add(std::string_view line) {
  if (!filling_) {
    filling_ = std::make_unique<Block>();
    filling_->lines.reserve(kBlockBytes + line.size());
  }
  filling_->lines.append(line);
  if (filling_->lines.size() < kBlockBytes) return;
  dispatch();
  deliver(false);
  // Helpers behind: the reading thread parses too, so memory stays bounded.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (queued_.size() <= kMostQueued) break;
    }
    if (!parse_one_waiting()) deliver(true);
    deliver(false);
  }
}

void ParsedBlocks::deliver_ready() {
  deliver(false);
  // With every block before it handed on, the lines read so far are parsed here while the
  // output has nothing to read: at its end little is left, and a small output starts no helper.
  {
    std::lock_guard lock(mutex_);
    if (!queued_.empty()) return;
  }
  if (!filling_ || filling_->lines.empty()) return;
  std::unique_ptr<Block> block = std::move(filling_);
  block->parse();
  hand_on(*block);
}

void ParsedBlocks::finish() {
  if (filling_) dispatch();
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  deliver(true);
  stop_helpers();
}

void ParsedBlocks::dispatch() {
  std::unique_ptr<Block> block = std::move(filling_);
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(block));
  // The first block is parsed where it was read; helpers start only for output that runs on.
  if (queued_.size() > 1 && helpers_.size() < max_helpers_) {
    try {
      helpers_.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      // Without another thread the reading one parses every block.
    }
  }
  changed_.notify_one();
}

bool ParsedBlocks::parse_one_waiting() {
  Block* block = nullptr;
  {
    std::lock_guard lock(mutex_);
    for (auto& queued : queued_) {
      if (queued->state == Block::State::waiting) {
        block = queued.get();
        block->state = Block::State::claimed;
        break;
      }
    }
  }
  if (!block) return false;
  try {
    block->parse();
  } catch (...) {
    block->failed = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    block->state = Block::State::parsed;
  }
  changed_.notify_all();
  return true;
}

void ParsedBlocks::help() {
  for (;;) {
    if (parse_one_waiting()) continue;
    std::unique_lock lock(mutex_);
    const auto has_waiting = [&] {
      for (auto& queued : queued_) {
        if (queued->state == Block::State::waiting) return true;
      }
      return false;
    };
    changed_.wait(lock, [&] { return closed_ || has_waiting(); });
    if (closed_ && !has_waiting()) return;
  }
}

void ParsedBlocks::deliver(bool wait) {
  for (;;) {
    std::unique_ptr<Block> front;
    {
      std::unique_lock lock(mutex_);
      if (queued_.empty()) return;
      if (queued_.front()->state != Block::State::parsed) {
        if (!wait) return;
        lock.unlock();
        if (!parse_one_waiting()) {
          lock.lock();
          changed_.wait(lock, [&] { return queued_.front()->state == Block::State::parsed; });
        }
        continue;
      }
      front = std::move(queued_.front());
      queued_.pop_front();
    }
    if (front->failed) std::rethrow_exception(front->failed);
    hand_on(*front);
  }
}

void ParsedBlocks::hand_on(const Block& block) {
  const std::string_view store(block.store);
  for (const Block::Entry& e : block.entries) {
    on_event_({store.substr(e.path_at, e.path_size), e.line_number, e.payload, store.substr(e.bytes_at, e.bytes_size)});
  }
}

void ParsedBlocks::stop_helpers() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Blocks no one has claimed are not parsed once the output is let go of.
    std::erase_if(queued_, [](const auto& block) { return block->state == Block::State::waiting; });
  }
  changed_.notify_all();
  helpers_.clear();  // joins them
}

}  // namespace host::tools::ripgrep_detail
