// One element of another application's accessibility tree, read attribute by attribute.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace computer_control::platform {

struct AxValue {
  enum class Kind { none, text, number } kind = Kind::none;
  std::string text;  // the text, or the number's decimal form
};

// Error numbers of refused accessibility calls.
inline constexpr long kAxErrorFailure = -25200;
inline constexpr long kAxErrorCannotComplete = -25204;
inline constexpr long kAxErrorAttributeUnsupported = -25205;
inline constexpr long kAxErrorActionUnsupported = -25206;

class AxElement {
 public:
  virtual ~AxElement() = default;
  // Each reader gives nothing (or an empty list) when the element does not answer.
  virtual std::optional<std::string> role() = 0;
  virtual std::optional<std::string> subrole() = 0;
  virtual std::optional<std::string> title() = 0;
  virtual std::optional<std::string> description() = 0;
  virtual std::optional<std::string> identifier() = 0;
  virtual AxValue value() = 0;
  virtual std::optional<bool> enabled() = 0;
  // Top-left corner and size, in root-window coordinates.
  virtual std::optional<std::pair<double, double>> position() = 0;
  virtual std::optional<std::pair<double, double>> size() = 0;
  virtual std::vector<std::string> actionNames() = 0;
  virtual std::vector<std::shared_ptr<AxElement>> children() = 0;

  // 0 when done, else an accessibility error number.
  virtual long performAction(const std::string &name) = 0;
  virtual long setFocused() = 0;
  virtual long setValue(const std::string &value) = 0;
};

}  // namespace computer_control::platform

namespace computer_control::platform {

// An element that answers nothing: the root of an application that offers no accessibility.
class SilentAxElement final : public AxElement {
 public:
  std::optional<std::string> role() override { return std::nullopt; }
  std::optional<std::string> subrole() override { return std::nullopt; }
  std::optional<std::string> title() override { return std::nullopt; }
  std::optional<std::string> description() override { return std::nullopt; }
  std::optional<std::string> identifier() override { return std::nullopt; }
  AxValue value() override { return {}; }
  std::optional<bool> enabled() override { return std::nullopt; }
  std::optional<std::pair<double, double>> position() override { return std::nullopt; }
  std::optional<std::pair<double, double>> size() override { return std::nullopt; }
  std::vector<std::string> actionNames() override { return {}; }
  std::vector<std::shared_ptr<AxElement>> children() override { return {}; }
  long performAction(const std::string &) override { return kAxErrorCannotComplete; }
  long setFocused() override { return kAxErrorCannotComplete; }
  long setValue(const std::string &) override { return kAxErrorCannotComplete; }
};

}  // namespace computer_control::platform
