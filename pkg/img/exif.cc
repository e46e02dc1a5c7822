#include "pkg/img/exif.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

namespace img {

namespace {

// The block starts with "Exif\0\0"; the TIFF structure after it is what its offsets count from.
constexpr size_t kHeader = 6;

constexpr uint16_t kOrientation = 0x0112;
constexpr uint16_t kExifIfd = 0x8769;
constexpr uint16_t kGpsIfd = 0x8825;
constexpr uint16_t kInteropIfd = 0xA005;
constexpr uint16_t kSubIfds = 0x014A;
constexpr uint16_t kPixelX = 0xA002;
constexpr uint16_t kPixelY = 0xA003;
constexpr uint16_t kStripOffsets = 0x0111;
constexpr uint16_t kThumbnailOffset = 0x0201;
constexpr uint16_t kThumbnailLength = 0x0202;
constexpr uint16_t kXResolution = 0x011A;
constexpr uint16_t kYResolution = 0x011B;
constexpr uint16_t kFocalPlaneXResolution = 0xA20E;
constexpr uint16_t kFocalPlaneYResolution = 0xA20F;

constexpr uint16_t kByte = 1;
constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;
constexpr uint16_t kRational = 5;
constexpr uint16_t kSByte = 6;
constexpr uint16_t kSShort = 8;
constexpr uint16_t kSLong = 9;
constexpr uint16_t kIfdType = 13;

// Bytes of one value of each TIFF type; 0 for a type the format does not define.
uint64_t typeSize(uint16_t type) {
  switch (type) {
    case 1:  // BYTE
    case 2:  // ASCII
    case 6:  // SBYTE
    case 7:  // UNDEFINED
      return 1;
    case 3:  // SHORT
    case 8:  // SSHORT
      return 2;
    case 4:   // LONG
    case 9:   // SLONG
    case 11:  // FLOAT
    case 13:  // IFD
      return 4;
    case 5:   // RATIONAL
    case 10:  // SRATIONAL
    case 12:  // DOUBLE
      return 8;
    default:
      return 0;
  }
}

// The bytes that make one part of the block, as offsets into the TIFF structure.
struct Span {
  uint64_t begin, end;
};

struct Entry {
  size_t at;  // the entry itself
  uint16_t tag, type;
  uint32_t count;
  uint64_t bytes;  // count values of the type; 0 for an unknown type
  uint64_t value;  // where the values are: inside the entry or where it points
  bool in_range;   // the values lie inside the structure (and the type is known)
};

struct Ifd {
  size_t at;
  std::vector<Entry> entries;
  size_t next_at;  // the link to the next directory

  const Entry* find(uint16_t tag) const {
    for (const Entry& e : entries) {
      if (e.tag == tag) return &e;
    }
    return nullptr;
  }
  Span span() const { return {at, next_at + 4}; }
};

// The TIFF structure of an EXIF block, in a copy that edits may change in place. Every read
// is checked against its end: the block comes from outside.
class Tiff {
 public:
  explicit Tiff(std::string_view exif) : block_(exif) {}

  // Whether the block has the header and a byte order mark.
  bool Open() {
    if (block_.size() < kHeader + 8 || std::memcmp(block_.data(), "Exif\0\0", kHeader) != 0) {
      return false;
    }
    if (block_.compare(kHeader, 4, "II*\0", 4) == 0) {
      big_ = false;
    } else if (block_.compare(kHeader, 4, "MM\0*", 4) == 0) {
      big_ = true;
    } else {
      return false;
    }
    return true;
  }

  uint64_t size() const { return block_.size() - kHeader; }
  bool has(uint64_t at, uint64_t n) const { return at <= size() && n <= size() - at; }

  uint32_t U8(uint64_t at) const { return *bytes(at); }
  uint32_t U16(uint64_t at) const {
    const auto* p = bytes(at);
    return big_ ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0];
  }
  uint32_t U32(uint64_t at) const {
    const auto* p = bytes(at);
    uint32_t v = big_ ? (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (p[2] << 8) | p[3]
                      : (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (p[1] << 8) | p[0];
    return v;
  }
  void SetU8(uint64_t at, uint32_t v) { block_[kHeader + at] = static_cast<char>(v & 0xFF); }
  void SetU16(uint64_t at, uint32_t v) {
    char* p = &block_[kHeader + at];
    p[big_ ? 0 : 1] = static_cast<char>(v >> 8);
    p[big_ ? 1 : 0] = static_cast<char>(v & 0xFF);
  }
  void SetU32(uint64_t at, uint32_t v) {
    char* p = &block_[kHeader + at];
    for (int i = 0; i < 4; ++i) p[big_ ? 3 - i : i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }

  // The directory at `offset`, its entries and its link to the next one all inside the
  // structure; nothing otherwise.
  std::optional<Ifd> ReadIfd(uint64_t offset) const {
    if (offset < 8 || !has(offset, 2)) return std::nullopt;
    uint32_t count = U16(offset);
    if (!has(offset + 2, uint64_t{count} * 12 + 4)) return std::nullopt;
    Ifd ifd{.at = static_cast<size_t>(offset),
            .entries = {},
            .next_at = static_cast<size_t>(offset + 2 + uint64_t{count} * 12)};
    ifd.entries.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      size_t at = static_cast<size_t>(offset + 2 + uint64_t{i} * 12);
      Entry e{.at = at,
              .tag = static_cast<uint16_t>(U16(at)),
              .type = static_cast<uint16_t>(U16(at + 2)),
              .count = U32(at + 4),
              .bytes = 0,
              .value = at + 8,
              .in_range = false};
      uint64_t size = typeSize(e.type);
      e.bytes = size * e.count;
      if (size != 0) {
        if (e.bytes > 4) e.value = U32(at + 8);
        e.in_range = has(e.value, e.bytes);
      }
      ifd.entries.push_back(e);
    }
    return ifd;
  }

  std::string Take(uint64_t tiff_size) && {
    block_.resize(kHeader + tiff_size);
    return std::move(block_);
  }

 private:
  const unsigned char* bytes(uint64_t at) const {
    return reinterpret_cast<const unsigned char*>(block_.data()) + kHeader + at;
  }

  std::string block_;
  bool big_ = false;
};

// The first value of an entry of an integer type, signed or not; nothing for another type or
// an entry without value.
std::optional<int64_t> integerValue(const Tiff& tiff, const Entry& e) {
  if (e.count < 1 || !e.in_range) return std::nullopt;
  switch (e.type) {
    case kByte:
      return tiff.U8(e.value);
    case kSByte:
      return static_cast<int8_t>(tiff.U8(e.value));
    case kShort:
      return tiff.U16(e.value);
    case kSShort:
      return static_cast<int16_t>(tiff.U16(e.value));
    case kLong:
      return tiff.U32(e.value);
    case kSLong:
      return static_cast<int32_t>(tiff.U32(e.value));
    default:
      return std::nullopt;
  }
}

// Sets the first value of an entry of an integer type to `value`, keeping its type; false
// when the entry is of another type, has no value or the value does not fit its type.
bool setNumber(Tiff& tiff, const Entry& e, uint32_t value) {
  if (e.count < 1 || !e.in_range) return false;
  switch (e.type) {
    case kByte:
    case kSByte:
      if (value > (e.type == kByte ? 0xFFu : 0x7Fu)) return false;
      tiff.SetU8(e.value, value);
      return true;
    case kShort:
    case kSShort:
      if (value > (e.type == kShort ? 0xFFFFu : 0x7FFFu)) return false;
      tiff.SetU16(e.value, value);
      return true;
    case kLong:
    case kSLong:
      if (e.type == kSLong && value > 0x7FFFFFFFu) return false;
      tiff.SetU32(e.value, value);
      return true;
    default:
      return false;
  }
}

// The first value of a RATIONAL entry; nothing for another type or a value of 0 in a term.
std::optional<Fraction> rationalValue(const Tiff& tiff, const Entry* e) {
  if (e == nullptr || e->type != kRational || e->count < 1 || !e->in_range) return std::nullopt;
  Fraction f{.num = tiff.U32(e->value), .den = tiff.U32(e->value + 4)};
  if (f.num == 0 || f.den == 0) return std::nullopt;
  return f;
}

// Scales the pair of densities `x_tag` and `y_tag` of `ifd` for the copy: each side's density
// is the original's along the side the copy shows there, times the copy's pixels over the
// original's along it. A density the block lacks is taken as its partner's (square pixels).
void scaleDensities(Tiff& tiff, const Ifd& ifd, uint16_t x_tag, uint16_t y_tag,
                    const UprightCopy& copy, bool swapped) {
  if (copy.from_width <= 0 || copy.from_height <= 0) return;
  const Entry* x = ifd.find(x_tag);
  const Entry* y = ifd.find(y_tag);
  std::optional<Fraction> x_value = rationalValue(tiff, x), y_value = rationalValue(tiff, y);
  if (!x_value) x_value = y_value;
  if (!y_value) y_value = x_value;
  if (!x_value) return;
  if (swapped) std::swap(x_value, y_value);
  auto put = [&tiff](const Entry* e, Fraction value) {
    if (rationalValue(tiff, e)) {
      tiff.SetU32(e->value, value.num);
      tiff.SetU32(e->value + 4, value.den);
    }
  };
  put(x, ScaledDensity(*x_value, copy.width, swapped ? copy.from_height : copy.from_width));
  put(y, ScaledDensity(*y_value, copy.height, swapped ? copy.from_width : copy.from_height));
}

// Takes entry `index` out of `ifd` in place: the entries after it and the link to the next
// directory move up by one entry, and the freed bytes at the directory's end become zeros.
// Nothing outside the directory moves.
void removeEntry(Tiff& tiff, const Ifd& ifd, size_t index) {
  size_t count = ifd.entries.size();
  for (size_t i = index; i + 1 < count; ++i) {
    for (size_t b = 0; b < 12; b += 2) {
      tiff.SetU16(ifd.entries[i].at + b, tiff.U16(ifd.entries[i + 1].at + b));
    }
  }
  uint32_t next = tiff.U32(ifd.next_at);
  tiff.SetU16(ifd.at, static_cast<uint32_t>(count - 1));
  tiff.SetU32(ifd.next_at - 12, next);
  for (size_t b = 0; b < 12; b += 2) tiff.SetU16(ifd.next_at - 8 + b, 0);
}

// The parts of the structure that stay: the directories and their values. `known` turns
// false when some part cannot be placed, so that nothing may be dropped behind them.
struct Parts {
  std::vector<Span> spans;
  bool known = true;

  void Add(const Ifd& ifd) {
    spans.push_back(ifd.span());
    for (const Entry& e : ifd.entries) {
      if (!e.in_range) {
        known = false;  // of a type the format does not define, or pointing outside
      } else if (e.bytes > 4) {
        spans.push_back({e.value, e.value + e.bytes});
      }
      // Directories linked from here that are not followed hold parts unknown.
      bool followed = e.tag == kExifIfd || e.tag == kGpsIfd || e.tag == kInteropIfd;
      if ((e.type == kIfdType && !followed) || e.tag == kSubIfds) known = false;
    }
  }
  uint64_t End() const {
    uint64_t end = 0;
    for (const Span& s : spans) end = std::max(end, s.end);
    return end;
  }
};

// Where the block may end once the thumbnail's directory `ifd1` is unlinked: the start of the
// thumbnail's parts when they, with zero bytes of padding at most between them, are all the
// block holds after everything else. `size` otherwise.
uint64_t endWithoutThumbnail(const Tiff& tiff, std::string_view exif, const Ifd& ifd1,
                             const Parts& others) {
  uint64_t size = tiff.size();
  if (!others.known) return size;
  Parts thumbnail;
  thumbnail.Add(ifd1);
  if (!thumbnail.known || ifd1.find(kStripOffsets) != nullptr) return size;
  const Entry* offset = ifd1.find(kThumbnailOffset);
  const Entry* length = ifd1.find(kThumbnailLength);
  if ((offset == nullptr) != (length == nullptr)) return size;
  if (offset != nullptr) {
    if (offset->type != kLong || length->type != kLong || offset->count != 1 ||
        length->count != 1) {
      return size;
    }
    uint64_t at = tiff.U32(offset->value), n = tiff.U32(length->value);
    if (!tiff.has(at, n)) return size;
    thumbnail.spans.push_back({at, at + n});
  }
  std::vector<Span> spans = thumbnail.spans;
  std::sort(spans.begin(), spans.end(), [](Span a, Span b) { return a.begin < b.begin; });
  uint64_t start = spans.front().begin;
  if (start < others.End()) return size;
  uint64_t covered = start;
  auto zeros = [&](uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; ++i) {
      if (exif[kHeader + i] != 0) return false;
    }
    return true;
  };
  for (const Span& s : spans) {
    if (s.begin > covered && !zeros(covered, s.begin)) return size;
    covered = std::max(covered, s.end);
  }
  if (!zeros(covered, size)) return size;
  return start;
}

// The orientation that the first directory `ifd0` of `tiff` gives, 1 when it gives none that
// is valid.
int orientationOf(const Tiff& tiff, const Ifd& ifd0) {
  const Entry* e = ifd0.find(kOrientation);
  std::optional<int64_t> orientation = e == nullptr ? std::nullopt : integerValue(tiff, *e);
  if (!orientation || *orientation < 1 || *orientation > 8) return 1;
  return static_cast<int>(*orientation);
}

}  // namespace

int ExifOrientation(std::string_view exif) {
  Tiff tiff(exif);
  if (!tiff.Open()) return 1;
  std::optional<Ifd> ifd0 = tiff.ReadIfd(tiff.U32(4));
  if (!ifd0) return 1;
  return orientationOf(tiff, *ifd0);
}

Fraction ScaledDensity(Fraction value, int64_t copy, int64_t original) {
  if (value.num == 0 || value.den == 0 || copy <= 0 || original <= 0) return value;
  // Both products stay below 2^63: the terms are below 2^32, the sides below 2^31.
  uint64_t num = uint64_t{value.num} * static_cast<uint64_t>(copy);
  uint64_t den = uint64_t{value.den} * static_cast<uint64_t>(original);
  uint64_t common = std::gcd(num, den);
  num /= common;
  den /= common;
  while (num > UINT32_MAX || den > UINT32_MAX) {
    num = (num + 1) / 2;
    den = (den + 1) / 2;
  }
  return {.num = static_cast<uint32_t>(num), .den = static_cast<uint32_t>(den)};
}

std::string UprightExif(std::string_view exif, const UprightCopy& copy) {
  Tiff tiff(exif);
  if (!tiff.Open()) return "";
  std::optional<Ifd> ifd0 = tiff.ReadIfd(tiff.U32(4));
  if (!ifd0) return "";
  // Read before anything changes: the orientation is set upright last.
  bool swapped = SwapsSides(orientationOf(tiff, *ifd0));
  std::optional<Ifd> exif_ifd;
  if (const Entry* link = ifd0->find(kExifIfd)) {
    if (link->count != 1 || !link->in_range || (link->type != kLong && link->type != kIfdType)) {
      return "";
    }
    exif_ifd = tiff.ReadIfd(tiff.U32(link->value));
    if (!exif_ifd) return "";
  }

  // What stays besides the thumbnail, read before anything changes.
  Parts others;
  others.spans.push_back({0, 8});
  others.Add(*ifd0);
  if (exif_ifd) {
    others.Add(*exif_ifd);
    if (const Entry* link = exif_ifd->find(kInteropIfd)) {
      std::optional<Ifd> interop =
          link->in_range && link->bytes == 4 ? tiff.ReadIfd(tiff.U32(link->value)) : std::nullopt;
      interop ? others.Add(*interop) : void(others.known = false);
    }
  }
  if (const Entry* link = ifd0->find(kGpsIfd)) {
    std::optional<Ifd> gps =
        link->in_range && link->bytes == 4 ? tiff.ReadIfd(tiff.U32(link->value)) : std::nullopt;
    gps ? others.Add(*gps) : void(others.known = false);
  }
  uint64_t end = tiff.size();
  if (uint32_t next = tiff.U32(ifd0->next_at); next != 0) {
    if (std::optional<Ifd> ifd1 = tiff.ReadIfd(next)) {
      end = endWithoutThumbnail(tiff, exif, *ifd1, others);
    }
    // The thumbnail shows the picture as it was and only weighs.
    tiff.SetU32(ifd0->next_at, 0);
  }

  scaleDensities(tiff, *ifd0, kXResolution, kYResolution, copy, swapped);
  if (exif_ifd) {
    if (const Entry* e = exif_ifd->find(kPixelX)) {
      setNumber(tiff, *e, static_cast<uint32_t>(copy.width));
    }
    if (const Entry* e = exif_ifd->find(kPixelY)) {
      setNumber(tiff, *e, static_cast<uint32_t>(copy.height));
    }
    scaleDensities(tiff, *exif_ifd, kFocalPlaneXResolution, kFocalPlaneYResolution, copy, swapped);
  }
  // Last: taking out an orientation of a type no reader takes moves the entries after it.
  for (size_t i = 0; i < ifd0->entries.size(); ++i) {
    const Entry& e = ifd0->entries[i];
    if (e.tag != kOrientation) continue;
    if (!setNumber(tiff, e, 1)) removeEntry(tiff, *ifd0, i);
    break;
  }
  return std::move(tiff).Take(end);
}

}  // namespace img
