/*
 * Tests the rules for the server address read from the environment, the kind and tariff
 * vocabularies, and the clock text. The address must start with https (any letter case) and name a
 * host; trailing slashes are trimmed, and an unset or empty value falls back to the default. Kinds
 * and tariffs map between list positions and exact, case-sensitive names, and an unknown name or
 * an out-of-range position lands on the list's default entry.
 */
#include <gtest/gtest.h>

#include "app/rules.h"

using namespace velmo::app;

TEST(ApiBase, TrailingSlashesAndEmptyValues) {
  struct Case {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {"https://x//", "https://x"},
      {"https://x/api/", "https://x/api"},
      {"https://x", "https://x"},
      {"", "https://default"},
      {std::nullopt, "https://default"},
  };
  // value_or("<error>") turns a refused address into a text no case expects, so a refusal fails
  // the comparison instead of throwing.
  for (const auto& c : cases) EXPECT_EQ(ApiBase(c.env, "https://default").value_or("<error>"), c.want) << c.env.value_or("<unset>");
}

TEST(ApiBase, OnlyHttpsIsAccepted) {
  // The session token goes in every request: never over plain http.
  for (const char* bad : {"http://velmo.example.ru", "HTTP://x", "velmo.example.ru", "ftp://x", "https://", "https:///",
                          "https:/x", " https://x"}) {
    // Each of these either lacks the https scheme, names no host, or has a leading space, and all
    // get the same message.
    auto got = ApiBase(std::string(bad), "https://default");
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Message(),
              "переменная VELMO_API: адрес сервера должен начинаться с https:// и называть сервер");
  }
  // The scheme is matched regardless of letter case, and the host, port and letter case are kept
  // as given; only the trailing slash goes.
  EXPECT_EQ(ApiBase(std::string("HTTPS://Velmo.test:8443/"), "x").value_or(""), "HTTPS://Velmo.test:8443");
}

TEST(Vocabularies, KindsAndTariffs) {
  EXPECT_EQ(kindAt(1), "laptop");
  EXPECT_EQ(kindAt(0), "pc");
  // A negative position falls back to "pc", the same as position 0.
  EXPECT_EQ(kindAt(-1), "pc");
  EXPECT_EQ(kindIndex("laptop"), 1);
  EXPECT_EQ(kindIndex(""), 0);
  EXPECT_EQ(kindIndex("server"), 0);

  EXPECT_EQ(tariffAt(1), "rmk");
  EXPECT_EQ(tariffAt(2), "single");
  EXPECT_EQ(tariffAt(5), "ws");
  // Positions past the end or below zero both give "ws".
  EXPECT_EQ(tariffAt(-1), "ws");
  EXPECT_EQ(tariffIndex("rmk"), 1);
  EXPECT_EQ(tariffIndex("RMK"), 0);  // exact, case-sensitive
  EXPECT_EQ(tariffIndex(""), 0);
}

TEST(ClockText, TwoDigitsEach) {
  EXPECT_EQ(ClockText(9, 5, 7), "09:05:07");
  EXPECT_EQ(ClockText(23, 59, 0), "23:59:00");
}
