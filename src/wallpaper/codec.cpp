// Pictures in and out through the system's imaging codecs (WIC): maintained
// against hostile files, present in every Windows, no size of our own.
#include <windows.h>
#include <wincodec.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/text.h"
#include "wallpaper/probe.h"
#include "wallpaper/stamp.h"
#include "win/com.h"
#include "win/error.h"
#include "win/handle.h"
#include "win/wide.h"

namespace velmo::wallpaper {

using win::ComPtr;
using win::ComScope;

namespace {

// Win32 codes wrapped in an HRESULT go back to their plain Win32 error. Any other code gets the
// system's message, trimmed, followed by the code as eight hex digits. When the system has no text
// for it, a fixed message stands in.
Error HrError(HRESULT hr) {
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return win::FromCode(HRESULT_CODE(hr));
  wchar_t* buf = nullptr;
  // The system allocates buf; the LocalMem below frees it, and also holds a null pointer when the
  // call fails and n is 0.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  win::LocalMem owner(buf);
  char code[16];
  snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  std::string text = n ? text::TrimSpace(win::Narrow(std::wstring_view(buf, n))) : std::string();
  if (text.empty()) text = "ошибка кодека картинок";
  return Error::Typed(text + " (" + code + ")", win::Win32Error(static_cast<DWORD>(hr)));
}

// Needs COM already initialised on the calling thread, which is why every caller holds a ComScope
// before calling it.
Result<ComPtr<IWICImagingFactory>> Factory() {
  ComPtr<IWICImagingFactory> f;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(f.put()));
  if (FAILED(hr)) return HrError(hr);
  return f;
}

// JPEG, and any value outside the enum, fall through to the JPEG container.
const GUID& ContainerOf(ImageFormat f) {
  switch (f) {
    case ImageFormat::Png: return GUID_ContainerFormatPng;
    case ImageFormat::Bmp: return GUID_ContainerFormatBmp;
    case ImageFormat::Jpeg: break;
  }
  return GUID_ContainerFormatJpeg;
}

// The whole file, after its header has shown a picture within the limits.
// One handle for both, so the file cannot change between check and read.
Result<std::pair<ImageInfo, std::vector<uint8_t>>> ReadChecked(const std::wstring& path) {
  // No FILE_SHARE_WRITE, so this open fails if someone already holds the file for writing, and no
  // one can open it for writing while the handle is held.
  win::Handle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return win::LastError();
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(f.get(), &size)) return win::LastError();
  // The size is bounded before anything is read, which also bounds the buffer allocated below.
  if (static_cast<uint64_t>(size.QuadPart) > kMaxFileBytes) return Error::New("файл картинки слишком велик");
  // Reads at an explicit offset through OVERLAPPED on a synchronous handle, in pieces of at most 1
  // MiB so a DWORD count never overflows. The 64-bit offset is split into its low and high halves.
  // It returns how many bytes arrived, which is fewer on end of file or on an error.
  auto readAt = [&](uint64_t offset, std::span<uint8_t> into) -> size_t {
    size_t done = 0;
    while (done < into.size()) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset + done);
      at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
      DWORD got = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(into.size() - done, 1 << 20));
      if (!::ReadFile(f.get(), into.data() + done, want, &got, &at) || got == 0) break;
      done += got;
    }
    return done;
  };
  Result<ImageInfo> info = ProbeImage(readAt);
  if (!info.ok()) return info.error();
  std::vector<uint8_t> bytes(static_cast<size_t>(size.QuadPart));
  // The whole file must arrive; any short count is a failure.
  if (readAt(0, bytes) != bytes.size()) return win::LastError();
  return std::make_pair(*info, std::move(bytes));
}

}  // namespace

namespace {

// A decoded file read in bands. It keeps the file's bytes and the decoder
// alive as long as rows are read, in its own apartment.
class WicRows : public RowSource {
 public:
  int width() const override { return width_; }
  int height() const override { return height_; }
  // Copies rows top to top+band.height at full width straight into the band's buffer. The buffer
  // is sized from the band's stride, which is what CopyPixels is told. The caller sets
  // band.height; this sets the width.
  Error Read(int top, Picture& band) override {
    band.width = width_;
    band.pixels.resize(band.stride() * static_cast<size_t>(band.height));
    const WICRect rows{0, top, width_, band.height};
    HRESULT hr = source_->CopyPixels(&rows, static_cast<UINT>(band.stride()), static_cast<UINT>(band.pixels.size()),
                                     band.pixels.data());
    return FAILED(hr) ? HrError(hr) : Error();
  }

  static Result<std::unique_ptr<RowSource>> Open(const std::wstring& path);

 private:
  // Members are destroyed in reverse order. The COM objects are therefore released before the
  // apartment ends, and bytes_ outlives the stream that reads it.
  ComScope com_;  // first in, last out
  std::vector<uint8_t> bytes_;
  ComPtr<IWICImagingFactory> factory_;
  ComPtr<IWICStream> stream_;
  ComPtr<IWICBitmapDecoder> decoder_;
  ComPtr<IWICBitmapFrameDecode> frame_;
  ComPtr<IWICFormatConverter> converter_;
  // Borrowed, not owned: it points at frame_ or at converter_, whichever yields 24-bit BGR.
  IWICBitmapSource* source_ = nullptr;
  int width_ = 0, height_ = 0;
};

Result<std::unique_ptr<RowSource>> WicRows::Open(const std::wstring& path) {
  auto file = ReadChecked(path);
  if (!file.ok()) return file.error();
  // The header's figures are copied out before the file's bytes are moved away.
  const ImageInfo info = file->first;
  auto rows = std::make_unique<WicRows>();
  rows->bytes_ = std::move(file->second);

  auto factory = Factory();
  if (!factory.ok()) return factory.error();
  rows->factory_ = std::move(factory).value();
  HRESULT hr = rows->factory_->CreateStream(rows->stream_.put());
  if (SUCCEEDED(hr)) hr = rows->stream_->InitializeFromMemory(rows->bytes_.data(), static_cast<DWORD>(rows->bytes_.size()));
  if (SUCCEEDED(hr)) {
    hr = rows->factory_->CreateDecoderFromStream(rows->stream_.get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                                 rows->decoder_.put());
  }
  GUID container{};
  // Each step runs only if the ones before it succeeded, so the first failing HRESULT reaches the
  // single check below.
  if (SUCCEEDED(hr)) hr = rows->decoder_->GetContainerFormat(&container);
  if (FAILED(hr)) return HrError(hr);
  // The decoder the system picked must be the one the header named.
  if (!IsEqualGUID(container, ContainerOf(info.format))) return Error::New("формат картинки не JPEG, PNG или BMP");

  UINT width = 0, height = 0;
  WICPixelFormatGUID format{};
  hr = rows->decoder_->GetFrame(0, rows->frame_.put());
  if (SUCCEEDED(hr)) hr = rows->frame_->GetSize(&width, &height);
  if (SUCCEEDED(hr)) hr = rows->frame_->GetPixelFormat(&format);
  if (FAILED(hr)) return HrError(hr);
  // The frame must have exactly the size the probe checked against the limits; a decoder that
  // disagrees means a forged header.
  if (width != info.width || height != info.height) return Error::New("повреждённый заголовок картинки");
  rows->width_ = static_cast<int>(width);
  rows->height_ = static_cast<int>(height);

  // Anything but 8-bit BGR goes through the system's converter, band by
  // band as the rows are read.
  rows->source_ = rows->frame_.get();
  // For example, a 32-bit picture with alpha is converted. A frame already in 24bppBGR is read
  // directly, with no converter.
  if (!IsEqualGUID(format, GUID_WICPixelFormat24bppBGR)) {
    // Through the factory, so the program imports no codec DLL of its own:
    // COM loads it.
    ComPtr<IWICFormatConverter> converter;
    hr = rows->factory_->CreateFormatConverter(converter.put());
    if (SUCCEEDED(hr)) {
      hr = converter->Initialize(rows->frame_.get(), GUID_WICPixelFormat24bppBGR, WICBitmapDitherTypeNone, nullptr,
                                 0.0, WICBitmapPaletteTypeCustom);
    }
    if (FAILED(hr)) return HrError(hr);
    // Kept in the object, so source_ stays valid for as long as rows are read.
    rows->converter_ = std::move(converter);
    rows->source_ = rows->converter_.get();
  }
  return std::unique_ptr<RowSource>(std::move(rows));
}

}  // namespace

Result<std::unique_ptr<RowSource>> openPicture(const std::wstring& path) { return WicRows::Open(path); }

// Reads the whole picture as one band from row 0. The buffer holds at least width*3*height bytes,
// about 25 MB for 3840x2160.
Result<Picture> decodeFile(const std::wstring& path) {
  auto rows = openPicture(path);
  if (!rows.ok()) return rows.error();
  Picture pic;
  pic.height = (*rows)->height();
  if (Error err = (*rows)->Read(0, pic)) return err;
  return pic;
}

namespace {

// All other fields stay zero; only the name is used by Write and Read.
PROPBAG2 QualityName() {
  PROPBAG2 name{};
  name.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
  return name;
}

// The quality goes in as a fraction of 1: a kJpegQuality of 90 gives 0.9.
HRESULT SetJpegOptions(IPropertyBag2* options) {
  PROPBAG2 name = QualityName();
  VARIANT quality;
  VariantInit(&quality);
  quality.vt = VT_R4;
  quality.fltVal = static_cast<float>(kJpegQuality) / 100.0f;
  return options->Write(1, &name, &quality);
}

// Holds its own apartment for the length of the call. The steps run in a fixed order: stream,
// encoder, frame, options, size, then pixel format.
Error EncodeJpeg(RowSource& rows, const Stamp* stamp, const std::wstring& path) {
  ComScope com;
  auto factory = Factory();
  if (!factory.ok()) return factory.error();
  ComPtr<IWICStream> stream;
  ComPtr<IWICBitmapEncoder> encoder;
  ComPtr<IWICBitmapFrameEncode> frame;
  ComPtr<IPropertyBag2> options;
  HRESULT hr = (*factory)->CreateStream(stream.put());
  if (SUCCEEDED(hr)) hr = stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE);
  if (SUCCEEDED(hr)) hr = (*factory)->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.put());
  if (SUCCEEDED(hr)) hr = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache);
  if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(frame.put(), options.put());
  if (SUCCEEDED(hr)) hr = SetJpegOptions(options.get());
  if (SUCCEEDED(hr)) hr = frame->Initialize(options.get());
  if (SUCCEEDED(hr)) hr = frame->SetSize(static_cast<UINT>(rows.width()), static_cast<UINT>(rows.height()));
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&format);
  // SetPixelFormat may answer with a different format than asked for. The bands hold 24-bit BGR
  // bytes, so any other answer is refused.
  if (SUCCEEDED(hr) && !IsEqualGUID(format, GUID_WICPixelFormat24bppBGR)) hr = WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
  if (FAILED(hr)) return HrError(hr);
  Picture band;
  // Bands of kBandRows, the last one shorter: 1000 rows give seven bands of 128 and one of 104.
  // The stamp is drawn on each band at its own top before the band is written.
  for (int top = 0; top < rows.height(); top += kBandRows) {
    band.height = std::min(kBandRows, rows.height() - top);
    if (Error err = rows.Read(top, band)) return err;
    if (stamp != nullptr) stamp->DrawBand(band, top);
    hr = frame->WritePixels(static_cast<UINT>(band.height), static_cast<UINT>(band.stride()),
                            static_cast<UINT>(band.pixels.size()), band.pixels.data());
    if (FAILED(hr)) return HrError(hr);
  }
  // The frame, encoder and stream are committed in that order, and the output is complete only
  // after all three succeed.
  hr = frame->Commit();
  if (SUCCEEDED(hr)) hr = encoder->Commit();
  if (SUCCEEDED(hr)) hr = stream->Commit(STGC_DEFAULT);
  return FAILED(hr) ? HrError(hr) : Error();
}

}  // namespace

// Builds a JPEG encoder into memory, sets the same quality option an encode uses, and reads it
// back. The result is -1 when the stored value is not a 32-bit float.
Error readBackJpegQuality(float* quality) {
  ComScope com;
  auto factory = Factory();
  if (!factory.ok()) return factory.error();
  ComPtr<IStream> memory;
  ComPtr<IWICBitmapEncoder> encoder;
  ComPtr<IWICBitmapFrameEncode> frame;
  ComPtr<IPropertyBag2> options;
  // With TRUE the stream frees its memory when its last reference goes.
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, memory.put());
  if (SUCCEEDED(hr)) hr = (*factory)->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.put());
  if (SUCCEEDED(hr)) hr = encoder->Initialize(memory.get(), WICBitmapEncoderNoCache);
  if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(frame.put(), options.put());
  if (SUCCEEDED(hr)) hr = SetJpegOptions(options.get());
  PROPBAG2 name = QualityName();
  VARIANT value;
  VariantInit(&value);
  HRESULT status = S_OK;
  if (SUCCEEDED(hr)) hr = options->Read(1, &name, nullptr, &value, &status);
  if (FAILED(hr)) return HrError(hr);
  *quality = value.vt == VT_R4 ? value.fltVal : -1.0f;
  VariantClear(&value);
  return Error();
}

namespace {

// Everything before the last slash or backslash: "C:\w\a.jpg" gives "C:\w". A bare file name gives
// ".".
std::wstring FolderOf(const std::wstring& path) {
  size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring(L".") : path.substr(0, cut);
}

}  // namespace

Error writeJpeg(RowSource& rows, const Stamp* stamp, const std::wstring& path) {
  // A new file beside the old one, moved over it only when complete: a
  // stamping that fails half way leaves the previous wallpaper intact.
  wchar_t temp[MAX_PATH];
  // The temporary file is created in the target's own folder, so the move below is a rename on the
  // same volume. Its name begins with "vwp".
  if (GetTempFileNameW(FolderOf(path).c_str(), L"vwp", 0, temp) == 0) return win::LastError();
  Error err = EncodeJpeg(rows, stamp, temp);
  // MOVEFILE_WRITE_THROUGH makes the call return only once the move is flushed to disk.
  if (!err && !MoveFileExW(temp, path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = win::LastError();
  }
  // Any failure, in encoding or in the move, removes the temporary file. Success leaves only the
  // target.
  if (err) DeleteFileW(temp);
  return err;
}

// A whole picture from memory, written unstamped, through the same replace-when-complete path.
Error writeJpeg(const Picture& pic, const std::wstring& path) {
  PictureRows rows(pic);
  return writeJpeg(rows, nullptr, path);
}

}  // namespace velmo::wallpaper
