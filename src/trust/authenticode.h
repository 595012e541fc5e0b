// Authenticode on Windows: what a file's embedded signature says, and whom
// this program itself is signed by. Two questions are asked of a file, as
// neither answer alone is enough everywhere: WinVerifyTrust (is the
// signature intact and its time valid; on Windows also the chain) and
// CertVerifyCertificateChainPolicy with the Authenticode policy on the
// signer's chain (does it lead to a trusted root for code signing), which
// Wine's WinVerifyTrust leaves out. Neither fetches anything from the
// network: a check never waits on a revocation or certificate server.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "core/result.h"
#include "trust/verdict.h"

namespace velmo::trust {

// The signature of a program or a Windows Installer package.
Signature Inspect(const std::wstring& path);

// The publisher whose certificate signed this program; none when it carries
// no signature (a developer build). Only the embedded signer is read: what
// the wizard would expect of an agent is a name, not a trust decision.
std::optional<Publisher> OwnPublisher();
// The same for any file, for tests.
std::optional<Publisher> PublisherOf(const std::wstring& path);

// How a WinVerifyTrust status reads: the state it puts a file in and, when
// not Trusted, the engineer's words for it. Reachable for tests.
SignatureState StateOfTrustStatus(LONG status);
std::string TrustStatusText(LONG status);

}  // namespace velmo::trust
