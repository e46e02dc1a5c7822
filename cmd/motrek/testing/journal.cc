#include "cmd/motrek/testing/journal.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace motrek::testing {

void KillWriterMidTransaction(const std::string& path, const std::string& sql) {
  int ready[2];
  if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(ready[0]);
    sqlite3* db = nullptr;
    std::string script = "PRAGMA cache_size=1; BEGIN; " + sql;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      _exit(2);
    }
    char done = 1;
    if (write(ready[1], &done, 1) != 1) _exit(3);
    pause();  // killed here, with the transaction open
    _exit(4);
  }
  close(ready[1]);
  char done = 0;
  ssize_t n = read(ready[0], &done, 1);
  close(ready[0]);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (n != 1) throw std::runtime_error("the writer failed before its transaction was open");
  struct stat st;
  std::string journal = path + "-journal";
  if (stat(journal.c_str(), &st) != 0 || st.st_size == 0) {
    throw std::runtime_error("the killed writer left no journal");
  }
}

}  // namespace motrek::testing
