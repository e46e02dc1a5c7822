#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/motrek/testing/pair.h"
#include "cmd/motrek/testing/tool.h"
#include "cmd/motrek/tests/fixture_test.h"
#include "pkg/db/sqlite.h"
#include "pkg/sys/fault.h"
#include "pkg/sys/os.h"
#include "pkg/sys/testing/system.h"

namespace motrek {
namespace {

class OutsideInterruptTest : public testing::SamplePairTest {
 protected:
  int64_t count(const std::string& sql) const {
    db::Conn conn = db::Conn::Open(app_, db::Conn::Mode::kReadOnly);
    return std::stoll(conn.QueryValue(sql));
  }

  const std::string app_ = prog_ + "/user/app.db";
};

// The user interrupting a running import from outside, as a console gives it (on Windows a
// console control event to the tool's process group, elsewhere SIGINT): the run ends as an
// interrupted one, its committed rows kept as one unbroken run and the reason in the log.
TEST_F(OutsideInterruptTest, EndsWithTheCommittedBatchAndTheReasonInTheLog) {
  ASSERT_NO_FATAL_FAILURE(makePair(1000, 0));
  const std::string marker = "Импорт таблицы journal\r\n";
  auto committed = [&] { return count("SELECT count(*) FROM journal") > 0; };
  std::string out;
  bool sent = false;
  if (!sys::fault::Built()) GTEST_SKIP() << "places its interruption by fault injection";
  // Held at the start of each write transaction on the target, the interruption comes at
  // the first once the journal's copy has committed rows.
  int code = sys::testing::InterruptRun(MOTREK_BINARY, {"-db", old_, "-o", prog_, "-b", "-ni"},
                                        dir_.path(), "create:1+:hold:app.db-journal", marker,
                                        committed, &out, &sent);
  if (!sent) GTEST_SKIP() << "the system delivered no interruption to the tool (no console)";
  const std::string name(sys::testing::OutsideInterruptName());
  EXPECT_EQ(code, 1);
  const std::string log = ReadFile(dir_ / "motrek.log");
  EXPECT_EQ(out, testing::kBanner + log);
  EXPECT_TRUE(log.ends_with(marker + "ОШИБКА: Импорт прерван сигналом " + name + "\n")) << log;
  int64_t kept = count("SELECT count(*) FROM journal");
  EXPECT_GT(kept, 0);
  EXPECT_EQ(count("SELECT max(id) - min(id) + 1 FROM journal"), kept);
  db::Conn conn = db::Conn::Open(app_, db::Conn::Mode::kReadOnly);
  EXPECT_EQ(conn.QueryValue("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace motrek
