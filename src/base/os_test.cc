#include "base/os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.h"

namespace corvane {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(ErrnoText, SameTextsFromManyTasksAtOnce) {
  struct {
    int err;
    const char* want;
  } cases[] = {{ENOENT, "No such file or directory"},
               {EISDIR, "Is a directory"},
               {ECONNREFUSED, "Connection refused"},
               {99999, "Unknown error 99999"}};
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.err), c.want);
  // Each task asks for its own errno many times while the others ask for theirs: a text shared
  // between threads would show another task's words.
  constexpr int tasks = 4;
  std::latch start(tasks);
  std::vector<int> wrong(tasks);
  {
    std::vector<std::jthread> askers;
    for (int t = 0; t < tasks; ++t)
      askers.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < 20000; ++i)
          if (ErrnoText(cases[t].err) != cases[t].want) ++wrong[t];
      });
  }
  for (int t = 0; t < tasks; ++t) EXPECT_EQ(wrong[t], 0) << cases[t].want;
}

TEST(UniqueFd, ClosesOnEveryWayOutUnlessReleased) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), fds[0]);
  }
  EXPECT_FALSE(isOpen(fds[0]));
  int kept;
  {
    UniqueFd c(fds[1]);
    kept = c.release();
  }
  EXPECT_TRUE(isOpen(kept));
  UniqueFd d(kept);
  d.reset();
  EXPECT_FALSE(isOpen(kept));
}

TEST(ReadAll, ReadsToTheEndWithinTheLimit) {
  testkit::TempDir dir;
  std::string big(200000, 'x');  // past the first buffer, so it has to grow
  big[12345] = 'y';
  struct {
    std::string content;
    std::size_t limit;
    bool ok;
  } cases[] = {
      {"", 10, true},
      {"abc", 3, true},
      {"abcd", 3, false},
      {big, big.size(), true},
      {big, big.size() - 1, false},
      {big, 1 << 30, true},
  };
  for (const auto& c : cases) {
    std::string path = dir.Write("f", c.content);
    auto got = ReadFile(path, c.limit);
    ASSERT_EQ(bool(got), c.ok) << c.content.size() << " " << c.limit;
    if (c.ok) {
      EXPECT_EQ(*got, c.content);
    } else {
      EXPECT_TRUE(got.error().Is(FileTooLarge));
    }
    // A pipe gives no size hint.
    UniqueFd in(::open(path.c_str(), O_RDONLY));
    auto fromFd = ReadAll(in.get(), c.limit);
    ASSERT_EQ(bool(fromFd), c.ok);
    if (c.ok) {
      EXPECT_EQ(*fromFd, c.content);
    }
  }
}

TEST(ReadAll, AnEndlessSourceStopsAtTheLimit) {
  auto got = ReadFile("/dev/zero", 1 << 20);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(FileTooLarge));
  EXPECT_EQ(got.error().Text(), "file too large");
}

TEST(ReadFile, SystemErrorsAreTheSystemsText) {
  testkit::TempDir dir;
  EXPECT_EQ(ReadFile((dir.Path() / "none").string(), 10).error().Text(),
            "No such file or directory");
  EXPECT_EQ(ReadFile(dir.Path().string(), 10).error().Text(), "Is a directory");
}

}  // namespace
}  // namespace corvane
