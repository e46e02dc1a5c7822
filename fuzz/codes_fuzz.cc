// "codes.json" as a run with -i reads it: any text either fills the identifier maps or is
// refused with a message naming the file, leaving the maps as they were; the streaming
// reader of sound files and the strict reader agree on both; what it filled is written and
// read back unchanged.

#include <cstdint>
#include <map>
#include <string>

#include "cmd/motrek/codes/codes.h"
#include "fuzz/fuzz.h"
#include "pkg/sys/error.h"

namespace {

const std::string kPath = "/old/codes.json";

bool same(const std::map<std::string, motrek::Ids>& a,
          const std::map<std::string, motrek::Ids>& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || i->second.Ids != j->second.Ids ||
        i->second.StartID != j->second.StartID || i->second.EndID != j->second.EndID) {
      return false;
    }
  }
  return true;
}

// What a reader makes of `text` from the state `before`: the maps, or the message.
struct Outcome {
  std::map<std::string, motrek::Ids> ids;
  std::string message;
};

Outcome parsed(void (*parse)(std::string_view, const std::string&, motrek::Identifiers&),
               std::string_view text, const std::map<std::string, motrek::Ids>& before) {
  motrek::Identifiers ids;
  ids.IdsByTable = before;
  try {
    parse(text, kPath, ids);
  } catch (const sys::Failure& e) {
    return {ids.IdsByTable, e.what()};
  }
  return {ids.IdsByTable, ""};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A map filled before, so that a refused file can be seen to leave it alone.
  motrek::Identifiers start;
  start.IdsByTable["cars"] = {.Ids = {{"1", 101}}, .StartID = 101, .EndID = 101};
  const std::map<std::string, motrek::Ids> before = start.IdsByTable;
  // The streaming reader of sound files takes exactly what the strict reader takes.
  Outcome strict = parsed(motrek::ParseCodesStrictly, fuzz::Text(data, size), before);
  Outcome quick = parsed(motrek::ParseCodes, fuzz::Text(data, size), before);
  fuzz::Check(quick.message == strict.message, "both readers give the same message");
  fuzz::Check(same(quick.ids, strict.ids), "both readers read the same");
  if (!quick.message.empty()) {
    fuzz::Check(quick.message.starts_with("файл " + kPath), "the message names the file");
    fuzz::Check(same(quick.ids, before), "a refused file changes nothing");
    return 0;
  }
  fuzz::Check(quick.ids.size() == before.size(), "only the old tables are read");

  motrek::Identifiers read;
  read.IdsByTable = quick.ids;
  std::string text = motrek::EncodeCodes(read);
  motrek::Identifiers again;
  try {
    motrek::ParseCodes(text, kPath, again);
  } catch (const sys::Failure& e) {
    std::fprintf(stderr, "%s\n", e.what());
    fuzz::Check(false, "written codes read back");
  }
  fuzz::Check(same(again.IdsByTable, read.IdsByTable), "written codes read back alike");
  return 0;
}
