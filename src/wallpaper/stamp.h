// The steps of a stamping and of the restore, each on its own so the tests
// can drive them; Apply, Autorun and Restore (wallpaper.h) put them together.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "core/error.h"
#include "core/result.h"
#include "wallpaper/draw.h"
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
std::unique_ptr<RowSource> loadSource(const std::wstring& stamped);
// A JPEG, PNG or BMP file, opened for reading its rows; anything else, a
// damaged file or a size beyond the limits is an error, found before any
// pixels are allocated.
Result<std::unique_ptr<RowSource>> openPicture(const std::wstring& path);
// The same file as a whole picture in memory.
Result<Picture> decodeFile(const std::wstring& path);
// Encodes `rows` as JPEG (quality 92) band by band, drawing `stamp` on the
// bands it touches, into a new file beside `path`, and puts that in place of
// `path` only when it is complete.
Error writeJpeg(RowSource& rows, const Stamp* stamp, const std::wstring& path);
Error writeJpeg(const Picture& pic, const std::wstring& path);
// The JPEG quality the encoder is asked for, read back from its options
// (for the tests: Wine's encoder takes the options but ignores them).
Error readBackJpegQuality(float* quality);
// The number laid out for a picture of this size, with the system's font.
Result<Stamp> planNumber(int width, int height, const std::string& number);
Error drawNumber(Picture& pic, const std::string& number);
// Draws `number` on the rows of `source` and writes the result to `path`:
// the stamping itself, without the wallpaper setting.
Error stampFile(RowSource& source, const std::string& number, const std::wstring& path);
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
