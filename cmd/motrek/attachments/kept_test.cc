#include "cmd/motrek/attachments/kept.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/motrek/testing/tool.h"
#include "pkg/file/durable.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

// The name tells the table, the id and the title; the extension is what the bytes are.
TEST(KeptNameTest, TableIdTitleAndWhatTheBytesAre) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0 and the rest";
  const struct {
    std::string id, title, content, name;
  } cases[] = {
      {"5", "Снимок 12 бит", jpeg, "cars_ph-5-Снимок 12 бит.jpg"},
      {"5", "", jpeg, "cars_ph-5.jpg"},
      {"6", "скан", "\x89PNG\r\n\x1A\n...", "cars_ph-6-скан.png"},
      {"7", "договор", "%PDF-1.7 ...", "cars_ph-7-договор.pdf"},
      {"8", "x", "no format at all", "cars_ph-8-x.bin"},
      {"9", "a/b\\c: d?", jpeg, "cars_ph-9-a_b_c_ d_.jpg"},
      {"1/2", "", jpeg, "cars_ph-1_2.jpg"},
      {"10", std::string(200, 'w'), jpeg, "cars_ph-10-" + std::string(105, 'w') + ".jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        KeptName({.photo_table = "cars_ph", .id = c.id, .title = c.title, .content = c.content}),
        c.name)
        << c.id;
  }
}

// The file is written under a temporary name, forced to the disk, renamed and its folder
// forced; a write stopped on the way leaves no temporary behind, nor does one a killed run
// left, and the next write makes the file whole.
TEST(KeepAttachmentTest, WrittenWholeOrNotAtAll) {
  testing::TempDir dir;
  const std::string old_db = dir / "fleet.db";
  const std::string kept = dir / "motrek-failed-attachments";
  const KeptAttachment a{.photo_table = "cars_ph", .id = "3", .title = "t", .content = "%PDF-1"};
  std::vector<std::string> steps;
  file::DurableFile::trace = [&](std::string_view step, const std::string& path) {
    steps.push_back(std::string(step) + " " +
                    sys::Utf8Path(std::filesystem::path(sys::FsPath(path)).filename()));
    if (step == "fsync" && steps.size() == 2) sys::Fail("stopped after the sync");
  };
  // The folder is new: its own directory is forced first.
  EXPECT_THROW(KeepAttachment(old_db, a), sys::Failure);
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps[0], "fsync-dir " + sys::Utf8Path(sys::FsPath(dir.path()).filename()));
  EXPECT_TRUE(steps[1].starts_with("fsync cars_ph-3-t.pdf.motrek-")) << steps[1];
  EXPECT_TRUE(std::filesystem::is_empty(sys::FsPath(kept)));

  // What a killed run left: a temporary of the same name.
  { sys::File(kept + "/cars_ph-3-t.pdf.motrek-AbC123", sys::File::Mode::kCreate).WriteAll("%P"); }
  steps.clear();
  EXPECT_EQ(KeepAttachment(old_db, a), "motrek-failed-attachments/cars_ph-3-t.pdf");
  file::DurableFile::trace = nullptr;
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[1], "rename cars_ph-3-t.pdf");
  EXPECT_EQ(steps[2], "fsync-dir motrek-failed-attachments");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(sys::FsPath(kept))) {
    names.push_back(sys::Utf8Path(e.path().filename()));
  }
  EXPECT_EQ(names, std::vector<std::string>{"cars_ph-3-t.pdf"});
  EXPECT_EQ(testing::ReadFile(kept + "/cars_ph-3-t.pdf"), "%PDF-1");
}

}  // namespace
}  // namespace motrek
