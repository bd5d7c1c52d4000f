// What main() sets up around the wizard: Qt's own Turkish texts and a private runtime folder.
#include "app/SelvaroProgram.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QStandardPaths>

#include <sys/stat.h>

#include "AppDoubles.h"

namespace selvaro {
namespace {

using namespace selvaro::testing;

// The captions Qt's message boxes give their buttons Yes, No and OK.
QStringList BoxButtons() {
  QMessageBox box(QMessageBox::Question, QString(), QStringLiteral("?"),
                  QMessageBox::Yes | QMessageBox::No | QMessageBox::Ok);
  return {box.button(QMessageBox::Yes)->text(), box.button(QMessageBox::No)->text(),
          box.button(QMessageBox::Ok)->text()};
}

// Debian's Qt translation is the oracle: the boxes speak Turkish only under a Turkish locale, and
// only while the translation object lives.
TEST(QtTranslation, TurkishLocaleGivesQtsOwnTurkishButtons) {
  EnsureApplication();
  const QStringList english{"&Yes", "&No", "OK"};
  ASSERT_EQ(BoxButtons(), english);
  EXPECT_EQ(InstallQtTranslation(QLocale(QLocale::English, QLocale::UnitedStates)), nullptr);
  EXPECT_EQ(InstallQtTranslation(QLocale(QLocale::German, QLocale::Germany)), nullptr);
  EXPECT_EQ(BoxButtons(), english);
  {
    const auto turkish = InstallQtTranslation(QLocale(QLocale::Turkish, QLocale::Turkey));
    ASSERT_NE(turkish, nullptr) << "qt6-translations-l10n is not installed (scripts/setup installs it)";
    EXPECT_EQ(BoxButtons(), (QStringList{"&Evet", "&Hayır", "Tamam"}));
  }
  EXPECT_EQ(BoxButtons(), english);
}

// Collects Qt's warnings while it lives.
class TQtWarnings {
 public:
  TQtWarnings() { FPrevious = qInstallMessageHandler(&TQtWarnings::Handle); }
  ~TQtWarnings() { qInstallMessageHandler(FPrevious); }
  static QStringList& Seen() {
    static QStringList seen;
    return seen;
  }

 private:
  static void Handle(QtMsgType, const QMessageLogContext&, const QString& text) { Seen() << text; }
  QtMessageHandler FPrevious;
};

class RuntimeFolder : public TTempRoot {
 protected:
  void SetUp() override {
    EnsureApplication();
    TTempRoot::SetUp();
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) FOldRuntime = old;
    unsetenv("XDG_RUNTIME_DIR");
    TQtWarnings::Seen().clear();
  }
  void TearDown() override {
    if (FOldRuntime)
      setenv("XDG_RUNTIME_DIR", FOldRuntime->c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    TTempRoot::TearDown();
  }
  static bool WarnedAboutRuntime() {
    for (const QString& text : TQtWarnings::Seen())
      if (text.contains(QStringLiteral("XDG_RUNTIME_DIR"))) return true;
    return false;
  }
  std::optional<std::string> FOldRuntime;
};

TEST_F(RuntimeFolder, UnsetGetsAPrivateFolderAndQtNoLongerWarns) {
  const TQtWarnings warnings;
  QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  ASSERT_TRUE(WarnedAboutRuntime());  // what every start printed before
  TQtWarnings::Seen().clear();

  EnsureRuntimeFolder();
  const std::string expected = PrivateFolder() + "/runtime";
  ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr);
  EXPECT_EQ(std::string(std::getenv("XDG_RUNTIME_DIR")), expected);
  struct stat st {};
  ASSERT_EQ(lstat(expected.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString(), expected);
  EXPECT_FALSE(WarnedAboutRuntime()) << TQtWarnings::Seen().join('\n').toStdString();
}

TEST_F(RuntimeFolder, ASetFolderIsKeptAndAnUnsafeOneIsNotUsed) {
  setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  EnsureRuntimeFolder();
  EXPECT_STREQ(std::getenv("XDG_RUNTIME_DIR"), "/run/user/4242");

  // The working folder is someone's symlink: nothing is made through it, and the program goes on.
  unsetenv("XDG_RUNTIME_DIR");
  const std::string elsewhere = FRoot + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), PrivateFolder().c_str()), 0);
  EnsureRuntimeFolder();
  EXPECT_EQ(std::getenv("XDG_RUNTIME_DIR"), nullptr);
  struct stat st {};
  EXPECT_NE(lstat((elsewhere + "/runtime").c_str(), &st), 0);
}

}  // namespace
}  // namespace selvaro
