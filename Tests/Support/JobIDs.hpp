#pragma once
// Well-formed job ids: "paj_" and a version-4 UUID whose first group is `run` and whose last is `n`.
#include <cstdio>
#include <string>

namespace orvane::test {

inline std::string jobID(int n, unsigned run = 0) {
  char id[48];
  std::snprintf(id, sizeof id, "paj_%08x-0000-4000-8000-%012d", run, n);
  return id;
}

}  // namespace orvane::test
