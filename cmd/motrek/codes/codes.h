#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cmd/motrek/ids/ids.h"

namespace motrek {

// Writes the correspondence `ids` to `path` as JSON ("codes.json"), creating or truncating
// it with bits 0666 less the umask. Throws sys::Failure with the system's text. `written`,
// when given, learns now and then how many identifiers are written so far.
void WriteCodes(const Identifiers& ids, const std::string& path,
                std::function<void(int64_t)> written = {});

// The identifiers WriteCodes writes for `ids`.
int64_t CodesCount(const Identifiers& ids);

// The JSON text WriteCodes writes.
std::string EncodeCodes(const Identifiers& ids);

// Reads a file written by WriteCodes into `into`: each table it lists replaces that entry;
// the others keep theirs. Throws sys::Failure with the system's text when the file cannot
// be read, and as ParseCodes does.
void ReadCodes(const std::string& path, Identifiers& into);

// Decodes `text`, the content of the file at `path` (named in messages only), into `into`
// as ReadCodes does. The layout is the one WriteCodes writes, read strictly: objects where
// objects belong, only the eight old tables and their "Ids", "StartID" and "EndID", old
// identifiers of any text (as WriteCodes escapes them), new ones that are integers within 64
// bits, no name twice. Anything else throws sys::Failure naming the file, the table and the key,
// and leaves `into` as it was.
void ParseCodes(std::string_view text, const std::string& path, Identifiers& into);

// ParseCodes without its streaming reader of sound files: every file through the strict
// reader that words the errors. For tests that hold the two readers to the same results.
void ParseCodesStrictly(std::string_view text, const std::string& path, Identifiers& into);

}  // namespace motrek
