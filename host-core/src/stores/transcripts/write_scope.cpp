#include "stores/transcripts/write_scope.hpp"

#include <exception>

namespace host::transcripts {
namespace {
thread_local RequestTranscriptScope* t_scope = nullptr;
}

RequestTranscriptScope* current_transcript_scope() { return t_scope; }

TranscriptScopeBinding::TranscriptScopeBinding(RequestTranscriptScope& scope) : previous_(t_scope) { t_scope = &scope; }
TranscriptScopeBinding::~TranscriptScopeBinding() { t_scope = previous_; }

// Writes run in staging order; the first failure drops the rest (each write's own gate
// keeps a later request's newer checkpoint from being replaced by an older one).
Status commit_transcript_writes(std::vector<StagedWrite> writes) {
  for (auto& write : writes) {
    Status st;
    try {
      st = write();
    } catch (const std::exception& e) {
      st = fail(std::string("transcript commit did not run: ") + e.what());
    }
    if (!st) return st;
  }
  return {};
}

}  // namespace host::transcripts
