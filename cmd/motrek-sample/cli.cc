/*
 * Turns the command line into one call of MakeTarget or MakeOld and one summary line on `out`.
 * SampleMain wraps run, which picks the command and, for "old", has oldOptions read the remaining
 * arguments. Problems with the arguments travel up as UsageError and end with the usage text and
 * exit code 2, while a std::exception from a generator ends with code 1. The arguments are checked
 * before a generator starts, so a usage error leaves no file behind.
 */
#include "cmd/motrek-sample/cli.h"

#include <charconv>
#include <exception>

#include "cmd/motrek-sample/old.h"
#include "cmd/motrek-sample/target.h"

namespace sample {
namespace {

constexpr char kUsage[] =
    "usage: motrek-sample target DIR\n"
    "       motrek-sample old PATH [--vehicles N] [--photos N] [--large-photos N]\n"
    "\n"
    "target DIR  makes DIR/user/app.db, a stand-in of an installed application database\n"
    "            with its own tables and every fleet table, and the storage DIR/user/storage\n"
    "old PATH    makes an old fleet database at PATH: N vehicles (default 20) and the\n"
    "            other tables in proportion; with --photos N (default 0: none) also the\n"
    "            photo database beside it (every \".db\" of PATH replaced by \".photo\")\n"
    "            with about N attachments, never fewer than its 20 special rows; with\n"
    "            --large-photos N (default 0) N more of a camera's size, 4000x3000 pixels\n"
    "            and about 5 MB each (the photo database is then made even without\n"
    "            --photos)\n"
    "Missing directories above DIR and PATH are made.\n";

// These bounds are inclusive. The usage text does not quote them; the message that number() throws
// does.
constexpr int kMaxVehicles = 1000000;
constexpr int kMaxPhotos = 1000000;
constexpr int kMaxLargePhotos = 10000;

// Not derived from std::exception, so SampleMain can tell it from a failed generator and add the
// usage text.
struct UsageError {
  std::string text;
};

int number(const std::string& option, const std::string& text, int max) {
  int value = 0;
  // from_chars skips no blanks, takes no plus sign and stops at the first character that does not
  // fit, hence the test of `end`: "12x" stops at the x and is refused. Empty text and values too
  // big for int are reported in `ec`.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max) {
    throw UsageError{option + " wants a whole number from 0 to " + std::to_string(max) +
                     ", not \"" + text + "\""};
  }
  return value;
}

OldOptions oldOptions(const std::vector<std::string>& args) {
  OldOptions options;
  // args[0] is the command and args[1] the path. An option given twice keeps its last value.
  for (size_t i = 2; i < args.size(); ++i) {
    std::string option = args[i], value;
    if (size_t eq = option.find('='); eq != std::string::npos) {
      // "--photos=5" splits into "--photos" and "5"; the value is taken first because resize then
      // cuts it off.
      value = option.substr(eq + 1);
      option.resize(eq);
    } else if (option == "--vehicles" || option == "--photos" || option == "--large-photos") {
      if (++i == args.size()) throw UsageError{option + " needs a value"};
      value = args[i];
    }
    if (option == "--vehicles") {
      options.vehicles = number(option, value, kMaxVehicles);
    } else if (option == "--photos") {
      options.photos = number(option, value, kMaxPhotos);
    } else if (option == "--large-photos") {
      options.large_photos = number(option, value, kMaxLargePhotos);
    } else {
      // args[i] is still the argument as typed, since only the known options move i on.
      throw UsageError{"unknown argument \"" + args[i] + "\""};
    }
  }
  return options;
}

std::string listCounts(const std::vector<TableCount>& counts) {
  std::string out;
  for (const TableCount& c : counts) {
    if (!out.empty()) out += ", ";
    out += c.table + " " + std::to_string(c.rows);
  }
  return out;
}

int run(const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty()) throw UsageError{"no command given"};
  const std::string& command = args[0];
  if (command != "target" && command != "old") {
    throw UsageError{"unknown command \"" + command + "\""};
  }
  if (args.size() < 2 || args[1].empty()) throw UsageError{command + " needs a path"};
  if (command == "target") {
    if (args.size() > 2) throw UsageError{"unknown argument \"" + args[2] + "\""};
    TargetSummary s = MakeTarget(args[1]);
    out << "target " << s.db_path << ": " << s.app_tables << " application tables, "
        << s.fleet_tables << " fleet tables, version " << s.version << "; storage " << s.storage_dir
        << "\n";
    return 0;
  }
  OldSummary s = MakeOld(args[1], oldOptions(args));
  out << "old " << s.path << ": " << listCounts(s.tables);
  if (!s.photo_path.empty())
    out << "; photos " << s.photo_path << ": " << listCounts(s.photo_tables);
  out << "\n";
  return 0;
}

}  // namespace

int SampleMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    return run(args, out);
  } catch (const UsageError& e) {
    err << "motrek-sample: " << e.text << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    err << "motrek-sample: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace sample
