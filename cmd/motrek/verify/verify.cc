/*
 * Opens an import's old and target databases, runs each requested comparison against them and
 * reports what differs. Control goes from Verify through locate, which settles the paths, to
 * verifyAt, which opens the sources and runs the parts in turn; they share one Inputs and add to
 * one Findings. Each part runs on its own, so one that fails becomes a finding and the next still
 * runs. Text and the two report files are then made from the same Findings and paths.
 */
#include "cmd/motrek/verify/verify.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/motrek/attachments/transfer.h"
#include "cmd/motrek/backup/backup.h"
#include "cmd/motrek/codes/codes.h"
#include "cmd/motrek/fleet/fleet_base.h"
#include "cmd/motrek/observe/progress.h"
#include "cmd/motrek/run/interrupt.h"
#include "cmd/motrek/run/old_db.h"
#include "cmd/motrek/run/places.h"
#include "cmd/motrek/run/run.h"
#include "cmd/motrek/verify/before.h"
#include "cmd/motrek/verify/files.h"
#include "cmd/motrek/verify/page.h"
#include "cmd/motrek/verify/records.h"
#include "pkg/db/base.h"
#include "pkg/db/db.h"
#include "pkg/file/durable.h"
#include "pkg/file/path.h"
#include "pkg/storage/file.h"
#include "pkg/sys/error.h"
#include "pkg/sys/format.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace verify {
namespace {

// The target database in the program directory: "user/app.db", else "users/app.db"; "" for
// none.
std::string targetIn(const std::string& program_dir) {
  std::string dir = TargetDirIn(program_dir);
  return dir.empty() ? "" : file::JoinPath(dir, kTargetDbName);
}

// Runs one part; what keeps it from running is a finding, and the other parts go on.
template <typename Part>
void part(Findings& findings, Part body) {
  // The handlers go from the specific to the general. Only the last adds the "ОШИБКА: " prefix, so
  // messages thrown by sys::Fail are passed in without it.
  try {
    body();
  } catch (const NotReadableUnchanged& e) {
    findings.Unverified(e.what());
  } catch (const RunEnded&) {
    findings.Unverified("проверка остановлена");
  } catch (const std::exception& e) {
    findings.Unverified(std::string("ОШИБКА: ") + e.what());
  }
}

// Absolute paths, kept apart from the findings because the printed text and both report files name
// them too. An empty target_db means no target was found; old_db is not checked for existence
// here.
struct Located {
  std::string old_db, target_db;
};

Located locate(const Request& request) {
  Located at;
  at.old_db = file::AbsPath(request.old_db);
  at.target_db = targetIn(file::AbsPath(request.program_dir));
  return at;
}

Findings verifyAt(const Request& request, const Located& at) {
  Findings findings;
  if (!file::Exists(at.old_db)) {
    findings.Unverified("ОШИБКА: Файл базы данных не существует: " + at.old_db);
    return findings;
  }
  if (at.target_db.empty()) {
    findings.Unverified("ОШИБКА: Файл базы данных не существует в директории " +
                        file::AbsPath(request.program_dir));
    return findings;
  }
  std::string target_dir = file::DirPath(at.target_db);
  BackupPaths paths = BackupPaths::In(target_dir);
  RunState run;
  run.log.Mute();
  run.old_db_path = at.old_db;
  run.old_dir = file::DirPath(at.old_db);
  run.target_dir = target_dir;
  run.target_db_path = at.target_db;
  run.codes_path = file::JoinPath(run.old_dir, kCodesName);
  if (request.progress != nullptr) run.observers.Add(request.progress);
  // Declared before the inputs, which keep a pointer to this connection: locals are destroyed in
  // reverse order, so the pointer goes first.
  std::optional<db::Conn> backup;
  std::optional<Inputs> in;
  // part() swallows exceptions, so this flag alone tells whether setup finished. Testing the
  // inputs would not do: they are filled before the backup is opened, which may still throw.
  bool opened = false;
  part(findings, [&] {
    // The base comes first because the target's DB is built from it.
    run.base = db::LoadBase(kFleetBase);
    run.source = std::make_unique<db::Conn>(OpenDatabaseUnchanged(at.old_db, "Тракстан"));
    run.target = std::make_unique<db::DB>(OpenDatabaseUnchanged(at.target_db, "Колеон"), *run.base);
    if (!file::Exists(run.codes_path)) {
      sys::Fail("Файл %s с кодами соответствия не найден", run.codes_path);
    }
    ReadCodes(run.codes_path, run.ids);
    in.emplace(
        Inputs{.run = run, .storage_dir = paths.storage, .photo_db = FindPhotoDb(at.old_db)});
    // A missing backup is no finding: the pointer stays null and the comparison with the earlier
    // state is skipped. The record is read only when the backup exists.
    if (file::Exists(paths.backup)) {
      backup.emplace(OpenDatabaseUnchanged(paths.backup, "Колеон"));
      in->backup = &*backup;
      if (file::Exists(paths.record)) in->backup_record = storage::ReadWholeFile(paths.record);
    }
    opened = true;
  });
  if (!opened) return findings;
  if (request.records) part(findings, [&] { VerifyRecords(*in, findings); });
  if (request.attachments) {
    // The photo connection lives only inside this part. If the photo database is missing, this
    // part ends with a finding, while the placement check below still runs.
    part(findings, [&] {
      if (!file::Exists(in->photo_db)) {
        sys::Fail("Исходная БД %s с фотографиями не найдена", in->photo_db);
      }
      db::Conn photos = OpenDatabaseUnchanged(in->photo_db, "Тракстан");
      VerifyAttachments(*in, photos, findings);
    });
    part(findings, [&] { VerifyPlacement(*in, findings); });
  }
  if (in->backup != nullptr) part(findings, [&] { VerifyEarlier(*in, findings); });
  return findings;
}

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void writeWhole(const std::string& path, const std::string& content) {
  file::DurableFile out(path, file::Umasked(0666));
  out.Write(content);
  out.Commit();
}

}  // namespace

// Unlike Verify, this lets an exception from locate reach the caller.
Findings VerifyImport(const Request& request) { return verifyAt(request, locate(request)); }

std::string Text(const Findings& findings, const std::string& old_db, const std::string& target) {
  std::string out = "Проверка переноса: ничего не записывается, кроме отчёта\n";
  out += "Исходная БД: " + old_db + "\n";
  if (!target.empty()) out += "Целевая БД: " + target + "\n";
  for (const Tally& t : findings.tallies()) {
    out += sys::Sprintf("%s: сверено %d из %d\n", t.name, t.agreed, t.total);
  }
  for (const Difference& d : findings.differences()) out += DifferenceLine(d) + "\n";
  // The count can exceed the differences kept: with 120 counted and 100 kept, the line reports 20
  // more.
  if (static_cast<int64_t>(findings.differences().size()) < findings.count()) {
    out += sys::Sprintf("и ещё расхождений: %d (не показаны)\n",
                        findings.count() - static_cast<int64_t>(findings.differences().size()));
  }
  return out + Verdict(findings) + "\n";
}

}  // namespace verify

int Verify(const Options& options, const std::string& program_dir) {
  // A verification stopped half-way has nothing true to say: it ends at once, saying so,
  // and leaves the report of an earlier one as it was.
  auto interrupted = [](std::string_view name) {
    return sys::Sprintf("Проверка переноса прервана сигналом %s\n", std::string(name));
  };
  sys::ExitOnInterrupt(interrupted, 1);
  if (!InterruptSignal().empty()) {  // one that came before the line above
    verify::print(interrupted(InterruptSignal()));
    return 1;
  }
  ProgressLine progress(ProgressLine::Wanted());
  // With neither option both parts run; -i leaves only the attachments, -ni only the records. If
  // both are given, -i wins.
  verify::Request request{.old_db = options.db,
                          .program_dir = program_dir,
                          .records = !options.i,
                          .attachments = options.i || !options.ni,
                          .progress = &progress};
  verify::Located at;
  // Without paths there is nothing to write a report beside, so a failure here prints its own
  // verdict of one difference and returns.
  try {
    at = verify::locate(request);
  } catch (const std::exception& e) {
    verify::print(std::string("ОШИБКА: ") + e.what() + "\nПроверка переноса: расхождений 1\n");
    return 1;
  }
  verify::Findings findings = verify::verifyAt(request, at);
  progress.Done();
  std::string text = verify::Text(findings, at.old_db, at.target_db);
  // Both files share one try: if the first fails, the second is not attempted.
  try {
    std::string dir = file::DirPath(at.old_db);
    verify::writeWhole(file::JoinPath(dir, verify::kReportName),
                       verify::ReportJson(findings, at.old_db, at.target_db));
    verify::writeWhole(file::JoinPath(dir, verify::kPageName),
                       verify::ReportPage(findings, at.old_db, at.target_db));
  } catch (const std::exception& e) {
    // The verdict stands; the line says the report could not be kept.
    text.insert(text.rfind("Проверка переноса:"),
                std::string("ОШИБКА: отчёт проверки не записан: ") + e.what() + "\n");
  }
  verify::print(text);
  // A report that could not be written does not change the exit code; only the findings do.
  return findings.count() == 0 ? 0 : 1;
}

}  // namespace motrek
