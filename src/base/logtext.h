// Text made fit for the log: what a peer sent, with control characters escaped so that it can
// neither move the terminal nor start a line of its own, and URLs without their passwords.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// EscapeControl returns s with every control character but the tab escaped: "\r", "\n", "\x1b"
// and the like for C0 and DEL, "\u009b" for C1 code points, and "\xNN" for each byte that is not
// part of valid UTF-8. Printable text, UTF-8 included, comes back byte for byte.
std::string EscapeControl(std::string_view s);

// RedactURL returns url with the password of its user information shown as "********"
// ("http://user:********@host/p"). Works on text that does not parse as a URL too: the user
// information is whatever ends at the last "@" of the authority.
std::string RedactURL(std::string_view url);

}  // namespace corvane
