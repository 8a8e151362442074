/*
 * Names the calling thread, cutting to 15 bytes because Linux rejects longer names outright.
 */
#include "core/base/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace host::base {

void name_this_thread(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace host::base
