// The JSON form of the records, the plan, the server's error detail and the
// host-name match.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "api/errors.h"
#include "api/hostname.h"
#include "api/json_fields.h"
#include "api/plan.h"
#include "api/records.h"

using namespace velmo;
using Json = nlohmann::json;

namespace {

// Comparison is by JSON value, so member order does not matter. client_id, kind, hostname and the
// three want flags are written even when empty or false, as the empty kind shows. device_id,
// number, title, platform, addresses, tariff and force_new appear only once set: the fresh request
// has no device_id at all.
TEST(Records, RegisterRequestLeavesOutOnlyTheOptionalMembers) {
  api::RegisterRequest existing;
  existing.ClientID = "c1";
  existing.DeviceID = "d1";
  existing.Hostname = "PC-01";
  EXPECT_EQ(api::ToJSON(existing),
            Json::parse(R"({"client_id":"c1","device_id":"d1","kind":"","hostname":"PC-01",
                           "want_rustdesk":false,"want_vnc":false,"want_zabbix":false})"));

  api::RegisterRequest fresh;
  fresh.ClientID = "c1";
  fresh.Number = "0100";
  fresh.Title = "Бухгалтерия";
  fresh.Kind = "laptop";
  fresh.Hostname = "nb-7";
  fresh.Platform = "windows";
  fresh.Addresses = {"10.0.0.5", "192.168.1.7"};
  fresh.WantRustDesk = true;
  fresh.WantZabbix = true;
  fresh.Tariff = "rmk";
  fresh.ForceNew = true;
  EXPECT_EQ(api::ToJSON(fresh),
            Json::parse(R"({"client_id":"c1","number":"0100","title":"Бухгалтерия","kind":"laptop",
                           "hostname":"nb-7","platform":"windows","addresses":["10.0.0.5","192.168.1.7"],
                           "want_rustdesk":true,"want_vnc":false,"want_zabbix":true,"tariff":"rmk",
                           "force_new":true})"));
}

// An empty report or correction encodes to {}; each member, the log array included, is written
// only when set.
TEST(Records, ReportAndCorrectionSendOnlyWhatIsSet) {
  EXPECT_EQ(api::ToJSON(api::DeployedRequest{}), Json::object());
  api::DeployedRequest report;
  report.VNCHost = "10.0.0.5";
  report.Log = {"RustDesk: готов"};
  EXPECT_EQ(api::ToJSON(report), Json::parse(R"({"vnc_host":"10.0.0.5","log":["RustDesk: готов"]})"));

  api::FixRequest fix;
  fix.Number = "0042";
  EXPECT_EQ(api::ToJSON(fix), Json::parse(R"({"number":"0042"})"));
  EXPECT_EQ(api::ToJSON(api::FixRequest{}), Json::object());
}

// Each message gives the dotted path of the member and what was found in place of what was wanted.
// A fraction is refused for an integer, and so is a whole number too large for the member.
TEST(Records, WrongTypesNameTheMember) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"deploy":{"vnc_port":"5900"}})", "ответ сервера: поле «deploy.vnc_port»: текст вместо целого числа"},
      {R"({"deploy":{"vnc_port":5900.5}})", "ответ сервера: поле «deploy.vnc_port»: дробное число вместо целого числа"},
      {R"({"deploy":{"vnc_port":4294967296}})", "ответ сервера: поле «deploy.vnc_port»: число вне допустимого диапазона"},
      {R"({"deploy":true})", "ответ сервера: поле «deploy»: логическое значение вместо объекта"},
      {R"({"existing":"yes"})", "ответ сервера: поле «existing»: текст вместо логического значения"},
      {R"({"agent_token":123})", "ответ сервера: поле «agent_token»: целое число вместо текста"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    api::RegisterResponse got;
    // The preset Number shows that a failed decode leaves the target as it was, not half filled.
    got.Number = "было";
    EXPECT_EQ(api::json::DecodeAnswer(tc.body, got).Message(), tc.want);
    EXPECT_EQ(got.Number, "было");
  }

  // In a list the path starts with the element index, "[1].hostname". An object where a list is
  // wanted is refused at the top, and the list stays empty.
  std::vector<api::SetupDevice> list;
  EXPECT_EQ(api::json::DecodeAnswer(R"([{"id":"a"},{"hostname":["x"]}])", list).Message(),
            "ответ сервера: поле «[1].hostname»: массив вместо текста");
  EXPECT_EQ(api::json::DecodeAnswer(R"({"id":"a"})", list).Message(), "ответ сервера: объект вместо массива");
  EXPECT_TRUE(list.empty());
}

// A record far larger than any element of the answer: were room made for
// every element before the first is checked, a megabyte of "0," would ask
// for half a million of them (tens of gigabytes).
struct Bulky {
  // 64 KiB of padding per element, so any room reserved for unchecked elements would show as a
  // huge allocation.
  std::array<char, 1 << 16> pad{};
  std::string id;
};
// A Bulky decodes from an object with a text "id", as the two-element list below shows.
Error Decode(const Json& v, std::string_view where, Bulky& out) {
  return api::json::Fields(v, std::string(where)).Text("id", out.id).Done();
}

TEST(Records, ListMemoryFollowsCheckedElements) {
  // "[0" plus ",0" pairs until the text reaches 1 << 20 = 1048576 characters: about half a million
  // integer elements.
  std::string zeros = "[0";
  while (zeros.size() < (size_t{1} << 20)) zeros += ",0";
  zeros += "]";
  std::vector<Bulky> list;
  // The very first element is an integer, so decoding fails at "[0]" and the list stays empty.
  EXPECT_EQ(api::json::DecodeAnswer(zeros, list).Message(), "ответ сервера: поле «[0]»: целое число вместо объекта");
  EXPECT_TRUE(list.empty());

  std::vector<api::SetupDevice> devices;
  EXPECT_EQ(api::json::DecodeAnswer(zeros, devices).Message(),
            "ответ сервера: поле «[0]»: целое число вместо объекта");
  // The returned Error tests false on success, hence ASSERT_FALSE for a good decode.
  ASSERT_FALSE(api::json::DecodeAnswer(R"([{"id":"a"},{"id":"b"}])", list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, "b");
}

// The bodies cover null and empty elements, nested unknown members, a duplicate key, wrong element
// types, a list nested in a list, a top level that is not a list, trailing text, a cut-off
// document and a byte that is not UTF-8.
TEST(Records, ListsReadAsTheyAreParsedEndAsTheParsedDocumentDoes) {
  // Every body gives the same records or the same error both ways; a failed
  // read leaves the list as it was.
  const char* const bodies[] = {
      R"([{"id":"1","title":"Ромашка","number":"ПК-1","has_agent":true,"hostname":"pc1"},null,{}])",
      R"([{"id":"1","extra":{"deep":[1,{"x":[]}]},"title":"a","title":"b","kind":[1]}])",
      R"([{"id":"1","title":null,"status":"active","last_seen":"2026-12-01"}])",
      R"([{"id":"1"},{"id":2,"title":false},{"id":3}])",
      R"([{"id":"1","has_agent":"yes"}])",
      R"([{"id":"1"},"x"])",
      R"([[{"id":"1"}]])",
      R"({"id":"1"})",
      R"("text")",
      "null",
      "[]",
      R"([{"id":"1"},{"id":2}] x)",
      R"([{"id":"1", "title":"a)",
      "[{\"title\":\"\xff\"}]",
  };
  // Compares element by element through the encoded JSON of eight fields, so a difference in any
  // of them, or in length, counts as not the same.
  auto same = [](const auto& a, const auto& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (api::json::Encode(Json{a[i].ID, a[i].Title, a[i].Number, a[i].Kind, a[i].Status, a[i].LastSeen,
                                 a[i].HasAgent, a[i].Hostname}).value() !=
          api::json::Encode(Json{b[i].ID, b[i].Title, b[i].Number, b[i].Kind, b[i].Status, b[i].LastSeen,
                                 b[i].HasAgent, b[i].Hostname}).value()) {
        return false;
      }
    }
    return true;
  };
  for (const char* body : bodies) {
    // Both lists start with one element whose ID is "kept", so a failed read must leave it in both
    // and a successful one must replace it in both.
    std::vector<api::SetupDevice> parsed(1), streamed(1);
    parsed[0].ID = streamed[0].ID = "kept";
    Error a = api::json::DecodeAnswer(body, parsed);
    Error b = api::DecodeListAnswer(body, streamed);
    // Errors are compared by message, with no error as the empty string.
    EXPECT_EQ(a ? a.Message() : "", b ? b.Message() : "") << body;
    EXPECT_TRUE(same(parsed, streamed)) << body;
  }
  // The streaming path also reads client references; a title holding guillemets comes back
  // unchanged.
  std::vector<api::ClientRef> clients;
  ASSERT_FALSE(api::DecodeListAnswer(R"([{"id":"7","title":"ООО «Ромашка»","code":"R"}])", clients));
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].Title, "ООО «Ромашка»");
  EXPECT_EQ(clients[0].Code, "R");
}

// Any is true when at least one of the five tool flags is on. The classic-agent flag, ports, host
// names and unknown members do not count. Decoding accepts an unknown member without error.
TEST(Plan, AnyCountsTheFiveToolsButNotTheClassicAgentChoice) {
  struct Case {
    std::string body;
    bool any;
  } cases[] = {
      {"{}", false},
      {R"({"zabbix_classic":true,"vnc_port":5900,"rustdesk_host":"rd"})", false},
      {R"({"rustdesk":true})", true},
      {R"({"vnc":true})", true},
      {R"({"zabbix":true})", true},
      {R"({"bginfo":true})", true},
      {R"({"smartmontools":true})", true},
      {R"({"rustdesk":false,"vnc":false,"unknown":true})", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    plan::Deploy d;
    ASSERT_FALSE(plan::Decode(Json::parse(tc.body), "deploy", d));
    EXPECT_EQ(d.Any(), tc.any);
  }
}

// Checking every text member in one vector means a member read under the wrong key shows up as a
// single misplaced value.
TEST(Plan, EveryMemberIsRead) {
  const Json j = Json::parse(R"({
    "rustdesk":true,"rustdesk_msi_url":"/f/rd.msi","rustdesk_host":"rd.h","rustdesk_relay":"relay.h",
    "rustdesk_key":"k","rustdesk_api":"api.h","rustdesk_password":"p1",
    "vnc":true,"vnc_msi_url":"/f/vnc.msi","vnc_port":5901,"vnc_password":"p2",
    "zabbix":true,"zabbix_msi_url":"/f/z.msi","zabbix_server":"z.h","zabbix_hostname":"0100",
    "zabbix_classic":true,"bginfo":true,"bginfo_exe_url":"/f/b.exe","bginfo_config_url":"/f/v.bgi",
    "smartmontools":true,"smartmontools_url":"/f/s.exe",
    "rustdesk_msi_sha256":"h1","vnc_msi_sha256":"h2","zabbix_msi_sha256":"h3","smartmontools_sha256":"h4",
    "bginfo_exe_sha256":"h5","bginfo_config_sha256":"h6","require_signed":true})");
  plan::Deploy d;
  ASSERT_FALSE(plan::Decode(j, "deploy", d));
  const std::vector<std::string> texts = {
      d.RustDeskMSIURL, d.RustDeskHost, d.RustDeskRelay, d.RustDeskKey, d.RustDeskAPI,
      d.RustDeskPassword, d.VNCMSIURL, d.VNCPassword, d.ZabbixMSIURL, d.ZabbixServer,
      d.ZabbixHostname, d.BGInfoExeURL, d.BGInfoConfigURL, d.SmartmontoolsURL,
      d.RustDeskMSISHA256, d.VNCMSISHA256, d.ZabbixMSISHA256, d.SmartmontoolsSHA256,
      d.BGInfoExeSHA256, d.BGInfoConfigSHA256};
  EXPECT_EQ(texts, (std::vector<std::string>{"/f/rd.msi", "rd.h", "relay.h", "k", "api.h", "p1",
                                             "/f/vnc.msi", "p2", "/f/z.msi", "z.h", "0100",
                                             "/f/b.exe", "/f/v.bgi", "/f/s.exe",
                                             "h1", "h2", "h3", "h4", "h5", "h6"}));
  EXPECT_EQ(d.VNCPort, 5901);
  EXPECT_TRUE(d.RustDesk && d.VNC && d.Zabbix && d.ZabbixClassic && d.BGInfo && d.Smartmontools &&
              d.RequireSigned);
}

TEST(Records, PollAnswerCarriesThePaceTheServerAsksFor) {
  api::PollAnswer a;
  // A slow_down answer carries both the interval and the error code; an interval given as text is
  // refused with the member named.
  ASSERT_FALSE(api::Decode(Json::parse(R"({"ready":false,"interval":5,"error":"slow_down"})"), "", a));
  EXPECT_EQ(a.Interval, 5);
  EXPECT_EQ(a.Error, "slow_down");
  api::PollAnswer plain;
  ASSERT_FALSE(api::Decode(Json::parse(R"({"ready":false})"), "", plain));
  EXPECT_EQ(plain.Interval, 0);  // absent: the client keeps its pace
  EXPECT_EQ(api::Decode(Json::parse(R"({"ready":false,"interval":"5"})"), "", a).Message(),
            "ответ сервера: поле «interval»: текст вместо целого числа");
}

// A text detail comes back as it is. A number, boolean or object detail is written back as JSON
// with object keys sorted ("a" before "b", "x" before "y"). A null detail, a body without detail,
// a non-object or non-JSON falls back to the body itself. The result is cut to 300 bytes, and each
// byte that is not UTF-8 becomes U+FFFD.
TEST(TrimDetail, OneLineFromWhateverTheServerSent) {
  const std::string long_text(1000, 'z');
  // 299 ASCII bytes and then "ж" (two bytes): the cut falls inside it.
  const std::string cut_inside = std::string(299, 'a') + "жжж";
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"detail":"нет доступа"})", "нет доступа"},
      {R"({"detail":""})", ""},
      {R"({"detail":42})", "42"},
      {R"({"detail":false})", "false"},
      {R"({"detail":{"b":[1,2],"a":{"y":1,"x":null}}})", R"({"a":{"x":null,"y":1},"b":[1,2]})"},
      {R"({"detail":null,"x":1})", R"({"detail":null,"x":1})"},
      {R"({"message":"нет"})", R"({"message":"нет"})"},
      {R"(["detail"])", R"(["detail"])"},
      {"", ""},
      {long_text, long_text.substr(0, 300)},
      // The character the limit falls into is left out whole.
      {cut_inside, std::string(299, 'a')},
      {std::string(298, 'a') + "жжж", std::string(298, 'a') + "ж"},
      // Bytes that are not UTF-8 (a proxy's page in code page 1251).
      {"\xce\xf8\xe8\xe1\xea\xe0 502", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD 502"},
      {R"({"detail":"x)" "\xff" R"("})", R"({"detail":"x)" "\uFFFD" R"("})"},
  };
  // Tracing the cuts: 298 "a" plus one two-byte "ж" fills exactly 300 bytes, so one "ж" stays.
  // With 299 "a" the first "ж" would need bytes 300 and 301, so it is dropped and 299 bytes
  // remain.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body.substr(0, 40));
    EXPECT_EQ(api::trimDetail(tc.body), tc.want);
  }
}

TEST(TrimDetail, DeeplyNestedDetailFallsBackToTheBodyStart) {
  // Written out again, a detail this deep would take one stack frame per
  // level; the process would die on the first answer carrying it.
  for (size_t depth : {api::kDetailDepth, api::kDetailDepth + 1, size_t{200000}}) {
    SCOPED_TRACE(depth);
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    const std::string body = R"({"detail":)" + nested + "}";
    const std::string got = api::trimDetail(body);
    EXPECT_EQ(got, depth <= api::kDetailDepth ? nested : body.substr(0, 300));
    EXPECT_EQ(api::conflictFrom(body).Message(), got);
  }
  // Objects count as levels too.
  std::string objects;
  // Each level adds the five bytes {"a":, then a single 0 and 100000 closing braces end the
  // document. Objects must hit the depth limit just as arrays do, and the answer still comes back
  // cut to 300 bytes.
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  objects += "0" + std::string(100000, '}');
  EXPECT_EQ(api::trimDetail(R"({"detail":)" + objects + "}").size(), 300u);
}

// shortHost trims whitespace, including non-breaking and em spaces, lowercases Cyrillic too, and
// keeps what stands before the first dot. A name that starts with a dot gives an empty result.
TEST(Hostname, ShortHost) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  PC-01.corp.local\t", "pc-01"},
      {"БУХ-ПК", "бух-пк"},
      {"\u00a0nb-7\u2003", "nb-7"},
      {".local", ""},
      {"", ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(api::shortHost(tc.in), tc.want) << tc.in;
}

// The host is shortened, then compared with each card's host name and its shortened title; the
// first card in list order that matches either one wins. So d3, whose title "pc-01.corp" shortens
// to "pc-01", beats d4, whose host name matches. An empty or blank short name matches nothing,
// even cards whose fields are blank.
TEST(Hostname, MatchHostname) {
  auto dev = [](std::string id, std::string host, std::string title) {
    api::SetupDevice d;
    d.ID = std::move(id);
    d.Hostname = std::move(host);
    d.Title = std::move(title);
    return d;
  };
  const std::vector<api::SetupDevice> by_host = {dev("d0", "other", "Другой"), dev("d1", "pc-01", "Бухгалтерия")};
  const std::vector<api::SetupDevice> by_title = {dev("d2", "", "PC-01")};
  const std::vector<api::SetupDevice> title_first = {dev("d3", "x", "pc-01.corp"), dev("d4", "pc-01", "y")};
  const std::vector<api::SetupDevice> blank_cards = {dev("d5", "", ""), dev("d6", "  ", "")};
  struct Case {
    std::string name;
    // Held by reference; the lists above outlive the case array.
    const std::vector<api::SetupDevice>& list;
    std::string host, want;  // want: the ID, or empty for no match
  } cases[] = {
      {"host name with blanks, capitals and domain", by_host, "  PC-01.corp.local ", "d1"},
      {"by title", by_title, "PC-01.corp.local", "d2"},
      {"the first card wins, matched by title", title_first, "PC-01", "d3"},
      {"no card matches", by_host, "pc-02", ""},
      {"empty host name", blank_cards, "", ""},
      {"blank host name", blank_cards, " \t ", ""},
      {"domain only", blank_cards, ".corp", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = api::MatchHostname(tc.list, tc.host);
    // An empty ID stands for no match, so one comparison covers both outcomes.
    EXPECT_EQ(got ? got->ID : "", tc.want);
  }
}

}  // namespace
