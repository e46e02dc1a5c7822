/*
 * Turns the metadata read from a JPEG into what may accompany upright pixels: orientation values
 * are reset, embedded thumbnails dropped and the ICC profile passed on. XMP is edited as text,
 * without an XML parser: the prefixes bound to the TIFF namespace are collected first, then the
 * orientation under each is located and overwritten. Photoshop segments are joined into one run of
 * resources, filtered and cut into segments again.
 */
#include "pkg/img/metadata.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "pkg/img/exif.h"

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

// The image resources of `data` without the thumbnails; false when they cannot be read.
// Zero bytes after the last resource are padding and stay.
bool withoutThumbnails(std::string_view data, std::string& out, bool& removed) {
  size_t at = 0;
  while (at < data.size()) {
    std::string_view rest = data.substr(at);
    if (rest.size() < 4 || !isResourceSignature(rest.substr(0, 4))) {
      if (rest.find_first_not_of('\0') != std::string_view::npos) return false;
      out.append(rest);
      return true;
    }
    uint32_t id = 0, size = 0;
    if (!readU16(rest, 4, id) || rest.size() < 7) return false;
    size_t name = 1 + static_cast<unsigned char>(rest[6]);  // Pascal string, padded to even
    // The length byte counts towards the padding: an empty name takes 1 + 1 bytes and puts the
    // size at 8, a name of three letters takes 4 and puts it at 10.
    size_t size_at = 6 + name + (name & 1);
    if (!readU32(rest, size_at, size)) return false;
    size_t data_at = size_at + 4;
    // readU32 succeeded, so data_at is at most rest.size() and the difference cannot wrap.
    if (rest.size() - data_at < size) return false;
    // The data is padded to even length; a last resource may lack its padding byte.
    size_t end = std::min(rest.size(), data_at + size + (size & 1));
    if (id == 0x0409 || id == 0x040C) {
      removed = true;
    } else {
      out.append(rest.substr(0, end));
    }
    at += end;
  }
  return true;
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

// A resource may straddle two segments, so they are joined before parsing. The result is empty
// when a header or the resources cannot be read, since a thumbnail could still be inside, and also
// when thumbnails were all there was.
std::vector<std::string> PhotoshopWithoutThumbnail(const std::vector<std::string>& segments) {
  std::string data;
  for (const std::string& segment : segments) {
    if (!std::string_view(segment).starts_with(kPhotoshopHeader)) return {};
    data.append(segment, kPhotoshopHeader.size());
  }
  std::string kept;
  bool removed = false;
  if (!withoutThumbnails(data, kept, removed)) return {};
  // With nothing removed the segments keep their original boundaries.
  if (!removed) return segments;
  std::vector<std::string> out;
  // Each piece leaves room for its own header: 65533 - 14 = 65519 bytes, so 70000 kept bytes
  // become pieces of 65519 and 4481.
  constexpr size_t kPiece = kMaxMarkerData - kPhotoshopHeader.size();
  for (size_t at = 0; at < kept.size(); at += kPiece) {
    out.push_back(std::string(kPhotoshopHeader) + kept.substr(at, kPiece));
  }
  return out;
}

// Takes `meta` by value so that the ICC profile can be moved out. `tagged` and `adobe` are not
// carried over and stay false in the result.
JpegMetadata KeptMetadata(JpegMetadata meta, int width, int height) {
  JpegMetadata kept;
  if (!meta.exif.empty()) kept.exif = UprightExif(meta.exif, width, height);
  kept.icc = std::move(meta.icc);
  for (const std::string& segment : meta.xmp) kept.xmp.push_back(UprightXmp(segment));
  kept.photoshop = PhotoshopWithoutThumbnail(meta.photoshop);
  return kept;
}

}  // namespace img
