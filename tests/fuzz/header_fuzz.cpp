// Fuzz target: the size read from an image's header, the scan count and the EXIF segment of a
// JPEG. Every read stays inside the bytes (the sanitizers watch), a size is positive, a segment
// lies inside the bytes, and where the declared image is small enough to decode cheaply, what
// the decoder decodes has the size the header reader said.
#include "common/Photo/ImageHeader.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "header_fuzz: %s\n", what);
        std::abort();
    }
}

// The decoder's own answer costs little below this.
constexpr long long kOraclePixels = 1 << 16;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const FW::ImageHeader h = FW::readImageHeader(data, size);
    check(h.format ? h.width > 0 && h.height > 0 : h.width == 0 && h.height == 0 && h.scans == 0,
          "size without a format");
    const FW::Segment exif = FW::jpegExifSegment(data, size);
    check(exif.length == 0 || (exif.offset < size && exif.length <= size - exif.offset), "segment out of bounds");
    if (!h.format || h.width > kOraclePixels / h.height || h.scans > 64)
        return 0;
    cv::Mat decoded;
    try {
        const cv::Mat raw(1, int(size), CV_8UC1, const_cast<uint8_t *>(data));
        decoded = cv::imdecode(raw, cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception &) {
    }
    check(decoded.empty() || (decoded.cols == h.width && decoded.rows == h.height),
          "the decoder decoded another size than the header reader read");
    return 0;
}
