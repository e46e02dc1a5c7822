// motrek: moves the records, photos and documents of the old fleet program into the new
// application's database and file storage. This file is the run sequence; each stage
// lives in a file of its own.

#include <optional>
#include <string>
#include <vector>

#include "cmd/motrek/attachments/photos.h"
#include "cmd/motrek/backup.h"
#include "cmd/motrek/check.h"
#include "cmd/motrek/cli.h"
#include "cmd/motrek/codes/codes.h"
#include "cmd/motrek/earlier_runs.h"
#include "cmd/motrek/fleet/fleet_base.h"
#include "cmd/motrek/history/history.h"
#include "cmd/motrek/import.h"
#include "cmd/motrek/next.h"
#include "cmd/motrek/observe/console.h"
#include "cmd/motrek/observe/log.h"
#include "cmd/motrek/observe/next_step.h"
#include "cmd/motrek/observe/progress.h"
#include "cmd/motrek/observe/report.h"
#include "cmd/motrek/run/failure.h"
#include "cmd/motrek/run/interrupt.h"
#include "cmd/motrek/run/old_db.h"
#include "cmd/motrek/run/reconcile.h"
#include "cmd/motrek/run/run.h"
#include "cmd/motrek/run/stage.h"
#include "cmd/motrek/target_lock.h"
#include "cmd/motrek/verify/verify.h"
#include "pkg/db/base.h"
#include "pkg/db/fault_vfs.h"
#include "pkg/file/copy.h"
#include "pkg/file/dirlock.h"
#include "pkg/file/durable.h"
#include "pkg/file/path.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

constexpr char kBanner[] =
    "Программа импорта БД из программы \"Тракстан\"\nв программу \"Колеон\".\n";

// Runs one stage whose failure the run reports through Err.
template <typename Stage>
void orErr(Log& log, Stage stage) {
  try {
    stage();
  } catch (const sys::Failure& e) {
    log.Err(e);
  } catch (const std::exception& e) {  // the libraries' own exceptions, bad_alloc included
    log.Err(e);
  }
}

// A stage whose failure is a fatal report: the backup copy and everything before the log.
template <typename Stage>
auto orFatal(Log& log, Stage stage) {
  try {
    return stage();
  } catch (const std::exception& e) {
    log.Fatal(e.what());
  }
}

// The directory of "app.db": "user", else "users", of the program directory; "" when
// neither holds it.
std::string targetDirIn(const std::string& program_dir) {
  for (const char* sub : {"user", "users"}) {
    std::string dir = file::JoinPath(program_dir, sub);
    if (file::Exists(file::JoinPath(dir, "app.db"))) return dir;
  }
  return "";
}

// Without -o the directory searched is the executable's, which for an installed package or
// a copy kept elsewhere is not the "Колеон" directory: the message says what to give.
constexpr char kGiveProgramDir[] =
    "; укажите -o с директорией программы \"Колеон\", в которой есть user/app.db или "
    "users/app.db";

void findTarget(RunState& run, const std::string& program_dir, const Options& options) {
  run.target_dir = targetDirIn(program_dir);
  if (run.target_dir.empty()) {
    run.log.Error("Файл базы данных не существует в директории %s%s", program_dir,
                  options.o.empty() ? kGiveProgramDir : "");
  }
  run.target_db_path = file::JoinPath(run.target_dir, "app.db");
}

// The commands the messages suggest: this run's, a fresh start from the backup, the photos.
struct Commands {
  std::string same, restart, photos;
};

Commands commandsFor(const std::string& program, const Options& options, const RunState& run,
                     const std::string& program_dir) {
  std::vector<std::string> same, restart = {"-b"};
  if (options.b) same.push_back("-b");
  if (options.i) same.push_back("-i");
  if (options.ni) {
    same.push_back("-ni");
    restart.push_back("-ni");
  }
  return {.same = RepeatCommand(program, run.old_db_path, program_dir, same),
          .restart = RepeatCommand(program, run.old_db_path, program_dir, restart),
          .photos = RepeatCommand(program, run.old_db_path, program_dir, {"-i"})};
}

// A full import of an old database that the target already holds would double every record:
// it ends here, before the log or anything else is written. With -b the record compared is
// the one saved with the backup, which the restore brings back. Only what can be found
// quietly is looked at; anything missing is reported by the run's own steps.
void refuseRepeat(RunState& run, const Options& options, const SourceId& source,
                  const std::string& program_dir, const Commands& commands) {
  std::string dir = targetDirIn(program_dir);
  if (dir.empty()) return;
  std::string refusal = orFatal(run.log, [&] {
    return RepeatBlocker(dir, options.b, run.old_db_path, source.sha256, commands.restart);
  });
  if (!refusal.empty()) run.log.Fatal(refusal);
}

// After a restore the record is the one saved with the backup; a backup made without one
// (by an earlier version) comes from before any recorded import, so the record goes. A saved
// record that cannot be read goes too: what the restored target holds decides. Returns the
// warning for that case; "" otherwise.
std::string restoreHistory(const std::string& target_dir) {
  std::string saved = file::JoinPath(target_dir, kBackupHistoryFile);
  std::string path = file::JoinPath(target_dir, kHistoryFile);
  file::RemoveStaleTemps(path);
  ImportHistory history;
  std::string why;
  RecordState state = LoadHistory(saved, &history, &why);
  if (state == RecordState::kSound) {
    WriteHistory(path, history);
    return "";
  }
  if (sys::RemoveFile(path)) file::SyncDir(target_dir);
  if (state == RecordState::kNone) return "";
  return sys::Sprintf(
      "запись об импортах %s, сохранённая с резервной копией, не прочитана (%s): что уже "
      "импортировано, определяется по самой целевой базе данных",
      saved, why);
}

// With -b the target and its storage are saved before the first run and restored before
// every later one, always before the import opens them.
void backupOrRestore(RunState& run) {
  BackupPaths paths = BackupPaths::In(run.target_dir);
  if (!file::Exists(paths.backup)) {
    run.log.Info("Создание резервной копии");
    orFatal(run.log, [&] { MakeBackup(paths, run.log.progress()); });
  } else {
    run.log.Info("Восстановление из резервной копии");
    auto warning = orFatal(run.log, [&] {
      std::string restored = RestoreBackup(paths, run.log.progress());
      return std::make_pair(restored, restoreHistory(run.target_dir));
    });
    for (const std::string& w : {warning.first, warning.second}) {
      if (!w.empty()) run.log.Warning("%s", w);
    }
  }
}

// What a killed run may have left of the temporary files it writes beside "app.db" and
// the old database goes, once both directories are this run's: every file there is written
// whole under a temporary name first, and none of those names is ever read.
void removeKilledRunsTemps(const RunState& run) {
  for (const char* name : {kHistoryFile, kBackupHistoryFile, "backup.db", "backup-storage.json"}) {
    file::RemoveStaleTemps(file::JoinPath(run.target_dir, name));
  }
  for (const char* name : {"codes.json", "motrek-report.json", "motrek-report.html"}) {
    file::RemoveStaleTemps(file::JoinPath(run.old_dir, name));
  }
}

// Steps from the first log line to the end of the import; Error and Err leave by RunEnded.
void runLogged(RunState& run, const Options& options, std::string program_dir,
               const std::optional<SourceId>& source, std::optional<ImportRecord>& record,
               bool rolled_back) {
  run.log.Info("Версия %s", MOTREK_VERSION);
  if (rolled_back) WarnRolledBack(run.log, run.old_db_path);
  if (!file::Exists(run.old_db_path)) {
    run.log.Error("Файл базы данных не существует: %s", run.old_db_path);
  }
  orErr(run.log, [&] { program_dir = file::AbsPath(program_dir); });
  findTarget(run, program_dir, options);
  // The log is open: a run refused here says why in it too, as its last line.
  orErr(run.log, [&] { file::LockDirectory(run.target_dir); });
  removeKilledRunsTemps(run);
  if (options.b) backupOrRestore(run);
  if (source) {
    orErr(run.log, [&] {
      record.emplace(file::JoinPath(run.target_dir, kHistoryFile), *source);
      run.record = &*record;
    });
    if (!record->SetAside().empty()) run.log.Warning("%s", record->SetAside());
    if (!options.i) {
      for (const std::string& other : OtherImports(record->history(), source->sha256)) {
        run.log.Warning("%s", other);
      }
    }
  }
  orErr(run.log, [&] { run.base = db::LoadBase(kFleetBase); });
  run.log.Info("Исходная БД: %s", run.old_db_path);
  run.log.Info("Импорт в %s", run.target_db_path);
  run.codes_path = file::JoinPath(run.old_dir, "codes.json");
  // An application that holds the target (open in "Колеон") is waited for, on the status
  // line, rather than failing the run on SQLite's few seconds of patience.
  orFatal(run.log, [&] { WaitForTarget(run.target_db_path, kTargetWait, run.log.progress()); });
  orErr(run.log, [&] { OpenInOut(run, run.old_db_path, run.target_db_path); });
  if (options.i) {
    if (!file::Exists(run.codes_path)) {
      run.log.Error("Файл %s с кодами соответствия не найден.\r\n", run.codes_path);
    }
    orErr(run.log, [&] {
      ReadCodes(run.codes_path, run.ids);
      if (run.record != nullptr) run.record->Begin("attachments");
      ImportPhotos(run);
      if (run.record != nullptr) run.record->StageDone(kStageAttachments);
    });
  } else {
    orErr(run.log, [&] { Import(run); });
  }
  StopIfInterrupted(run.log);
  if (run.record != nullptr) orErr(run.log, [&] { run.record->End("done"); });
  run.log.Info("Импорт данных закончен!");
}

// Closes the handles in the order the run opened them: source, target, then the log.
void closeAll(RunState& run, int log_fd) {
  run.writer.reset();
  run.source.reset();
  run.target.reset();
  if (log_fd >= 0) sys::CloseDescriptor(log_fd);
}

// Ends the report of a run that has its log: closes the open stage and writes the report
// beside the log.
void finishReport(RunState& run, report::Collector& report) {
  if (!report.started()) return;
  run.observers.StageEnd();
  report.Finish(run.target_db_path);
  if (report.data().failed) report.data().interrupted = InterruptSignal();
  report::Write(report.data(), run.old_dir);
}

int runMain(int argc, char** argv) {
  // Before any file is opened; on Windows also binary streams and a UTF-8 console.
  sys::SetUpStdStreams();
  // In a build for tests, the faults its environment places (pkg/sys/fault.h); else nothing.
  db::StartFaults();
  // A write past the file-size limit, or to a console whose reader has gone (a pipe into
  // "head"), would otherwise kill the process by a signal with no line anywhere. Ignored,
  // they turn into failed writes: EFBIG ends the run through Err like any failed write, and
  // a failed console write is passed over while the log file still gets every line.
  sys::IgnoreWriteSignals();
  CatchInterrupts();
  RunState run;
  // UTF-8 on every system: on Windows from the wide command line.
  std::vector<std::string> args = sys::Arguments(argc, argv);
  std::string program = args.empty() ? "motrek" : args[0];
  ParseResult parsed =
      ParseArgs(program, std::vector<std::string>(args.begin() + !args.empty(), args.end()));
  // The version line comes alone, for a script that reads it.
  if (parsed.out.empty()) run.log.WriteLine(kBanner);  // no log file yet: the console alone
  if (parsed.stop) {
    WriteAll(1, parsed.out);
    WriteStderr(parsed.err);
    return parsed.exit_code;
  }
  const Options& options = parsed.options;
  if (options.db.empty()) {
    run.log.WriteLine("Необходимо указать параметр -db\n");
    WriteStderr(Usage(program));
    return 1;
  }
  std::string program_dir =
      options.o.empty() ? orFatal(run.log, [] { return file::ExecutableDir(); }) : options.o;
  if (options.check) return Check(run, options, program_dir, program);
  if (options.verify) return Verify(options, program_dir);
  ProgressLine progress(ProgressLine::Wanted());
  report::Collector report;
  Reconciler reconciler(run, report, true);
  run.observers.Add(&progress);
  run.observers.Add(&report);
  run.observers.Add(&reconciler);
  run.log.SetProgress(&progress);
  run.log.SetObserver(&run.observers);
  std::optional<ImportRecord> record;
  Commands commands;
  // After a failure or an interruption the record of the import says how far it came; with
  // the backup and the commands it is what the next step is decided from.
  auto learnNext = [&] {
    if (!report.started()) return;
    const ImportEntry* entry = run.record != nullptr ? run.record->current() : nullptr;
    if (entry != nullptr) {
      try {
        run.record->End(InterruptSignal().empty() ? "failed" : "interrupted");
      } catch (const sys::Failure&) {  // the record says "running": a later run reads it so
      }
    }
    report.data().next_facts = {
        .known = true,
        .wrote = entry != nullptr,
        .records_done = entry != nullptr && (entry->Has(kStageCodes) || entry->kind != "full"),
        .has_backup =
            !run.target_dir.empty() && file::Exists(file::JoinPath(run.target_dir, "backup.db")),
        .history_path = run.target_dir.empty() ? "" : file::JoinPath(run.target_dir, kHistoryFile),
        .same = commands.same,
        .restart = commands.restart,
        .photos = commands.photos};
  };
  // A failure of the engine, the system or a codec is worded with the file, the stage and the
  // old row it met, and what to do about it.
  run.log.Describe([&](const std::exception& err) {
    return FailureText(
        err,
        {.old_db = run.old_db_path, .target_db = run.target_db_path, .where = report.data().where});
  });
  // A fatal report (the backup copy) says itself that the target was left as it was.
  run.log.OnFatal([&] { finishReport(run, report); });
  // What the open stage wrote before a failure is committed first, so that the failure's
  // line can say which of its rows, if any, the database took back with it.
  run.log.OnFailure([&] {
    SettleOpenStage(run);
    return report.RolledBackNote();
  });
  run.old_db_path = orFatal(run.log, [&] { return file::AbsPath(options.db); });
  run.old_dir = file::DirPath(run.old_db_path);
  run.photos_off = options.ni;
  std::string abs_program_dir = program_dir;
  try {
    abs_program_dir = file::AbsPath(program_dir);
  } catch (const sys::Failure&) {  // reported by the run's own step
  }
  // Commands to repeat the run name the directory it searched, unless that was the
  // executable's own and no "Колеон": then the directory to give stands in its place.
  bool no_program_dir = options.o.empty() && targetDirIn(abs_program_dir).empty();
  commands =
      commandsFor(program, options, run, no_program_dir ? "ДИРЕКТОРИЯ_КОЛЕОНА" : abs_program_dir);
  // The old database's identity, read before anything is written to the target: a repeat
  // is refused on it. It is read as the import will read the database, after the rollback
  // of a write its program left unfinished, so that the rollback never makes it another.
  std::optional<SourceId> source;
  bool rolled_back = false;
  if (file::Exists(run.old_db_path)) {
    rolled_back = RollBackHotJournal(run.old_db_path);
    try {
      source = IdentifySource(run.old_db_path);
    } catch (const sys::Failure&) {  // unreadable: opening it fails and says so
    }
  }
  if (source && !options.i) refuseRepeat(run, options, *source, abs_program_dir, commands);
  std::string log_path = file::JoinPath(run.old_dir, "motrek.log");
  // A link planted in the old directory must not send the log elsewhere.
  int log_fd = orFatal(run.log, [&] { return sys::OpenForWritingNoFollow(log_path, 0666); });
  // The log and the report of the run before are put aside only once the old directory is
  // ours: a second run at the same time must leave the first one's files alone, and no run,
  // failing or not, replaces the evidence of the one before it.
  orFatal(run.log, [&] { file::LockDirectory(run.old_dir); });
  log_fd = orFatal(run.log, [&] { return KeepEarlierRun(run.old_dir, log_fd); });
  run.log.SetOutput(log_fd);
  report.Start(options, run.old_db_path, run.old_dir);
  int code = 0;
  try {
    runLogged(run, options, program_dir, source, record, rolled_back);
  } catch (const RunEnded& ended) {
    code = ended.code;
    learnNext();
  }
  finishReport(run, report);
  // On the error stream, never in the log, whose last line stays the failure's; the report
  // gives the same text.
  if (code != 0 && report.started()) {
    std::string next = report::NextStep(report.data());
    if (!next.empty()) WriteStderr("Что дальше: " + next + "\n");
  }
  closeAll(run, log_fd);
  return code;
}

}  // namespace
}  // namespace motrek

int main(int argc, char** argv) { return motrek::runMain(argc, argv); }
