// What may run elevated, decided without Windows: the signature facts a
// file's check found (trust/authenticode.h finds them), and the verdicts on
// the agent and on a tool package built from them. Each verdict writes its
// lines through the log callback and returns the error that stops the step.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "trust/digest.h"

namespace velmo::trust {

enum class SignatureState {
  Unsigned,   // the file carries no signature
  Broken,     // a signature that does not match the file, or cannot be read
  Untrusted,  // intact, but not trusted for code: unknown root, expired, wrong use
  Trusted,    // intact and leading to a trusted root for code signing
};

// A signer: its certificate's subject as encoded (compared byte for byte to
// tell publishers apart; a renewed certificate keeps it) and its common
// name, for the engineer.
struct Publisher {
  std::string subject;
  std::string name;
  bool operator==(const Publisher&) const = default;
};

struct Signature {
  SignatureState state = SignatureState::Unsigned;
  Publisher signer;  // empty when the file carries no signature that could be read
  std::string why;   // Broken, Untrusted: what failed, in the engineer's words
};

// --- the agent ----------------------------------------------------------------

// Whether the downloaded agent may replace the installed one. A wizard that
// is not signed (`wizard` empty: a developer build) cannot say whose agent to
// expect: the check is skipped with a line that says so. Otherwise the agent
// must carry a trusted signature by the wizard's own publisher (the same
// subject, so a renewed certificate passes); anything else is the error
// "Установка прервана: агент не прошёл проверку подписи (<why>)".
Error CheckAgent(const std::optional<Publisher>& wizard, const Signature& agent, const LogFunc& log);

// --- tool packages ------------------------------------------------------------

struct PackageRule {
  std::string tool;                      // as the tool's lines name it: "RustDesk"
  std::optional<Sha256Digest> expected;  // the plan's digest, when it gives one
  bool signable = false;                 // an executable or a Windows Installer package
  bool requireSigned = false;            // the plan's "require_signed"
};

// What Judge returns when a package must not run, so that callers can tell
// a refusal from a failed download without reading the text.
struct Refused : ErrorDetail {};

// The verdict on a downloaded package before anything of its tool runs:
// the digest first (a mismatch stops the tool), then, for what can carry
// one, the signature ("<tool>: подписан «<name>»" or "<tool>: без подписи").
// A signature that does not match its file always stops the tool; an
// unsigned or untrusted one only with requireSigned. `signature` is looked
// at only when the rule says the file is signable. The error's text says the
// file was removed and nothing ran: the caller removes it.
Error Judge(const PackageRule& rule, const Sha256Digest& got, const Signature& signature, const LogFunc& log);

}  // namespace velmo::trust
