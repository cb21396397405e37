#include "logwrap/logwrap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "testkit/testkit.h"

namespace corvane::logwrap {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Bounds the waits that are expected to succeed, so a passing run does not spend it. The death
// test also sleeps this long, so it must stay well above the 1s rotation period used there.
constexpr auto deadline = 10s;

// Gate holds the writer inside a hook until the test opens it or CloseLog gives the finish order.
class Gate {
 public:
  // Tells WaitHeld that the writer has arrived, then blocks until open is set or finish is
  // requested. Neither flag is ever reset, so a gate works once: after Open, a later Hold passes
  // straight through. With a default stop_token no stop can arrive, and Open is the one way out.
  void Hold(std::stop_token finish) {
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    cv.wait(lock, finish, [&] { return open; });
  }
  // False means the writer did not reach the hook in time. Because held stays set, it does not
  // matter whether the writer arrives before or after this call.
  bool WaitHeld() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, deadline, [&] { return held; });
  }
  void Open() {
    std::scoped_lock lock(mu);
    open = true;
    cv.notify_all();
  }

 private:
  std::mutex mu;  // guards held, open
  // The _any variant is needed for the wait that takes a stop_token. It serves both directions,
  // test to writer and writer to test, so each wait checks its own flag.
  std::condition_variable_any cv;
  bool held = false, open = false;
};

// holdFirst is a taken hook that holds the writer on the first message only.
WriterHooks holdFirstMessage(Gate& gate) {
  // The flag lives in the closure, which runs on the writer thread alone, so it needs no lock. The
  // hook runs once the message has left the queue but before its line is written: a held message
  // takes up no queue space and is not in the file yet.
  return {[&gate, first = true](const logMsg&, std::stop_token finish) mutable {
            if (std::exchange(first, false)) gate.Hold(finish);
          },
          {}};
}

// A file that cannot be opened gives no lines, the same as an empty one. getline drops the
// newline, so a missing final newline does not show here.
std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// texts strips the time stamp off every line, checking that it is one.
std::vector<std::string> texts(const std::string& path) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");
  std::vector<std::string> out;
  for (const auto& l : readLines(path)) {
    EXPECT_TRUE(std::regex_search(l, stamp)) << l;
    // The stamp takes 27 characters: 10 for the date, a blank, 8 for the time, a dot, 6 digits and
    // a blank. A shorter line is kept whole, because substr would throw past its end; the check
    // above has already reported it.
    out.push_back(l.size() >= 27 ? l.substr(27) : l);
  }
  return out;
}

// Pruning goes by modification time, so this makes a file look old without waiting. Cutting to
// whole seconds can only make it older, by less than a second. A failed ASSERT here leaves this
// helper, not the calling test.
void setAge(const std::string& path, seconds age) {
  auto when = system_clock::now() - age;
  auto s = floor<seconds>(when);
  timespec ts{s.time_since_epoch().count(), 0};
  timespec times[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets tests address names by index.
  std::sort(names.begin(), names.end());
  return names;
}

// A match needs the whole text in the same case, so a lower-case name and one with a leading blank
// both fail. The error repeats the text as given; for an empty text it ends after the colon and
// blank.
TEST(GetLogLevelValue, NamesAreExact) {
  struct {
    const char* text;
    int want;  // -1: error
  } cases[] = {{"DEBUG", 0},  {"INFO", 1},   {"WARNING", 2}, {"info", -1},
               {" INFO", -1}, {"ERROR", -1}, {"", -1}};
  for (const auto& c : cases) {
    auto got = GetLogLevelValue(c.text);
    if (c.want >= 0) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, static_cast<Level>(c.want));
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), std::string("failed to match error string value: ") + c.text);
    }
  }
}

// A message keeps its values inside itself when they fit and on the heap otherwise; either way
// its text must survive moves (the queue and the writer's batch move every message) and the
// caller's values going away.
TEST(LogMsg, TextSurvivesMovesAndTheCallersValues) {
  const std::string longText(300, 'x');
  std::vector<std::pair<logMsg, std::string>> cases;
  {
    std::string id = "3f2b8c1e-9d4a-4b7e-8f10-2a6c5d9e7b31";
    char buffer[16] = "buffer";
    std::string_view view = id;
    // Even without values the text goes through the formatter, which turns the doubled braces into
    // single ones.
    cases.emplace_back(logMsg(Level::Info, "no values {{}}"), "no values {}");
    cases.emplace_back(logMsg(Level::Info, "{} injected {} {}", id, "broker-07", 1700000000L),
                       id + " injected broker-07 1700000000");
    // The cast passes buffer as a plain pointer instead of an array, so the message must copy the
    // characters it points to. The width in the middle field pads 7 with three blanks.
    cases.emplace_back(
        logMsg(Level::Info, "[{}] [{:>4}] [{}]", std::string(), 7, static_cast<char*>(buffer)),
        "[] [   7] [buffer]");
    cases.emplace_back(logMsg(Level::Warning, "{} - {} - {:.1f}", view, longText, 2.5),
                       id + " - " + longText + " - 2.5");
    // The Error is a temporary that dies with this statement, so the message has to own its copy.
    cases.emplace_back(logMsg(Level::Warning, "error: {}", Error("connection refused")),
                       "error: connection refused");
    // view refers to id's characters and one message was given a pointer to buffer. Overwriting
    // both and then leaving the scope means a message that kept a reference instead of a copy
    // would give the wrong text below. The expected strings were built before this point.
    id.assign(40, '?');
    std::strcpy(buffer, "changed");
  }
  // Growing the vector moves every message again.
  std::vector<logMsg> moved;
  for (auto& c : cases) {
    moved.push_back(std::move(c.first));
    // Reading c.first after the move is deliberate. Its partner c.second was not moved and still
    // serves as the expected text below.
    EXPECT_EQ(c.first.Text(), "") << "a moved-from message is empty";
  }
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(moved[i].Text(), cases[i].second);
  // Move assignment onto a message that already holds a value: the old text must be gone, and the
  // result must be that of cases[1].
  logMsg assigned(Level::Debug, "overwritten {}", longText);
  assigned = std::move(moved[1]);
  EXPECT_EQ(assigned.Text(), cases[1].second);
}

// The time is floored to microseconds, so 1us + 999ns prints as 000001, not 000002. A newline is
// added only when the text does not end in one: \"ends\\n\" gets none, \"two\\n\\n\" keeps its
// two, and an empty text still gets one after the level's blank.
TEST(FormatLogLine, StampInUTCWithMicrosecondsCut) {
  auto march1 = sys_days{2024y / March / 1};
  struct {
    SysTime t;
    const char* level;
    const char* text;
    const char* want;
  } cases[] = {
      {march1 + 12h + 5s + 250ms, "INFO", "hello", "2024/03/01 12:00:05.250000 INFO hello\n"},
      // Rounding would carry into the next year.
      {sys_days{2023y / December / 31} + 23h + 59min + 59s + 999999999ns, "DEBUG", "x",
       "2023/12/31 23:59:59.999999 DEBUG x\n"},
      {march1 + 1us + 999ns, "WARNING", "ends\n", "2024/03/01 00:00:00.000001 WARNING ends\n"},
      {march1, "INFO", "two\n\n", "2024/03/01 00:00:00.000000 INFO two\n\n"},
      {march1, "INFO", "", "2024/03/01 00:00:00.000000 INFO \n"},
      {sys_days{2025y / January / 2} + 3h + 4min + 5s + 6us, "INFO", "y",
       "2025/01/02 03:04:05.000006 INFO y\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLogLine(c.t, c.level, c.text), c.want);
}

// Worked through the code for a 24h period: at 10:00 the nearest boundary is 10h back, and -10h +
// 24h gives 14h. At 14:00 it is 10h ahead, and 10h + 24h = 34h is more than a period, so one
// period comes off and 10h is left.
TEST(RotationDelay, FirstBoundaryStrictlyAfterConstruction) {
  auto march1 = sys_days{2024y / March / 1};  // a Friday
  struct {
    SysTime now;
    nanoseconds period, want;
  } cases[] = {
      {march1 + 10h, 24h, 14h},
      {march1 + 14h, 24h, 10h},
      {march1, 24h, 24h},  // on a boundary: one full period
      {march1 + 12h, 24h, 12h},
      {march1 + 24h - 1ns, 24h, 1ns},
      {march1 + 59min + 30s, 1h, 30s},
      // 7h does not divide a day: 1970-01-01 00:00 is 2h past a boundary, 2024-03-01 00:00 is 5h.
      {march1, 7h, 2h},
      {march1 + 2h, 7h, 7h},
      // 168h: 0001-01-01 was a Monday, so weeks start on Mondays at 00:00 UTC.
      {sys_days{2024y / March / 6} + 15h, 168h, 105h},
      {sys_days{2024y / March / 4}, 168h, 168h},
  };
  // The label gives now as its distance from March 1, the way the table writes most rows, so a
  // failing row is easy to find.
  for (const auto& c : cases)
    EXPECT_EQ(FirstRotationDelay(c.now, c.period), c.want)
        << FormatDuration(c.now - march1) << " " << FormatDuration(c.period);
}

// Unlike the first delay, the extra period is not taken off again. At 13:00 with 24h the nearest
// boundary is 11h ahead, so the wait is 11h + 24h = 35h. For 7h, March 1 is 5h past a boundary, so
// 05:30 is 3h30min past the next one, exactly halfway: 3h30min + 7h = 10h30min. One second earlier
// the nearest boundary is behind, and the wait is 3h30min + 1s.
TEST(RotationDelay, AfterRotationGoesPastTheNearestBoundary) {
  auto march1 = sys_days{2024y / March / 1};
  struct {
    SysTime now;
    nanoseconds period, want;
  } cases[] = {
      {march1, 24h, 24h},
      {march1 + 500ms, 24h, 24h - 500ms},
      {march1 + 11h + 59min + 59s, 24h, 12h + 1s},
      {march1 + 12h, 24h, 36h},  // halfway: the later boundary is nearest, so one is skipped
      {march1 + 13h, 24h, 35h},
      {march1 + 2h + 1s, 7h, 7h - 1s},
      {march1 + 5h + 29min + 59s, 7h, 3h + 30min + 1s},
      {march1 + 5h + 30min, 7h, 10h + 30min},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NextRotationDelay(c.now, c.period), c.want)
        << FormatDuration(c.now - march1) << " " << FormatDuration(c.period);
}

class LogTest : public ::testing::Test {
 protected:
  // Must stay declared before path, whose initializer uses it. As a fixture member it also
  // outlives the logs declared in the test bodies.
  testkit::TempDir dir;
  std::string path = (dir.Path() / "app.log").string();
};

TEST_F(LogTest, ConstructionErrors) {
  std::string missing = (dir.Path() / "nodir" / "app.log").string();
  // The inner part comes from ParseDuration itself, so these rows pin how NewLogger wraps the
  // error and not the parser's wording. It may only be called with text that does not parse, since
  // it reads the error unconditionally.
  auto parseErr = [](const char* text) {
    return fmt::format("error parsing duration out of \"{}\": {}", text,
                       ParseDuration(text).error().Text());
  };
  struct {
    std::string file;
    // Kept as an int so that rows can hold values outside the enum, 3 and -1, which NewLogger must
    // refuse.
    int level;
    const char* rotation;
    const char* retention;
    std::string want;  // empty: success
  } cases[] = {
      {path, 1, "24h", "24h", ""},
      {path, 0, "1h", "168h", ""},
      {path, 1, "1d", "24h", parseErr("1d")},
      {path, 1, "5", "24h", parseErr("5")},
      {path, 1, "24h", "forever", parseErr("forever")},
      {path, 1, "24h", "12h", "logRetention must not be bigger than logRotation"},
      {path, 1, "0", "24h", "logRotation must be positive: \"0\""},
      {path, 1, "-1h", "1h", "logRotation must be positive: \"-1h\""},
      {path, 1, "300ms", "1h", "logRotation must be at least 1s: \"300ms\""},
      {path, 1, "999999999ns", "1h", "logRotation must be at least 1s: \"999999999ns\""},
      {path, 1, "1s", "1s", ""},
      {path, 3, "24h", "24h", "failed to match DEBUG, INFO, or WARNING in LogLevel"},
      {path, -1, "24h", "24h", "failed to match DEBUG, INFO, or WARNING in LogLevel"},
      {missing, 1, "24h", "24h",
       "error opening " + missing +
           " for append: error opening log file: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto log = NewLogger(c.file, static_cast<Level>(c.level), c.rotation, c.retention);
    if (c.want.empty()) {
      ASSERT_TRUE(log) << log.error();
      (*log)->CloseLog();
    } else {
      // When the level or the file is refused, a LogWrap already exists and is destroyed without a
      // writer. That does not hang, because writerEnded is true until the writer is about to
      // start.
      ASSERT_FALSE(log) << c.rotation << " " << c.retention << " " << c.level;
      EXPECT_EQ(log.error().Text(), c.want);
    }
  }
  EXPECT_FALSE(fs::exists(dir.Path() / "nodir"));
}

// The start's check must refuse exactly what NewLogger refuses, with its message, and leave the
// directory as it found it: a check run by hand as another user must not leave a file the
// service cannot append to.
TEST_F(LogTest, CheckLoggerRefusesWhatNewLoggerRefusesAndCreatesNothing) {
  dir.Write("exists.log", "kept\n");
  fs::create_directory(dir.Path() / "adir");
  dir.Write("plain", "");
  fs::create_directory(dir.Path() / "ro");
  ::chmod((dir.Path() / "ro").c_str(), 0555);
  ::mkfifo((dir.Path() / "fifo").c_str(), 0644);
  // The rows carry no expected result: NewLogger's own answer is the reference. This also lets the
  // read-only directory row hold whether or not the tests run as root.
  struct {
    std::string file;
    const char* rotation;
    const char* retention;
  } cases[] = {
      {(dir.Path() / "exists.log").string(), "24h", "168h"},
      {(dir.Path() / "fresh.log").string(), "24h", "168h"},
      {(dir.Path() / "nodir" / "app.log").string(), "24h", "168h"},
      {(dir.Path() / "adir").string(), "24h", "168h"},               // a directory
      {(dir.Path() / "plain" / "app.log").string(), "24h", "168h"},  // under a file
      {(dir.Path() / "ro" / "app.log").string(), "24h", "168h"},     // refused unless root
      {(dir.Path() / "fresh.log").string(), "1d", "168h"},
      {(dir.Path() / "fresh.log").string(), "24h", "5"},
      {(dir.Path() / "fresh.log").string(), "300ms", "1h"},
      {(dir.Path() / "fresh.log").string(), "0", "1h"},
      {(dir.Path() / "fresh.log").string(), "24h", "12h"},
      {(dir.Path() / "nodir" / "app.log").string(), "1d", "1h"},  // periods come first
  };
  for (const auto& c : cases) {
    std::string label = c.file + " " + c.rotation + " " + c.retention;
    // The check has to run before NewLogger, which creates the missing file and would hide one
    // created by the check.
    auto checked = CheckLogger(c.file, c.rotation, c.retention);
    EXPECT_FALSE(fs::exists(dir.Path() / "fresh.log")) << label << ": the check created it";
    auto log = NewLogger(c.file, Level::Info, c.rotation, c.retention);
    if (log) {
      EXPECT_FALSE(checked) << label << ": " << checked->Text();
      (*log)->CloseLog();
      // Puts the directory back so that fresh.log is missing again for the next row. For rows that
      // use another file there is nothing to remove, which is not an error.
      fs::remove(dir.Path() / "fresh.log");
    } else {
      ASSERT_TRUE(checked) << label << ": passed, NewLogger says " << log.error().Text();
      // A missing directory is the subtle row: open fails with ENOENT, then the check looks at the
      // directory's rights, and that failure must give the same error text as NewLogger's open.
      EXPECT_EQ(checked->Text(), log.error().Text()) << label;
    }
  }
  // A FIFO nobody reads would hold NewLogger, not refuse it; the check must not wait on it.
  EXPECT_FALSE(CheckLogger((dir.Path() / "fifo").string(), "24h", "168h"));
  // Both functions opened this file for appending and no message was queued, so its content must
  // be unchanged.
  EXPECT_EQ(testkit::ReadFile((dir.Path() / "exists.log").string()), "kept\n");
  ::chmod((dir.Path() / "ro").c_str(), 0755);
}

TEST_F(LogTest, FileIsCreatedWithMode0644AndAppendedTo) {
  dir.Write("app.log", "kept\n");
  ::umask(022);
  // The umask set above makes the mode predictable: 022 removes the write bits of group and
  // others, which 0644 does not have.
  auto fresh = (dir.Path() / "fresh.log").string();
  for (const auto& p : {path, fresh}) {
    auto log = NewLogger(p, Level::Info, "24h", "48h");
    ASSERT_TRUE(log) << log.error();
    (*log)->Printf(Level::Info, "line");
    (*log)->CloseLog();
  }
  auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "kept");
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LogTest, LevelsFilterAndRewriteOnTheWriter) {
  // The writer puts this notice straight after the message text, with no blank between them, as
  // the expected lines show.
  const std::string notice7 = "(Received invalid log level of 7, so rewriting to WARNING.)";
  struct {
    int configured;
    std::vector<std::string> want;
  } cases[] = {
      {0,
       {"DEBUG debug 42", "INFO info payload", "INFO ends in newline", "WARNING warning",
        "WARNING seven buffer" + notice7}},
      {1,
       {"INFO info payload", "INFO ends in newline", "WARNING warning",
        "WARNING seven buffer" + notice7}},
      {2, {"WARNING warning", "WARNING seven buffer" + notice7}},
  };
  // Level -1 is below even DEBUG, so it is dropped in all three configurations; 7 is above
  // WARNING, so it is kept in all three. Each row gets its own directory and so starts with an
  // empty log.
  for (const auto& c : cases) {
    testkit::TempDir d;
    auto p = (d.Path() / "app.log").string();
    Gate gate;
    // Floored because the stamps are: a line written within the same microsecond could otherwise
    // seem older than t0.
    auto t0 = floor<microseconds>(system_clock::now());
    auto log = NewLogger(p, static_cast<Level>(c.configured), "24h", "24h", holdFirstMessage(gate));
    ASSERT_TRUE(log) << log.error();
    // Held on the first message until CloseLog, so every value below changes before it is
    // formatted: the line must show what was passed.
    (*log)->Printf(static_cast<Level>(-1), "negative is never written");
    std::string payload = "payload";
    char buffer[16] = "buffer";
    (*log)->Printf(Level::Debug, "debug {}", 42);
    (*log)->Printf(Level::Info, "info {}", payload);
    (*log)->Printf(Level::Info, "ends in newline\n");
    (*log)->Printf(Level::Warning, "warning");
    (*log)->Printf(static_cast<Level>(7), "seven {}", static_cast<const char*>(buffer));
    // Makes sure the writer sits in front of its first line before the values change. The first
    // message that passes the level filter does this, so each configuration needs at least one.
    ASSERT_TRUE(gate.WaitHeld());
    payload = "changed";
    std::strcpy(buffer, "changed");
    (*log)->CloseLog();
    // Taken after CloseLog has returned, when the last line is already stamped, so t0 and t1
    // enclose every stamp.
    auto t1 = floor<microseconds>(system_clock::now());
    EXPECT_EQ(texts(p), c.want) << "configured " << c.configured;

    // Stamps are the writer's UTC clock.
    for (const auto& l : readLines(p)) {
      int y, mo, dd, h, mi, sec, us;
      // The fraction has six digits, so reading it as a decimal integer gives microseconds
      // directly: 000006 is 6.
      ASSERT_EQ(std::sscanf(l.c_str(), "%d/%d/%d %d:%d:%d.%d", &y, &mo, &dd, &h, &mi, &sec, &us), 7)
          << l;
      auto at =
          sys_days{year(y) / mo / dd} + hours(h) + minutes(mi) + seconds(sec) + microseconds(us);
      EXPECT_LE(t0, at);
      EXPECT_LE(at, t1);
    }
  }
}

TEST_F(LogTest, CloseLogWritesEverythingQueued) {
  Gate gate;
  auto log = NewLogger(path, Level::Debug, "24h", "24h", holdFirstMessage(gate));
  ASSERT_TRUE(log) << log.error();
  (*log)->Printf(Level::Info, "plug");
  ASSERT_TRUE(gate.WaitHeld());
  // 500 messages fit in the queue of 1000, so these calls return although the writer takes
  // nothing. At the close they are drained in two batches, 256 and 244.
  for (int i = 0; i < 500; ++i) (*log)->Printf(Level::Info, "message {}", i);
  (*log)->CloseLog();  // the finish order releases the writer, which must drain all 500 first

  auto got = texts(path);
  ASSERT_EQ(got.size(), 501u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(got[i + 1], fmt::format("INFO message {}", i));

  (*log)->Printf(Level::Warning, "after close");
  // With closing set, Printf returns before it reaches the queue, so the file does not grow.
  EXPECT_EQ(texts(path).size(), 501u);
}

// A writer stuck in a write that never returns (a device that takes no writes) ignores the finish
// order. The bounded calls give up at their deadlines; once the device moves again nothing
// queued is lost.
TEST_F(LogTest, StuckWriterHoldsNeitherTheLastMessageNorTheStop) {
  // Its hook passes an empty stop_token, so the close cannot release it. Open has to be called
  // before the log is destroyed, because the destructor waits for the writer without a deadline.
  Gate device;
  auto log = NewLogger(path, Level::Debug, "24h", "24h",
                       {[&device, first = true](const logMsg&, std::stop_token) mutable {
                          if (std::exchange(first, false)) device.Hold(std::stop_token());
                        },
                        {}});
  ASSERT_TRUE(log) << log.error();
  (*log)->Printf(Level::Info, "plug");
  ASSERT_TRUE(device.WaitHeld());
  // The writer holds at most one batch outside the queue, so this ends within a bound.
  int queued = 0;
  // A send that finds no room within 50ms returns false and ends the loop before the count goes
  // up. So queued counts accepted messages only, and their numbers run without gaps. The limit of
  // 2000 ends the loop if the queue never fills.
  while (queued < 2000 &&
         (*log)->PrintfUntil(steady_clock::now() + 50ms, Level::Info, "message {}", queued))
    ++queued;
  EXPECT_GE(queued, 1000);
  EXPECT_LT(queued, 2000);

  // Both deadlines below count from this one point, so the two waits overlap: about 300ms in
  // total, not 400ms.
  auto start = steady_clock::now();
  EXPECT_FALSE((*log)->PrintfUntil(start + 100ms, Level::Info, "one more"));
  EXPECT_FALSE((*log)->CloseLogUntil(start + 300ms));
  auto waited = steady_clock::now() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);
  // The failed close has already set closing, and that alone makes this call return false, without
  // waiting for its deadline.
  EXPECT_FALSE((*log)->PrintfUntil(steady_clock::now() + 1s, Level::Info, "after the stop began"));

  device.Open();
  // A second close does not repeat the stop order; it waits again for the writer's end, then joins
  // it and closes the file.
  EXPECT_TRUE((*log)->CloseLogUntil(steady_clock::now() + deadline));
  auto got = texts(path);
  // The plug plus the accepted messages. The two calls that returned false must have left no line.
  ASSERT_EQ(got.size(), static_cast<size_t>(queued) + 1);
  for (int i = 0; i < queued; ++i) ASSERT_EQ(got[i + 1], fmt::format("INFO message {}", i));
}

// The last message comes after every message logged before it, and nothing logged after it is
// written, however many tasks log at that moment.
TEST_F(LogTest, NothingIsWrittenAfterTheLastMessage) {
  auto log = NewLogger(path, Level::Debug, "24h", "24h");
  ASSERT_TRUE(log) << log.error();
  std::atomic<bool> last{false};
  std::atomic<int> afterLast{0};
  std::latch logging(4);
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      // Each logs until they have logged a few hundred messages after the last one.
      for (int i = 0; afterLast.load() < 4 * 300; ++i) {
        bool was = last.load();
        (*log)->Printf(Level::Info, "task {} message {}", t, i);
        if (i == 0) logging.count_down();
        if (was) afterLast.fetch_add(1);
      }
    });
  }
  logging.wait();
  EXPECT_TRUE((*log)->PrintfLastUntil(steady_clock::now() + deadline, Level::Info, "last"));
  last = true;
  tasks.clear();
  EXPECT_FALSE((*log)->PrintfUntil(steady_clock::now() + 100ms, Level::Info, "later"));
  (*log)->CloseLog();
  auto got = texts(path);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "INFO last");
  EXPECT_EQ(std::count(got.begin(), got.end(), "INFO last"), 1);
}

// A line far longer than the writer's kept buffer (a response body) is written whole, and the
// lines after it are still right once that buffer is let go.
TEST_F(LogTest, HugeLineIsWrittenWholeAndLaterLinesFollow) {
  auto log = NewLogger(path, Level::Debug, "24h", "24h");
  ASSERT_TRUE(log) << log.error();
  // 204800 characters, well over the 65536 of buffer capacity the writer keeps. The short line
  // after it is therefore built in a fresh buffer.
  std::string body(200 * 1024, 'b');
  (*log)->Printf(Level::Info, "before");
  (*log)->Printf(Level::Info, "body: {}", body);
  (*log)->Printf(Level::Info, "after {}", 1);
  (*log)->CloseLog();
  EXPECT_EQ(texts(path),
            (std::vector<std::string>{"INFO before", "INFO body: " + body, "INFO after 1"}));
}

TEST_F(LogTest, ProducerWaitsWhileQueueHoldsThousand) {
  Gate gate;
  auto log = NewLogger(path, Level::Debug, "24h", "24h", holdFirstMessage(gate));
  ASSERT_TRUE(log) << log.error();
  (*log)->Printf(Level::Info, "plug");
  ASSERT_TRUE(gate.WaitHeld());

  std::mutex mu;
  std::condition_variable cv;
  int queued = 0;  // guarded by mu
  std::jthread producer([&] {
    // One more than the queue holds. The plug has already been taken out, so exactly 1000 of these
    // find room.
    for (int i = 0; i < 1001; ++i) {
      (*log)->Printf(Level::Info, "message {}", i);
      std::scoped_lock lock(mu);
      // Raised only after Printf has returned, so a count of 1000 means the producer has gone on
      // to the call that must wait.
      ++queued;
      cv.notify_all();
    }
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, deadline, [&] { return queued == 1000; }));
    // The 1001st has no room while the writer is held: it must not return.
    EXPECT_FALSE(cv.wait_for(lock, 200ms, [&] { return queued > 1000; }));
  }
  // The writer now finishes the plug and takes a batch, which makes room for the waiting call.
  gate.Open();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, deadline, [&] { return queued == 1001; }));
  }
  producer.join();
  (*log)->CloseLog();
  auto got = texts(path);
  ASSERT_EQ(got.size(), 1002u);
  // The message that had to wait comes last: waiting neither lost nor reordered anything.
  for (int i = 0; i < 1001; ++i) ASSERT_EQ(got[i + 1], fmt::format("INFO message {}", i));
}

TEST_F(LogTest, RotationRenamesReopensAndPrunesByAge) {
  dir.Write("app.log", "before rotation\n");
  auto old = dir.Write("app.log.old", "");
  setAge(old, 2h);
  auto oldRotated = dir.Write("app.log.1000000000", "");  // the name's number does not count
  setAge(oldRotated, 2h);
  dir.Write("app.log.recent", "");
  auto other = dir.Write("other.log", "");
  // As old as the pruned files, but outside the pattern app.log*, so it must survive.
  setAge(other, 2h);

  Gate rotated;
  auto t0 = floor<seconds>(system_clock::now()).time_since_epoch().count();
  // With a 1s period the first rotation is at most a second away. The rotated hook runs after
  // renaming, reopening and pruning, so the directory is settled while the gate holds. Only the
  // first rotation is held, and the close ends the writer's loop before a second one.
  auto log = NewLogger(path, Level::Info, "1s", "1h",
                       {{}, [&, first = true](std::stop_token finish) mutable {
                          if (std::exchange(first, false)) rotated.Hold(finish);
                        }});
  ASSERT_TRUE(log) << log.error();
  ASSERT_TRUE(rotated.WaitHeld());
  auto t1 = floor<seconds>(system_clock::now()).time_since_epoch().count();

  auto names = namesIn(dir.Path());
  // Both files aged 2h are gone under the 1h retention. The file just renamed stays, because
  // pruning goes by modification time and it was written moments ago. In sorted order its digits
  // come before the r of recent.
  ASSERT_EQ(names.size(), 4u) << fmt::format("{}", fmt::join(names, " "));
  EXPECT_EQ(names[0], "app.log");
  EXPECT_EQ(names[2], "app.log.recent");
  EXPECT_EQ(names[3], "other.log");
  ASSERT_TRUE(std::regex_match(names[1], std::regex(R"(app\.log\.\d+)"))) << names[1];
  // Skips the 8 characters of \"app.log.\" to reach the rotation time in whole seconds since 1970.
  auto suffix = std::stoll(names[1].substr(8));
  EXPECT_LE(t0, suffix);
  EXPECT_LE(suffix, t1);
  EXPECT_EQ(testkit::ReadFile((dir.Path() / names[1]).string()), "before rotation\n");
  EXPECT_EQ(testkit::ReadFile(path), "");

  // Queued while the writer sits in the rotation: goes to the new file.
  (*log)->Printf(Level::Info, "after rotation");
  (*log)->CloseLog();
  EXPECT_EQ(texts(path), std::vector<std::string>{"INFO after rotation"});
}

// After the wall clock stepped back, a rotation's name may belong to an earlier rotated file:
// that file keeps its lines, and the new one takes the first free name after it.
TEST_F(LogTest, RotationNeverReplacesAFileOfTheSameName) {
  dir.Write("app.log", "current\n");
  auto t0 = floor<seconds>(system_clock::now()).time_since_epoch().count();
  // Every name the rotation may pick within the next seconds is taken, one of them twice over.
  std::vector<std::string> taken;
  for (auto t = t0; t < t0 + 5; ++t) taken.push_back(fmt::format("app.log.{}", t));
  for (auto t = t0; t < t0 + 5; ++t) taken.push_back(fmt::format("app.log.{}.1", t));
  for (const auto& name : taken) dir.Write(name, name + "\n");

  Gate rotated;
  auto log = NewLogger(path, Level::Info, "1s", "1h",
                       {{}, [&, first = true](std::stop_token finish) mutable {
                          if (std::exchange(first, false)) rotated.Hold(finish);
                        }});
  ASSERT_TRUE(log) << log.error();
  ASSERT_TRUE(rotated.WaitHeld());
  (*log)->CloseLog();

  for (const auto& name : taken)
    EXPECT_EQ(testkit::ReadFile((dir.Path() / name).string()), name + "\n") << name;
  std::vector<std::string> fresh;
  for (const auto& name : namesIn(dir.Path()))
    if (name != "app.log" && std::find(taken.begin(), taken.end(), name) == taken.end())
      fresh.push_back(name);
  ASSERT_EQ(fresh.size(), 1u) << fmt::format("{}", fmt::join(fresh, " "));
  EXPECT_TRUE(std::regex_match(fresh[0], std::regex(R"(app\.log\.\d+\.2)"))) << fresh[0];
  EXPECT_EQ(testkit::ReadFile((dir.Path() / fresh[0]).string()), "current\n");
}

TEST_F(LogTest, PruningFailuresAreLoggedAndStopPruning) {
  struct {
    const char* name;
    std::function<std::string(const testkit::TempDir&)> make;  // returns the failing path
    // Holds a placeholder for the failing path, which is known only after make has run; hence
    // fmt::runtime in the comparison below.
    std::string want;
  } cases[] = {
      {"dangling link",
       [](const testkit::TempDir& d) {
         auto p = (d.Path() / "app.log.a").string();
         // The link itself matches the pattern, but stat follows it to a target that does not
         // exist.
         fs::create_symlink(d.Path() / "gone", p);
         return p;
       },
       "WARNING error calling stat for {}: No such file or directory"},
      {"non-empty directory",
       [](const testkit::TempDir& d) {
         auto p = d.Path() / "app.log.a";
         fs::create_directory(p);
         d.Write("app.log.a/inside", "");
         // Must come after the file is written inside, since adding an entry renews the
         // directory's modification time. A directory that looked recent would be kept without
         // trying to remove it, and no warning would follow.
         setAge(p.string(), 2h);
         return p.string();
       },
       "WARNING error calling remove for {}: Directory not empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir d;
    auto p = (d.Path() / "app.log").string();
    auto failing = c.make(d);
    // glob returns its matches sorted, so this file comes after app.log.a. At 2h it is due for
    // pruning, and it survives only if the failure ended the pass.
    auto later = d.Write("app.log.b", "");
    setAge(later, 2h);

    Gate rotated;
    auto log = NewLogger(p, Level::Info, "1s", "1h",
                         {{}, [&, first = true](std::stop_token finish) mutable {
                            if (std::exchange(first, false)) rotated.Hold(finish);
                          }});
    ASSERT_TRUE(log) << log.error();
    ASSERT_TRUE(rotated.WaitHeld());
    EXPECT_TRUE(fs::exists(later)) << "pruning went on after a failure";
    (*log)->CloseLog();
    // The warning was queued while the writer was in the rotation and is written during the close.
    // By then the new file is open, so it is the only line there.
    EXPECT_EQ(texts(p), std::vector<std::string>{fmt::format(fmt::runtime(c.want), failing)});
  }
}

TEST_F(LogTest, PruningWarningIsWrittenDirectlyWhenQueueIsFull) {
  auto failing = (dir.Path() / "app.log.a").string();
  fs::create_symlink(dir.Path() / "gone", failing);

  Gate plug, rotated;
  WriterHooks hooks = holdFirstMessage(plug);
  hooks.rotated = [&, first = true](std::stop_token finish) mutable {
    if (std::exchange(first, false)) rotated.Hold(finish);
  };
  auto log = NewLogger(path, Level::Info, "1s", "1h", std::move(hooks));
  // Read after NewLogger has armed the rotation, so the armed boundary is no later than the next
  // whole second after this time.
  auto built = system_clock::now();
  ASSERT_TRUE(log) << log.error();
  (*log)->Printf(Level::Info, "plug");
  ASSERT_TRUE(plug.WaitHeld());
  // Fills the queue to its last place, since the plug is held outside it.
  for (int i = 0; i < 1000; ++i) (*log)->Printf(Level::Info, "message {}", i);
  // With a 1s period the boundaries are whole seconds: let the first one pass while held.
  std::this_thread::sleep_until(floor<seconds>(built) + 1s + 100ms);
  // The writer puts the plug in the old file, then sees the rotation is due before it takes
  // anything more. Pruning thus runs with the queue still full, TrySend fails, and the warning
  // goes straight to the new file.
  plug.Open();
  ASSERT_TRUE(rotated.WaitHeld());
  (*log)->CloseLog();

  auto got = texts(path);
  // The warning and the 1000 queued messages; the plug went away with the renamed file. The
  // warning comes first although the messages were queued before it.
  ASSERT_EQ(got.size(), 1001u);
  EXPECT_EQ(got[0], "WARNING error calling stat for " + failing + ": No such file or directory");
  EXPECT_EQ(got[1], "INFO message 0");
  EXPECT_EQ(got[1000], "INFO message 999");
}

TEST(LogDeathTest, RotationFailureStopsTheProcess) {
  // This style runs the child by starting the test program afresh instead of only forking, which
  // suits a test that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit codes tell the outcomes apart: 1 when the log could not be built, 0 when no rotation
  // failed within the deadline, 2 for the expected stop. The pattern is matched against what the
  // child wrote to stderr.
  EXPECT_EXIT(
      {
        auto d = std::make_unique<testkit::TempDir>();
        auto log = NewLogger((d->Path() / "app.log").string(), Level::Info, "1s", "1s");
        if (!log) std::exit(1);
        d.reset();  // the directory goes: the rename at the next boundary fails
        std::this_thread::sleep_for(deadline);
        std::exit(0);
      },
      ::testing::ExitedWithCode(2), "error renaming old log for log rotation: rename .*");
}

}  // namespace
}  // namespace corvane::logwrap
