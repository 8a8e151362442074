#include "methods/protocol_doc.hpp"

#include <vector>

#include "rpc/serve.hpp"
#include "rpc/transport/budget.hpp"
#include "rpc/transport/errors.hpp"

namespace host::methods {
namespace {

using rpc::BudgetRule;
using rpc::FieldDoc;
using rpc::ParamsDoc;

std::string code_text(const rpc::RpcError& e) {
  std::string out = "`" + std::to_string(e.code);
  if (auto word = e.error_code(); !word.empty()) out += " " + word;
  return out + "`";
}
std::string code_text(ErrorCode code) { return code_text(rpc::to_rpc_error(Error(code, ""))); }
std::string code_text(const rpc::AnsweredCode& answered) { return code_text(rpc::answered_error(answered)); }

std::string presence_text(records::Presence p) {
  switch (p) {
    case records::Presence::required: return "required";
    case records::Presence::optional: return "optional";
    case records::Presence::defaulted: return "optional, with a default";
  }
  return "";
}

// Pipes would end a table cell.
std::string cell(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

void field_table(std::string& out, const std::vector<FieldDoc>& fields) {
  out += "\n| member | type | presence |\n|---|---|---|\n";
  for (const auto& f : fields)
    out += "| `" + f.name + "` | " + cell(f.type) + " | " + presence_text(f.presence) + " |\n";
}

std::string budget_text(BudgetRule rule) {
  switch (rule) {
    case BudgetRule::standard: return "standard (" + std::to_string(rpc::kDefaultBudgetMs) + " ms)";
    case BudgetRule::unlimited: return "none";
    case BudgetRule::tool_timeout:
      return "the tool call's `timeoutMs` + " + std::to_string(rpc::kToolBudgetSlackMs) + " ms; without one, " +
             std::to_string(rpc::kBashDefaultBudgetMs) + " ms for a shell tool and none for others";
  }
  return "";
}

template <typename C>
std::string codes_text(const std::vector<C>& codes) {
  std::string out;
  for (const C& c : codes) {
    if (!out.empty()) out += ", ";
    out += code_text(c);
  }
  return out;
}

void method_section(std::string& out, const rpc::MethodListing& m, rpc::RecordDocs& records) {
  const rpc::MethodEntry& e = *m.entry;
  out += "\n### `" + std::string(m.name) + (m.prefix ? "*" : "") + "`\n\n";
  if (m.prefix)
    out += "A route: every name that begins with `" + std::string(m.name) +
           "` and has no entry of its own (the bare prefix too) goes to one handler, which reads its params "
           "itself.\n\n";
  const ParamsDoc params = e.params_doc ? e.params_doc(records) : ParamsDoc{};
  switch (params.form) {
    case ParamsDoc::Form::none:
      out += "- Params: none read.\n";
      break;
    case ParamsDoc::Form::raw:
      out += "- Params: read by the handler itself.\n";
      break;
    case ParamsDoc::Form::record:
      out += "- Params: ";
      if (!params.record.empty()) out += "`" + params.record + "`, ";
      out += params.mode == rpc::ParamsMode::strict
                 ? "read strictly (a member of the wrong type is refused)"
                 : "read leniently (a member of the wrong type counts as absent)";
      out += params.fields.empty() ? ", no members.\n" : ":\n";
      if (!params.fields.empty()) {
        field_table(out, params.fields);
        out += "\n";
      }
      break;
  }
  // A record is named as code; a composed type ("array of `R`") already marks its records.
  const std::string result = e.result_doc ? e.result_doc(records) : std::string();
  if (e.result_doc)
    out += "- Result: " + (result.find('`') == std::string::npos ? "`" + result + "`" : result) + ".\n";
  else if (m.prefix)
    out += "- Result: what the named request of the family answers.\n";
  else
    out += "- Result: not named in the table.\n";
  out += "- Lock: ";
  out += e.rules.lock == rpc::Lock::taken ? "taken before the handler runs" : "not taken by the table";
  out += ". Budget: " + budget_text(e.rules.budget) + ".";
  if (e.rules.cheap) out += " Cheap: answered on the reading thread when the lock is free at once.";
  if (e.rules.quick_when_idle) out += " Quick when idle: tried on the reading thread first.";
  if (e.rules.after_market_seed)
    out += " Waits, without the lock, until start-up has written the market catalog.";
  out += "\n";

  std::vector<ErrorCode> table_codes = params.codes;
  if (e.rules.lock == rpc::Lock::taken || e.rules.budget != BudgetRule::unlimited)
    rpc::doc_detail::add_code(table_codes, ErrorCode::rpc_timeout);
  if (m.name != "app.handshake") {
    rpc::doc_detail::add_code(table_codes, ErrorCode::unauthorized);
    rpc::doc_detail::add_code(table_codes, ErrorCode::shutting_down);
  }
  out += "- Errors from the table's own steps: " + codes_text(table_codes) + ".\n";
  if (!e.handler_codes)
    out += "- Errors its handler answers: not listed.\n";
  else if (e.handler_codes->empty())
    out += "- Errors its handler answers: none of its own.\n";
  else
    out += "- Errors its handler answers: " + codes_text(*e.handler_codes) + ".\n";
}

}  // namespace

std::string render_protocol_doc(const rpc::MethodTable& table) {
  const auto listing = table.listing();
  std::size_t exact = 0;
  for (const auto& m : listing)
    if (!m.prefix) ++exact;

  std::string out;
  out += "# Protocol reference\n\n";
  out += "Generated from the host's method table (`host-core/src/methods`): do not edit by hand. The test\n"
         "`host_protocol_doc_test` fails when this file and the table differ; after changing the table, run\n"
         "`build/bin/host-protocol-doc > docs/protocol.md`.\n\n";
  out += "## Every request\n\n";
  out += "- JSON-RPC 2.0 over stdin and stdout, one JSON object a line each way. The first request must be\n"
         "  `app.handshake` with `{\"protocolVersion\":" + std::to_string(rpc::kProtocolVersion) + "}`.\n";
  out += "- Before the handshake every other method answers " + code_text(ErrorCode::unauthorized) +
         " \"handshake required\";\n  once the host shuts down, " + code_text(ErrorCode::shutting_down) +
         " \"host is shutting down\".\n";
  out += "- A name with no entry and no route answers " + code_text(ErrorCode::method_not_found) +
         " \"method not found: <name>\".\n";
  out += "- A line that is no JSON answers " + code_text(ErrorCode::parse_error) + "; a request while " +
         std::to_string(rpc::kRequestPermits) + " are running answers " + code_text(ErrorCode::overloaded) +
         ";\n  a request that runs past its budget answers " + code_text(ErrorCode::rpc_timeout) + ".\n";
  out += "- Params are decoded before the lock is asked for, and a failed decoding is the answer. \"Lock: taken\"\n"
         "  means the handler runs under the host state's lock; a method whose lock is not taken by the table\n"
         "  takes it itself for its own steps, if at all.\n";
  out += "- Each method lists the codes of the table's own steps: decoding its params, waiting for the lock or\n"
         "  running past its budget, and the handshake gate; then the codes its handler answers of its own.\n"
         "  Any method can answer `1000 INTERNAL` when storage or the system fails under it; a handler's list\n"
         "  names that code only where it is the answer to a case of its own.\n\n";
  out += "## Methods\n\n";
  out += std::to_string(exact) + " names and " + std::to_string(listing.size() - exact) +
         " routes (a name followed by `*`), in name order.\n";

  rpc::RecordDocs records;
  for (const auto& m : listing) method_section(out, m, records);

  out += "\n## Records\n\nThe records the methods above name, each once.\n";
  for (const auto& [name, record] : records.by_name) {
    out += "\n### `" + name + "`\n";
    if (record.fields.empty())
      out += "\nNo members.\n";
    else
      field_table(out, record.fields);
  }
  return out;
}

}  // namespace host::methods
