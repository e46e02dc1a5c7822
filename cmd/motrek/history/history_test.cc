#include "cmd/motrek/history/history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "cmd/motrek/testing/tool.h"
#include "pkg/db/sqlite.h"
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

// A database in write-ahead-log mode is the same database before and after its log is
// checkpointed into it: what is committed counts, wherever it lies. A commit the log holds
// makes another database; frames after the last commit do not.
TEST(HistoryTest, SourceIdentityIsTheCommittedContentOfALog) {
  TempDir dir;
  const std::string path = dir / "wal.db";
  auto copyAll = [&](const std::string& to) {
    for (const char* side : {"", "-wal"}) {
      if (std::filesystem::exists(path + side)) {
        std::filesystem::copy_file(path + side, to + side,
                                   std::filesystem::copy_options::overwrite_existing);
      }
    }
  };
  {
    db::Conn writer = db::Conn::Open(path, db::Conn::Mode::kReadWrite);
    writer.QueryValue("PRAGMA journal_mode=WAL");
    writer.Exec("PRAGMA wal_autocheckpoint=0");
    writer.Exec("CREATE TABLE t(x)");
    writer.Exec("INSERT INTO t VALUES(randomblob(20000))");
    writer.QueryValue("PRAGMA wal_checkpoint(TRUNCATE)");
    writer.Exec("INSERT INTO t VALUES(randomblob(30000))");
    writer.Exec("UPDATE t SET x=zeroblob(10) WHERE rowid=1");
    copyAll(dir / "logged.db");
    writer.Exec("INSERT INTO t VALUES(1)");
    copyAll(dir / "one_more.db");
    writer.QueryValue("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  SourceId logged = IdentifySource(dir / "logged.db");
  EXPECT_GT(std::filesystem::file_size(dir / "logged.db-wal"), 0u);
  SourceId checkpointed = IdentifySource(dir / "one_more.db");
  EXPECT_NE(logged.sha256, checkpointed.sha256);
  EXPECT_EQ(IdentifySource(path).sha256, checkpointed.sha256);
  EXPECT_EQ(IdentifySource(path).size, checkpointed.size);

  // A frame whose checksum fails ends the log there: what follows was never committed.
  std::string wal = ReadFile(dir / "one_more.db-wal");
  size_t last_frame = wal.size() - 4096 - 24;
  wal[last_frame + 24 + 100] ^= 1;
  WriteFile(dir / "one_more.db-wal", wal);
  EXPECT_EQ(IdentifySource(dir / "one_more.db").sha256, logged.sha256);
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

// The note of what the storage held before a transaction survives the record; a note that
// names anything but a file of the storage is damage, never a file to cut. Lists of stored
// attachments that earlier versions kept are passed over unread, however large a range
// they claim.
TEST(HistoryTest, StorageNoteSurvivesTheRecordAndNamesOnlyStorageFiles) {
  ImportHistory history;
  history.imports.push_back({.kind = "full"});
  history.imports[0].undo = {.mark_id = 7,
                             .mark_key = "cars|5|x.jpg|10",
                             .units = {3, 12},
                             .files = {{"12.unit", 40}, {"13.unit", -1}, {"15", -1}}};
  std::string text = EncodeHistory(history);
  StorageUndo back = DecodeHistory(text).imports[0].undo;
  EXPECT_EQ(back.mark_id, 7);
  EXPECT_EQ(back.mark_key, "cars|5|x.jpg|10");
  EXPECT_EQ(back.units, (std::vector<int64_t>{3, 12}));
  EXPECT_EQ(back.files, history.imports[0].undo.files);

  const std::string head = R"({"imports":[{"source":{"path":"","size":0,"sha256":""},)"
                           R"("kind":"full","started":"",)";
  for (const char* name : {"../app.db", "12.unit/..", "1/12.unit", "012", "", "12.UNIT", "x"}) {
    std::string bad = head + R"("storage_undo":{"mark_id":1,"mark_key":"k","units":[],"files":{")" +
                      name + R"(":3}}}]})";
    EXPECT_THROW(DecodeHistory(bad), sys::Failure) << name;
  }
  EXPECT_TRUE(DecodeHistory(head + R"("stored":{"cars":"1-100000000"},"pending":{}}]})")
                  .imports[0]
                  .undo.Empty());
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

}  // namespace
}  // namespace motrek
