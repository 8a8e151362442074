#include "core/base/gate.hpp"

namespace host::base {

void Gate::close() {
  std::lock_guard lk(mu_);
  open_ = false;
}

void Gate::open() {
  {
    std::lock_guard lk(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

bool Gate::is_open() const {
  std::lock_guard lk(mu_);
  return open_;
}

bool Gate::wait(std::stop_token stop) {
  std::unique_lock lk(mu_);
  return cv_.wait(lk, stop, [this] { return open_; });
}

}  // namespace host::base
