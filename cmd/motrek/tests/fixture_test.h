#pragma once

// What every test of the built tool opens with: where the tool and the sample tool are
// (MOTREK_BINARY, MOTREK_SAMPLE_BINARY, known to this test binary alone), and the helpers
// that run them and read what their runs leave (cmd/motrek/testing) under short names.
// SamplePairTest gives a test a sample pair of its own and runs the tool on it.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cmd/motrek/testing/pair.h"
#include "cmd/motrek/testing/tool.h"
#include "pkg/db/sqlite.h"

namespace motrek {

namespace fs = std::filesystem;
using testing::kBanner;
using testing::ReadFile;
using testing::RunOnTerminal;
using testing::RunTool;
using testing::SamplePairTest;
using testing::Screen;
using testing::TempDir;
using testing::ToolResult;
using testing::WriteFile;

inline const std::string kTool = MOTREK_BINARY;
inline const std::string kSample = MOTREK_SAMPLE_BINARY;

// The time a file was stored at, which differs from run to run.
inline const std::string kStoringTime = "storage.modtime";

// Every table of the database at `path` in name order, each row in rowid order as its
// columns' text, in one string to compare. The columns `left_out` names ("TABLE.COLUMN") keep
// their place with an empty text.
inline std::string DumpTables(const std::string& path, const std::set<std::string>& left_out = {}) {
  db::Conn conn = db::Conn::Open(path, db::Conn::Mode::kReadOnly);
  std::vector<std::string> tables;
  {
    db::Rows names = conn.Query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    while (names.Next()) tables.push_back(names.Bytes(0));
  }
  std::string out;
  for (const std::string& table : tables) {
    out += "[" + table + "]\n";
    db::Rows rows = conn.Query("SELECT * FROM \"" + table + "\" ORDER BY rowid");
    while (rows.Next()) {
      for (int i = 0; i < rows.ColumnCount(); ++i) {
        bool left = left_out.contains(table + "." + rows.ColumnName(i));
        out += (i ? "|" : "") + (left ? "" : rows.Bytes(i));
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace motrek
