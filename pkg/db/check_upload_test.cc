#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/db/db.h"
#include "pkg/img/jpeg_testing.h"

namespace db {
namespace {

namespace jt = img::testing;

// What becomes of an upload: "ok" or the message of its failure.
std::string outcome(const PreparedUpload& upload) {
  if (!upload.Failure) return "ok";
  try {
    std::rethrow_exception(upload.Failure);
  } catch (const std::exception& e) {
    return e.what();
  }
}

FileUpload jpegUpload(const std::string& bytes) {
  return FileUpload{.Name = "a.jpg",
                    .Size = static_cast<int64_t>(bytes.size()),
                    .Mime = "image/jpeg",
                    .Bytes = bytes};
}

// The dry run's image check reads the image at one eighth of its size and does none of the
// bounding, turning, colour conversion and encoding: for every kind of damage it must fail
// exactly when the image work of the import does, with the same words.
TEST(CheckUploadTest, FailsExactlyWhenPrepareUploadFails) {
  auto pattern = [](int width, int height) {
    return jt::MakeJpeg(width, height, 3, [width](int y, uint8_t* row) {
      for (int x = 0; x < 3 * width; ++x) row[x] = static_cast<uint8_t>(x * y + x / 7);
    });
  };
  auto marked = [](int code, const std::string& payload) {
    return jt::MakeJpeg(64, 48, 3,
                        [](int, uint8_t* row) { std::fill(row, row + 64 * 3, uint8_t{90}); },
                        jt::Scan::Baseline, 95, {{code, payload}});
  };
  const std::string small = pattern(300, 200), large = pattern(2400, 300);
  const std::string grey = jt::MakeFlatJpeg(64, 48, {128});
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"sound", small},
      {"sound, larger than the bound", large},
      {"progressive", jt::MakeFlatJpeg(40, 130, {1, 2, 3}, jt::Scan::Progressive)},
      {"cut short", small.substr(0, small.size() / 2)},
      {"cut short, larger than the bound", large.substr(0, large.size() / 2)},
      {"damaged entropy-coded data", jt::WithDamagedData(small)},
      {"damaged, larger than the bound", jt::WithDamagedData(large)},
      {"huge declared size", jt::WithDeclaredSize(grey, 65000, 65000)},
      {"declared just above the bound", jt::WithDeclaredSize(grey, 2001, 48)},
      {"broken colour profile",
       marked(JPEG_APP0 + 2, std::string("ICC_PROFILE\0\x01\x01", 14) + std::string(40, '\x7f'))},
      {"broken EXIF block",
       marked(JPEG_APP0 + 1,
              std::string("Exif\0\0MM\0\x2a\0\0\0\x08\xff\xff", 16) + std::string(20, '\x13'))},
      {"no JPEG at all", "not a picture"},
      {"empty", ""},
  };
  int failing = 0;
  for (const Case& c : cases) {
    std::string full = outcome(PrepareUpload(jpegUpload(c.bytes)));
    EXPECT_EQ(outcome(CheckUpload(jpegUpload(c.bytes))), full) << c.name;
    failing += full != "ok";
  }
  EXPECT_GE(failing, 6) << "the cases must show failures to compare";
}

TEST(CheckUploadTest, DocumentsPassAsTheyCame) {
  PreparedUpload out = CheckUpload(
      FileUpload{.Name = "a.pdf", .Size = 3, .Mime = "application/pdf", .Bytes = "pdf"});
  EXPECT_FALSE(out.Failure);
  EXPECT_EQ(out.Name, "a.pdf");
  EXPECT_EQ(out.Size, 3);
}

}  // namespace
}  // namespace db
