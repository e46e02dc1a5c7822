// The logs and reports of earlier runs, kept by the tool itself beside the old database.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cmd/motrek/testing/pair.h"
#include "cmd/motrek/testing/tool.h"
#include "cmd/motrek/tests/fixture_test.h"
#include "pkg/sys/os.h"
#include "pkg/sys/testing/system.h"

namespace motrek {
namespace {

class EvidenceTest : public testing::SamplePairTest {};

// A typo after a good run (a wrong -o, five times) must leave the good run's log and report
// for the administrator to hand in, and each failed run's own among them.
TEST_F(EvidenceTest, FailedRunsLeaveTheGoodRunsFiles) {
  ASSERT_NO_FATAL_FAILURE(makePair(3, 0));
  int old_mask = sys::testing::SetCreationMask(022);
  ToolResult good = motrek({"-ni"});
  sys::testing::SetCreationMask(old_mask);
  ASSERT_EQ(good.exit_code, 0) << good.out << good.err;
  const std::string good_log = ReadFile(dir_ / "motrek.log");
  const std::string good_report = ReadFile(dir_ / "motrek-report.json");
  // Data, not programs: no execute bits on anything the run writes beside the old database.
  for (const char* name : {"motrek.log", "motrek-report.json", "codes.json"}) {
    EXPECT_EQ(testing::ModeBitsOf(dir_ / name), sys::IsPosix() ? 0644 : 0) << name;
  }

  std::vector<std::string> failed_logs;
  for (int k = 0; k < 5; ++k) {
    ToolResult r =
        testing::RunTool(MOTREK_BINARY, {"-db", old_, "-o", dir_ / "typo", "-ni"}, dir_.path());
    EXPECT_EQ(r.exit_code, 1);
    failed_logs.push_back(ReadFile(dir_ / "motrek.log"));
  }
  EXPECT_NE(failed_logs.back().find("Файл базы данных не существует в директории"),
            std::string::npos);
  std::multiset<std::string> kept_logs, kept_reports;
  for (const auto& entry : std::filesystem::directory_iterator(sys::FsPath(dir_.path()))) {
    std::string name = sys::Utf8Path(entry.path().filename());
    if (name == "motrek.log" || name == "motrek-report.json") continue;
    if (name.starts_with("motrek-report-"))
      kept_reports.insert(ReadFile(sys::Utf8Path(entry.path())));
    else if (name.starts_with("motrek-") && name.ends_with(".log")) {
      kept_logs.insert(ReadFile(sys::Utf8Path(entry.path())));
    }
  }
  EXPECT_EQ(kept_logs.size(), 5u);
  EXPECT_EQ(kept_logs.count(good_log), 1u);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(kept_logs.count(failed_logs[k]), 4u) << k;
  EXPECT_EQ(kept_reports.size(), 5u);
  EXPECT_EQ(kept_reports.count(good_report), 1u);
  EXPECT_NE(good_log.find("Импорт данных закончен!"), std::string::npos);
}

}  // namespace
}  // namespace motrek
