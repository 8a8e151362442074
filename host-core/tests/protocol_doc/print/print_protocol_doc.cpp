// Writes the protocol reference rendered from the method table to stdout.
#include <cstdio>

#include "methods/methods.hpp"
#include "methods/protocol_doc.hpp"

int main() {
  const auto text = host::methods::render_protocol_doc(host::methods::build_method_table());
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
