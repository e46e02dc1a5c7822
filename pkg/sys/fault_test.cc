// The fault injection of test builds, in this process: which operation is a point of which
// kind, how a placed failure reads, and which points a plan picks. What ends or holds the
// process is tried on a child of its own (testing/fault_run_test.cc).
#include "pkg/sys/fault.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace sys {
namespace {

using fault::Kind;

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fault::Built()) GTEST_SKIP() << "a build without fault injection (MOTREK_FAULTS=OFF)";
    dir_ = MakeTempDir("fault_test");
    plan("");
  }
  void TearDown() override {
    if (!fault::Built()) return;
    UnsetEnv("MOTREK_FAULT");
    fault::ResetForTest();
    std::filesystem::remove_all(FsPath(dir_));
  }

  static void plan(const std::string& text) {
    if (text.empty()) {
      UnsetEnv("MOTREK_FAULT");
    } else {
      SetEnv("MOTREK_FAULT", text);
    }
    fault::ResetForTest();
  }
  std::string path(std::string_view name) const { return JoinPath(dir_, name); }
  static std::string read(const std::string& path) {
    return File(path, File::Mode::kRead).ReadAll();
  }
  // The failure `op` throws ("" for none), with the errno value it carries.
  static std::string failure(const std::function<void()>& op, int* err = nullptr) {
    try {
      op();
    } catch (const SystemFailure& e) {
      if (err) *err = e.err();
      return e.what();
    } catch (const Failure& e) {
      return e.what();
    }
    return "";
  }

  std::string dir_;
};

// Each operation of the system layer that changes a file is one point of its kind; reads,
// sizes and the opening of an existing file are none.
TEST_F(FaultTest, EveryChangeOfAFileIsAPointOfItsKind) {
  const std::string a = path("a"), b = path("b"), sub = path("sub");
  auto passed = [] {
    std::string out;
    for (int k = 0; k < fault::kKinds; ++k) {
      out += std::string(fault::KindName(static_cast<Kind>(k))) + "=" +
             std::to_string(fault::Passed(static_cast<Kind>(k))) + " ";
    }
    return out;
  };
  const struct {
    const char* what;
    std::function<void()> op;
    std::string after;
  } steps[] = {
      {"create", [&] { File(a, File::Mode::kCreate).Close(); },
       "write=0 sync=0 truncate=0 rename=0 create=1 remove=0 lock=0 "},
      {"write", [&] { File(a, File::Mode::kAppend).WriteAll("abc"); },
       "write=1 sync=0 truncate=0 rename=0 create=1 remove=0 lock=0 "},
      {"sync", [&] { File(a, File::Mode::kWrite).Sync(); },
       "write=1 sync=1 truncate=0 rename=0 create=1 remove=0 lock=0 "},
      {"sync a directory", [&] { SyncPath(dir_); },
       "write=1 sync=2 truncate=0 rename=0 create=1 remove=0 lock=0 "},
      {"truncate", [&] { File(a, File::Mode::kWrite).Truncate(1); },
       "write=1 sync=2 truncate=1 rename=0 create=1 remove=0 lock=0 "},
      {"read", [&] { EXPECT_EQ(read(a), "a"); },
       "write=1 sync=2 truncate=1 rename=0 create=1 remove=0 lock=0 "},
      {"rename", [&] { RenameReplacing(a, b); },
       "write=1 sync=2 truncate=1 rename=1 create=1 remove=0 lock=0 "},
      {"mkdir", [&] { EXPECT_TRUE(MakeDir(sub)); },
       "write=1 sync=2 truncate=1 rename=1 create=2 remove=0 lock=0 "},
      {"new file", [&] { File(path("n"), File::Mode::kCreateNew).Close(); },
       "write=1 sync=2 truncate=1 rename=1 create=3 remove=0 lock=0 "},
      {"remove", [&] { EXPECT_TRUE(RemoveFile(b)); },
       "write=1 sync=2 truncate=1 rename=1 create=3 remove=1 lock=0 "},
  };
  for (const auto& step : steps) {
    step.op();
    EXPECT_EQ(passed(), step.after) << step.what;
  }
}

// A failure placed at a point throws as the system's own would, the operation left undone:
// a full disk, or a failing one.
TEST_F(FaultTest, PlacedFailureReadsAsTheSystemsOwnAndLeavesTheOperationUndone) {
  const std::string a = path("a"), b = path("b");
  File(a, File::Mode::kCreate).WriteAll("old");
  const struct {
    std::string plan;
    std::function<void()> op;
    std::string text;
    int err;
    std::function<void()> check;
  } cases[] = {
      {"sync:1:eio", [&] { File(a, File::Mode::kWrite).Sync(); }, "fsync " + a, EIO, [] {}},
      {"sync:1:enospc", [&] { SyncPath(dir_); }, "fsync " + dir_, ENOSPC, [] {}},
      {"rename:1:eio", [&] { RenameReplacing(a, b); }, "rename " + a, EIO,
       [&] { EXPECT_FALSE(PathExists(b)); }},
      {"truncate:1:enospc", [&] { File(a, File::Mode::kWrite).Truncate(0); }, "truncate " + a,
       ENOSPC, [&] { EXPECT_EQ(read(a), "old"); }},
      {"remove:1:eio", [&] { RemoveFile(a); }, "remove " + a, EIO,
       [&] { EXPECT_TRUE(PathExists(a)); }},
      {"create:1:enospc", [&] { File(b, File::Mode::kCreate); }, "open " + b, ENOSPC,
       [&] { EXPECT_FALSE(PathExists(b)); }},
      {"create:1:eio", [&] { MakeDir(b); }, "mkdir " + b, EIO,
       [&] { EXPECT_FALSE(PathExists(b)); }},
  };
  for (const auto& c : cases) {
    plan(c.plan);
    int err = 0;
    std::string text = failure(c.op, &err);
    EXPECT_EQ(text, c.text + ": " + std::string(std::strerror(c.err))) << c.plan;
    EXPECT_EQ(err, c.err) << c.plan;
    c.check();
    // The same operation once more is the second point: it passes.
    EXPECT_EQ(failure(c.op), "") << c.plan;
    std::filesystem::remove(FsPath(b));
    std::filesystem::remove(FsPath(a));
    File(a, File::Mode::kCreate).WriteAll("old");
  }
}

// A full disk takes part of a write before it refuses the rest, as a real one does; a
// failing one writes nothing.
TEST_F(FaultTest, FullDiskTakesPartOfAWrite) {
  const std::string a = path("a");
  File(a, File::Mode::kCreate).Close();
  plan("write:1:enospc");
  EXPECT_EQ(failure([&] { File(a, File::Mode::kAppend).WriteAll("0123456789"); }),
            "write " + a + ": " + std::strerror(ENOSPC));
  EXPECT_EQ(read(a), "01234");
  plan("write:1:eio");
  EXPECT_EQ(failure([&] { File(a, File::Mode::kAppend).WriteAll("0123456789"); }),
            "write " + a + ": " + std::strerror(EIO));
  EXPECT_EQ(read(a), "01234");
}

// The plan counts only the points of its kind on paths that hold its text: the N-th of
// those fails alone, or every one from it on with "N+".
TEST_F(FaultTest, PlanPicksTheNthPointOnPathsHoldingItsText) {
  const std::string unit = path("1.unit"), other = path("app.db");
  File(unit, File::Mode::kCreate).Close();
  File(other, File::Mode::kCreate).Close();
  auto writes = [&](const std::string& p, int n) {
    std::string out;
    File f(p, File::Mode::kAppend);
    for (int i = 0; i < n; ++i) out += failure([&] { f.WriteAll("x"); }).empty() ? "." : "F";
    return out;
  };
  plan("write:2:eio:unit");
  EXPECT_EQ(writes(other, 3), "...");
  EXPECT_EQ(writes(unit, 4), ".F..");
  plan("write:3+:enospc:.unit");
  EXPECT_EQ(writes(unit, 2), "..");
  EXPECT_EQ(writes(other, 2), "..");
  EXPECT_EQ(writes(unit, 3), "FFF");
  plan("write:1:eio");
  EXPECT_EQ(writes(other, 2), "F.");
}

}  // namespace
}  // namespace sys
