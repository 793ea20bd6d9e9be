#pragma once
// The window tests' fixtures: a bridge on a temporary program folder and the
// window that renders it, torn down with the session stopped and the server
// closed, so that no test leaks into the next.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/mainwindow.h"
#include "bridge/bridge.h"
#include "net/tcpserver.h"
#include "platform/application.h"
#include "tests/support/tempdir.h"

using namespace quillan;

// A temporary program folder; the fixture's own test writes its files first.
class TWindowFolderTest : public ::testing::Test {
protected:
  ~TWindowFolderTest() override { TApplication::Instance().OnException = nullptr; }

  // Stops what a test may have left running; a bridge must not be destroyed
  // with its session open.
  static void Tidy(TBridge& Bridge) {
    if (Bridge.Active()) Dispatch([&Bridge] { Bridge.Stop(); });
    Bridge.Server().SetListen(false);
    TApplication::Instance().OnException = nullptr;
  }

  TTempDir Temp;
};

// A window over a bridge, built at once on the folder.
class TWindowTest : public TWindowFolderTest {
protected:
  ~TWindowTest() override { Tidy(Bridge); }

  TBridge Bridge{Temp.Path(), "quillan"};
  TMainWindow Form{Bridge, Temp.Path(), "quillan"};
};
