/*
 * Runs the GoogleTest suite, unless a flag and one further argument turn the process into a crash
 * child.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "CrashChild.hpp"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], orvane::test::kCrashChildFlag) == 0) return orvane::test::runCrashChild(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
