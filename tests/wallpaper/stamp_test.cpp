// Stamping, autorun and restore against the real registry, files and imaging
// codecs. The prefix's Fonts folder has Liberation Sans Bold as arialbd.ttf;
// the wallpaper setting is asserted, not the desktop (Wine draws none).
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <psapi.h>
#include <sddl.h>
#include <wincodec.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "wallpaper/draw.h"
#include "wallpaper/stamp.h"
#include "wallpaper/wallpaper.h"
#include "win/com.h"
#include "win/error.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/wide.h"
#include "wine_probe.h"

using namespace velmo;
using namespace velmo::wallpaper;
using velmo::win::RegKey;

namespace {

// JPEG at quality 92 moves a flat colour by a step or two; the box moves a
// channel by a factor 145/255, far more than that.
constexpr int kJpegSlack = 4;

bool Near(Rgb a, Rgb b, int slack = kJpegSlack) {
  return std::abs(a.r - b.r) <= slack && std::abs(a.g - b.g) <= slack && std::abs(a.b - b.b) <= slack;
}
std::string Show(Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}
Rgb Darkened(Rgb c) {
  auto d = [](int v) { return static_cast<uint8_t>((v * 145 + 127) / 255); };
  return Rgb{d(c.r), d(c.g), d(c.b)};
}

// A 24-bit bottom-up BMP of one colour, written by hand.
void WriteBmp(const std::wstring& path, int w, int h, Rgb c) {
  const int stride = (w * 3 + 3) & ~3;
  std::string b(54 + static_cast<size_t>(stride) * h, '\0');
  auto le32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  le32(2, static_cast<uint32_t>(b.size()));
  le32(10, 54);
  le32(14, 40);
  le32(18, static_cast<uint32_t>(w));
  le32(22, static_cast<uint32_t>(h));
  b[26] = 1;
  b[28] = 24;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t at = 54 + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3;
      b[at] = static_cast<char>(c.b);
      b[at + 1] = static_cast<char>(c.g);
      b[at + 2] = static_cast<char>(c.r);
    }
  }
  ASSERT_FALSE(win::WriteFile(path, b));
}

// A PNG with an alpha channel, through the system's encoder.
void WritePng(const std::wstring& path, int w, int h, Rgb c) {
  win::ComScope com;
  win::ComPtr<IWICImagingFactory> f;
  win::ComPtr<IWICStream> s;
  win::ComPtr<IWICBitmapEncoder> e;
  win::ComPtr<IWICBitmapFrameEncode> fr;
  ASSERT_HRESULT_SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(f.put())));
  ASSERT_HRESULT_SUCCEEDED(f->CreateStream(s.put()));
  ASSERT_HRESULT_SUCCEEDED(s->InitializeFromFilename(path.c_str(), GENERIC_WRITE));
  ASSERT_HRESULT_SUCCEEDED(f->CreateEncoder(GUID_ContainerFormatPng, nullptr, e.put()));
  ASSERT_HRESULT_SUCCEEDED(e->Initialize(s.get(), WICBitmapEncoderNoCache));
  ASSERT_HRESULT_SUCCEEDED(e->CreateNewFrame(fr.put(), nullptr));
  ASSERT_HRESULT_SUCCEEDED(fr->Initialize(nullptr));
  ASSERT_HRESULT_SUCCEEDED(fr->SetSize(w, h));
  WICPixelFormatGUID fmt = GUID_WICPixelFormat32bppBGRA;
  ASSERT_HRESULT_SUCCEEDED(fr->SetPixelFormat(&fmt));
  ASSERT_TRUE(IsEqualGUID(fmt, GUID_WICPixelFormat32bppBGRA));
  std::vector<BYTE> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = c.b;
    px[i + 1] = c.g;
    px[i + 2] = c.r;
    px[i + 3] = 255;
  }
  ASSERT_HRESULT_SUCCEEDED(fr->WritePixels(h, w * 4, static_cast<UINT>(px.size()), px.data()));
  ASSERT_HRESULT_SUCCEEDED(fr->Commit());
  ASSERT_HRESULT_SUCCEEDED(e->Commit());
}

std::string ReadOriginal(HKEY root = HKEY_CURRENT_USER, const std::wstring& key = kUserKey) {
  auto k = RegKey::Open(root, key, KEY_QUERY_VALUE);
  if (!k.ok()) return "<no key>";
  return k->ReadString(kOriginalValue).value_or("<absent>");
}

class StampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    dir_ = win::JoinPath(tmp, L"velmo wp " + std::to_wstring(GetCurrentProcessId()));
    ASSERT_FALSE(win::CreateDirs(dir_));
    savedLocal_ = win::GetEnv(L"LOCALAPPDATA");
    SetEnvironmentVariableW(L"LOCALAPPDATA", win::JoinPath(dir_, L"Local").c_str());
    Clean();
    auto p = stampedPath();
    ASSERT_TRUE(p.ok());
    stamped_ = *p;
  }
  void TearDown() override {
    Clean();
    SetEnvironmentVariableW(L"LOCALAPPDATA", savedLocal_.c_str());
  }
  static void Clean() {
    (void)RegKey::DeleteTree(HKEY_CURRENT_USER, kUserKey);
    if (auto run = RegKey::Open(HKEY_LOCAL_MACHINE, kRunKey, KEY_SET_VALUE); run.ok()) (void)run->DeleteValue(kRunValue);
    (void)setWallpaper(L"");
  }
  std::wstring File(const std::wstring& name) const { return win::JoinPath(dir_, name); }
  Picture Stamped() const {
    auto pic = decodeFile(stamped_);
    EXPECT_TRUE(pic.ok()) << pic.error().Message();
    return pic.ok() ? std::move(pic).value() : Picture{};
  }
  // Where the number's box goes on a picture of this size.
  static Rect BoxFor(int w, int h, const std::string& number) {
    auto face = loadFace(FontSize(h));
    EXPECT_TRUE(face.ok()) << face.error().Message();
    if (!face.ok()) return Rect{};
    return Place(w, h, face->Advance(number), face->Ascent(), face->Descent()).box;
  }
  // A point of the box away from its edges and the digits: half way into
  // the margin left of the text, half way down. JPEG blurs colour across
  // sharp edges by a few pixels.
  static Rgb BoxSample(const Picture& pic, const Rect& box) {
    return pic.at(box.x0 + Margin(pic.height) / 2, (box.y0 + box.y1) / 2);
  }

  std::wstring dir_, stamped_, savedLocal_;
};

TEST_F(StampTest, RefusalsWriteNothingAndKeepTheWallpaper) {
  const std::wstring original = File(L"original.bmp");
  WriteBmp(original, 64, 48, Rgb{1, 2, 3});
  ASSERT_FALSE(setWallpaper(original));

  EXPECT_EQ(Apply("").Message(), "номер компьютера неизвестен");
  SetEnvironmentVariableW(L"LOCALAPPDATA", L"");
  EXPECT_EQ(Apply("12").Message(), "не найден LOCALAPPDATA");

  EXPECT_FALSE(win::FileExists(stamped_));
  EXPECT_EQ(currentWallpaper(), original);
  EXPECT_EQ(ReadOriginal(), "<no key>");
}

TEST_F(StampTest, EachStampingStartsAgainFromTheRememberedPicture) {
  const Rgb blue{40, 90, 200};
  const std::wstring original = File(L"original.bmp");
  WriteBmp(original, 1200, 900, blue);
  ASSERT_FALSE(setWallpaper(original));

  ASSERT_FALSE(Apply("88888"));
  EXPECT_EQ(currentWallpaper(), stamped_);
  EXPECT_EQ(ReadOriginal(), win::Narrow(original));
  const Rect wide = BoxFor(1200, 900, "88888");
  Picture first = Stamped();
  ASSERT_EQ(first.width, 1200);
  ASSERT_EQ(first.height, 900);
  EXPECT_TRUE(Near(BoxSample(first, wide), Darkened(blue))) << Show(BoxSample(first, wide));

  // Again with a shorter number, while the stamped file is the wallpaper
  // under a differently cased path: the first box is gone, the second is
  // darkened once, and the remembered picture stays the original.
  std::wstring upper = stamped_;
  CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  ASSERT_FALSE(setWallpaper(upper));
  ASSERT_FALSE(Apply("1"));
  EXPECT_EQ(ReadOriginal(), win::Narrow(original));
  const Rect narrow = BoxFor(1200, 900, "1");
  ASSERT_LT(wide.x0 + 40, narrow.x0);
  Picture second = Stamped();
  EXPECT_TRUE(Near(BoxSample(second, wide), blue)) << Show(BoxSample(second, wide));
  EXPECT_TRUE(Near(BoxSample(second, narrow), Darkened(blue))) << Show(BoxSample(second, narrow));
  EXPECT_TRUE(Near(second.at(10, 890), blue));

  // The user picks another picture; the next stamping remembers that one.
  const Rgb green{30, 160, 60};
  const std::wstring chosen = File(L"chosen.png");
  WritePng(chosen, 320, 240, green);
  ASSERT_FALSE(setWallpaper(chosen));
  ASSERT_FALSE(Apply("2"));
  EXPECT_EQ(ReadOriginal(), win::Narrow(chosen));
  Picture third = Stamped();
  EXPECT_EQ(third.width, 320);
  EXPECT_TRUE(Near(third.at(5, 235), green)) << Show(third.at(5, 235));
}

TEST_F(StampTest, WithoutAUsablePictureTheCanvasOfTheScreenIsStamped) {
  const Size screen = screenSize();
  auto expectCanvas = [&](const char* why) {
    Picture pic = Stamped();
    EXPECT_EQ(pic.width, screen.width) << why;
    EXPECT_EQ(pic.height, screen.height) << why;
    if (pic.width == 0) return;
    EXPECT_TRUE(Near(pic.at(3, pic.height - 3), kCanvasColour)) << why << " " << Show(pic.at(3, pic.height - 3));
    const Rect box = BoxFor(pic.width, pic.height, "5");
    EXPECT_TRUE(Near(BoxSample(pic, box), Darkened(kCanvasColour))) << why << " " << Show(BoxSample(pic, box));
  };

  // No wallpaper at all: nothing is remembered.
  ASSERT_FALSE(Apply("5"));
  expectCanvas("no wallpaper");
  EXPECT_EQ(ReadOriginal(), "<absent>");

  // The remembered picture was deleted since.
  const std::wstring original = File(L"gone.bmp");
  WriteBmp(original, 100, 100, Rgb{200, 200, 200});
  ASSERT_FALSE(setWallpaper(original));
  ASSERT_FALSE(Apply("5"));
  ASSERT_EQ(Stamped().width, 100);
  ASSERT_TRUE(DeleteFileW(original.c_str()));
  ASSERT_FALSE(Apply("5"));
  expectCanvas("remembered picture deleted");
  EXPECT_EQ(ReadOriginal(), win::Narrow(original));

  // A picture in a format that is not JPEG, PNG or BMP.
  const std::wstring gif = File(L"picture.gif");
  ASSERT_FALSE(win::WriteFile(gif, std::string("GIF89a\x01\0\x01\0\0\0\0;", 14)));
  ASSERT_FALSE(setWallpaper(gif));
  ASSERT_FALSE(Apply("5"));
  expectCanvas("gif");
}

// Locks HKCU\Software\Velmo so that it can be read but not written, for
// the life of the object; the owner may still change it back.
class LockedUserKey {
 public:
  LockedUserKey() {
    auto key = RegKey::Create(HKEY_CURRENT_USER, kUserKey, KEY_SET_VALUE);
    EXPECT_TRUE(key.ok());
    key = RegKey::Open(HKEY_CURRENT_USER, kUserKey, WRITE_DAC);
    EXPECT_TRUE(key.ok());
    if (key.ok()) Set(key->get(), L"D:P(A;;KR;;;WD)(A;;0x50000;;;WD)");  // read, WRITE_DAC, DELETE
  }
  ~LockedUserKey() {
    auto key = RegKey::Open(HKEY_CURRENT_USER, kUserKey, WRITE_DAC);
    if (key.ok()) Set(key->get(), L"D:P(A;;KA;;;WD)");
  }

 private:
  static void Set(HKEY key, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
    win::LocalMem owner(sd);
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    ASSERT_EQ(SetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr),
              DWORD(ERROR_SUCCESS));
  }
};

TEST_F(StampTest, WithoutTheUserKeyTheCurrentPictureIsUsedButNeverTheStampedFile) {
  const Rgb blue{40, 90, 200};
  const std::wstring original = File(L"original.bmp");
  WriteBmp(original, 640, 480, blue);
  ASSERT_FALSE(setWallpaper(original));
  {
    LockedUserKey lock;
    ASSERT_FALSE(RegKey::Create(HKEY_CURRENT_USER, kUserKey, KEY_QUERY_VALUE | KEY_SET_VALUE).ok());
    ASSERT_FALSE(Apply("1"));
    EXPECT_EQ(ReadOriginal(), "<absent>");
    Picture first = Stamped();
    EXPECT_EQ(first.width, 640);
    EXPECT_TRUE(Near(first.at(5, 475), blue));

    // Stamping again while the stamped file is the wallpaper: with nothing
    // remembered, the canvas rather than the stamped picture a second time.
    ASSERT_FALSE(Apply("2"));
    Picture second = Stamped();
    EXPECT_EQ(second.width, screenSize().width);
    EXPECT_TRUE(Near(second.at(5, second.height - 5), kCanvasColour));
  }
}

TEST_F(StampTest, DecodesTheThreeFormatsAndRefusesTheRestBeforeAllocating) {
  const Rgb c{200, 120, 40};
  WriteBmp(File(L"a.bmp"), 33, 17, c);
  WritePng(File(L"a.png"), 33, 17, c);
  ASSERT_FALSE(writeJpeg(Picture::Filled(33, 17, c), File(L"a.jpg")));
  for (const wchar_t* name : {L"a.bmp", L"a.png", L"a.jpg"}) {
    auto pic = decodeFile(File(name));
    ASSERT_TRUE(pic.ok()) << win::Narrow(name) << ": " << pic.error().Message();
    EXPECT_EQ(pic->width, 33);
    EXPECT_EQ(pic->height, 17);
    EXPECT_TRUE(Near(pic->at(32, 16), c, name[2] == L'j' ? kJpegSlack : 0)) << win::Narrow(name) << Show(pic->at(32, 16));
  }

  std::string jpeg = win::ReadFile(File(L"a.jpg")).value_or("");
  std::string png = win::ReadFile(File(L"a.png")).value_or("");
  // A PNG header claiming 60000 x 60000: a decoder reading it eagerly would
  // ask for 14 GB.
  std::string huge = png;
  for (size_t at : {16u, 20u}) {
    huge[at] = 0, huge[at + 1] = 0, huge[at + 2] = static_cast<char>(0xEA), huge[at + 3] = 0x60;
  }
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  // empty: any error
  };
  const Case cases[] = {
      {"gif", std::string("GIF89a\x01\0\x01\0\0\0\0;", 14), "формат картинки не JPEG, PNG или BMP"},
      {"text", "hello", "формат картинки не JPEG, PNG или BMP"},
      {"empty", "", "формат картинки не JPEG, PNG или BMP"},
      {"huge png", huge, "картинка слишком велика: 60000x60000"},
      {"jpeg cut after its header", jpeg.substr(0, 200), ""},
      {"png with its pixels cut", png.substr(0, 60), ""},
  };
  PROCESS_MEMORY_COUNTERS before{};
  GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof before);
  for (const Case& c2 : cases) {
    const std::wstring path = File(L"bad.img");
    ASSERT_FALSE(win::WriteFile(path, c2.bytes));
    auto pic = decodeFile(path);
    if (pic.ok()) {
      // A damaged tail may decode as far as it goes; it must still be the
      // picture the header named.
      EXPECT_EQ(pic->pixels.size(), pic->stride() * static_cast<size_t>(pic->height)) << c2.name;
      continue;
    }
    if (*c2.message) {
      EXPECT_EQ(pic.error().Message(), c2.message) << c2.name;
    }
  }
  PROCESS_MEMORY_COUNTERS after{};
  GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof after);
  EXPECT_LT(after.PeakWorkingSetSize - before.PeakWorkingSetSize, 64u << 20);

  auto missing = decodeFile(File(L"missing.jpg"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(win::CodeOf(missing.error()), DWORD(ERROR_FILE_NOT_FOUND));
}

// libjpeg's scaling of the standard luminance table for a quality.
int LumaQuant(int index, int quality) {
  static const int kStd[8] = {16, 11, 10, 16, 24, 40, 51, 61};  // first row
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  return std::max(1, (kStd[index] * scale + 50) / 100);
}

TEST_F(StampTest, StampedFileIsAJpegOfQuality92ReplacedOnlyWhenComplete) {
  // Wine's encoder takes the options but encodes at libjpeg's default 75;
  // that the quality is asked for is checked on the options themselves.
  const int quality = RunningUnderWine() ? 75 : 92;
  float asked = 0;
  ASSERT_FALSE(readBackJpegQuality(&asked));
  EXPECT_FLOAT_EQ(asked, 0.92f);

  ASSERT_FALSE(Apply("77"));
  std::string jpeg = win::ReadFile(stamped_).value_or("");
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  // The first quantisation table, in zig-zag order: its first row's first
  // entries are 0, 1 and 5 of the scan (DC, then (0,1), then (0,2)).
  size_t dqt = jpeg.find("\xFF\xDB");
  ASSERT_NE(dqt, std::string::npos);
  const auto* q = reinterpret_cast<const uint8_t*>(jpeg.data() + dqt + 5);
  EXPECT_EQ(q[0], LumaQuant(0, quality));
  EXPECT_EQ(q[1], LumaQuant(1, quality));
  EXPECT_EQ(q[5], LumaQuant(2, quality));

  // An encoding that fails half way (the pixels are missing) leaves the
  // stamped file as it was and no temporary file behind.
  Picture broken;
  broken.width = 4000;
  broken.height = 3000;
  broken.pixels.resize(12);
  EXPECT_TRUE(writeJpeg(broken, stamped_));
  EXPECT_EQ(win::ReadFile(stamped_).value_or(""), jpeg);
  std::vector<std::wstring> left;
  WIN32_FIND_DATAW fd;
  win::FindHandle find(FindFirstFileW(win::JoinPath(dir_, L"Local\\Velmo\\*").c_str(), &fd));
  for (bool more = find.valid(); more; more = FindNextFileW(find.get(), &fd)) {
    if (fd.cFileName[0] != L'.') left.push_back(fd.cFileName);
  }
  EXPECT_EQ(left, std::vector<std::wstring>{L"wallpaper.jpg"});
}

TEST_F(StampTest, WithoutAReadableFontTheErrorNamesTheFolderAndTheLastCandidate) {
  const std::wstring saved = win::GetEnv(L"SystemRoot");
  const std::wstring original = File(L"original.bmp");
  WriteBmp(original, 64, 48, Rgb{1, 2, 3});
  ASSERT_FALSE(setWallpaper(original));

  SetEnvironmentVariableW(L"SystemRoot", dir_.c_str());  // no Fonts folder there
  Error err = Apply("3");
  SetEnvironmentVariableW(L"SystemRoot", saved.c_str());
  const std::string prefix = "не нашлось ни одного шрифта в " + win::Narrow(win::JoinPath(dir_, L"Fonts")) + ": ";
  EXPECT_EQ(err.Message().substr(0, prefix.size()), prefix) << err.Message();
  DWORD code = win::CodeOf(err);
  EXPECT_TRUE(code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND) << err.Message();
  EXPECT_EQ(currentWallpaper(), original);

  SetEnvironmentVariableW(L"SystemRoot", L"");
  EXPECT_EQ(fontsDir(), L"C:\\Windows\\Fonts");
  SetEnvironmentVariableW(L"SystemRoot", saved.c_str());
  EXPECT_EQ(fontsDir(), win::JoinPath(saved, L"Fonts"));
}

TEST(ScreenSize, ZeroFromTheSystemMeansFullHd) {
  struct Case {
    int w, h, wantW, wantH;
  };
  for (Case c : {Case{0, 0, 1920, 1080}, Case{1280, 0, 1920, 1080}, Case{0, 1024, 1920, 1080},
                 Case{1280, 1024, 1280, 1024}}) {
    Size s = ScreenOrDefault(c.w, c.h);
    EXPECT_EQ(s.width, c.wantW);
    EXPECT_EQ(s.height, c.wantH);
  }
  EXPECT_GT(screenSize().width, 0);
}

}  // namespace
