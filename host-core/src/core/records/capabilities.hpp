/*
 * Describes MCP servers, skills and subagents as plain structs, each with a RecordTraits table
 * that ties JSON names to struct members. Data comes in through the three Input structs, where
 * nearly everything may be absent, and through parse_mcp_config, which turns a server file's text
 * into an McpConfig. It goes out as McpServer, UserSkill and UserSubagent, which add what the
 * inputs do not carry, such as timestamps. The structs hold no logic and tie no member to another,
 * so a rule such as which transport needs a command is left to the code that uses them.
 */
#pragma once
// MCP servers, skills and subagents: what the shell hands in, the server file, and the
// listed forms written back.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/enumerations.hpp"

namespace host::records {

using StringMap = std::map<std::string, std::string>;
using StringList = std::vector<std::string>;

// Everything but id may be absent, so a caller can tell what was left out from what was set to an
// empty value or to false.
struct McpServerInput {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> level;  // judged by the capability store, not here
  std::optional<std::string> projectPath;
  std::optional<std::string> description;
  std::optional<std::string> transport;
  std::optional<std::string> command;
  // Absent and empty differ: no args is nullopt, while [] is a list with no elements, and the two
  // compare unequal.
  std::optional<StringList> args;
  // A sorted map: variables given as B, A are held as A, B, so their order in the input does not
  // affect equality, unlike the order of args.
  std::optional<StringMap> env;
  std::optional<std::string> url;
  std::optional<StringMap> headers;
  // A plain optional has two states and could not tell leaving the timeout alone from removing it.
  Tristate<std::uint64_t> timeoutSeconds;  // absent keeps a stored timeout, null removes it
  std::optional<bool> enabled;
  std::optional<ActivationScope> scope;
  // The defaulted comparison takes in each member, so a new one counts at once, provided its type
  // has == too.
  friend bool operator==(const McpServerInput&, const McpServerInput&) = default;
};

template <>
struct RecordTraits<McpServerInput> {
  using R = McpServerInput;
  static constexpr std::string_view name = "McpServerInput";
  // The text is the name in JSON, the pointer is the member it fills. Renaming a member leaves the
  // JSON as it was; changing the text changes what the shell must send. A member without an entry
  // here is not carried at all.
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      optional("label", &R::label),
      optional("level", &R::level),
      optional("projectPath", &R::projectPath),
      optional("description", &R::description),
      optional("transport", &R::transport),
      optional("command", &R::command),
      optional("args", &R::args),
      optional("env", &R::env),
      optional("url", &R::url),
      optional("headers", &R::headers),
      optional("timeoutSeconds", &R::timeoutSeconds, may_end),
      optional("enabled", &R::enabled),
      optional("scope", &R::scope),
  };
};

// Even id and name may be absent here, unlike McpServerInput, which requires its id. Code that
// takes this in has to cope with a skill that names neither.
struct UserSkillInput {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> level;
  std::optional<std::string> projectPath;
  std::optional<std::string> description;
  // The skill's text travels inwards only: the listed UserSkill has no body and gives path and
  // sizeBytes instead.
  std::optional<std::string> body;
  std::optional<std::string> group;
  std::optional<bool> enabled;
  std::optional<ActivationScope> scope;
  std::optional<std::string> mode;
  std::optional<std::string> shape;
  std::optional<bool> backup;
  friend bool operator==(const UserSkillInput&, const UserSkillInput&) = default;
};

template <>
struct RecordTraits<UserSkillInput> {
  using R = UserSkillInput;
  static constexpr std::string_view name = "UserSkillInput";
  // The names match the members one to one, so a member added to the struct needs its own line
  // here as well.
  static inline const auto fields = std::tuple{
      optional("id", &R::id),
      optional("name", &R::name),
      optional("level", &R::level),
      optional("projectPath", &R::projectPath),
      optional("description", &R::description),
      optional("body", &R::body),
      optional("group", &R::group),
      optional("enabled", &R::enabled),
      optional("scope", &R::scope),
      optional("mode", &R::mode),
      optional("shape", &R::shape),
      optional("backup", &R::backup, may_end),
  };
};

// Has no level or projectPath, in contrast to the server and skill inputs, although the listed
// UserSubagent does carry a level.
struct UserSubagentInput {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> body;
  // An absent list and an empty one stay apart here; the listed UserSubagent holds a plain list,
  // where that difference is gone.
  std::optional<StringList> tools;
  std::optional<std::string> model;
  std::optional<StringList> fallbackModels;
  std::optional<std::string> thinkingLevel;
  // 32 bits, so at most 4294967295. UserSubagent uses the same type, and a value passes from one
  // to the other without narrowing.
  std::optional<std::uint32_t> maxTokens;
  std::optional<bool> enabled;
  std::optional<ActivationScope> scope;
  friend bool operator==(const UserSubagentInput&, const UserSubagentInput&) = default;
};

template <>
struct RecordTraits<UserSubagentInput> {
  using R = UserSubagentInput;
  static constexpr std::string_view name = "UserSubagentInput";
  static inline const auto fields = std::tuple{
      optional("id", &R::id),
      optional("name", &R::name),
      optional("description", &R::description),
      optional("body", &R::body),
      optional("tools", &R::tools),
      optional("model", &R::model),
      optional("fallbackModels", &R::fallbackModels),
      optional("thinkingLevel", &R::thinkingLevel),
      optional("maxTokens", &R::maxTokens),
      optional("enabled", &R::enabled),
      optional("scope", &R::scope),
  };
};

// One MCP server configuration file, read from its text.
struct McpConfig {
  std::string id;
  std::string label;
  std::optional<std::string> description;
  // Plain text, not an enumeration, and not tied to command or url: either, both or neither may be
  // set, so the code that starts the server has to check the combination.
  std::string transport;
  std::optional<std::string> command;
  // Unlike in McpServerInput these three collections are not optional: a file that leaves them out
  // gives empty ones through the defaults in the table below.
  StringList args;
  StringMap env;
  std::optional<std::string> url;
  StringMap headers;
  // A file describes the whole server, with no stored timeout to keep or remove, so two states are
  // enough here where McpServerInput needs three.
  std::optional<std::uint64_t> timeoutSeconds;
  friend bool operator==(const McpConfig&, const McpConfig&) = default;
};

template <>
struct RecordTraits<McpConfig> {
  using R = McpConfig;
  static constexpr std::string_view name = "McpConfig";
  // ["fs","Files"] reports 2, not the position of the missing transport.
  static constexpr bool length_counts_elements = true;
  // The order counts, since values may also come as an array and are then taken by position: id is
  // 0, label 1, description 2, transport 3. Moving or inserting an entry changes what such an
  // array means.
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("label", &R::label),
      optional("description", &R::description, may_end),
      required("transport", &R::transport),
      optional("command", &R::command, may_end),
      defaulted("args", &R::args, StringList{}),
      defaulted("env", &R::env, StringMap{}),
      optional("url", &R::url, may_end),
      defaulted("headers", &R::headers, StringMap{}),
      optional("timeoutSeconds", &R::timeoutSeconds, may_end),
  };
};

// Uses RecordTraits<McpConfig>, so that specialization must stay above this line. The parsed
// strings are the record's own and do not point into text.
inline FromValue<McpConfig> parse_mcp_config(std::string_view text) { return decode_text<McpConfig>(text); }

// A listed MCP server, as the shell and configuration sync receive it.
struct McpServer {
  std::string id;
  std::string label;
  std::optional<std::string> level;
  std::optional<std::string> projectPath;
  std::optional<std::string> path;
  std::optional<std::string> description;
  std::string transport;
  std::optional<std::string> command;
  StringList args;
  StringMap env;
  std::optional<std::string> url;
  StringMap headers;
  std::optional<std::uint64_t> timeoutSeconds;
  // Not part of McpConfig, like scope and the two timestamps: a server file's record alone does
  // not suffice to build a listed server.
  bool enabled = false;
  ActivationScope scope;
  std::string createdAt;
  std::string updatedAt;
  friend bool operator==(const McpServer&, const McpServer&) = default;
};

template <>
struct RecordTraits<McpServer> {
  using R = McpServer;
  static constexpr std::string_view name = "McpServer";
  // Empty args, env and headers equal the defaults given here and are left unwritten; reading such
  // a record back gives the same empty values. A default other than the struct's own empty value
  // would break that round trip.
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("label", &R::label),
      optional("level", &R::level),
      optional("projectPath", &R::projectPath),
      optional("path", &R::path),
      optional("description", &R::description),
      required("transport", &R::transport),
      optional("command", &R::command),
      unwritten_when_default(defaulted("args", &R::args, StringList{})),
      unwritten_when_default(defaulted("env", &R::env, StringMap{})),
      optional("url", &R::url),
      unwritten_when_default(defaulted("headers", &R::headers, StringMap{})),
      optional("timeoutSeconds", &R::timeoutSeconds),
      required("enabled", &R::enabled),
      required("scope", &R::scope),
      required("createdAt", &R::createdAt),
      required("updatedAt", &R::updatedAt),
  };
};

// Writes env and headers with their values as they stand in the struct; anything that should not
// go out has to be taken from server before this call.
inline Json serialize_mcp_server(const McpServer& server) { return encode(server); }

// A listed skill.
struct UserSkill {
  std::string id;
  std::string name;
  std::optional<std::string> level;
  std::optional<std::string> projectPath;
  std::optional<std::string> description;
  std::optional<std::string> group;
  // A skill built in code starts disabled until this is set, as McpServer does; UserSubagent
  // starts enabled.
  bool enabled = false;
  ActivationScope scope;
  std::string source;  // "imported" for skills found in the capability folders
  std::string path;
  // 64 bits wide, as file sizes may pass the 4 GiB that 32 bits can hold.
  std::uint64_t sizeBytes = 0;
  std::string createdAt;
  std::string updatedAt;
  friend bool operator==(const UserSkill&, const UserSkill&) = default;
};

template <>
struct RecordTraits<UserSkill> {
  using R = UserSkill;
  static constexpr std::string_view name = "UserSkill";
  // description and group may be missing from a listing, but source, path and sizeBytes are
  // required, so whoever builds a UserSkill must fill them in: the struct's own defaults are an
  // empty text and 0.
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("name", &R::name),
      optional("level", &R::level),
      optional("projectPath", &R::projectPath),
      optional("description", &R::description),
      optional("group", &R::group),
      required("enabled", &R::enabled),
      required("scope", &R::scope),
      required("source", &R::source),
      required("path", &R::path),
      required("sizeBytes", &R::sizeBytes),
      required("createdAt", &R::createdAt),
      required("updatedAt", &R::updatedAt),
  };
};

inline Json serialize_user_skill(const UserSkill& skill) { return encode(skill); }

// A listed subagent.
struct UserSubagent {
  std::string id;
  std::string name;
  std::optional<std::string> level;
  // Required here while UserSubagentInput may leave it out, so building the listed form needs some
  // text in its place, even an empty one.
  std::string description;
  bool enabled = true;
  ActivationScope scope;
  StringList tools;
  std::optional<std::string> model;
  StringList fallbackModels;
  std::optional<std::string> thinkingLevel;
  std::optional<std::uint32_t> maxTokens;
  std::string path;
  std::uint64_t sizeBytes = 0;
  std::string createdAt;
  std::string updatedAt;
  friend bool operator==(const UserSubagent&, const UserSubagent&) = default;
};

template <>
struct RecordTraits<UserSubagent> {
  using R = UserSubagent;
  static constexpr std::string_view name = "UserSubagent";
  // The two lists differ on purpose of their entries: tools is required and is written even when
  // empty, while an empty fallbackModels is left out. A reader of the JSON can therefore count on
  // tools being there, but not on fallbackModels.
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("name", &R::name),
      optional("level", &R::level),
      required("description", &R::description),
      required("enabled", &R::enabled),
      required("scope", &R::scope),
      required("tools", &R::tools),
      optional("model", &R::model),
      unwritten_when_default(defaulted("fallbackModels", &R::fallbackModels, StringList{})),
      optional("thinkingLevel", &R::thinkingLevel),
      optional("maxTokens", &R::maxTokens),
      required("path", &R::path),
      required("sizeBytes", &R::sizeBytes),
      required("createdAt", &R::createdAt),
      required("updatedAt", &R::updatedAt),
  };
};

}  // namespace host::records
