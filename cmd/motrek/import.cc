#include "cmd/motrek/import.h"

#include <memory>

#include "cmd/motrek/attachments/transfer.h"
#include "cmd/motrek/backup/target_lock.h"
#include "cmd/motrek/codes/codes.h"
#include "cmd/motrek/links/links.h"
#include "cmd/motrek/mapping/import_tables.h"
#include "cmd/motrek/mapping/insurance.h"
#include "cmd/motrek/mapping/table.h"
#include "cmd/motrek/run/interrupt.h"
#include "cmd/motrek/run/old_db.h"
#include "pkg/db/db.h"
#include "pkg/file/path.h"

namespace motrek {

void OpenInOut(RunState& run, const std::string& in, const std::string& out) {
  run.source = std::make_unique<db::Conn>(OpenOldDatabase(run.log, in));
  // Another program holding the target is waited for at every statement, from the first.
  run.UseTarget(db::CreateDB("sqlite", out, file::JoinPath(file::DirPath(out), "storage"),
                             *run.base, ImportWait(out, run.target_wait, run.log)));
}

void Import(RunState& run) {
  // Before the first row: from here on a repeat of this import would double what it wrote.
  run.RecordBegin("full");
  // The copies, the link rewrites, the insurance, the inspections, "codes.json" and the
  // attachments.
  run.observers.Planned(static_cast<int>(ImportTables.size()) + 4 + (run.photos_off ? 0 : 1));
  // The links into tables copied already are resolved as each row is written; the rest
  // are rewritten after the copies.
  LinkPlan links(run, ImportTables);
  for (const TableRules& t : ImportTables) {
    std::string dest = t.DestTable.empty() ? t.SrcTable : t.DestTable;
    ImportTable(run, t.SrcTable, dest, t.Rules, links.ForCopy(t.SrcTable, dest));
  }
  // The rows to rewrite are known only by rewriting them: the line counts them without a
  // total.
  run.observers.StageBegin({.name = "Замена ссылок",
                            .tables = {"cars", "workers", "drivers", "shtat", "journal"},
                            .progress = "Замена ссылок"});
  ReplaceLinks(run, &links);
  // Each stage is closed where it ends, so that a failure between stages (the photo database
  // opened before its stage begins) is not put down to the stage before it.
  run.observers.StageEnd();
  ImportInsurance(run);
  ImportInspections(run);
  run.RecordStageDone(kStageRecords);
  run.log.Info("Сохраняем соответствие кодов в codes.json");
  // Shared with the progress line, which may keep the count past this stage.
  auto codes_written = std::make_shared<int64_t>(0);
  run.observers.StageBegin({.name = "Сохраняем соответствие кодов в codes.json",
                            .tables = {},
                            .progress = "Запись codes.json",
                            .total = [&run] { return CodesCount(run.ids); },
                            .done = [codes_written] { return *codes_written; }});
  WriteCodes(run.ids, run.codes_path, [&run, codes_written](int64_t written) {
    *codes_written = written;
    run.observers.Working();
  });
  run.observers.StageEnd();
  run.RecordStageDone(kStageCodes);
  StopIfInterrupted(run.log);
  if (!run.photos_off) {
    TransferAttachments(run);
    run.RecordStageDone(kStageAttachments);
  }
}

}  // namespace motrek
