// The pixel size an encoded image declares, read from its header alone.
#pragma once

#include <cstddef>

namespace FW {

struct ImageHeader
{
    const char *format = nullptr; // "JPEG", "PNG", ...; null when the bytes are no format known here
    long long width = 0;
    long long height = 0;
};

// Reads the declared width and height of a JPEG, PNG, BMP, TIFF, WebP, PNM/PFM or Sun raster
// image without decoding it. format stays null (and the sizes 0) for anything else, including a
// known signature whose header is cut short or malformed.
ImageHeader readImageHeader(const unsigned char *data, std::size_t size);

} // namespace FW
