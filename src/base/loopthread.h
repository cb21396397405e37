// loopthread marks the threads that run a loop's callbacks, where nothing may wait: a wait there
// holds up every other callback of that loop, and when what it waits for needs that same loop
// (a full queue whose only reader shares it), it waits for good. Checked builds (every build but
// Release and MinSizeRel) end the process at such a wait, naming it, so that none can hide in a
// path the tests run.
#pragma once

namespace corvane {

// LoopTurn marks the calling thread as running loop callbacks while it lives. Nests.
class LoopTurn {
 public:
  LoopTurn();
  ~LoopTurn();
  LoopTurn(const LoopTurn&) = delete;
  LoopTurn& operator=(const LoopTurn&) = delete;

 private:
  bool was;
};

// OnLoopThread says whether the calling thread is running loop callbacks now.
bool OnLoopThread();

// MayWait is called before every wait that can block (a full queue's Send, a clock wait, a
// promise): on a loop thread in a checked build it prints what waited and aborts.
void MayWait(const char* what);

}  // namespace corvane
