#pragma once

// A broken property must end the run the way a sanitizer finding does, so that libFuzzer keeps
// the input as a reproducer and the script fails.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace orbitfolio::fuzz {

inline void check(bool holds, const char* property, std::string_view detail = {}) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n  detail: %.*s\n", property, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace orbitfolio::fuzz
