// computer-control: one JSON request a line on standard input, one answer line for each
// request it accepts, handled strictly in order until the input ends.
#include <csignal>
#include <iostream>
#include <string>

#include "atspi/atspi_provider.h"
#include "methods/handlers.h"
#include "protocol/output.h"
#include "protocol/request.h"
#include "x11/x11_platform.h"

namespace cc = computer_control;

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGCHLD, SIG_IGN);  // launched applications are nobody's to wait for
  std::ios::sync_with_stdio(false);

  std::unique_ptr<cc::platform::AxProvider> accessibility = cc::atspi::makeAtspiProvider();
  cc::x11::X11Platform platform(accessibility.get());
  cc::protocol::Output out(cc::protocol::stdoutSink());
  cc::methods::Context ctx(platform, out);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::optional<cc::protocol::Request> request = cc::protocol::parseRequest(line))
      cc::methods::dispatch(ctx, *request);
  }
  return 0;
}
