// The steps of a stamping and of the restore, each on its own so the tests
// can drive them; Apply, Autorun and Restore (wallpaper.h) put them together.
#pragma once

#include <windows.h>

#include <string>

#include "core/error.h"
#include "core/result.h"
#include "wallpaper/face.h"
#include "wallpaper/picture.h"

namespace velmo::wallpaper {

inline constexpr wchar_t kUserKey[] = L"Software\\Velmo";
inline constexpr wchar_t kOriginalValue[] = L"OriginalWallpaper";
inline constexpr wchar_t kRunKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t kRunValue[] = L"VelmoNumber";
inline constexpr int kJpegQuality = 92;
// Above this a file is not read at all: an uncompressed 40-megapixel BMP
// with an alpha channel is 160 MB.
inline constexpr uint64_t kMaxFileBytes = 192ull << 20;
// Screen size used when the system reports none.
inline constexpr int kDefaultScreenWidth = 1920;
inline constexpr int kDefaultScreenHeight = 1080;

// %LOCALAPPDATA%\Velmo\wallpaper.jpg, the folder created when missing.
Result<std::wstring> stampedPath();
// The picture to stamp on: the user's own wallpaper, remembered in
// HKCU\Software\Velmo so a stamped file is never stamped again, or the
// fall-back canvas of the screen's size. Never fails.
Picture loadSource(const std::wstring& stamped);
// A JPEG, PNG or BMP file as a picture; anything else, a damaged file or a
// size beyond the limits is an error, found before the pixels are allocated.
Result<Picture> decodeFile(const std::wstring& path);
// Encodes `pic` as JPEG (quality 92) into a new file beside `path` and puts
// it in place of `path` only when it is complete.
Error writeJpeg(const Picture& pic, const std::wstring& path);
Error drawNumber(Picture& pic, const std::string& number);
// A face of `size` pixels from the first candidate in fontsDir().
Result<Face> loadFace(double size);
// %SystemRoot%\Fonts, or C:\Windows\Fonts when SystemRoot is empty.
std::wstring fontsDir();
// The current wallpaper's path; empty when there is none or it cannot be read.
std::wstring currentWallpaper();
// Sets and announces the wallpaper of the user the program runs as.
Error setWallpaper(const std::wstring& path);
struct Size {
  int width = 0, height = 0;
};
// The primary screen in physical pixels; 1920 x 1080 when either is zero.
Size screenSize();
Size ScreenOrDefault(int width, int height);

// True when the user hive `sid` got its remembered wallpaper back.
bool restoreUser(const std::wstring& sid);
// The string form of the process token's user SID.
Result<std::wstring> currentUserSID();

// Equal ignoring case, as file-system paths and registry names compare.
bool SameIgnoringCase(const std::wstring& a, const std::wstring& b);

}  // namespace velmo::wallpaper
