#include "pkg/storage/storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/storage/file.h"
#include "pkg/storage/unit.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace storage {

// How a failed comparison shows a place. Here, not in the anonymous namespace: GoogleTest
// looks for it in the namespace of Place.
void PrintTo(const Storage::Place& p, std::ostream* out) {
  *out << "unit " << p.unit << ", offset " << p.offset;
}

namespace {

using Place = Storage::Place;
using Units = std::vector<int64_t>;

class StorageTest : public testing::Test {
 protected:
  void SetUp() override { root_ = sys::MakeTempDir("storage_test"); }
  void TearDown() override { std::filesystem::remove_all(sys::FsPath(root_)); }

  // `name` under the root, its parts joined as the storage joins them ("1/5.unit").
  std::string path(const std::string& name) const {
    std::string out = root_;
    for (size_t start = 0;;) {
      size_t end = name.find('/', start);
      // When no slash is left, end is npos and substr cuts the huge length down to the rest of the
      // name. For "1/5.unit" the two passes append "1" and then "5.unit".
      out = sys::JoinPath(out, name.substr(start, end - start));
      if (end == std::string::npos) return out;
      start = end + 1;
    }
  }
  std::string read(const std::string& name) const { return ReadWholeFile(path(name)); }
  void write(const std::string& name, std::string_view data) const {
    WriteWholeFile(path(name), data);
  }
  bool exists(const std::string& name) const { return sys::PathExists(path(name)); }
  // Permission bits of `name`.
  int bits(const std::string& name) const {
    // The mask drops the set-id and sticky bits, which a directory may inherit from its parent, so
    // that the result compares directly with createdBits().
    return static_cast<int>(std::filesystem::status(sys::FsPath(path(name))).permissions()) & 0777;
  }
  // Gives the failure's text, so that a test can compare the whole message. An AddFile that
  // succeeds yields "no failure", which equals none of the expected texts; other exception types
  // pass through to the test.
  std::string addFailure(Storage& s, int64_t id, std::string_view data) {
    try {
      s.AddFile(id, data, 0);
    } catch (const sys::Failure& e) {
      return e.what();
    }
    return "no failure";
  }

  std::string root_;
};

// The bits of a file or directory made with mode 0755 under this process's umask.
int createdBits() { return 0755 & ~sys::CreationMask(); }

std::string bytes(size_t n, char c = 'x') { return std::string(n, c); }

TEST_F(StorageTest, FirstFileStartsUnitNextIsAppended) {
  auto s = Storage::Open(root_);
  EXPECT_TRUE(s->Units.empty());

  std::string first = "0123456789";
  EXPECT_EQ(s->AddFile(5, first, 0), (Place{5, 0}));
  EXPECT_EQ(read("1/5.unit"), first);
  EXPECT_EQ(read("units.txt"), "5");
  EXPECT_EQ(s->Units, Units{5});
  EXPECT_EQ(s->Dirs, std::set<int64_t>{1});

  // An append leaves "units.txt" alone: date it back and see that it stays so.
  std::filesystem::path units = sys::FsPath(path("units.txt"));
  std::filesystem::file_time_type old_time = std::chrono::floor<std::chrono::seconds>(
      std::filesystem::last_write_time(units) - std::chrono::hours(24 * 365));
  std::filesystem::last_write_time(units, old_time);

  std::string second = bytes(20, 'y');
  EXPECT_EQ(s->AddFile(6, second, 0), (Place{5, 10}));
  EXPECT_EQ(read("1/5.unit"), first + second);
  EXPECT_EQ(std::filesystem::last_write_time(units), old_time);
  EXPECT_FALSE(exists("1/6"));
  EXPECT_FALSE(exists("1/6.unit"));
}

TEST_F(StorageTest, NewFilesAndDirectoriesHaveBits0755LessTheUmask) {
  if (!sys::IsPosix()) GTEST_SKIP() << "files carry no POSIX mode bits here";
  auto s = Storage::Open(root_);
  s->AddFile(5, "0123456789", 0);
  // This size gives file 3 its own path, so the bits of a lone file are checked beside those of a
  // unit.
  s->AddFile(3, bytes(6000000, 'a'), 0);
  EXPECT_EQ(bits("1"), createdBits());
  EXPECT_EQ(bits("1/5.unit"), createdBits());
  EXPECT_EQ(bits("units.txt"), createdBits());
  EXPECT_EQ(bits("1/3"), createdBits());
}

// Sync forces what AddFile touched since the last Sync, and only that: a file synced before
// is not opened again, and a touched file that has gone fails it with its name.
TEST_F(StorageTest, SyncForcesTheFilesTouchedSinceTheLastSync) {
  auto s = Storage::Open(root_);
  s->AddFile(5, "0123456789", 0);
  s->AddFile(6, "abc", 0);
  EXPECT_NO_THROW(s->Sync());
  std::filesystem::remove(sys::FsPath(path("1/5.unit")));
  EXPECT_NO_THROW(s->Sync());
  // This size keeps file 8 out of the open unit. A short file would be meant for 1/5.unit, which
  // is gone, and AddFile would fail before Sync is tried.
  s->AddFile(8, bytes(6000000), 0);
  std::filesystem::remove(sys::FsPath(path("1/8")));
  try {
    s->Sync();
    ADD_FAILURE() << "Sync did not fail";
  } catch (const sys::Failure& e) {
    EXPECT_NE(std::string(e.what()).find(path("1/8")), std::string::npos) << e.what();
  }
}

TEST_F(StorageTest, LongFilesWithoutPreviewLieAlone) {
  auto s = Storage::Open(root_);
  s->AddFile(1, "0123456789", 0);

  EXPECT_EQ(s->AddFile(2, bytes(5999999), 0), (Place{1, 10}));

  std::string alone = bytes(6000000, 'a');
  EXPECT_EQ(s->AddFile(3, alone, 0), (Place{0, 0}));
  EXPECT_EQ(read("1/3"), alone);

  EXPECT_EQ(s->AddFile(4, bytes(7000000), 100), (Place{1, 10 + 5999999}));
  EXPECT_EQ(std::filesystem::file_size(sys::FsPath(path("1/1.unit"))), 10u + 5999999u + 7000000u);
  EXPECT_EQ(s->Units, Units{1});
}

TEST_F(StorageTest, UnitReachingLimitExactlyStaysOpen) {
  auto s = Storage::Open(root_);
  s->AddFile(1, bytes(15000000), 1);
  EXPECT_EQ(s->AddFile(2, bytes(1000000), 0), (Place{1, 15000000}));
  EXPECT_EQ(s->Units, Units{1});
  EXPECT_EQ(read("units.txt"), "1");

  // One byte more closes it; the file that did so is stored in it all the same.
  EXPECT_EQ(s->AddFile(3, "z", 0), (Place{1, 16000000}));
  EXPECT_TRUE(s->Units.empty());
  EXPECT_EQ(read("units.txt"), "");
  EXPECT_EQ(std::filesystem::file_size(sys::FsPath(path("1/1.unit"))), 16000001u);

  // With no unit open, the next short file starts a new one.
  EXPECT_EQ(s->AddFile(4, "w", 0), (Place{4, 0}));
  EXPECT_EQ(read("units.txt"), "4");
}

TEST_F(StorageTest, ClosedUnitHandsOverToThePreviousOne) {
  std::filesystem::create_directory(sys::FsPath(path("1")));
  write("units.txt", "7\n9");
  write("1/7.unit", "seven");
  write("1/9.unit", bytes(15000000));
  auto s = Storage::Open(root_);

  EXPECT_EQ(s->AddFile(10, bytes(1000001), 0), (Place{9, 15000000}));
  EXPECT_EQ(s->Units, Units{7});
  EXPECT_EQ(read("units.txt"), "7");

  EXPECT_EQ(s->AddFile(11, "!", 0), (Place{7, 5}));
  EXPECT_EQ(read("1/7.unit"), "seven!");
}

// The directory number is the id divided by 1000, plus one: 999 gives 1, while 1000 and 1999 give
// 2. The two big files open no unit, so 1999 starts one.
TEST_F(StorageTest, DirectoriesByThousands) {
  auto s = Storage::Open(root_);
  std::string big = bytes(6000000);
  s->AddFile(999, big, 0);
  s->AddFile(1000, big, 0);
  EXPECT_TRUE(exists("1/999"));
  EXPECT_TRUE(exists("2/1000"));
  EXPECT_EQ(s->Dirs, (std::set<int64_t>{1, 2}));

  s->AddFile(1999, "u", 0);
  EXPECT_EQ(read("2/1999.unit"), "u");
  EXPECT_EQ(read("units.txt"), "1999");
}

TEST_F(StorageTest, OpenReadsUnitsAndSkipsWhatDoesNotParse) {
  write("units.txt", "12\n\nabc\n40");
  auto s = Storage::Open(root_);
  EXPECT_EQ(s->Units, (Units{12, 40}));
  EXPECT_TRUE(s->Dirs.empty());

  std::filesystem::create_directory(sys::FsPath(path("1")));
  write("1/40.unit", "abc");
  EXPECT_EQ(s->AddFile(41, "de", 0), (Place{40, 3}));
}

TEST_F(StorageTest, UnreadableUnitsFileFailsOpen) {
  // A directory of that name makes the read itself fail, unlike a missing units.txt, which opens
  // as an empty list.
  std::filesystem::create_directory(sys::FsPath(path("units.txt")));
  try {
    Storage::Open(root_);
    FAIL() << "no failure";
  } catch (const sys::Failure& e) {
    EXPECT_EQ(std::string(e.what()), "read " + path("units.txt") + ": Is a directory");
  }
}

TEST_F(StorageTest, MissingCurrentUnitFailsAndUnitsStay) {
  // The list names unit 12, but no such file exists. An append does not create it, and the failure
  // leaves the list as it was, both in memory and in units.txt.
  write("units.txt", "3\n12");
  auto s = Storage::Open(root_);
  EXPECT_EQ(addFailure(*s, 13, "abc"), "open " + path("1/12.unit") + ": No such file or directory");
  EXPECT_EQ(s->Units, (Units{3, 12}));
  EXPECT_FALSE(exists("1/12.unit"));
  EXPECT_EQ(read("units.txt"), "3\n12");
  // Every later file meant for a unit fails the same way.
  EXPECT_EQ(addFailure(*s, 14, "d"), "open " + path("1/12.unit") + ": No such file or directory");
}

TEST_F(StorageTest, MissingRootFailsAtTheFirstDirectory) {
  // Open succeeds without a root, taking the missing units.txt for no units. AddFile then fails at
  // making "1" and records neither the unit nor the directory.
  std::string root = path("gone");
  auto s = Storage::Open(root);
  EXPECT_EQ(addFailure(*s, 1, "abc"),
            "mkdir " + sys::JoinPath(root, "1") + ": No such file or directory");
  EXPECT_TRUE(s->Units.empty());
  EXPECT_TRUE(s->Dirs.empty());
}

// Files already on disk keep every byte: a unit file of the number a new unit takes (the
// tail of a unit the application forgot, bytes of an interrupted run), and a file stored
// alone under an id that the application deleted but kept.
TEST_F(StorageTest, BytesAlreadyThereAreNeverReplaced) {
  std::filesystem::create_directory(sys::FsPath(path("1")));
  write("1/7.unit", "application");
  std::string alone = bytes(6000000, 'a');
  write("1/8", alone);
  auto s = Storage::Open(root_);
  std::vector<std::pair<std::string, int64_t>> told;
  s->BeforeChange = [&](const std::string& p, int64_t length) { told.emplace_back(p, length); };

  EXPECT_EQ(s->AddFile(7, "new", 0), (Place{7, 11}));
  EXPECT_EQ(read("1/7.unit"), "applicationnew");

  EXPECT_FALSE(s->Occupied(8, alone, 0));
  EXPECT_TRUE(s->Occupied(8, bytes(6000000, 'b'), 0));
  EXPECT_FALSE(s->Occupied(8, bytes(6000000, 'b'), 10));  // with a preview: into a unit
  EXPECT_FALSE(s->Occupied(9, bytes(6000000, 'b'), 0));
  EXPECT_EQ(addFailure(*s, 8, bytes(6000000, 'b')),
            "файл " + path("1/8") + " уже есть в хранилище");
  EXPECT_EQ(read("1/8"), alone);
  // The same bytes under the same id: stored already, nothing written.
  EXPECT_EQ(s->AddFile(8, alone, 0).unit, 0);
  s->AddFile(9, bytes(6000000, 'c'), 0);

  using Told = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(told, (Told{{path("1/7.unit"), 11}, {path("1/9"), -1}}));
}

// The list worked out from what AddFile returned is the list AddFile kept, through new units,
// closed ones and files stored alone.
TEST_F(StorageTest, UnitsAfterReplaysAddFile) {
  auto s = Storage::Open(root_);
  std::vector<int64_t> replayed;
  const int64_t sizes[] = {10, 7000000, 6000000, 5000000, 4000000, 20, 6500000, 9000000, 30};
  int64_t id = 1;
  for (int64_t size : sizes) {
    int64_t preview = size == 6000000 ? 0 : 5;
    Storage::Place p = s->AddFile(id, bytes(static_cast<size_t>(size)), preview);
    replayed = Storage::UnitsAfter(replayed, id, p, size);
    EXPECT_EQ(replayed, s->Units) << "file " << id;
    ++id;
  }
  EXPECT_EQ(Storage::Open(root_)->Units, replayed);
}

TEST_F(StorageTest, RestoreUnitsRewritesTheList) {
  auto s = Storage::Open(root_);
  s->AddFile(5, "abc", 0);
  s->RestoreUnits({2, 3});
  EXPECT_EQ(read("units.txt"), "2\n3");
  EXPECT_EQ(Storage::Open(root_)->Units, (Units{2, 3}));
}

// The one rule every reader of the storage names its files by, beside the files AddFile
// made under it.
TEST_F(StorageTest, RelativeNameIsWhereAddFilePutTheFile) {
  struct Case {
    int64_t unit, id;
    std::string dir, name;
  };
  const Case cases[] = {{5, 0, "1", "5.unit"},       {999, 7, "1", "999.unit"},
                        {1000, 0, "2", "1000.unit"}, {0, 7, "1", "7"},
                        {0, 1999, "2", "1999"},      {-1, 3000, "4", "3000"}};
  for (const Case& c : cases) {
    EXPECT_EQ(RelativeName(c.unit, c.id), sys::JoinPath(c.dir, c.name))
        << "unit " << c.unit << ", id " << c.id;
  }
  auto s = Storage::Open(root_);
  s->AddFile(1000, "u", 0);
  s->AddFile(1001, bytes(6000000), 0);
  EXPECT_EQ(s->UnitFile(1000), sys::JoinPath(root_, RelativeName(1000, 0)));
  EXPECT_EQ(read("2/1000.unit"), "u");
  EXPECT_EQ(s->AloneFile(1001), sys::JoinPath(root_, RelativeName(0, 1001)));
  EXPECT_TRUE(exists("2/1001"));
}

// The list is replaced whole, and a file that was there keeps its mode.
TEST_F(StorageTest, UnitsFileKeepsItsMode) {
  WriteUnitsFile(path("units.txt"), "5\n6");
  EXPECT_EQ(read("units.txt"), "5\n6");
  if (!sys::IsPosix()) return;  // files carry no POSIX mode bits elsewhere
  EXPECT_EQ(bits("units.txt"), createdBits());
  sys::File(path("units.txt"), sys::File::Mode::kRead).SetModeBits(0600);
  WriteUnitsFile(path("units.txt"), "7");
  EXPECT_EQ(read("units.txt"), "7");
  EXPECT_EQ(bits("units.txt"), 0600);
}

TEST(UnitsText, ParseAndFormat) {
  struct Case {
    std::string_view text;
    Units units;
  };
  const Case cases[] = {
      {"", {}},
      {"5", {5}},
      {"5\n6", {5, 6}},
      {"12\n\nabc\n40", {12, 40}},
      {"7\n", {7}},
      {"\n\n", {}},
      // Signs are part of a decimal number.
      {"+8\n-9", {8, -9}},
      {"9223372036854775807", {9223372036854775807}},
      // Not whole signed 64-bit decimal numbers: skipped.
      {"12\r\n13", {13}},
      {" 5\n6 \n7", {7}},
      {"+\n-\n+-3\n0x10\n1e3\n3.0", {}},
      {"9223372036854775808\n1", {1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseUnits(c.text), c.units) << "text \"" << c.text << "\"";
  }

  // Formatted numbers parse back to the same list, but a text need not come back unchanged: "7\n"
  // is formatted as "7".
  EXPECT_EQ(FormatUnits({}), "");
  EXPECT_EQ(FormatUnits({5}), "5");
  EXPECT_EQ(FormatUnits({12, 40, 1999}), "12\n40\n1999");
}

}  // namespace
}  // namespace storage
