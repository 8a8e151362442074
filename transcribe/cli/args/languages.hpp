// -l as the user wrote it, matched to the model's own language codes.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace transcribe::cli {

// The model's code for `asked`: a code in any case ("EN"), or a language's
// English name ("English", "german"). The error names the accepted codes.
std::expected<std::string, std::string> pick_language(const std::string& asked, const std::vector<std::string>& codes);

// What a model translates into and from, as its file lists them.
struct Translations {
    std::vector<std::string> targets;  // empty: English only
    std::vector<std::string> pairs;    // "from>into"; empty: any
    bool detects_language = true;      // whether it can do without -l
};

// The model's code for the language to translate into: `asked` as --to
// gave it, or "en" for --translate (`flag` names which, for the errors),
// from `source`, the -l code (empty when not given). The error names what
// the model translates into.
std::expected<std::string, std::string> pick_target(const std::string& flag, const std::string& asked,
                                                    const std::string& source, const Translations& model);

}  // namespace transcribe::cli
