/*
 * Builds message and compaction records from a few arguments, with fixed values elsewhere, and
 * gives the path of a session's transcript.
 */
#pragma once
#include <string>

#include "core/records/transcript.hpp"
#include "support/temp_dir.hpp"

namespace host::test {

inline records::MessageRecord msg(std::string id, std::string text, std::string role = "user") {
  records::MessageRecord r;
  r.id = std::move(id);
  r.role = std::move(role);
  r.blocks = records::Json::array({records::Json{{"type", "text"}, {"text", std::move(text)}}});
  // Constant, so a test can build an expected message again and compare it whole with the one read
  // back.
  r.createdAt = "2024-01-01T00:00:00.000Z";
  return r;
}

inline records::CompactionRecord compaction(std::string id, std::string through) {
  records::CompactionRecord c;
  c.id = std::move(id);
  c.summary = "summary";
  c.throughMessageId = std::move(through);
  c.tokensBefore = 10;
  c.createdAt = "2024-01-01T00:00:00.000Z";
  return c;
}

inline std::string transcript_path(const TempDir& dir, const std::string& id) {
  // Tests append raw bytes here, so this must be the file the transcript writer uses.
  return dir.path() + "/sessions/" + id + ".jsonl";
}

}  // namespace host::test
