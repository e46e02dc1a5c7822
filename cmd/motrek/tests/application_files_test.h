#pragma once

#include <filesystem>
#include <string>

#include "cmd/motrek/testing/tool.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/path.h"
#include "pkg/sys/os.h"

namespace motrek {

// The files the application wrote itself into the target "app.db" at `app` and its storage
// `storage`, which a run must leave as they are: unit 40 at `unit_file` holding
// `unit_bytes`, its rows holding NULLs and a unit number as text and as a blob (a row of 100
// bytes and one of 20 after it, whatever lies past them pointed at by none), and the file 45
// stored alone, deleted in the application but kept on the disk.
inline void WriteApplicationFiles(const std::string& app, const std::string& storage,
                                  const std::string& unit_file, const std::string& unit_bytes) {
  {
    db::Conn conn = db::Conn::Open(app, db::Conn::Mode::kReadWrite);
    conn.Exec("DROP TABLE storage");
    conn.Exec(
        "CREATE TABLE storage (id INTEGER PRIMARY KEY AUTOINCREMENT, tbl, col, iditem, name,"
        " size, modtime, mime, preview, unit, offset)");
    conn.Exec(
        "INSERT INTO storage (id,tbl,col,iditem,name,size,preview,unit,offset) VALUES"
        " (40,'cars','photo',1,'a.jpg',100,NULL,'40',0),"
        " (41,'cars','photo',1,'b.jpg',NULL,20,x'3430',100)");
    conn.Exec("INSERT INTO delstorage (id,tbl,name,size) VALUES (45,'cars','gone.pdf',10)");
    conn.Exec("UPDATE sqlite_sequence SET seq=44 WHERE name='storage'");
  }
  std::filesystem::create_directories(sys::FsPath(file::DirPath(unit_file)));
  testing::WriteFile(unit_file, unit_bytes);
  testing::WriteFile(file::JoinPath(file::DirPath(unit_file), "45"), "deleted, kept");
  testing::WriteFile(file::JoinPath(storage, "units.txt"), "40");
}

}  // namespace motrek
