/*
 * Matches the language a user asked for, given as a code or an English name in any case, against
 * the codes a model lists. The request is lowercased, turned from a name into a code where the
 * table knows it, and then compared with the model's codes. The result is the model's own
 * spelling, or an error text that tells the user what is accepted.
 */
#include "cli/languages.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace transcribe::cli {
namespace {

// The views point at string literals, so they stay valid for the whole run. Names must be written
// in lower case, since they are compared with text already lowercased.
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

// The parameter is unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes outside ASCII.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The code a name stands for, or the text itself.
std::string code_for(const std::string& text) {
    // The whole name must match, so "haitian creole" is found and "creole" is not. Text that is no
    // name here passes through unchanged, which lets a code such as "de", or one missing from the
    // table, reach the comparison with the model's list.
    for (const Named& n : kNames)
        if (n.name == text) return std::string(n.code);
    return text;
}

}  // namespace

// With codes {"en", "de"}, asked "German" becomes "german", then "de", and returns "de". "auto"
// has no case of its own here: it matches just when codes lists it.
std::expected<std::string, std::string> pick_language(const std::string& asked, const std::vector<std::string>& codes) {
    const std::string wanted = code_for(lower(asked));
    // Both sides are lowercased for the comparison, but the code is returned as the model writes
    // it: "PT-br" finds a listed "pt-BR" and gives "pt-BR".
    for (const std::string& code : codes)
        if (lower(code) == wanted) return code;
    std::string accepted;
    // The separator goes before a code once there is text, so {"en", "de"} reads "en, de" with no
    // trailing comma.
    for (const std::string& code : codes) accepted += (accepted.empty() ? "" : ", ") + code;
    // A model that lists no codes ends here whatever was asked, and gets a message of its own, as
    // there is nothing to offer.
    if (accepted.empty())
        return std::unexpected("-l " + asked +
                               ": this model takes no language; it writes what it hears in the language spoken "
                               "(-l auto)");
    return std::unexpected("unsupported language '" + asked + "': this model takes auto or one of " + accepted);
}

}  // namespace transcribe::cli
