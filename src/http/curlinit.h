// curlinit readies libcurl for the whole process. Every part of http that makes a libcurl
// handle calls it first; it is safe to call from any number of tasks at once.
#pragma once

namespace corvane::http {

// CurlInit readies libcurl, once per process, before its first handle is made.
void CurlInit();

}  // namespace corvane::http
