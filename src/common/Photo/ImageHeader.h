// The pixel size an encoded image declares, and what its decoder spends beside the pixels, read
// without decoding it.
#pragma once

#include <cstddef>
#include <string>

namespace FW {

// What the worker decodes. Far above any real photo; the segmentation kit's own limit.
constexpr long long kMaxDecodePixels = 64LL << 20;
// Far above any real encoder's (a progressive JPEG has about ten); each scan costs a pass over
// the whole image.
constexpr long long kMaxJpegScans = 256;
// An arithmetic-coded scan decodes every block of its components, data or none (a Huffman-coded
// one passes over blocks its data leaves out): all scans together may hold as many blocks as 48
// passes over one channel of an image at the pixel cap (a progressive CMYK photo there takes 24).
constexpr long long kMaxArithmeticBlocks = 48 * (kMaxDecodePixels / 64);
// Metadata the decoder keeps beside the pixels: far above a camera's EXIF, XMP and ICC profile.
constexpr long long kMaxKeptBytes = 64LL << 20;
// A TIFF's strips or tiles: the decoder reads each on its own, holds one whole at a time, and
// inflates each whole for the part of the image it covers. A strip or tile may be as wide and as
// tall as its image (rounded up to 16 pixels a side), or larger where all the tiles together hold
// no more than such tiles can (four times the image so rounded) or kSmallPiece pixels. A
// JPEG-compressed strip or tile of more than one scan adds the JPEG decoder's coefficients (2 bytes
// a pixel of each component) to its bytes.
constexpr long long kMaxTiffPieces = 1LL << 18;
constexpr long long kMaxTiffPieceBytes = 512LL << 20;
constexpr long long kSmallPiece = 1LL << 20;

struct ImageHeader
{
    const char *format = nullptr; // "JPEG", "PNG", "BMP", "TIFF" or "WebP"; null for anything else
    long long width = 0;
    long long height = 0;
    // JPEG: the start-of-scan markers in the bytes read; a JPEG-compressed TIFF: the most in one
    // strip or tile.
    long long scans = 0;
    // JPEG, JPEG-compressed TIFF: arithmetic-coded, and the blocks its arithmetic-coded scans cover
    // (each scan counting those of its own components; a TIFF's strips or tiles all together).
    bool arithmetic = false;
    long long scanBlocks = 0;
    // JPEG, PNG: metadata the decoder keeps in memory beside the pixels (a JPEG's APP1 segments
    // before its first scan, a PNG's metadata chunks, text inflated), counted up to a little past
    // kMaxKeptBytes.
    long long keptBytes = 0;
    // PNG: the image data inflates to more than its rows take (the decoder inflates all of it).
    bool excessData = false;
    // TIFF: one strip (the image's width by the rows per strip, at most its height) or tile as the
    // decoder reads it, the bytes it holds for one (the samples and their RGBA copy), and how
    // many there are in all planes.
    long long pieceWidth = 0;
    long long pieceHeight = 0;
    long long pieceBytes = 0;
    long long pieces = 0;
    // TIFF, JPEG-compressed: the most the JPEG decoder holds beside one strip or tile, the
    // coefficients of a JPEG of more than one scan (a stream that is no JPEG counts as one of the
    // piece's size).
    long long coefficientBytes = 0;
    int compression = 0; // TIFF; BMP (0 none, 1 and 2 run-length, 3 bit fields)
};

// Reads the declared width and height of a JPEG, PNG, BMP, TIFF or WebP image without decoding
// it. Each format is named only where the image library would hand the bytes to that format's own
// decoder: its signature as that decoder checks it, and no decoder the library tries earlier
// taking them. format stays null (and the sizes 0) for anything else, including a known signature
// whose header is cut short or malformed.
ImageHeader readImageHeader(const unsigned char *data, std::size_t size);

// Why an image of this header is not handed to the decoder, as the log line says it; empty when it
// is: a format not named, more pixels, JPEG scans, arithmetic-coded blocks or kept metadata than
// the caps above, PNG image data that inflates past its rows, a TIFF compression no photo is
// written in, a strip or tile larger than its image, of more bytes (JPEG coefficients included) or
// in more pieces than the caps, a run-length BMP (its decoder shifts the rows).
std::string decodeRefusal(const ImageHeader &header);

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
