/*
 * Keeps a JSON record of the imports made from old databases: the source by its SHA-256, the
 * stages finished and the old ids stored. ImportRecord holds the history in memory and rewrites
 * the file as a run goes on; until Begin picks the current entry, its other methods change
 * nothing. Ids collect in open_, become pending with a storage mark and key just before a commit,
 * and move to stored once that commit is known to have happened. After a run that was cut off,
 * Settle decides the pending ids by comparing the key with the storage.
 */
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

// Local time without a zone, in a fixed layout that fits the buffer with room to spare.
std::string localNow() {
  std::time_t now = std::time(nullptr);
  std::tm local = sys::LocalTime(now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return stamp;
}

// A decimal number as the old tables write their ids: digits, no sign, no leading zero.
bool isNumber(const std::string& id) {
  // Eighteen digits always fit in int64_t, so the std::stoll calls on accepted ids cannot
  // overflow. "0" passes but "007" does not: it would come back from a range as "7".
  if (id.empty() || id.size() > 18 || (id[0] == '0' && id.size() > 1)) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A set of ids as written in the record. The transfer goes through each table in id order,
// so numeric ids come in runs, kept as "first-last" ranges: "1-250,252-900". Ids of any
// other form are listed one by one.
Json encodeIds(const std::set<std::string>& ids) {
  std::vector<int64_t> numbers;
  for (const std::string& id : ids) {
    // One id of another form turns the whole set into a JSON array of strings, and decodeIds tells
    // the two forms apart by the JSON type.
    if (!isNumber(id)) return ids;
    numbers.push_back(std::stoll(id));
  }
  // The set is ordered as text, with "10" before "9", so the numbers need sorting before runs can
  // be found.
  std::sort(numbers.begin(), numbers.end());
  std::string out;
  // From i, j moves on while the next number is one greater. The ids 1, 2, 3, 7, 9, 10 give
  // "1-3,7,9-10"; an empty set gives an empty string, which decodes to an empty set.
  for (size_t i = 0; i < numbers.size();) {
    size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(numbers[i]);
    if (j > i) out += "-" + std::to_string(numbers[j]);
    i = j + 1;
  }
  return out;
}

std::set<std::string> decodeIds(const nlohmann::json& json) {
  if (!json.is_string()) return json.get<std::set<std::string>>();
  std::set<std::string> ids;
  std::string text = json.get<std::string>();
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    std::string range =
        text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? text.size() : comma + 1;
    size_t dash = range.find('-');
    std::string first = range.substr(0, dash);
    // A single number is treated as a range from itself to itself. In "1-2-3" the split is at the
    // first dash, and the rest, "2-3", is rejected as not a number.
    std::string last = dash == std::string::npos ? first : range.substr(dash + 1);
    // The digit checks come first because the conversions after them rely on them. The limit on
    // the span keeps a damaged range from being expanded into an enormous set.
    if (!isNumber(first) || !isNumber(last) || std::stoll(last) < std::stoll(first) ||
        std::stoll(last) - std::stoll(first) > 100'000'000) {
      sys::Fail("неверный список id: %s", range);
    }
    for (int64_t id = std::stoll(first), end = std::stoll(last); id <= end; ++id) {
      ids.insert(std::to_string(id));
    }
  }
  return ids;
}

}  // namespace

// Reads the file in 1 MiB pieces, so its length does not decide the memory used. The size is
// summed from the bytes hashed, so both describe the same content.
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
    Json stored = Json::object();
    for (const auto& [table, ids] : e.stored) stored[table] = encodeIds(ids);
    Json pending = Json::object();
    for (const auto& [table, ids] : e.pending) pending[table] = encodeIds(ids);
    imports.push_back(
        {{"source",
          {{"path", e.source.path}, {"size", e.source.size}, {"sha256", e.source.sha256}}},
         {"kind", e.kind},
         {"started", e.started},
         {"ended", e.ended},
         {"outcome", e.outcome},
         {"stages", e.stages},
         {"stored", stored},
         {"pending", pending},
         {"pending_mark", e.pending_mark},
         {"pending_key", e.pending_key}});
  }
  return Json{{"imports", imports}}.dump(2) + "\n";
}

ImportHistory DecodeHistory(const std::string& text) {
  ImportHistory history;
  // Fields read with at() must be present; those read with value() or guarded by contains() may be
  // missing and get an empty or zero default.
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
      if (e.contains("stored")) {
        for (const auto& [table, ids] : e.at("stored").items()) {
          entry.stored[table] = decodeIds(ids);
        }
      }
      if (e.contains("pending")) {
        for (const auto& [table, ids] : e.at("pending").items()) {
          entry.pending[table] = decodeIds(ids);
        }
      }
      entry.pending_mark = e.value("pending_mark", int64_t{0});
      entry.pending_key = e.value("pending_key", "");
      history.imports.push_back(std::move(entry));
    }
  } catch (const nlohmann::json::exception& e) {
    // Turned into the program's own failure type, so that ReadHistory can add the path to it with
    // one catch, as it does for a bad id list.
    sys::Fail("%s", e.what());
  }
  return history;
}

ImportHistory ReadHistory(const std::string& path) {
  // A missing file means no imports yet. A file that exists but cannot be decoded is an error, not
  // an empty history, which would lose the record at the next write.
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

// Searches from the newest entry back and ignores the outcome, so a failed or unfinished full
// import is found too. The pointer leads into the history passed in and is null when nothing
// matches.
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
  // Reached with "running", which Begin writes and End replaces, so it marks a run that never got
  // to End. A missing outcome reads the same.
  return "не закончен: процесс был остановлен";
}

// The history is read through the member path_, because the parameter has been moved from by then;
// path_ must therefore stay declared before history_.
ImportRecord::ImportRecord(std::string path, SourceId source)
    : path_(std::move(path)), source_(std::move(source)), history_(ReadHistory(path_)) {}

// The current entry is kept as an index because adding to the vector may move its elements. A
// pointer returned here has the same limit.
const ImportEntry* ImportRecord::current() const {
  return current_ ? &history_.imports[*current_] : nullptr;
}

// A run of another kind than "full" joins the newest entry with the same source hash, keeping its
// kind, start time, stages and stored ids. Without such an entry, or for a full import, a new one
// is added.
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
  // Written to disk before any work is done, so a process killed later leaves this outcome behind.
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
  // A finished run means its last commit went through, so the pending ids are stored. After
  // another outcome they stay pending, with their mark and key, for Settle to decide.
  if (outcome == "done") {
    for (auto& [table, ids] : e.pending) e.stored[table].merge(ids);
    e.pending.clear();
  }
  write();
}

// Collects in memory; the ids reach the file at the next BeforeCommit.
void ImportRecord::Stored(const std::string& table, const std::string& id) {
  if (current_) open_[table].insert(id);
}

// Must run before the storage commits, so that the file names the ids even if the process stops
// right after the commit. With ids 1 and 2 in the first transaction and 3 in the second, the
// second call leaves 1 and 2 stored and 3 pending.
void ImportRecord::BeforeCommit(int64_t storage_mark, const std::string& storage_key) {
  if (!current_) return;
  ImportEntry& e = history_.imports[*current_];
  if (open_.empty() && e.pending.empty()) return;
  // The transaction before this one committed, or the run would have ended with it.
  for (auto& [table, ids] : e.pending) e.stored[table].merge(ids);
  e.pending = std::move(open_);
  // A moved-from map has no guaranteed content, so it is emptied explicitly for the next
  // transaction.
  open_.clear();
  e.pending_mark = storage_mark;
  e.pending_key = storage_key;
  write();
}

// Belongs after Begin and before the first BeforeCommit, which would take leftover pending ids as
// committed. A matching key at the recorded mark shows that the transaction reached the storage;
// otherwise its ids are dropped and do not count as stored.
void ImportRecord::Settle(const std::function<std::string(int64_t)>& storage_key) {
  if (!current_) return;
  ImportEntry& e = history_.imports[*current_];
  if (e.pending.empty()) return;
  if (!e.pending_key.empty() && storage_key(e.pending_mark) == e.pending_key) {
    for (auto& [table, ids] : e.pending) e.stored[table].merge(ids);
  }
  e.pending.clear();
  e.pending_key.clear();
  write();
}

// Null before Begin. The map is the live one of the current entry, so it grows as later
// transactions are confirmed, and it includes ids from a cut-off run once Settle has accepted
// them.
const std::map<std::string, std::set<std::string>>* ImportRecord::StoredBefore() const {
  return current_ ? &history_.imports[*current_].stored : nullptr;
}

void ImportRecord::write() { WriteHistory(path_, history_); }

}  // namespace motrek
