// The GUI tests run in one QApplication, on the offscreen platform unless the
// environment names another (the screenshot run uses xcb under Xvfb).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "client/app/program.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication qt(argc, argv);
  app::nameProgram();
  return RUN_ALL_TESTS();
}
