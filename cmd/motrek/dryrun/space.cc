/*
 * Estimates from above the bytes an import adds on each disk and words a problem line where free
 * space falls short. EstimateSpace turns the facts into two needs, which SpaceProblems then weighs
 * against the volumes.
 */
#include "cmd/motrek/dryrun/space.h"

#include "pkg/sys/format.h"

namespace motrek {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

// Whole mebibytes, a started one counted: the figure never says less than is missing.
int64_t mibUp(int64_t bytes) { return bytes <= 0 ? 0 : (bytes + kMiB - 1) / kMiB; }

std::string shortOf(const std::string& dir, int64_t need, int64_t free) {
  if (need <= free) return "";
  // The shortage and the need round up while free space rounds down: 10.5 MiB needed with 10.2
  // free reads as 1 missing, 11 needed, 10 free.
  return sys::Sprintf(
      "ОШИБКА: На диске с директорией %s не хватает %d МБ для импорта: нужно около %d МБ, "
      "свободно %d МБ. Освободите место на этом диске и запустите импорт снова",
      dir, mibUp(need - free), mibUp(need), free < 0 ? 0 : free / kMiB);
}

}  // namespace

SpaceNeed EstimateSpace(const SpaceFacts& f) {
  SpaceNeed need;
  if (f.records) {
    // With 80 MiB of used pages the target needs 160 MiB and the old directory 4 + 10 = 14.
    need.target += 2 * f.old_db_used;
    need.old_dir += 4 * kMiB + f.old_db_used / 8;
  } else {
    need.old_dir += 4 * kMiB;
  }
  if (f.photos) need.target += f.photo_data + 16 * 1024 * f.attachments;
  if (f.first_backup) need.target += f.target_db;
  return need;
}

std::vector<std::string> SpaceProblems(const SpaceNeed& need, const std::string& target_dir,
                                       const sys::DiskSpace& target, const std::string& old_dir,
                                       const sys::DiskSpace& old) {
  std::vector<std::string> out;
  // On a shared volume two separate checks could both pass while their sum does not fit.
  if (target.volume == old.volume) {
    std::string line = shortOf(target_dir, need.target + need.old_dir, target.free);
    if (!line.empty()) out.push_back(line);
    return out;
  }
  for (const std::string& line :
       {shortOf(target_dir, need.target, target.free), shortOf(old_dir, need.old_dir, old.free)}) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace motrek
