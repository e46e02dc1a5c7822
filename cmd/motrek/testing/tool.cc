#include "cmd/motrek/testing/tool.h"

#include <sqlite3.h>

#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "pkg/sys/os.h"
#include "pkg/sys/testing/system.h"

namespace motrek::testing {

TempDir::TempDir() : path_(sys::MakeTempDir("motrek-test-")) {}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(sys::FsPath(path_), ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(sys::FsPath(path), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int ModeBitsOf(const std::string& path) {
  return sys::File(path, sys::File::Mode::kRead).ModeBits() & 0777;
}

void SetModeBitsOf(const std::string& path, int bits) {
  sys::File(path, sys::File::Mode::kRead).SetModeBits(bits);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(sys::FsPath(path), std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // A test must not go on as if a file it could not write held what it meant to put there.
  if (!out) throw std::runtime_error("cannot write " + path);
}

ToolResult RunTool(const std::string& binary, const std::vector<std::string>& args,
                   const std::string& cwd) {
  sys::ProcessResult run = sys::RunProcess(binary, args, cwd);
  return ToolResult{run.exit_code, std::move(run.out), std::move(run.err)};
}

ToolResult MakeSamplePair(const std::string& sample, const std::string& prog,
                          const std::string& old_db, int vehicles, int photos,
                          const std::string& cwd) {
  ToolResult made = RunTool(sample, {"target", prog}, cwd);
  if (made.exit_code != 0) return made;
  std::vector<std::string> args = {"old", old_db, "--vehicles", std::to_string(vehicles)};
  if (photos > 0) args.insert(args.end(), {"--photos", std::to_string(photos)});
  return RunTool(sample, args, cwd);
}

ToolResult RunOnTerminal(const std::string& binary, const std::vector<std::string>& args,
                         const std::string& cwd, unsigned short columns, bool out_on_terminal) {
  sys::ProcessResult run = sys::testing::RunOnTerminal(binary, args, cwd, columns, out_on_terminal);
  return ToolResult{run.exit_code, std::move(run.out), std::move(run.err)};
}

class HeldTransaction {
 public:
  HeldTransaction(const std::string& path, const std::string& sql, int64_t hold_ms) {
    std::promise<bool> opened;
    std::future<bool> is_open = opened.get_future();
    thread_ = std::thread([this, path, sql, hold_ms, opened = std::move(opened)]() mutable {
      sqlite3* db = nullptr;
      std::string begin = "BEGIN IMMEDIATE; " + sql;
      if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
          sqlite3_exec(db, begin.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        result_ = sqlite3_errcode(db);
        sqlite3_close(db);
        opened.set_value(false);
        return;
      }
      opened.set_value(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
      sqlite3_busy_timeout(db, 10000);
      result_ = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    });
    open_ = is_open.get();
  }
  HeldTransaction(const HeldTransaction&) = delete;
  HeldTransaction& operator=(const HeldTransaction&) = delete;
  ~HeldTransaction() { Wait(); }

  bool open() const { return open_; }

  int Wait() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::thread thread_;
  bool open_ = false;
  int result_ = -1;
};

std::shared_ptr<HeldTransaction> HoldWriteTransaction(const std::string& path,
                                                      const std::string& sql, int64_t hold_ms) {
  auto held = std::make_shared<HeldTransaction>(path, sql, hold_ms);
  if (!held->open()) return nullptr;
  return held;
}

int ExitCodeOf(const std::shared_ptr<HeldTransaction>& held) {
  return held == nullptr ? -1 : held->Wait();
}

}  // namespace motrek::testing
