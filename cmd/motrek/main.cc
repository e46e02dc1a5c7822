// motrek: moves the records, photos and documents of the old fleet program into the new
// application's database and file storage. This file is the run sequence; each stage
// lives in a file of its own.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/motrek/attachments/transfer.h"
#include "cmd/motrek/backup/backup.h"
#include "cmd/motrek/backup/target_lock.h"
#include "cmd/motrek/cli.h"
#include "cmd/motrek/codes/codes.h"
#include "cmd/motrek/dryrun/check.h"
#include "cmd/motrek/fleet/fleet_base.h"
#include "cmd/motrek/history/history.h"
#include "cmd/motrek/import.h"
#include "cmd/motrek/observe/console.h"
#include "cmd/motrek/observe/earlier_runs.h"
#include "cmd/motrek/observe/log.h"
#include "cmd/motrek/observe/next_step.h"
#include "cmd/motrek/observe/progress.h"
#include "cmd/motrek/observe/report.h"
#include "cmd/motrek/observe/report_file.h"
#include "cmd/motrek/observe/run_end.h"
#include "cmd/motrek/run/failure.h"
#include "cmd/motrek/run/interrupt.h"
#include "cmd/motrek/run/old_db.h"
#include "cmd/motrek/run/places.h"
#include "cmd/motrek/run/reconcile.h"
#include "cmd/motrek/run/repeat_refusal.h"
#include "cmd/motrek/run/run.h"
#include "cmd/motrek/run/stage.h"
#include "cmd/motrek/run/target_facts.h"
#include "cmd/motrek/run/test_hooks.h"
#include "cmd/motrek/start/prepare.h"
#include "cmd/motrek/start/source_check.h"
#include "cmd/motrek/start/start.h"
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

// A stage whose failure is a fatal report: the backup copy and everything before the log. It
// is worded in Russian with its remedy, and names the files themselves, never the temporary
// files the tool writes them through.
template <typename Stage>
auto orFatal(RunState& run, Stage stage) {
  try {
    return stage();
  } catch (const std::exception& e) {
    run.log.Fatal(
        FatalText(e, {.old_db = run.old_db_path, .target_db = run.target_db_path, .where = {}}));
  }
}

// Without -o the directory searched is the executable's, which for an installed package or
// a copy kept elsewhere is not the "Колеон" directory: the message says what to give.
constexpr char kGiveProgramDir[] =
    "; укажите -o с директорией программы \"Колеон\", в которой есть user/app.db или "
    "users/app.db";

// What a run learns on its way for the step after it: the target as it found it, whether it
// restored it from the backup, and what stopped it when that knows the way round it.
struct Learnt {
  TargetMeasure before;
  bool restored = false;
  std::optional<Blocker> blocker;
};

// Ends the run on `blocker`, which the step after it words; `line` is the log's line.
[[noreturn]] void blocked(RunState& run, Learnt& learnt, const Blocker& blocker,
                          const std::string& line) {
  learnt.blocker = blocker;
  run.log.Error("%s", line);
}

// `options` as given; the target directory as the run was placed, its program directory
// `program_dir` made absolute.
void findTarget(RunState& run, Learnt& learnt, const Options& options, const RunPlaces& places,
                const std::string& program_dir) {
  run.target_dir = places.target_dir;
  if (run.target_dir.empty()) {
    blocked(run, learnt, NoTarget(program_dir, places.given),
            "Файл базы данных не существует в директории " + program_dir +
                (options.o.empty() ? kGiveProgramDir : ""));
  }
  run.target_db_path = file::JoinPath(run.target_dir, kTargetDbName);
}

// The old database given is the photo file or another program's database: refused before
// the backup, the record or anything else is made. What cannot be read without writing is
// left to the opening, which says what is wrong with it.
void checkSource(RunState& run, Learnt& learnt, const Options& options) {
  std::optional<Blocker> blocker;
  try {
    db::Conn conn = OpenDatabaseUnchanged(run.old_db_path, "Тракстан");
    blocker = SourceBlocker(conn, run.old_db_path, options);
  } catch (const std::exception&) {
    return;
  }
  if (blocker) blocked(run, learnt, *blocker, blocker->text);
}

// A full import of an old database that the target already holds would double every record:
// it ends here, before the log or anything else is written. With -b the record compared is
// the one saved with the backup, which the restore brings back. Only what can be found
// quietly is looked at; anything missing is reported by the run's own steps. `dir` is the
// target's directory as the run was placed, "" when none was found.
void refuseRepeat(RunState& run, const Options& options, const SourceId& source,
                  const std::string& dir, const Commands& commands) {
  if (dir.empty()) return;
  // Where the target decides, it is read once the application lets go of it, as the
  // import would read it.
  std::string refusal = orFatal(run, [&] {
    return RepeatBlocker(dir, options.b, run.old_db_path, source.sha256, commands,
                         [&](const std::string& app_db) {
                           WaitForTarget(app_db, run.target_wait, run.log.progress());
                         });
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
// every later one, always before the import opens them. True when it restored.
bool backupOrRestore(RunState& run) {
  BackupPaths paths = BackupPaths::In(run.target_dir);
  if (!file::Exists(paths.backup)) {
    run.log.Info("Создание резервной копии");
    orFatal(run, [&] { MakeBackup(paths, run.log.progress(), run.target_wait); });
    return false;
  }
  run.log.Info("Восстановление из резервной копии");
  auto warning = orFatal(run, [&] {
    std::string restored = RestoreBackup(paths, run.log.progress(), run.target_wait);
    return std::make_pair(restored, restoreHistory(run.target_dir));
  });
  for (const std::string& w : {warning.first, warning.second}) {
    if (!w.empty()) run.log.Warning("%s", w);
  }
  return true;
}

// What a killed run may have left of the temporary files it writes beside "app.db" and
// the old database goes, once both directories are this run's: every file there is written
// whole under a temporary name first, and none of those names is ever read.
void removeKilledRunsTemps(const RunState& run) {
  for (const char* name : {kHistoryFile, kBackupHistoryFile, "backup.db", "backup-storage.json"}) {
    file::RemoveStaleTemps(file::JoinPath(run.target_dir, name));
  }
  file::RemoveStaleTemps(file::JoinPath(file::JoinPath(run.target_dir, "storage"), "units.txt"));
  for (const char* name : {"codes.json", "motrek-report.json", "motrek-report.html"}) {
    file::RemoveStaleTemps(file::JoinPath(run.old_dir, name));
  }
}

// Steps from the first log line to the end of the import; Error and Err leave by RunEnded.
void runLogged(RunState& run, const Options& options, const RunPlaces& places,
               const std::optional<SourceId>& source, std::optional<ImportRecord>& record,
               bool rolled_back, Learnt& learnt) {
  run.log.Info("Версия %s", MOTREK_VERSION);
  if (rolled_back) WarnRolledBack(run.log, run.old_db_path);
  if (!file::Exists(run.old_db_path)) {
    run.log.Error("Файл базы данных не существует: %s", run.old_db_path);
  }
  // A program directory the placing could not make absolute fails here, with the log open.
  std::string program_dir = places.program_dir;
  orErr(run.log, [&] { program_dir = file::AbsPath(program_dir); });
  findTarget(run, learnt, options, places, program_dir);
  // The log is open: a run refused here says why in it too, as its last line.
  orErr(run.log, [&] { file::LockRunDirectory(run.target_dir); });
  removeKilledRunsTemps(run);
  checkSource(run, learnt, places.given);
  // The target as the run found it, against which its end tells what it changed; after a
  // restore, as the import begins from it.
  learnt.before = MeasureTarget(run.target_db_path);
  if (options.b && backupOrRestore(run)) {
    learnt.restored = true;
    learnt.before = MeasureTarget(run.target_db_path);
  }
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
  orFatal(run, [&] { WaitForTarget(run.target_db_path, run.target_wait, run.log.progress()); });
  orErr(run.log, [&] { OpenInOut(run, run.old_db_path, run.target_db_path); });
  if (options.i) {
    if (!file::Exists(run.codes_path)) {
      blocked(run, learnt, CodesMissing(run.codes_path, places.given),
              sys::Sprintf("Файл %s с кодами соответствия не найден.\r\n", run.codes_path));
    }
    orErr(run.log, [&] {
      ReadCodes(run.codes_path, run.ids);
      run.RecordBegin("attachments");
      TransferAttachments(run);
      run.RecordStageDone(kStageAttachments);
    });
  } else {
    orErr(run.log, [&] { Import(run); });
  }
  StopIfInterrupted(run.log);
  orErr(run.log, [&] { run.RecordEnd("done"); });
  run.log.Info("Импорт данных закончен!");
}

// Closes the databases in the order the run opened them: source, then target.
void closeDatabases(RunState& run) {
  run.writer.reset();
  run.source.reset();
  run.target.reset();
}

// Ends the report of a run that has its log: closes the open stage and the databases, learns
// the next step from what the target holds now, writes the report beside the log, warns of
// each count the reconciliation found wrong and ends the error stream with the run's
// figures, remarks, next step and page.
void finishReport(RunState& run, report::Collector& report, const std::function<void()>& learnNext,
                  bool fatal) {
  if (!report.started()) return;
  run.observers.StageEnd();
  closeDatabases(run);
  report.Finish(run.target_db_path);
  if (report.data().failed) report.data().interrupted = InterruptSignal();
  learnNext();
  std::string page = report::Write(report.data(), run.old_dir);
  for (const std::string& m : report.data().mismatches) {
    run.log.WriteError("Предупреждение: сверка: " + m + "\n");
  }
  if (ProgressLine* progress = run.log.progress()) progress->Erase();
  // A fatal report has said itself what became of the target and what to do.
  std::string end = report::ConsoleEnd(report.data(), page, TerminalColumns(2), !fatal);
  if (!end.empty()) run.log.WriteError(end);
}

// The next step, decided at the end of the run from what the target holds then against what
// it held before, from the backup and from the record of the import; the commands say what
// to run. A run that wrote nothing leaves no entry in the record, so that its repeat is not
// refused.
void learnNext(RunState& run, report::Data& data, const Learnt& learnt, const Commands& commands,
               const std::string& program) {
  report::NextFacts& f = data.next_facts;
  f = {.known = true,
       .restored = learnt.restored,
       .has_backup =
           !run.target_dir.empty() && file::Exists(file::JoinPath(run.target_dir, kBackupName)),
       .history_path = run.target_dir.empty() ? "" : file::JoinPath(run.target_dir, kHistoryFile),
       .same = commands.same,
       .restart = commands.restart,
       .photos = commands.photos};
  if (!data.failed) return;
  if (learnt.blocker && !learnt.blocker->hint.empty()) {
    f.hint = learnt.blocker->hint;
    if (!learnt.blocker->mended.db.empty()) {
      f.mended = CommandsFor(program, learnt.blocker->mended).same;
    }
  }
  TargetMeasure after = MeasureTarget(run.target_db_path);
  f.measured = learnt.before.taken && after.taken;
  if (f.measured) {
    f.unchanged = SameFile(learnt.before, after);
    f.added = RowsChanged(learnt.before, after);
  } else if (run.target_db_path.empty()) {
    f.measured = f.unchanged = true;  // the run never found a target to write
  }
  const ImportEntry* entry = run.record != nullptr ? run.record->current() : nullptr;
  if (entry != nullptr) {
    try {
      if (f.measured && f.added.empty() && entry->kind == "full" && entry->stages.empty()) {
        run.record->Withdraw();
        entry = nullptr;
      } else {
        run.record->End(InterruptSignal().empty() ? "failed" : "interrupted");
      }
    } catch (const sys::Failure&) {  // the record says "running": a later run reads it so
    }
  }
  f.wrote = entry != nullptr;
  f.records_done = entry != nullptr && (entry->Has(kStageCodes) || entry->kind != "full");
}

// How the log words a failure and what it does around one, once the report collects.
void describeFailures(RunState& run, report::Collector& report,
                      const std::function<void()>& learn) {
  // A failure of the engine, the system or a codec is worded with the file, the stage and the
  // old row it met, and what to do about it.
  run.log.Describe([&](const std::exception& err) {
    return FailureText(
        err,
        {.old_db = run.old_db_path, .target_db = run.target_db_path, .where = report.data().where});
  });
  // A fatal report (the backup copy) says itself that the target was left as it was.
  run.log.OnFatal([&run, &report, learn] { finishReport(run, report, learn, true); });
  // What the open stage wrote before a failure is committed first, so that the failure's
  // line can say which of its rows, if any, the database took back with it.
  run.log.OnFailure([&] {
    SettleOpenStage(run);
    return report.RolledBackNote();
  });
}

// The old database's identity, read before anything is written to the target: a repeat is
// refused on it. It is read as the import will read the database, after the rollback of a
// write its program left unfinished, so that the rollback never makes it another. Sets
// `*rolled_back` to whether there was one.
std::optional<SourceId> identify(const std::string& old_db_path, bool* rolled_back) {
  *rolled_back = false;
  if (!file::Exists(old_db_path)) return std::nullopt;
  *rolled_back = RollBackHotJournal(old_db_path);
  try {
    return IdentifySource(old_db_path);
  } catch (const sys::Failure&) {  // unreadable: opening it fails and says so
    return std::nullopt;
  }
}

// Opens the log beside the old database, for this run alone.
int openLog(RunState& run) {
  std::string log_path = file::JoinPath(run.old_dir, "motrek.log");
  // A link planted in the old directory must not send the log elsewhere.
  int log_fd = orFatal(run, [&] { return sys::OpenForWritingNoFollow(log_path, 0666); });
  // The log and the report of the run before are put aside only once the old directory is
  // ours: a second run at the same time must leave the first one's files alone, and no run,
  // failing or not, replaces the evidence of the one before it.
  orFatal(run, [&] { file::LockRunDirectory(run.old_dir); });
  log_fd = orFatal(run, [&] { return KeepEarlierRun(run.old_dir, log_fd); });
  run.log.SetOutput(log_fd);
  return log_fd;
}

// The import: everything the tool does but the dry run and the verification.
int importAll(RunState& run, const Options& options, const std::string& program_dir,
              const std::string& program) {
  ProgressLine progress(ProgressLine::Wanted());
  report::Collector report;
  Reconciler reconciler(run, report, true);
  WireObservers(run, progress, report, reconciler);
  std::optional<ImportRecord> record;
  Commands commands;
  Learnt learnt;
  auto learn = [&] { learnNext(run, report.data(), learnt, commands, program); };
  describeFailures(run, report, learn);
  RunPlaces places = orFatal(run, [&] { return PlaceRun(options, program_dir, program); });
  run.old_db_path = places.old_db_path;
  run.old_dir = places.old_dir;
  run.photos_off = options.ni;
  commands = places.commands;
  bool rolled_back = false;
  std::optional<SourceId> source = identify(run.old_db_path, &rolled_back);
  if (source && !options.i) refuseRepeat(run, options, *source, places.target_dir, commands);
  int log_fd = openLog(run);
  // The report written now is what a killed run leaves: it names the command to run again.
  report.data().next_facts.same = commands.same;
  report.Start(options, run.old_db_path, run.old_dir);
  int code = 0;
  try {
    runLogged(run, options, places, source, record, rolled_back, learnt);
  } catch (const RunEnded& ended) {
    code = ended.code;
  }
  // The end goes to the error stream, never to the log, whose last line stays the run's own.
  finishReport(run, report, learn, false);
  sys::CloseDescriptor(log_fd);
  return code;
}

// What the process needs before any file is opened.
void setUpProcess() {
  // On Windows also binary streams and a UTF-8 console.
  sys::SetUpStdStreams();
  // In a build for tests, the faults its environment places (pkg/sys/fault.h); else nothing.
  db::StartFaults();
  // A write past the file-size limit, or to a console whose reader has gone (a pipe into
  // "head"), would otherwise kill the process by a signal with no line anywhere. Ignored,
  // they turn into failed writes: EFBIG ends the run through Err like any failed write, and
  // a failed console write is passed over while the log file still gets every line.
  sys::IgnoreWriteSignals();
  CatchInterrupts();
}

int runMain(int argc, char** argv) {
  setUpProcess();
  RunState run;
  SetUpForTests(run);
  // UTF-8 on every system: on Windows from the wide command line.
  std::vector<std::string> args = sys::Arguments(argc, argv);
  std::string program = args.empty() ? "motrek" : args[0];
  ParseResult parsed =
      ParseArgs(program, std::vector<std::string>(args.begin() + !args.empty(), args.end()));
  // The version line comes alone, for a script that reads it.
  if (parsed.out.empty()) run.log.WriteLine(kBanner);  // no log file yet: the console alone
  if (parsed.stop) {
    WriteAll(1, parsed.out);
    run.log.WriteError(parsed.err);
    return parsed.exit_code;
  }
  const Options& options = parsed.options;
  if (options.db.empty()) {
    run.log.WriteLine("Необходимо указать параметр -db\n");
    run.log.WriteError(Usage(program));
    return 1;
  }
  std::string program_dir =
      options.o.empty() ? orFatal(run, [] { return file::ExecutableDir(); }) : options.o;
  if (options.check) return Check(run, options, program_dir, program);
  if (options.verify) return Verify(options, program_dir);
  return importAll(run, options, program_dir, program);
}

}  // namespace
}  // namespace motrek

int main(int argc, char** argv) { return motrek::runMain(argc, argv); }
