#include "pkg/file/path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pkg/file/copy.h"
#include "pkg/file/durable.h"
#include "pkg/sys/os.h"

namespace file {
namespace {

// The same paths on both systems: each row says what POSIX and what Windows make of it.
TEST(PathTest, CleanJoinAndDir) {
  struct Case {
    std::string path, posix, windows;
  };
  // On POSIX a backslash is an ordinary character, so "C:\..\x" is a single element and comes back
  // unchanged, while Windows drops the ".." at the root.
  const Case clean[] = {
      {"", ".", "."},
      {"a//b/../c/", "a/c", "a\\c"},
      {"/../x", "/x", "\\x"},
      {"../x", "../x", "..\\x"},
      {"C:\\Тракстан\\..\\Колеон\\.\\user", "C:\\Тракстан\\..\\Колеон\\.\\user",
       "C:\\Колеон\\user"},
      {"c:/Fleet//fleet.db", "c:/Fleet/fleet.db", "c:\\Fleet\\fleet.db"},
      {"C:\\..\\x", "C:\\..\\x", "C:\\x"},
      {"C:x\\..", "C:x\\..", "C:"},
      {"\\\\server\\share\\..\\fleet.db", "\\\\server\\share\\..\\fleet.db",
       "\\\\server\\share\\fleet.db"},
  };
  for (const Case& c : clean) {
    EXPECT_EQ(CleanPath(c.path), sys::IsPosix() ? c.posix : c.windows) << c.path;
  }
  const Case dirs[] = {
      {"fleet.db", ".", "."},
      {"/srv/fleet.db", "/srv", "\\srv"},
      {"/fleet.db", "/", "\\"},
      {"C:\\fleet.db", ".", "C:\\"},
      {"C:fleet.db", ".", "C:"},
      {"D:\\Тракстан\\fleet.db", ".", "D:\\Тракстан"},
      {"\\\\server\\share\\fleet.db", ".", "\\\\server\\share\\"},
  };
  for (const Case& c : dirs) {
    EXPECT_EQ(DirPath(c.path), sys::IsPosix() ? c.posix : c.windows) << c.path;
  }
  EXPECT_EQ(JoinPath("D:\\Тракстан", "codes.json"),
            sys::IsPosix() ? "D:\\Тракстан/codes.json" : "D:\\Тракстан\\codes.json");
  EXPECT_EQ(JoinPath("/srv", "codes.json"),
            sys::IsPosix() ? "/srv/codes.json" : "\\srv\\codes.json");
  EXPECT_TRUE(sys::IsAbsolutePath(AbsPath("fleet.db")));
  EXPECT_EQ(AbsPath(ExecutableDir()), ExecutableDir());
}

// A durable file and a copy land whole under Cyrillic names, bytes unchanged, with no
// temporary file left beside them.
TEST(PathTest, DurableFilesAndCopiesUnderCyrillicNames) {
  std::string dir = sys::JoinPath(sys::MakeTempDir("path_test"), "Колеон");
  ASSERT_TRUE(sys::MakeDir(dir));
  std::string made = JoinPath(dir, "резерв.json"), copied = JoinPath(dir, "копия.db");
  const std::string bytes("a\nb\r\n\x1a\0end", 10);
  {
    DurableFile out(made, Umasked(0644));
    out.Write(bytes);
    out.Commit();
  }
  EXPECT_EQ(CopyFile(made, copied), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(sys::File(copied, sys::File::Mode::kRead).ReadAll(), bytes);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(sys::FsPath(dir))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);
  std::filesystem::remove_all(sys::FsPath(dir).parent_path());
}

// A message about a file written through its temporary name names the file itself; text that
// only looks like the mark is left as it is.
TEST(PathTest, MessagesNameTheFileNotItsTemporary) {
  std::string dir = sys::MakeTempDir("path_test");
  std::string made = JoinPath(dir, "app.db");
  {
    DurableFile out(made, Umasked(0644));
    EXPECT_EQ(RealNames("open " + out.temp() + ": No space left on device; " + out.temp()),
              "open " + made + ": No space left on device; " + made);
  }
  EXPECT_EQ(RealNames("a.motrek-abc b.motrek-"), "a.motrek-abc b.motrek-");
  EXPECT_EQ(RealNames("x.motrek-ab-cdef"), "x.motrek-ab-cdef");
  std::filesystem::remove_all(sys::FsPath(dir));
}

}  // namespace
}  // namespace file
