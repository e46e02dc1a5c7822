/*
 * Derives the totals and judgements of the report from a filled Data, and implements the counters
 * that the data is filled through. On the filling side Tally::Add and Values::Add both end in
 * Sample::Add, so its limit on kept ids holds for both. On the reading side RemarksOf feeds
 * RemarkList and Verdict, and the sum of the attachment outcomes feeds the checks behind
 * ReconciliationSound, so numbers and verdict rest on the same figures. The reading functions keep
 * no state and leave Data unchanged.
 */
#include "cmd/motrek/observe/report_data.h"

#include <algorithm>

namespace motrek::report {

Remarks RemarksOf(const Data& d) {
  Remarks r;
  for (const Copy& c : d.copies) r.skipped += c.skipped;
  for (const auto& [_, vc] : d.unknown_combos) r.unknown += vc.values.Rows();
  for (const auto& [_, vc] : d.dates_kept) r.dates += vc.values.Rows();
  r.attachments_failed = static_cast<int64_t>(d.attachments.failed.size());
  return r;
}

std::vector<Remark> RemarkList(const Data& d) {
  Remarks r = RemarksOf(d);
  std::vector<Remark> list = {
      {"пропущено строк", r.skipped, "skipped"},
      {"неизвестных значений записано как 0", r.unknown, "unknown"},
      {"дат оставлено без преобразования", r.dates, "unknown"},
      {"вложений не перенесено", r.attachments_failed, "attachments-failed"},
  };
  std::erase_if(list, [](const Remark& remark) { return remark.count == 0; });
  return list;
}

std::string Verdict(const Data& d) {
  // `finished` outranks `failed`: a report written before the end says "running" whatever else is
  // set, and `interrupted` is looked at only for a failed run.
  if (!d.finished) return "running";
  if (!d.failed) return RemarksOf(d).any() ? "completed_with_remarks" : "completed";
  return d.interrupted.empty() ? "failed" : "interrupted";
}

namespace {

int64_t attachmentsAccounted(const Attachments& a) {
  return a.stored.count + a.without_owner.count + static_cast<int64_t>(a.failed.size()) +
         a.empty.count + a.already_stored.count;
}

// Whether the transfer of the attachments ran to its end.
bool attachmentsWhole(const Data& d) { return d.finished && !d.failed; }

}  // namespace

int64_t AttachmentsNotReached(const Data& d) {
  const Attachments& a = d.attachments;
  if (!a.ran || a.listed < 0 || attachmentsWhole(d)) return 0;
  // With 10 listed and 7 accounted for, 3 were not reached. The clamp keeps a surplus, 12 of 10,
  // from showing as -2; AttachmentsSound turns false for it instead.
  return std::max<int64_t>(a.listed - attachmentsAccounted(a), 0);
}

bool AttachmentsSound(const Data& d) {
  const Attachments& a = d.attachments;
  if (!a.ran) return true;
  // A listed count of -1 leaves nothing to compare with, so the check fails.
  if (a.listed < 0) return false;
  int64_t accounted = attachmentsAccounted(a);
  return attachmentsWhole(d) ? accounted == a.listed : accounted <= a.listed;
}

std::vector<AttachmentGroup> AttachmentGroups(const Data& d) {
  const Attachments& a = d.attachments;
  // The tally pointers lead into `d`, so the result must not outlive it.
  std::vector<AttachmentGroup> groups = {
      {"attachment.stored", "Перенесены и связаны со своей записью.", a.stored.count, &a.stored},
      {"attachment.without_owner",
       "Перенесены без связи с записью: владельца нет в соответствии кодов (его запись не "
       "перенесена или её нет в старой базе).",
       a.without_owner.count, &a.without_owner},
      {"attachment.failed", "Не перенесены: файл не читается (причины в списке ниже).",
       static_cast<int64_t>(a.failed.size()), nullptr},
      {"attachment.empty", "Пропущены: в старой базе у них нет содержимого.", a.empty.count,
       &a.empty},
      {"attachment.already_stored", "Пропущены: уже перенесены прошлым запуском.",
       a.already_stored.count, &a.already_stored},
  };
  if (a.ran && !attachmentsWhole(d)) {
    groups.push_back({"attachment.not_reached", "Не перенесены: запуск остановился раньше.",
                      AttachmentsNotReached(d), nullptr});
  }
  return groups;
}

bool ReconciliationSound(const Data& d) {
  if (!d.mismatches.empty()) return false;
  for (const TableCount& c : d.counts) {
    // 100 before and 140 after pass only with 40 written; a count left at -1 fails.
    if (c.before < 0 || c.after < 0 || c.after - c.before != c.written) return false;
  }
  return AttachmentsSound(d);
}

std::vector<std::pair<std::string, int64_t>> RowsAdded(const Data& d) {
  std::vector<std::pair<std::string, int64_t>> rows;
  for (const TableCount& c : d.counts) {
    // The linear search keeps the order of first writing, which a map would lose. A table written
    // by two stages, 40 and then 5, gives one entry of 45.
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const auto& entry) { return entry.first == c.table; });
    if (it == rows.end()) {
      rows.emplace_back(c.table, c.written);
    } else {
      it->second += c.written;
    }
  }
  return rows;
}

std::string GroupKindName(const Group& g) {
  static const char* const kInsurance[] = {"ОСАГО", "КАСКО", "Страховка ОПО", "Зелёная карта"};
  static const char* const kInspection[] = {"ГТО (государственный)", "МТО (международный)", "ЧТО",
                                            "ПТО"};
  if (g.kind < 1 || g.kind > 4) return "";
  // Kinds start at 1: kind 2 picks index 1. A table other than "insurance" takes the inspection
  // names.
  return (g.target_table == "insurance" ? kInsurance : kInspection)[g.kind - 1];
}

void Sample::Add(std::string_view old_id) {
  // Counted even when the id is empty or the list is full: 25 rows leave a count of 25 and 20 ids.
  ++count;
  if (old_ids.size() < kIds && !old_id.empty()) old_ids.emplace_back(old_id);
}

void Tally::Add(const std::string& table, std::string_view id) {
  ++count;
  by_table[table].Add(id);
}

void Values::Add(std::string_view value, std::string_view old_id) {
  auto it = kept.find(value);
  // The limit stops new values only; one already kept goes on counting its own rows. When full,
  // `it` stays at the end and the row falls to `others`.
  if (it == kept.end() && kept.size() < kValues) {
    it = kept.emplace(std::string(value), Sample{}).first;
  }
  (it == kept.end() ? others : it->second).Add(old_id);
}

int64_t Values::Rows() const {
  int64_t rows = others.count;
  for (const auto& [_, sample] : kept) rows += sample.count;
  return rows;
}

}  // namespace motrek::report
