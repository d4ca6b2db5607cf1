// Files turned against the worker: images whose headers declare far more pixels than their few
// bytes hold, a link that keeps changing what it points at, and edits that hide behind old time stamps.
#pragma once

#include <QByteArray>
#include <QString>

#include <opencv2/core.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace kolvtest {

// A JPEG of noise whose frame header is rewritten to declare width x height (a decoder would
// allocate the whole declared image and fill what the data lacks).
QByteArray jpegDeclaring(int width, int height);

// A real grey PNG of width x height, deflated (a 10000 x 10000 one is about 100 KB).
QByteArray greyPng(int width, int height);

// A 24-bit BMP header declaring width x height with no pixel data behind it.
QByteArray bmpDeclaring(int width, int height);

// Writes bytes to path and gives it the modification time, to the nanosecond, that timeOf had
// before (path itself when empty): an edit that a look at the time stamp cannot see.
bool writeKeepingTime(const QString &path, const QByteArray &bytes, const QString &timeOf = QString());

// jpeg with FF 00 and stray bytes after its start marker, then an APP1 segment holding a frame
// header of fakeWidth x fakeHeight at the place a reader taking FF 00 for a marker jumps to. The
// real frame header stays where it was.
QByteArray jpegWithHiddenFrame(const QByteArray &jpeg, int fakeWidth, int fakeHeight);

// jpeg with FF fill bytes and markers without a segment (TEM, RST0) after its start marker.
QByteArray jpegWithStandaloneMarkers(const QByteArray &jpeg);

// An 8-bit grey TIFF whose first directory holds ImageWidth/ImageLength twice: width x height,
// then repeatWidth x repeatHeight. Its one deflated strip holds width x height zero pixels (a
// 20000 x 20000 one is about 400 KB).
QByteArray tiffWithRepeatedSize(int width, int height, int repeatWidth, int repeatHeight);

// A progressive grey JPEG declaring side x side whose real scans are followed by emptyScans scans
// without data (10 bytes each); the decoder passes over the whole image for each.
QByteArray jpegScanBomb(int side, int emptyScans);

// A 1 x 1 grey TIFF whose first directory has entries tags (at least 8), all but the 8 it needs
// pointing at the same regionBytes (an EXIF reader copies the region once per tag; 256 is the
// most one reads).
QByteArray tiffSharedRegion(int entries, int regionBytes);

// A TIFF of zero samples, deflated, in strips or in tiles as described; every strip or tile points at
// the same deflated data. Tags beyond the usual ones come last, each one SHORT or LONG.
struct TiffLayout
{
    quint32 width = 1;
    quint32 height = 1;
    int samples = 1;     // 1 grey, 3 RGB, 4 RGB and alpha
    int bits = 8;
    int compression = 8; // the deflated data is written whatever this says
    quint32 rowsPerStrip = 0;                   // 0: no RowsPerStrip tag
    quint32 tileWidth = 0, tileLength = 0;      // tiles where set
    struct Tag {
        quint32 tag, type, value;
    };
    std::vector<Tag> extra;
};
QByteArray tiffOf(const TiffLayout &layout);

// A TIFF of width x height in tiles 16 pixels wide and as tall as make each hold as many pixels as
// the image (a decoder inflates one whole for each 16 pixels of the image's width).
QByteArray tiffOfTallTiles(quint32 width, quint32 height);

// A JPEG written by hand: the frame marker (0xC2 progressive, 0xC9 arithmetic, 0xCA both),
// width x height, components sampled 1 x 1, one quantization table and one Huffman table of
// each kind, then allScans scans of every component (the DC scan where progressive) and
// oneScans scans of one component each (progressive: AC 1 to 63, the components in turn). No
// scan carries data: the decoder decodes each over every block of its components all the same.
QByteArray jpegOfEmptyScans(int frameMarker, int width, int height, int components, int allScans, int oneScans = 0);

// A TIFF of width x height, of components samples (CMYK for 4, RGB for 3), whose JPEG-compressed
// strips of rowsPerStrip rows (0: one strip) all hold jpeg.
QByteArray tiffWithJpegStrip(const QByteArray &jpeg, quint32 width, quint32 height, int components,
                             quint32 rowsPerStrip = 0);

// A run-length BMP of image in grey (bits 8: RLE8, 256 greys; bits 4: RLE4, 16 greys), each row
// run on to a multiple of 4 bytes as ImageMagick writes it (the image library then shifts the
// rows of an image whose width is no such multiple).
QByteArray bmpRunLength(const cv::Mat &image, int bits);

// Files that start like one format and are another: a PNM preamble ("P61 1", 255) padded to byte
// 128, then "DICM" and one byte; the same behind a RIFF WebP header whose RIFF size is 0 (no
// WebP to libwebp); and the PNM preamble before a DICOM file whose data set is deflated: 1 x 1
// grey pixels declared, and a pixel element of pixelBytes zero bytes.
QByteArray pnmWithDicomMarker();
QByteArray webpWithDicomMarker();
QByteArray pnmWithDeflatedDicom(qint64 pixelBytes);

// A grey PNG of width x height whose image data, deflated in one stream, goes on for extraBytes
// zero bytes past the rows.
QByteArray pngWithDataPastItsRows(int width, int height, qint64 extraBytes);

// png with chunks zTXt chunks added before its image data, each inflating to textBytes bytes.
QByteArray pngWithTextChunks(const QByteArray &png, int chunks, qint64 textBytes);

// png with its IEND chunk replaced by an iTXt chunk declaring declaredBytes, of which the file
// holds 16 (the decoder allocates and clears the whole declared length before it reads).
QByteArray pngEndingInsideAChunk(const QByteArray &png, quint32 declaredBytes);

// An interlaced PNG written by libpng, of the given bit depth and colour type, of noise.
QByteArray interlacedPng(int width, int height, int depth, int colourType);

// jpeg with APP1 segments of 65533 bytes each (no EXIF in them) after its start marker, as many
// as make at least bytes.
QByteArray jpegWithApp1Segments(const QByteArray &jpeg, qint64 bytes);

// Makes a regular file of size bytes at path that takes no disk space; false when it cannot.
bool sparseFile(const QString &path, qint64 size);

// While alive, a thread re-points the link at path between target a and target b, each switch
// one atomic rename. The link points at a when the constructor returns.
class LinkFlipper
{
public:
    LinkFlipper(const QString &path, const QString &a, const QString &b);
    ~LinkFlipper();

private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

} // namespace kolvtest
