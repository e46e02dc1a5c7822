/*
 * Converts pixels with Little CMS from an embedded profile to sRGB, or to grey on the sRGB curve.
 * ToSrgb matches the profile's colour space to the channel count, builds the target profile and
 * the transform, and only then touches `out` and `dst`. The library's handles sit in unique_ptrs,
 * so an early return releases what was opened.
 */
#include "pkg/img/icc.h"

#include <lcms2.h>

#include <memory>

namespace img {

namespace {

// Images up to this many pixels are converted without a table built first.
constexpr int64_t kDirectPixels = 256 * 256;

struct CmsDeleter {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, CmsDeleter>;

struct TransformDeleter {
  void operator()(void* transform) const { cmsDeleteTransform(transform); }
};
using Transform = std::unique_ptr<void, TransformDeleter>;

struct CurveDeleter {
  void operator()(cmsToneCurve* curve) const { cmsFreeToneCurve(curve); }
};

// Grey on the tone curve of sRGB, the grey that viewers assume.
Profile greyProfile() {
  // The sRGB curve as a parametric curve of type 4: gamma, a, b, c, d.
  const cmsFloat64Number params[] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  std::unique_ptr<cmsToneCurve, CurveDeleter> curve(
      cmsBuildParametricToneCurve(nullptr, 4, params));
  if (!curve) return nullptr;
  // The profile stores its own copy of the curve, so freeing the local one on return is fine.
  return Profile(cmsCreateGrayProfile(cmsD50_xyY(), curve.get()));
}

}  // namespace

bool ToSrgb(const Image& src, std::string_view profile, bool inverted, Buffer<uint8_t>& out,
            Image& dst) {
  Profile in(cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size())));
  if (!in) return false;
  cmsColorSpaceSignature space = cmsGetColorSpace(in.get());
  cmsUInt32Number in_format = 0, out_format = TYPE_RGB_8;
  if (src.channels == 1 && space == cmsSigGrayData) {
    in_format = TYPE_GRAY_8;
    out_format = TYPE_GRAY_8;
  } else if (src.channels == 3 && space == cmsSigRgbData) {
    in_format = TYPE_RGB_8;
  } else if (src.channels == 4 && space == cmsSigCmykData) {
    // In the reversed format 0 means full ink and 255 none.
    in_format = inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8;
  } else {
    return false;
  }
  Profile target(out_format == TYPE_GRAY_8 ? greyProfile() : Profile(cmsCreate_sRGBProfile()));
  if (!target) return false;
  Transform transform(
      cmsCreateTransform(in.get(), in_format, target.get(), out_format, INTENT_PERCEPTUAL, 0));
  if (!transform) return false;
  Image result{
      .width = src.width, .height = src.height, .channels = out_format == TYPE_GRAY_8 ? 1 : 3};
  // When Get has to grow the area it frees the old one, so earlier views into `out` go stale.
  result.pixels = out.Get(result.Size());
  // The size counts pixels, not bytes: 640 x 480 gives 307200 for any number of channels.
  cmsDoTransform(transform.get(), src.pixels, result.pixels,
                 static_cast<cmsUInt32Number>(src.width) * src.height);
  // Assigned last, so `dst` may be the same object as `src`.
  dst = result;
  return true;
}

}  // namespace img
