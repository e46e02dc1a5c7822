#include "cmd/motrek/cli.h"

#include <string_view>

namespace motrek {
namespace {

enum class Kind { kText, kSwitch };

struct OptionDef {
  const char* name;
  Kind kind;
  const char* help;
};

// In alphabetical order, which is also the order of the usage text.
// clang-format off
constexpr OptionDef kOptions[] = {
    {"b",  Kind::kSwitch, "Создавать/восстанавливать копию Колеона"},
    {"check", Kind::kSwitch, "Проверить импорт, ничего не записывая"},
    {"db", Kind::kText,   "Полный путь к файлу базы данных SQLite v4.X.X"},
    {"i",  Kind::kSwitch, "Импорт только фотографий и документов"},
    {"ni", Kind::kSwitch, "Импорт без фотографий и документов"},
    {"o",  Kind::kText,   "Директория программы Колеон"},
    {"verify", Kind::kSwitch, "Сверить перенесённое со старой БД, ничего не меняя"},
};
// clang-format on

const OptionDef* findOption(std::string_view name) {
  for (const OptionDef& def : kOptions) {
    if (name == def.name) return &def;
  }
  return nullptr;
}

// After the usage lines of "-h": an administrator who has only the tool learns from it what
// the tool does, the order of a migration and what the exit code says.
constexpr char kHelpAfterUsage[] =
    "\n"
    "Переносит записи, фотографии и документы программы \"Тракстан\" в базу данных\n"
    "и хранилище файлов программы \"Колеон\".\n"
    "\n"
    "Порядок работы (-o можно не указывать, если motrek лежит в директории \"Колеон\"):\n"
    "  1. Проверка, которая ничего не записывает:\n"
    "       motrek -db СТАРАЯ_БАЗА.db -o ДИРЕКТОРИЯ_КОЛЕОНА -check\n"
    "  2. Закройте \"Колеон\" и запустите импорт с резервной копией app.db (backup.db);\n"
    "     каждый следующий запуск с -b начинает импорт заново с этой копии:\n"
    "       motrek -db СТАРАЯ_БАЗА.db -o ДИРЕКТОРИЯ_КОЛЕОНА -b\n"
    "  3. Откройте отчёт motrek-report.html рядом со старой базой: итог, сверка\n"
    "     и что делать дальше.\n"
    "  4. Сверка перенесённого со старой базой, которая ничего не меняет (пока есть\n"
    "     backup.db, она проверяет и то, что было в app.db до импорта):\n"
    "       motrek -db СТАРАЯ_БАЗА.db -o ДИРЕКТОРИЯ_КОЛЕОНА -verify\n"
    "\n"
    "Коды выхода:\n"
    "  0  импорт завершён; с -check: проблем нет, импорт завершится; с -verify:\n"
    "     расхождений нет;\n"
    "  1  ошибка, что и где сказано в последней строке motrek.log; с -check: импорт\n"
    "     остановится с ошибкой или проверен не весь; с -verify: есть расхождения;\n"
    "  2  неверная командная строка.\n";

ParseResult stopWith(const std::string& program, const std::string& message, int code) {
  ParseResult result;
  result.stop = true;
  result.exit_code = code;
  result.err = message.empty() ? Usage(program) : message + "\n" + Usage(program);
  return result;
}

// Accepts the spellings of a switch value that this style of parser has always taken.
bool parseSwitch(std::string_view text, bool* value) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) {
      *value = true;
      return true;
    }
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) {
      *value = false;
      return true;
    }
  }
  return false;
}

void setOption(Options& options, std::string_view name, const std::string& value, bool on) {
  if (name == "db") options.db = value;
  if (name == "o") options.o = value;
  if (name == "b") options.b = on;
  if (name == "i") options.i = on;
  if (name == "ni") options.ni = on;
  if (name == "check") options.check = on;
  if (name == "verify") options.verify = on;
}

}  // namespace

std::string Usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const OptionDef& def : kOptions) {
    out += "  -";
    out += def.name;
    if (def.kind == Kind::kText) out += " string";
    // A one-letter switch keeps its help on the same line; everything else below it.
    bool one_line = def.kind == Kind::kSwitch && std::string_view(def.name).size() == 1;
    out += one_line ? "\t" : "\n    \t";
    out += def.help;
    out += "\n";
  }
  return out;
}

std::string Help(const std::string& program) { return Usage(program) + kHelpAfterUsage; }

std::string VersionLine() { return "motrek " MOTREK_VERSION "\n"; }

ParseResult ParseArgs(const std::string& program, const std::vector<std::string>& args) {
  ParseResult result;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& arg = args[k];
    // The tool takes no arguments besides its options. Whatever is left is a slip: a path
    // with a blank left unquoted, or "." typed before "-b". Ignoring it would drop the
    // options after it without a word, so the run stops before anything is written.
    if (arg == "--") ++k;  // "--" ends the options
    if (arg == "--" || arg.size() < 2 || arg[0] != '-') {
      if (k == args.size()) break;
      return stopWith(program, "лишний аргумент: \"" + args[k] + "\"", 2);
    }
    size_t dashes = arg[1] == '-' ? 2 : 1;
    std::string body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return stopWith(program, "bad flag syntax: " + arg, 2);
    }
    size_t eq = body.find('=');
    std::string name = body.substr(0, eq);
    bool has_value = eq != std::string::npos;
    std::string value = has_value ? body.substr(eq + 1) : "";
    const OptionDef* def = findOption(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        result.stop = true;
        result.err = Help(program);
        return result;
      }
      if (name == "version") {
        result.stop = true;
        result.out = VersionLine();
        return result;
      }
      return stopWith(program, "flag provided but not defined: -" + name, 2);
    }
    if (def->kind == Kind::kSwitch) {
      bool on = true;
      if (has_value && !parseSwitch(value, &on)) {
        return stopWith(
            program, "invalid boolean value \"" + value + "\" for -" + name + ": parse error", 2);
      }
      setOption(result.options, name, "", on);
      continue;
    }
    if (!has_value) {
      if (k + 1 == args.size()) return stopWith(program, "flag needs an argument: -" + name, 2);
      value = args[++k];
    }
    setOption(result.options, name, value, false);
  }
  return result;
}

}  // namespace motrek
