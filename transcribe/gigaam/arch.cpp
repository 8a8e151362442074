/*
 * Gathers the family's load, session and run functions into one constant record, built on first
 * use.
 */
#include "gigaam/arch.hpp"

#include "gigaam/model.hpp"

namespace transcribe::gigaam {

const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "gigaam", .load = &load, .session_init = &session_init, .run = &run,
                           .run_batch = &run_batch};
  return ops;
}

}  // namespace transcribe::gigaam
