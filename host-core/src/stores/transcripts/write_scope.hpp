#pragma once
// Transcript writes staged while a request's handler runs; they are committed once,
// after the handler has returned or its budget ran out, so an answer never promises
// a write that a later step could lose.
#include <functional>
#include <vector>

#include "core/error/error.hpp"

namespace host::transcripts {

using StagedWrite = std::function<Status()>;

class RequestTranscriptScope {
 public:
  void stage(StagedWrite write) { staged_.push_back(std::move(write)); }
  std::vector<StagedWrite> take() { return std::exchange(staged_, {}); }

 private:
  std::vector<StagedWrite> staged_;
};

// The scope of the request running on this thread, or null outside any request.
RequestTranscriptScope* current_transcript_scope();

// Binds a scope to the current thread for its lifetime.
class TranscriptScopeBinding {
 public:
  explicit TranscriptScopeBinding(RequestTranscriptScope& scope);
  ~TranscriptScopeBinding();
  TranscriptScopeBinding(const TranscriptScopeBinding&) = delete;
  TranscriptScopeBinding& operator=(const TranscriptScopeBinding&) = delete;

 private:
  RequestTranscriptScope* previous_;
};

// Performs every staged write in order; the first failure is the result, but later
// writes still run so nothing else staged is lost.
Status commit_transcript_writes(std::vector<StagedWrite> writes);

}  // namespace host::transcripts
