#include "app/lists.h"

#include "core/format.h"
#include "core/text.h"

namespace velmo::app {

ClientIndex::ClientIndex(const std::vector<api::ClientRef>& clients) {
  folded_.reserve(clients.size());
  // Only the title is searched; codes and identifiers are not shown, so
  // matching them would list rows the engineer cannot tell apart.
  for (const auto& c : clients) folded_.push_back(text::ToLower(c.Title));
}

const std::vector<uint32_t>& ClientIndex::Filter(std::string_view search) {
  std::string filter = text::ToLower(text::TrimSpace(search));
  const bool narrowing = last_ && filter.find(*last_) != std::string::npos;
  if (narrowing) {
    std::erase_if(shown_, [&](uint32_t row) { return folded_[row].find(filter) == std::string::npos; });
  } else {
    shown_.clear();
    for (size_t i = 0; i < folded_.size(); ++i) {
      if (filter.empty() || folded_[i].find(filter) != std::string::npos) shown_.push_back(static_cast<uint32_t>(i));
    }
  }
  last_ = std::move(filter);
  return shown_;
}

DeviceRows MakeDeviceRows(const std::vector<api::SetupDevice>& devices) {
  DeviceRows out;
  out.rows.push_back("➕  Новый компьютер");
  for (const auto& d : devices) {
    // Servers, printers and other kinds are not computers this wizard enrols.
    if (d.Kind != "pc" && d.Kind != "laptop") continue;
    std::string suffix;
    if (d.Status == "retired") suffix = "   · снят с обслуживания";
    else if (d.HasAgent) suffix = "   · агент уже стоял";
    out.rows.push_back(Format("%s   %s%s", d.Number.empty() ? std::string("без номера") : d.Number, d.Title, suffix));
    out.cards.push_back(d);
  }
  return out;
}

}  // namespace velmo::app
