#pragma once

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QRect>
#include <QString>

#include <opencv2/core.hpp>

// The worker's only door to the face kit and the segmentation kit. All calls happen on the
// face-analysis thread; the kit handles are module-wide, so an instance is a short-lived tool.
class Fkit : public QObject
{
    Q_OBJECT
public:
    // Confidence thresholds (Face/HumanConfidence, Face/EyeConfidence, Face/MouthConfidence).
    struct StFaceConfig
    {
        float human = 0.9997f;
        float eye = 0.8f;
        float mouth = 0.999f;
    };

    // One accepted face.
    struct StFaceAttr
    {
        QRect rect;            // left/top from the kit, width = right - left, height = bottom - top
        bool eyeOpen = false;  // both eyes open
        bool glass = false;    // glasses on either eye
        bool darkGlass = false;
        bool mouthOpen = false;
        bool mask = false;
        int pitch = 0;         // whole degrees
        int yaw = 0;
        int roll = 0;
        int sharpness = 0;     // 0..100
    };

    struct StSegConfig
    {
        QColor color;          // plain background colour
    };

    explicit Fkit(QObject *parent = nullptr);
    ~Fkit() override;

    static bool load(bool useGpu);
    static bool reload(bool useGpu);
    static void unload();

    // image: 8-bit, 3 channels B, G, R. Accepted faces are appended to faces in detection order.
    int getAttr(const QString &key, const cv::Mat &image, const StFaceConfig &config, QList<StFaceAttr> &faces);
    int getAttr(const QString &key, const QString &path, const StFaceConfig &config, QList<StFaceAttr> &faces);

    // image: 8-bit, 3 or 4 channels. feature is empty when none was made.
    int getFeature(const QString &key, const cv::Mat &image, QByteArray &feature);
    int getFeature(const QString &key, const QString &path, QByteArray &feature);

    int compFeature(const QString &key, const QByteArray &f1, const QByteArray &f2, double &score);

    // On success dst is src with everything but the person replaced by config.color;
    // on failure dst is left as it was (dst may be src itself). With mask, the kit's person mask
    // (one float 0..1 a pixel, src's size) is stored there too.
    int seg(const QString &key, const cv::Mat &src, cv::Mat &dst, const StSegConfig &config,
            cv::Mat *mask = nullptr);
};

Q_DECLARE_METATYPE(Fkit::StFaceAttr)
