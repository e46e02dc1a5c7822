// The fault injection of test builds on a program of its own (fault_child.cc): a kill, an
// interruption and a hold at their exact point, the counts a run leaves, and a plan that
// cannot be read.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "pkg/sys/fault.h"
#include "pkg/sys/os.h"
#include "pkg/sys/testing/system.h"

namespace sys::testing {
namespace {

std::string faultChild() {
  return JoinPath(Utf8Path(FsPath(ExecutablePath()).parent_path()),
                  IsPosix() ? "fault_test_child" : "fault_test_child.exe");
}

std::string readFile(const std::string& path) {
  if (!PathExists(path)) return "(none)";
  return File(path, File::Mode::kRead).ReadAll();
}

const std::string kAllSteps = "create\nwrite\nwrite\nwrite\nsync\nrename\nremove\n";

class FaultRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fault::Built()) GTEST_SKIP() << "a build without fault injection (MOTREK_FAULTS=OFF)";
    dir_ = MakeTempDir("motrek-fault-run-");
    work_ = JoinPath(dir_, "work");
    MakeDir(work_);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(FsPath(dir_), ignored);
  }

  // Starts the program with the variables `env`, its standard output and error in files.
  std::unique_ptr<Child> start(std::vector<std::pair<std::string, std::string>> env) {
    ChildOptions options;
    options.out = ChildStream::kFile;
    options.err = ChildStream::kFile;
    options.env = std::move(env);
    return std::make_unique<Child>(faultChild(), std::vector<std::string>{work_}, dir_, options);
  }
  std::string at(std::string_view name) const { return JoinPath(work_, name); }

  std::string dir_, work_;
};

// A kill at the second write ends the program there: the first write made, nothing after.
TEST_F(FaultRunTest, KillEndsTheProgramAtItsPoint) {
  auto child = start({{"MOTREK_FAULT", "write:2:kill"}});
  EXPECT_EQ(child->Wait(), -1);
  EXPECT_EQ(child->EndingSignal(), IsPosix() ? 9 : 0);
  EXPECT_EQ(child->Output(), "create\nwrite\n");
  EXPECT_EQ(readFile(at("f")), "abc");
}

// A failure ends the operation as the system's would, and the program reports it; only the
// path that holds the plan's text is counted.
TEST_F(FaultRunTest, FailureOnAPathHoldingTheText) {
  auto child = start({{"MOTREK_FAULT", "sync:1:eio:" + at("f")}});
  EXPECT_EQ(child->Wait(), 1);
  EXPECT_EQ(child->Output(),
            "create\nwrite\nwrite\nwrite\nfsync " + at("f") + ": " + std::strerror(EIO) + "\n");
  auto other = start({{"MOTREK_FAULT", "sync:1:eio:elsewhere"}});
  EXPECT_EQ(other->Wait(), 0);
  EXPECT_EQ(other->Output(), kAllSteps);
}

// An interruption placed at a point is recorded as SIGINT's is: the program goes on to its
// next safe point (here its end) and tells it.
TEST_F(FaultRunTest, InterruptIsRecordedAtItsPoint) {
  auto child = start({{"MOTREK_FAULT", "sync:1:interrupt"}});
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(child->Output(), kAllSteps + "interrupted by SIGINT\n");
}

// A hold stops the program at its point, tells so by the file it makes, and lets it go on
// when that file is removed; a kill or an interruption from outside meets it exactly there.
TEST_F(FaultRunTest, HoldWaitsAtItsPointForTheTest) {
  const std::string held = JoinPath(dir_, "held");
  for (const std::string how : {"release", "kill", "interrupt"}) {
    std::filesystem::remove(FsPath(at("g")));
    auto child = start({{"MOTREK_FAULT", "rename:1:hold"}, {"MOTREK_FAULT_HOLD", held}});
    ASSERT_TRUE(WaitForPath(*child, held)) << how << child->Errors();
    EXPECT_EQ(readFile(held), "rename 1 " + at("f") + "\n") << how;
    EXPECT_EQ(child->Output(), "create\nwrite\nwrite\nwrite\nsync\n") << how;
    if (how == "release") {
      std::filesystem::remove(FsPath(held));
      EXPECT_EQ(child->Wait(), 0);
      EXPECT_EQ(child->Output(), kAllSteps);
    } else if (how == "kill") {
      child->Kill();
      EXPECT_EQ(child->Wait(), -1);
      EXPECT_EQ(readFile(at("f")), "abcabcabc");
      EXPECT_FALSE(PathExists(at("g")));
    } else {
      if (!child->Interrupt()) {
        child->Kill();
        GTEST_SKIP() << "the system delivered no interruption (a Windows test process with no "
                        "console)";
      }
      EXPECT_EQ(child->Wait(), 0);
      EXPECT_EQ(child->Output(),
                kAllSteps + "interrupted by " + std::string(OutsideInterruptName()) + "\n");
    }
    std::filesystem::remove(FsPath(held));
  }
}

// At its exit a run writes how many points of each kind it passed, whether or not a plan
// placed a fault; the trace names each point as it passes.
TEST_F(FaultRunTest, CountsAndTraceOfARun) {
  const std::string counts = JoinPath(dir_, "counts"), trace = JoinPath(dir_, "trace");
  auto child = start({{"MOTREK_FAULT_COUNT", counts}, {"MOTREK_FAULT_TRACE", trace}});
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(readFile(counts),
            "write 3\nsync 1\ntruncate 0\nrename 1\ncreate 1\nremove 1\nlock 0\n");
  EXPECT_EQ(readFile(trace), "create 1 " + at("f") + "\nwrite 1 " + at("f") + "\nwrite 2 " +
                                 at("f") + "\nwrite 3 " + at("f") + "\nsync 1 " + at("f") +
                                 "\nrename 1 " + at("f") + "\nremove 1 " + at("g") + "\n");
}

// A plan that cannot be read ends the program before it does anything, with exit code 125
// and the reason: a test's mistake is never taken for the program's behaviour.
TEST_F(FaultRunTest, MalformedPlanEndsTheProgram) {
  const struct {
    std::string plan, why;
  } cases[] = {
      {"write", "KIND:N:ACTION[:TEXT] expected"},
      {"append:1:kill", "unknown kind append"},
      {"write:0:kill", "N must be a number from 1"},
      {"write:x:kill", "N must be a number from 1"},
      {"write:1:explode", "unknown action explode"},
      {"write:1:busy", "busy is for lock points only"},
      {"write:1:hold", "hold needs MOTREK_FAULT_HOLD, the file that tells the point is reached"},
  };
  for (const auto& c : cases) {
    auto child = start({{"MOTREK_FAULT", c.plan}});
    EXPECT_EQ(child->Wait(), 125) << c.plan;
    EXPECT_EQ(child->Output(), "") << c.plan;
    EXPECT_EQ(child->Errors(), "MOTREK_FAULT=" + c.plan + ": " + c.why + "\n") << c.plan;
  }
}

}  // namespace
}  // namespace sys::testing
