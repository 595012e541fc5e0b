// The rows of the client and device pages as data, prepared when a list
// arrives (on the task that fetched it), so that the window thread only
// compares and hands out texts: a keystroke costs what the filter compares,
// and a list of thousands is never copied or lowered again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"

namespace velmo::app {

// The clients' titles lowered once; a search gives the rows that match it
// as indexes into the list the index was made from, in server order.
class ClientIndex {
 public:
  ClientIndex() = default;
  explicit ClientIndex(const std::vector<api::ClientRef>& clients);

  // The rows whose lowered title contains `search`, trimmed and lowered
  // here; an empty search keeps every row. A search that contains the one
  // before looks only at the rows that one kept, since it can only drop rows.
  const std::vector<uint32_t>& Filter(std::string_view search);
  const std::vector<uint32_t>& Shown() const { return shown_; }
  size_t size() const { return folded_.size(); }

 private:
  std::vector<std::string> folded_;
  std::vector<uint32_t> shown_;
  // The lowered search that made `shown_`; none before the first.
  std::optional<std::string> last_;
};

// The device page's rows: row 0 is the new computer, row i+1 shows
// `cards[i]`, the client's computers and laptops in server order.
struct DeviceRows {
  std::vector<std::string> rows;
  std::vector<api::SetupDevice> cards;
};
DeviceRows MakeDeviceRows(const std::vector<api::SetupDevice>& devices);

}  // namespace velmo::app
