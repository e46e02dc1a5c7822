// Orientation, colour profiles and EXIF data through Resize (the bounded image) and Preview.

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

namespace img {
namespace {

using testing::MakeFlatJpeg;
using testing::MakeJpeg;
using testing::Markers;

constexpr int kApp1 = JPEG_APP0 + 1;
constexpr int kApp2 = JPEG_APP0 + 2;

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
  unsigned char* out = nullptr;
  unsigned int size = 0;
  exif_data_save_data(data.get(), &out, &size);
  std::string block(reinterpret_cast<char*>(out), size);
  std::free(out);
  return block;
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
std::string orientedJpeg(int orientation, const Markers& extra = {}) {
  const int width = 48, height = 24, corner = 16;
  bool right = orientation == 2 || orientation == 8 || orientation == 3 || orientation == 7;
  bool bottom = orientation == 3 || orientation == 7 || orientation == 4 || orientation == 6;
  Markers markers = {{kApp1, makeExif(orientation, width, height)}};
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
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::string bytes(size, '\0');
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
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
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(grey, nullptr, &size);
  std::string profile(size, '\0');
  cmsSaveProfileToMem(grey, profile.data(), &size);
  cmsCloseProfile(grey);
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
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::string bytes(size, '\0');
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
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

}  // namespace
}  // namespace img
