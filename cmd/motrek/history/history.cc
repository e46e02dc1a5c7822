#include "cmd/motrek/history/history.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "pkg/file/durable.h"
#include "pkg/file/path.h"
#include "pkg/storage/file.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"
#include "pkg/sys/sha256.h"

namespace motrek {
namespace {

using Json = nlohmann::ordered_json;

std::string localNow() {
  std::time_t now = std::time(nullptr);
  std::tm local = sys::LocalTime(now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return stamp;
}

// A file's name in the storage as a transfer notes it: a stored file's id, or a unit's
// number with ".unit". Anything else in a record is damage and never names a file to cut.
bool isStorageName(const std::string& name) {
  std::string digits =
      name.size() > 5 && name.ends_with(".unit") ? name.substr(0, name.size() - 5) : name;
  if (digits.empty() || digits.size() > 18 || digits[0] == '0') return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Json encodeUndo(const StorageUndo& undo) {
  if (undo.Empty()) return nullptr;
  return {{"mark_id", undo.mark_id},
          {"mark_key", undo.mark_key},
          {"units", undo.units},
          {"files", undo.files}};
}

StorageUndo decodeUndo(const nlohmann::json& json) {
  StorageUndo undo;
  if (json.is_null()) return undo;
  undo.mark_id = json.at("mark_id").get<int64_t>();
  undo.mark_key = json.at("mark_key").get<std::string>();
  undo.units = json.at("units").get<std::vector<int64_t>>();
  undo.files = json.at("files").get<std::map<std::string, int64_t>>();
  for (const auto& [name, length] : undo.files) {
    if (!isStorageName(name) || length < -1) sys::Fail("неверный файл хранилища: %s", name);
  }
  return undo;
}

}  // namespace

SourceId IdentifySource(const std::string& path) {
  sys::File file(path, sys::File::Mode::kRead);
  sys::Sha256 hash;
  SourceId id{.path = path};
  std::string buf(1 << 20, '\0');
  while (size_t n = file.Read(buf.data(), buf.size())) {
    hash.Update(std::string_view(buf.data(), n));
    id.size += static_cast<int64_t>(n);
  }
  id.sha256 = hash.Hex();
  return id;
}

bool ImportEntry::Has(const std::string& stage) const {
  return std::find(stages.begin(), stages.end(), stage) != stages.end();
}

std::string EncodeHistory(const ImportHistory& history) {
  Json imports = Json::array();
  for (const ImportEntry& e : history.imports) {
    imports.push_back(
        {{"source",
          {{"path", e.source.path}, {"size", e.source.size}, {"sha256", e.source.sha256}}},
         {"kind", e.kind},
         {"started", e.started},
         {"ended", e.ended},
         {"outcome", e.outcome},
         {"stages", e.stages},
         {"storage_undo", encodeUndo(e.undo)}});
  }
  return Json{{"imports", imports}}.dump(2) + "\n";
}

ImportHistory DecodeHistory(const std::string& text) {
  ImportHistory history;
  try {
    nlohmann::json json = nlohmann::json::parse(text);
    for (const nlohmann::json& e : json.at("imports")) {
      ImportEntry entry;
      const nlohmann::json& source = e.at("source");
      entry.source.path = source.at("path").get<std::string>();
      entry.source.size = source.at("size").get<int64_t>();
      entry.source.sha256 = source.at("sha256").get<std::string>();
      entry.kind = e.at("kind").get<std::string>();
      entry.started = e.at("started").get<std::string>();
      entry.ended = e.value("ended", "");
      entry.outcome = e.value("outcome", "");
      entry.stages = e.value("stages", std::vector<std::string>{});
      // Lists of stored attachments that earlier versions kept are passed over: what the
      // target holds is looked at instead.
      if (e.contains("storage_undo")) entry.undo = decodeUndo(e.at("storage_undo"));
      history.imports.push_back(std::move(entry));
    }
  } catch (const nlohmann::json::exception& e) {
    sys::Fail("%s", e.what());
  }
  return history;
}

ImportHistory ReadHistory(const std::string& path) {
  if (!file::Exists(path)) return {};
  std::string text = storage::ReadWholeFile(path);
  try {
    return DecodeHistory(text);
  } catch (const sys::Failure& e) {
    sys::Fail("запись об импортах %s повреждена: %v", path, e.what());
  }
}

void WriteHistory(const std::string& path, const ImportHistory& history) {
  file::DurableFile out(path, file::Umasked(0666) & ~mode_t{0111});
  out.Write(EncodeHistory(history));
  out.Commit();
}

const ImportEntry* EarlierImport(const ImportHistory& history, const std::string& sha256) {
  for (auto it = history.imports.rbegin(); it != history.imports.rend(); ++it) {
    if (it->kind == "full" && it->source.sha256 == sha256) return &*it;
  }
  return nullptr;
}

std::string OutcomeText(const ImportEntry& entry) {
  if (entry.outcome == "done") return "завершён " + entry.ended;
  if (entry.outcome == "failed") return "закончился ошибкой " + entry.ended;
  if (entry.outcome == "interrupted") return "прерван " + entry.ended;
  return "не закончен: процесс был остановлен";
}

ImportRecord::ImportRecord(std::string path, SourceId source)
    : path_(std::move(path)), source_(std::move(source)), history_(ReadHistory(path_)) {}

const ImportEntry* ImportRecord::current() const {
  return current_ ? &history_.imports[*current_] : nullptr;
}

void ImportRecord::Begin(const std::string& kind) {
  if (kind != "full") {
    for (size_t i = history_.imports.size(); i-- > 0;) {
      if (history_.imports[i].source.sha256 == source_.sha256) {
        current_ = i;
        break;
      }
    }
  }
  if (!current_) {
    history_.imports.push_back({.source = source_, .kind = kind, .started = localNow()});
    current_ = history_.imports.size() - 1;
  }
  ImportEntry& e = history_.imports[*current_];
  e.ended.clear();
  e.outcome = "running";
  write();
}

void ImportRecord::StageDone(const std::string& stage) {
  if (!current_) return;
  ImportEntry& e = history_.imports[*current_];
  if (!e.Has(stage)) e.stages.push_back(stage);
  write();
}

void ImportRecord::End(const std::string& outcome) {
  if (!current_) return;
  ImportEntry& e = history_.imports[*current_];
  e.ended = localNow();
  e.outcome = outcome;
  write();
}

void ImportRecord::NoteStorage(const StorageUndo& undo) {
  if (!current_) return;
  history_.imports[*current_].undo = undo;
  write();
}

const StorageUndo* ImportRecord::Undo() const {
  if (!current_ || history_.imports[*current_].undo.Empty()) return nullptr;
  return &history_.imports[*current_].undo;
}

void ImportRecord::ClearUndo() {
  if (!current_ || history_.imports[*current_].undo.Empty()) return;
  history_.imports[*current_].undo = {};
  write();
}

void ImportRecord::write() { WriteHistory(path_, history_); }

}  // namespace motrek
