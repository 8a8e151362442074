/*
 * Turns a language as typed, a code in any case or an English name, into the spelling the model
 * itself uses. Both public functions lower the text, swap a known name for its code through
 * kNames, and compare that with the model's codes, ignoring case. pick_target then weighs the
 * model's "from>into" pairs, where the language spoken may rule a target out. Nothing is kept
 * between calls, and a refusal comes back as text naming what was asked for.
 */
#include "cli/args/languages.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace transcribe::cli {
namespace {

struct Named {
    std::string_view code, name;
};

// The English names Whisper's languages go by.
constexpr Named kNames[] = {
    {"en", "english"},     {"zh", "chinese"},     {"de", "german"},        {"es", "spanish"},     {"ru", "russian"},
    {"ko", "korean"},      {"fr", "french"},      {"ja", "japanese"},      {"pt", "portuguese"},  {"tr", "turkish"},
    {"pl", "polish"},      {"ca", "catalan"},     {"nl", "dutch"},         {"ar", "arabic"},      {"sv", "swedish"},
    {"it", "italian"},     {"id", "indonesian"},  {"hi", "hindi"},         {"fi", "finnish"},     {"vi", "vietnamese"},
    {"he", "hebrew"},      {"uk", "ukrainian"},   {"el", "greek"},         {"ms", "malay"},       {"cs", "czech"},
    {"ro", "romanian"},    {"da", "danish"},      {"hu", "hungarian"},     {"ta", "tamil"},       {"no", "norwegian"},
    {"th", "thai"},        {"ur", "urdu"},        {"hr", "croatian"},      {"bg", "bulgarian"},   {"lt", "lithuanian"},
    {"la", "latin"},       {"mi", "maori"},       {"ml", "malayalam"},     {"cy", "welsh"},       {"sk", "slovak"},
    {"te", "telugu"},      {"fa", "persian"},     {"lv", "latvian"},       {"bn", "bengali"},     {"sr", "serbian"},
    {"az", "azerbaijani"}, {"sl", "slovenian"},   {"kn", "kannada"},       {"et", "estonian"},    {"mk", "macedonian"},
    {"br", "breton"},      {"eu", "basque"},      {"is", "icelandic"},     {"hy", "armenian"},    {"ne", "nepali"},
    {"mn", "mongolian"},   {"bs", "bosnian"},     {"kk", "kazakh"},        {"sq", "albanian"},    {"sw", "swahili"},
    {"gl", "galician"},    {"mr", "marathi"},     {"pa", "punjabi"},       {"si", "sinhala"},     {"km", "khmer"},
    {"sn", "shona"},       {"yo", "yoruba"},      {"so", "somali"},        {"af", "afrikaans"},   {"oc", "occitan"},
    {"ka", "georgian"},    {"be", "belarusian"},  {"tg", "tajik"},         {"sd", "sindhi"},      {"gu", "gujarati"},
    {"am", "amharic"},     {"yi", "yiddish"},     {"lo", "lao"},           {"uz", "uzbek"},       {"fo", "faroese"},
    {"ht", "haitian creole"}, {"ps", "pashto"},   {"tk", "turkmen"},       {"nn", "nynorsk"},     {"mt", "maltese"},
    {"sa", "sanskrit"},    {"lb", "luxembourgish"}, {"my", "myanmar"},     {"bo", "tibetan"},     {"tl", "tagalog"},
    {"mg", "malagasy"},    {"as", "assamese"},    {"tt", "tatar"},         {"haw", "hawaiian"},   {"ln", "lingala"},
    {"ha", "hausa"},       {"ba", "bashkir"},     {"jw", "javanese"},      {"su", "sundanese"},   {"yue", "cantonese"},
};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold in UTF-8 text.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The code a name stands for, or the text itself.
std::string code_for(const std::string& text) {
    // The match is exact, so the text must already be lowered: "german" gives "de". A code, or a
    // word not in the table, passes through unchanged and is left for the caller's own list to
    // accept or refuse.
    for (const Named& n : kNames)
        if (n.name == text) return std::string(n.code);
    return text;
}

std::string listed(const std::vector<std::string>& codes) {
    std::string out;
    for (const std::string& code : codes) out += (out.empty() ? "" : ", ") + code;
    return out;
}

}  // namespace

std::expected<std::string, std::string> pick_language(const std::string& asked, const std::vector<std::string>& codes) {
    const std::string wanted = code_for(lower(asked));
    // Returns the model's spelling, not the user's: "German" becomes "de", and a model that lists
    // "DE" gets "DE" back.
    for (const std::string& code : codes)
        if (lower(code) == wanted) return code;
    const std::string accepted = listed(codes);
    if (accepted.empty())
        return std::unexpected("-l " + asked +
                               ": this model takes no language; it writes what it hears in the language spoken "
                               "(-l auto)");
    return std::unexpected("unsupported language '" + asked + "': this model takes auto or one of " + accepted);
}

std::expected<std::string, std::string> pick_target(const std::string& flag, const std::string& asked,
                                                    const std::string& source, const Translations& model) {
    const std::string wanted = code_for(lower(asked));
    const std::string said = flag == "--to" ? "--to " + asked : flag;
    // With no targets listed, pairs and source are not looked at: "en" and "English" pass,
    // anything else is refused.
    if (model.targets.empty()) {
        if (wanted != "en") return std::unexpected(said + ": this model translates only into English (--translate)");
        return std::string("en");
    }
    std::string code;
    for (const std::string& t : model.targets)
        if (lower(t) == wanted) code = t;
    // The hint to use --to is added only for the other flag, whose user has not yet named a
    // target.
    if (code.empty())
        return std::unexpected(said + ": this model translates into one of " + listed(model.targets) +
                               (flag == "--to" ? "" : "; give one with --to"));
    if (model.pairs.empty()) return code;
    std::vector<std::string> into, from;
    for (const std::string& pair : model.pairs) {
        // "en>de" splits into a = "en" and b = "de"; an entry without '>' is skipped.
        const size_t gt = pair.find('>');
        if (gt == std::string::npos) continue;
        const std::string a = pair.substr(0, gt), b = pair.substr(gt + 1);
        // from gathers the sources that reach the target, for the error when no source is given;
        // into gathers what the source reaches. The source is only lowered, not looked up by name,
        // so it must be a code.
        if (lower(b) == lower(code)) from.push_back(a);
        if (!source.empty() && lower(a) == lower(source)) into.push_back(b);
    }
    if (source.empty()) {
        // A model that detects the language gets the target without a pair check, since the source
        // is not known yet.
        if (model.detects_language) return code;
        return std::unexpected(said + ": this model cannot tell the language spoken; give it with -l (it translates into " +
                               code + (from.empty() ? " from none" : " from " + listed(from)) + ")");
    }
    for (const std::string& b : into)
        if (lower(b) == lower(code)) return code;
    // An empty into means no pair starts from the source. Otherwise only this pairing is lacking:
    // with "de>en" alone, source "de" and target "fr", the error offers "en".
    if (into.empty()) return std::unexpected(said + ": this model does not translate from " + source);
    return std::unexpected(said + ": this model does not translate " + source + " into " + code + "; from " + source +
                           " it translates into " + listed(into));
}

}  // namespace transcribe::cli
