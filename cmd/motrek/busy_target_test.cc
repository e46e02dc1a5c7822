#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>

#include "cmd/motrek/target_lock.h"
#include "cmd/motrek/testing/pair.h"
#include "cmd/motrek/testing/tool.h"
#include "pkg/db/sqlite.h"
#include "pkg/sys/error.h"

namespace motrek {
namespace {

using std::chrono::milliseconds;
using testing::ToolResult;

// The application holding the target while it saves, for `hold`.
std::shared_ptr<testing::HeldTransaction> holdWriteTransaction(const std::string& path,
                                                               milliseconds hold) {
  return testing::HoldWriteTransaction(path, "CREATE TABLE held (a); DROP TABLE held",
                                       hold.count());
}

TEST(WaitForTargetTest, WaitsForTheApplicationOrGivesUp) {
  testing::TempDir dir;
  const std::string path = dir / "app.db";
  db::Conn(db::Conn::Open(path, db::Conn::Mode::kReadWrite)).Exec("CREATE TABLE t (a)");

  auto held = holdWriteTransaction(path, milliseconds(2500));
  std::string failure;
  try {
    WaitForTarget(path, milliseconds(1000));
  } catch (const sys::Failure& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, "база данных " + path +
                         " занята другой программой дольше 1 с; закройте \"Колеон\" и "
                         "запустите импорт снова");
  EXPECT_EQ(testing::ExitCodeOf(held), 0) << "the application's commit must work";

  auto released = holdWriteTransaction(path, milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  WaitForTarget(path, milliseconds(10000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200)) << "it did wait";
  EXPECT_EQ(testing::ExitCodeOf(released), 0);

  // Nothing holds it: no wait, and nothing is left held.
  WaitForTarget(path, milliseconds(0));
  db::Conn(db::Conn::Open(path, db::Conn::Mode::kReadWrite)).Exec("INSERT INTO t VALUES (1)");

  // What is not a wait is left to the opening, which reports it in its own words.
  testing::WriteFile(dir / "not.db", std::string(4096, 'x'));
  WaitForTarget(dir / "not.db", milliseconds(0));
  WaitForTarget(dir / "missing.db", milliseconds(0));
}

class BusyTargetRunTest : public testing::SamplePairTest {};

// The application holding the target while the import starts: the run waits for it and
// then imports, where it used to end at once on "database is locked".
TEST_F(BusyTargetRunTest, ImportWaitsForTheApplication) {
  ASSERT_NO_FATAL_FAILURE(makePair(3, 0));
  auto held = holdWriteTransaction(prog_ + "/user/app.db", milliseconds(1500));
  ToolResult r = motrek({"-ni"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Импорт данных закончен!"), std::string::npos) << r.out;
  EXPECT_EQ(testing::ExitCodeOf(held), 0);
}

}  // namespace
}  // namespace motrek
