/*
 * Keeps a per-thread pointer to the request's transcript scope, which nested bindings set and
 * restore, and runs staged writes in order, carrying on after one fails.
 */
#include "rpc/transcript_scope.hpp"

#include <exception>

namespace host::rpc {
namespace {
thread_local RequestTranscriptScope* t_scope = nullptr;
}

RequestTranscriptScope* current_transcript_scope() { return t_scope; }

TranscriptScopeBinding::TranscriptScopeBinding(RequestTranscriptScope& scope) : previous_(t_scope) { t_scope = &scope; }
TranscriptScopeBinding::~TranscriptScopeBinding() { t_scope = previous_; }

Status commit_transcript_writes(std::vector<StagedWrite> writes) {
  Status first;
  for (auto& write : writes) {
    Status st;
    try {
      st = write();
    } catch (const std::exception& e) {
      st = fail(std::string("transcript commit did not run: ") + e.what());
    }
    // Later failures are dropped: if writes two and three fail, the second's error is returned.
    if (!st && first) first = std::move(st);
  }
  return first;
}

}  // namespace host::rpc
