// delayproxy: a TCP proxy for loopback that delays each direction (see options.cc's Usage).
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "options.h"
#include "proxy.h"

int main(int argc, char** argv) {
  using namespace corvane::delayproxy;
  auto parsed = ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.help) {
    std::fputs(Usage, stdout);
    return 0;
  }
  if (!parsed.options) {
    std::fprintf(stderr, "delayproxy: %s\n%s", parsed.error.c_str(), Usage);
    return 2;
  }
  return Run(*parsed.options, std::cout);
}
