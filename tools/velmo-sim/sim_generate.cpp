/*
 * Builds a repeatable synthetic world from a seed. ParseGenerate checks the scenario's "generate"
 * object into a GenerateSpec; Generate then draws from one SplitMix64 stream to append cards to a
 * named client of the scenario and to make numbered clients with weighted, deduplicated titles.
 * The draws run in a fixed order: all cards first, then each client's title in turn. A change to
 * how many draws any step makes therefore shifts every value after it. The scenario's own clients
 * are spliced in among the generated ones at position own_at.
 */
#include "sim_generate.h"

#include <initializer_list>
#include <limits>
#include <set>
#include <string_view>

#include "core/format.h"

namespace velmo::sim {
namespace {

// Bounds that catch typos; the answers must still fit the client's 1 MiB.
constexpr int64_t kMaxClients = 50000;
// Upper bounds checked by ParseGenerate; kMaxClients also bounds own_at.
constexpr int64_t kMaxCards = 20000;

// `prefix` and `n` with at least `width` digits ("g-" 7, 5 gives "g-00007").
std::string Numbered(const char* prefix, int64_t n, int width) {
  // Only pads, never truncates: Numbered("gc-", 123456, 5) gives "gc-123456".
  std::string digits = std::to_string(n);
  if (digits.size() < static_cast<size_t>(width)) digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  return prefix + digits;
}

// The parts joined; a braced list is evaluated left to right, so the draws
// inside it come in the same order with any compiler.
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// SplitMix64: small, and the same sequence on every platform.
class Random {
 public:
  // The seed is the whole state; one seed always replays the same sequence of draws.
  explicit Random(uint64_t seed) : s_(seed) {}
  // Each call adds a fixed step to the state and scrambles the sum, so the output depends only on
  // the seed and on how many calls came before.
  uint64_t Next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // 0 .. n-1
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  // True for `percent` of the 100 equally likely rolls: Chance(85) is true for rolls 0 to 84. Each
  // call uses one draw, even when its result is not needed.
  bool Chance(int percent) { return Below(100) < static_cast<size_t>(percent); }
  // N is deduced from the array, so a braced list such as the four share-company forms picks among
  // exactly those four.
  template <class T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

 private:
  uint64_t s_;
};

const char* const kAdjectives[] = {
    "Северный", "Южный",     "Первый",   "Новый",      "Городской", "Центральный", "Сибирский", "Уральский",
    "Волжский", "Балтийский", "Невский", "Технический", "Торговый", "Деловой",     "Золотой",
};
const char* const kNouns[] = {
    "Альянс", "Вектор",  "Гарант", "Континент", "Меридиан", "Партнёр", "Прогресс", "Ресурс", "Сервис", "Союз",
    "Стандарт", "Старт", "Феникс", "Эталон",    "Ромашка",  "Берёзка", "Радуга",   "Восход", "Заря",   "Маяк",
    "Олимп",  "Орбита",  "Полюс",  "Рубин",     "Сапфир",   "Янтарь",  "Горизонт", "Исток",  "Кристалл", "Лидер",
    "Атлант", "Бастион", "Вега",   "Гермес",    "Дельта",   "Импульс", "Квант",    "Легион", "Магистраль", "Нева",
    "Оптима", "Пульсар", "Регион", "Сигма",     "Титан",    "Уникум",  "Фортуна",  "Хронос", "Цитадель", "Эверест",
};
const char* const kStems[] = {"Техно", "Строй", "Агро", "Медиа", "Пром", "Энерго", "Авто", "Инвест", "Торг", "Спец",
                              "Лес",   "Мед",   "Нефте", "Транс", "Хим",  "Электро"};
const char* const kTails[] = {"Сервис", "Строй", "Торг", "Снаб", "Комплект", "Групп", "Проект", "Монтаж", "Логистик",
                              "Маркет", "Инвест", "Систем"};
const char* const kSurnames[] = {
    "Иванов",   "Петров",  "Сидоров", "Смирнов", "Кузнецов", "Попов",    "Васильев", "Соколов",  "Михайлов",
    "Новиков",  "Фёдоров", "Морозов", "Волков",  "Алексеев", "Лебедев",  "Семёнов",  "Егоров",   "Павлов",
    "Козлов",   "Степанов", "Николаев", "Орлов", "Андреев",  "Макаров",  "Никитин",  "Захаров",  "Зайцев",
    "Соловьёв", "Борисов", "Яковлев", "Григорьев", "Романов", "Воробьёв", "Сергеев", "Кузьмин",  "Фролов",
    "Дмитриев", "Королёв", "Гусев",   "Киселёв", "Ильин",    "Максимов", "Поляков",  "Сорокин",  "Виноградов",
    "Ковалёв",  "Белов",   "Медведев", "Антонов", "Тарасов", "Жуков",    "Баранов",  "Филиппов", "Комаров",
};
const char* const kUkrainian[] = {"Сидоренко", "Ткаченко", "Шевченко", "Коваленко", "Бондаренко", "Кравченко"};
const char* const kInitials[] = {"А", "Б", "В", "Г", "Д", "Е", "И", "К", "Л", "М", "Н", "О", "П", "Р", "С", "Т", "Ю"};
const char* const kPlaces[] = {"Стоматология", "Медицинский центр", "Автосервис", "Кафе",    "Гостиница",
                               "Салон красоты", "Фитнес-клуб",     "Ателье",     "Пекарня", "Ветклиника",
                               "Типография",   "Юридическая фирма"};
const char* const kPlaceNames[] = {"Улыбка", "Здоровье", "Колесо", "Уют",   "Центральная", "Виктория", "Лотос",
                                   "Орион",  "Надежда",  "Family", "Мечта", "Престиж",     "Династия", "Элит"};
const char* const kPublic[] = {"МБОУ СОШ №", "МАДОУ детский сад №", "ГБУЗ Городская поликлиника №", "Аптека №",
                               "ТСЖ «Дом", "СНТ «Садовод-", "Библиотека №"};
const char* const kLatinA[] = {"Baltic", "Nordic", "Smart", "Global", "Prime", "Delta", "Alpha",  "Vector", "Atlas",
                               "Orion",  "Polar",  "Silver", "Green", "Blue",  "Euro",  "Trans", "Info",   "Neva"};
const char* const kLatinB[] = {"Logistics", "Trade", "Print", "Systems", "Solutions", "Consulting", "Group",
                               "Partners",  "Media", "Service", "Labs",  "Design",    "Foods",      "Motors"};
const char* const kLatinForm[] = {"LLC", "Ltd", "GmbH", "Inc.", "LLP", "OÜ", "SIA", "s.r.o."};
const char* const kCities[] = {"Москва",  "Казань", "Тверь", "Самара", "Пермь", "Омск",  "Тула",
                               "Калуга",  "Псков",  "Уфа",   "Сочи",   "Курск", "Орёл",  "Чита"};

// Legal form and the name, weighted as a real customer list is.
std::string Title(Random& r) {
  // One roll picks the band. Below 38 is a company with a legal form, 38–57 a sole trader, 58–71 a
  // named place and 72–79 a public body. 80–93 is a Latin name and 94–99 a hand-typed name; for
  // example, roll 60 gives a place.
  const size_t kind = r.Below(100);
  std::string name;
  if (kind < 38) {
    const char* form = r.Chance(85) ? "ООО" : r.Pick({"АО", "ЗАО", "ПАО", "НАО"});
    std::string core;
    if (r.Chance(50)) core = Cat({r.Pick(kStems), r.Pick(kTails)});
    else core = Cat({r.Chance(40) ? Cat({r.Pick(kAdjectives), " "}) : std::string(), r.Pick(kNouns)});
    name = std::string(form) + (r.Chance(70) ? " «" + core + "»" : " \"" + core + "\"");
  } else if (kind < 58) {
    const std::string surname = r.Chance(90) ? r.Pick(kSurnames) : r.Pick(kUkrainian);
    // Surnames ending in "енко" never take the feminine "а". Chance(40) is evaluated first either
    // way, so the number of draws does not depend on the surname.
    const bool woman = r.Chance(40) && !surname.ends_with("енко");
    name = Cat({"ИП ", surname, woman ? "а" : "", " ", r.Pick(kInitials), ". ", r.Pick(kInitials), "."});
  } else if (kind < 72) {
    name = Cat({r.Pick(kPlaces), " «", r.Pick(kPlaceNames), "»"});
  } else if (kind < 80) {
    const std::string head = r.Pick(kPublic);
    // Heads ending in "№" get a number from 1 to 250. Heads ending in "-" get a number from 1 to
    // 30 and the closing quote; the rest get a space, a noun and the closing quote.
    if (head.ends_with("№")) name = head + std::to_string(1 + r.Below(250));
    else name = head + (head.ends_with("-") ? std::to_string(1 + r.Below(30)) : std::string(" ") + r.Pick(kNouns)) + "»";
  } else if (kind < 94) {
    name = Cat({r.Pick(kLatinA), " ", r.Pick(kLatinB), " ", r.Pick(kLatinForm)});
  } else {
    // Lists typed by hand: a lower-case form, a name in capitals, a brand.
    const size_t sloppy = r.Below(3);
    if (sloppy == 0) name = std::string("ооо ") + r.Pick(kNouns);
    else if (sloppy == 1) name = std::string("ООО «") + r.Pick(kStems) + "СТРОЙ»";
    else name = Cat({r.Pick(kNouns), "-", std::to_string(1 + r.Below(99))});
  }
  // Any band can end in a town in parentheses; Generate checks for that closing ")" before adding
  // a town of its own.
  if (r.Chance(8)) name += std::string(" (") + r.Pick(kCities) + ")";
  return name;
}

const char* const kRooms[] = {"Бухгалтерия", "Касса",         "Приёмная",  "Склад",     "Отдел кадров",
                              "Регистратура", "Лаборатория",  "Кабинет",   "Директор",  "Менеджер",
                              "Ресепшен",     "Переговорная", "Сервер 1С", "Диспетчер", "Юрист"};
// One bucket of a weighted choice; percent is a running total, so a table's last entry holds 100.
struct Share {
  const char* value;
  int percent;  // cumulative
};
// Shares: pc 70%, laptop 20%, server 5%, printer 5%.
const Share kKinds[] = {{"pc", 70}, {"laptop", 90}, {"server", 95}, {"printer", 100}};
// Shares: online 45%, offline 30%, retired 8%, new 7%, nodata 10%.
const Share kStatuses[] = {{"online", 45}, {"offline", 75}, {"retired", 83}, {"new", 90}, {"nodata", 100}};

template <size_t N>
const char* Weighted(Random& r, const Share (&shares)[N]) {
  // Returns the first entry whose running total exceeds the roll: roll 72 passes pc (70) and gives
  // laptop (90).
  const int roll = static_cast<int>(r.Below(100));
  for (const Share& s : shares) {
    if (roll < s.percent) return s.value;
  }
  return shares[N - 1].value;
}

Card MakeCard(Random& r, int64_t i) {
  Card c;
  // The id, the number and the host name all come from i, so each is unique among the generated
  // cards.
  c.id = Numbered("gc-", i, 5);
  c.kind = Weighted(r, kKinds);
  c.status = Weighted(r, kStatuses);
  // A few cards were never numbered.
  if (!r.Chance(3)) c.number = Numbered("", i, 4);
  std::string room = r.Pick(kRooms);
  if (c.kind == "laptop") room = std::string("Ноутбук ") + r.Pick(kSurnames) + "а";
  c.title = room + " " + std::to_string(1 + r.Below(40));
  c.hostname = Numbered("pc-", i, 5);
  // A "new" card never has an agent; for it the short-circuit skips the Chance draw.
  c.has_agent = c.status != "new" && r.Chance(60);
  // Only these three statuses get a last_seen; "new" and "nodata" cards keep the default.
  if (c.status == "online" || c.status == "offline" || c.status == "retired") {
    // Draws from `from` to from+n-1 and pads the result to two digits: two("-", 28, 1) gives "-01"
    // to "-28", so the day exists in every month.
    auto two = [&](const char* prefix, size_t n, size_t from) {
      return Numbered(prefix, static_cast<int64_t>(from + r.Below(n)), 2);
    };
    // The four draws run in list order: month 01–12, day 01–28, hour 00–23, minute 00–59, e.g.
    // "2026-03-17T09:05:00Z".
    c.last_seen = Cat({two("2026-", 12, 1), two("-", 28, 1), two("T", 24, 0), two(":", 60, 0), ":00Z"});
  }
  c.tariff = r.Chance(80) ? "ws" : "rmk";
  return c;
}

}  // namespace

// Keys may come in any order; the checks that span several keys run only after every key has been
// read.
Result<GenerateSpec> ParseGenerate(const Json& j) {
  if (!j.is_object()) return Error::New("scenario: generate: expected an object");
  GenerateSpec g;
  for (const auto& [k, v] : j.items()) {
    // Keys starting with "_" are skipped, so a scenario can keep notes inside the object.
    if (k.starts_with("_")) continue;
    auto integer = [&](int64_t min, int64_t max) -> Result<int64_t> {
      if (!v.is_number_integer() || v.get<int64_t>() < min || v.get<int64_t>() > max) {
        return Error::New(Format("scenario: generate.%s: expected an integer from %d to %d", k, min, max));
      }
      return v.get<int64_t>();
    };
    // Starts as a success so that the cards_client branch, which reads no integer, passes the
    // check after the branches.
    Result<int64_t> n = int64_t{0};
    if (k == "seed") {
      n = integer(0, std::numeric_limits<int64_t>::max());
      if (n) g.seed = static_cast<uint64_t>(*n);
    } else if (k == "clients") {
      n = integer(0, kMaxClients);
      if (n) g.clients = *n;
    } else if (k == "own_at") {
      n = integer(0, kMaxClients);
      if (n) g.own_at = *n;
    } else if (k == "cards") {
      n = integer(0, kMaxCards);
      if (n) g.cards = *n;
    } else if (k == "cards_client") {
      if (!v.is_string()) return Error::New("scenario: generate.cards_client: expected a text");
      g.cards_client = v.get<std::string>();
    } else {
      return Error::New(Format("scenario: generate: unknown key \"%s\"", k));
    }
    if (!n) return n.error();
  }
  // own_at may equal clients, which puts the scenario's clients after all the generated ones.
  if (g.own_at > g.clients) return Error::New("scenario: generate.own_at: beyond the generated clients");
  if (g.cards > 0 && g.cards_client.empty()) return Error::New("scenario: generate: cards need a cards_client");
  return g;
}

Error Generate(const GenerateSpec& spec, Scenario& sc) {
  // If several clients share the id, the last of them gets the cards.
  ClientDef* owner = nullptr;
  for (ClientDef& c : sc.clients) {
    if (c.id == spec.cards_client) owner = &c;
  }
  if (spec.cards > 0 && owner == nullptr) {
    return Error::New("scenario: generate.cards_client \"" + spec.cards_client + "\" is not among the clients");
  }
  // The checks before the card loop use no draws, so a rejected spec consumes none of the
  // sequence.
  Random r(spec.seed);
  // Seeded with the scenario's own titles and ids, so generated titles and ids avoid those too.
  std::set<std::string> titles, ids;
  for (const ClientDef& c : sc.clients) {
    titles.insert(c.title);
    ids.insert(c.id);
  }
  for (const ClientDef& c : sc.clients) {
    for (const Card& card : c.cards) {
      // The "gc-" prefix is kept for generated cards, so generated card ids cannot clash with
      // hand-written ones.
      if (card.id.starts_with("gc-")) return Error::New("scenario: generate: card ids \"gc-…\" are the generator's");
    }
  }
  // Cards are drawn before any client, so changing `cards` changes every generated title for the
  // same seed. owner still points into sc.clients because that vector is not resized until the
  // splice.
  if (owner) {
    for (int64_t i = 1; i <= spec.cards; ++i) owner->cards.push_back(MakeCard(r, i));
  }
  std::vector<ClientDef> made;
  made.reserve(static_cast<size_t>(spec.clients));
  for (int64_t i = 1; i <= spec.clients; ++i) {
    ClientDef c;
    c.id = Numbered("g-", i, 5);
    // Generated ids must not clash with the scenario's ids; a clash ends the whole run with an
    // error.
    if (ids.count(c.id)) return Error::New("scenario: generate: client id \"" + c.id + "\" is taken");
    c.title = Title(r);
    // Titles stay unique, so a row names one client; a town, else a branch,
    // tells twins apart.
    if (titles.count(c.title) && c.title.back() != ')') c.title = Cat({c.title, " (", r.Pick(kCities), ")"});
    // A taken title without a town first gets one, and base keeps that result. For example, a
    // taken "Кафе «Уют»" becomes "Кафе «Уют» (Тула)"; if that is taken too, it becomes "Кафе «Уют»
    // (Тула) — филиал 2".
    const std::string base = c.title;
    // insert both tests and reserves the title, so the loop stops at the first free branch number
    // and later clients cannot reuse it.
    for (int branch = 2; !titles.insert(c.title).second; ++branch) {
      c.title = base + " — филиал " + std::to_string(branch);
    }
    c.code = Numbered("G", i, 5);
    made.push_back(std::move(c));
  }
  std::vector<ClientDef> all;
  all.reserve(made.size() + sc.clients.size());
  // Relies on own_at <= clients from ParseGenerate. With clients 10 and own_at 3, the order is
  // g-00001 to g-00003, the scenario's clients, then g-00004 to g-00010.
  const auto at = made.begin() + spec.own_at;
  all.insert(all.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(at));
  all.insert(all.end(), std::make_move_iterator(sc.clients.begin()), std::make_move_iterator(sc.clients.end()));
  all.insert(all.end(), std::make_move_iterator(at), std::make_move_iterator(made.end()));
  sc.clients = std::move(all);
  return Error();
}

}  // namespace velmo::sim
