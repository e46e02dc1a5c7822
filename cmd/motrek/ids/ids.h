#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "cmd/motrek/idmap.h"

namespace motrek {

// The correspondence of old and new identifiers of one old table.
struct Ids {
  IdMap Ids;            // old identifier, as read, to the new one
  int64_t StartID = 0;  // first new identifier of the first copy of the table; 0 before
  int64_t EndID = 0;    // last new identifier of that copy; 0 before
};

// Old table name to its correspondence: the eight old tables, each empty at start. Filled by
// the first copy of each old table, or from "codes.json" when only attachments move.
extern std::map<std::string, Ids> IdsByTable;

// Target table name to the first identifier added to it during the run.
extern std::map<std::string, int64_t> FirstNewID;

// Brings IdsByTable and FirstNewID back to their state at program start.
void ResetIds();

// The new identifier of `old_id` of the old table `table`; 0 when there is none.
int64_t NewID(const std::string& table, const std::string& old_id);

// One row as IdReplace reads it: its identifier and the text of its link column.
struct IdVal {
  int64_t ID = 0;
  std::string Val;
};

// Which rows IdReplace rewrites. With neither Range nor Since every row of the table.
struct IdReplaceOpts {
  bool TwoWay = false;  // also point the linked row back at this one
  std::string Range{};  // old table: the rows from its StartID to its EndID
  std::string Since{};  // target table: the rows from its FirstNewID upward
};

// Rewrites the link column `field` of the target table `table` from old identifiers to new
// ones by the correspondence `ids`; values without correspondence stay. A Since table that
// received no row in this run is left untouched. Each statement belongs to the open
// StageBatch, or commits on its own without one; throws
// sys::Failure with the database's text, or "неизвестный ids %s" for an unknown Range.
void IdReplace(const Ids& ids, const std::string& table, const std::string& field,
               const IdReplaceOpts& opts = {});

// The twelve rewrites of the links that the table copies wrote with old identifiers.
void ReplaceLinks();

// Writes IdsByTable to `path` as JSON ("codes.json"), creating or truncating it with bits
// 0755. Throws sys::Failure with the system's text.
void WriteCodes(const std::string& path);

// The JSON text WriteCodes writes.
std::string EncodeCodes();

// Reads a file written by WriteCodes into IdsByTable: each table it lists replaces that
// entry; the others keep theirs. Throws sys::Failure with the system's text when the file
// cannot be read, and as ParseCodes does.
void ReadCodes(const std::string& path);

// Decodes `text`, the content of the file at `path` (named in messages only), into
// IdsByTable as ReadCodes does. The layout is the one WriteCodes writes, read strictly:
// objects where objects belong, only the eight old tables and their "Ids", "StartID" and
// "EndID", old identifiers that are decimal numbers, new ones that are integers within 64
// bits, no name twice. Anything else throws sys::Failure naming the file, the table and
// the key, and leaves IdsByTable as it was.
void ParseCodes(std::string_view text, const std::string& path);

// ParseCodes without its streaming reader of sound files: every file through the strict
// reader that words the errors. For tests that hold the two readers to the same results.
void ParseCodesStrictly(std::string_view text, const std::string& path);

}  // namespace motrek
