#pragma once

#include <QByteArray>
#include <QString>

#include <opencv2/core.hpp>

#include "common/FaceWorker/ReviewConfig.h"

namespace FW {

// Writes img as JPEG at the highest quality of the ladder 100, 90, 80, 75, 70, 65, 60 whose
// encoding fits under kb.max; 0 when written, 101 when that encoding is below kb.min, 119 when
// none fits, 131 when encoding or writing fails. Whatever stood at path is replaced, never written
// through, and nothing is left at path unless it returns 0.
int saveJpegWithFileSize(const cv::Mat &img, const QString &path, const Range &kb);
// The same ladder in memory: on 0, jpeg holds the accepted encoding; 131 when encoding fails.
// path only names the output in the log line.
int encodeJpegWithFileSize(const cv::Mat &img, const Range &kb, QByteArray &jpeg, const QString &path);

// Sets the JFIF density of a JPEG written above to dpi dots per inch, in place. False when the
// file cannot be opened or has no JFIF header at its start.
bool setJpegDpi(const QString &path, int dpi);
// The same in the JPEG's bytes; false, and jpeg unchanged, without a JFIF header at its start.
bool setJpegDpi(QByteArray &jpeg, int dpi);

} // namespace FW
