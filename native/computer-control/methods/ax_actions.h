// Element tokens of the last observation turned back into live elements, refused when the
// tree has changed since it was observed.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "methods/context.h"
#include "protocol/ax_error.h"

namespace computer_control::methods {

struct ResolvedElement {
  std::shared_ptr<platform::AxElement> element;
  Json node;
  CaptureTarget target;
};

// Takes the snapshot of the application in front and makes it the last one; a failure when the
// application left an accessibility call unanswered (then there is no last snapshot).
std::expected<AxSnapshot *, protocol::AxError> takeAxSnapshot(Context &ctx, int32_t pid);

std::expected<ResolvedElement, protocol::AxError> currentAxElement(Context &ctx, const std::string &token);
std::expected<platform::Point, protocol::AxError> axElementCenter(Context &ctx, const std::string &token);
std::expected<ResolvedElement, protocol::AxError> performAxAction(Context &ctx, const std::string &token,
                                                                  const std::string &action,
                                                                  const std::optional<std::string> &value,
                                                                  std::optional<int64_t> amount);

Json elementJson(const Json &node);

}  // namespace computer_control::methods
