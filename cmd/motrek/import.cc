#include "cmd/motrek/import.h"

#include <memory>
#include <vector>

#include "cmd/motrek/avtoext.h"
#include "cmd/motrek/ids.h"
#include "cmd/motrek/import_tables.h"
#include "cmd/motrek/log.h"
#include "cmd/motrek/paths.h"
#include "cmd/motrek/photos.h"
#include "cmd/motrek/report.h"
#include "cmd/motrek/run.h"
#include "cmd/motrek/table.h"
#include "pkg/db/db.h"

namespace motrek {
namespace {

// The old column names of one group: prefix, kind letter and field name.
std::vector<std::string> groupColumns(const std::string& prefix, const std::string& letter,
                                      const std::vector<std::string>& fields) {
  std::vector<std::string> columns;
  for (const std::string& field : fields) columns.push_back(prefix + letter + field);
  return columns;
}

void importInsurance() {
  Info("Импорт страховок");
  report::StageBegin("Импорт страховок", {"insurance", "companies"});
  const std::string letters[] = {"", "v", "d", "g"};  // kinds 1 to 4
  for (const std::string table : {"cars", "rbm"}) {
    for (int kind = 1; kind <= 4; ++kind) {
      const std::string& letter = letters[kind - 1];
      if (table == "rbm" && letter == "g") continue;  // machines have no green card columns
      Insure(table, groupColumns("ins", letter, {"num", "end", "prem", "company", "date"}), kind);
    }
  }
}

void importInspections() {
  Info("Импорт ТО");
  report::StageBegin("Импорт ТО", {"techinsp"});
  const std::string letters[] = {"", "i", "c", "p"};  // kinds 1 to 4
  for (const std::string table : {"cars", "rbm"}) {
    for (int kind = 1; kind <= 4; ++kind) {
      TO(table, groupColumns("gc", letters[kind - 1], {"num", "end"}), kind);
    }
  }
}

}  // namespace

void OpenInOut(const std::string& in, const std::string& out) {
  RunState& run = Run();
  run.source = std::make_unique<db::Conn>(db::Conn::Open(in, db::Conn::Mode::kReadOnly));
  run.target = db::CreateDB("sqlite", out, JoinPath(DirPath(out), "storage"), *run.base);
}

void Import() {
  for (const TableRules& t : ImportTables) {
    ImportTable(t.SrcTable, t.DestTable.empty() ? t.SrcTable : t.DestTable, t.Rules);
  }
  report::StageBegin("Замена ссылок", {"cars", "workers", "drivers", "shtat", "journal"});
  ReplaceLinks();
  importInsurance();
  importInspections();
  Info("Сохраняем соответствие кодов в codes.json");
  report::StageBegin("Сохраняем соответствие кодов в codes.json", {});
  WriteCodes(Run().codes_path);
  if (!Run().photos_off) ImportPhotos();
}

}  // namespace motrek
