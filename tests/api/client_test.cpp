// The request routine and the operations against a scripted transport:
// retries and waits, status dispatch, error shapes, the answer size limit,
// and what each operation puts on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "api/client.h"
#include "fake_transport.h"

using namespace velmo;
using namespace std::chrono_literals;
using test::Answer;
using test::Failure;
using test::FakeTransport;
using test::Scripted;
using Json = nlohmann::json;

namespace {

// A base with a scheme and a non-default port; the wire test checks that it splits into https,
// velmo.test and 8443.
constexpr char kBase[] = "https://velmo.test:8443";

// Make gives each test a client over a fresh scripted transport. Its sleep only records each pause
// in waits, so retry waits cost no time and can be checked. waits is not cleared by Make, so
// within one test it gathers the pauses of every client made so far.
class ClientTest : public ::testing::Test {
 protected:
  api::Client Make(std::vector<Scripted> script, std::string token = "") {
    fake = std::make_shared<FakeTransport>(std::move(script));
    api::Options o;
    o.transport = fake;
    o.sleep = [this](Duration d) { waits.push_back(d); };
    return api::Client(kBase, std::move(token), o);
  }

  // Points at the transport of the client most recently made; a later Make replaces it.
  std::shared_ptr<FakeTransport> fake;
  std::vector<Duration> waits;
};

// A two-field answer type that the tests hand to Client::Into. Values filled in beforehand show
// whether an answer was applied.
struct Record {
  std::string Name;
  int64_t Count = 0;
};
// Reads "name" as text and "count" as an integer through api::json::Fields, passing `where` as the
// context for error messages. A text count yields the «count» error expected in the
// undecodable-answer test.
Error Decode(const Json& v, std::string_view where, Record& out) {
  return api::json::Fields(v, std::string(where)).Text("name", out.Name).Int("count", out.Count).Done();
}

// Three 503 answers mean three requests and two pauses: about 2 s and then about 4 s, each with
// less than 0.5 s added. The error uses the standard phrase "Service Unavailable" instead of the
// server's reason and ends with the last answer's detail. Cause() gives that last answer without
// the wrapper.
TEST_F(ClientTest, ServerErrorThreeTimesWaitsThenWrapsTheLastAnswer) {
  // The server's own reason phrase is not what the engineer reads.
  auto c = Make({Answer(503, R"({"detail":"перегрузка"})", "Overloaded"),
                 Answer(503, R"({"detail":"перегрузка"})", ""),
                 Answer(503, R"({"detail":"всё ещё перегрузка"})", "Slow Down")});
  Error err = c.Do("GET", "/api/v1/setup/clients", nullptr, nullptr);

  EXPECT_EQ(fake->requests.size(), 3u);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_GE(waits[0], 2000ms);
  EXPECT_LT(waits[0], 2500ms);
  EXPECT_GE(waits[1], 4000ms);
  EXPECT_LT(waits[1], 4500ms);
  EXPECT_EQ(err.Message(), "не удалось после 3 попыток: 503 Service Unavailable: всё ещё перегрузка");
  EXPECT_EQ(err.Cause().Message(), "503 Service Unavailable: всё ещё перегрузка");
}

// The client asks random for a value below 500 before each pause. The script returns n - 1 = 499,
// so the waits are 2000 + 499 and 4000 + 499 ms. The jitter is therefore a whole number of
// milliseconds in [0, 500).
TEST_F(ClientTest, JitterIsAWholeMillisecondBelowHalfASecond) {
  auto fake_ = std::make_shared<FakeTransport>(
      std::vector<Scripted>{Answer(500, ""), Answer(500, ""), Answer(500, "")});
  std::vector<int64_t> asked;
  api::Options o;
  o.transport = fake_;
  o.sleep = [this](Duration d) { waits.push_back(d); };
  o.random = [&](int64_t n) {
    asked.push_back(n);
    return n - 1;
  };
  // An Error converts to true when it holds a failure, so EXPECT_TRUE means the request failed.
  EXPECT_TRUE(api::Client(kBase, "", o).Do("GET", "/x", nullptr, nullptr));
  EXPECT_EQ(asked, (std::vector<int64_t>{500, 500}));
  EXPECT_EQ(waits, (std::vector<Duration>{2499ms, 4499ms}));
}

// One 500 answer costs one pause. The 200 that follows is decoded into the record and no error
// remains.
TEST_F(ClientTest, ServerErrorThenSuccessDecodesTheAnswer) {
  auto c = Make({Answer(500, "Internal error"), Answer(200, R"({"name":"ПК-1","count":2})")});
  Record got;
  EXPECT_FALSE(c.Do("GET", "/x", nullptr, api::Client::Into(got)));
  EXPECT_EQ(fake->requests.size(), 2u);
  EXPECT_EQ(waits.size(), 1u);
  EXPECT_EQ(got.Name, "ПК-1");
  EXPECT_EQ(got.Count, 2);
}

// Status answers and transport failures mix in one retry run, and the message wraps whichever came
// last. A final transport failure keeps its TransportError type, so code 12029 can still be
// reached through As. In the second script, a 504 with an empty reason gets the standard "Gateway
// Timeout".
TEST_F(ClientTest, MixedFailuresWrapWhicheverCameLast) {
  auto c = Make({Answer(502, ""), Failure("соединение с velmo.test:8443: сервер не ответил за 60s", 0),
                 Failure("соединение с velmo.test:8443: не удалось подключиться (12029)")});
  Error err = c.Do("GET", "/x", nullptr, nullptr);
  EXPECT_EQ(err.Message(),
            "не удалось после 3 попыток: соединение с velmo.test:8443: не удалось подключиться (12029)");
  ASSERT_NE(err.As<net::TransportError>(), nullptr);
  EXPECT_EQ(err.As<net::TransportError>()->code, 12029);

  auto c2 = Make({Failure("соединение с velmo.test:8443: не удалось подключиться (12029)"),
                  Failure("соединение с velmo.test:8443: не удалось подключиться (12029)"),
                  Answer(504, "", "")});
  EXPECT_EQ(c2.Do("GET", "/x", nullptr, nullptr).Message(),
            "не удалось после 3 попыток: 504 Gateway Timeout: ");
}

// Statuses 400 to 499 end after one request, with no pause, and leave the record as it was. A
// string detail is shown as is and a number as its text. An array detail is written out again with
// its keys sorted ("loc" before "msg"). A body that is not JSON is cut to 300 bytes. Known
// statuses get the standard reason phrase, while the unknown 499 keeps the server's own.
TEST_F(ClientTest, ClientErrorsStopAtOnceWithStatusLineAndDetail) {
  const std::string text1000(1000, 'x');
  const std::string text300(300, 'x');
  struct Case {
    int status;
    std::string reason, body, want;
  } cases[] = {
      {404, "Not Found", R"({"detail":"нет такого клиента"})", "404 Not Found: нет такого клиента"},
      {422, "Unprocessable", R"({"detail":[{"msg":"пусто","loc":["body","kind"]}]})",
       R"(422 Unprocessable Entity: [{"loc":["body","kind"],"msg":"пусто"}])"},
      {400, "", text1000, "400 Bad Request: " + text300},
      {401, "", R"({"detail":""})", "401 Unauthorized: "},
      {403, "", "", "403 Forbidden: "},
      {499, "Client Closed", R"({"detail":7})", "499 Client Closed: 7"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.status);
    // Values set beforehand, so that a decoded error body would show up as a change.
    Record got{"было", 1};
    auto c = Make({Answer(tc.status, tc.body, tc.reason), Answer(200, "{}")});
    Error err = c.Do("GET", "/x", nullptr, api::Client::Into(got));
    EXPECT_EQ(err.Message(), tc.want);
    EXPECT_EQ(fake->requests.size(), 1u);
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(got.Name, "было");
  }
}

// A 409 becomes a ConflictError after one request. The structured fields are filled only when the
// detail is an object with a code and every known member has the right type. Otherwise Code is
// empty and Message is the detail's text, with an object written out again and its keys sorted.
// Unknown members such as "extra" are ignored.
TEST_F(ClientTest, ConflictShapes) {
  const std::string dupe =
      R"({"detail":{"code":"hostname_dupe","message":"этот компьютер уже есть","device_id":"d1",)"
      R"("number":"0001","title":"PC-01","kind":"pc","status":"online","extra":1}})";
  struct Case {
    std::string name, body;
    api::ConflictError want;
  };
  // Builds the expected error; members that are not given stay empty.
  auto conflict = [](std::string code, std::string message, std::string id = "", std::string number = "",
                     std::string title = "", std::string kind = "", std::string status = "") {
    api::ConflictError e;
    e.Code = std::move(code);
    e.Message = std::move(message);
    e.DeviceID = std::move(id);
    e.Number = std::move(number);
    e.Title = std::move(title);
    e.Kind = std::move(kind);
    e.Status = std::move(status);
    return e;
  };
  const Case cases[] = {
      {"full", dupe, conflict("hostname_dupe", "этот компьютер уже есть", "d1", "0001", "PC-01", "pc", "online")},
      {"code without message keeps the detail text",
       R"({"detail":{"code":"hostname_dupe","device_id":"d1"}})",
       conflict("hostname_dupe", R"({"code":"hostname_dupe","device_id":"d1"})", "d1")},
      {"string detail", R"({"detail":"номер занят"})", conflict("", "номер занят")},
      {"message without code", R"({"detail":{"message":"занято","title":"PC-01"}})",
       conflict("", R"({"message":"занято","title":"PC-01"})")},
      {"a member of the wrong type discards the shape",
       R"({"detail":{"code":"hostname_dupe","number":5,"message":"занято"}})",
       conflict("", R"({"code":"hostname_dupe","message":"занято","number":5})")},
      {"empty body", "", conflict("", "")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The 200 queued after the 409 would be used only by a retry, and none must happen.
    auto c = Make({Answer(409, tc.body), Answer(200, "")});
    Error err = c.Do("POST", "/api/v1/setup/register", nullptr, nullptr);
    EXPECT_EQ(fake->requests.size(), 1u);
    const auto* got = err.As<api::ConflictError>();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(err.Message(), tc.want.Message);
    EXPECT_EQ(got->Code, tc.want.Code);
    EXPECT_EQ(got->Message, tc.want.Message);
    EXPECT_EQ(got->DeviceID, tc.want.DeviceID);
    EXPECT_EQ(got->Number, tc.want.Number);
    EXPECT_EQ(got->Title, tc.want.Title);
    EXPECT_EQ(got->Kind, tc.want.Kind);
    EXPECT_EQ(got->Status, tc.want.Status);
  }
}

// A 410 becomes a RetiredError after one request. Wipe defaults to "all" and the message to a
// fixed text. A detail object with a text message supplies both, and an empty uninstall still
// means "all". A message that is not text discards the whole object, so "agent" is lost too.
TEST_F(ClientTest, RetiredShapes) {
  struct Case {
    std::string body, wipe, message;
  } cases[] = {
      {"", "all", "устройство снято с обслуживания"},
      {R"({"detail":{"uninstall":"agent","message":"устройство списано"}})", "agent", "устройство списано"},
      {R"({"detail":{"uninstall":"","message":"списано"}})", "all", "списано"},
      {R"({"detail":{"uninstall":"agent","message":5}})", "all", "устройство снято с обслуживания"},
      {R"({"detail":"списано"})", "all", "устройство снято с обслуживания"},
      {"<html>Gone</html>", "all", "устройство снято с обслуживания"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto c = Make({Answer(410, tc.body), Answer(200, "")});
    Error err = c.Do("GET", "/x", nullptr, nullptr);
    EXPECT_EQ(fake->requests.size(), 1u);
    const auto* got = err.As<api::RetiredError>();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Wipe, tc.wipe);
    EXPECT_EQ(got->Message, tc.message);
    EXPECT_EQ(err.Message(), tc.message);
  }
}

// A 200 or 204 with an empty body is a success that leaves the record's earlier values in place.
TEST_F(ClientTest, SuccessWithoutBodyLeavesTheRecordAlone) {
  for (int status : {200, 204}) {
    SCOPED_TRACE(status);
    Record got{"было", 7};
    auto c = Make({Answer(status, "")});
    EXPECT_FALSE(c.Do("GET", "/x", nullptr, api::Client::Into(got)));
    EXPECT_EQ(got.Name, "было");
    EXPECT_EQ(got.Count, 7);
  }
}

TEST_F(ClientTest, RedirectThatReachesTheClientIsNoSuccess) {
  // The transport follows redirects; one left over (no Location, or 300/304)
  // carries no answer and sending it again changes nothing.
  for (int status : {302, 307, 300, 304}) {
    SCOPED_TRACE(status);
    Record got{"было", 7};
    auto c = Make({Answer(status, R"({"name":"другое"})"), Answer(200, "{}")});
    Error err = c.Do("GET", "/x", nullptr, api::Client::Into(got));
    // With no reason given, the status line carries the standard phrase, followed by the fixed
    // note that the redirect was not followed.
    EXPECT_EQ(err.Message(), net::StatusLine(status, "") + ": переадресация не выполнена");
    EXPECT_EQ(fake->requests.size(), 1u);
    EXPECT_EQ(got.Name, "было");
  }
}

// Registration needs a non-empty device_id and then an agent_token, and reports whichever is
// missing. An empty body, null and {} all fail on device_id. An empty device_id counts as missing,
// and so does a null token. A 201 is read like a 200.
TEST_F(ClientTest, RegistrationWithoutCardOrTokenIsAnError) {
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {200, "", "ответ сервера: нет поля «device_id»"},
      {204, "", "ответ сервера: нет поля «device_id»"},
      {200, "null", "ответ сервера: нет поля «device_id»"},
      {200, "{}", "ответ сервера: нет поля «device_id»"},
      {201, R"({"device_id":"","agent_token":"t"})", "ответ сервера: нет поля «device_id»"},
      {200, R"({"device_id":"d1"})", "ответ сервера: нет поля «agent_token»"},
      {200, R"({"device_id":"d1","agent_token":null})", "ответ сервера: нет поля «agent_token»"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto c = Make({Answer(tc.status, tc.body)}, "session");
    auto reg = c.Register({});
    ASSERT_FALSE(reg.ok());
    EXPECT_EQ(reg.error().Message(), tc.want);
  }
}

TEST_F(ClientTest, TextsThatAreNotUtf8AreSentReplacedNotDropped) {
  // One line of a tool's output in another code page must not keep the
  // whole deployment report from the server.
  auto c = Make({Answer(204, "")}, "session");
  // The bytes after the dash arrive in the JSON as U+FFFD replacement characters. The line is
  // kept, and the second line passes unchanged.
  EXPECT_FALSE(c.Deployed("d1", "", "", {"vnc"}, {"VNC: НЕ ВСТАЛ — \x8f\xe0\xa8", "ок"}));
  ASSERT_EQ(fake->requests.size(), 1u);
  ASSERT_TRUE(fake->requests[0].body.has_value());
  const Json sent = Json::parse(*fake->requests[0].body);
  ASSERT_EQ(sent["log"].size(), 2u);
  const std::string line = sent["log"][0];
  EXPECT_TRUE(line.starts_with("VNC: НЕ ВСТАЛ — \uFFFD")) << line;
  EXPECT_TRUE(line.ends_with("\uFFFD")) << line;
  EXPECT_EQ(sent["log"][1], "ок");
}

TEST_F(ClientTest, DeeplyNestedErrorDetailIsNoCrash) {
  // About 60 KB, well under the 1 MiB cap; then a much deeper one.
  for (size_t depth : {size_t{30000}, size_t{200000}}) {
    // With depth 30000 the body is about 60 KB, and with 200000 about 400 KB. Both stay under the
    // answer limit. 503 runs through all three retries, while the 4xx codes stop after one
    // request.
    const std::string body = R"({"detail":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    for (int status : {400, 409, 422, 503}) {
      SCOPED_TRACE(status);
      auto c = Make({Answer(status, body), Answer(status, body), Answer(status, body)});
      Error err = c.Do("GET", "/x", nullptr, nullptr);
      // The message ends with the body's first 300 bytes, so the detail is shown as raw text cut
      // to length and its nesting is not rebuilt.
      EXPECT_TRUE(err.Message().ends_with(body.substr(0, 300))) << err.Message().substr(0, 100);
    }
  }
}

// A 200 whose body cannot be decoded fails after one request, with no retry, and leaves the record
// alone. The three messages cover a body that is not JSON (with the byte position), a member of
// the wrong type, and an array where an object was expected.
TEST_F(ClientTest, UndecodableAnswerFailsAfterOneRequestAndLeavesTheRecordAlone) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"<html>ok</html>", "ответ сервера — не JSON (ошибка в байте 1)"},
      {R"({"name":"ПК-1","count":"два"})", "ответ сервера: поле «count»: текст вместо целого числа"},
      {R"(["name"])", "ответ сервера: массив вместо объекта"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    Record got{"было", 7};
    auto c = Make({Answer(200, tc.body), Answer(200, "{}")});
    Error err = c.Do("GET", "/x", nullptr, api::Client::Into(got));
    EXPECT_EQ(err.Message(), tc.want);
    EXPECT_EQ(fake->requests.size(), 1u);
    EXPECT_EQ(got.Name, "было");
    EXPECT_EQ(got.Count, 7);
  }
}

TEST_F(ClientTest, AnswersAreReadUpToOneMebibyte) {
  // A complete JSON text of exactly 1 MiB followed by junk: the junk is never read.
  std::string exact = R"({"name":"ПК-1"})";
  // kMaxAnswerBytes is 1 MiB (1048576 bytes). The JSON object is padded with spaces to exactly
  // that size, so it is complete at the limit.
  exact.resize(api::kMaxAnswerBytes, ' ');
  Record got;
  auto c = Make({Answer(200, exact + "junk beyond the limit")});
  EXPECT_FALSE(c.Do("GET", "/x", nullptr, api::Client::Into(got)));
  EXPECT_EQ(got.Name, "ПК-1");
  // The reader stops at the limit, so the junk after it is never read.
  EXPECT_EQ(fake->bytes_read, api::kMaxAnswerBytes);

  // A JSON text longer than the limit is cut and fails to decode.
  std::string longer = R"({"name":")" + std::string(api::kMaxAnswerBytes, 'x') + R"("})";
  auto c2 = Make({Answer(200, longer)});
  Error err = c2.Do("GET", "/x", nullptr, api::Client::Into(got));
  // The text is cut at 1048576 bytes inside the string, so parsing fails at byte 1048577, one past
  // the last byte read.
  EXPECT_EQ(err.Message(), "ответ сервера — не JSON (ошибка в байте 1048577)");
  EXPECT_EQ(fake->bytes_read, api::kMaxAnswerBytes);
}

// break_after ends the body right after the JSON. The client uses the part that arrived and reads
// the detail from it.
TEST_F(ClientTest, BrokenReadUsesWhatArrived) {
  const std::string whole = R"({"detail":"нет"})";
  Scripted s = Answer(404, whole + std::string(100, ' '));
  s.break_after = whole.size();
  auto c = Make({s});
  EXPECT_EQ(c.Do("GET", "/x", nullptr, nullptr).Message(), "404 Not Found: нет");
}

// Every request carries Content-Type application/json, and a client with a token adds a second
// header, "Bearer <token>". A GET is sent with no body. The timeout is kRequestTimeout, and a body
// is written as compact JSON.
TEST_F(ClientTest, HeadersAndBodyOnTheWire) {
  auto anon = Make({Answer(200, "")});
  EXPECT_FALSE(anon.Do("GET", "/api/v1/setup/clients", nullptr, nullptr));
  ASSERT_EQ(fake->requests.size(), 1u);
  const net::Request& get = fake->requests[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.url.scheme, "https");
  EXPECT_EQ(get.url.host, "velmo.test");
  EXPECT_EQ(get.url.port, 8443);
  EXPECT_EQ(get.url.target, "/api/v1/setup/clients");
  EXPECT_FALSE(get.body.has_value());
  EXPECT_EQ(get.timeout, api::kRequestTimeout);
  ASSERT_EQ(get.headers.size(), 1u);
  EXPECT_EQ(get.headers[0].name, "Content-Type");
  EXPECT_EQ(get.headers[0].value, "application/json");

  auto signed_in = Make({Answer(200, "")}, "tok-123");
  const Json body = {{"verifier", "v"}};
  EXPECT_FALSE(signed_in.Do("POST", "/p", &body, nullptr));
  const net::Request& post = fake->requests.at(0);
  ASSERT_EQ(post.headers.size(), 2u);
  EXPECT_EQ(post.headers[1].name, "Authorization");
  EXPECT_EQ(post.headers[1].value, "Bearer tok-123");
  EXPECT_EQ(post.body, R"({"verifier":"v"})");
}

TEST_F(ClientTest, RequestsThatCannotBeBuiltFailAtOnce) {
  auto fake_ = std::make_shared<FakeTransport>(std::vector<Scripted>{Answer(200, "")});
  api::Options o;
  o.transport = fake_;
  o.sleep = [this](Duration d) { waits.push_back(d); };
  Error url = api::Client("velmo.test", "", o).Do("GET", "/x", nullptr, nullptr);
  EXPECT_EQ(url.Message(), "неверный адрес сервера «velmo.test/x»: нет схемы http:// или https://");
  EXPECT_TRUE(fake_->requests.empty());

  Scripted refused;
  refused.failure = Error::Typed("метод не принят", net::RequestInvalid());
  auto c3 = Make({refused, Answer(200, "")});
  EXPECT_EQ(c3.Do("BREW", "/x", nullptr, nullptr).Message(), "метод не принят");
  EXPECT_EQ(fake->requests.size(), 1u);
  EXPECT_TRUE(waits.empty());
}

// What each operation sends: method, target and body.
TEST_F(ClientTest, OperationsOnTheWire) {
  // Path segments and query values are percent-encoded: "/" as %2F, a space as %20, "&" as %26,
  // "=" as %3D and "?" as %3F. Empty strings and lists are left out of the body, so Deployed with
  // nothing to report sends {}, and Fix sends only the fields it was given. Register always sends
  // the three want_ flags, false by default. DesktopPoll goes out without a token.
  struct Case {
    std::string name;
    std::function<Error(const api::Client&)> call;
    std::string method, target;
    Json body;  // null: no body
    bool token = true;
    std::string answer;  // empty: 204 without a body
  };
  api::RegisterRequest reg;
  reg.ClientID = "c1";
  reg.DeviceID = "d1";
  reg.Kind = "pc";
  reg.Hostname = "PC-01";
  const Case cases[] = {
      {"SetupClients", [](const api::Client& c) { return c.SetupClients().error(); }, "GET",
       "/api/v1/setup/clients", nullptr},
      {"SetupDevices", [](const api::Client& c) { return c.SetupDevices("org/42", "").error(); }, "GET",
       "/api/v1/setup/clients/org%2F42/devices?kind=", nullptr},
      {"SetupDevices with kind", [](const api::Client& c) { return c.SetupDevices("c 1", "pc&x=1").error(); },
       "GET", "/api/v1/setup/clients/c%201/devices?kind=pc%26x%3D1", nullptr},
      {"Register", [&](const api::Client& c) { return c.Register(reg).error(); }, "POST",
       "/api/v1/setup/register",
       {{"client_id", "c1"}, {"device_id", "d1"}, {"kind", "pc"}, {"hostname", "PC-01"},
        {"want_rustdesk", false}, {"want_vnc", false}, {"want_zabbix", false}},
       true, R"({"device_id":"d1","agent_token":"t"})"},
      {"Deployed", [](const api::Client& c) { return c.Deployed("d/1", "123 456", "", {"vnc"}, {"a", "b"}); },
       "POST", "/api/v1/setup/devices/d%2F1/deployed",
       {{"rustdesk_id", "123 456"}, {"failed", {"vnc"}}, {"log", {"a", "b"}}}},
      {"Deployed with nothing to report", [](const api::Client& c) { return c.Deployed("d1", "", "", {}, {}); },
       "POST", "/api/v1/setup/devices/d1/deployed", Json::object()},
      {"Fix", [](const api::Client& c) { return c.Fix("d1", "0042", "", "", "", "").error(); }, "PATCH",
       "/api/v1/setup/devices/d1", {{"number", "0042"}}},
      {"Fix everything", [](const api::Client& c) { return c.Fix("d1", "1", "Т", "laptop", "rmk", "c3").error(); },
       "PATCH", "/api/v1/setup/devices/d1",
       {{"number", "1"}, {"title", "Т"}, {"kind", "laptop"}, {"tariff", "rmk"}, {"client_id", "c3"}}},
      {"DeviceState", [](const api::Client& c) { return c.DeviceState("d?1").error(); }, "GET",
       "/api/v1/setup/devices/d%3F1/state", nullptr},
      {"DesktopPoll", [](const api::Client& c) { return c.DesktopPoll("abc").error(); }, "POST",
       "/api/v1/auth/desktop/poll", {{"verifier", "abc"}}, false},
      {"Inventory", [](const api::Client& c) { return c.Inventory({{"cpu", "i5"}, {"ram_gb", 7.8}}).error(); },
       "POST", "/api/v1/inventory", {{"data", {{"cpu", "i5"}, {"ram_gb", 7.8}}}}},
      {"Heartbeat", [](const api::Client& c) { return c.Heartbeat("0.1.0"); }, "POST", "/api/v1/agent/heartbeat",
       {{"version", "0.1.0"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Register is the only case here whose answer must be read, so it gets a 200 with a body; the
    // others get a 204.
    auto c = Make({tc.answer.empty() ? Answer(204, "") : Answer(200, tc.answer)}, tc.token ? "session" : "");
    EXPECT_FALSE(tc.call(c));
    ASSERT_EQ(fake->requests.size(), 1u);
    const net::Request& r = fake->requests[0];
    EXPECT_EQ(r.method, tc.method);
    EXPECT_EQ(r.url.target, tc.target);
    if (tc.body.is_null()) {
      EXPECT_FALSE(r.body.has_value());
    } else {
      ASSERT_TRUE(r.body.has_value());
      EXPECT_EQ(Json::parse(*r.body), tc.body);
    }
    // Two headers with a token (Content-Type and Authorization), one without.
    EXPECT_EQ(r.headers.size(), tc.token ? 2u : 1u);
  }
}

// The answers are used in order, one per call. Unknown members are ignored, missing ones stay
// empty, and a null inventory_at becomes "". Deploy.Any() is true when a deploy flag is set and
// false when the answer has no deploy object.
TEST_F(ClientTest, OperationsReadTheirAnswers) {
  auto c = Make({
      Answer(200, R"([{"id":"c1","title":"Ромашка","code":"ROM","extra":[1]},{"id":"c2"}])"),
      Answer(200, R"([{"id":"d1","number":"0001","title":"PC-01","kind":"pc","status":"online",)"
                  R"("last_seen":"2026-01-01T00:00:00Z","has_agent":true,"hostname":"pc-01"}])"),
      Answer(200, R"({"device_id":"d9","agent_token":"at","number":"0100","title":"PC-9","existing":true,)"
                  R"("replaced_agent":true,"revived":false,"deploy":{"vnc":true,"vnc_port":5901,)"
                  R"("zabbix_classic":true,"bginfo_exe_url":"/files/b.exe"}})"),
      Answer(200, R"({"id":"d9","status":"online","b24_item_id":12,"client_title":"Ромашка","inventory_at":null})"),
      Answer(200, R"({"ready":true})"),
      Answer(200, R"({"changed":true})"),
      Answer(200, R"({"device_id":"d10","agent_token":"at2"})"),
  });
  auto clients = c.SetupClients();
  ASSERT_TRUE(clients.ok()) << clients.error().Message();
  ASSERT_EQ(clients->size(), 2u);
  EXPECT_EQ((*clients)[0].Title, "Ромашка");
  EXPECT_EQ((*clients)[0].Code, "ROM");
  EXPECT_EQ((*clients)[1].ID, "c2");
  EXPECT_EQ((*clients)[1].Title, "");

  auto devices = c.SetupDevices("c1", "");
  ASSERT_TRUE(devices.ok()) << devices.error().Message();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_TRUE((*devices)[0].HasAgent);
  EXPECT_EQ((*devices)[0].LastSeen, "2026-01-01T00:00:00Z");
  EXPECT_EQ((*devices)[0].Hostname, "pc-01");

  auto reg = c.Register({});
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  EXPECT_EQ(reg->AgentToken, "at");
  EXPECT_TRUE(reg->Existing);
  EXPECT_TRUE(reg->ReplacedAgent);
  EXPECT_TRUE(reg->Deploy.VNC);
  EXPECT_EQ(reg->Deploy.VNCPort, 5901);
  EXPECT_EQ(reg->Deploy.BGInfoExeURL, "/files/b.exe");
  EXPECT_TRUE(reg->Deploy.Any());

  auto state = c.DeviceState("d9");
  ASSERT_TRUE(state.ok()) << state.error().Message();
  EXPECT_EQ(state->B24ItemID, 12);
  EXPECT_EQ(state->ClientTitle, "Ромашка");
  EXPECT_EQ(state->InventoryAt, "");

  auto poll = c.DesktopPoll("v");
  ASSERT_TRUE(poll.ok());
  EXPECT_TRUE(poll->Ready);
  EXPECT_EQ(poll->Token, "");

  auto changed = c.Inventory(Json::object());
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(*changed);

  auto bare = c.Register({});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->DeviceID, "d10");
  EXPECT_FALSE(bare->Deploy.Any());
}

// A 429 is not retried and becomes a ThrottledError whose RetryAfter comes from the header, here
// 12 s. The second 429 has no header, so its RetryAfter is an empty optional.
TEST_F(ClientTest, TooManyRequestsIsNotRetriedAndCarriesItsRetryAfter) {
  Scripted throttled = Answer(429, R"({"detail":"не так часто"})");
  throttled.headers = {{"Retry-After", "12"}};
  auto c = Make({throttled, Answer(429, "")});
  auto poll = c.DesktopPoll("v");
  ASSERT_FALSE(poll.ok());
  EXPECT_EQ(poll.error().Message(), "429 Too Many Requests: не так часто");
  const auto* t = poll.error().As<api::ThrottledError>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->RetryAfter, Duration(12s));
  EXPECT_EQ(fake->requests.size(), 1u);
  EXPECT_TRUE(waits.empty());
  // Without the header: throttled all the same, no pause given.
  auto again = c.DesktopPoll("v");
  ASSERT_NE(again.error().As<api::ThrottledError>(), nullptr);
  EXPECT_FALSE(again.error().As<api::ThrottledError>()->RetryAfter);
}

// Retry-After is read either as whole seconds, with spaces trimmed, or as an IMF-fixdate. A date
// is measured against the server's Date header when that header is readable, and against now
// otherwise. For example, 09:00:30 with Date 09:00:00 gives 30 s even though our clock is an hour
// ahead. A date already past gives 0. Negative or fractional numbers, an empty value, other date
// formats, and an impossible day or hour give no value.
TEST(RetryAfter, SecondsOrAnHttpDateFromTheServersClock) {
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + 10h;  // 10:00:00 GMT
  const char date[] = "Wed, 16 Dec 2026 09:00:00 GMT";  // the server's clock is an hour behind ours
  struct Case {
    const char* value;
    const char* date;
    std::optional<Duration> want;
  } cases[] = {
      {"120", "", Duration(120s)},
      {" 0 ", "", Duration(0s)},
      {"Wed, 16 Dec 2026 09:00:30 GMT", date, Duration(30s)},
      {"Wed, 16 Dec 2026 10:00:30 GMT", "", Duration(30s)},          // no Date: our clock
      {"Wed, 16 Dec 2026 10:00:30 GMT", "yesterday", Duration(30s)},  // an unreadable Date: our clock
      {"Wed, 16 Dec 2026 08:00:00 GMT", date, Duration(0s)},          // already past
      {"-5", "", std::nullopt},
      {"1.5", "", std::nullopt},
      {"", "", std::nullopt},
      {"Wednesday, 16-Dec-26 09:00:30 GMT", date, std::nullopt},  // only IMF-fixdate is read
      {"Wed, 31 Feb 2026 09:00:30 GMT", date, std::nullopt},
      {"Wed, 16 Dec 2026 25:00:30 GMT", date, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api::retryAfter(c.value, c.date, now), c.want) << c.value << " / " << c.date;
  }
}

// On failure the result holds only the error. A 404 keeps its detail, a 410 becomes a RetiredError
// even for DesktopPoll, and a 422 with an empty body gives an empty detail.
TEST_F(ClientTest, OperationsReturnNoValueOnError) {
  auto c = Make({Answer(404, R"({"detail":"нет"})"), Answer(410, ""), Answer(422, "")});
  auto list = c.SetupClients();
  EXPECT_EQ(list.error().Message(), "404 Not Found: нет");
  auto poll = c.DesktopPoll("v");
  EXPECT_TRUE(poll.error().Is<api::RetiredError>());
  EXPECT_EQ(c.Inventory(Json::object()).error().Message(), "422 Unprocessable Entity: ");
}

}  // namespace
