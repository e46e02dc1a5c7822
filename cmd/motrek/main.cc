// motrek: moves the records, photos and documents of the old fleet program into the new
// application's database and file storage. This file is the run sequence; each stage
// lives in a file of its own.

#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "cmd/motrek/backup.h"
#include "cmd/motrek/check.h"
#include "cmd/motrek/cli.h"
#include "cmd/motrek/dirlock.h"
#include "cmd/motrek/fleet_base.h"
#include "cmd/motrek/ids.h"
#include "cmd/motrek/import.h"
#include "cmd/motrek/interrupt.h"
#include "cmd/motrek/log.h"
#include "cmd/motrek/paths.h"
#include "cmd/motrek/photos.h"
#include "cmd/motrek/report.h"
#include "cmd/motrek/run.h"
#include "pkg/db/base.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

constexpr char kBanner[] =
    "Программа импорта БД из программы \"Тракстан\"\nв программу \"Колеон\".\n";

// Runs one stage whose failure the run reports through Err.
template <typename Stage>
void orErr(Stage stage) {
  try {
    stage();
  } catch (const sys::Failure& e) {
    Err(e);
  } catch (const std::exception& e) {  // the libraries' own exceptions, bad_alloc included
    Err(e);
  }
}

// A stage whose failure is a fatal report: the backup copy and everything before the log.
template <typename Stage>
auto orFatal(Stage stage) {
  try {
    return stage();
  } catch (const std::exception& e) {
    Fatal(e.what());
  }
}

// "app.db" in "user", else in "users", of the program directory.
void findTarget(const std::string& program_dir) {
  RunState& run = Run();
  for (const char* sub : {"user", "users"}) {
    std::string dir = JoinPath(program_dir, sub);
    std::string path = JoinPath(dir, "app.db");
    if (Exists(path)) {
      run.target_dir = dir;
      run.target_db_path = path;
      return;
    }
  }
  Error("Файл базы данных не существует в директории %s", program_dir);
}

// A write past the file-size limit, or to a console whose reader has gone (a pipe into
// "head"), would otherwise kill the process by a signal with no line anywhere. Ignored,
// they turn into failed writes: EFBIG ends the run through Err like any failed write, and a
// failed console write is passed over while the log file still gets every line.
void ignoreWriteSignals() {
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

// With -b the target and its storage are saved before the first run and restored before
// every later one, always before the import opens them.
void backupOrRestore() {
  RunState& run = Run();
  BackupPaths paths = BackupPaths::In(run.target_dir);
  if (!Exists(paths.backup)) {
    Info("Создание резервной копии");
    orFatal([&] { MakeBackup(paths); });
  } else {
    Info("Восстановление из резервной копии");
    orFatal([&] { RestoreBackup(paths); });
  }
}

// Steps from the first log line to the end of the import; Error and Err leave by RunEnded.
void runLogged(const Options& options, std::string program_dir) {
  RunState& run = Run();
  Info("Версия 1.0.0");
  if (!Exists(run.old_db_path)) Error("Файл базы данных не существует: %s", run.old_db_path);
  orErr([&] { program_dir = AbsPath(program_dir); });
  findTarget(program_dir);
  orFatal([&] { LockDirectory(run.target_dir); });
  if (options.b) backupOrRestore();
  orErr([&] { run.base = db::LoadBase(kFleetBase); });
  Info("Исходная БД: %s", run.old_db_path);
  Info("Импорт в %s", run.target_db_path);
  run.codes_path = JoinPath(run.old_dir, "codes.json");
  orErr([&] { OpenInOut(run.old_db_path, run.target_db_path); });
  if (options.i) {
    if (!Exists(run.codes_path)) {
      Error("Файл %s с кодами соответствия не найден.\r\n", run.codes_path);
    }
    orErr([&] {
      ReadCodes(run.codes_path);
      ImportPhotos();
    });
  } else {
    orErr([] { Import(); });
  }
  StopIfInterrupted();
  Info("Импорт данных закончен!");
}

// Closes the handles in the order the run opened them: source, target, then the log.
void closeAll(int log_fd) {
  RunState& run = Run();
  run.source.reset();
  run.target.reset();
  if (log_fd >= 0) ::close(log_fd);
}

int runMain(int argc, char** argv) {
  sys::ReopenClosedStdStreams();  // before any file is opened
  ignoreWriteSignals();
  CatchInterrupts();
  WriteLine(kBanner);  // the log file does not exist yet: the console alone
  std::string program = argc > 0 ? argv[0] : "motrek";
  ParseResult parsed = ParseArgs(program, std::vector<std::string>(argv + (argc > 0), argv + argc));
  if (parsed.stop) return parsed.exit_code;
  const Options& options = parsed.options;
  if (options.db.empty()) {
    WriteLine("Необходимо указать параметр -db\n");
    WriteStderr(Usage(program));
    return 1;
  }
  RunState& run = Run();
  std::string program_dir = options.o.empty() ? orFatal([] { return ExecutableDir(); }) : options.o;
  if (options.check) return Check(options, program_dir);
  run.old_db_path = orFatal([&] { return AbsPath(options.db); });
  run.old_dir = DirPath(run.old_db_path);
  run.photos_off = options.ni;
  std::string log_path = JoinPath(run.old_dir, "motrek.log");
  // Truncated only once the old directory is ours: a second run must leave the log of the
  // first one alone.
  // A link planted in the old directory must not send the log elsewhere.
  int log_fd = orFatal([&] { return sys::OpenForWritingNoFollow(log_path, 0666); });
  orFatal([&] { LockDirectory(run.old_dir); });
  if (::ftruncate(log_fd, 0) != 0) orFatal([&] { sys::FailErrno("truncate", log_path, errno); });
  setOutput(log_fd);
  report::Start(options, run.old_db_path);
  int code = 0;
  try {
    runLogged(options, program_dir);
  } catch (const RunEnded& ended) {
    code = ended.code;
  }
  report::Finish(run.old_dir);
  closeAll(log_fd);
  return code;
}

}  // namespace
}  // namespace motrek

int main(int argc, char** argv) { return motrek::runMain(argc, argv); }
