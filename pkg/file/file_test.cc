#include "pkg/file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "pkg/file/mime.h"
#include "pkg/sys/error.h"

namespace {

// The bits a file made with mode 0755 gets under the process's umask.
mode_t expectedBits() {
  mode_t mask = umask(0);
  umask(mask);
  return 0755 & ~mask;
}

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
    EXPECT_EQ(file::MimeByExt(c.ext), c.mime) << "ext \"" << c.ext << "\"";
  }
}

class CreateDirTest : public testing::Test {
 protected:
  void SetUp() override {
    // Under the system's temporary directory, which TMPDIR may move.
    std::string tmpl = (std::filesystem::temp_directory_path() / "file_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

TEST_F(CreateDirTest, MakesOneLevelAndAcceptsWhatExists) {
  std::string path = dir_ + "/d";
  file::CreateDir(path);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, expectedBits());

  file::CreateDir(path);  // present already: no failure

  std::string plain = dir_ + "/plain";
  ASSERT_EQ(close(creat(plain.c_str(), 0644)), 0);
  file::CreateDir(plain);  // whatever lies there is accepted
}

TEST_F(CreateDirTest, MissingParentFailsWithSystemText) {
  std::string path = dir_ + "/no/d";
  try {
    file::CreateDir(path);
    FAIL() << "no failure";
  } catch (const sys::Failure& e) {
    EXPECT_EQ(std::string(e.what()), "mkdir " + path + ": No such file or directory");
  }
}

}  // namespace
