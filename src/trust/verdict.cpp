#include "trust/verdict.h"

#include "core/format.h"

namespace velmo::trust {

namespace {

constexpr char kRemoved[] = "файл удалён, ничего не запущено";

// Why the agent's signature is not the one wanted; empty when it is.
std::string AgentWhy(const Publisher& wizard, const Signature& agent) {
  switch (agent.state) {
    case SignatureState::Unsigned:
      return "нет подписи";
    case SignatureState::Broken:
    case SignatureState::Untrusted:
      return agent.why.empty() ? std::string("подпись не прошла проверку") : agent.why;
    case SignatureState::Trusted:
      break;
  }
  // A subject that could not be read matches nothing, not even another one.
  if (wizard.subject.empty() || agent.signer.subject != wizard.subject) {
    return Format("подписан «%s», а программа установки — «%s»", agent.signer.name, wizard.name);
  }
  return "";
}

}  // namespace

Error CheckAgent(const std::optional<Publisher>& wizard, const Signature& agent, const LogFunc& log) {
  if (!wizard) {
    log("подпись агента не проверена: программа установки не подписана");
    return Error();
  }
  const std::string why = AgentWhy(*wizard, agent);
  if (!why.empty()) return Errorf("Установка прервана: агент не прошёл проверку подписи (%s)", why);
  log("агент подписан «%s», как и программа установки", agent.signer.name);
  return Error();
}

namespace {

template <class... A>
Error Refuse(std::string_view format, const A&... args) {
  return Error::Typed(Format(format, args...), Refused{});
}

}  // namespace

Error Judge(const PackageRule& rule, const Sha256Digest& got, const Signature& signature, const LogFunc& log) {
  if (rule.expected) {
    if (*rule.expected != got) return Refuse("%s: контрольная сумма не совпала — %s", rule.tool, kRemoved);
    log("%s: контрольная сумма сошлась", rule.tool);
  }
  if (!rule.signable) return Error();
  switch (signature.state) {
    case SignatureState::Trusted:
      log("%s: подписан «%s»", rule.tool, signature.signer.name);
      return Error();
    case SignatureState::Unsigned:
      log("%s: без подписи", rule.tool);
      if (rule.requireSigned) return Refuse("%s: без подписи, а план требует подписи — %s", rule.tool, kRemoved);
      return Error();
    case SignatureState::Broken:
      // A signature that does not match its file means the file was changed
      // after it was signed: never run that, whatever the plan says.
      return Refuse("%s: подпись повреждена (%s) — %s", rule.tool, signature.why, kRemoved);
    case SignatureState::Untrusted:
      if (rule.requireSigned) {
        return Refuse("%s: подпись не прошла проверку (%s) — %s", rule.tool, signature.why, kRemoved);
      }
      log("%s: подписан «%s», но подпись не признана: %s", rule.tool, signature.signer.name, signature.why);
      return Error();
  }
  return Error();
}

}  // namespace velmo::trust
