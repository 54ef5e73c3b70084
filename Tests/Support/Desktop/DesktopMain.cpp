// The main of every test program that shows windows: the QApplication lives for the whole
// run, on a real X server unless a test program asks for Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const bool offscreen = platform && std::strcmp(platform, "offscreen") == 0;
  const char* display = std::getenv("DISPLAY");
  if (!offscreen && (!display || !*display)) {
    std::fprintf(stderr,
                 "These tests need an X server with a window manager: DISPLAY is not set. "
                 "Run them through rig/test, or source rig/setup.d/30-desktop.sh first.\n");
    return 1;
  }
  if (!offscreen) setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
