// yorl-work-host-core: the agent's local back end, driven over stdin/stdout.
#include <iostream>
#include <string>

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
