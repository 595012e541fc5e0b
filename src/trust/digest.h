// SHA-256 of what is downloaded, fed as the bytes arrive, and the digests a
// deployment plan gives beside its packages. The hash itself comes from the
// platform: BCrypt on Windows, libcrypto in the native build (its tests).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace velmo::trust {

inline constexpr size_t kSha256Bytes = 32;
using Sha256Digest = std::array<uint8_t, kSha256Bytes>;

// A running SHA-256 over data that arrives in pieces.
class Sha256 {
 public:
  virtual ~Sha256() = default;
  virtual Error Update(std::string_view data) = 0;
  // The digest of everything given; the object is spent afterwards.
  virtual Result<Sha256Digest> Finish() = 0;
};

Result<std::unique_ptr<Sha256>> NewSha256();

// Lower-case hexadecimal, 64 digits.
std::string Hex(const Sha256Digest& digest);

// A digest as a plan gives it: 64 hexadecimal digits, either case. Empty
// text means none was given; anything else is an error that names `member`,
// since a package the server meant to pin must not run unpinned.
Result<std::optional<Sha256Digest>> ParseSha256(std::string_view text, std::string_view member);

}  // namespace velmo::trust
