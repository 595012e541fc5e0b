/*
 * Builds the tag lists an enrolment remembers and maps each tag to how it is removed. Installed
 * and Merged both walk kToolTags, so their output follows the deployment's order whatever order
 * the inputs came in. Recipe and LeftSomething serve the uninstall's /all step: one finds how a
 * tag comes off, the other judges the verdict of that removal.
 */
#include "lifecycle/tools.h"

#include <algorithm>

namespace velmo::lifecycle {

namespace {

bool has(const std::vector<std::string>& list, std::string_view tag) {
  return std::find(list.begin(), list.end(), tag) != list.end();
}

// The verdict of a removal that found nothing (uninstall::target::remove).
constexpr char kNothingFound[] = "не найден на машине";

}  // namespace

std::vector<std::string> Installed(const plan::Deploy& plan, bool smartmontoolsBefore,
                                   const std::vector<std::string>& failed) {
  // Each flag lines up with kToolTags by index, so reordering one array without the other pairs
  // flags with the wrong tags.
  const bool planned[] = {plan.RustDesk, plan.VNC, plan.BGInfo, plan.Smartmontools && !smartmontoolsBefore,
                          plan.Zabbix};
  std::vector<std::string> out;
  for (size_t i = 0; i < std::size(kToolTags); ++i) {
    if (planned[i] && !has(failed, kToolTags[i])) out.emplace_back(kToolTags[i]);
  }
  return out;
}

std::vector<std::string> Merged(const std::vector<std::string>& earlier, const std::vector<std::string>& now) {
  std::vector<std::string> out;
  // Walking kToolTags rather than the inputs drops unknown tags and duplicates: earlier {zabbix,
  // foo} with now {rustdesk, zabbix} gives {rustdesk, zabbix}.
  for (const char* tag : kToolTags) {
    if (has(earlier, tag) || has(now, tag)) out.emplace_back(tag);
  }
  return out;
}

std::optional<uninstall::target> Recipe(std::string_view tag, uninstall::System& sys) {
  if (tag == "rustdesk") {
    return uninstall::target{
        .label = "RustDesk", .words = {"rustdesk"}, .services = {"RustDesk"}, .programDirs = {"RustDesk"}};
  }
  if (tag == "vnc") {
    // TightVNC only: another VNC server on the machine is not Velmo's.
    return uninstall::target{
        .label = "TightVNC", .words = {"tightvnc"}, .services = {"tvnserver"}, .programDirs = {"TightVNC"}};
  }
  if (tag == "smartmontools") {
    return uninstall::target{
        .label = "smartmontools", .words = {"smartmontools"}, .programDirs = {"smartmontools"}};
  }
  if (tag == "zabbix") return uninstall::zabbix(sys);
  return std::nullopt;
}

bool LeftSomething(const uninstall::Verdict& verdict) {
  // A complete removal and one that found nothing both count as clean; the match is on the exact
  // summary text.
  return !verdict.Complete && verdict.Summary != kNothingFound;
}

}  // namespace velmo::lifecycle
