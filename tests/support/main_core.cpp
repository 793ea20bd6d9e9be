// Shared test main of the layers below the window: a core application, so
// timers, sockets and the serial line run on its event loop and no widget
// library is needed.
#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  QCoreApplication App(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
