// Orientation, colour profiles and EXIF data through Resize (the bounded image) and Preview.

#include "pkg/img/metadata.h"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <libexif/exif-data.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pkg/img/exif.h"
#include "pkg/img/image.h"
#include "pkg/img/jpeg.h"
#include "pkg/img/jpeg_testing.h"
#include "pkg/img/resize.h"
#include "pkg/sys/md5.h"

namespace img {
namespace {

using testing::MakeFlatJpeg;
using testing::MakeJpeg;
using testing::Markers;

constexpr int kApp1 = JPEG_APP0 + 1;
constexpr int kApp2 = JPEG_APP0 + 2;

// A copy of 10 x 10 pixels at the original's scale.
constexpr UprightCopy kTen{.width = 10, .height = 10};

struct ExifDataUnref {
  void operator()(ExifData* data) const { exif_data_unref(data); }
};
using ExifPtr = std::unique_ptr<ExifData, ExifDataUnref>;

ExifEntry* addEntry(ExifData* data, ExifIfd ifd, ExifTag tag) {
  ExifEntry* e = exif_entry_new();
  exif_content_add_entry(data->ifd[ifd], e);
  exif_entry_initialize(e, tag);
  exif_entry_unref(e);
  return e;
}

// `data` saved as the block of an APP1 segment.
std::string saved(ExifData* data) {
  unsigned char* out = nullptr;
  unsigned int size = 0;
  exif_data_save_data(data, &out, &size);
  std::string block(reinterpret_cast<char*>(out), size);
  std::free(out);
  return block;
}

// An EXIF block as a camera writes it: orientation, make, date taken, the pixel dimensions
// and, unless `thumbnail` is empty, an embedded thumbnail.
std::string makeExif(int orientation, int width, int height, const std::string& thumbnail = "") {
  ExifPtr data(exif_data_new());
  ExifByteOrder order = exif_data_get_byte_order(data.get());
  exif_set_short(addEntry(data.get(), EXIF_IFD_0, EXIF_TAG_ORIENTATION)->data, order, orientation);
  ExifEntry* make = addEntry(data.get(), EXIF_IFD_0, EXIF_TAG_MAKE);
  make->data = static_cast<unsigned char*>(std::realloc(make->data, 7));  // was "[None]"
  std::memcpy(make->data, "Camera", 7);
  make->size = make->components = 7;
  make->format = EXIF_FORMAT_ASCII;
  ExifEntry* date = addEntry(data.get(), EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL);
  std::memcpy(date->data, "2019:04:05 10:11:12", 20);
  exif_set_long(addEntry(data.get(), EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION)->data, order,
                width);
  exif_set_long(addEntry(data.get(), EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION)->data, order,
                height);
  if (!thumbnail.empty()) {
    data->data = static_cast<unsigned char*>(std::malloc(thumbnail.size()));
    std::memcpy(data->data, thumbnail.data(), thumbnail.size());
    data->size = static_cast<unsigned int>(thumbnail.size());
  }
  return saved(data.get());
}

// What a file carries, decoded.
struct Decoded {
  Buffer<uint8_t> buffer;
  JpegMetadata meta;
  Image image;

  explicit Decoded(const std::string& jpeg) : image(DecodeJpeg(jpeg, 0, buffer, &meta)) {}
  const uint8_t* at(int x, int y) const {
    return image.pixels + y * image.RowSize() + x * image.channels;
  }
};

// A stored image of 48 x 24 grey pixels with a red corner of 16 x 16, placed where the shown
// image has its top left corner: in the EXIF definitions the corner shown top left is stored
// top left for 1 and 5, top right for 2 and 8, bottom right for 3 and 7, bottom left for 4
// and 6. The sides are swapped when shown for 5 to 8.
// `exif` replaces the block that states the orientation.
std::string orientedJpeg(int orientation, const Markers& extra = {}, const std::string& exif = "") {
  const int width = 48, height = 24, corner = 16;
  bool right = orientation == 2 || orientation == 8 || orientation == 3 || orientation == 7;
  bool bottom = orientation == 3 || orientation == 7 || orientation == 4 || orientation == 6;
  Markers markers = {{kApp1, exif.empty() ? makeExif(orientation, width, height) : exif}};
  markers.insert(markers.end(), extra.begin(), extra.end());
  return MakeJpeg(
      width, height, 3,
      [&](int y, uint8_t* row) {
        bool in_rows = bottom ? y >= height - corner : y < corner;
        for (int x = 0; x < width; ++x) {
          bool red = in_rows && (right ? x >= width - corner : x < corner);
          row[3 * x] = red ? 230 : 128;
          row[3 * x + 1] = red ? 20 : 128;
          row[3 * x + 2] = red ? 20 : 128;
        }
      },
      testing::Scan::Baseline, 95, markers);
}

// The size of an image and which of its corners are red, e.g. "24x12 red TL".
std::string shape(const std::string& jpeg) {
  Decoded d(jpeg);
  const int w = d.image.width, h = d.image.height;
  std::string out = std::to_string(w) + "x" + std::to_string(h) + " red";
  struct Corner {
    const char* name;
    int x, y;
  } corners[] = {{"TL", 1, 1}, {"TR", w - 2, 1}, {"BL", 1, h - 2}, {"BR", w - 2, h - 2}};
  for (const Corner& c : corners) {
    const uint8_t* p = d.at(c.x, c.y);
    if (p[0] > 180 && p[1] < 70) out += std::string(" ") + c.name;
  }
  return out;
}

TEST(Orientation, AppliedToTheBoundedImageAndThePreview) {
  for (int orientation = 1; orientation <= 8; ++orientation) {
    std::string jpeg = orientedJpeg(orientation);
    const char* want = SwapsSides(orientation) ? "12x24 red TL" : "24x12 red TL";
    std::string bounded = Resize(jpeg, 24);
    EXPECT_EQ(shape(bounded), want) << "orientation " << orientation;
    EXPECT_EQ(ExifOrientation(Decoded(bounded).meta.exif), 1) << "orientation " << orientation;
    EXPECT_EQ(shape(Preview(jpeg, 24)), want) << "orientation " << orientation;
    // A preview of an image that fits is turned upright at its own size.
    EXPECT_EQ(shape(Preview(jpeg, 100)), SwapsSides(orientation) ? "24x48 red TL" : "48x24 red TL")
        << "orientation " << orientation;
  }
  // The size is computed on the image as shown: 3000 x 4500 tagged 6 is shown 4500 x 3000.
  std::string tagged = MakeJpeg(30, 45, 1, [](int, uint8_t* row) { std::memset(row, 90, 30); },
                                testing::Scan::Baseline, 95, {{kApp1, makeExif(6, 30, 45)}});
  Decoded d(Resize(tagged, 20));
  EXPECT_EQ(std::to_string(d.image.width) + "x" + std::to_string(d.image.height), "20x13");
}

// An image that fits comes back as the very same bytes whatever it carries; its preview is
// the same bytes only when it carries nothing.
TEST(Orientation, ImageThatFitsIsKeptAsItCame) {
  std::string jpeg = orientedJpeg(6);
  EXPECT_EQ(Resize(jpeg, 2000), jpeg);
  std::string plain = MakeFlatJpeg(48, 24, {10, 20, 30});
  EXPECT_EQ(Preview(plain, 100), plain);
  Decoded preview(Preview(jpeg, 100));
  EXPECT_FALSE(preview.meta.tagged);
}

// The bytes of `profile`, which is closed.
std::string savedProfile(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::string bytes(size, '\0');
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

// The ICC profile of a wide-gamut space close to the ones cameras offer (primaries and white
// of Adobe RGB (1998), its gamma of 563/256), with a private tag of 70000 bytes, as profiles
// of printers and scanners carry, so that it needs two APP2 markers.
std::string wideGamutProfile() {
  cmsCIExyY white = {0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 563.0 / 256);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  std::string private_tag(70000, 'x');
  cmsWriteRawTag(profile, static_cast<cmsTagSignature>(0x7A7A7A7A), private_tag.data(),
                 private_tag.size());
  std::string bytes = savedProfile(profile);
  cmsFreeToneCurve(gamma);
  return bytes;
}

// The profile in two APP2 markers of the ICC convention: "ICC_PROFILE\0", the marker's number
// from 1 and their count, then its part of the profile.
Markers iccMarkers(const std::string& profile) {
  size_t half = profile.size() / 2;
  return {{kApp2, std::string("ICC_PROFILE\0\1\2", 14) + profile.substr(0, half)},
          {kApp2, std::string("ICC_PROFILE\0\2\2", 14) + profile.substr(half)}};
}

// The sRGB values of one pixel of the profile's space, converted as the preview is.
std::vector<int> toSrgb(const std::string& profile, const uint8_t* rgb) {
  cmsHPROFILE in = cmsOpenProfileFromMem(profile.data(), profile.size());
  cmsHPROFILE out = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_RGB_8, out, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  if (t == nullptr) return {};
  uint8_t result[3];
  cmsDoTransform(t, rgb, result, 1);
  cmsDeleteTransform(t);
  cmsCloseProfile(in);
  cmsCloseProfile(out);
  return {result[0], result[1], result[2]};
}

// The bounded image keeps the profile byte for byte; the preview is converted to sRGB and
// carries no profile. Its colours match the conversion of the input's within 3: 2 for the
// re-encoding at quality 85 (see resize_test.cc), 1 for rounding in the conversion.
TEST(Colour, ProfileKeptInTheBoundedImageAndAppliedToThePreview) {
  std::string profile = wideGamutProfile();
  ASSERT_GT(profile.size(), 65519u);  // more than one marker holds
  std::string jpeg = MakeJpeg(
      64, 48, 3,
      [](int, uint8_t* row) {
        for (int x = 0; x < 64; ++x) {
          row[3 * x] = 40;
          row[3 * x + 1] = 200;
          row[3 * x + 2] = 60;
        }
      },
      testing::Scan::Baseline, 95, iccMarkers(profile));
  Decoded input(jpeg);
  ASSERT_EQ(input.meta.icc, profile);

  Decoded bounded(Resize(jpeg, 32));
  EXPECT_EQ(bounded.meta.icc, profile);
  EXPECT_EQ(bounded.image.width, 32);

  Decoded preview(Preview(jpeg, 16));
  EXPECT_EQ(preview.meta.icc, "");
  EXPECT_FALSE(preview.meta.tagged);
  std::vector<int> want = toSrgb(profile, input.at(32, 24));
  ASSERT_EQ(want.size(), 3u);
  ASSERT_GT(std::abs(want[0] - input.at(32, 24)[0]), 10);  // the conversion shows
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(preview.at(8, 6)[c], want[c], 3) << "channel " << c;
}

// A grey image with a linear grey profile: the preview stays grey, on the sRGB curve, where
// linear 64/255 is about 137.
TEST(Colour, GreyStaysGrey) {
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsHPROFILE grey = cmsCreateGrayProfile(cmsD50_xyY(), linear);
  std::string profile = savedProfile(grey);
  cmsFreeToneCurve(linear);

  std::string jpeg = MakeJpeg(
      40, 30, 1, [](int, uint8_t* row) { std::memset(row, 64, 40); }, testing::Scan::Baseline, 95,
      iccMarkers(profile));
  Decoded preview(Preview(jpeg, 20));
  EXPECT_EQ(preview.image.channels, 1);
  EXPECT_NEAR(preview.at(10, 7)[0], 137, 3);
  EXPECT_EQ(Decoded(Resize(jpeg, 20)).meta.icc, profile);
}

// A CMYK profile of the plainest kind, a table over the corners of the ink space: each ink
// takes away its share of red, green or blue, black of all three, as if on sRGB.
std::string cmykProfile() {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM to_lab =
      cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsUInt16Number table[16 * 3];
  for (int corner = 0; corner < 16; ++corner) {  // c, m, y, k from the high bit down
    double k = corner & 1 ? 0.0 : 1.0;
    double rgb[3] = {corner & 8 ? 0.0 : k, corner & 4 ? 0.0 : k, corner & 2 ? 0.0 : k};
    cmsCIELab value;
    cmsDoTransform(to_lab, rgb, &value, 1);
    // The v4 encoding of Lab in 16 bits.
    table[3 * corner] = static_cast<cmsUInt16Number>(value.L / 100 * 65535 + 0.5);
    table[3 * corner + 1] = static_cast<cmsUInt16Number>((value.a + 128) * 257 + 0.5);
    table[3 * corner + 2] = static_cast<cmsUInt16Number>((value.b + 128) * 257 + 0.5);
  }
  cmsDeleteTransform(to_lab);
  cmsCloseProfile(lab);
  cmsCloseProfile(srgb);

  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, 4.3);
  cmsSetDeviceClass(profile, cmsSigOutputClass);
  cmsSetColorSpace(profile, cmsSigCmykData);
  cmsSetPCS(profile, cmsSigLabData);
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 4, 3);
  // The stored form wants curves before and after the table; these change nothing.
  cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
  cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocCLut16bit(nullptr, 2, 4, 3, table));
  cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsWriteTag(profile, cmsSigAToB0Tag, pipeline);
  cmsPipelineFree(pipeline);
  return savedProfile(profile);
}

// A CMYK image with a profile gets an sRGB preview. Its samples are stored inverted, as in
// every file with an Adobe marker, which the codec writes for CMYK: 200 of cyan ink is 55.
// Within 3 of the conversion, as above. Without a profile, CMYK stays CMYK.
TEST(Colour, CmykWithProfileGetsAnSrgbPreview) {
  std::string profile = cmykProfile();
  const uint8_t stored[4] = {55, 215, 255, 235};
  std::string jpeg = MakeJpeg(
      40, 30, 4,
      [&](int, uint8_t* row) {
        for (int x = 0; x < 40; ++x) std::memcpy(row + 4 * x, stored, 4);
      },
      testing::Scan::Baseline, 95, iccMarkers(profile));
  Decoded input(jpeg);
  ASSERT_TRUE(input.meta.adobe);

  cmsHPROFILE in = cmsOpenProfileFromMem(profile.data(), profile.size());
  cmsHPROFILE out = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_CMYK_8_REV, out, TYPE_RGB_8, INTENT_PERCEPTUAL,
                                       cmsFLAGS_NOOPTIMIZE);
  ASSERT_NE(t, nullptr);
  uint8_t want[3];
  cmsDoTransform(t, input.at(20, 15), want, 1);
  cmsDeleteTransform(t);
  cmsCloseProfile(in);
  cmsCloseProfile(out);
  EXPECT_GT(want[0], 100);  // cyan ink over little else: a blue-green
  EXPECT_LT(want[0] + 60, want[2]);

  Decoded preview(Preview(jpeg, 20));
  ASSERT_EQ(preview.image.channels, 3);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(preview.at(10, 7)[c], want[c], 3) << "channel " << c;
  EXPECT_EQ(Decoded(Resize(jpeg, 20)).image.channels, 4);

  std::string plain = MakeFlatJpeg(40, 30, {10, 120, 200, 40});
  EXPECT_EQ(Decoded(Preview(plain, 20)).image.channels, 4);
}

TEST(Exif, BoundedImageKeepsTheDataWithoutThumbnail) {
  std::string thumbnail = MakeFlatJpeg(16, 8, {1, 2, 3});
  std::string jpeg =
      MakeJpeg(48, 24, 3, [](int, uint8_t* row) { std::memset(row, 100, 48 * 3); },
               testing::Scan::Baseline, 95, {{kApp1, makeExif(8, 48, 24, thumbnail)}});
  ExifPtr input(exif_data_new_from_data(
      reinterpret_cast<const unsigned char*>(Decoded(jpeg).meta.exif.data()),
      Decoded(jpeg).meta.exif.size()));
  ASSERT_EQ(input->size, thumbnail.size());

  std::string exif = Decoded(Resize(jpeg, 24)).meta.exif;
  ExifPtr out(
      exif_data_new_from_data(reinterpret_cast<const unsigned char*>(exif.data()), exif.size()));
  auto text = [&](ExifIfd ifd, ExifTag tag) {
    ExifEntry* e = exif_content_get_entry(out->ifd[ifd], tag);
    if (e == nullptr) return std::string("none");
    char value[64];
    return std::string(exif_entry_get_value(e, value, sizeof value));
  };
  EXPECT_EQ(text(EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL), "2019:04:05 10:11:12");
  EXPECT_EQ(text(EXIF_IFD_0, EXIF_TAG_MAKE), "Camera");
  EXPECT_EQ(ExifOrientation(exif), 1);
  // Shown 24 x 48 after turning a quarter anticlockwise, bounded to 12 x 24.
  EXPECT_EQ(text(EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION), "12");
  EXPECT_EQ(text(EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION), "24");
  EXPECT_EQ(out->size, 0u);
  EXPECT_EQ(out->ifd[EXIF_IFD_1]->count, 0u);

  EXPECT_EQ(Decoded(Preview(jpeg, 24)).meta.exif, "");
}

// Writes a TIFF structure in either byte order; places are patched once they are known.
struct TiffWriter {
  bool big;
  std::string b;

  size_t pos() const { return b.size(); }
  void put16(size_t at, uint32_t v) {
    b[at + (big ? 0 : 1)] = static_cast<char>(v >> 8);
    b[at + (big ? 1 : 0)] = static_cast<char>(v & 0xFF);
  }
  void put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      b[at + (big ? 3 - i : i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  size_t u16(uint32_t v) {
    b.append(2, '\0');
    put16(pos() - 2, v);
    return pos() - 2;
  }
  size_t u32(uint32_t v) {
    b.append(4, '\0');
    put32(pos() - 4, v);
    return pos() - 4;
  }
  // One directory entry; returns where its value field is (the value, or the offset of it).
  size_t entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value = 0) {
    u16(tag);
    u16(type);
    u32(count);
    if (type == 3 && count == 1) {
      size_t at = u16(value);
      u16(0);
      return at;
    }
    return u32(value);
  }
};

// Where an EXIF block built by cameraExif keeps what bounding changes, as offsets into the
// block (its "Exif\0\0" header included).
struct CameraExif {
  std::string block;
  size_t orientation = 0, pixel_x = 0, pixel_y = 0, next_ifd = 0, ifd1 = 0;
  size_t maker_note = 0, maker_note_size = 0;
};

constexpr size_t kExifHeaderSize = 6;

// An EXIF block laid out as cameras write it: the first directory (make, orientation 6, the
// links to the EXIF and GPS directories), the EXIF directory (date taken, light source as a
// SHORT, PixelXDimension as a SHORT and PixelYDimension as a LONG, and a maker note whose
// own directory points at its data by offsets from the start of the TIFF structure), the GPS
// directory and the thumbnail's directory with its JPEG last. With `trailer`, bytes that
// are no part of the thumbnail follow it.
CameraExif cameraExif(bool big, const std::string& thumbnail, bool trailer = false) {
  TiffWriter w{.big = big, .b = big ? std::string("MM\0*", 4) : std::string("II*\0", 4)};
  CameraExif out;
  w.u32(8);
  w.u16(4);
  size_t make = w.entry(0x010F, 2, 6);
  out.orientation = w.entry(0x0112, 3, 1, 6);
  size_t exif_link = w.entry(0x8769, 4, 1);
  size_t gps_link = w.entry(0x8825, 4, 1);
  out.next_ifd = w.u32(0);
  w.put32(make, static_cast<uint32_t>(w.pos()));
  w.b.append("Maker\0", 6);

  w.put32(exif_link, static_cast<uint32_t>(w.pos()));
  w.u16(5);
  size_t date = w.entry(0x9003, 2, 20);
  w.entry(0x9208, 3, 1, 21);  // LightSource
  out.pixel_x = w.entry(0xA002, 3, 1, 4000);
  out.pixel_y = w.entry(0xA003, 4, 1, 3000);
  const uint32_t note_size = 2 + 2 * 12 + 4 + 8 + 4;
  size_t note_link = w.entry(0x927C, 7, note_size);
  w.u32(0);
  w.put32(date, static_cast<uint32_t>(w.pos()));
  w.b.append("2019:04:05 10:11:12\0", 20);

  out.maker_note = w.pos();
  out.maker_note_size = note_size;
  w.put32(note_link, static_cast<uint32_t>(w.pos()));
  const auto note_data = static_cast<uint32_t>(w.pos() + 2 + 2 * 12 + 4);
  w.u16(2);
  w.entry(0x0001, 7, 8, note_data);      // 8 bytes at an absolute offset
  w.entry(0x0002, 4, 1, note_data + 8);  // an offset as a plain number
  w.u32(0);
  w.b.append("PREVIEW!");
  w.u32(0xDEADBEEF);

  w.put32(gps_link, static_cast<uint32_t>(w.pos()));
  w.u16(1);
  size_t version = w.entry(0x0000, 1, 4);
  w.b.replace(version, 4, std::string("\2\2\0\0", 4));
  w.u32(0);

  out.ifd1 = w.pos();
  w.put32(out.next_ifd, static_cast<uint32_t>(w.pos()));
  w.u16(3);
  w.entry(0x0103, 3, 1, 6);
  size_t thumb_at = w.entry(0x0201, 4, 1);
  w.entry(0x0202, 4, 1, static_cast<uint32_t>(thumbnail.size()));
  w.u32(0);
  w.put32(thumb_at, static_cast<uint32_t>(w.pos()));
  w.b += thumbnail;
  if (trailer) w.b += "data of another directory";

  out.block = std::string("Exif\0\0", kExifHeaderSize) + w.b;
  for (size_t* at :
       {&out.orientation, &out.pixel_x, &out.pixel_y, &out.next_ifd, &out.ifd1, &out.maker_note}) {
    *at += kExifHeaderSize;
  }
  return out;
}

// `block` with the number at `at` set to `value` in the block's byte order.
void putNumber(std::string& block, bool big, size_t at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    block[at + (big ? bytes - 1 - i : i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

std::string exifText(const std::string& exif, ExifIfd ifd, ExifTag tag, ExifFormat* format) {
  ExifPtr data(
      exif_data_new_from_data(reinterpret_cast<const unsigned char*>(exif.data()), exif.size()));
  ExifEntry* e = exif_content_get_entry(data->ifd[ifd], tag);
  if (e == nullptr) return "none";
  if (format != nullptr) *format = e->format;
  char value[64];
  return exif_entry_get_value(e, value, sizeof value);
}

// The bounded image's EXIF block is the camera's block with the orientation, the pixel
// dimensions and the link to the thumbnail changed in place, and the thumbnail cut off when
// it is the block's tail: every other byte, the maker note's included, where it was.
TEST(Exif, EditedInPlaceInBothByteOrders) {
  std::string thumbnail = MakeFlatJpeg(16, 8, {1, 2, 3});
  for (bool big : {false, true}) {
    for (bool trailer : {false, true}) {
      SCOPED_TRACE(std::string(big ? "big-endian" : "little-endian") +
                   (trailer ? ", data after the thumbnail" : ""));
      CameraExif camera = cameraExif(big, thumbnail, trailer);
      std::string jpeg =
          MakeJpeg(48, 24, 3, [](int, uint8_t* row) { std::memset(row, 100, 48 * 3); },
                   testing::Scan::Baseline, 95, {{kApp1, camera.block}});
      ASSERT_EQ(Decoded(jpeg).meta.exif, camera.block);
      ASSERT_EQ(ExifOrientation(camera.block), 6);

      std::string exif = Decoded(Resize(jpeg, 24)).meta.exif;
      // Shown 24 x 48 after turning, bounded to 12 x 24.
      std::string want = camera.block;
      putNumber(want, big, camera.orientation, 1, 2);
      putNumber(want, big, camera.pixel_x, 12, 2);
      putNumber(want, big, camera.pixel_y, 24, 4);
      putNumber(want, big, camera.next_ifd, 0, 4);
      if (!trailer) want.resize(camera.ifd1);
      EXPECT_EQ(exif, want);

      // As a reader sees it.
      ExifFormat format{};
      EXPECT_EQ(ExifOrientation(exif), 1);
      EXPECT_EQ(exifText(exif, EXIF_IFD_0, EXIF_TAG_MAKE, nullptr), "Maker");
      EXPECT_EQ(exifText(exif, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, nullptr),
                "2019:04:05 10:11:12");
      EXPECT_EQ(exifText(exif, EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION, &format), "12");
      EXPECT_EQ(format, EXIF_FORMAT_SHORT);
      EXPECT_EQ(exifText(exif, EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION, &format), "24");
      EXPECT_EQ(format, EXIF_FORMAT_LONG);
      exifText(exif, EXIF_IFD_EXIF, EXIF_TAG_LIGHT_SOURCE, &format);
      EXPECT_EQ(format, EXIF_FORMAT_SHORT);
      EXPECT_EQ(exif.substr(camera.maker_note, camera.maker_note_size),
                camera.block.substr(camera.maker_note, camera.maker_note_size));
      ExifPtr out(exif_data_new_from_data(reinterpret_cast<const unsigned char*>(exif.data()),
                                          exif.size()));
      EXPECT_EQ(out->size, 0u);
      EXPECT_EQ(out->ifd[EXIF_IFD_1]->count, 0u);
      EXPECT_EQ(exifText(exif, EXIF_IFD_GPS, static_cast<ExifTag>(0), nullptr), "2.2.0.0");
    }
  }
}

// An orientation of a type no reader takes as one cannot be set and is taken out of its
// directory, the entries after it moving up; a LONG one is set keeping its type.
TEST(Exif, OrientationOfAnotherType) {
  CameraExif camera = cameraExif(false, "thumb");
  std::string as_long = camera.block;
  putNumber(as_long, false, camera.orientation - 8 + 2, 4, 2);  // type LONG
  putNumber(as_long, false, camera.orientation, 6, 4);
  std::string upright = UprightExif(as_long, kTen);
  EXPECT_EQ(upright.substr(camera.orientation, 4), std::string("\1\0\0\0", 4));
  EXPECT_EQ(upright.substr(camera.maker_note, camera.maker_note_size),
            camera.block.substr(camera.maker_note, camera.maker_note_size));

  std::string as_text = camera.block;
  putNumber(as_text, false, camera.orientation - 8 + 2, 2, 2);  // type ASCII, 1 byte
  upright = UprightExif(as_text, kTen);
  ASSERT_FALSE(upright.empty());
  EXPECT_EQ(exifText(upright, EXIF_IFD_0, EXIF_TAG_ORIENTATION, nullptr), "none");
  EXPECT_EQ(exifText(upright, EXIF_IFD_0, EXIF_TAG_MAKE, nullptr), "Maker");
  EXPECT_EQ(exifText(upright, EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION, nullptr), "10");
  EXPECT_EQ(upright.substr(camera.maker_note, camera.maker_note_size),
            camera.block.substr(camera.maker_note, camera.maker_note_size));
}

// The orientation in any integer type is read and applied as viewers apply it (one camera
// writes it as a signed LONG), and set to 1 in its own type; a negative or an out-of-range
// value is no orientation.
TEST(Exif, OrientationOfEveryIntegerType) {
  const struct {
    const char* name;
    uint16_t type;
    int bytes;
  } types[] = {{"BYTE", 1, 1},  {"SHORT", 3, 2},  {"LONG", 4, 4},
               {"SBYTE", 6, 1}, {"SSHORT", 8, 2}, {"SLONG", 9, 4}};
  for (bool big : {false, true}) {
    for (const auto& t : types) {
      SCOPED_TRACE(std::string(t.name) + (big ? ", big-endian" : ", little-endian"));
      CameraExif camera = cameraExif(big, "thumb");
      auto typed = [&](uint32_t value) {
        std::string block = camera.block;
        putNumber(block, big, camera.orientation - 8 + 2, t.type, 2);
        putNumber(block, big, camera.orientation, 0, 4);
        putNumber(block, big, camera.orientation, value, t.bytes);
        return block;
      };
      std::string block = typed(6);
      ASSERT_EQ(ExifOrientation(block), 6);
      std::string bounded = Resize(orientedJpeg(6, {}, block), 24);
      EXPECT_EQ(shape(bounded), "12x24 red TL");
      std::string exif = Decoded(bounded).meta.exif;
      EXPECT_EQ(ExifOrientation(exif), 1);
      EXPECT_EQ(exif.substr(camera.orientation - 8, 8), typed(1).substr(camera.orientation - 8, 8));

      EXPECT_EQ(ExifOrientation(typed(9)), 1);
      if (t.type == 6 || t.type == 8 || t.type == 9) {
        EXPECT_EQ(ExifOrientation(typed(static_cast<uint32_t>((uint64_t{1} << (8 * t.bytes)) - 6))),
                  1);  // -6
      }
    }
  }
}

// A block whose structure cannot be read safely is not written at all: damaged offsets would
// send readers astray.
TEST(Exif, MalformedBlocksAreDropped) {
  CameraExif camera = cameraExif(true, "thumb");
  const size_t ifd0 = kExifHeaderSize + 8;
  auto with = [&](size_t at, uint32_t value, int bytes) {
    std::string block = camera.block;
    putNumber(block, true, at, value, bytes);
    return block;
  };
  const std::string cases[] = {
      "",
      "Exif\0\0",
      std::string("Exif\0\0MM\0*", 10),
      camera.block.substr(0, 20),                // cut inside the first directory
      with(kExifHeaderSize, 0x4D4E, 2),          // no byte order mark
      with(kExifHeaderSize + 4, 0xFFFFFFF0, 4),  // first directory outside
      with(kExifHeaderSize + 4, 2, 4),           // first directory inside the header
      with(ifd0, 0xFFFF, 2),                     // more entries than the block holds
  };
  for (const std::string& block : cases) {
    EXPECT_EQ(UprightExif(block, kTen), "") << ::testing::PrintToString(block);
    EXPECT_EQ(ExifOrientation(block), 1);
  }
  // The EXIF directory outside the block: the orientation is still read (the picture is
  // turned), and the block is dropped.
  std::string lost_exif = with(camera.orientation + 12, 0x7FFFFFFF, 4);
  EXPECT_EQ(UprightExif(lost_exif, kTen), "");
  EXPECT_EQ(ExifOrientation(lost_exif), 6);
  // Links that lead nowhere are cut without damage to the rest: the thumbnail's directory.
  std::string lost = with(camera.next_ifd, 0xFFFFFF00, 4);
  std::string upright = UprightExif(lost, kTen);
  ASSERT_EQ(upright.size(), lost.size());
  EXPECT_EQ(upright.substr(camera.maker_note, camera.maker_note_size),
            camera.block.substr(camera.maker_note, camera.maker_note_size));

  // A bounded image with such a block keeps its pixels and drops the block.
  std::string jpeg = MakeJpeg(48, 24, 3, [](int, uint8_t* row) { std::memset(row, 100, 48 * 3); },
                              testing::Scan::Baseline, 95, {{kApp1, with(ifd0, 0xFFFF, 2)}});
  Decoded bounded(Resize(jpeg, 24));
  EXPECT_EQ(bounded.image.width, 24);
  EXPECT_EQ(bounded.meta.exif, "");
}

std::string xmpSegment(const std::string& packet) { return std::string(kXmpHeader) + packet; }

// The orientation inside XMP is set to 1, whatever form states it; nothing else changes.
TEST(Xmp, OrientationSetToOne) {
  const std::string head =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">";
  const std::string tail =
      "</rdf:RDF></x:xmpmeta>" + std::string(200, ' ') + "<?xpacket end=\"w\"?>";
  const std::string keywords =
      "<dc:subject><rdf:Bag><rdf:li>грузовик</rdf:li><rdf:li>Orientation 6</rdf:li></rdf:Bag>"
      "</dc:subject><dc:rights>© 2019</dc:rights>";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"<rdf:Description xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" tiff:Orientation=\"6\" "
       "tiff:Make=\"Maker\">",
       "<rdf:Description xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" tiff:Orientation=\"1\" "
       "tiff:Make=\"Maker\">"},
      {"<rdf:Description\n   xmlns:t = 'http://ns.adobe.com/tiff/1.0/'\n   t:Orientation = '8'>",
       "<rdf:Description\n   xmlns:t = 'http://ns.adobe.com/tiff/1.0/'\n   t:Orientation = '1'>"},
      {"<rdf:Description xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\">"
       "<tiff:Orientation>6</tiff:Orientation><tiff:OrientationNote>3</tiff:OrientationNote>",
       "<rdf:Description xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\">"
       "<tiff:Orientation>1</tiff:Orientation><tiff:OrientationNote>3</tiff:OrientationNote>"},
      // Another namespace's orientation is not the picture's.
      {"<rdf:Description xmlns:my=\"http://example.com/my/\" my:Orientation=\"6\">",
       "<rdf:Description xmlns:my=\"http://example.com/my/\" my:Orientation=\"6\">"},
  };
  for (const Case& c : cases) {
    std::string in = xmpSegment(head + c.in + keywords + "</rdf:Description>" + tail);
    std::string want = xmpSegment(head + c.out + keywords + "</rdf:Description>" + tail);
    EXPECT_EQ(UprightXmp(in), want) << c.in;
  }
  std::string extended = std::string(kExtendedXmpHeader) + std::string(32, 'A') +
                         std::string("\0\0\0\x20\0\0\0\0", 8) + "tiff:Orientation=\"6\"";
  EXPECT_EQ(UprightXmp(extended), extended);
}

// One Photoshop image resource: signature, id, empty name, size and data padded to even.
std::string resource(uint16_t id, const std::string& data) {
  std::string r = "8BIM";
  r += static_cast<char>(id >> 8);
  r += static_cast<char>(id & 0xFF);
  r += std::string("\0\0", 2);
  for (int shift = 24; shift >= 0; shift -= 8)
    r += static_cast<char>((data.size() >> shift) & 0xFF);
  r += data;
  if (data.size() % 2 == 1) r += '\0';
  return r;
}

// The thumbnails leave the Photoshop block; IPTC and every other resource stay byte for byte,
// also when the block is split over several segments. Resources that cannot be read drop the
// block.
TEST(Photoshop, ThumbnailRemoved) {
  std::string iptc = std::string("\x1C\x02\x00\x00\x02\x00\x04", 7) + "\x1C\x02\x78\x00\x07" +
                     "Caption";  // odd length: padded
  std::string resolution(16, '\x11');
  std::string thumb = std::string(28, '\0') + MakeFlatJpeg(16, 8, {9, 9, 9});
  std::string header(kPhotoshopHeader);
  std::vector<std::string> in = {header + resource(0x0404, iptc) + resource(0x040C, thumb) +
                                 resource(0x03ED, resolution)};
  std::vector<std::string> want = {header + resource(0x0404, iptc) + resource(0x03ED, resolution)};
  EXPECT_EQ(PhotoshopForCopy(in), want);

  // Split in the middle of the thumbnail resource over two segments.
  std::string whole = in[0].substr(header.size());
  std::vector<std::string> split = {header + whole.substr(0, 40), header + whole.substr(40)};
  EXPECT_EQ(PhotoshopForCopy(split), want);

  std::vector<std::string> without = {header + resource(0x0404, iptc)};
  EXPECT_EQ(PhotoshopForCopy(without), without);

  std::string bad = in[0];
  bad[header.size() + 8 + 3] = '\x7F';  // the IPTC resource's size beyond the block
  EXPECT_TRUE(PhotoshopForCopy({bad}).empty());
  EXPECT_TRUE(PhotoshopForCopy({header + "8BI"}).empty());
}

// Through Resize: a camera file with EXIF, XMP (standard and extended) and a Photoshop block
// keeps them all, changed only as they must be; the preview carries none of them.
TEST(Metadata, BoundedImageKeepsEverySegment) {
  CameraExif camera = cameraExif(false, MakeFlatJpeg(16, 8, {1, 2, 3}));
  std::string xmp = xmpSegment(
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><rdf:Description "
      "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" tiff:Orientation=\"6\"/></rdf:RDF>"
      "</x:xmpmeta>");
  std::string extended = std::string(kExtendedXmpHeader) + std::string(32, 'B') +
                         std::string("\0\0\0\x05\0\0\0\0", 8) + "hello";
  std::string header(kPhotoshopHeader);
  std::string iptc = resource(0x0404,
                              "\x1C\x02\x78\x00\x03"
                              "Cap");
  std::string photoshop = header + iptc + resource(0x0409, std::string(40, 'T'));
  std::string jpeg = MakeJpeg(
      48, 24, 3, [](int, uint8_t* row) { std::memset(row, 100, 48 * 3); }, testing::Scan::Baseline,
      95, {{kApp1, camera.block}, {kApp1, xmp}, {kApp1, extended}, {JPEG_APP0 + 13, photoshop}});
  Decoded bounded(Resize(jpeg, 24));
  std::string upright_xmp = xmp;
  upright_xmp.replace(upright_xmp.find("\"6\""), 3, "\"1\"");
  EXPECT_EQ(bounded.meta.xmp, (std::vector<std::string>{upright_xmp, extended}));
  EXPECT_EQ(bounded.meta.photoshop, std::vector<std::string>{header + iptc});
  EXPECT_EQ(ExifOrientation(bounded.meta.exif), 1);
  EXPECT_EQ(bounded.meta.exif.substr(camera.maker_note, camera.maker_note_size),
            camera.block.substr(camera.maker_note, camera.maker_note_size));

  for (int size : {24, 100}) {  // scaled, and at its own size
    Decoded preview(Preview(jpeg, size));
    EXPECT_FALSE(preview.meta.tagged) << size;
  }
  // An image that fits and carries only IPTC is encoded afresh for its preview too.
  std::string iptc_only =
      MakeJpeg(48, 24, 3, [](int, uint8_t* row) { std::memset(row, 100, 48 * 3); },
               testing::Scan::Baseline, 95, {{JPEG_APP0 + 13, photoshop}});
  EXPECT_FALSE(Decoded(Preview(iptc_only, 100)).meta.tagged);
  EXPECT_EQ(Resize(iptc_only, 100), iptc_only);
}

// `jpeg` (with the codec's JFIF header) stating `unit` and the densities in that header.
std::string withDensity(std::string jpeg, int unit, int x, int y) {
  size_t app0 = testing::FindSegment(jpeg, 0xE0);  // length, "JFIF\0", version, unit, x, y
  jpeg[app0 + 9] = static_cast<char>(unit);
  jpeg[app0 + 10] = static_cast<char>(x >> 8);
  jpeg[app0 + 11] = static_cast<char>(x & 0xFF);
  jpeg[app0 + 12] = static_cast<char>(y >> 8);
  jpeg[app0 + 13] = static_cast<char>(y & 0xFF);
  return jpeg;
}

// An EXIF block as a scanner writes it: orientation, resolution in pixels per inch and the
// focal plane's resolution.
std::string pageExif(int orientation, uint32_t x, uint32_t y) {
  ExifPtr data(exif_data_new());
  ExifByteOrder order = exif_data_get_byte_order(data.get());
  exif_set_short(addEntry(data.get(), EXIF_IFD_0, EXIF_TAG_ORIENTATION)->data, order, orientation);
  exif_set_rational(addEntry(data.get(), EXIF_IFD_0, EXIF_TAG_X_RESOLUTION)->data, order, {x, 1});
  exif_set_rational(addEntry(data.get(), EXIF_IFD_0, EXIF_TAG_Y_RESOLUTION)->data, order, {y, 1});
  exif_set_short(addEntry(data.get(), EXIF_IFD_0, EXIF_TAG_RESOLUTION_UNIT)->data, order, 2);
  exif_set_rational(addEntry(data.get(), EXIF_IFD_EXIF, EXIF_TAG_FOCAL_PLANE_X_RESOLUTION)->data,
                    order, {x * 10, 10});
  exif_set_rational(addEntry(data.get(), EXIF_IFD_EXIF, EXIF_TAG_FOCAL_PLANE_Y_RESOLUTION)->data,
                    order, {y * 10, 10});
  return saved(data.get());
}

ExifRational rational(const std::string& exif, ExifIfd ifd, ExifTag tag) {
  ExifPtr data(
      exif_data_new_from_data(reinterpret_cast<const unsigned char*>(exif.data()), exif.size()));
  ExifEntry* e = exif_content_get_entry(data->ifd[ifd], tag);
  if (e == nullptr || e->format != EXIF_FORMAT_RATIONAL) return {0, 0};
  return exif_get_rational(e->data, exif_data_get_byte_order(data.get()));
}

// Photoshop's resolution resource: pixels per inch as 16.16 fixed point, horizontal then
// vertical, each with its unit and the unit its side is shown in.
std::string resolutionInfo(uint32_t x, uint32_t y) {
  std::string data;
  for (uint32_t d : {x, y}) {
    for (int shift = 24; shift >= 0; shift -= 8) data += static_cast<char>((d << 16) >> shift);
    data += std::string("\0\1\0\2", 4);
  }
  return data;
}

uint32_t fixedAt(const std::string& data, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(data[at + i]);
  return v;
}

// A page scanned at 300 dpi keeps its size on paper when bounded: each density it states
// (JFIF, EXIF, the focal plane's, Photoshop's) is scaled as the pixels along its side, so
// that the page prints as large as it did; turned on its side, the densities change places
// as the sides do. An aspect ratio alone only changes places.
TEST(Density, ScaledAsThePixels) {
  const struct Case {
    const char* name;
    int orientation, stored_width, stored_height, unit, x, y;
    bool exif;
    int width, height, jfif_x, jfif_y;  // the bounded image
  } cases[] = {
      {"upright", 1, 600, 848, 1, 300, 300, true, 142, 200, 71, 71},
      {"without EXIF", 1, 600, 848, 2, 118, 118, false, 142, 200, 28, 28},
      // Shown 600 x 848: its width is the stored height, at 150 dpi.
      {"turned", 6, 848, 600, 1, 300, 150, true, 142, 200, 36, 71},
      {"aspect ratio", 6, 848, 600, 0, 1, 2, true, 142, 200, 2, 1},
  };
  std::string header(kPhotoshopHeader);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Markers markers;
    if (c.exif) markers.push_back({kApp1, pageExif(c.orientation, c.x, c.y)});
    markers.push_back({JPEG_APP0 + 13, header + resource(0x03ED, resolutionInfo(c.x, c.y))});
    std::string page = withDensity(
        MakeJpeg(
            c.stored_width, c.stored_height, 1,
            [&](int y, uint8_t* row) { std::memset(row, 200 - y % 50, c.stored_width); },
            testing::Scan::Baseline, 90, markers),
        c.unit, c.x, c.y);
    Decoded bounded(Resize(page, 200));
    ASSERT_EQ(bounded.image.width, c.width);
    ASSERT_EQ(bounded.image.height, c.height);
    const JpegMetadata& meta = bounded.meta;
    EXPECT_TRUE(meta.jfif);
    EXPECT_EQ(meta.density_unit, c.unit);
    EXPECT_EQ(meta.x_density, c.jfif_x);
    EXPECT_EQ(meta.y_density, c.jfif_y);

    // Along the copy's width and height: the original's pixels and density there.
    bool turned = SwapsSides(c.orientation);
    const int pixels[2] = {turned ? c.stored_height : c.stored_width,
                           turned ? c.stored_width : c.stored_height};
    const int density[2] = {turned ? c.y : c.x, turned ? c.x : c.y};
    const int copy[2] = {c.width, c.height};
    if (c.exif) {
      const ExifTag tags[2][2] = {
          {EXIF_TAG_X_RESOLUTION, EXIF_TAG_Y_RESOLUTION},
          {EXIF_TAG_FOCAL_PLANE_X_RESOLUTION, EXIF_TAG_FOCAL_PLANE_Y_RESOLUTION}};
      for (int side = 0; side < 2; ++side) {
        for (int kind = 0; kind < 2; ++kind) {
          ExifRational r =
              rational(meta.exif, kind == 0 ? EXIF_IFD_0 : EXIF_IFD_EXIF, tags[kind][side]);
          // Exactly as long on paper: copy / (num / den) == pixels / density.
          EXPECT_EQ(uint64_t(copy[side]) * r.denominator * density[side],
                    uint64_t(pixels[side]) * r.numerator)
              << "side " << side << " kind " << kind << ": " << r.numerator << "/" << r.denominator;
        }
      }
    }
    ASSERT_EQ(meta.photoshop.size(), 1u);
    const std::string& info = meta.photoshop[0];
    size_t at = header.size() + 12;  // the resource's data
    for (int side = 0; side < 2; ++side) {
      double want = 65536.0 * density[side] * copy[side] / pixels[side];
      EXPECT_NEAR(fixedAt(info, at + 8 * side), want, 0.5) << "side " << side;
    }
    EXPECT_EQ(info.substr(at + 4, 4), std::string("\0\1\0\2", 4));
  }
}

// One Photoshop block of IPTC data and its digest, the MD5 of that data (RFC 1321).
std::string iptcBlock(const std::string& iptc, const std::string& digest,
                      const std::string& more = "") {
  return std::string(kPhotoshopHeader) + resource(0x0404, iptc) + resource(0x0425, digest) + more;
}

// The IPTC digest states the IPTC data written beside it: a true one stays as it was, one
// left stale by another program is made true, in place, and one without the single IPTC
// resource it would be the digest of is left out. Through Resize too.
TEST(Photoshop, IptcDigestTrue) {
  std::string iptc =
      std::string("\x1C\x02\x00\x00\x02\x00\x04", 7) + "\x1C\x02\x78\x00\x07" + "Caption";
  std::string digest = sys::Md5(iptc);
  std::string header(kPhotoshopHeader);
  std::vector<std::string> right = {iptcBlock(iptc, digest)};
  EXPECT_EQ(PhotoshopForCopy(right), right);

  // Stale, and split over two segments: edited in place, the segments as they came.
  std::string stale = iptcBlock(iptc, std::string(16, '\x5A')).substr(header.size());
  std::vector<std::string> split = {header + stale.substr(0, 30), header + stale.substr(30)};
  std::string fixed = iptcBlock(iptc, digest).substr(header.size());
  EXPECT_EQ(PhotoshopForCopy(split),
            (std::vector<std::string>{header + fixed.substr(0, 30), header + fixed.substr(30)}));

  std::string other = resource(0x03F3, std::string(8, '\1'));
  EXPECT_EQ(PhotoshopForCopy({header + resource(0x0425, digest) + other}),
            std::vector<std::string>{header + other});
  EXPECT_EQ(PhotoshopForCopy({iptcBlock(iptc, digest, resource(0x0404, iptc))}),
            std::vector<std::string>{header + resource(0x0404, iptc) + resource(0x0404, iptc)});

  // A stale digest and a thumbnail, through the bounded image.
  std::string jpeg =
      MakeJpeg(48, 24, 3, [](int, uint8_t* row) { std::memset(row, 100, 48 * 3); },
               testing::Scan::Baseline, 95,
               {{JPEG_APP0 + 13,
                 iptcBlock(iptc, std::string(16, '\0'), resource(0x040C, std::string(30, 'T')))}});
  EXPECT_EQ(Decoded(Resize(jpeg, 24)).meta.photoshop,
            std::vector<std::string>{iptcBlock(iptc, digest)});
}

}  // namespace
}  // namespace img
