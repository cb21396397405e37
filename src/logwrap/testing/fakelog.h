// FakeLog is the log's fake for the tests of the modules that log through LogProvider: it
// renders every message at once and keeps "LEVEL text" lines. Safe to share, like the log.
#pragma once

#include <string>
#include <vector>

#include "logwrap/level.h"
#include "logwrap/logprovider.h"
#include "testkit/recorder.h"

namespace corvane::testkit {

class FakeLog : public logwrap::LogProvider, public recorder<std::string> {
 public:
  void CloseLog() override { closed = true; }
  // Lines returns the recorded lines that contain part.
  std::vector<std::string> Lines(const std::string& part = "") const {
    std::vector<std::string> out;
    for (auto& l : All())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  bool closed = false;

 private:
  void queueMsg(logwrap::logMsg msg) override {
    auto n = static_cast<int>(msg.level);
    std::string level = msg.level >= logwrap::Level::Debug && msg.level <= logwrap::Level::Warning
                            ? std::string(logwrap::LevelNames[n])
                            : std::to_string(n);
    add(level + " " + msg.Text());
  }
};

}  // namespace corvane::testkit
