// Opening documents and links: what reaches the desktop is one URL carrying
// the path unchanged, whatever characters it holds.
#include "app/shell.h"

#include <QDesktopServices>
#include <QObject>
#include <QUrl>
#include <gtest/gtest.h>

using namespace quillan;

namespace {

// Catches the URLs that QDesktopServices hands to a registered handler, so nothing reaches the
// real desktop. The handler is looked up by the method name "Open", so it must stay a slot;
// Q_OBJECT and the moc include at the end make it one.
class TUrlCatcher : public QObject {
  Q_OBJECT
public:
  QList<QUrl> Urls;
public slots:
  void Open(const QUrl& Url) { Urls.append(Url); }
};

class ShellTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* Scheme : {"file", "http", "https"})
      QDesktopServices::setUrlHandler(Scheme, &Catcher, "Open");
  }
  // Unregistering every scheme keeps later tests from routing URLs to a Catcher that no longer
  // exists.
  void TearDown() override {
    for (const char* Scheme : {"file", "http", "https"}) QDesktopServices::unsetUrlHandler(Scheme);
  }
  TUrlCatcher Catcher;
};

TEST_F(ShellTest, DocumentPathReachesTheViewerUnchanged) {
  // Spaces, quotes, shell syntax, '#', '?', a literal "%20" and a leading dash each have to come
  // back from toLocalFile unchanged. So the path must never be split, escaped twice or read as an
  // option.
  const std::string Paths[] = {
      "/opt/quillan/quillan.txt",
      "/tmp/a b/it's; $(touch x) `id` & \"q\".txt",
      "/tmp/#hash?query%20.txt",
      "/tmp/-dash.txt",
  };
  for (const std::string& Path : Paths) {
    Catcher.Urls.clear();
    EXPECT_TRUE(OpenDocument(Path));
    ASSERT_EQ(Catcher.Urls.size(), 1) << Path;
    EXPECT_EQ(Catcher.Urls[0].scheme(), "file");
    EXPECT_EQ(Catcher.Urls[0].toLocalFile().toStdString(), Path);
  }
}

TEST_F(ShellTest, LinksOpenOnlyWhenTheyAreUrls) {
  EXPECT_TRUE(OpenLink("http://example.com/a?b=c"));
  ASSERT_EQ(Catcher.Urls.size(), 1);
  EXPECT_EQ(Catcher.Urls[0].toString(), "http://example.com/a?b=c");
  Catcher.Urls.clear();
  for (const char* Bad : {"", "no scheme at all", "http://exa mple.com/"}) {
    EXPECT_FALSE(OpenLink(Bad)) << Bad;
  }
  EXPECT_FALSE(OpenDocument(""));
  EXPECT_TRUE(Catcher.Urls.isEmpty());
}

}  // namespace

#include "shell_test.moc"
