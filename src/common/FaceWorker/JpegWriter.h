#pragma once

#include <QString>

#include <opencv2/core.hpp>

#include "common/FaceWorker/ReviewConfig.h"

namespace FW {

class ReplacingFile;

// Writes img as JPEG at the highest quality of the ladder 100, 90, 80, 75, 70, 65, 60 whose
// encoding fits under kb.max; 0 when written, 101 when that encoding is below kb.min, 119 when
// none fits, 131 when encoding or writing fails. Whatever stood at path is replaced, never written
// through, and nothing is left at path unless it returns 0.
int saveJpegWithFileSize(const cv::Mat &img, const QString &path, const Range &kb);
// The same into out's temporary file, left for the caller to finish and commit.
int saveJpegWithFileSize(const cv::Mat &img, ReplacingFile &out, const Range &kb);

// Sets the JFIF density of a JPEG written above to dpi dots per inch, in place. False when the
// file cannot be opened or has no JFIF header at its start.
bool setJpegDpi(const QString &path, int dpi);

} // namespace FW
