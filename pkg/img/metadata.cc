#include "pkg/img/metadata.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "pkg/img/exif.h"
#include "pkg/sys/md5.h"

namespace img {

namespace {

constexpr std::string_view kTiffNamespace = "http://ns.adobe.com/tiff/1.0/";
constexpr std::string_view kOrientation = ":Orientation";

// The longest payload of a JPEG marker.
constexpr size_t kMaxMarkerData = 65533;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes from 0x80 up count as name characters, so a prefix in UTF-8 is taken whole.
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

size_t skipSpace(std::string_view text, size_t at) {
  while (at < text.size() && isSpace(text[at])) ++at;
  return at;
}

// The prefixes the packet binds to the TIFF namespace: xmlns:NAME="http://ns.adobe.com/tiff/1.0/".
std::vector<std::string> tiffPrefixes(std::string_view packet) {
  std::vector<std::string> prefixes;
  constexpr std::string_view kXmlns = "xmlns:";
  for (size_t at = packet.find(kXmlns); at != std::string_view::npos;
       at = packet.find(kXmlns, at + 1)) {
    size_t name = at + kXmlns.size(), end = name;
    while (end < packet.size() && isNameChar(packet[end])) ++end;
    size_t eq = skipSpace(packet, end);
    if (end == name || eq >= packet.size() || packet[eq] != '=') continue;
    size_t quote = skipSpace(packet, eq + 1);
    if (quote >= packet.size() || (packet[quote] != '"' && packet[quote] != '\'')) continue;
    // The quote must close right after the URI; otherwise a longer namespace that merely starts
    // with it would match too.
    if (packet.substr(quote + 1, kTiffNamespace.size()) == kTiffNamespace &&
        quote + 1 + kTiffNamespace.size() < packet.size() &&
        packet[quote + 1 + kTiffNamespace.size()] == packet[quote]) {
      prefixes.emplace_back(packet.substr(name, end - name));
    }
  }
  return prefixes;
}

// Where the value of the orientation named at `at` (its prefix) lies: [begin, end) of its
// text, as an attribute (tiff:Orientation="6") or an element (<tiff:Orientation>6<...);
// begin == end when it is neither or has no value.
std::pair<size_t, size_t> orientationValue(std::string_view packet, size_t at, size_t name_end) {
  // Needs at >= 1, which the caller's loop ensures. The character before tells the forms apart and
  // rejects a longer prefix that ends in this one, as well as the closing tag, where a slash
  // precedes the name.
  bool element = packet[at - 1] == '<';
  if (!element && !isSpace(packet[at - 1])) return {0, 0};
  if (name_end >= packet.size()) return {0, 0};
  char after = packet[name_end];
  if (element) {
    size_t close = packet.find('>', name_end);
    // The name must end here, so a longer element name is passed over, and a self-closing element
    // has no text to replace.
    if (close == std::string_view::npos || (!isSpace(after) && after != '>') ||
        packet[close - 1] == '/') {
      return {0, 0};
    }
    size_t end = packet.find('<', close + 1);
    if (end == std::string_view::npos) return {0, 0};
    return {close + 1, end};
  }
  size_t eq = skipSpace(packet, name_end);
  if (eq >= packet.size() || packet[eq] != '=') return {0, 0};
  size_t quote = skipSpace(packet, eq + 1);
  if (quote >= packet.size() || (packet[quote] != '"' && packet[quote] != '\'')) return {0, 0};
  size_t end = packet.find(packet[quote], quote + 1);
  if (end == std::string_view::npos) return {0, 0};
  return {quote + 1, end};
}

bool readU16(std::string_view data, size_t at, uint32_t& out) {
  // Big-endian. Testing `at` first keeps the subtraction from wrapping, and `at + 2` is never
  // compared, so it cannot overflow.
  if (at > data.size() || data.size() - at < 2) return false;
  out = (static_cast<unsigned char>(data[at]) << 8) | static_cast<unsigned char>(data[at + 1]);
  return true;
}

bool readU32(std::string_view data, size_t at, uint32_t& out) {
  uint32_t high = 0, low = 0;
  if (!readU16(data, at, high) || !readU16(data, at + 2, low)) return false;
  out = (high << 16) | low;
  return true;
}

bool isResourceSignature(std::string_view sig) {
  return sig == "8BIM" || sig == "PHUT" || sig == "AgHg" || sig == "DCSR" || sig == "MeSa";
}

constexpr uint32_t kResolutionInfo = 0x03ED;
constexpr uint32_t kIptcNaa = 0x0404;
constexpr uint32_t kThumbnailOld = 0x0409;
constexpr uint32_t kThumbnail = 0x040C;
constexpr uint32_t kIptcDigest = 0x0425;
constexpr size_t kDigestSize = 16;

// One image resource of a Photoshop block, as offsets into the block's data: where it begins,
// where its data begins, the data's length, and where it ends, with its padding.
struct Resource {
  uint32_t id;
  size_t begin, data, size, end;
};

// The image resources of `data` and, in `tail`, where the zero bytes after the last one
// (padding, which stays) begin; false when they cannot be read.
bool readResources(std::string_view data, std::vector<Resource>& resources, size_t& tail) {
  size_t at = 0;
  while (at < data.size()) {
    std::string_view rest = data.substr(at);
    if (rest.size() < 4 || !isResourceSignature(rest.substr(0, 4))) {
      if (rest.find_first_not_of('\0') != std::string_view::npos) return false;
      break;
    }
    uint32_t id = 0, size = 0;
    if (!readU16(rest, 4, id) || rest.size() < 7) return false;
    size_t name = 1 + static_cast<unsigned char>(rest[6]);  // Pascal string, padded to even
    size_t size_at = 6 + name + (name & 1);
    if (!readU32(rest, size_at, size)) return false;
    size_t data_at = size_at + 4;
    if (rest.size() - data_at < size) return false;
    // The data is padded to even length; a last resource may lack its padding byte.
    size_t end = std::min(rest.size(), data_at + size + (size & 1));
    resources.push_back(
        {.id = id, .begin = at, .data = at + data_at, .size = size, .end = at + end});
    at += end;
  }
  tail = at;
  return true;
}

void putU32(std::string& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// A density times the copy's pixels over the original's along the same side, rounded, kept
// within [1, max]; unchanged without a scale.
uint64_t scaledDensity(uint64_t density, int64_t copy, int64_t original, uint64_t max) {
  if (copy <= 0 || original <= 0 || density == 0) return density;
  uint64_t scaled = (2 * density * static_cast<uint64_t>(copy) + static_cast<uint64_t>(original)) /
                    (2 * static_cast<uint64_t>(original));
  return std::clamp<uint64_t>(scaled, 1, max);
}

// The resolution resource's data at `at` of `bytes` for the copy: the horizontal and
// vertical halves (fixed-point resolution, its unit and the unit of the side) change places
// when the copy was turned on its side, and each resolution is scaled along its side.
void scaleResolutionInfo(std::string& bytes, size_t at, const UprightCopy& copy, bool swapped) {
  if (swapped) {
    std::string horizontal = bytes.substr(at, 8);
    bytes.replace(at, 8, bytes, at + 8, 8);
    bytes.replace(at + 8, 8, horizontal);
  }
  uint32_t h = 0, v = 0;
  readU32(bytes, at, h);
  readU32(bytes, at + 8, v);
  putU32(bytes, at,
         static_cast<uint32_t>(scaledDensity(
             h, copy.width, swapped ? copy.from_height : copy.from_width, UINT32_MAX)));
  putU32(bytes, at + 8,
         static_cast<uint32_t>(scaledDensity(
             v, copy.height, swapped ? copy.from_width : copy.from_height, UINT32_MAX)));
}

// `data` cut into Photoshop segments: of `lengths` bytes each (which add up to its length),
// or, when `lengths` is empty, of the longest a marker holds.
std::vector<std::string> photoshopSegments(const std::string& data,
                                           const std::vector<size_t>& lengths) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t n : lengths) {
    out.push_back(std::string(kPhotoshopHeader) + data.substr(at, n));
    at += n;
  }
  constexpr size_t kPiece = kMaxMarkerData - kPhotoshopHeader.size();
  for (; at < data.size(); at += kPiece) {
    out.push_back(std::string(kPhotoshopHeader) + data.substr(at, kPiece));
  }
  return out;
}

}  // namespace

std::string UprightXmp(std::string_view segment) {
  std::string out(segment);
  // Extended XMP segments have another header and come back unchanged.
  if (!segment.starts_with(kXmpHeader)) return out;
  for (const std::string& prefix : tiffPrefixes(segment)) {
    std::string name = prefix + std::string(kOrientation);
    // Backwards, so that a changed value leaves the places still to visit where they were.
    for (size_t at = out.rfind(name); at != std::string::npos && at > kXmpHeader.size();
         at = at == 0 ? std::string::npos : out.rfind(name, at - 1)) {
      auto [begin, end] = orientationValue(out, at, at + name.size());
      // The whole text between the delimiters goes, so "6" and " 8 " both become "1"; an empty
      // value stays empty.
      if (begin < end) out.replace(begin, end - begin, "1");
    }
  }
  return out;
}

std::vector<std::string> PhotoshopForCopy(const std::vector<std::string>& segments,
                                          const UprightCopy& copy, int orientation) {
  std::string data;
  std::vector<size_t> lengths;
  for (const std::string& segment : segments) {
    if (!std::string_view(segment).starts_with(kPhotoshopHeader)) return {};
    data.append(segment, kPhotoshopHeader.size());
    lengths.push_back(segment.size() - kPhotoshopHeader.size());
  }
  std::vector<Resource> resources;
  size_t tail = 0;
  if (!readResources(data, resources, tail)) return {};
  const Resource* iptc = nullptr;
  int iptc_count = 0;
  for (const Resource& r : resources) {
    if (r.id == kIptcNaa) iptc = &r, ++iptc_count;
  }
  bool scaled = copy.from_width > 0 && copy.from_height > 0;
  std::string kept;
  bool removed = false;
  for (const Resource& r : resources) {
    if (r.id == kThumbnail || r.id == kThumbnailOld) {
      removed = true;
      continue;
    }
    std::string bytes = data.substr(r.begin, r.end - r.begin);
    size_t at = r.data - r.begin;
    if (r.id == kIptcDigest) {
      // The digest says the IPTC data is the one it was computed from; of none, or of one of
      // several, it would say nothing true.
      if (iptc_count != 1 || r.size != kDigestSize) {
        removed = true;
        continue;
      }
      bytes.replace(at, kDigestSize,
                    sys::Md5(std::string_view(data).substr(iptc->data, iptc->size)));
    } else if (r.id == kResolutionInfo && r.size >= 16 && scaled) {
      scaleResolutionInfo(bytes, at, copy, SwapsSides(orientation));
    }
    kept += bytes;
  }
  kept.append(data, tail);
  if (kept == data) return segments;
  return photoshopSegments(kept, removed ? std::vector<size_t>{} : lengths);
}

JpegMetadata KeptMetadata(JpegMetadata meta, const UprightCopy& copy) {
  JpegMetadata kept;
  int orientation = meta.exif.empty() ? 1 : ExifOrientation(meta.exif);
  bool swapped = SwapsSides(orientation);
  if (!meta.exif.empty()) kept.exif = UprightExif(meta.exif, copy);
  kept.jfif = meta.jfif;
  kept.density_unit = meta.density_unit;
  kept.x_density = swapped ? meta.y_density : meta.x_density;
  kept.y_density = swapped ? meta.x_density : meta.y_density;
  // An aspect ratio alone (unit 0) says nothing of the size on paper.
  if (meta.jfif && meta.density_unit != 0 && copy.from_width > 0 && copy.from_height > 0) {
    kept.x_density = static_cast<int>(scaledDensity(
        kept.x_density, copy.width, swapped ? copy.from_height : copy.from_width, 0xFFFF));
    kept.y_density = static_cast<int>(scaledDensity(
        kept.y_density, copy.height, swapped ? copy.from_width : copy.from_height, 0xFFFF));
  }
  kept.icc = std::move(meta.icc);
  for (const std::string& segment : meta.xmp) kept.xmp.push_back(UprightXmp(segment));
  kept.photoshop = PhotoshopForCopy(meta.photoshop, copy, orientation);
  return kept;
}

}  // namespace img
