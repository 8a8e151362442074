#pragma once
// rg's --json output, parsed into match events a block of lines at a time. Past the first
// block, a few helper threads parse while the reading thread reads on: at rg's pace on every
// core, one thread parsing alone was what held rg back. Events reach the reading thread's
// callback in the order of the output.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace host::tools::ripgrep_detail {

struct LineEvent {
  enum class Payload : unsigned char { none, text, raw };
  std::string_view path;  // as reported, never empty
  std::uint64_t line_number = 0;
  Payload payload = Payload::none;
  std::string_view bytes;  // the line's text, or its decoded bytes, without the line end
};

class ParsedBlocks {
 public:
  using OnEvent = std::function<void(const LineEvent&)>;
  // `helpers`: the most threads to start beside the reading one; 0 parses on it alone.
  ParsedBlocks(OnEvent on_event, unsigned helpers);
  ParsedBlocks(const ParsedBlocks&) = delete;
  ParsedBlocks& operator=(const ParsedBlocks&) = delete;
  ~ParsedBlocks();

  // One line of output, its line end included.
  void add(std::string_view line);
  // Hands on the events of the blocks parsed by now, without waiting, and those of the lines
  // added since when nothing is waiting before them.
  void deliver_ready();
  // No more lines: every event is handed on before this returns.
  void finish();

 private:
  struct Block;

  void dispatch();
  void help();
  // Parses a block no one has claimed yet, here; false when there is none.
  bool parse_one_waiting();
  void deliver(bool wait);
  void hand_on(const Block& block);
  void stop_helpers();

  OnEvent on_event_;
  const unsigned max_helpers_;
  std::unique_ptr<Block> filling_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Block>> queued_;  // oldest first, until delivered
  bool closed_ = false;
  std::vector<std::jthread> helpers_;
};

}  // namespace host::tools::ripgrep_detail
