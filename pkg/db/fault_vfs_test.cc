// SQLite's file operations as points of the fault injection: which of them are points, and
// that a placed failure ends a statement as a full or failing disk does, the database whole
// afterwards.
#include "pkg/db/fault_vfs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "pkg/db/sqlite.h"
#include "pkg/sys/fault.h"
#include "pkg/sys/os.h"

namespace db {
namespace {

using sys::fault::Kind;

class FaultVfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sys::fault::Built()) GTEST_SKIP() << "a build without fault injection";
    StartFaults();
    dir_ = sys::MakeTempDir("fault_vfs_test");
    path_ = sys::JoinPath(dir_, "faulty.db");
    plan("");
    Conn conn = Conn::Open(path_, Conn::Mode::kReadWrite);
    conn.Exec("CREATE TABLE t (a)");
    conn.Exec("INSERT INTO t VALUES ('kept')");
  }
  void TearDown() override {
    if (!sys::fault::Built()) return;
    plan("");
    std::filesystem::remove_all(sys::FsPath(dir_));
  }

  static void plan(const std::string& plan_text) {
    if (plan_text.empty()) {
      sys::UnsetEnv("MOTREK_FAULT");
    } else {
      sys::SetEnv("MOTREK_FAULT", plan_text);
    }
    sys::fault::ResetForTest();
  }
  std::string rows() const {
    Conn conn = Conn::Open(path_, Conn::Mode::kReadOnly);
    return conn.QueryValue("SELECT group_concat(a, ',') FROM t");
  }

  std::string dir_, path_;
};

// One committed transaction in the rollback journal's mode: the journal is created, written
// and forced, the database written and forced, the journal removed; every step a point.
TEST_F(FaultVfsTest, TransactionPassesThePointsOfItsFiles) {
  Conn conn = Conn::Open(path_, Conn::Mode::kReadWrite);
  int64_t before[sys::fault::kKinds];
  for (int k = 0; k < sys::fault::kKinds; ++k) before[k] = sys::fault::Passed(static_cast<Kind>(k));
  conn.Exec("INSERT INTO t VALUES ('more')");
  auto passed = [&](Kind kind) {
    return sys::fault::Passed(kind) - before[static_cast<int>(kind)];
  };
  EXPECT_EQ(passed(Kind::kCreate), 1) << "the journal";
  EXPECT_GE(passed(Kind::kWrite), 2) << "the journal and the database";
  EXPECT_GE(passed(Kind::kSync), 2);
  EXPECT_EQ(passed(Kind::kRemove), 1) << "the journal";
  EXPECT_GE(passed(Kind::kLock), 1);
}

// Each failure ends the statement with the engine's code for it and the system's code
// beneath, and the database keeps only what was committed before.
TEST_F(FaultVfsTest, PlacedFailureEndsTheStatementAsTheDiskWould) {
  const struct {
    std::string plan_text;
    int code;
    int system;  // what sqlite3_system_errno gives; 0 when the engine does not ask
  } cases[] = {
      {"write:1:enospc:faulty.db", SQLITE_FULL, 0},
      {"write:1:eio:faulty.db-journal", SQLITE_IOERR_WRITE,
       sys::fault::SystemCode(sys::fault::Outcome::kIoError)},
      // A sync that fails at the commit: the engine does not ask the system's code there.
      {"sync:1:eio", SQLITE_IOERR_FSYNC, 0},
      {"sync:2:enospc", SQLITE_IOERR_FSYNC, 0},
      {"create:1:enospc", SQLITE_CANTOPEN, sys::fault::SystemCode(sys::fault::Outcome::kNoSpace)},
      {"lock:2+:busy", SQLITE_BUSY, 0},
  };
  for (const auto& c : cases) {
    Conn conn = Conn::Open(path_, Conn::Mode::kReadWrite);
    conn.QueryValue("PRAGMA busy_timeout = 0");  // a refused lock is not waited for here
    plan(c.plan_text);
    int code = 0, system = -1;
    try {
      conn.Exec("INSERT INTO t VALUES ('lost')");
    } catch (const Error& e) {
      code = e.code();
      system = e.system_errno();
    }
    plan("");
    EXPECT_EQ(code, c.code) << c.plan_text;
    if (c.system != 0) {
      EXPECT_EQ(system, c.system) << c.plan_text;
    }
    EXPECT_EQ(rows(), "kept") << c.plan_text;
    EXPECT_EQ(Conn::Open(path_, Conn::Mode::kReadOnly).QueryValue("PRAGMA integrity_check"), "ok");
  }
}

}  // namespace
}  // namespace db
