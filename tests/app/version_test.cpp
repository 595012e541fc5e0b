// The versions the built programs carry: the version resources of the
// wizard, the agent and the agent as the server delivers it, and the
// wizard's manifest, all read back from the files and compared with the
// project version CMake passes in.
#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "win/handle.h"
#include "win/wide.h"

using namespace velmo;

namespace {

struct ModuleTraits {
  using Type = HMODULE;
  static Type Empty() { return nullptr; }
  static bool Valid(Type h) { return h != nullptr; }
  static void Close(Type h) { FreeLibrary(h); }
};
using Module = win::UniqueHandle<ModuleTraits>;

// The project version in four parts, as resources and manifests write it
// ("0.2.0" is 0.2.0.0).
std::array<unsigned, 4> ExpectedParts() {
  std::array<unsigned, 4> parts{};
  size_t i = 0;
  for (const char* p = VELMO_EXPECTED_VERSION; *p != '\0' && i < parts.size(); ++p) {
    if (*p == '.') {
      ++i;
    } else {
      parts[i] = parts[i] * 10 + static_cast<unsigned>(*p - '0');
    }
  }
  return parts;
}

std::string Quad(const std::array<unsigned, 4>& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

// The file's version resource, as GetFileVersionInfo reads it.
std::vector<char> VersionBlock(const std::wstring& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<char> block(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return {};
  return block;
}

// A string of the resource's first language.
std::string VersionString(std::vector<char>& block, const wchar_t* name) {
  struct Translation {
    WORD language;
    WORD codepage;
  };
  Translation* tr = nullptr;
  UINT size = 0;
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&tr), &size) ||
      size < sizeof *tr) {
    return "<no translation>";
  }
  char lang[9];
  std::snprintf(lang, sizeof lang, "%04x%04x", tr->language, tr->codepage);
  const std::wstring query = L"\\StringFileInfo\\" + win::Wide(lang) + L"\\" + name;
  wchar_t* text = nullptr;
  if (!VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&text), &size) || size == 0) return "<none>";
  return win::Narrow(std::wstring_view(text, wcsnlen(text, size)));
}

std::string Quad(DWORD ms, DWORD ls) {
  return Quad({HIWORD(ms), LOWORD(ms), HIWORD(ls), LOWORD(ls)});
}

}  // namespace

TEST(ProgramVersion, VersionResourcesOfTheBuiltProgramsCarryTheProjectVersion) {
  const std::string want = Quad(ExpectedParts());
  const struct {
    const char* name;
    const char* path;
  } programs[] = {
      {"velmo-setup.exe", VELMO_SETUP_EXE},
      {"velmo-agent.exe", VELMO_AGENT_EXE},
      {"velmo-agent.exe as delivered", VELMO_AGENT_DIST},
  };
  for (const auto& p : programs) {
    SCOPED_TRACE(p.name);
    std::vector<char> block = VersionBlock(win::Wide(p.path));
    ASSERT_FALSE(block.empty()) << p.path;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT size = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &size));
    ASSERT_GE(size, sizeof *fixed);
    EXPECT_EQ(Quad(fixed->dwFileVersionMS, fixed->dwFileVersionLS), want);
    EXPECT_EQ(Quad(fixed->dwProductVersionMS, fixed->dwProductVersionLS), want);
    EXPECT_EQ(VersionString(block, L"FileVersion"), want);
    EXPECT_EQ(VersionString(block, L"ProductVersion"), want);
  }
}

TEST(ProgramVersion, TheWizardsManifestNamesTheProjectVersion) {
  Module exe(LoadLibraryExW(win::Wide(VELMO_SETUP_EXE).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  ASSERT_TRUE(exe) << GetLastError();
  HRSRC res = FindResourceW(exe.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(res, nullptr);
  HGLOBAL loaded = LoadResource(exe.get(), res);
  const char* data = loaded != nullptr ? static_cast<const char*>(LockResource(loaded)) : nullptr;
  ASSERT_NE(data, nullptr);
  const std::string manifest(data, SizeofResource(exe.get(), res));

  // The program's own identity is the first; the common controls' follows.
  const size_t at = manifest.find("<assemblyIdentity");
  ASSERT_NE(at, std::string::npos) << manifest;
  const std::string identity = manifest.substr(at, manifest.find("/>", at) - at);
  EXPECT_NE(identity.find("name=\"Velmo.Setup\""), std::string::npos) << identity;
  EXPECT_NE(identity.find(" version=\"" + Quad(ExpectedParts()) + "\""), std::string::npos) << identity;
}
