#include "cmd/motrek-sample/old.h"

#include <filesystem>
#include <system_error>

#include "cmd/motrek-sample/cleanup.h"
#include "cmd/motrek-sample/files.h"
#include "cmd/motrek-sample/photos.h"
#include "cmd/motrek-sample/rng.h"
#include "cmd/motrek-sample/writer.h"
#include "pkg/db/sqlite.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace sample {
namespace {

// The only seed given to the Rng of this generator. Changing it changes the drawn values but not
// the row counts of the fleet tables, which follow from the vehicle count alone.
constexpr uint64_t kSeed = 20240517;
constexpr int kJournalMonths = 36;  // one entry a month, 2021 to 2023
constexpr int kFirstJournalYear = 2021;

// Widens but never cuts: pad(7, 3) gives "007" and pad(1234, 3) stays "1234". Expects numbers from
// 0 up.
std::string pad(int64_t n, size_t width) {
  std::string digits = std::to_string(n);
  return digits.size() >= width ? digits : std::string(width - digits.size(), '0') + digits;
}

// The fixed widths make text order equal date order. Nothing is checked here, so a day or month
// out of range would be written as given.
std::string ymd(int64_t y, int64_t m, int64_t d) {
  return pad(y, 4) + "-" + pad(m, 2) + "-" + pad(d, 2);
}

// Days stop at 28, so every drawn date exists, in February too. The impossible dates in the data
// come from literals in the writers instead.
std::string randomDate(Rng& rng, int from_year, int to_year) {
  return ymd(rng.Between(from_year, to_year), rng.Between(1, 12), rng.Between(1, 28));
}

std::string str(int64_t n) { return std::to_string(n); }

// Old identifiers leave gaps where records were once deleted.
int64_t gapId(int64_t k) { return k + k / 10; }

// Reference names repeat across records, as users picked them from lists; some match the
// target's initial rows ("Бензин", "Дизель", "Грузовой", "Водитель"), some differ from
// another only in case or a trailing blank; nullptr stands for NULL.
// clang-format off
using Pool = std::vector<const char*>;
// A nullptr entry has to reach the table through MaybeText, which the writers use for each pool
// that has one. Adding nullptr to a pool drawn through Text, such as kInsurers or kRbmModels,
// needs that call changed as well. Listing an entry twice raises its share of the draws.
const Pool kModels = {"КАМАЗ 65115", "ГАЗ 3302", "ПАЗ 3205", "УАЗ 3909", "Лада Ларгус",
                      "МАЗ 5440", "Ford Transit", nullptr};
const Pool kTrailerModels = {"НЕФАЗ 8332", "СЗАП 9327", "Тонар 9523"};
const Pool kCarTypes = {"Грузовой", "Легковой", "Автобус", "Грузовой (самосвал)",
                        "Тягач седельный", nullptr};
const Pool kEngines = {"КАМАЗ 740.31", "ЗМЗ 406", "ЯМЗ 236", "ВАЗ 11189", "", nullptr};
// Category letters: Latin, Cyrillic look-alikes (В, С, Е, СЕ), lower case, licence classes
// that are no vehicle category (D1, CE) and letters that match nothing (Н, AI).
const Pool kCarCats = {"B", "C", "D", "В", "С", "СЕ", "E", "b", "CE", "D1", "Н", "", nullptr,
                       "B", "C"};
const Pool kRbmCats = {"B", "C", "D", "Е", "AI", "С", "", nullptr};
const Pool kEco = {"Евро 4", "Евро 5", "евро 3", "Евро-2", "", nullptr};
const Pool kColours = {"Белый", "Синий", "Красный", "Оранжевый", "белый", "Белый ", "Зелёный",
                       nullptr};
const Pool kProducers = {"ПАО «КАМАЗ»", "ООО «Автозавод»", "АО «Моторный завод»", nullptr};
const Pool kTowns = {"Москва", "Тверь", "Казань", "Нижний Новгород", "", nullptr};
const Pool kFuels = {"Дизель", "Бензин", "Дизель", "Газ", "", nullptr};
const Pool kGarages = {"Гараж №1", "Гараж №2", "Автоколонна 3", nullptr};
const Pool kBrigades = {"Бригада 1", "Бригада 2", "", nullptr};
const Pool kBranches = {"Центральный", "Северный филиал", "", nullptr};
const Pool kBodies = {"Бортовой", "Фургон", "Самосвал", nullptr};
const Pool kComments = {"В ремонте с марта", "Закреплён за колонной", "", nullptr,
                        "Пробег сверен 01.02.2023; «спец. окраска»",
                        "Первая строка\r\nВторая строка"};
const Pool kRbmModels = {"МТЗ-82.1", "Беларус 1221", "ЭО-2621", "Т-150К"};
const Pool kRbmTypes = {"Трактор", "Экскаватор", "Погрузчик", "Прицеп тракторный"};
const Pool kMovers = {"Колёсный", "Гусеничный", nullptr};
// The first organisation also insures: its policies link to the company the import made of it.
const Pool kCustomers = {"ООО «Транссервис»", "АО «Стройтех»", "ИП Петров А.В.",
                         "МУП «Горавтотранс»"};
// The third entry must stay spelt exactly like kCustomers[0], or the policies no longer name that
// organisation. The first entry is also the fixed company of case 3 in fillInsurance, so the order
// matters.
const Pool kInsurers = {"СК «Гарант»", "Страховой дом «Надёжность»", "ООО «Транссервис»", ""};
// Premiums in the spellings users typed: comma, point, thousands point, whole.
const Pool kPremiums = {"1500,5", "1500.25", "12000", "1.234,56", ""};
const Pool kLastNames = {"Иванов", "Петров", "Сидоров", "Кузнецов", "Смирнов", "Попов",
                         "Васильев", "Фёдоров"};
const Pool kFirstNames = {"Иван", "Пётр", "Сергей", "Алексей", "Николай", "Андрей"};
const Pool kPatronymics = {"Иванович", "Петрович", "Сергеевич", "", "Николаевич", nullptr};
// "Водитель" and "Механик" are initial positions of the target; the others are new, one only
// by its case; an empty or missing post makes no position row.
const Pool kPosts = {"Водитель", "Водитель", "Механик", "Тракторист/машинист", "Слесарь",
                     "водитель", "", nullptr};
const Pool kCountries = {"Россия", "Россия", "Беларусь", "", nullptr};
// Licence categories as the old bit set: mapped bits, tractor bits, bits without a
// counterpart (64, 128) and nothing.
const std::vector<int64_t> kLicenceBits = {2, 3, 6, 14, 262146, 524294, 64 + 2, 128, 4194816,
                                           33554432 + 1024, 0, 1048576 + 8};
const std::vector<int64_t> kFlags = {0, 1, 2, 3, 5, 8};
// The work of each journal kind code 1 to 10.
const Pool kJournalWork = {"", "Замена агрегата", "Замена аккумулятора", "Шиномонтаж",
                           "Запчасти", "Расходные материалы", "Прочее", "ТО-2", "Замена масла",
                           "Доукомплектация", "ДТП"};
const Pool kParts = {"6СТ-190", "Michelin X Multi", "Фильтр 740.1012040", "", nullptr};

// The columns the import reads, with the declared types of the old program: some dates are
// declared DATE or DATETIME and reach the import as points in time, others are plain TEXT.
constexpr char kCarsColumns[] =
    "id INTEGER PRIMARY KEY, vin TEXT, cat TEXT, regsig TEXT, mark TEXT, year INTEGER, "
    "engnum TEXT, chasnum TEXT, bodynum TEXT, power TEXT, massmax INTEGER, massempty INTEGER, "
    "passnum TEXT, passorg TEXT, cost INTEGER, regnum TEXT, ctype TEXT, engmark TEXT, "
    "value INTEGER, trailer INTEGER, idtractor INTEGER, idowner INTEGER, regsigold TEXT, "
    "eco TEXT, color TEXT, producer TEXT, passdate DATE, regdate DATE, licend TEXT, "
    "regend TEXT, indate DATE, outdate TEXT, odometerdate DATETIME, regplace TEXT, "
    "licnum TEXT, milnote TEXT, voltank INTEGER, bodyt TEXT, bodyl INTEGER, bodyh INTEGER, "
    "bodyw INTEGER, bodyep INTEGER, bodyv INTEGER, column TEXT, garnum TEXT, comment TEXT, "
    "odometer INTEGER, fuel TEXT, place TEXT, brigade TEXT, idcharge INTEGER, flags INTEGER, "
    "platnum TEXT, srcbranch TEXT";
constexpr char kRbmColumns[] =
    "id INTEGER PRIMARY KEY, mashnum TEXT, cat TEXT, regsig TEXT, markrbm TEXT, year INTEGER, "
    "engnum TEXT, axlenum TEXT, transnum TEXT, power TEXT, passnum TEXT, passorg TEXT, "
    "speedmax INTEGER, dimens TEXT, cost INTEGER, regnum TEXT, rbmtype TEXT, engmark TEXT, "
    "value INTEGER, color TEXT, producer TEXT, massconstr INTEGER, trailer INTEGER, "
    "idtractor INTEGER, idowner INTEGER, regsigold TEXT, passdate DATE, regdate DATE, "
    "regend TEXT, indate TEXT, outdate TEXT, regplace TEXT, milnote TEXT, voltank INTEGER, "
    "kindmov TEXT, column TEXT, garnum TEXT, invnum TEXT, comment TEXT, fuel TEXT, place TEXT, "
    "idcharge INTEGER, motorun INTEGER, motorundate DATE, flags INTEGER, srcbranch TEXT";
constexpr char kCustomerColumns[] =
    "id INTEGER PRIMARY KEY, name TEXT, phone TEXT, address TEXT, comment TEXT, okpo TEXT, "
    "inn TEXT, kpp TEXT, ogrn TEXT, organdate TEXT, organnum TEXT";
constexpr char kDriversColumns[] =
    "id INTEGER PRIMARY KEY, lastname TEXT, name TEXT, patname TEXT, borndate DATE, "
    "address TEXT, comment TEXT, snils TEXT, inn TEXT, milrank TEXT, pspnum TEXT, "
    "pspgive TEXT, pspaddress TEXT, pspdiv TEXT, pspdate TEXT, tahcardend TEXT, "
    "tahcardiend TEXT, indate DATE, outdate TEXT, citizen TEXT, phmobile TEXT, "
    "licencenum TEXT, licencegive TEXT, tblnum TEXT, carnote TEXT, drlong TEXT, "
    "tahcardnum TEXT, tahcardinum TEXT, ord TEXT, mission TEXT, licenceend DATE, "
    "licencedate TEXT, licencecountry TEXT, idorgan INTEGER, brigade TEXT, medexend TEXT, "
    "psihend TEXT, h20end TEXT, rbmlicenceend TEXT, rbmlicencedate TEXT, rbmlicencenum TEXT, "
    "rbmdrlong TEXT, rbmnote TEXT, class INTEGER, srcbranch TEXT, post TEXT";
constexpr char kCarDriversColumns[] =
    "id INTEGER PRIMARY KEY, iddriver INTEGER, idcar INTEGER, chdate DATE, enddate TEXT, "
    "comment TEXT, ord TEXT";
// Differs from kCarDriversColumns only in having idrbm for idcar. writeAssignments fills both
// tables, gets that one name as `owner` and uses the other names as they stand, so a renamed
// column must change in both lists.
constexpr char kCarDriversRbmColumns[] =
    "id INTEGER PRIMARY KEY, iddriver INTEGER, idrbm INTEGER, chdate DATE, enddate TEXT, "
    "comment TEXT, ord TEXT";
// The vehicle journal's cost is declared REAL, so whole and point-decimal amounts come back
// as real numbers while comma decimals stay text.
constexpr char kJournalColumns[] =
    "id INTEGER PRIMARY KEY, idcar INTEGER, idjkind INTEGER, name TEXT, model TEXT, "
    "odometer INTEGER, comment TEXT, procnum TEXT, chdate DATE, cost REAL, idorgan INTEGER";
// Here cost and chdate are TEXT, so SQLite's column affinity turns a whole cost of 500 into the
// text "500", where the vehicle journal's REAL column holds 500.0. writeJournal fills both tables
// and is passed the names that differ, idrbm and motorun.
constexpr char kJournalRbmColumns[] =
    "id INTEGER PRIMARY KEY, idrbm INTEGER, idjkind INTEGER, name TEXT, model TEXT, "
    "motorun INTEGER, comment TEXT, procnum TEXT, chdate TEXT, cost TEXT, idorgan INTEGER";
// clang-format on

// Insurance kinds by their column letter; the green card ("g") only in cars.
const std::vector<std::string> kCarInsurance = {"", "v", "d", "g"};
// groupColumns and fillInsurance must be given the same list for a table; a kind known only to
// fillInsurance would have no columns to go to.
const std::vector<std::string> kRbmInsurance = {"", "v", "d"};
// Shared by both vehicle tables. The empty kind gives gcnum and gcend, "i" gives gcinum and
// gciend.
const std::vector<std::string> kInspections = {"", "i", "c", "p"};

// The policy and inspection column groups of a vehicle table.
std::string groupColumns(const std::vector<std::string>& insurance) {
  std::string out;
  for (const std::string& kind : insurance) {
    // The separator comes in front of each name, so the result can be appended to a column list
    // that ends without a comma. For "v" the group is insvnum, insvend, insvprem, insvcompany and
    // insvdate.
    std::string p = ", ins" + kind;
    out += p + "num TEXT" + p + "end DATE" + p + "prem TEXT" + p + "company TEXT" + p + "date DATE";
  }
  for (const std::string& kind : kInspections)
    out += ", gc" + kind + "num TEXT, gc" + kind + "end DATE";
  return out;
}

// Fills the policy groups so that every combination occurs across vehicles and kinds: number
// and end, number only, end only, neither but premium and company, all NULL, and an end date
// not written year-month-day.
void fillInsurance(TableWriter& w, const std::vector<std::string>& kinds, int64_t k, Rng& rng) {
  for (size_t i = 0; i < kinds.size(); ++i) {
    std::string p = "ins" + kinds[i];
    // Drawn for every kind, including the cases that store no number. Moving it into the cases
    // would shift all later draws.
    std::string num = "ХХХ " + rng.Digits(10);
    // Adding the kind's index makes neighbouring kinds of one vehicle differ: for k = 1 the car
    // kinds "", "v", "d" and "g" get cases 1, 2, 3 and 4, and for k = 6 they get 0, 1, 2 and 3.
    switch ((k + static_cast<int64_t>(i)) % 6) {
      case 0:
        w.Text(p + "num", num);
        w.Text(p + "end", randomDate(rng, 2022, 2025));
        w.Text(p + "prem", rng.Pick(kPremiums));
        w.Text(p + "company", rng.Pick(kInsurers));
        w.Text(p + "date", randomDate(rng, 2020, 2021));
        break;
      case 1:
        w.Text(p + "num", num);
        w.Text(p + "prem", rng.Pick(kPremiums));
        break;
      case 2:
        // An empty text, not NULL as in case 4: both ways of having no number occur. Case 3 does
        // the same for the end date.
        w.Text(p + "num", "");
        w.Text(p + "end", randomDate(rng, 2022, 2025));
        w.Text(p + "company", rng.Pick(kInsurers));
        break;
      case 3:
        w.Text(p + "end", "");
        w.Text(p + "prem", "3000");
        w.Text(p + "company", kInsurers[0]);
        w.Text(p + "date", randomDate(rng, 2020, 2021));
        break;
      case 4:
        break;
      default:
        w.Text(p + "num", num);
        // The day-first date sits in a column declared DATE. It does not look like a number, so
        // SQLite stores the text unchanged. The premium has three decimals, a form that kPremiums
        // lacks.
        w.Text(p + "end", "31.12.2024");
        w.Text(p + "prem", "1500.123");
        break;
    }
  }
}

void fillInspection(TableWriter& w, int64_t k, Rng& rng) {
  for (size_t i = 0; i < kInspections.size(); ++i) {
    std::string p = "gc" + kInspections[i];
    std::string num = rng.Digits(2) + " " + rng.Digits(6);
    // There are four kinds and four cases, so each vehicle shows every case exactly once. For k =
    // 1 the kinds "", "i", "c" and "p" get number with empty end, end only, nothing, and number
    // with end.
    switch ((k + static_cast<int64_t>(i)) % 4) {
      case 0:
        w.Text(p + "num", num);
        w.Text(p + "end", randomDate(rng, 2023, 2025));
        break;
      case 1:
        w.Text(p + "num", num);
        w.Text(p + "end", "");
        break;
      case 2:
        w.Text(p + "end", randomDate(rng, 2023, 2025));
        break;
      default:
        break;
    }
  }
}

// Both groups of a vehicle, as groupColumns declares them.
void fillGroups(TableWriter& w, const std::vector<std::string>& insurance, int64_t k, Rng& rng) {
  fillInsurance(w, insurance, k, rng);
  fillInspection(w, k, rng);
}

// A VIN as users typed it: some with Cyrillic look-alike capitals (Х, Т, А, Р, В, К, Е, М).
std::string vin(int64_t k, Rng& rng) {
  // Each form comes to 17 characters, for example 8 fixed ones and 9 digits in the first. Count
  // characters and not bytes when changing one, as a Cyrillic letter takes two bytes in UTF-8.
  switch (k % 4) {
    case 0:
      return "ХТА21099" + rng.Digits(9);
    case 1:
      return "XTC65115" + rng.Digits(9);
    case 2:
      return "Х9Р3302ВК" + rng.Digits(8);
    default:
      return "WDB" + rng.Digits(6) + "ЕМ" + rng.Digits(6);
  }
}

std::string regSign(Rng& rng) {
  static const Pool kLetters = {"А", "В", "Е", "К", "М", "Н", "О", "Р", "С", "Т", "У", "Х"};
  // One letter, three digits, two letters and the region number, as in "А123ВС77".
  return std::string(rng.Pick(kLetters)) + rng.Digits(3) + rng.Pick(kLetters) + rng.Pick(kLetters) +
         str(rng.Between(11, 199));
}

// These are row counts, not highest ids. Cars and drivers are numbered through gapId, so 20
// drivers end at id 22; rbm and customers are numbered without gaps.
struct Sizes {
  int64_t cars, rbm, customers, drivers;
};

// For 20 vehicles this gives 20 cars, 5 rbm rows, 7 customers and 20 drivers. With 0 vehicles
// there are still 3 customers, so drawing a customer from 1 to n.customers has a valid range,
// while drivers can be 0 and need a test before a draw.
Sizes sizesFor(int vehicles) {
  return Sizes{
      .cars = vehicles, .rbm = vehicles / 4, .customers = vehicles / 5 + 3, .drivers = vehicles};
}

// Owners: mostly real customers, some none (NULL or 0), one that does not exist.
void setOwner(TableWriter& w, int64_t k, const Sizes& n, Rng& rng) {
  // The first matching rule wins: k = 137 fits this one and the next, and its owner stays NULL
  // rather than 0.
  if (k % 11 == 5) return;
  if (k % 13 == 7) return w.Int("idowner", 0);
  // Customer ids run from 1 to n.customers without gaps, so this one cannot exist: with 7
  // customers it is 1007. It occurs once in each vehicle table that has a third row.
  if (k == 3) return w.Int("idowner", n.customers + 1000);
  w.Int("idowner", rng.Between(1, n.customers));
}

void setCharge(TableWriter& w, int64_t k, const Sizes& n, Rng& rng) {
  // Without drivers there is no range to draw from, so the column stays NULL.
  if (n.drivers == 0 || k % 9 == 4) return;
  if (k % 10 == 6) return w.Int("idcharge", 0);
  // Must use the same numbering as writeDrivers. A drawn 10 means the tenth driver, whose id is
  // 11; the id 10 itself is never given out.
  w.Int("idcharge", gapId(rng.Between(1, n.drivers)));
}

// Declared DATE: mostly year-month-day, also with a time of day, an impossible day, the
// day-first form users sometimes typed, and NULL.
void setRegDate(TableWriter& w, int64_t k, Rng& rng) {
  switch (k % 10) {
    case 1:
      return w.Text("regdate", randomDate(rng, 2010, 2022) + " 08:30:00");
    case 2:
      return w.Text("regdate", "2019-02-30");
    case 3:
      return w.Text("regdate", "17.05.2019");
    case 4:
      return;
    // Six of every ten rows, those with k ending in 0 or 5 to 9, get a plain date.
    default:
      return w.Text("regdate", randomDate(rng, 2010, 2022));
  }
}

std::vector<int64_t> writeCars(db::Conn& conn, const Sizes& n, Rng& rng) {
  TableWriter w(conn, "cars", kCarsColumns + groupColumns(kCarInsurance));
  std::vector<int64_t> ids;
  for (int64_t k = 1; k <= n.cars; ++k) {
    int64_t id = gapId(k);
    ids.push_back(id);
    // Every eighth vehicle is a trailer of the one before; from the 17th on, each 16th
    // vehicle after that is a second trailer of the same tractor.
    bool trailer = k % 8 == 0 || (k % 16 == 1 && k > 16);
    w.Int("id", id);
    w.Text("vin", vin(k, rng));
    w.MaybeText("cat", trailer ? "O2" : rng.Pick(kCarCats));
    w.Text("regsig", regSign(rng));
    w.MaybeText("mark", trailer ? rng.Pick(kTrailerModels) : rng.Pick(kModels));
    w.Int("year", rng.Between(1995, 2023));
    w.Text("engnum", rng.Digits(8));
    w.Text("chasnum", "Ш" + rng.Digits(7));
    if (k % 5 != 0) w.Text("bodynum", rng.Digits(8));
    w.Text("power", k % 3 == 0 ? "240,5" : str(rng.Between(80, 400)));
    w.Int("massmax", rng.Between(1500, 40000));
    w.Int("massempty", rng.Between(1000, 15000));
    w.Text("passnum", rng.Digits(2) + "НК" + rng.Digits(6));
    w.Text("passorg", "МРЭО ГИБДД №3");
    w.Int("cost", rng.Between(300, 9000) * 1000);
    w.Text("regnum", rng.Digits(2) + " " + rng.Digits(2) + " " + rng.Digits(6));
    w.MaybeText("ctype", trailer ? "Прицеп" : rng.Pick(kCarTypes));
    if (!trailer) {
      w.MaybeText("engmark", rng.Pick(kEngines));
      w.Int("value", rng.Between(1400, 12000));
    }
    w.Int("trailer", trailer ? 1 : 0);
    if (trailer) {
      w.Int("idtractor", gapId(k % 8 == 0 ? k - 1 : k - 2));
    } else if (k % 2 == 0) {
      w.Int("idtractor", 0);
    }
    setOwner(w, k, n, rng);
    if (k % 6 == 0) w.Text("regsigold", regSign(rng));
    w.MaybeText("eco", rng.Pick(kEco));
    w.MaybeText("color", rng.Pick(kColours));
    w.MaybeText("producer", rng.Pick(kProducers));
    w.Text("passdate", randomDate(rng, 2005, 2022));
    setRegDate(w, k, rng);
    if (k % 4 == 0) w.Text("licend", randomDate(rng, 2024, 2026));
    if (k % 7 == 0) w.Text("regend", randomDate(rng, 2023, 2024));
    w.Text("indate", randomDate(rng, 2010, 2022));
    w.Text("outdate", k % 12 == 0 ? randomDate(rng, 2023, 2023) : "");
    w.Text("odometerdate", randomDate(rng, 2023, 2023) + " 17:45:10");
    w.MaybeText("regplace", rng.Pick(kTowns));
    if (k % 4 == 0) w.Text("licnum", "АК-" + rng.Digits(5));
    if (k % 9 == 0) w.Text("milnote", "Подлежит мобилизации");
    w.Int("voltank", rng.Between(40, 600));
    w.MaybeText("bodyt", rng.Pick(kBodies));
    if (k % 3 == 0) {
      w.Int("bodyl", rng.Between(3000, 13600));
      w.Int("bodyh", rng.Between(1500, 3000));
      w.Int("bodyw", rng.Between(2000, 2550));
      w.Int("bodyep", rng.Between(8, 33));
      w.Int("bodyv", rng.Between(10, 90));
    }
    w.Text("column", str(rng.Between(1, 4)));
    w.Text("garnum", "Г-" + pad(k, 3));
    w.MaybeText("comment", rng.Pick(kComments));
    w.Int("odometer", rng.Between(1000, 900000));
    w.MaybeText("fuel", rng.Pick(kFuels));
    w.MaybeText("place", rng.Pick(kGarages));
    w.MaybeText("brigade", rng.Pick(kBrigades));
    setCharge(w, k, n, rng);
    w.Int("flags", rng.Pick(kFlags));
    if (k % 5 == 0) w.Text("platnum", rng.Digits(9));
    w.MaybeText("srcbranch", rng.Pick(kBranches));
    fillGroups(w, kCarInsurance, k, rng);
    w.Insert();
  }
  w.Commit();
  return ids;
}

std::vector<int64_t> writeRbm(db::Conn& conn, const Sizes& n, Rng& rng) {
  TableWriter w(conn, "rbm", kRbmColumns + groupColumns(kRbmInsurance));
  std::vector<int64_t> ids;
  for (int64_t k = 1; k <= n.rbm; ++k) {
    ids.push_back(k);
    bool trailer = k % 4 == 0;  // a trailer of the machine before it
    w.Int("id", k);
    w.Text("mashnum", (k % 2 ? "ТМ" : "ZX") + rng.Digits(8));
    w.MaybeText("cat", rng.Pick(kRbmCats));
    w.Text("regsig", rng.Digits(4) + "РА" + rng.Digits(2));
    w.Text("markrbm", trailer ? "2ПТС-4" : rng.Pick(kRbmModels));
    w.Int("year", rng.Between(1985, 2022));
    w.Text("engnum", rng.Digits(6));
    if (k % 2) w.Text("axlenum", "М-" + rng.Digits(5));
    if (k % 3) w.Text("transnum", "КП-" + rng.Digits(5));
    w.Text("power", str(rng.Between(60, 350)));
    w.Text("passnum", "ТС " + rng.Digits(6));
    w.Text("passorg", "Гостехнадзор");
    w.Int("speedmax", rng.Between(20, 60));
    w.Text("dimens", "4500х2300х2900");
    w.Int("cost", rng.Between(500, 6000) * 1000);
    w.Text("regnum", "ВЕ " + rng.Digits(6));
    w.Text("rbmtype", trailer ? "Прицеп тракторный" : rng.Pick(kRbmTypes));
    if (!trailer) {
      w.MaybeText("engmark", rng.Pick(kEngines));
      w.Int("value", rng.Between(2000, 9000));
    }
    w.MaybeText("color", rng.Pick(kColours));
    w.MaybeText("producer", rng.Pick(kProducers));
    w.Int("massconstr", rng.Between(3000, 20000));
    w.Int("trailer", trailer ? 1 : 0);
    if (trailer) w.Int("idtractor", k - 1);
    setOwner(w, k, n, rng);
    w.Text("passdate", randomDate(rng, 2000, 2022));
    if (k % 5 != 2) w.Text("regdate", randomDate(rng, 2000, 2022));
    w.Text("regend", "");
    w.Text("indate", randomDate(rng, 2000, 2022));
    w.MaybeText("regplace", rng.Pick(kTowns));
    w.Int("voltank", rng.Between(60, 400));
    w.MaybeText("kindmov", rng.Pick(kMovers));
    w.Text("column", "5");
    w.Text("garnum", "Т-" + pad(k, 2));
    w.Text("invnum", rng.Digits(5));
    w.MaybeText("comment", rng.Pick(kComments));
    w.MaybeText("fuel", k % 3 ? "Дизель" : rng.Pick(kFuels));
    w.MaybeText("place", rng.Pick(kGarages));
    setCharge(w, k, n, rng);
    w.Int("motorun", rng.Between(100, 20000));
    w.Text("motorundate", randomDate(rng, 2023, 2023));
    w.Int("flags", k % 3 == 0 ? 1 : 2);
    w.MaybeText("srcbranch", rng.Pick(kBranches));
    fillGroups(w, kRbmInsurance, k, rng);
    w.Insert();
  }
  w.Commit();
  return ids;
}

// Ids must stay 1 to n.customers without gaps, because the vehicle, driver and journal writers
// draw customer ids from that range without looking at this table.
void writeCustomers(db::Conn& conn, const Sizes& n, Rng& rng) {
  TableWriter w(conn, "customer", kCustomerColumns);
  for (int64_t k = 1; k <= n.customers; ++k) {
    w.Int("id", k);
    // The list is tested before the last-row rule, so the repeated name needs at least 5
    // customers, which means 10 vehicles. With 7 customers, rows 1 to 4 come from the list, 5 and
    // 6 get numbered names and 7 repeats the name of row 2.
    if (k <= static_cast<int64_t>(kCustomers.size())) {
      w.Text("name", kCustomers[k - 1]);
    } else if (k == n.customers) {
      w.Text("name", kCustomers[1]);  // organisations are sometimes entered twice
    } else {
      w.Text("name", "ООО «Перевозчик-" + str(k) + "»");
    }
    w.Text("phone", "+7 (4822) " + rng.Digits(2) + "-" + rng.Digits(2) + "-" + rng.Digits(2));
    w.MaybeText("address", k % 3 ? "г. Тверь, ул. Советская, д. 1" : nullptr);
    w.MaybeText("comment", rng.Pick(kComments));
    w.Text("okpo", rng.Digits(8));
    w.Text("inn", "69" + rng.Digits(8));
    w.Text("kpp", "695001001");
    w.Text("ogrn", "10269" + rng.Digits(8));
    // Copied unchanged by the import, whatever its form.
    w.Text("organdate", k % 2 ? randomDate(rng, 1995, 2015) : "14.03.2005");
    w.Text("organnum", "№ " + str(rng.Below(10000)));
    w.Insert();
  }
  w.Commit();
}

// Like writeCars, numbers its rows through gapId and returns the ids; setCharge and
// writeAssignments compute the same numbers from n.drivers.
std::vector<int64_t> writeDrivers(db::Conn& conn, const Sizes& n, Rng& rng) {
  TableWriter w(conn, "drivers", kDriversColumns);
  std::vector<int64_t> ids;
  for (int64_t k = 1; k <= n.drivers; ++k) {
    int64_t id = gapId(k);
    ids.push_back(id);
    w.Int("id", id);
    w.Text("lastname", rng.Pick(kLastNames));
    w.Text("name", rng.Pick(kFirstNames));
    w.MaybeText("patname", rng.Pick(kPatronymics));
    // Of every eight drivers one gets a day that does not exist, one a day-first date and one, at
    // remainder 7, no date at all; the other five get a valid one.
    if (k % 8 == 3) {
      w.Text("borndate", "1980-02-30");
    } else if (k % 8 == 5) {
      w.Text("borndate", "12.06.1975");
    } else if (k % 8 != 7) {
      w.Text("borndate", randomDate(rng, 1960, 2000));
    }
    w.Text("address", "г. Тверь, ул. Ленина, д. " + str(k % 90 + 1));
    w.MaybeText("comment", rng.Pick(kComments));
    w.Text("snils",
           rng.Digits(3) + "-" + rng.Digits(3) + "-" + rng.Digits(3) + " " + rng.Digits(2));
    // Twelve digits, as a person's INN has; the organisations in writeCustomers get the ten digits
    // of a company's.
    w.Text("inn", "6901" + rng.Digits(8));
    if (k % 3 == 0) w.Text("milrank", "рядовой");
    w.Text("pspnum", rng.Digits(6));
    w.Text("pspgive", "ОУФМС России по Тверской обл.");
    w.Text("pspaddress", "г. Тверь");
    w.Text("pspdiv", "690-001");
    w.Text("pspdate", randomDate(rng, 2000, 2020));
    // The same test guards tahcardnum below, so number and end date come together. The pair
    // tahcardiend and tahcardinum uses k % 4 == 1, which picks every other one of these odd rows.
    if (k % 2) w.Text("tahcardend", randomDate(rng, 2024, 2026));
    if (k % 4 == 1) w.Text("tahcardiend", randomDate(rng, 2024, 2026));
    w.Text("indate", randomDate(rng, 2005, 2022));
    w.Text("outdate", k % 15 == 0 ? randomDate(rng, 2023, 2023) : "");
    w.MaybeText("citizen", rng.Pick(kCountries));
    w.Text("phmobile", "+7 9" + rng.Digits(2) + " " + rng.Digits(3) + "-" + rng.Digits(4));
    w.Text("licencenum", "69 " + rng.Digits(2) + " " + rng.Digits(6));
    w.Text("licencegive", "ГИБДД 6901");
    w.Text("tblnum", pad(k, 4));
    if (k % 6 == 0) w.Text("carnote", "Очки обязательны");
    w.Text("drlong", str(rng.Between(1985, 2020)));
    if (k % 2) w.Text("tahcardnum", "RUD" + rng.Digits(13));
    if (k % 4 == 1) w.Text("tahcardinum", "RUD" + rng.Digits(13));
    w.Text("ord", "Приказ № " + str(rng.Below(500)) + "-к");
    if (k % 10 == 0) w.Text("mission", "Филиал в Казани");
    w.Text("licenceend", randomDate(rng, 2024, 2032));
    w.Text("licencedate", randomDate(rng, 2014, 2022));
    w.MaybeText("licencecountry", rng.Pick(kCountries));
    // NULL is decided before 0: k = 10 has remainder 3 by 7 and stays NULL although it also
    // divides by 5.
    if (k % 7 != 3) w.Int("idorgan", k % 5 == 0 ? 0 : rng.Between(1, n.customers));
    w.MaybeText("brigade", rng.Pick(kBrigades));
    w.Text("medexend", randomDate(rng, 2024, 2026));
    if (k % 3 == 0) w.Text("psihend", randomDate(rng, 2024, 2026));
    if (k % 4 == 0) w.Text("h20end", randomDate(rng, 2024, 2026));
    // These five columns are filled as a group or all left NULL.
    if (k % 4 == 2) {
      w.Text("rbmlicenceend", randomDate(rng, 2024, 2030));
      w.Text("rbmlicencedate", randomDate(rng, 2014, 2022));
      w.Text("rbmlicencenum", "СВ " + rng.Digits(6));
      w.Text("rbmdrlong", "2010");
      w.Text("rbmnote", "Допуск к самоходным машинам");
    }
    // Every ninth driver has NULL here, which is distinct from the 0 that kLicenceBits also
    // contains.
    if (k % 9 != 8) w.Int("class", rng.Pick(kLicenceBits));
    w.MaybeText("srcbranch", rng.Pick(kBranches));
    w.MaybeText("post", rng.Pick(kPosts));
    w.Insert();
  }
  w.Commit();
  return ids;
}

// Assignments of drivers, one to each vehicle or machine in `owners` (column `owner`), the
// odd ones already ended; now and then without a driver.
int64_t writeAssignments(db::Conn& conn, std::string_view table, std::string_view columns,
                         std::string_view owner, const std::vector<int64_t>& owners, const Sizes& n,
                         Rng& rng) {
  TableWriter w(conn, table, columns);
  int64_t k = 0;
  for (int64_t owner_id : owners) {
    ++k;
    w.Int("id", k);
    // 0 stands for no driver. Both tests come before the draw, so Between is not called with an
    // empty range when there are no drivers.
    w.Int("iddriver", k % 12 == 11 || n.drivers == 0 ? 0 : gapId(rng.Between(1, n.drivers)));
    w.Int(owner, owner_id);
    w.Text("chdate", randomDate(rng, 2015, 2022));
    // Even rows are still running and hold an empty text, not NULL.
    w.Text("enddate", k % 2 ? randomDate(rng, 2023, 2023) : "");
    w.MaybeText("comment", k % 3 ? nullptr : "Основной водитель");
    w.Text("ord", "Приказ № " + str(rng.Below(300)));
    w.Insert();
  }
  w.Commit();
  return w.rows();
}

// A journal kind code: the ten known ones, now and then one that the import does not know.
int64_t journalKind(Rng& rng) {
  // Values 0 and 1 give the unknown codes 0 and 11. The rest wrap onto 1 to 10: 2 gives 3, 9 gives
  // 10, 10 gives 1 and 99 gives 10. Codes 1 and 2 have nine values each and the others ten, since
  // 0 and 1 are already used up.
  int64_t r = rng.Below(100);
  if (r == 0) return 0;
  if (r == 1) return 11;
  return r % 10 + 1;
}

// The cost in every form the old program left: comma and point decimals, whole amounts, a
// real number of a million and a half, NULL.
void setJournalCost(TableWriter& w, int64_t k, Rng& rng) {
  // What is stored also depends on the column. In the REAL column of the vehicle journal "123.45"
  // becomes a number and "123,4" stays text; in the TEXT column of the other journal both stay
  // text and the numbers of the remaining cases become text.
  switch (k % 7) {
    case 0:
      return w.Text("cost", str(rng.Between(100, 90000)) + "," + rng.Digits(1));
    case 1:
      return w.Text("cost", str(rng.Between(100, 90000)) + "." + rng.Digits(2));
    case 2:
      return w.Real("cost", 1500000.0);
    case 3:
      return;
    default:
      return w.Int("cost", rng.Between(100, 50000));
  }
}

// About one entry a month for three years for every vehicle or machine in `owners`.
int64_t writeJournal(db::Conn& conn, std::string_view table, std::string_view columns,
                     std::string_view owner, std::string_view meter,
                     const std::vector<int64_t>& owners, const Sizes& n, Rng& rng) {
  TableWriter w(conn, table, columns);
  // Counts on across all owners, because it is the primary key of the table and not an entry
  // number per vehicle.
  int64_t k = 0;
  for (int64_t owner_id : owners) {
    // Each owner starts its own meter. It is not tied to the odometer or motorun value in the
    // vehicle's own row, which is drawn separately.
    int64_t reading = rng.Between(1000, 200000);
    for (int month = 0; month < kJournalMonths; ++month) {
      ++k;
      int64_t kind = journalKind(rng);
      w.Int("id", k);
      w.Int(owner, owner_id);
      w.Int("idjkind", kind);
      // Codes 0 and 11 would have no entry of their own, and 11 would lie past the end of the
      // pool, so both take the empty text at index 0.
      w.Text("name", kJournalWork[kind >= 1 && kind <= 10 ? kind : 0]);
      w.MaybeText("model", rng.Pick(kParts));
      if (k % 4 == 0) w.Text("comment", "Выполнено в срок");
      w.Text("procnum", "Акт № " + str(k));
      // The sum is kept in `reading`, so the meter rises by at least 100 from one month to the
      // next.
      w.Int(meter, reading += rng.Between(100, 4000));
      // The month index runs from 0 to 35: index 14 gives 2021 + 1 and 2 + 1, so March 2022, and
      // index 35 gives December 2023.
      std::string date = ymd(kFirstJournalYear + month / 12, month % 12 + 1, rng.Between(1, 28));
      w.Text("chdate", k % 9 == 0 ? date + " 10:20:00" : date);
      setJournalCost(w, k, rng);
      // Every third entry leaves the organisation NULL, and of the others each with k divisible by
      // 5 gets 0: k = 15 is NULL, k = 20 is 0.
      if (k % 3 != 0) w.Int("idorgan", k % 5 == 0 ? 0 : rng.Between(1, n.customers));
      w.Insert();
    }
  }
  w.Commit();
  // Equals 36 rows per owner, so 20 cars make 720.
  return w.rows();
}

void refuseExisting(const std::string& path) {
  // With an error code passed in, exists() does not throw; a path that cannot be examined counts
  // as absent here, and the later steps meet the problem.
  std::error_code ec;
  if (std::filesystem::exists(sys::FsPath(path), ec)) sys::Fail("%s already exists", path);
}

}  // namespace

OldSummary MakeOld(const std::string& path, const OldOptions& options) {
  OldSummary summary;
  summary.path = path;
  // Must come before the cleanup guard is made. The guard deletes the file at `path` when an
  // exception passes, so refusing an existing database after that point would destroy it.
  refuseExisting(path);
  bool photos = options.photos > 0 || options.large_photos > 0;
  if (photos) {
    // Checked before anything is written, so an existing photo database stops the run at once and
    // not after the whole fleet database has been generated.
    summary.photo_path = PhotoPath(path);
    refuseExisting(summary.photo_path);
  }

  Sizes n = sizesFor(options.vehicles);
  Rng rng(kSeed);
  // SQLite creates a missing file but no directories. Directories made here stay even if the run
  // fails, since the guard removes only files.
  MakeParentDirs(path);
  // Declared outside the lambda that owns the connection, so on a failure the connection is closed
  // before the files are removed; Windows would not delete a file still held open.
  RemoveUnlessKept cleanup(path);
  WritingFile(path, [&] {
    db::Conn conn = db::Conn::Open(path, db::Conn::Mode::kReadWrite);
    // Refers into the summary because MakePhotos needs the ids after this lambda has ended. They
    // must be filled before the assignments and journals below read them.
    OldIds& ids = summary.ids;
    ids.cars = writeCars(conn, n, rng);
    ids.rbm = writeRbm(conn, n, rng);
    writeCustomers(conn, n, rng);
    ids.drivers = writeDrivers(conn, n, rng);
    // The last four writers run inside this list. Braces guarantee evaluation from left to right,
    // so the tables are written, and the Rng is drawn from, in the order shown.
    summary.tables = {
        {"cars", n.cars},
        {"rbm", n.rbm},
        {"customer", n.customers},
        {"drivers", n.drivers},
        {"cardrivers",
         writeAssignments(conn, "cardrivers", kCarDriversColumns, "idcar", ids.cars, n, rng)},
        {"cardriversrbm",
         writeAssignments(conn, "cardriversrbm", kCarDriversRbmColumns, "idrbm", ids.rbm, n, rng)},
        {"journal",
         writeJournal(conn, "journal", kJournalColumns, "idcar", "odometer", ids.cars, n, rng)},
        {"journalrbm",
         writeJournal(conn, "journalrbm", kJournalRbmColumns, "idrbm", "motorun", ids.rbm, n, rng)},
    };
  });
  // Runs after the fleet database has been closed but before Keep(), so a failure here removes the
  // finished fleet database too.
  if (photos) {
    summary.photo_tables =
        MakePhotos(summary.photo_path, options.photos, options.large_photos, summary.ids);
  }
  // Must stay the last step that can matter: from here on the destructor leaves the file alone.
  cleanup.Keep();
  return summary;
}

}  // namespace sample
