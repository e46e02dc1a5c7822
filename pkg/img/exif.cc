#include "pkg/img/exif.h"

#include <libexif/exif-data.h>
#include <libexif/exif-utils.h>

#include <memory>

namespace img {

namespace {

// The longest payload of a JPEG marker.
constexpr unsigned int kMaxMarkerData = 65533;

struct ExifDeleter {
  void operator()(ExifData* data) const { exif_data_unref(data); }
  void operator()(ExifMem* mem) const { exif_mem_unref(mem); }
};

// A parsed block together with the allocator that owns its buffers.
struct Parsed {
  std::unique_ptr<ExifMem, ExifDeleter> mem;
  std::unique_ptr<ExifData, ExifDeleter> data;

  explicit Parsed(std::string_view exif)
      : mem(exif_mem_new_default()), data(mem ? exif_data_new_mem(mem.get()) : nullptr) {
    if (!data) return;
    // By default libexif drops the tags it does not know and adds the ones the standard asks
    // for; the block is to stay as the camera wrote it.
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(data.get(), reinterpret_cast<const unsigned char*>(exif.data()),
                        static_cast<unsigned int>(exif.size()));
  }

  bool empty() const {
    if (!data) return true;
    for (ExifContent* ifd : data->ifd) {
      if (ifd->count > 0) return false;
    }
    return true;
  }

  ExifEntry* entry(ExifIfd ifd, ExifTag tag) const {
    return exif_content_get_entry(data->ifd[ifd], tag);
  }

  ExifByteOrder order() const { return exif_data_get_byte_order(data.get()); }

  // Sets a SHORT or LONG entry of one value, if the block has it; others are left alone.
  void setNumber(ExifIfd ifd, ExifTag tag, unsigned int value) const {
    ExifEntry* e = entry(ifd, tag);
    if (e == nullptr || e->components != 1 || e->data == nullptr) return;
    if (e->format == EXIF_FORMAT_SHORT && value <= 0xFFFF) {
      exif_set_short(e->data, order(), static_cast<ExifShort>(value));
    } else if (e->format == EXIF_FORMAT_LONG) {
      exif_set_long(e->data, order(), value);
    }
  }
};

}  // namespace

int ExifOrientation(std::string_view exif) {
  Parsed parsed(exif);
  if (parsed.empty()) return 1;
  ExifEntry* e = parsed.entry(EXIF_IFD_0, EXIF_TAG_ORIENTATION);
  if (e == nullptr || e->format != EXIF_FORMAT_SHORT || e->components < 1 || e->data == nullptr) {
    return 1;
  }
  int orientation = exif_get_short(e->data, parsed.order());
  return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

std::string UprightExif(std::string_view exif, int width, int height) {
  Parsed parsed(exif);
  if (parsed.empty()) return "";
  ExifData* data = parsed.data.get();
  if (ExifEntry* e = parsed.entry(EXIF_IFD_0, EXIF_TAG_ORIENTATION)) {
    if (e->format == EXIF_FORMAT_SHORT && e->components == 1 && e->data != nullptr) {
      exif_set_short(e->data, parsed.order(), 1);
    } else {
      exif_content_remove_entry(data->ifd[EXIF_IFD_0], e);
    }
  }
  parsed.setNumber(EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION, width);
  parsed.setNumber(EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION, height);

  // The thumbnail is the second directory's entries and the picture they point to.
  ExifContent* thumbnail = data->ifd[EXIF_IFD_1];
  while (thumbnail->count > 0) exif_content_remove_entry(thumbnail, thumbnail->entries[0]);
  exif_mem_free(parsed.mem.get(), data->data);
  data->data = nullptr;
  data->size = 0;

  unsigned char* out = nullptr;
  unsigned int size = 0;
  exif_data_save_data(data, &out, &size);
  std::string result;
  if (out != nullptr && size <= kMaxMarkerData) result.assign(reinterpret_cast<char*>(out), size);
  exif_mem_free(parsed.mem.get(), out);
  return result;
}

}  // namespace img
