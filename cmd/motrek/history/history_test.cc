#include "cmd/motrek/history/history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "cmd/motrek/testing/tool.h"
#include "pkg/sys/error.h"

namespace motrek {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The identity of an old database is its content: a copy elsewhere is the same database, one
// changed byte makes another.
TEST(HistoryTest, SourceIdentityFollowsTheContentNotThePath) {
  TempDir dir;
  std::string content(3 << 20, 'x');
  content[12345] = 'y';
  WriteFile(dir / "a.db", content);
  WriteFile(dir / "copy.db", content);
  content[(3 << 20) - 1] = 'z';
  WriteFile(dir / "changed.db", content);
  SourceId a = IdentifySource(dir / "a.db");
  EXPECT_EQ(a.size, 3 << 20);
  EXPECT_EQ(a.path, dir / "a.db");
  EXPECT_EQ(IdentifySource(dir / "copy.db").sha256, a.sha256);
  EXPECT_NE(IdentifySource(dir / "changed.db").sha256, a.sha256);
  EXPECT_THROW(IdentifySource(dir / "missing.db"), sys::Failure);
}

TEST(HistoryTest, RecordKeepsEachRunsStagesAndFindsTheEarlierImport) {
  TempDir dir;
  const std::string path = dir / kHistoryFile;
  WriteFile(dir / "a.db", "first");
  WriteFile(dir / "b.db", "second");
  SourceId a = IdentifySource(dir / "a.db"), b = IdentifySource(dir / "b.db");
  {
    ImportRecord record(path, a);
    EXPECT_EQ(record.current(), nullptr);
    record.Begin("full");
    // Written at once: a run killed now is still on record.
    EXPECT_EQ(ReadHistory(path).imports.size(), 1u);
    record.StageDone(kStageRecords);
    record.StageDone(kStageCodes);
    record.End("failed");
  }
  {
    ImportRecord record(path, b);
    record.Begin("full");
    record.End("done");
  }
  ImportHistory history = ReadHistory(path);
  ASSERT_EQ(history.imports.size(), 2u);
  const ImportEntry* earlier = EarlierImport(history, a.sha256);
  ASSERT_NE(earlier, nullptr);
  EXPECT_EQ(earlier->source.path, dir / "a.db");
  EXPECT_EQ(earlier->outcome, "failed");
  EXPECT_TRUE(earlier->Has(kStageCodes));
  EXPECT_FALSE(earlier->Has(kStageAttachments));
  EXPECT_EQ(EarlierImport(history, "0000"), nullptr);
  // The photos alone go on with the full import of the same database.
  {
    ImportRecord record(path, a);
    record.Begin("attachments");
    record.StageDone(kStageAttachments);
    record.End("done");
  }
  history = ReadHistory(path);
  ASSERT_EQ(history.imports.size(), 2u);
  EXPECT_TRUE(history.imports[0].Has(kStageAttachments));
  EXPECT_EQ(DecodeHistory(EncodeHistory(history)).imports[0].stages, history.imports[0].stages);
  EXPECT_FALSE(std::filesystem::status(path).permissions() == std::filesystem::perms::none);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
}

// Numeric ids are kept as ranges, so a transfer's record stays small however many it
// stored; other ids one by one.
TEST(HistoryTest, StoredIdsSurviveTheRecordAsRangesOrOneByOne) {
  ImportHistory history;
  history.imports.push_back({.kind = "full"});
  std::set<std::string> run;
  for (int i = 1; i <= 5000; ++i) run.insert(std::to_string(i));
  run.erase("77");
  run.insert("9000");
  history.imports[0].stored = {{"cars", run}, {"rbm", {"0", "5", "x-1", "007"}}, {"drivers", {}}};
  std::string text = EncodeHistory(history);
  EXPECT_NE(text.find("\"1-76,78-5000,9000\""), std::string::npos) << text;
  EXPECT_EQ(DecodeHistory(text).imports[0].stored, history.imports[0].stored);
  EXPECT_THROW(DecodeHistory(R"({"imports":[{"source":{"path":"","size":0,"sha256":""},)"
                             R"("kind":"full","started":"","stored":{"cars":"5-3"}}]})"),
               sys::Failure);
}

TEST(HistoryTest, DamagedRecordIsReportedWithItsName) {
  TempDir dir;
  WriteFile(dir / kHistoryFile, "{\"imports\": [ {\"kind\": 1");
  try {
    ReadHistory(dir / kHistoryFile);
    FAIL() << "no failure";
  } catch (const sys::Failure& e) {
    EXPECT_NE(std::string(e.what()).find(dir / kHistoryFile), std::string::npos) << e.what();
  }
}

// The attachments of a commit are pending until the next one, and a later transfer settles
// them by what the target's storage shows: its last row there, as recorded, means the commit
// took place.
TEST(HistoryTest, PendingAttachmentsAreSettledByTheTargetsLastStorageRow) {
  TempDir dir;
  WriteFile(dir / "a.db", "first");
  SourceId a = IdentifySource(dir / "a.db");
  const struct {
    std::string name;
    std::map<int64_t, std::string> storage;  // what the target's storage holds afterwards
    bool stored;
  } cases[] = {
      {"committed", {{7, "cars|5|x.jpg|10"}}, true},
      {"rolled back", {}, false},
      {"rolled back, its id taken by another row", {{7, "cars|9|other.jpg|3"}}, false},
  };
  for (const auto& c : cases) {
    const std::string path = dir / (c.name + ".json");
    {
      ImportRecord record(path, a);
      record.Begin("full");
      record.Stored("cars", "1");
      record.BeforeCommit(3, "cars|1|a.jpg|4");  // committed: the next commit says so
      record.Stored("cars", "2");
      record.Stored("drivers", "2");
      record.BeforeCommit(7, "cars|5|x.jpg|10");
      // killed here
    }
    ImportRecord record(path, a);
    record.Begin("attachments");
    record.Settle([&](int64_t id) {
      auto it = c.storage.find(id);
      return it == c.storage.end() ? std::string() : it->second;
    });
    const auto& stored = *record.StoredBefore();
    EXPECT_EQ(stored.at("cars").count("1"), 1u) << c.name;
    EXPECT_EQ(stored.count("drivers") != 0 && stored.at("drivers").count("2") != 0, c.stored)
        << c.name;
    EXPECT_TRUE(ReadHistory(path).imports[0].pending.empty()) << c.name;
  }
}

}  // namespace
}  // namespace motrek
