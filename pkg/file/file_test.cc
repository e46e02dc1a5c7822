/*
 * Pins down two pieces of the package: the extension lookup, driven by a table of literal inputs
 * and results, and directory creation, run against the real file system. Each CreateDir test gets
 * a fresh temporary directory from the fixture and works only below it, so the tests share no
 * state and need no order.
 */
#include "pkg/file/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pkg/file/mime.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace {

TEST(MimeByExt, Table) {
  struct Case {
    const char* ext;
    const char* mime;
  };
  const Case cases[] = {
      {"jpg", "image/jpeg"},
      {".JPEG", "image/jpeg"},
      {"..jpg", "image/jpeg"},
      {"JpEg", "image/jpeg"},
      {"PNG", "image/png"},
      {"pdf", "application/pdf"},
      {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},

      // Unlisted, empty or only dots.
      {"", "application/octet-stream"},
      {".", "application/octet-stream"},
      {"...", "application/octet-stream"},
      {"doc", "application/octet-stream"},
      {"gif", "application/octet-stream"},
      {"tif", "application/octet-stream"},
      {"xls", "application/octet-stream"},
      // Only leading dots are removed, and nothing else is trimmed.
      {"jpg.", "application/octet-stream"},
      {"j.pg", "application/octet-stream"},
      {" jpg", "application/octet-stream"},
      {"file.jpg", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    // The message quotes the extension, so that a failing row with an empty or blank-led input can
    // still be told apart.
    EXPECT_EQ(file::MimeByExt(c.ext), c.mime) << "ext \"" << c.ext << "\"";
  }
}

class CreateDirTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = sys::MakeTempDir("file_test"); }
  // Runs after a failed assertion too, and takes the whole tree with whatever the test left in it.
  void TearDown() override { std::filesystem::remove_all(sys::FsPath(dir_)); }

  std::string dir_;
};

TEST_F(CreateDirTest, MakesOneLevelAndAcceptsWhatExists) {
  std::string path = sys::JoinPath(dir_, "d");
  file::CreateDir(path);
  EXPECT_TRUE(std::filesystem::is_directory(sys::FsPath(path)));

  file::CreateDir(path);  // present already: no failure

  std::string plain = sys::JoinPath(dir_, "plain");
  sys::File(plain, sys::File::Mode::kCreate).Close();
  file::CreateDir(plain);  // whatever lies there is accepted
  EXPECT_TRUE(std::filesystem::is_regular_file(sys::FsPath(plain)));
}

TEST_F(CreateDirTest, NewDirectoryHasBits0755LessTheUmask) {
  if (!sys::IsPosix()) GTEST_SKIP() << "directories carry no POSIX mode bits here";
  std::string path = sys::JoinPath(dir_, "d");
  file::CreateDir(path);
  // The mask leaves out set-id and sticky bits, which a new directory may inherit from its parent.
  auto bits = static_cast<int>(std::filesystem::status(path).permissions()) & 0777;
  // With a umask of 022 this expects 0755, with 077 it expects 0700.
  EXPECT_EQ(bits, 0755 & ~sys::CreationMask());
}

TEST_F(CreateDirTest, MissingParentFailsWithSystemText) {
  // Both "no" and "d" are missing, and CreateDir makes the last level only.
  std::string path = sys::JoinPath(sys::JoinPath(dir_, "no"), "d");
  try {
    file::CreateDir(path);
    FAIL() << "no failure";
  } catch (const sys::Failure& e) {
    EXPECT_EQ(std::string(e.what()), "mkdir " + path + ": No such file or directory");
  }
}

}  // namespace
