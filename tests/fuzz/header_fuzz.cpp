// Fuzz target: the photo input's header reader against the image library's own choice of decoder.
// Every read stays inside the bytes (the sanitizers watch), a size is positive, a JPEG's EXIF
// segment lies inside the bytes. For a file the worker would decode (named, within the caps) and
// that is small enough to decode cheaply, the library decodes it in colour as the worker does:
// the first decoder library it enters is that of the format the header reader named (BMP: none,
// the library decodes it itself), it never asks for a temporary file, and what it decodes has the
// size the reader said. A crash in any decoder reached is a finding too.
//
// Which decoder the library chose is seen by standing in for the entry points it calls first in
// each decoder library (this program's own definitions come before the libraries' and pass the
// call on), and for its temporary-file name, which every decoder that cannot read from memory
// takes first (DICOM, OpenEXR, GDAL, Radiance HDR, Sun raster, PFM).
#include "common/Photo/ImageHeader.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "header_fuzz: %s\n", what);
        std::abort();
    }
}

// The decoding under watch: the library the header reader named, and the first one entered.
const char *g_named = nullptr;
const char *g_entered = nullptr;

void entered(const char *library)
{
    if (!g_named || g_entered)
        return; // outside a decoding, or a library the chosen decoder itself calls
    g_entered = library;
    if (std::strcmp(library, g_named) != 0) {
        std::fprintf(stderr, "header_fuzz: the header reader named %s, the library decodes it with %s\n", g_named,
                     library);
        std::abort();
    }
}

template <class F>
F next(const char *name)
{
    void *f = ::dlsym(RTLD_NEXT, name);
    check(f != nullptr, name);
    return reinterpret_cast<F>(f);
}

// The decoder library each format's decoder enters first; null: the library decodes it itself.
const char *libraryOf(const char *format)
{
    return std::strcmp(format, "BMP") == 0 ? nullptr : format;
}

// The decoder's own answer costs little below this.
constexpr long long kOraclePixels = 1 << 16;

} // namespace

// The stand-ins: each notes the library entered and passes the call on.
extern "C" {

void jpeg_CreateDecompress(void *cinfo, int version, size_t size)
{
    entered("JPEG");
    static const auto real = next<void (*)(void *, int, size_t)>("jpeg_CreateDecompress");
    real(cinfo, version, size);
}

void *png_create_read_struct(const char *version, void *error, void *onError, void *onWarning)
{
    entered("PNG");
    static const auto real = next<void *(*)(const char *, void *, void *, void *)>("png_create_read_struct");
    return real(version, error, onError, onWarning);
}

using TiffProc = void *;
void *TIFFClientOpen(const char *name, const char *mode, void *handle, TiffProc read, TiffProc write, TiffProc seek,
                     TiffProc close, TiffProc size, TiffProc map, TiffProc unmap)
{
    entered("TIFF");
    static const auto real = next<void *(*)(const char *, const char *, void *, TiffProc, TiffProc, TiffProc, TiffProc,
                                            TiffProc, TiffProc, TiffProc)>("TIFFClientOpen");
    return real(name, mode, handle, read, write, seek, close, size, map, unmap);
}

void *TIFFOpen(const char *name, const char *mode)
{
    entered("TIFF");
    static const auto real = next<void *(*)(const char *, const char *)>("TIFFOpen");
    return real(name, mode);
}

uint8_t *WebPDecodeBGRInto(const uint8_t *data, size_t size, uint8_t *out, size_t outSize, int stride)
{
    entered("WebP");
    static const auto real = next<uint8_t *(*)(const uint8_t *, size_t, uint8_t *, size_t, int)>("WebPDecodeBGRInto");
    return real(data, size, out, outSize, stride);
}

uint8_t *WebPDecodeBGRAInto(const uint8_t *data, size_t size, uint8_t *out, size_t outSize, int stride)
{
    entered("WebP");
    static const auto real = next<uint8_t *(*)(const uint8_t *, size_t, uint8_t *, size_t, int)>("WebPDecodeBGRAInto");
    return real(data, size, out, outSize, stride);
}

void *opj_create_decompress(int format)
{
    entered("JPEG 2000");
    static const auto real = next<void *(*)(int)>("opj_create_decompress");
    return real(format);
}

} // extern "C"

namespace cv {

// Never passed on while a decoding is watched: the file would be written out.
String tempfile(const char *suffix)
{
    entered("a temporary file");
    static const auto real = next<String (*)(const char *)>("_ZN2cv8tempfileB5cxx11EPKc");
    return real(suffix);
}

} // namespace cv

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const FW::ImageHeader h = FW::readImageHeader(data, size);
    check(h.format ? h.width > 0 && h.height > 0 : h.width == 0 && h.height == 0 && h.scans == 0,
          "size without a format");
    const FW::Segment exif = FW::jpegExifSegment(data, size);
    check(exif.length == 0 || (exif.offset < size && exif.length <= size - exif.offset), "segment out of bounds");
    if (!FW::decodeRefusal(h).empty() || h.width > kOraclePixels / h.height || h.scans > 64)
        return 0;
    const char *library = libraryOf(h.format);
    g_named = library ? library : "no decoder library";
    g_entered = nullptr;
    cv::Mat decoded;
    try {
        const cv::Mat raw(1, int(size), CV_8UC1, const_cast<uint8_t *>(data));
        decoded = cv::imdecode(raw, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    } catch (const cv::Exception &) {
    }
    const char *const got = g_entered;
    g_named = nullptr;
    check(library ? got != nullptr : got == nullptr,
          "the library took a file the header reader named to a decoder of its own, not that format's");
    check(decoded.empty() || (decoded.cols == h.width && decoded.rows == h.height),
          "the decoder decoded another size than the header reader read");
    return 0;
}
