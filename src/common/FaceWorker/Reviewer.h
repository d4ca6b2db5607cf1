#pragma once

#include <QList>
#include <QRect>
#include <QString>

#include <opencv2/core.hpp>

#include "common/FaceKit/Fkit.h"
#include "common/FaceWorker/ReviewConfig.h"

namespace FW {

// The review engine: the checks against one configuration and the steps of the pipeline.
// The configuration belongs to the caller and must outlive the reviewer.
class Reviewer
{
public:
    struct ReviewInput
    {
        QString img;         // photo to review
        QString key;         // request key: names the output photo and the diagnostic images
        bool detail = false; // report every failing rule of a stage, not only the first
    };

    struct ReviewOutput
    {
        int code = 0;
        QString imgFile;     // output photo on 0, else the input photo
        QString detail;      // reasons, or the code's text; empty on 0
    };

    explicit Reviewer(const ReviewConfig *cfg);

    // The pipeline (defined with the pipeline in its own source file).
    ReviewOutput review(const ReviewInput &in);

    // Face and photo checks: first-failing forms return the first failing code (0 when all
    // pass); list forms append every failing code in rule order.
    int checkFaceAttr(const Fkit::StFaceAttr &face) const;
    void checkFaceAttr(const Fkit::StFaceAttr &face, QList<int> &codes) const;
    int checkFaceBox(const Fkit::StFaceAttr &face) const;
    void checkFaceBox(const Fkit::StFaceAttr &face, QList<int> &codes) const;
    int checkFileSize(const QString &path) const;
    int checkFileBytes(qint64 bytes) const;
    int checkImageSize(int width, int height) const;

    // The checks of the given stages on one face, in this order. First-failing mode returns the
    // first failing code (0 when all pass); detail mode runs every rule of the stages and, when any
    // fails, joins all their texts into reasons and returns the first. BgCheck needs img.
    enum CheckStage { AttrChecks = 1, BoxChecks = 2, BgCheck = 4 };
    int runChecks(const Fkit::StFaceAttr &face, int stages, bool detail, QString &reasons,
                  const cv::Mat &img = cv::Mat()) const;

    // Replaces the background of img by the configured colour, a second time when bSegTwice is set.
    // 0 or the first failing code of Fkit::seg (img then holds what the passes before it made).
    int segment(Fkit &fkit, const QString &key, cv::Mat &img) const;

    // Background test over the sample squares, and whether segmentation may be skipped.
    bool checkBackground(const cv::Mat &img, const Fkit::StFaceAttr &face) const;
    bool canSkipSeg(const cv::Mat &img, const Fkit::StFaceAttr &face) const;

    // Frames src into dst at imageSize (src and dst may be one image). 0, or 132 for an image
    // that cannot be framed, 133 for a target size or body-top range that allows no frame,
    // 131 when the image library fails; dst is left alone on failure.
    int roi3(const Fkit::StFaceAttr &face, const cv::Mat &src, cv::Mat &dst) const;

    // Diagnostic images; false only when an exception was caught.
    bool saveCheckBgTmpImg(const Fkit::StFaceAttr &face, const cv::Mat &img, const QString &path) const;
    bool saveBoxTmpImg(const cv::Mat &img, const QString &path, const QRect &face) const;

    // Where the diagnostic images of a request go: the temporary folder, named after the key.
    QString bgcTmpPath(const QString &key) const;
    QString box1TmpPath(const QString &key) const;
    QString box2TmpPath(const QString &key) const;

    const ReviewConfig *cfg = nullptr;

private:
    bool faceAttrRules(const Fkit::StFaceAttr &face, QList<int> *codes, int &first) const;
    bool faceBoxRules(const Fkit::StFaceAttr &face, QList<int> *codes, int &first) const;
};

} // namespace FW
