// The review pipeline: checks, background, framing, JPEG, density and signature, in this order.

#include "common/FaceWorker/Reviewer.h"

#include "common/FaceKit/Fkit.h"
#include "common/FaceWorker/JpegWriter.h"
#include "common/FaceWorker/PhotoSign.h"
#include "common/FaceWorker/ReadHelpers.h"
#include "common/protocol/ErrorCode.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <exception>

namespace FW {

namespace {

constexpr qint64 kMaxPixels = 2073600; // 1920 x 1080
constexpr int kOutputDpi = 300;

QString joinTexts(const QList<int> &codes)
{
    QStringList texts;
    for (const int c : codes)
        texts << errorText(c);
    return texts.join(QLatin1Char(','));
}

} // namespace

Reviewer::ReviewOutput Reviewer::review(const ReviewInput &in)
{
    ReviewOutput out;
    const QString outPath = QStringLiteral("%1/%2.jpg").arg(cfg->outputDir, in.key);
    out.imgFile = outPath;
    QString workPath = in.img;
    bool tmpMade = false;
    bool segmented = false;
    bool framed = false;
    int &code = out.code;

    // A failing step leaves the block; the end below cleans up for every road.
    do {
        if (in.img.isEmpty() || !QFileInfo::exists(in.img)) {
            code = ErrFileMissing;
            qWarning() << errorText(code) << in.img;
            break;
        }
        // A FIFO, device or folder is never opened: it could block this thread.
        if (!isRegularFile(in.img)) {
            code = ErrInvalidImage;
            qWarning() << "not a regular file" << in.img;
            break;
        }
        if (!isStdioReadable(in.img)) {
            const QString tmp = tmpFileName(in.img, cfg->tmpDir);
            if (!QFile::copy(in.img, tmp)) {
                code = ErrInvalidImage;
                qWarning() << "Copy file failed from" << in.img << "to" << tmp;
                break;
            }
            workPath = tmp;
            tmpMade = true;
            qDebug() << "use tmp file" << tmp;
        }

        try {
            if (!cfg->bSkipVerify && verify(workPath)) {
                qInfo() << "verified" << in.img;
                // The copy replaces an older photo of the same key and must succeed.
                if (QFileInfo::exists(outPath) || QFileInfo(outPath).isSymLink())
                    QFile::remove(outPath);
                if (!QFile::copy(workPath, outPath)) {
                    code = ErrImageNotProduced;
                    qWarning() << "Copy file failed from" << workPath << "to" << outPath;
                }
                break;
            }

            cv::Mat img = cvRead(QFile::encodeName(workPath).toStdString(), 1);
            if (img.empty()) {
                code = ErrInvalidImage;
                qWarning() << "cv::imread failed" << in.img;
                break;
            }

            if (qint64(img.cols) * img.rows > kMaxPixels) {
                const double f = 1.0 / std::max(img.cols / 1920.0, img.rows / 1080.0);
                const int oldCols = img.cols;
                const int oldRows = img.rows;
                cv::resize(img, img, cv::Size(), f, f, cv::INTER_AREA);
                qDebug("Image(%dx%d) resize to (%dx%d)", oldCols, oldRows, img.cols, img.rows);
            }

            Fkit fkit;
            QList<Fkit::StFaceAttr> faces;
            code = fkit.getAttr(in.key, img, cfg->confidence, faces);
            if (code != 0)
                break;
            if (faces.isEmpty()) { // the adapter promises a face with 0; never index an empty list
                code = ErrNoFace;
                break;
            }
            if (faces.size() >= 2) {
                code = ErrMultiFace;
                qWarning() << errorText(code);
                break;
            }
            Fkit::StFaceAttr face = faces.first();

            if (in.detail) {
                QList<int> codes;
                checkFaceAttr(face, codes);
                if (!codes.isEmpty()) {
                    code = codes.first();
                    out.detail = joinTexts(codes);
                    break;
                }
            } else {
                code = checkFaceAttr(face);
                if (code != 0)
                    break;
            }

            if (!cfg->bStretch && img.cols < cfg->imageSize.width()) {
                code = ErrImageTooSmall;
                qWarning() << "image width:" << img.cols << "smaller than" << cfg->imageSize.width();
                break;
            }

            if (cfg->bBoxTmp)
                saveCheckBgTmpImg(face, img, bgcTmpPath(in.key));

            if (canSkipSeg(img, face)) {
                qDebug() << "skip seg";
            } else {
                segmented = true;
                Fkit::StSegConfig segConfig;
                segConfig.color = cfg->color;
                code = fkit.seg(in.key, img, img, segConfig);
                if (code != 0)
                    break;
                if (cfg->bSegTwice) {
                    code = fkit.seg(in.key, img, img, segConfig);
                    if (code != 0)
                        break;
                }
            }

            if (cfg->bBoxTmp)
                saveBoxTmpImg(img, box1TmpPath(in.key), face.rect);

            if (cfg->bRoiEnable) {
                framed = true;
                code = roi3(face, img, img);
                if (code != 0)
                    break;
            }

            if (segmented || framed) {
                faces.clear();
                code = fkit.getAttr(in.key, img, cfg->confidence, faces);
                if (code != 0)
                    break;
                if (faces.isEmpty()) {
                    code = ErrNoFace;
                    break;
                }
                face = faces.first();
                if (cfg->bBoxTmp)
                    saveBoxTmpImg(img, box2TmpPath(in.key), face.rect);
            }

            if (in.detail) {
                QList<int> codes;
                checkFaceAttr(face, codes);
                checkFaceBox(face, codes);
                if (!codes.isEmpty()) {
                    code = codes.first();
                    out.detail = joinTexts(codes);
                    break;
                }
            } else {
                code = checkFaceAttr(face);
                if (code != 0)
                    break;
                code = checkFaceBox(face);
                if (code != 0)
                    break;
            }

            code = saveJpegWithFileSize(img, outPath, cfg->fileSize);
            if (code != 0) {
                qWarning() << "save failed" << errorText(code);
                break;
            }
            setJpegDpi(outPath, kOutputDpi);
            code = sign(outPath);
        } catch (const std::exception &e) {
            // No library exception may end the worker: the request fails and cleans up.
            code = ErrImageNotProduced;
            out.detail.clear();
            qCritical() << "review failed" << in.key << e.what();
        } catch (...) {
            code = ErrImageNotProduced;
            out.detail.clear();
            qCritical() << "review failed" << in.key;
        }
    } while (false);

    if (code != 0) {
        QFile::remove(outPath);
        out.imgFile = in.img;
        if (out.detail.isEmpty())
            out.detail = errorText(code);
    }
    if (tmpMade) {
        qDebug() << "remove tmp file" << workPath;
        QFile::remove(workPath);
    }
    return out;
}

} // namespace FW
