#include "base/loopthread.h"

#include <cstdio>
#include <cstdlib>

namespace corvane {

namespace {

thread_local bool inTurn = false;

}  // namespace

LoopTurn::LoopTurn() : was(inTurn) { inTurn = true; }

LoopTurn::~LoopTurn() { inTurn = was; }

bool OnLoopThread() { return inTurn; }

void MayWait([[maybe_unused]] const char* what) {
#ifdef CORVANE_LOOP_CHECKS
  if (!inTurn) return;
  std::fprintf(stderr, "corvane: %s would wait on a loop thread\n", what);
  std::fflush(stderr);
  std::abort();
#endif
}

}  // namespace corvane
