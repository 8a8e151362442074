#pragma once
// A gate threads wait at until it opens; each wait gives up once its stop token is requested.
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace host::base {

class Gate {
 public:
  // Open until closed: most gates guard work that never had to start.
  void close();
  void open();
  bool is_open() const;
  // True once the gate is open; false when `stop` was requested first.
  bool wait(std::stop_token stop);

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = true;
};

}  // namespace host::base
