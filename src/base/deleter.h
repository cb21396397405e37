// Deleter lets a std::unique_ptr own a C library's handle: Deleter<xmlFreeDoc> and the like.
#pragma once

namespace corvane {

template <auto Free>
struct Deleter {
  void operator()(auto* p) const { Free(p); }
};

}  // namespace corvane
