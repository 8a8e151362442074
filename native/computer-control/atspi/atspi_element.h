// One AT-SPI accessible as an accessibility element with the roles and errors the shell knows.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ax_element.h"

typedef struct _AtspiAccessible AtspiAccessible;
typedef struct _GError GError;

namespace computer_control::atspi {

// libatspi is not thread-safe: every call into it holds this lock.
std::recursive_mutex &atspiLock();

// A call that an application did not answer within the time limit is recorded here; while it
// is set, elements make no further call and answer nothing.
std::atomic<bool> &callUnanswered();
// Frees a call's error, recording it when the application did not answer in time.
void dropError(GError *error);

// "AX" names for AT-SPI roles: frame and dialog are windows, push buttons buttons, text and
// password text fields, labels static texts, the rest "AX" and the role in camel case.
std::string axRoleName(int role, const std::string &atspiRoleName);

class AtspiElement final : public platform::AxElement {
 public:
  explicit AtspiElement(AtspiAccessible *accessible);  // takes a reference of its own
  ~AtspiElement() override;

  std::optional<std::string> role() override;
  std::optional<std::string> subrole() override;
  std::optional<std::string> title() override;
  std::optional<std::string> description() override;
  std::optional<std::string> identifier() override;
  platform::AxValue value() override;
  std::optional<bool> enabled() override;
  std::optional<std::pair<double, double>> position() override;
  std::optional<std::pair<double, double>> size() override;
  std::vector<std::string> actionNames() override;
  std::vector<std::shared_ptr<platform::AxElement>> children() override;
  long performAction(const std::string &name) override;
  long setFocused() override;
  long setValue(const std::string &value) override;

 private:
  AtspiAccessible *accessible_;
};

}  // namespace computer_control::atspi
