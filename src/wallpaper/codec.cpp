// Pictures in and out through the system's imaging codecs (WIC): maintained
// against hostile files, present in every Windows, no size of our own.
#include <windows.h>
#include <wincodec.h>

#include <string>
#include <vector>

#include "core/format.h"
#include "core/text.h"
#include "wallpaper/com.h"
#include "wallpaper/probe.h"
#include "wallpaper/stamp.h"
#include "win/error.h"
#include "win/handle.h"
#include "win/wide.h"

namespace velmo::wallpaper {

namespace {

Error HrError(HRESULT hr) {
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return win::FromCode(HRESULT_CODE(hr));
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  win::LocalMem owner(buf);
  char code[16];
  snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  std::string text = n ? text::TrimSpace(win::Narrow(std::wstring_view(buf, n))) : std::string();
  if (text.empty()) text = "ошибка кодека картинок";
  return Error::Typed(text + " (" + code + ")", win::Win32Error(static_cast<DWORD>(hr)));
}

Result<ComPtr<IWICImagingFactory>> Factory() {
  ComPtr<IWICImagingFactory> f;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(f.put()));
  if (FAILED(hr)) return HrError(hr);
  return f;
}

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
  win::Handle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return win::LastError();
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(f.get(), &size)) return win::LastError();
  if (static_cast<uint64_t>(size.QuadPart) > kMaxFileBytes) return Error::New("файл картинки слишком велик");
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
  if (readAt(0, bytes) != bytes.size()) return win::LastError();
  return std::make_pair(*info, std::move(bytes));
}

}  // namespace

Result<Picture> decodeFile(const std::wstring& path) {
  auto file = ReadChecked(path);
  if (!file.ok()) return file.error();
  const ImageInfo& info = file->first;
  std::vector<uint8_t>& bytes = file->second;

  ComApartment com;
  auto factory = Factory();
  if (!factory.ok()) return factory.error();
  ComPtr<IWICStream> stream;
  HRESULT hr = (*factory)->CreateStream(stream.put());
  if (SUCCEEDED(hr)) hr = stream->InitializeFromMemory(bytes.data(), static_cast<DWORD>(bytes.size()));
  ComPtr<IWICBitmapDecoder> decoder;
  if (SUCCEEDED(hr)) {
    hr = (*factory)->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.put());
  }
  GUID container{};
  if (SUCCEEDED(hr)) hr = decoder->GetContainerFormat(&container);
  if (FAILED(hr)) return HrError(hr);
  // The decoder the system picked must be the one the header named.
  if (!IsEqualGUID(container, ContainerOf(info.format))) return Error::New("формат картинки не JPEG, PNG или BMP");

  ComPtr<IWICBitmapFrameDecode> frame;
  UINT width = 0, height = 0;
  WICPixelFormatGUID format{};
  hr = decoder->GetFrame(0, frame.put());
  if (SUCCEEDED(hr)) hr = frame->GetSize(&width, &height);
  if (SUCCEEDED(hr)) hr = frame->GetPixelFormat(&format);
  if (FAILED(hr)) return HrError(hr);
  if (width != info.width || height != info.height) return Error::New("повреждённый заголовок картинки");

  // Anything but 8-bit BGR goes through the system's converter, row by row
  // as the pixels are copied, so no second full-size picture is made.
  ComPtr<IWICBitmapSource> converted;
  IWICBitmapSource* source = frame.get();
  if (!IsEqualGUID(format, GUID_WICPixelFormat24bppBGR)) {
    hr = WICConvertBitmapSource(GUID_WICPixelFormat24bppBGR, frame.get(), converted.put());
    if (FAILED(hr)) return HrError(hr);
    source = converted.get();
  }
  Picture pic;
  pic.width = static_cast<int>(width);
  pic.height = static_cast<int>(height);
  pic.pixels.resize(pic.stride() * height);
  hr = source->CopyPixels(nullptr, static_cast<UINT>(pic.stride()), static_cast<UINT>(pic.pixels.size()),
                          pic.pixels.data());
  if (FAILED(hr)) return HrError(hr);
  return pic;
}

namespace {

Error EncodeJpeg(const Picture& pic, const std::wstring& path) {
  ComApartment com;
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
  if (SUCCEEDED(hr)) {
    PROPBAG2 name{};
    name.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
    VARIANT quality;
    VariantInit(&quality);
    quality.vt = VT_R4;
    quality.fltVal = static_cast<float>(kJpegQuality) / 100.0f;
    hr = options->Write(1, &name, &quality);
  }
  if (SUCCEEDED(hr)) hr = frame->Initialize(options.get());
  if (SUCCEEDED(hr)) hr = frame->SetSize(static_cast<UINT>(pic.width), static_cast<UINT>(pic.height));
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&format);
  if (SUCCEEDED(hr) && !IsEqualGUID(format, GUID_WICPixelFormat24bppBGR)) hr = WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
  if (SUCCEEDED(hr)) {
    hr = frame->WritePixels(static_cast<UINT>(pic.height), static_cast<UINT>(pic.stride()),
                            static_cast<UINT>(pic.pixels.size()), const_cast<BYTE*>(pic.pixels.data()));
  }
  if (SUCCEEDED(hr)) hr = frame->Commit();
  if (SUCCEEDED(hr)) hr = encoder->Commit();
  if (SUCCEEDED(hr)) hr = stream->Commit(STGC_DEFAULT);
  return FAILED(hr) ? HrError(hr) : Error();
}

std::wstring FolderOf(const std::wstring& path) {
  size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring(L".") : path.substr(0, cut);
}

}  // namespace

Error writeJpeg(const Picture& pic, const std::wstring& path) {
  // A new file beside the old one, moved over it only when complete: a
  // stamping that fails half way leaves the previous wallpaper intact.
  wchar_t temp[MAX_PATH];
  if (GetTempFileNameW(FolderOf(path).c_str(), L"vwp", 0, temp) == 0) return win::LastError();
  Error err = EncodeJpeg(pic, temp);
  if (!err && !MoveFileExW(temp, path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = win::LastError();
  }
  if (err) DeleteFileW(temp);
  return err;
}

}  // namespace velmo::wallpaper
