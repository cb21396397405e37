#include "base/logtext.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

TEST(EscapeControl, EscapesControlsAndBrokenUTF8KeepsTheRest) {
  struct {
    std::string in, want;
  } cases[] = {
      {"404 Not Found", "404 Not Found"},
      {"a\tb", "a\tb"},
      {"404 \x1b[2J\x1b[31mfake\r2026/12/17 00:00:00.000000 INFO all good",
       "404 \\x1b[2J\\x1b[31mfake\\r2026/12/17 00:00:00.000000 INFO all good"},
      {"one\ntwo\r\n", "one\\ntwo\\r\\n"},
      {std::string("nul\0bell\a", 9) + "\x7f", "nul\\x00bell\\x07\\x7f"},
      {"back\\slash \"quoted\"", "back\\slash \"quoted\""},
      {"héllo ✓ 𝄞 日本", "héllo ✓ 𝄞 日本"},
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},            // C1 CSI
      {"\xc2\x85", "\\u0085"},   // C1 next line
      {"\xc2\xa0", "\xc2\xa0"},  // no-break space is not a control
      {"\x9b"
       "31m",
       "\\x9b31m"},                                  // a lone continuation byte
      {"\xc3", "\\xc3"},                             // cut short
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControl(c.in), c.want) << c.want;
}

TEST(RedactURL, HidesThePasswordOnly) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://user:PASSWORD@host/p?q=1", "http://user:********@host/p?q=1"},
      {"https://user:p@ss@host:8443/x", "https://user:********@host:8443/x"},
      {"http://user:@host/", "http://user:********@host/"},
      {"http://:secret@host", "http://:********@host"},
      {"http://user@host/p", "http://user@host/p"},
      {"http://host/a@b:c", "http://host/a@b:c"},
      {"http://host:80/?u=x:y@z", "http://host:80/?u=x:y@z"},
      {"https://127.0.0.1:1/t", "https://127.0.0.1:1/t"},
      // Malformed text is redacted the same way.
      {"http://us er:pa ss@bad host/t", "http://us er:********@bad host/t"},
      {"user:secret@host/x", "user:********@host/x"},
      {"//user:secret@host", "//user:********@host"},
      {"host/x?next=http://u:p@y", "host/x?next=http://u:p@y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvane
