// Accessibility trees from AT-SPI over the session's D-Bus; none without a bus address.
#pragma once

#include <memory>

#include "platform/ax_provider.h"

namespace computer_control::atspi {

// Nothing when DBUS_SESSION_BUS_ADDRESS is unset: no bus is ever launched for us.
std::unique_ptr<platform::AxProvider> makeAtspiProvider();

}  // namespace computer_control::atspi
