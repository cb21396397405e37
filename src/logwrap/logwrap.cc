#include "logwrap/logwrap.h"

#include <fcntl.h>
#include <glob.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/os.h"

namespace corvane::logwrap {

namespace {

using std::chrono::nanoseconds;

__extension__ typedef __int128 int128;

// The zero time 0001-01-01 00:00:00 UTC lies this far before 1970: 719162 days.
constexpr int128 zeroTimeNanos = int128(719162) * 86400 * 1000000000;

// boundaryOffset is how far the boundary nearest to now lies from now: -r when now is less than
// half a period past a boundary, period - r otherwise (so halfway goes to the later boundary).
int128 boundaryOffset(SysTime now, nanoseconds period) {
  int128 p = period.count();
  int128 t = int128(now.time_since_epoch().count()) + zeroTimeNanos;
  int128 r = t % p;
  if (r < 0) r += p;
  return r + r < p ? -r : p - r;
}

nanoseconds clampNanos(int128 d) {
  constexpr int128 top = std::numeric_limits<nanoseconds::rep>::max();
  return nanoseconds(static_cast<nanoseconds::rep>(d > top ? top : d));
}

char* putDigits(char* p, unsigned v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// A stamp is "YYYY/MM/DD HH:MM:SS." and then "uuuuuu ".
constexpr std::size_t stampPrefixSize = 20;
constexpr std::size_t stampSize = stampPrefixSize + 7;

// putStampPrefix writes the stamp's first stampPrefixSize chars for the second s, in UTC.
char* putStampPrefix(char* p, std::chrono::sys_seconds s) {
  using namespace std::chrono;
  auto day = floor<days>(s);
  year_month_day ymd(day);
  hh_mm_ss<seconds> tod(s - day);
  p = putDigits(p, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  *p++ = '/';
  p = putDigits(p, static_cast<unsigned>(ymd.month()), 2);
  *p++ = '/';
  p = putDigits(p, static_cast<unsigned>(ymd.day()), 2);
  *p++ = ' ';
  p = putDigits(p, static_cast<unsigned>(tod.hours().count()), 2);
  *p++ = ':';
  p = putDigits(p, static_cast<unsigned>(tod.minutes().count()), 2);
  *p++ = ':';
  p = putDigits(p, static_cast<unsigned>(tod.seconds().count()), 2);
  *p++ = '.';
  return p;
}

char* putMicros(char* p, unsigned micros) {
  p = putDigits(p, micros, 6);
  *p++ = ' ';
  return p;
}

// endLine ends a line whose text is already in out, unless the text ended it.
template <typename Buffer>
void endLine(Buffer& out) {
  // out holds at least the level name and its blank, so an empty text gets its newline too.
  if (out[out.size() - 1] != '\n') out.push_back('\n');
}

void appendLine(std::string& out, SysTime t, std::string_view levelName, std::string_view text) {
  using namespace std::chrono;
  auto us = floor<microseconds>(t);
  auto s = floor<seconds>(us);
  char stamp[stampSize];
  char* p = putStampPrefix(stamp, s);
  p = putMicros(p, static_cast<unsigned>((us - s).count()));
  out.append(stamp, p);
  out.append(levelName);
  out.push_back(' ');
  out.append(text);
  endLine(out);
}

// Most messages the writer takes off the queue at once. Waking a producer that waits on a full
// queue tends to preempt the writer, so the writer frees room in large steps; a quarter of the
// queue keeps the messages held outside it small beside the queue's own bound.
constexpr std::size_t batchSize = 256;

// Capacity of the line buffer that is kept for the next line; a longer line's buffer is let go.
constexpr std::size_t keptLineCapacity = 64 * 1024;

// How many rotated files may share one second's name, each with its own ".<n>".
constexpr int maxSameName = 1000;

// renameNoReplace renames from to to unless to exists (EEXIST); 0 or the errno. A file system
// that cannot refuse to replace in the rename itself gets a hard link and an unlink.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  return ::unlink(from.c_str()) == 0 ? 0 : errno;
}

// Pruning warnings carry finished text; the format only passes it through.
constexpr std::string_view passThrough = "{}";

}  // namespace

Result<Level> GetLogLevelValue(const std::string& text) {
  for (std::size_t i = 0; i < LevelNames.size(); ++i)
    if (text == LevelNames[i]) return static_cast<Level>(i);
  return Error("failed to match error string value: " + text);
}

nanoseconds FirstRotationDelay(SysTime now, nanoseconds period) {
  int128 d = boundaryOffset(now, period) + period.count();
  if (d > period.count()) d -= period.count();
  return clampNanos(d);
}

nanoseconds NextRotationDelay(SysTime now, nanoseconds period) {
  return clampNanos(boundaryOffset(now, period) + period.count());
}

std::string FormatLogLine(SysTime t, std::string_view levelName, std::string_view text) {
  std::string out;
  appendLine(out, t, levelName, text);
  return out;
}

namespace {

struct periods {
  nanoseconds rotation, retention;
};

Result<periods> parsePeriods(const std::string& logRotationStr,
                             const std::string& logRetentionStr) {
  auto rotation = ParseDuration(logRotationStr);
  if (!rotation)
    return Errorf("error parsing duration out of \"{}\": {}", logRotationStr, rotation.error());
  auto retention = ParseDuration(logRetentionStr);
  if (!retention)
    return Errorf("error parsing duration out of \"{}\": {}", logRetentionStr, retention.error());
  // Boundaries are multiples of the period, so it has to be positive.
  if (rotation->count() <= 0) return Errorf("logRotation must be positive: \"{}\"", logRotationStr);
  // Rotated names carry whole seconds: two rotations within one second would share a name.
  if (*rotation < std::chrono::seconds(1))
    return Errorf("logRotation must be at least 1s: \"{}\"", logRotationStr);
  if (*retention < *rotation) return Error("logRetention must not be bigger than logRotation");
  return periods{*rotation, *retention};
}

Error openLogError(int err) { return Errorf("error opening log file: {}", ErrnoText(err)); }

Error appendError(const std::string& logFile, const Error& cause) {
  return Errorf("error opening {} for append: {}", logFile, cause);
}

}  // namespace

std::optional<Error> CheckLogger(const std::string& logFile, const std::string& logRotationStr,
                                 const std::string& logRetentionStr) {
  if (auto p = parsePeriods(logRotationStr, logRetentionStr); !p) return p.error();
  int fd = ::open(logFile.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  int err = errno;
  if (err == ENXIO) return std::nullopt;  // a FIFO without a reader yet
  if (err == ENOENT) {
    // Creating the file needs write and search rights on its directory, which must exist.
    auto slash = logFile.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : logFile.substr(0, slash + 1);
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return std::nullopt;
    err = errno;
  }
  return appendError(logFile, openLogError(err));
}

Result<std::shared_ptr<LogWrap>> NewLogger(const std::string& logFile, Level logLevel,
                                           const std::string& logRotationStr,
                                           const std::string& logRetentionStr, WriterHooks hooks) {
  auto p = parsePeriods(logRotationStr, logRetentionStr);
  if (!p) return p.error();

  std::shared_ptr<LogWrap> log(
      new LogWrap(logFile, logLevel, p->rotation, p->retention, std::move(hooks)));
  log->armRotation(FirstRotationDelay(std::chrono::system_clock::now(), p->rotation));

  if (logLevel < Level::Debug || logLevel > Level::Warning)
    return Error("failed to match DEBUG, INFO, or WARNING in LogLevel");
  if (auto err = log->openLog()) return appendError(logFile, *err);

  log->writerEnded = false;
  log->writer = std::jthread(
      [raw = log.get()](std::stop_token finish) { raw->msgQueueProcess(std::move(finish)); });
  return log;
}

LogWrap::LogWrap(std::string logFileName, Level logLevel, nanoseconds logRotation,
                 nanoseconds logRetention, WriterHooks hooks)
    : logFileName(std::move(logFileName)),
      logLevel(logLevel),
      logRotation(logRotation),
      logRetention(logRetention),
      hooks(std::move(hooks)) {}

LogWrap::~LogWrap() { CloseLog(); }

void LogWrap::CloseLog() { closeLog(std::nullopt); }

bool LogWrap::CloseLogUntil(std::chrono::steady_clock::time_point deadline) {
  return closeLog(deadline);
}

bool LogWrap::closeLog(std::optional<std::chrono::steady_clock::time_point> deadline) {
  closing.store(true);
  writer.request_stop();  // the last message may have set closing already
  {
    // The writer may be blocked in a write that never returns; a deadline lets the caller go on.
    std::unique_lock lock(endMu);
    auto done = [&] { return writerEnded; };
    if (!deadline) {
      ended.wait(lock, done);
    } else if (!ended.wait_until(lock, *deadline, done)) {
      return false;
    }
  }
  if (writer.joinable()) writer.join();
  if (logFile >= 0) {
    ::close(logFile);
    logFile = -1;
  }
  return true;
}

void LogWrap::queueMsg(logMsg msg) {
  // A message the writer would drop is dropped here: it would cost the writer a wake-up for
  // nothing. Above WARNING is written as WARNING, which every configured level keeps.
  if (msg.level < logLevel || closing.load(std::memory_order_relaxed)) return;
  // Counted before closing is looked at again: the last message's wait then sees this call.
  entering.fetch_add(1);
  if (!closing.load()) msgQueue.SendFromAnyThread(std::move(msg));
  leave();
}

bool LogWrap::queueUntil(logMsg msg, std::chrono::steady_clock::time_point deadline) {
  if (closing.load(std::memory_order_relaxed)) return false;
  entering.fetch_add(1);
  bool queued = !closing.load() && msgQueue.SendUntil(std::move(msg), deadline);
  leave();
  return queued;
}

void LogWrap::leave() {
  if (entering.fetch_sub(1) == 1 && closing.load()) {
    std::scoped_lock lock(gateMu);
    gateClear.notify_all();
  }
}

bool LogWrap::queueLast(logMsg msg, std::chrono::steady_clock::time_point deadline) {
  // A call that saw closing unset had already counted itself in entering, so once entering is
  // zero every message that may still come before this one is in the queue.
  if (closing.exchange(true)) return false;
  std::unique_lock lock(gateMu);
  if (!gateClear.wait_until(lock, deadline, [&] { return entering.load() == 0; })) return false;
  lock.unlock();
  return msgQueue.SendUntil(std::move(msg), deadline);
}

void LogWrap::armRotation(nanoseconds delay) {
  rotateAt = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
}

void LogWrap::msgQueueProcess(std::stop_token finish) {
  ::pthread_setname_np(::pthread_self(), "logwriter");
  std::vector<logMsg> batch;
  batch.reserve(batchSize);
  while (!finish.stop_requested()) {
    // The deadline is looked at before every take, so a queue that never empties cannot hold
    // a rotation back.
    if (std::chrono::steady_clock::now() >= rotateAt) {
      rotateLog();
      if (hooks.rotated) hooks.rotated(finish);
      armRotation(NextRotationDelay(std::chrono::system_clock::now(), logRotation));
      continue;
    }
    // A batch is taken under one lock, and producers waiting on a full queue are woken once per
    // batch rather than once per line.
    if (msgQueue.ReceiveUpTo(finish, rotateAt, batchSize, batch) == 0) continue;
    writeBatch(batch, finish);
  }
  while (msgQueue.TryReceiveUpTo(batchSize, batch) > 0) writeBatch(batch, finish);
  std::scoped_lock lock(endMu);
  writerEnded = true;
  ended.notify_all();
}

void LogWrap::writeBatch(std::vector<logMsg>& batch, std::stop_token finish) {
  for (const auto& msg : batch) write(msg, finish);
  batch.clear();
}

void LogWrap::write(const logMsg& msg, std::stop_token finish) {
  if (hooks.taken) hooks.taken(msg, finish);
  printfPrivate(msg);
}

void LogWrap::printfPrivate(const logMsg& msg) {
  // A level outside the enum is still a number: above WARNING it is written as one, below
  // DEBUG never.
  Level level = msg.level;
  bool rewritten = level > Level::Warning;
  if (rewritten) level = Level::Warning;
  if (level < logLevel) return;  // also drops every negative level
  // The line is built in one reused buffer; its stamp goes in last, as it is written.
  auto levelName = LevelNames[static_cast<std::size_t>(level)];
  line.clear();
  line.resize(stampSize);
  line.append(levelName);
  line.push_back(' ');
  std::size_t textAt = line.size();
  try {
    msg.AppendText(line);
  } catch (const std::exception& e) {
    // A value's formatter failed: keep the line, say why it is not filled in.
    line.resize(textAt);
    fmt::format_to(fmt::appender(line), "{} (format error: {})", msg.format, e.what());
  }
  if (rewritten)
    fmt::format_to(fmt::appender(line),
                   "(Received invalid log level of {}, so rewriting to WARNING.)",
                   static_cast<int>(msg.level));
  endLine(line);
  putStamp(line.data());
  // One write per line on an O_APPEND descriptor; a failed write only loses this line.
  [[maybe_unused]] auto n = ::write(logFile, line.data(), line.size());
  // One huge line (a response body) should not pin its buffer for the life of the process.
  if (line.capacity() > keptLineCapacity) line = fmt::memory_buffer();
}

void LogWrap::putStamp(char* out) {
  // CLOCK_REALTIME is what system_clock reads; asked directly, once per line.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != stampSecond) {
    putStampPrefix(stampPrefix, std::chrono::sys_seconds(std::chrono::seconds(now.tv_sec)));
    stampSecond = now.tv_sec;
  }
  std::memcpy(out, stampPrefix, stampPrefixSize);
  putMicros(out + stampPrefixSize, static_cast<unsigned>(now.tv_nsec / 1000));
}

std::optional<Error> LogWrap::openLog() {
  int fd = ::open(logFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return openLogError(errno);
  logFile = fd;
  return std::nullopt;
}

void LogWrap::rotateLog() {
  int fd = std::exchange(logFile, -1);
  if (::close(fd) != 0) Fatal("error closing previous log for log rotation: " + ErrnoText(errno));

  auto secs = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string rotated = fmt::format("{}.{}", logFileName, secs.time_since_epoch().count());
  // After the wall clock stepped back a rotated name may be taken: the earlier file keeps it,
  // and this one takes the first free ".<n>" after it.
  int err = 0;
  for (int n = 1; (err = renameNoReplace(logFileName, rotated)) == EEXIST && n <= maxSameName; ++n)
    rotated = fmt::format("{}.{}.{}", logFileName, secs.time_since_epoch().count(), n);
  if (err != 0)
    Fatal(fmt::format("error renaming old log for log rotation: rename {} {}: {}", logFileName,
                      rotated, ErrnoText(err)));

  if (auto err = openLog()) Fatal("error opening new log file for log rotation:" + err->Text());
  cleanOldLogs();
}

void LogWrap::cleanOldLogs() {
  glob_t found{};
  std::string pattern = logFileName + "*";
  int rc = ::glob(pattern.c_str(), 0, nullptr, &found);
  std::unique_ptr<glob_t, decltype(&::globfree)> freeFound(&found, &::globfree);
  if (rc == GLOB_NOMATCH) return;
  if (rc != 0) {
    warn(fmt::format("error getting log file list from glob: {}",
                     rc == GLOB_NOSPACE ? "out of memory" : "read error"));
    return;
  }
  auto now = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < found.gl_pathc; ++i) {
    const char* path = found.gl_pathv[i];
    struct stat st {};
    if (::stat(path, &st) != 0) {
      warn(fmt::format("error calling stat for {}: {}", path, ErrnoText(errno)));
      return;
    }
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
    if (now - mtime > logRetention && ::remove(path) != 0) {
      warn(fmt::format("error calling remove for {}: {}", path, ErrnoText(errno)));
      return;
    }
  }
}

void LogWrap::warn(const std::string& text) {
  // The writer is the queue's only consumer: waiting for room here would wait forever.
  if (!msgQueue.TrySend(logMsg(Level::Warning, passThrough, text)))
    printfPrivate(logMsg(Level::Warning, passThrough, text));
}

}  // namespace corvane::logwrap
