// Small file-system and environment helpers over the W APIs.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace velmo::win {

// The environment variable's value; empty when unset.
std::wstring GetEnv(const wchar_t* name);

// Windows' own program folder (GetSystemDirectoryW), e.g. C:\Windows\System32.
Result<std::wstring> SystemDir();

// a + "\" + b, without doubling a separator a already ends with.
std::wstring JoinPath(std::wstring_view a, std::wstring_view b);

// Creates the folder and all missing parents; an existing folder is success.
Error CreateDirs(const std::wstring& dir);

// Creates or truncates `path` and writes `bytes` exactly.
Error WriteFile(const std::wstring& path, std::string_view bytes);
// Writes `bytes` to path + ".new" (made afresh) and moves it over `path`
// in one step: a failure at any point leaves `path` as it was and no
// ".new" behind, and an old file is replaced, never written through (it
// would keep its owner, and every other name it has).
Error ReplaceFile(const std::wstring& path, std::string_view bytes);
Result<std::string> ReadFile(const std::wstring& path);

bool FileExists(const std::wstring& path);

}  // namespace velmo::win
