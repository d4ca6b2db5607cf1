// Raw face measures and their calibration into the kit's scores.
#ifndef FACEKIT_FACEMEASURES_H
#define FACEKIT_FACEMEASURES_H

#include <opencv2/core.hpp>

#include <array>

namespace facekit {

using Landmarks = std::array<cv::Point2f, 68>;

// Score whose value at the raw boundary r0 is exactly the adapter's default threshold t;
// s sets how fast it saturates (negative s: the score rises as r falls).
double calibrated(double r, double r0, double s, double t);
double logit(double p);
double sigmoid(double x);

// Crete et al. no-reference blur effect on a grey image: 0 sharp .. 1 fully blurred.
double creteBlur(const cv::Mat &grey);

// Eye aspect ratio of the six eye points starting at `first` (36 or 42).
double eyeAspectRatio(const Landmarks &lm, int first);
// Inner-lip opening over the inner mouth width.
double mouthAspectRatio(const Landmarks &lm);

struct Pose {
    double pitch = 0, yaw = 0, roll = 0; // radians
};
// Head pose from the 68 points by a generic 3D face. Conventions (image seen on screen):
// yaw > 0 when the face turns towards image right, pitch > 0 when the chin goes up,
// roll > 0 when the head tilts clockwise (the eye on image right is lower). Mirroring the
// image flips the signs of yaw and roll. The points alone decide it: padding, cropping or scaling
// the image around the face leaves it unchanged.
Pose estimatePose(const Landmarks &lm);

// Measures taken on the aligned face chip (roll removed, fixed scale).
struct ChipMeasures {
    double crete = 0;      // blur effect on the inner face
    double bridge = 0;     // strongest horizontal line on the nose bridge, over the chip's contrast
    double rims = 0;       // a thin line round both eyes below them, over the face's texture (thinRimMeasure)
    double darkRatio = 1;  // eye-area luminance over upper nose-bridge luminance
    double lipRingDa = 0;  // lip redness minus the redness of a ring around it (Lab a*)
    double mouthEdges = 0; // horizontal-edge energy around the mouth over that of the cheeks
    bool colour = false;   // chroma available (colour input)
};
ChipMeasures measureChip(const cv::Mat &chip, const Landmarks &chipLm, bool colour);
double thinRimMeasure(const cv::Mat &grey, const Landmarks &chipLm, const cv::Rect &innerFace);

} // namespace facekit

#endif // FACEKIT_FACEMEASURES_H
