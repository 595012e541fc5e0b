// Generated worlds for load tests: thousands of clients with titles as a
// large IT-support company's customer list has them (Russian legal forms,
// people's names, schools and clinics, Latin names, sloppy capitals), and
// one client with thousands of cards. The same seed always gives the same
// world, so tests and benchmarks can rely on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_state.h"

namespace velmo::sim {

struct GenerateSpec {
  uint64_t seed = 1;
  int64_t clients = 0;  // generated clients, ids "g-00001" and on
  // Where the scenario's own clients stand among the generated ones
  // (0: before all of them).
  int64_t own_at = 0;
  std::string cards_client;  // a client of the scenario's own that gets the cards
  int64_t cards = 0;
};

// Reads the scenario's "generate" object.
Result<GenerateSpec> ParseGenerate(const Json& j);

// Adds the generated clients around `sc.clients` and the cards to the named
// client. Titles are unique across the whole list; card ids, numbers and
// host names are unique too.
Error Generate(const GenerateSpec& spec, Scenario& sc);

}  // namespace velmo::sim
