// "codes.json" as a run with -i reads it: any text either fills the identifier maps or fails
// with a message; what it filled is written and read back unchanged.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "cmd/motrek/ids.h"
#include "fuzz/fuzz.h"
#include "pkg/storage/file.h"
#include "pkg/sys/error.h"

namespace {

// The reader takes a file; one file in the temporary directory serves every input.
class CodesFile {
 public:
  CodesFile()
      : path_((std::filesystem::temp_directory_path() /
               ("motrek-fuzz-codes-" + std::to_string(getpid()) + ".json"))
                  .string()) {}
  ~CodesFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void parseCodes(std::string_view text) {
  static CodesFile file;
  storage::WriteWholeFile(file.path(), text);
  motrek::ReadCodes(file.path());
}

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  motrek::ResetIds();
  try {
    parseCodes(fuzz::Text(data, size));
  } catch (const sys::Failure&) {
    return 0;
  }
  std::map<std::string, motrek::Ids> read = motrek::IdsByTable;
  std::string text = motrek::EncodeCodes();
  motrek::ResetIds();
  try {
    parseCodes(text);
  } catch (const sys::Failure& e) {
    std::fprintf(stderr, "%s\n", e.what());
    fuzz::Check(false, "written codes read back");
  }
  fuzz::Check(same(motrek::IdsByTable, read), "written codes read back alike");
  return 0;
}
