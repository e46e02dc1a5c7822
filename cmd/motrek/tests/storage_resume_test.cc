// Runs of the built tool on a target whose storage holds the application's own files, as the
// application leaves them: a unit numbered by text, rows with NULL lengths, a tail no row
// points at, a file deleted but kept. The import adds after them and never cuts them, and a
// transfer cut short is taken back to exactly where it began.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "cmd/motrek/history/history.h"
#include "cmd/motrek/testing/pair.h"
#include "cmd/motrek/testing/tool.h"
#include "cmd/motrek/tests/application_files_test.h"
#include "cmd/motrek/tests/fixture_test.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/path.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

class StorageResumeTest : public testing::SamplePairTest {
 protected:
  std::string unitFile(int64_t n) const {
    return file::JoinPath(file::JoinPath(storage_, std::to_string(n / 1000 + 1)),
                          std::to_string(n) + ".unit");
  }

  // The application's files: unit 40 with 160 bytes, its rows holding NULLs and a unit
  // number as text and as a blob, 40 bytes at its end that no row points at; and the file
  // 45 stored alone, deleted in the application but kept on the disk.
  void applicationFiles() { WriteApplicationFiles(app_, storage_, unitFile(40), application_); }

  int64_t count(const std::string& sql) {
    db::Conn conn = db::Conn::Open(app_, db::Conn::Mode::kReadOnly);
    return std::stoll(conn.QueryValue(sql));
  }

  // Every file under the storage with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(sys::FsPath(storage_))) {
      if (e.is_regular_file()) out[sys::Utf8Path(e.path())] = ReadFile(sys::Utf8Path(e.path()));
    }
    return out;
  }

  const std::string app_ = file::JoinPath(prog_, "user/app.db");
  const std::string storage_ = file::JoinPath(prog_, "user/storage");
  const std::string record_ = file::JoinPath(prog_, std::string("user/") + kHistoryFile);
  const std::string application_ =
      std::string(100, 'A') + std::string(20, 'B') + std::string(40, 'T');
};

TEST_F(StorageResumeTest, ApplicationBytesStayAndACutShortTransferIsTakenBack) {
  ASSERT_NO_FATAL_FAILURE(makePair(6, 10));
  applicationFiles();
  ToolResult first = motrek({});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  ASSERT_GT(count("SELECT count(*) FROM storage WHERE id>41"), 0);
  EXPECT_EQ(ReadFile(unitFile(40)).substr(0, application_.size()), application_);
  EXPECT_EQ(ReadFile(file::JoinPath(file::DirPath(unitFile(40)), "45")), "deleted, kept");
  EXPECT_EQ(count("SELECT min(offset) FROM storage WHERE id>41 AND unit=40"),
            static_cast<int64_t>(application_.size()));
  const auto stored = files();
  const std::string tables = ReadFile(app_);

  // A transfer killed before its commit: bytes appended to the current unit, a unit begun,
  // and the note it made before them, whose first row never reached the target.
  const int64_t next = count("SELECT max(id) FROM storage") + 1;
  const int64_t unit40 = static_cast<int64_t>(ReadFile(unitFile(40)).size());
  {
    sys::File f(unitFile(40), sys::File::Mode::kAppend);
    f.WriteAll(std::string(5000, 'k'));
  }
  WriteFile(unitFile(next), "begun by the killed run");
  nlohmann::json record = nlohmann::json::parse(ReadFile(record_));
  record["imports"].back()["storage_undo"] = {
      {"mark_id", next},
      {"mark_key", "cars|3|x.jpg|77"},
      {"units", {40}},
      {"files", {{"40.unit", unit40}, {std::to_string(next) + ".unit", -1}}}};
  WriteFile(record_, record.dump(2));
  WriteFile(file::JoinPath(storage_, "units.txt"), "40\n" + std::to_string(next));

  ToolResult resumed = motrek({"-i"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  EXPECT_NE(resumed.out.find("Импортировано фотографий: 0\r\n"), std::string::npos) << resumed.out;
  auto now = files();
  EXPECT_EQ(now, stored);
  EXPECT_EQ(ReadFile(app_), tables);
  EXPECT_TRUE(nlohmann::json::parse(ReadFile(record_))["imports"].back()["storage_undo"].is_null());
}

// Attachments linked to no record, of two old databases imported one after the other: those
// of the first are not taken for the second's, which are all stored.
TEST_F(StorageResumeTest, OwnerlessAttachmentsOfAnEarlierImportAreNotTheNextOnes) {
  ASSERT_NO_FATAL_FAILURE(makePair(6, 12));
  ToolResult first = motrek({});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const std::string other = dir_ / "branch2/avto.db";
  ToolResult made = testing::RunTool(
      MOTREK_SAMPLE_BINARY, {"old", other, "--vehicles", "7", "--photos", "12"}, dir_.path());
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const int64_t before = count("SELECT count(*) FROM storage");
  ToolResult second = testing::RunTool(MOTREK_BINARY, {"-db", other, "-o", prog_}, dir_.path());
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(second.out.find("Перенесено ранее"), std::string::npos) << second.out;
  db::Conn photos =
      db::Conn::Open(file::JoinPath(dir_ / "branch2", "avto.photo"), db::Conn::Mode::kReadOnly);
  int64_t listed = 0;
  for (const char* t : {"cars_ph", "rbm_ph", "drivers_ph"}) {
    listed += std::stoll(
        photos.QueryValue(std::string("SELECT count(*) FROM ") + t + " WHERE length(data)>0"));
  }
  int64_t failed = 0;
  for (size_t at = 0; (at = second.out.find("Предупреждение: id ", at)) != std::string::npos;
       ++at) {
    ++failed;
  }
  EXPECT_EQ(count("SELECT count(*) FROM storage") - before, listed - failed) << second.out;
}

}  // namespace
}  // namespace motrek
