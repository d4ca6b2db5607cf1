// The pixel size an encoded image declares, read from its header alone.
#pragma once

#include <cstddef>

namespace FW {

struct ImageHeader
{
    const char *format = nullptr; // "JPEG", "PNG", ...; null when the bytes are no format known here
    long long width = 0;
    long long height = 0;
    long long scans = 0; // JPEG: the start-of-scan markers in the bytes read
};

// Reads the declared width and height of a JPEG, PNG, BMP, TIFF, WebP, PNM/PFM or Sun raster
// image without decoding it. format stays null (and the sizes 0) for anything else, including a
// known signature whose header is cut short or malformed.
ImageHeader readImageHeader(const unsigned char *data, std::size_t size);

// Where a JPEG's EXIF segment lies: the first APP1 marker segment before the first scan that
// holds "Exif\0\0", from its marker to its end, whole within size. Empty (length 0) for
// anything else, and for files that are no JPEG.
struct Segment
{
    std::size_t offset = 0;
    std::size_t length = 0;
};
Segment jpegExifSegment(const unsigned char *data, std::size_t size);

} // namespace FW
