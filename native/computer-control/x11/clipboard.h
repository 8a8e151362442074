// The CLIPBOARD selection owned on a connection and thread of its own, so that pasting can
// lend it a text and then serve again everything it held before.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

typedef struct _XDisplay Display;

namespace computer_control::x11 {

class Connection;

class Clipboard {
 public:
  explicit Clipboard(const std::string &displayName);
  ~Clipboard();

  // Owns CLIPBOARD with the text, runs paste (which posts the paste keys), waits 250 ms while
  // serving, then serves what the clipboard held before, or lets it go when it held nothing.
  void pasteWith(const std::string &text, const std::function<void()> &paste);

 private:
  // A representation: its type, item format (8, 16 or 32) and the items as stored by Xlib.
  struct Data {
    unsigned long type = 0;
    int format = 8;
    std::string bytes;
  };
  using Targets = std::map<unsigned long, Data>;

  void run();
  // Answers a request for the clipboard, or forgets the data once another client owns it.
  void serve(void *event);
  Targets readCurrent();
  std::optional<Data> convert(unsigned long target);
  std::optional<Data> takeProperty(unsigned long property);
  template <typename Until>
  bool await(Until until);

  std::unique_ptr<Connection> connection_;
  ::Display *display_ = nullptr;
  unsigned long window_ = 0;
  int wake_[2] = {-1, -1};
  std::recursive_mutex lock_;  // one user of the connection at a time
  Targets served_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace computer_control::x11
