// The kit's analysis engine: detection, landmarks, pose, attributes and the face descriptor.
#ifndef FACEKIT_FACEENGINE_H
#define FACEKIT_FACEENGINE_H

#include "FaceMeasures.h"

#include <opencv2/core.hpp>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace facekit {

// Thrown when model bytes cannot be used.
struct ModelError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct DetectSettings {
    int minFace = 32;        // smallest face width in pixels
    int maxFaces = 16;       // faces kept, most confident first
    int minScorePercent = 50; // detector score needed to look at a candidate
};

// Marks a signal that was not measured (HOG found nothing there; the detector net did not run).
constexpr double kNoHog = -1.0, kNoSsd = -8.0;

// Raw measures behind the scores, kept for calibration and diagnostics.
struct RawMeasures {
    double ssdLogit = 0, hogMargin = 0;
    double earLeft = 0, earRight = 0, mar = 0;
    ChipMeasures chip;
    double mouthLine = 0, lowerTexture = 0;
};

struct FaceResult {
    cv::Rect2d box;          // landmark box in image pixels
    cv::Rect rect;           // the reported face rectangle (see faceRectangle)
    double confidence = 0;
    Landmarks lm;            // image pixels
    Pose pose;
    std::array<float, 6> leftEye{}, rightEye{}; // the subject's left eye (image right) first
    std::array<float, 4> mouth{};               // open, close, mask, other
    double blurness = 1;
    RawMeasures raw;
};

class FaceEngine {
public:
    static constexpr int kFeatureSize = 128;

    // Throws ModelError when any of the three models is unusable.
    FaceEngine(std::string_view detector, std::string_view descriptor, std::string_view landmarks);
    ~FaceEngine();
    FaceEngine(const FaceEngine &) = delete;
    FaceEngine &operator=(const FaceEngine &) = delete;

    // image: 8-bit grey or B, G, R. Faces by descending confidence.
    std::vector<FaceResult> analyse(const cv::Mat &image, const DetectSettings &settings);
    // 128 floats for one analysed face of the same image.
    std::vector<float> describe(const cv::Mat &image, const FaceResult &face);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Detector anchors (ymin, xmin, ymax, xmax in 0..1) for a square input of this side.
std::vector<cv::Vec4f> ssdAnchors(int input);
// The same in input pixels for any input size, the net having been trained on trained x trained.
std::vector<cv::Vec4f> ssdAnchors(cv::Size input, int trained);

// Face rectangle convention: from landmarks (see FaceEngine.cpp).
cv::Rect faceRectangle(const Landmarks &lm);
// The detector-style box the landmark model starts from, made from a face's points.
cv::Rect2d boxFromLandmarks(const Landmarks &lm);

// Similarity of two descriptors: 1 for the same face, 0.5 at the usual same/different distance.
double similarity(const float *a, const float *b, int n);

// Raw values at which each score equals the adapter's default threshold (face 0.9997, eye 0.8,
// mouth 0.999, blurness 0.10), set on the labelled photos and variants painted from them.
namespace boundary {
constexpr double kHogMargin = 0.3;   // face confidence from the HOG margin alone
constexpr double kSsdLogit = 1.5;    // face confidence from the detector's logit alone
constexpr double kFaceFloor = -0.1;  // face evidence below which a candidate is no face (logit 1.2)
constexpr double kEar = 0.14;        // eye open
constexpr double kBridge = 1.6;      // glasses
constexpr double kRims = 3.7;        // glasses with thin rims (a line round the eyes)
constexpr double kDarkRatio = 0.27;  // dark glasses (lower is darker)
constexpr double kMar = 0.11;        // mouth open
constexpr double kMouthEdges = 0.35; // mask (lower is more covered)
constexpr double kCrete = 0.64;      // blurness 0.10
} // namespace boundary

// Score mappings (exposed for tests of the calibration).
double faceConfidence(double ssdLogit, double hogMargin);
// How far the stronger signal is past its clear-face boundary (HOG margin units; the logit's / 3).
double faceEvidence(double ssdLogit, double hogMargin);
// Whether a candidate is reported at all (evidence at least boundary::kFaceFloor).
bool faceLevel(double ssdLogit, double hogMargin);
double eyeOpenScore(double ear);
double glassesScore(double bridge);
// The glasses measure on the bridge's scale: the bridge line, or the rim line scaled to it.
double glassesMeasure(const RawMeasures &raw);
double darkGlassesScore(double darkRatio);
double mouthOpenScore(double mar);
double maskScore(const RawMeasures &raw);
double blurnessOf(double crete);

} // namespace facekit

#endif // FACEKIT_FACEENGINE_H
