// The enrolment run's rules: the host-name questions and what their answers
// do to the request, the registration with its conflict question, the
// watch's texts and its bounds.
#include <gtest/gtest.h>

#include <deque>

#include "api/errors.h"
#include "app/enrolment.h"

using namespace velmo;
using namespace velmo::app;
using namespace std::chrono_literals;

namespace {

api::RegisterRequest NewCard() {
  api::RegisterRequest req = RequestTemplate();
  req.ClientID = "c-1";
  req.Hostname = "PC-7";
  req.Number = "0014";
  req.Title = "Бухгалтерия";
  req.Tariff = "rmk";
  req.Kind = "laptop";
  return req;
}

api::SetupDevice Card(std::string number, std::string status, std::string kind = "pc") {
  api::SetupDevice d;
  d.ID = "r1";
  d.Number = std::move(number);
  d.Title = "Старый ПК";
  d.Status = std::move(status);
  d.Kind = std::move(kind);
  return d;
}

TEST(Confirm, TheQuestionsText) {
  EXPECT_EQ(confirmText("ИП Петров", Card("0007", "online"), "pc-7"),
            "У клиента ИП Петров уже есть карточка «Старый ПК» (номер 0007) с сетевым именем pc-7.\n\n"
            "Да — привязать этот компьютер к ней (обычно нужно именно это).\n"
            "Нет — всё равно завести вторую карточку.\n"
            "Отмена — вернуться к списку.");
  EXPECT_EQ(confirmText("ИП Петров", Card("", "retired"), "pc-7"),
            "У клиента ИП Петров уже есть карточка «Старый ПК» (номер без номера) с сетевым именем pc-7.\n"
            "Эта карточка снята с обслуживания — привязка вернёт её в работу.\n\n"
            "Да — привязать этот компьютер к ней (обычно нужно именно это).\n"
            "Нет — всё равно завести вторую карточку.\n"
            "Отмена — вернуться к списку.");
}

TEST(Confirm, AnswersChangeTheRequest) {
  api::RegisterRequest yes = NewCard();
  ASSERT_TRUE(applyConfirm(Reply::Yes, Card("0007", "online", ""), yes));
  EXPECT_EQ(yes.DeviceID, "r1");
  EXPECT_EQ(yes.Kind, "");  // the card's kind, even an empty one
  EXPECT_EQ(yes.Number, "");
  EXPECT_EQ(yes.Title, "");
  EXPECT_EQ(yes.Tariff, "");
  EXPECT_FALSE(yes.ForceNew);

  api::RegisterRequest no = NewCard();
  ASSERT_TRUE(applyConfirm(Reply::No, Card("0007", "online"), no));
  EXPECT_TRUE(no.ForceNew);
  EXPECT_EQ(no.Number, "0014");
  EXPECT_EQ(no.DeviceID, "");

  api::RegisterRequest cancel = NewCard();
  EXPECT_FALSE(applyConfirm(Reply::Cancel, Card("0007", "online"), cancel));
}

// Plays scripted answers and records the requests it got.
struct FakeServer {
  std::deque<Result<api::RegisterResponse>> answers;
  std::vector<api::RegisterRequest> got;
  RegisterFunc fn() {
    return [this](const api::RegisterRequest& r) {
      got.push_back(r);
      auto a = answers.front();
      answers.pop_front();
      return a;
    };
  }
};

Error Conflict(std::string code, std::string kind) {
  api::ConflictError c;
  c.Code = std::move(code);
  c.Message = "Карточка «Бухгалтерия» уже с этим именем";
  c.DeviceID = "r9";
  c.Kind = std::move(kind);
  return Error::Typed(c.Message, c);
}

api::RegisterResponse Answer(std::string number) {
  api::RegisterResponse r;
  r.DeviceID = "dev-1";
  r.Number = std::move(number);
  return r;
}

TEST(RegisterAsking, TheConflictQuestionAndItsAnswers) {
  struct Case {
    const char* name;
    std::string code, kind;
    std::optional<Reply> reply;  // none: no question may be asked
    int calls;
    std::string want;  // the error text, or the number answered
  } cases[] = {
      {"Yes binds the card found, with its kind", "hostname_dupe", "laptop", Reply::Yes, 2, "500"},
      {"Yes with an empty kind keeps the request's", "hostname_dupe", "", Reply::Yes, 2, "500"},
      {"No forces a new card", "hostname_dupe", "pc", Reply::No, 2, "500"},
      {"Cancel creates nothing", "hostname_dupe", "pc", Reply::Cancel, 1, kCancelledText},
      {"another code is a plain failure", "number_dupe", "pc", std::nullopt, 1,
       "Карточка «Бухгалтерия» уже с этим именем"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.answers = {Conflict(c.code, c.kind), Answer("500")};
    std::vector<std::string> asked;
    auto result = registerAsking(NewCard(), server.fn(), [&](const std::string& q) {
      asked.push_back(q);
      return c.reply.value_or(Reply::Cancel);
    });
    EXPECT_EQ(server.got.size(), static_cast<size_t>(c.calls));
    EXPECT_EQ(asked.size(), c.reply ? 1u : 0u);
    if (!asked.empty()) {
      EXPECT_EQ(asked[0], "Карточка «Бухгалтерия» уже с этим именем\n\nДа — привязать к найденной карточке.\n"
                          "Нет — всё равно завести новую.\nОтмена — ничего не делать.");
    }
    EXPECT_EQ(result.ok() ? result->Number : result.error().Message(), c.want);
    if (c.calls == 2) {
      const api::RegisterRequest& second = server.got[1];
      if (c.reply == Reply::Yes) {
        EXPECT_EQ(second.DeviceID, "r9");
        EXPECT_EQ(second.Kind, c.kind.empty() ? "laptop" : c.kind);
        EXPECT_EQ(second.Number + second.Title + second.Tariff, "");
        EXPECT_FALSE(second.ForceNew);
      } else {
        EXPECT_TRUE(second.ForceNew);
        EXPECT_EQ(second.Number, "0014");
      }
    }
  }
}

TEST(RegisterAsking, ASecondConflictIsNotAskedAbout) {
  FakeServer server;
  server.answers = {Conflict("hostname_dupe", ""), Conflict("hostname_dupe", "")};
  int asked = 0;
  auto result = registerAsking(NewCard(), server.fn(), [&](const std::string&) {
    ++asked;
    return Reply::No;
  });
  EXPECT_EQ(asked, 1);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().As<api::ConflictError>(), nullptr);
}

TEST(Watch, StatusWordsAndStateText) {
  EXPECT_EQ(statusWord("new"), "заведён, ждёт проверки");
  EXPECT_EQ(statusWord("nodata"), "молчит");
  EXPECT_EQ(statusWord("online"), "на связи");
  EXPECT_EQ(statusWord("offline"), "недоступен");
  EXPECT_EQ(statusWord("quarantine"), "quarantine");
  api::DeviceState s;
  s.Status = "new";
  EXPECT_EQ(stateText(s), "Состояние: заведён, ждёт проверки");
  s.Status = "online";
  s.InventoryAt = "2026-12-16T10:55:00Z";
  s.B24ItemID = 4711;
  s.AgentVersion = "1.5.0";
  EXPECT_EQ(stateText(s), "Состояние: на связи · инвентарь принят · карточка Битрикс24 №4711 · агент 1.5.0");
  EXPECT_TRUE(ready(s));
  s.B24ItemID = 0;
  EXPECT_FALSE(ready(s));
}

// A clock that moves only when the watch sleeps or a query takes time.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  std::vector<std::chrono::steady_clock::time_point> queries;
};

TEST(Watch, FirstQueryAtOnceDeadlineAfterEachQueryErrorsSilent) {
  api::DeviceState noCard;
  noCard.Status = "online";
  noCard.InventoryAt = "x";
  struct Case {
    const char* name;
    std::function<Result<api::DeviceState>(int turn)> answer;
    bool ready;
    size_t queries, shown;
  } cases[] = {
      {"ready at the third query",
       [&](int turn) -> Result<api::DeviceState> {
         api::DeviceState s = noCard;
         if (turn == 2) s.B24ItemID = 7;
         return s;
       },
       true, 3, 3},
      // Queries at 0, 5, ..., 300 s, and one more: 300 is not after the deadline.
      {"no card until the deadline", [&](int) -> Result<api::DeviceState> { return noCard; }, false, 62, 62},
      {"errors show nothing", [&](int) -> Result<api::DeviceState> { return Error::New("нет связи"); }, false, 62, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    std::vector<std::string> shown;
    int turn = 0;
    WatchHooks hooks{
        .query = [&] {
          clock.queries.push_back(clock.t);
          return c.answer(turn++);
        },
        .show = [&](const std::string& text) { shown.push_back(text); },
        .sleep = [&](Duration d) { clock.t += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d); },
        .now = [&] { return clock.t; },
    };
    EXPECT_EQ(Watch(hooks, kWatchLimits), c.ready);
    ASSERT_EQ(clock.queries.size(), c.queries);
    EXPECT_EQ(clock.queries[0], std::chrono::steady_clock::time_point{});
    if (c.queries > 1) {
      EXPECT_EQ(clock.queries[1] - clock.queries[0], 5s);
    }
    EXPECT_EQ(shown.size(), c.shown);
  }
}

TEST(Watch, TestsMayOnlyShortenTheLimits) {
  struct Case {
    std::optional<std::string> env;
    Duration interval, deadline;
  } cases[] = {
      {std::nullopt, 5s, 300s},
      {"200,3000", 200ms, 3s},
      {"60000,900000", 5s, 300s},
      {"0,1000", 5s, 300s},
      {"abc", 5s, 300s},
      {"-1,5", 5s, 300s},
  };
  for (const Case& c : cases) {
    WatchLimits l = watchLimits(c.env);
    EXPECT_EQ(l.interval, c.interval) << c.env.value_or("<unset>");
    EXPECT_EQ(l.deadline, c.deadline) << c.env.value_or("<unset>");
  }
}

}  // namespace
