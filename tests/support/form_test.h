#pragma once
// The base of every fixture that builds a main window: a temporary program
// folder, and a tidy end (a running session stopped, the server closed, the
// application's failure hook cleared) so that no test leaks into the next.
//
// TFormFolderTest is for fixtures that write their files before building the
// window themselves; TFormTest builds it at once, without FormCreate, with the
// bridge state that window creation would set (folder, base name and the
// framed default access messages).

#include <gtest/gtest.h>

#include <QPushButton>

#include <string>

#include "app/Unit1.h"
#include "bridge/constants.h"
#include "platform/application.h"
#include "tests/support/tempdir.h"

// An access message as the bridge sends it: framed by line breaks.
inline std::string FramedMessage(const std::string& Text) { return "\r\n" + Text + "\r\n"; }

class TFormFolderTest : public ::testing::Test {
protected:
  ~TFormFolderTest() override { TApplication::Instance().OnException = nullptr; }

  // Stops what a test may have left running on Form; a window must not be
  // destroyed with its session open.
  static void Tidy(TForm1& Form) {
    if (Form.BitBtn3->isEnabled()) Dispatch([&Form] { Form.BitBtn3Click(); });
    Form.Server->SetListen(false);
    // FormCreate may have hooked the window into the application object.
    TApplication::Instance().OnException = nullptr;
  }

  TTempDir Temp;
};

class TFormTest : public TFormFolderTest {
protected:
  TFormTest() {
    Form.Bridge.AppDir = Temp.Path();
    Form.Bridge.AppBaseName = "quillan";
    Form.Bridge.AccessDeniedMsg = FramedMessage(DefaultAccessDeniedMsg);
    Form.Bridge.AccessAllowedMsg = FramedMessage(DefaultAccessAllowedMsg);
  }
  ~TFormTest() override { Tidy(Form); }

  TForm1 Form{Temp.File("quillan")};
};
