#include <string>
#include <vector>

#include "startup/relay_process.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tessaline::runRelayProcess(args);
}
