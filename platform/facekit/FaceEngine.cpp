#include "FaceEngine.h"

#include "OrtRuntime.h"

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>
#include <dlib/opencv.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace facekit {

namespace {

// Adapter defaults the scores are pinned to (see the calibration notes in the README).
constexpr double kHumanT = 0.9997, kEyeT = 0.8, kMouthT = 0.999;
// A class outside every tested sum keeps this share, so the tested sums can reach their thresholds.
constexpr double kRest = 1e-4;

constexpr int kSsdInput = 512;
// Long side of the grey copy HOG scans, and the margin that counts as a clear face.
constexpr int kHogSide = 640;
constexpr double kClearHog = 1.0;
constexpr int kChipSize = 256;

} // namespace

// Anchors of the detector's six prediction layers (grid-anchor scheme of the SSD family:
// scales 0.2 .. 0.95; a square, an interpolated square, then ratios 2, 1/2, 3, 1/3; three boxes on the
// finest layer), ordered row, column, box as the net's outputs are. In pixels of a width x height
// input: the net was trained on squares of `trained` px, so a box keeps its trained size in pixels
// and the layers keep their strides (16, 32, .. 512). Its convolutions pad as TF's "same" does, so
// each layer has ceil(n / 2) cells of the one before, starting where the trained grid starts.
std::vector<cv::Vec4f> ssdAnchors(cv::Size input, int trained)
{
    const int layers = 6;
    std::vector<double> scales;
    for (int i = 0; i < layers; ++i)
        scales.push_back(0.2 + (0.95 - 0.2) * i / (layers - 1));
    scales.push_back(1.0);
    std::vector<cv::Vec4f> anchors;
    int gh = (input.height + 15) / 16, gw = (input.width + 15) / 16;
    for (int l = 0, stride = 16; l < layers; ++l, stride *= 2, gh = (gh + 1) / 2, gw = (gw + 1) / 2) {
        std::vector<std::pair<double, double>> specs; // scale, aspect ratio
        if (l == 0) {
            specs = {{0.1, 1.0}, {scales[0], 2.0}, {scales[0], 0.5}};
        } else {
            specs = {{scales[l], 1.0}, {std::sqrt(scales[l] * scales[l + 1]), 1.0}, {scales[l], 2.0},
                     {scales[l], 0.5}, {scales[l], 3.0}, {scales[l], 1.0 / 3.0}};
        }
        for (int y = 0; y < gh; ++y)
            for (int x = 0; x < gw; ++x)
                for (auto [s, ar] : specs) {
                    const double cy = (y + 0.5) * stride, cx = (x + 0.5) * stride;
                    const double h = trained * s / std::sqrt(ar), w = trained * s * std::sqrt(ar);
                    anchors.emplace_back(float(cy - h / 2), float(cx - w / 2), float(cy + h / 2), float(cx + w / 2));
                }
    }
    return anchors;
}

std::vector<cv::Vec4f> ssdAnchors(int input)
{
    auto anchors = ssdAnchors(cv::Size(input, input), input);
    for (auto &a : anchors)
        a /= float(input);
    return anchors;
}

namespace {

double iou(const cv::Rect2d &a, const cv::Rect2d &b)
{
    const double inter = (a & b).area();
    const double uni = a.area() + b.area() - inter;
    return uni > 0 ? inter / uni : 0;
}

dlib::rectangle toDlib(const cv::Rect2d &r)
{
    return dlib::rectangle(long(std::lround(r.x)), long(std::lround(r.y)), long(std::lround(r.x + r.width)),
                           long(std::lround(r.y + r.height)));
}

dlib::full_object_detection toShape(const Landmarks &lm, const cv::Rect2d &box)
{
    std::vector<dlib::point> parts;
    for (const auto &p : lm)
        parts.emplace_back(long(std::lround(p.x)), long(std::lround(p.y)));
    return dlib::full_object_detection(toDlib(box), parts);
}

// Extracts the aligned chip (eyes level, fixed scale) and maps the landmarks into it.
cv::Mat alignedChip(const cv::Mat &image, const Landmarks &lm, const cv::Rect2d &box, int size, double padding,
                    Landmarks *chipLm, bool nativeOnly = false)
{
    // Sub-pixel landmarks give a steadier alignment than the rounded ones dlib keeps.
    const auto shape = toShape(lm, box);
    auto details = dlib::get_face_chip_details(shape, unsigned(size), padding);
    if (nativeOnly) {
        // Never enlarge: an enlarged chip reads as blurred however sharp the photo is.
        const int native = int(std::lround(details.rect.width()));
        if (native < size) {
            size = std::max(64, native);
            details = dlib::get_face_chip_details(shape, unsigned(size), padding);
        }
    }
    cv::Mat out;
    if (image.channels() == 3) {
        dlib::cv_image<dlib::bgr_pixel> src(image);
        dlib::matrix<dlib::bgr_pixel> chip;
        dlib::extract_image_chip(src, details, chip);
        out = dlib::toMat(chip).clone();
    } else {
        dlib::cv_image<unsigned char> src(image);
        dlib::matrix<unsigned char> chip;
        dlib::extract_image_chip(src, details, chip);
        out = dlib::toMat(chip).clone();
    }
    if (chipLm) {
        const auto map = dlib::get_mapping_to_chip(details);
        for (int i = 0; i < 68; ++i) {
            const dlib::dpoint p = map(dlib::dpoint(lm[i].x, lm[i].y));
            (*chipLm)[i] = cv::Point2f(float(p.x()), float(p.y()));
        }
    }
    return out;
}

} // namespace

// ---- score calibration --------------------------------------------------------------------------
// Each score passes through the adapter's default threshold exactly at its raw boundary r0,
// so that with the defaults the adapter's verdict is the kit's own. Boundaries were set on the
// labelled photos and on variants painted from them (bench/facekit prints the table).

double faceConfidence(double ssdLogit, double hogMargin)
{
    // Either signal alone makes a clear face: a HOG margin of 0.3 (its false boxes stay below 0,
    // real faces above 0.9 on the labelled photos; blurred faces keep their margin) or a detector
    // logit of 1.5 (covered and turned faces, which HOG misses; its false boxes stay below 0).
    return calibrated(faceEvidence(ssdLogit, hogMargin), 0.0, 0.1, kHumanT);
}

double faceEvidence(double ssdLogit, double hogMargin)
{
    const double h = std::clamp(hogMargin, kNoHog, 3.0) - boundary::kHogMargin;
    const double l = (std::clamp(ssdLogit, kNoSsd, 12.0) - boundary::kSsdLogit) / 3.0;
    return std::max(h, l);
}

// Only face-level candidates are reported: a caller that takes the first face as it is (the feature
// service) must not get a cat. The non-faces' best candidates on the labelled photos read -0.18 in
// colour (the cat of p002, detector logit 0.95; -0.79 in grey) and -0.86 (p017's cups, grey); every
// face the labels count reads 0 and more in grey and colour, p026's sideways head 0.17 in colour
// (-0.40 in grey, where the labels allow it to go unseen).
bool faceLevel(double ssdLogit, double hogMargin) { return faceEvidence(ssdLogit, hogMargin) >= boundary::kFaceFloor; }

// Open narrow eyes behind frames read 0.15, closed eyes 0.10..0.14 with this landmark model.
double eyeOpenScore(double ear) { return calibrated(ear, boundary::kEar, 0.012, kEyeT); }

double glassesScore(double bridge) { return calibrated(bridge, boundary::kBridge, 0.2, kEyeT); }

// Frames show as a line on the nose bridge, thin metal rims (faint there in grey) as a line round the
// eyes: either at its boundary is the glasses boundary. Bare faces read rims up to 3.3 (the labelled
// photos and their mirrored, scaled, blurred, recompressed and relit copies), p016's real thin metal
// frame 4.2, thin shaded metal rims of any colour drawn on the passing photos 4.4 and more. A mask's
// upper edge runs under the eyes like a lens's lower rim, so on a covered face only the bridge counts.
double glassesMeasure(const RawMeasures &raw)
{
    const double rims = maskScore(raw) >= kMouthT ? 0.0 : raw.chip.rims;
    return std::max(raw.chip.bridge, boundary::kBridge * rims / boundary::kRims);
}

double darkGlassesScore(double darkRatio) { return calibrated(darkRatio, boundary::kDarkRatio, -0.01, kEyeT); }

double mouthOpenScore(double mar) { return calibrated(mar, boundary::kMar, 0.01, kMouthT); }

double maskScore(const RawMeasures &raw)
{
    // A covered mouth loses the lips' edges. Only this grey measure is used, since the worker hands
    // grey images over for attributes: natural mouths read 0.7 and more, painted masks below 0.1.
    return calibrated(raw.chip.mouthEdges, boundary::kMouthEdges, -0.02, kMouthT);
}

double blurnessOf(double crete)
{
    // 0.10 (sharpness 90) at the boundary; a linear scale keeps blurness monotonic in the measure.
    // Sharp photos read up to 0.55, a blur of 1 % of the face width 0.51..0.72, the labelled blurred
    // photos 0.76 and more.
    return std::clamp(0.10 + (crete - boundary::kCrete) / 0.50, 0.0, 1.0);
}

// ---- face rectangle -----------------------------------------------------------------------------
// Convention: left and right 2 % of the jaw width outside the outermost jaw points (0..16), about
// the cheek outline; bottom at the lowest jaw point (the chin); top above the highest brow point by
// 0.2 of the brow-to-chin height, the upper forehead. The box spans the face itself, not hair or
// ears. After the review frames a plain-background photo to 480x640, the labelled passing photos
// land at width 218..278 and top 185..256 (limits 180..300 and 160..270); a head that fills the
// frame comes out wider than 300.
cv::Rect faceRectangle(const Landmarks &lm)
{
    float l = lm[0].x, r = lm[0].x, chin = lm[8].y;
    for (int i = 0; i <= 16; ++i) {
        l = std::min(l, lm[i].x);
        r = std::max(r, lm[i].x);
        chin = std::max(chin, lm[i].y);
    }
    float brow = lm[17].y;
    for (int i = 17; i <= 26; ++i)
        brow = std::min(brow, lm[i].y);
    const float top = brow - 0.2f * (chin - brow);
    const float grow = 0.02f * (r - l);
    return cv::Rect(cv::Point(cvRound(l - grow), cvRound(top)), cv::Point(cvRound(r + grow), cvRound(chin)));
}

double similarity(const float *a, const float *b, int n)
{
    double s = 0;
    for (int i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        s += d * d;
    }
    // 0.6 is the usual same/different distance of this descriptor family.
    return sigmoid((0.6 - std::sqrt(s)) / 0.05);
}

// The box HOG gives a face, from its 68 points: a square of 1.05 brow-to-chin lengths centred 0.12
// of that length below the middle of the nose bridge (the median relation over the labelled photos).
// Both hold for turned faces too, where the points' own extent narrows.
cv::Rect2d boxFromLandmarks(const Landmarks &lm)
{
    const cv::Point2d brow = (cv::Point2d(lm[19]) + cv::Point2d(lm[24])) * 0.5, chin(lm[8]);
    cv::Point2d bridge(0, 0);
    for (int i = 27; i <= 30; ++i)
        bridge += cv::Point2d(lm[i]) / 4.0;
    const double length = cv::norm(chin - brow), side = 1.05 * length;
    const cv::Point2d centre = bridge + 0.12 * (chin - brow);
    return cv::Rect2d(centre.x - side / 2, centre.y - side / 2, side, side);
}

// ---- engine -------------------------------------------------------------------------------------
// ---- networks -----------------------------------------------------------------------------------
// Both run on ONNX Runtime, loaded from beside the kit library. Inputs are 1x3xHxW float blobs.
namespace {

// Threads of each network: FACEKIT_THREADS (1..64), by default up to 4. The detector would take every
// core; a few are plenty for one face photo and leave room for the segmentation running beside it.
int networkThreads()
{
    if (const char *v = std::getenv("FACEKIT_THREADS")) {
        char *end = nullptr;
        const long n = std::strtol(v, &end, 10);
        if (*v && *end == '\0' && n >= 1 && n <= 64)
            return int(n);
    }
    return int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
}

struct Networks {
    std::unique_ptr<ort::Session> detector, descriptor;
};

Networks loadNetworks(std::string_view detectorBytes, std::string_view descriptorBytes)
{
    Networks n;
    try {
        const ort::Runtime &rt = ort::Runtime::load(ort::Runtime::besideThisModule());
        const int threads = networkThreads();
        n.detector = std::make_unique<ort::Session>(rt, detectorBytes.data(), detectorBytes.size(), threads);
        n.descriptor = std::make_unique<ort::Session>(rt, descriptorBytes.data(), descriptorBytes.size(), threads);
    } catch (const ort::Error &e) {
        throw ModelError(std::string("network: ") + e.what());
    }
    if (!n.detector->hasInput("input") || !n.detector->hasOutput("box_encodings") ||
        !n.detector->hasOutput("class_logits"))
        throw ModelError("network: detector.onnx is not the face detector");
    if (!n.descriptor->hasInput("input") || !n.descriptor->hasOutput("descriptor"))
        throw ModelError("network: descriptor.onnx is not the face descriptor");
    return n;
}

std::vector<int64_t> blobShape(const cv::Mat &blob)
{
    return {blob.size[0], blob.size[1], blob.size[2], blob.size[3]};
}

// Detector outputs for an 8-bit B, G, R image at its own size: box encodings and class logits, per anchor.
std::vector<ort::Tensor> runDetector(const ort::Session &net, const cv::Mat &bgr)
{
    const cv::Mat blob = cv::dnn::blobFromImage(bgr, 1 / 127.5, cv::Size(), cv::Scalar(127.5, 127.5, 127.5), true);
    try {
        return net.run("input", blob.ptr<float>(), blobShape(blob), {"box_encodings", "class_logits"});
    } catch (const ort::Error &e) {
        throw ModelError(std::string("detector: ") + e.what());
    }
}

// The 128 floats of a 150 px aligned chip (B, G, R).
std::vector<float> runDescriptor(const ort::Session &net, const cv::Mat &chip)
{
    const cv::Mat blob = cv::dnn::blobFromImage(chip, 1 / 255.0, cv::Size(), cv::Scalar(122.782, 117.001, 104.298), true);
    try {
        auto out = net.run("input", blob.ptr<float>(), blobShape(blob), {"descriptor"});
        return std::move(out.front().data);
    } catch (const ort::Error &e) {
        throw ModelError(std::string("descriptor: ") + e.what());
    }
}

} // namespace

struct FaceEngine::Impl {
    Networks nets;
    dlib::frontal_face_detector hog = dlib::get_frontal_face_detector();
    dlib::shape_predictor predictor;

    struct Candidate {
        cv::Rect2d box;
        double logit;
    };
    std::vector<Candidate> detect(const cv::Mat &bgr, const DetectSettings &st);
    double hogMargin(const cv::Mat &grey, const cv::Rect2d &lmBox, cv::Rect2d *hogBox);
    Landmarks landmarks(const cv::Mat &grey, const cv::Rect2d &lmBox);
    void checkNetworks();
    Pose pose(const cv::Mat &grey, const Landmarks &lm);
};

// The model keeps whole pixels, so it runs on a crop scaled to a 300 px face: the points then
// carry sub-pixel precision back to the image whatever the face's size.
Landmarks FaceEngine::Impl::landmarks(const cv::Mat &grey, const cv::Rect2d &lmBox)
{
    const double scale = 300.0 / std::max(1.0, lmBox.width);
    const cv::Rect2d area(lmBox.x - 0.4 * lmBox.width, lmBox.y - 0.4 * lmBox.height, 1.8 * lmBox.width, 1.8 * lmBox.height);
    const cv::Rect crop = cv::Rect(area) & cv::Rect(0, 0, grey.cols, grey.rows);
    Landmarks lm;
    if (crop.width < 2 || crop.height < 2) {
        lm.fill(cv::Point2f(float(lmBox.x + lmBox.width / 2), float(lmBox.y + lmBox.height / 2)));
        return lm;
    }
    cv::Mat work;
    cv::resize(grey(crop), work, cv::Size(), scale, scale, scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    dlib::cv_image<unsigned char> img(work);
    const cv::Rect2d box((lmBox.x - crop.x) * scale, (lmBox.y - crop.y) * scale, lmBox.width * scale, lmBox.height * scale);
    // The points depend on the box; the mean over three slightly different boxes is steadier
    // (narrow eyes behind frames especially).
    std::array<cv::Point2d, 68> sum{};
    const double grows[] = {1.0, 0.94, 1.07};
    for (double g : grows) {
        const cv::Point2d c(box.x + box.width / 2, box.y + box.height / 2);
        const cv::Rect2d b(c.x - box.width * g / 2, c.y - box.height * g / 2, box.width * g, box.height * g);
        const auto shape = predictor(img, toDlib(b));
        for (int i = 0; i < 68; ++i)
            sum[i] += cv::Point2d(double(shape.part(i).x()), double(shape.part(i).y()));
    }
    for (int i = 0; i < 68; ++i) {
        const cv::Point2d p = sum[i] / double(std::size(grows));
        lm[i] = cv::Point2f(float(p.x / scale + crop.x), float(p.y / scale + crop.y));
    }
    return lm;
}

// The points follow the box they start from, and the detector's box moves with the face's size in
// the frame (HOG's 8-pixel cells on a reduced copy, the net's anchors): pitch, which rests on small
// vertical distances, moved by up to 2 degrees on a padded photo. It is read from points found again
// from a box made of the face's own points, which starts every face from the same place relative to
// itself. Yaw and roll, and every other measure, keep the points they were calibrated on: on turned
// faces the second pass pulls the nose towards the jaw's midline.
Pose FaceEngine::Impl::pose(const cv::Mat &grey, const Landmarks &lm)
{
    Pose p = estimatePose(lm);
    p.pitch = estimatePose(landmarks(grey, boxFromLandmarks(lm))).pitch;
    return p;
}

FaceEngine::FaceEngine(std::string_view detectorBytes, std::string_view descriptorBytes,
                       std::string_view landmarkBytes)
    : d(new Impl)
{
    d->nets = loadNetworks(detectorBytes, descriptorBytes);
    try {
        // Read in place: the model is 100 MB, a stream copy would double the peak.
        struct View : std::streambuf {
            View(std::string_view s)
            {
                char *p = const_cast<char *>(s.data());
                setg(p, p, p + s.size());
            }
        } view(landmarkBytes);
        std::istream in(&view);
        dlib::deserialize(d->predictor, in);
    } catch (const std::exception &e) {
        throw ModelError(std::string("landmarks: ") + e.what());
    }
    if (d->predictor.num_parts() != 68)
        throw ModelError("landmarks: not a 68-point model");
    d->checkNetworks();
    try {
        // OpenCV builds its colour tables on first use; pay that here too.
        cv::Mat probe(8, 8, CV_8UC3, cv::Scalar(128, 128, 128)), lab;
        cv::cvtColor(probe, lab, cv::COLOR_BGR2Lab);
    } catch (const cv::Exception &e) {
        throw ModelError(std::string("colour tables: ") + e.what());
    }
}

// A first run checks the networks' shapes and pays the runtime's one-time start-up costs here.
void FaceEngine::Impl::checkNetworks()
{
    cv::Mat probe(kSsdInput, kSsdInput, CV_8UC3, cv::Scalar(128, 128, 128));
    const auto outs = runDetector(*nets.detector, probe);
    const size_t anchors = ssdAnchors(cv::Size(kSsdInput, kSsdInput), kSsdInput).size();
    if (outs.size() != 2 || outs[0].data.size() != anchors * 4 || outs[1].data.size() != anchors * 3)
        throw ModelError("detector: unexpected outputs");
    cv::Mat chip(150, 150, CV_8UC3, cv::Scalar(128, 128, 128));
    if (runDescriptor(*nets.descriptor, chip).size() != size_t(kFeatureSize))
        throw ModelError("descriptor: unexpected output");
}

FaceEngine::~FaceEngine() = default;

std::vector<FaceEngine::Impl::Candidate> FaceEngine::Impl::detect(const cv::Mat &bgr, const DetectSettings &st)
{
    // The net sees the image at its trained scale (long side 512) and aspect: a portrait costs a
    // quarter less than the square the net was trained on, and no padding can look like a face.
    const int longSide = std::max(bgr.cols, bgr.rows);
    const cv::Size net(std::max(16, int(std::lround(double(kSsdInput) * bgr.cols / longSide))),
                       std::max(16, int(std::lround(double(kSsdInput) * bgr.rows / longSide))));
    cv::Mat in;
    cv::resize(bgr, in, net, 0, 0, longSide > kSsdInput ? cv::INTER_AREA : cv::INTER_LINEAR);
    const std::vector<ort::Tensor> outs = runDetector(*nets.detector, in);
    const std::vector<cv::Vec4f> anchors = ssdAnchors(net, kSsdInput);
    if (outs.size() != 2 || outs[0].data.size() != anchors.size() * 4 || outs[1].data.size() != anchors.size() * 3)
        return {};
    const float *enc = outs[0].data.data();
    const float *cls = outs[1].data.data();
    const double minScore = st.minScorePercent / 100.0;
    const float minLogit = float(logit(minScore));
    const double sx = double(bgr.cols) / net.width, sy = double(bgr.rows) / net.height;
    std::vector<cv::Rect2d> boxes;
    std::vector<cv::Rect> intBoxes;
    std::vector<float> logits, scores;
    for (size_t i = 0; i < anchors.size(); ++i) {
        const float lg = cls[i * 3 + 1];
        if (!(lg >= minLogit))
            continue;
        const cv::Vec4f &a = anchors[i];
        const float ah = a[2] - a[0], aw = a[3] - a[1], acy = a[0] + ah / 2, acx = a[1] + aw / 2;
        const float cy = enc[i * 4 + 0] / 10 * ah + acy, cx = enc[i * 4 + 1] / 10 * aw + acx;
        const float h = std::exp(std::min(enc[i * 4 + 2] / 5, 5.0f)) * ah;
        const float w = std::exp(std::min(enc[i * 4 + 3] / 5, 5.0f)) * aw;
        cv::Rect2d b((cx - w / 2) * sx, (cy - h / 2) * sy, w * sx, h * sy);
        b &= cv::Rect2d(0, 0, bgr.cols, bgr.rows);
        if (b.width < st.minFace || b.height < st.minFace * 0.5)
            continue;
        boxes.push_back(b);
        intBoxes.emplace_back(b);
        logits.push_back(lg);
        scores.push_back(float(sigmoid(lg)));
    }
    std::vector<int> keep;
    cv::dnn::NMSBoxes(intBoxes, scores, float(minScore), 0.4f, keep);
    std::vector<Candidate> out;
    for (int k : keep)
        out.push_back({boxes[k], logits[k]});
    std::sort(out.begin(), out.end(), [](const Candidate &a, const Candidate &b) { return a.logit > b.logit; });
    return out;
}

// Margin of dlib's HOG frontal model on the face's neighbourhood, with the face rescaled to ~100 px.
double FaceEngine::Impl::hogMargin(const cv::Mat &grey, const cv::Rect2d &lmBox, cv::Rect2d *hogBox)
{
    const double scale = 100.0 / std::max(1.0, lmBox.width);
    cv::Rect2d area(lmBox.x - 0.6 * lmBox.width, lmBox.y - 0.6 * lmBox.height, 2.2 * lmBox.width, 2.2 * lmBox.height);
    const cv::Rect crop = cv::Rect(area) & cv::Rect(0, 0, grey.cols, grey.rows);
    if (crop.width < 8 || crop.height < 8)
        return kNoHog;
    cv::Mat small;
    cv::resize(grey(crop), small, cv::Size(), scale, scale, scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    dlib::cv_image<unsigned char> img(small);
    std::vector<dlib::rect_detection> dets;
    hog(img, dets, -1.0);
    const cv::Rect2d target((lmBox.x - crop.x) * scale, (lmBox.y - crop.y) * scale, lmBox.width * scale,
                            lmBox.height * scale);
    double best = kNoHog;
    for (const auto &det : dets) {
        const cv::Rect2d r(det.rect.left(), det.rect.top(), det.rect.width(), det.rect.height());
        if (iou(r, target) < 0.4 || det.detection_confidence <= best)
            continue;
        best = det.detection_confidence;
        if (hogBox)
            *hogBox = cv::Rect2d(r.x / scale + crop.x, r.y / scale + crop.y, r.width / scale, r.height / scale);
    }
    return best;
}

std::vector<FaceResult> FaceEngine::analyse(const cv::Mat &image, const DetectSettings &st)
{
    cv::Mat bgr, grey;
    const bool colour = image.channels() == 3;
    if (colour) {
        bgr = image;
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    } else {
        grey = image;
        cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
    }
    std::vector<FaceResult> faces;
    // HOG first: cheap, and its margin is the best "clear frontal face" signal. The detector net
    // (the dearer part) runs when HOG sees no clear face: turned, covered, small or blurred ones.
    struct Found {
        cv::Rect2d box; // landmark box
        double hog = kNoHog;
        double ssd = kNoSsd;
    };
    std::vector<Found> found;
    const double hogScale = std::min(1.0, double(kHogSide) / std::max(grey.cols, grey.rows));
    {
        cv::Mat small;
        if (hogScale < 1.0)
            cv::resize(grey, small, cv::Size(), hogScale, hogScale, cv::INTER_AREA);
        else
            small = grey;
        dlib::cv_image<unsigned char> img(small);
        std::vector<dlib::rect_detection> dets;
        d->hog(img, dets, 0.0);
        for (const auto &det : dets) {
            const cv::Rect2d r(det.rect.left() / hogScale, det.rect.top() / hogScale, det.rect.width() / hogScale,
                               det.rect.height() / hogScale);
            if (r.width >= st.minFace)
                found.push_back({r, det.detection_confidence, kNoSsd});
        }
    }
    const bool clear = std::any_of(found.begin(), found.end(), [](const Found &f) { return f.hog >= kClearHog; });
    if (!clear) {
        for (const auto &c : d->detect(bgr, st)) {
            // The detector's box sits lower and narrower than the one the landmark model was trained on.
            const cv::Rect2d &b = c.box;
            const cv::Rect2d lmBox(b.x - 0.092 * b.width, b.y + 0.142 * b.height, 1.167 * b.width, 0.850 * b.height);
            auto same = std::find_if(found.begin(), found.end(), [&](const Found &f) { return iou(f.box, lmBox) > 0.3; });
            if (same != found.end()) {
                same->ssd = std::max(same->ssd, c.logit);
                continue;
            }
            Found f{lmBox, kNoHog, c.logit};
            cv::Rect2d hogBox;
            f.hog = d->hogMargin(grey, lmBox, &hogBox);
            if (f.hog > kNoHog)
                f.box = hogBox;
            found.push_back(f);
        }
    }
    // Most confident first, as the record reports it; among equally sure faces the larger one.
    std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
        const float ca = float(faceConfidence(a.ssd, a.hog)), cb = float(faceConfidence(b.ssd, b.hog));
        return ca != cb ? ca > cb : a.box.area() > b.box.area();
    });
    for (const auto &c : found) {
        if (int(faces.size()) >= st.maxFaces)
            break;
        if (!faceLevel(c.ssd, c.hog))
            continue;
        FaceResult f;
        f.raw.ssdLogit = c.ssd;
        f.raw.hogMargin = c.hog;
        const cv::Rect2d lmBox = c.box;
        f.box = lmBox;
        f.lm = d->landmarks(grey, lmBox);
        f.rect = faceRectangle(f.lm);
        f.confidence = faceConfidence(c.ssd, c.hog);
        f.pose = d->pose(grey, f.lm);

        Landmarks cl;
        const cv::Mat chip = alignedChip(image, f.lm, lmBox, kChipSize, 0.25, &cl, true);
        f.raw.chip = measureChip(chip, cl, colour);
        f.raw.earLeft = eyeAspectRatio(f.lm, 42);  // image right: the subject's left eye
        f.raw.earRight = eyeAspectRatio(f.lm, 36);
        f.raw.mar = mouthAspectRatio(f.lm);

        // Eyes: six classes per eye summing to 1; dark glasses apply to both eyes.
        const double dark = darkGlassesScore(f.raw.chip.darkRatio);
        const double glass = glassesScore(glassesMeasure(f.raw));
        auto eye = [&](double ear, std::array<float, 6> &e) {
            const double open = eyeOpenScore(ear);
            const double occluded = kRest * (1 - dark);
            const double q = 1.0 - dark - occluded;
            e[0] = float(q * (1 - glass) * open);
            e[1] = float(q * (1 - glass) * (1 - open));
            e[2] = float(q * glass * open);
            e[3] = float(q * glass * (1 - open));
            e[4] = float(dark);
            e[5] = float(occluded);
        };
        eye(f.raw.earLeft, f.leftEye);
        eye(f.raw.earRight, f.rightEye);

        // Mouth: open, close, mask, other summing to 1.
        const double mask = maskScore(f.raw);
        const double open = mouthOpenScore(f.raw.mar);
        const double bare = 1.0 - mask;
        f.mouth[0] = float(bare * open);
        f.mouth[1] = float(bare * (1 - open) * (1 - kRest));
        f.mouth[2] = float(mask);
        f.mouth[3] = float(bare * (1 - open) * kRest);

        f.blurness = blurnessOf(f.raw.chip.crete);
        faces.push_back(std::move(f));
    }
    return faces;
}

std::vector<float> FaceEngine::describe(const cv::Mat &image, const FaceResult &face)
{
    cv::Mat bgr;
    if (image.channels() == 3)
        bgr = image;
    else
        cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
    // The descriptor's training geometry: 150 px chip, padding 0.25.
    const cv::Mat chip = alignedChip(bgr, face.lm, face.box, 150, 0.25, nullptr);
    std::vector<float> out = runDescriptor(*d->nets.descriptor, chip);
    if (out.size() != size_t(kFeatureSize))
        throw ModelError("descriptor: unexpected output");
    return out;
}

} // namespace facekit
