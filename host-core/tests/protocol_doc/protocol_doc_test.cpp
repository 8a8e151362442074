// docs/protocol.md is the method table rendered: a method added, renamed or changed in the
// table without the document following fails here.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "methods/methods.hpp"
#include "methods/protocol_doc.hpp"

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ProtocolDoc, MatchesTheMethodTable) {
  const auto table = host::methods::build_method_table();
  ASSERT_TRUE(table.status());
  const std::string rendered = host::methods::render_protocol_doc(table);
  const std::string stored = read_file(YORL_PROTOCOL_DOC);
  if (rendered == stored) return;
  // The first line that differs, so the failure says where.
  std::istringstream a(rendered), b(stored);
  std::string la, lb;
  int line = 0;
  while (true) {
    ++line;
    const bool more_a = static_cast<bool>(std::getline(a, la));
    const bool more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) break;
    if (!more_a || !more_b || la != lb) break;
  }
  FAIL() << YORL_PROTOCOL_DOC << " differs from the method table at line " << line << ":\n  table:    " << la
         << "\n  document: " << lb << "\nRegenerate it with build/bin/host-protocol-doc > docs/protocol.md";
}

TEST(ProtocolDoc, ListsEveryRegisteredName) {
  const auto table = host::methods::build_method_table();
  const std::string rendered = host::methods::render_protocol_doc(table);
  for (const auto& m : table.listing()) {
    const std::string heading = "\n### `" + std::string(m.name) + (m.prefix ? "*" : "") + "`\n";
    EXPECT_NE(rendered.find(heading), std::string::npos) << m.name;
  }
}

// Every method names the record it answers and the codes its handler answers; a route's
// requests answer their own records, but the route still lists its codes.
TEST(ProtocolDoc, EveryEntryNamesItsResultRecordAndItsHandlersCodes) {
  const auto table = host::methods::build_method_table();
  for (const auto& m : table.listing()) {
    if (!m.prefix) {
      EXPECT_NE(m.entry->result_doc, nullptr) << m.name << " names no result record";
    }
    EXPECT_TRUE(m.entry->handler_codes.has_value()) << m.name << " lists no handler codes";
  }
}

}  // namespace
