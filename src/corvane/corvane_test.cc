// Runs the built program and checks what it prints and how it ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/version.h"
#include "testkit/configxml.h"
#include "testkit/testkit.h"

// Most tests hand an argument vector to runProgram, which spawns a child, drains its two pipes and
// returns an Outcome to compare with expected text. Configurations are built by configXML and
// written to a temporary directory, and the child gets their path on its command line.
// VersionTextTest alone starts no process. The descriptor limit test changes a limit of the whole
// test process, which its child inherits, and then puts it back. The CheckConfigTest gives the
// same files to two binaries and uses the output of one as the expectation for the other.
extern char** environ;

namespace corvane {
namespace {

// The streams are kept apart so that a test can demand that one stays empty. A pipe or spawn
// failure returns this untouched, so status is -1 for a program that never started as well.
struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status; -1 when killed or the deadline passed
};

// runProgram starts the built program with args (args[0] is what it sees as its path), stdin on
// /dev/null, and collects both output streams until it ends. A program still running at the
// deadline is killed. running, when given, runs on a task of its own with the program's pid
// while the program runs.
Outcome runProgram(const std::vector<std::string>& args,
                   std::chrono::milliseconds limit = std::chrono::seconds(30),
                   const char* program = CORVANE_BIN,
                   const std::function<void(pid_t)>& running = {}) {
  Outcome res;
  int outPipe[2], errPipe[2];
  // With O_CLOEXEC the child loses the original pipe ends at exec; the copies that dup2 makes
  // below do not carry the flag and survive as its stdout and stderr.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return res;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  // These pointers borrow from args, which outlives the spawn; the null at the end is how the
  // child finds the end of its arguments.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The file to execute is program, whatever args[0] says, so a test can choose the name the child
  // sees. The error comes back as the return value, not in errno.
  int rc = posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends: a pipe reports end of file only once every write end is
  // closed, so the loop below would otherwise run to the deadline even after the child has ended.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << program << ": " << rc;
    close(outPipe[0]);
    close(errPipe[0]);
    return res;
  }

  // Stays empty, and so not joinable, when no callback was given. Borrowing running by reference
  // is fine because the task is joined before this function returns.
  std::jthread alongside;
  if (running) alongside = std::jthread([&running, pid] { running(pid); });
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Both pipes are watched together: reading one to its end first could leave the child blocked on
  // the other once that pipe is full.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  // Counts the streams not yet at end of file. The loop waits for both to close, not for the exit
  // itself, which waitpid collects afterwards.
  int open = 2;
  bool expired = false;
  while (open > 0) {
    // Worked out afresh each round, so neither an interrupted poll nor steady output extends the
    // limit. The cast drops fractions: with 0.4 ms left the count is 0 and the program counts as
    // expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      expired = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;  // EINTR
    for (int i = 0; i < 2; ++i) {
      // A closed slot holds -1, which poll skips. Any event leads to a read, not just POLLIN,
      // because a writer that closed with nothing left to read may be reported as POLLHUP alone.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of file or a real read error retires the stream; an interrupted read leaves it open
        // for the next round.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Only the deadline leaves a stream open here.
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  // The kill comes before the wait below, which would otherwise block on a program that does not
  // end. The test is marked as failed, yet the output gathered so far is still returned.
  if (expired) {
    kill(pid, SIGKILL);
    ADD_FAILURE() << "program still running at the deadline";
  }
  // The join must come before waitpid: until the child is reaped its pid cannot pass to another
  // process, so a signal sent by the callback cannot reach a stranger.
  if (alongside.joinable()) alongside.join();
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A program that happens to exit between the deadline and the kill still reports -1.
  if (!expired && WIFEXITED(wstatus)) res.status = WEXITSTATUS(wstatus);
  return res;
}

// Puts the program's real path in front as args[0], which is why the expected usage headings in
// the option error cases name CORVANE_BIN.
std::vector<std::string> withProgram(std::vector<std::string> args,
                                     const std::string& program = CORVANE_BIN) {
  args.insert(args.begin(), program);
  return args;
}

// Compared byte for byte, tabs included, so a new option or a reworded help text must be changed
// here too.
const std::string listing =
    "  -config string\n"
    "    \tThis is the path to the config file.\n"
    "  -configtest\n"
    "    \tTest that config parses OK, and exit.\n"
    "  -hostname string\n"
    "    \tSpoof the hostname with this value.\n"
    "  -version\n"
    "    \tPrint the version information and exit.\n";

// Built from listing, which has to stay above it: objects at namespace scope in one source file
// are initialised in the order they are written.
const std::string missingConfig =
    listing + "error processing command line arguments: -config is a required parameter\n";

// A complete configuration with one HTTP trap target and both features off; with a metrics
// address, the Metrics section too.
std::string configXML(testkit::ConfigXML c, const std::string& metricsAt = "") {
  // c is a copy, so the caller's object stays as it was. The URLs, certificate checks and targets
  // set here replace the caller's, while the log, timer and pool settings pass through.
  c.apiURL = "https://127.0.0.1:9/";
  c.absence.url = "https://127.0.0.1:9/absence";
  c.absence.checkCert = "true";
  c.latency.url = "https://127.0.0.1:9/latency";
  c.latency.checkCert = "true";
  c.targets = {testkit::TargetAt("k1", "b1", "brk1", "https://127.0.0.1:9/trap")};
  c.targets[0].checkCert = "true";
  std::string text = c.Text();
  if (!metricsAt.empty()) {
    // The last closing root tag is the document's end, so the section lands as the root's last
    // child. Without such a tag the position would be npos and insert would throw.
    auto end = text.rfind("</" + c.root + ">");
    text.insert(end, "<Metrics>\n<ListenAddress>" + metricsAt + "</ListenAddress>\n</Metrics>\n");
  }
  return text;
}

// With false the document lacks JitterMin, which gives the tests a configuration that can be read
// as XML but is refused when its values are fetched.
std::string configXML(bool withJitterMin = true) {
  testkit::ConfigXML c;
  if (!withJitterMin) c.omit = {"JitterMin"};
  return configXML(c);
}

// The labels keep their trailing space even when the value is empty.
TEST(VersionTextTest, UnsetValuesLeaveNothingAfterTheColon) {
  EXPECT_EQ(VersionText(BuildInfo{}),
            "    Git Commit: \n"
            "    Git Branch: \n"
            "    Build Date: \n"
            "    Build Host: \n"
            "   SDK Version: \n"
            "(Missing values indicate a non standard build.)\n");
}

// One path names no file and the other an unclosed element, so a clean exit with nothing but the
// version text shows that neither was loaded. The cases also place -version before and after the
// other options, and it wins over -configtest.
TEST(CorvaneTest, VersionPrintsBuildInformationWithoutReadingTheConfig) {
  const std::string want = std::string("    Git Commit: ") + CORVANE_GIT_COMMIT + "\n" +
                           "    Git Branch: " + CORVANE_GIT_BRANCH + "\n" +
                           "    Build Date: " + CORVANE_BUILD_DATE + "\n" +
                           "    Build Host: " + CORVANE_BUILD_HOST + "\n" +
                           "   SDK Version: " + CORVANE_SDK_VERSION + "\n" +
                           "(Missing values indicate a non standard build.)\n";
  testkit::TempDir dir;
  const std::string missing = (dir.Path() / "missing.xml").string();
  const std::string broken = dir.Write("broken.xml", "<corvane>");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-version"},
           {"--version=true", "-config", missing},
           {"-config", broken, "-version"},
           {"-version", "-configtest"},
           {"-configtest", "-config", missing, "-version"},
       }) {
    auto got = runProgram(withProgram(args));
    // Names the failing argument list, as the same expectations run for each case.
    std::string label = ::testing::PrintToString(args);
    EXPECT_EQ(got.out, want) << label;
    EXPECT_EQ(got.err, "") << label;
    EXPECT_EQ(got.status, 0) << label;
  }
}

// Help goes to standard error with status 0. The heading repeats args[0] as given, so "./corvane"
// yields "Usage of ./corvane:", and this is why withProgram is not used here. Even -h=0 asks for
// help.
TEST(CorvaneTest, HelpPrintsHeadingAndListing) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"./corvane", "-h"},
           {"corvane", "-help"},
           {CORVANE_BIN, "--help"},
           {"corvane", "-config", "x.xml", "-h=0"},
       }) {
    auto got = runProgram(args);
    std::string label = ::testing::PrintToString(args);
    EXPECT_EQ(got.out, "") << label;
    EXPECT_EQ(got.err, "Usage of " + args[0] + ":\n" + listing) << label;
    EXPECT_EQ(got.status, 0) << label;
  }
}

// Errors found by the option parser carry the usage heading, those found after it do not. A plain
// word such as run ends the options, so the -config behind it is not seen, and an empty value
// counts as no value. These runs stop before loading, so x.xml need not exist.
TEST(CorvaneTest, OptionErrorsExitWithStatusTwo) {
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-foo"}, "flag provided but not defined: -foo\nUsage of " CORVANE_BIN ":\n" + listing},
      {{"-config", "x.xml", "-configtest=maybe"},
       "invalid boolean value \"maybe\" for -configtest: parse error\nUsage of " CORVANE_BIN ":\n" +
           listing},
      {{"-config"}, "flag needs an argument: -config\nUsage of " CORVANE_BIN ":\n" + listing},
      {{"---config", "x"}, "bad flag syntax: ---config\nUsage of " CORVANE_BIN ":\n" + listing},
      // A missing -config is reported by the entry sequence: listing, no heading, fatal line.
      {{}, missingConfig},
      {{"run", "-config", "x.xml"}, missingConfig},
      {{"-config="}, missingConfig},
      {{"-configtest", "-hostname", "h1"}, missingConfig},
  };
  for (const auto& c : cases) {
    auto got = runProgram(withProgram(c.args));
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.out, "") << label;
    EXPECT_EQ(got.err, c.err) << label;
    EXPECT_EQ(got.status, 2) << label;
  }
}

// A configuration that fails still ends with status 0 and an empty standard error: the verdict is
// only in the text on standard output.
TEST(CorvaneTest, ConfigTestReportsOnStandardOutputAndExitsZero) {
  testkit::TempDir dir;
  const std::string good = dir.Write("good.xml", configXML());
  const std::string bad = dir.Write("bad.xml", configXML(false));
  const std::string missing = (dir.Path() / "missing.xml").string();

  auto got = runProgram(withProgram({"-configtest", "-config", good}));
  EXPECT_EQ(got.out, "Config parse test succeeded.\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);

  got = runProgram(withProgram({"-config=" + bad, "-configtest=true"}));
  EXPECT_EQ(got.out,
            "Config parse test failed with: error parsing JitterMin from Timers with xpath: error "
            "calling GetXpathInt64(): error fetching xpath as string: the xpath failed match "
            "anything\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);

  // An endless source is refused at the size bound, not read until memory runs out.
  got = runProgram(withProgram({"-configtest", "-config", "/dev/zero"}));
  // The bound is 64 MiB: 64 * 1024 * 1024 = 67108864.
  EXPECT_EQ(got.out,
            "Config parse test failed with: error getting xmlwrap: error parsing /dev/zero: file "
            "too large: a configuration may hold at most 67108864 bytes\n");
  EXPECT_EQ(got.status, 0);
  // Empty content is the empty document: the first lookup is what fails.
  got = runProgram(withProgram({"-configtest", "-config", "/dev/null"}));
  EXPECT_EQ(got.out,
            "Config parse test failed with: error parsing SwimlaneLatencyIngestion from Features "
            "with xpath: error fetching string value via xpath: the xpath failed match anything\n");
  EXPECT_EQ(got.status, 0);

  // The cause's last words come from the system; everything before them is ours.
  got = runProgram(withProgram({"--configtest", "--config", missing}));
  const std::string prefix =
      "Config parse test failed with: error getting xmlwrap: error opening " + missing + ": ";
  // substr shortens itself to what is there, so output that is too short fails the comparison
  // instead of throwing.
  EXPECT_EQ(got.out.substr(0, prefix.size()), prefix);
  // Past the prefix there must be at least one character of cause besides the newline.
  EXPECT_GT(got.out.size(), prefix.size() + 1);
  // The first newline is also the last character, so the message is a single finished line.
  EXPECT_EQ(got.out.find('\n'), got.out.size() - 1) << got.out;
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
}

TEST(CorvaneTest, ConfigThatFailsToLoadIsAFatalStop) {
  testkit::TempDir dir;
  const std::string bad = dir.Write("bad.xml", configXML(false));
  const std::string missing = (dir.Path() / "missing.xml").string();

  // The same broken file that -configtest reports with status 0 stops a normal start: the cause is
  // unchanged, but it follows another prefix, on standard error, with status 2.
  auto got = runProgram(withProgram({"-config", bad}));
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err,
            "error parsing config: error parsing JitterMin from Timers with xpath: error calling "
            "GetXpathInt64(): error fetching xpath as string: the xpath failed match anything\n");
  EXPECT_EQ(got.status, 2);

  // -version=false turns version output off, so the configuration is loaded.
  got = runProgram(withProgram({"-version=false", "-config", missing}));
  const std::string prefix =
      "error parsing config: error getting xmlwrap: error opening " + missing + ": ";
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err.substr(0, prefix.size()), prefix);
  EXPECT_EQ(got.err.find('\n'), got.err.size() - 1) << got.err;
  EXPECT_EQ(got.status, 2);
}

// listenNeverAccepting is a loopback port whose connections the kernel completes and nobody takes:
// a trap that never answers.
int listenNeverAccepting(int& port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at zero, so the kernel picks a free one at bind and getsockname reads it
  // back. On failure the result is -1 and port is not set; on success the caller closes the
  // socket.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s, 128) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return -1;
  port = ntohs(addr.sin_port);
  return s;
}

// The service raises its soft descriptor limit to the hard one and says so at start; stopped
// with writes in flight, it ends its log with the interrupt line, although the stop cuts those
// writes short.
TEST(CorvaneTest, RaisesTheDescriptorLimitAndEndsTheLogAtTheInterrupt) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlim_t hard = saved.rlim_max;
  // Without a hard limit of its own, the process is still bounded by the kernel's nr_open, so that
  // is the number the log is expected to show.
  if (hard == RLIM_INFINITY) hard = std::stoull(testkit::ReadFile("/proc/sys/fs/nr_open"));
  constexpr rlim_t low = 256;
  // The raise can only be seen if the hard limit lies above the lowered soft one.
  if (hard <= low) GTEST_SKIP() << "hard descriptor limit " << hard;

  testkit::TempDir dir;
  int port = 0;
  int trap = listenNeverAccepting(port);
  ASSERT_GE(trap, 0);
  testkit::ConfigXML c;
  c.logDirectory = dir.Path().string();
  c.ingestionPeriod = "1s";
  c.jitterMax = "10";
  c.ingestionPool = "300";
  c.topLogLevel = "DEBUG";
  std::string config = configXML(c);
  c.targets.clear();
  // 300 targets with a pool of 300 against a soft limit of 256. The callback waits for 250
  // connections, so 50 may lag behind without failing the test.
  for (int i = 0; i < 300; ++i) {
    auto t = testkit::TargetAt("k" + std::to_string(i), "b" + std::to_string(i), "brk",
                               "http://127.0.0.1:" + std::to_string(port) + "/trap");
    t.timeout = "60";
    c.targets.push_back(t);
  }
  config = dir.Write("corvane.xml", c.Text());
  const std::string logPath = (dir.Path() / "corvane.log").string();

  // The stop comes once most writes wait on the trap, which takes their connections and holds
  // them unanswered.
  std::vector<int> held;
  auto interruptInFlight = [&](pid_t pid) {
    setrlimit(RLIMIT_NOFILE, &saved);  // the program has its lowered limit: this test needs more
    pollfd p{trap, POLLIN, 0};
    // Half of the 40 s the program is given, so if too few writes arrive the count is reported and
    // the interrupt still goes out before the deadline.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (held.size() < 250 && std::chrono::steady_clock::now() < until) {
      // Waits in slices of 100 ms so that the time limit is looked at even when no connection
      // comes. Accepting also keeps the queue of 128 from filling up before 250 are reached.
      if (poll(&p, 1, 100) <= 0) continue;
      int s = accept4(trap, nullptr, nullptr, SOCK_CLOEXEC);
      if (s >= 0) held.push_back(s);
    }
    // The loop stops as soon as the count is reached, so it is exactly 250 or the time ran out.
    EXPECT_EQ(held.size(), 250u) << "the writes did not reach the trap";
    kill(pid, SIGINT);
  };
  // Only the soft limit goes down, since an unprivileged process could not raise its hard limit
  // again. The child takes its copy at the spawn, so restoring the limit here afterwards does not
  // change the child's.
  rlimit lowered{low, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto got = runProgram({"corvane", "-config", config}, std::chrono::seconds(40), CORVANE_BIN,
                        interruptInFlight);
  // Needed although the callback restores it too, because the callback does not run when the spawn
  // fails.
  setrlimit(RLIMIT_NOFILE, &saved);
  // Closed only after the program has ended; closing earlier would end the waiting writes and
  // leave nothing in flight at the stop.
  for (int s : held) close(s);
  close(trap);
  EXPECT_EQ(got.status, 0) << got.err;

  std::vector<std::string> lines;
  std::string text = testkit::ReadFile(logPath);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // A last line without a newline is kept as well; at then moves past the end and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // The start line, the limit line and the interrupt line are the least a complete run writes.
  ASSERT_GE(lines.size(), 3u) << text;
  // Compares line endings only, so whatever the log puts in front of the level does not matter.
  auto says = [](const std::string& line, const std::string& what) {
    return line.size() >= what.size() &&
           line.compare(line.size() - what.size(), what.size(), what) == 0;
  };
  EXPECT_TRUE(says(lines[0], " INFO *** corvane starting ***")) << text;
  // With a hard limit of 4096, for example, the line ends in "Open files limit: 4096 (raised from
  // 256)".
  EXPECT_TRUE(says(lines[1], " INFO Open files limit: " + std::to_string(hard) + " (raised from " +
                                 std::to_string(low) + ")"))
      << text;
  // Being last is the point: a message from a write cut short by the stop would show up after it.
  EXPECT_TRUE(says(lines.back(), " INFO Received: interrupt (Exiting...)")) << text;
}

// corvane-checkconfig, the unit's check before every start, must refuse what the start refuses,
// with the start's own message (and -configtest's line for a configuration that does not load),
// and create nothing: each broken configuration is given to both.
TEST(CheckConfigTest, RefusesWhatTheStartRefusesWithItsMessage) {
  testkit::TempDir dir;
  const std::string logs = (dir.Path() / "logs").string();
  std::filesystem::create_directory(logs);
  // A port held for the whole test, as by another service.
  int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(held, 1), 0);
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string heldAt = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // change runs before configXML, so it can set the log fields but not the URLs or targets, which
  // configXML overwrites.
  auto with = [&](auto change, const std::string& metricsAt = "") {
    testkit::ConfigXML c;
    c.logDirectory = logs;
    change(c);
    return configXML(c, metricsAt);
  };
  struct {
    const char* name;
    std::string xml;
    bool takenPortOnly;  // passes with --port-in-use-ok
  } cases[] = {
      {"level in small letters", with([](auto& c) { c.topLogLevel = "Info"; }), false},
      {"level ERROR", with([](auto& c) { c.topLogLevel = "ERROR"; }), false},
      {"rotation in days", with([](auto& c) { c.rotation = "1d"; }), false},
      {"retention without unit", with([](auto& c) { c.retention = "5"; }), false},
      {"rotation under a second", with([](auto& c) { c.rotation = "300ms"; }), false},
      {"rotation zero", with([](auto& c) { c.rotation = "0"; }), false},
      {"retention under rotation", with([](auto& c) {
         c.rotation = "24h";
         c.retention = "12h";
       }),
       false},
      {"missing log directory",
       with([&](auto& c) { c.logDirectory = (dir.Path() / "missing").string(); }), false},
      {"log directory is a file", with([&](auto& c) { c.logDirectory = dir.Write("plain", ""); }),
       false},
      {"log file is a directory", with([](auto& c) { c.topLevelLog = "."; }), false},
      {"metrics port taken", with([](auto&) {}, heldAt), true},
      {"metrics address not this machine's", with([](auto&) {}, "192.0.2.1:9464"), false},
  };
  // Each case is run three times: the start first, whose message becomes the expectation, then the
  // check, then the check with the taken port allowed.
  for (const auto& c : cases) {
    const std::string config = dir.Write("broken.xml", c.xml);
    auto start = runProgram({"corvane", "-config", config});
    // An assertion, because a start that accepts the file leaves no message to compare; it would
    // run to the deadline and end with -1.
    ASSERT_EQ(start.status, 2) << c.name << ": the start did not refuse it: " << start.err;
    ASSERT_FALSE(start.err.empty()) << c.name;
    auto check =
        runProgram({"corvane-checkconfig", config}, std::chrono::seconds(30), CHECKCONFIG_BIN);
    // The check answers 1 for a refused configuration and keeps 2 for wrong usage, while the start
    // uses 2.
    EXPECT_EQ(check.status, 1) << c.name;
    EXPECT_EQ(check.out, "") << c.name;
    EXPECT_EQ(check.err, start.err) << c.name;
    auto relaxed = runProgram({"corvane-checkconfig", "--port-in-use-ok", config},
                              std::chrono::seconds(30), CHECKCONFIG_BIN);
    // The option forgives a port in use and nothing else: an address that this machine does not
    // have is still refused.
    EXPECT_EQ(relaxed.status, c.takenPortOnly ? 0 : 1) << c.name;
    EXPECT_EQ(relaxed.err, c.takenPortOnly ? "" : start.err) << c.name;
  }
  // Has to happen before the good configuration below, which names this same port and must find it
  // free.
  close(held);

  // A configuration that does not load: -configtest's line, on standard error.
  const std::string bad = dir.Write("bad.xml", configXML(false));
  auto test = runProgram({"corvane", "-configtest", "-config", bad});
  auto check = runProgram({"corvane-checkconfig", bad}, std::chrono::seconds(30), CHECKCONFIG_BIN);
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out, "");
  // Same line, other stream: -configtest prints to standard output, the check to standard error.
  EXPECT_EQ(check.err, test.out);

  // A good one passes in silence and leaves the log directory as it was, the port free.
  const std::string fresh = (dir.Path() / "fresh").string();
  std::filesystem::create_directory(fresh);
  const std::string good =
      dir.Write("good.xml", with([&](auto& c) { c.logDirectory = fresh; }, heldAt));
  check = runProgram({"corvane-checkconfig", good}, std::chrono::seconds(30), CHECKCONFIG_BIN);
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out + check.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(fresh)) << "the check created a file";

  // No path, two paths and an empty path are all wrong usage.
  for (const auto& args : std::vector<std::vector<std::string>>{{"corvane-checkconfig"},
                                                                {"corvane-checkconfig", good, good},
                                                                {"corvane-checkconfig", ""}}) {
    check = runProgram(args, std::chrono::seconds(30), CHECKCONFIG_BIN);
    EXPECT_EQ(check.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(check.err, "usage: corvane-checkconfig [--port-in-use-ok] CONFIG\n");
  }
}

}  // namespace
}  // namespace corvane
