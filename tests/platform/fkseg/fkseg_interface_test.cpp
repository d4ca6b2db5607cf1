// The segmentation kit's C interface, run on a tiny stand-in network (data/tiny-seg.onnx: saturated
// red is "person", everything else background), so every path is covered without the large model.
// The network runs on the ONNX Runtime library that tools/models/build.sh installs beside the kit;
// tests that need it skip when it is missing.
#include "fkseg_sdk.h"
#include "../../support/CiSkip.h"
#include "TestContainer.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using testcontainer::pack;

namespace {

// The colours are in OpenCV's BGR order, so kRed is pure red. kColour is the replacement
// background and differs from both scene colours, so each output pixel shows which source it came
// from.
const cv::Vec3b kGrey(128, 128, 128), kRed(0, 0, 255), kColour(30, 200, 10);

// Reads a network file from the test data directory in the source tree. The default file is the
// one that every fixture test packs.
std::string tinyNetwork(const char* file = "tiny-seg.onnx")
{
    return testcontainer::readFile(std::string(KOLV_TEST_SOURCE_DIR) + "/tests/platform/fkseg/data/" + file);
}

// Only the presence of this exact file in the binary directory is checked, not whether it loads.
const std::string kRuntime = std::string(KOLV_TEST_BIN_DIR) + "/libonnxruntime.so.1";
// This is a bare if with no braces. The message streamed after the macro attaches to
// KOLV_SKIP_OUTSIDE_CI, which runs only when access reports the file missing.
#define SKIP_WITHOUT_RUNTIME()                                                                          \
    if (access(kRuntime.c_str(), F_OK) != 0)                                                            \
    KOLV_SKIP_OUTSIDE_CI() << kRuntime << " is missing (run tools/models/build.sh)"


// The defaults pass reset: one frame in flight and an input side of 256, which is 4x64. The reset
// cases show that 0 or 2 frames in flight, and sides of 300, 4096 or -64, are refused.
FKSEG_OPTIONS options(int side = 256, int inFlight = 1)
{
    FKSEG_OPTIONS o{};
    o.frames_in_flight = inFlight;
    o.param_int = side;
    return o;
}

// Grey 320x240 frame: a red "person" in the middle and a small red blob at the left edge, apart from it.
cv::Mat scene()
{
    // Rows come first, so the frame is 240 rows by 320 columns. The subject spans x 110..209 and y
    // 60..239, touching the bottom row. The blob spans x 0..29 and y 20..49, leaving 80 grey
    // columns between the two.
    cv::Mat m(240, 320, CV_8UC3, cv::Scalar(kGrey));
    cv::rectangle(m, cv::Rect(110, 60, 100, 180), cv::Scalar(kRed), cv::FILLED);
    cv::rectangle(m, cv::Rect(0, 20, 30, 30), cv::Scalar(kRed), cv::FILLED);
    return m;
}

class FksegTiny : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip comes before any file is read. The packed bundle is kept in the model member
        // for the fixture's lifetime.
        SKIP_WITHOUT_RUNTIME();
        const std::string net = tinyNetwork();
        ASSERT_FALSE(net.empty());
        model = pack({{"isnet.onnx", net}});
        ASSERT_EQ(FKSEG_create_handle(&handle, model.data(), static_cast<int>(model.size())), FKSEG_OK);
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override
    {
        // The handle stays null when SetUp skipped or failed, so only a created handle is
        // released.
        if (handle)
            FKSEG_release_handle(handle);
    }
    // The eighth argument is 0 in every reset call here. The options are taken by value, so the
    // pointer passed to the kit points at this call's own copy.
    int reset(const cv::Mat& frame, const cv::Mat& background, int ox = 0, int oy = 0, FKSEG_OPTIONS o = options())
    {
        return FKSEG_reset_handle(handle, frame.cols, frame.rows, background.cols, background.rows, ox, oy, 0,
                                  background.data, &o);
    }

    std::string model;
    FKSEG_HANDLE handle = nullptr;
};

TEST(Fkseg, HasNoGpuModel)
{
    EXPECT_FALSE(FKSEG_can_use_gpu());
}

TEST(Fkseg, RefusesBadModelBytes)
{
    SKIP_WITHOUT_RUNTIME();
    const std::string net = tinyNetwork();
    const std::string good = pack({{"isnet.onnx", net}});
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, '\x01');
    std::string otherNetwork = net;  // same graph, its output renamed: valid ONNX, but not the matting network
    // "output" and "result" have the same length, so each replacement keeps the protobuf length
    // fields correct and the bytes remain parseable ONNX. The loop ends because "result" contains
    // no "output".
    for (size_t at; (at = otherNetwork.find("output")) != std::string::npos;)
        otherNetwork.replace(at, 6, "result");
    // Every case, from a cut container to a readable network with a renamed output, expects the
    // same FKSEG_INVALID_ARGUMENT.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"container truncated", good.substr(0, good.size() - 10)},
        {"network of another kind", pack({{"isnet.onnx", otherNetwork}})},
        {"foreign file", png},
        {"no network entry", pack({{"detector.onnx", net}})},
        {"entry is not a network", pack({{"isnet.onnx", png}})},
        {"network truncated", pack({{"isnet.onnx", net.substr(0, net.size() / 2)}})},
        {"network empty", pack({{"isnet.onnx", ""}})},
    };
    for (const auto& c : cases) {
        // The handle starts as a non-null sentinel, so each refusal must write nullptr to it.
        FKSEG_HANDLE h = reinterpret_cast<FKSEG_HANDLE>(0x1);
        EXPECT_EQ(FKSEG_create_handle(&h, c.bytes.data(), static_cast<int>(c.bytes.size())), FKSEG_INVALID_ARGUMENT) << c.what;
        EXPECT_EQ(h, nullptr) << c.what;
    }
    FKSEG_HANDLE h = nullptr;
    // These calls pass a null out pointer, null data, and zero or negative sizes. h must still be
    // null afterwards, so none of them wrote a handle.
    EXPECT_EQ(FKSEG_create_handle(nullptr, good.data(), static_cast<int>(good.size())), FKSEG_INVALID_ARGUMENT);
    EXPECT_EQ(FKSEG_create_handle(&h, nullptr, 100), FKSEG_INVALID_ARGUMENT);
    EXPECT_EQ(FKSEG_create_handle(&h, good.data(), 0), FKSEG_INVALID_ARGUMENT);
    EXPECT_EQ(FKSEG_create_handle(&h, good.data(), -5), FKSEG_INVALID_ARGUMENT);
    EXPECT_EQ(h, nullptr);
}

TEST(Fkseg, RefusesNullAndUnknownHandles)
{
    // This test has no runtime skip because it never creates a handle.
    const cv::Mat frame = scene(), bg(frame.size(), CV_8UC3, cv::Scalar(kColour));
    cv::Mat out(frame.size(), CV_8UC3);
    const FKSEG_OPTIONS o = options();
    int notAHandle = 0;
    // Both null and an address the kit never issued are refused by all three entries with
    // FKSEG_INVALID_ARGUMENT.
    for (FKSEG_HANDLE h : {static_cast<FKSEG_HANDLE>(nullptr), static_cast<FKSEG_HANDLE>(&notAHandle)}) {
        EXPECT_EQ(FKSEG_reset_handle(h, 320, 240, 320, 240, 0, 0, 0, bg.data, &o), FKSEG_INVALID_ARGUMENT);
        EXPECT_EQ(FKSEG_process_frame(h, frame.data, out.data, nullptr), FKSEG_INVALID_ARGUMENT);
        EXPECT_EQ(FKSEG_release_handle(h), FKSEG_INVALID_ARGUMENT);
    }
}

TEST_F(FksegTiny, FrameBeforeResetIsNotReady)
{
    const cv::Mat frame = scene();
    cv::Mat out(frame.size(), CV_8UC3);
    // A created handle is unconfigured until a reset succeeds, so processing answers
    // FKSEG_NOT_READY. A null frame is still reported as FKSEG_INVALID_ARGUMENT in that state.
    EXPECT_EQ(FKSEG_process_frame(handle, frame.data, out.data, nullptr), FKSEG_NOT_READY);
    EXPECT_EQ(FKSEG_process_frame(handle, nullptr, out.data, nullptr), FKSEG_INVALID_ARGUMENT);
}

TEST_F(FksegTiny, RefusesBadResetArgumentsAndKeepsTheLastGoodOne)
{
    const cv::Mat frame = scene(), bg(frame.size(), CV_8UC3, cv::Scalar(kColour));
    const FKSEG_OPTIONS good = options();
    // Each case breaks one thing in an otherwise good reset. It may use a non-positive or huge
    // size, a null background or options, a frames-in-flight count other than 1, or an input side
    // that is negative, too large, or not a multiple of 64.
    const struct {
        const char* what;
        int cw, ch, bw, bh;
        const uint8_t* background;
        bool nullOptions;
        FKSEG_OPTIONS o;
    } cases[] = {
        {"zero camera width", 0, 240, 320, 240, bg.data, false, good},
        {"negative camera height", 320, -1, 320, 240, bg.data, false, good},
        {"zero background", 320, 240, 0, 0, bg.data, false, good},
        {"huge camera", 100000, 100000, 320, 240, bg.data, false, good},
        {"huge background", 320, 240, 30000, 30000, bg.data, false, good},
        {"null background", 320, 240, 320, 240, nullptr, false, good},
        {"null options", 320, 240, 320, 240, bg.data, true, good},
        {"no frame in flight", 320, 240, 320, 240, bg.data, false, options(256, 0)},
        {"frames kept in flight", 320, 240, 320, 240, bg.data, false, options(256, 2)},
        {"input side not a multiple of 64", 320, 240, 320, 240, bg.data, false, options(300)},
        {"input side too large", 320, 240, 320, 240, bg.data, false, options(4096)},
        {"negative input side", 320, 240, 320, 240, bg.data, false, options(-64)},
    };
    cv::Mat out(frame.size(), CV_8UC3);
    for (const auto& c : cases) {
        EXPECT_EQ(FKSEG_reset_handle(handle, c.cw, c.ch, c.bw, c.bh, 0, 0, 0, c.background, c.nullOptions ? nullptr : &c.o),
                  FKSEG_INVALID_ARGUMENT)
            << c.what;
        // No reset has succeeded yet, so each refusal must leave the handle still not ready.
        EXPECT_EQ(FKSEG_process_frame(handle, frame.data, out.data, nullptr), FKSEG_NOT_READY) << c.what;
    }
    ASSERT_EQ(reset(frame, bg), FKSEG_OK);
    // A refused reset after a good one keeps the earlier configuration, and the next frame still
    // processes with FKSEG_OK.
    EXPECT_EQ(FKSEG_reset_handle(handle, 0, 0, 0, 0, 0, 0, 0, bg.data, &good), FKSEG_INVALID_ARGUMENT);
    EXPECT_EQ(FKSEG_process_frame(handle, frame.data, out.data, nullptr), FKSEG_OK);
}

TEST_F(FksegTiny, KeepsOnlyTheCentralSubjectOnAnExactColour)
{
    const cv::Mat frame = scene(), bg(frame.size(), CV_8UC3, cv::Scalar(kColour));
    ASSERT_EQ(reset(frame, bg), FKSEG_OK);
    // The output and mask are prefilled with (1,2,3) and -1, which match no expected value, so any
    // pixel left unwritten fails the checks below.
    cv::Mat out(frame.size(), CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Mat mask(frame.size(), CV_32F, cv::Scalar(-1));
    ASSERT_EQ(FKSEG_process_frame(handle, frame.data, out.data, mask.ptr<float>()), FKSEG_OK);
    const struct {
        const char* what;
        cv::Point at;
        cv::Vec3b pixel;
        float alpha;
    } points[] = {
        {"subject", {160, 150}, kRed, 1.0f},
        {"subject's edge row", {160, 236}, kRed, 1.0f},
        {"background corner", {319, 0}, kColour, 0.0f},
        {"background beside the subject", {60, 150}, kColour, 0.0f},
        {"separate blob at the edge", {15, 35}, kColour, 0.0f},
    };
    for (const auto& p : points) {
        EXPECT_EQ(out.at<cv::Vec3b>(p.at), p.pixel) << p.what;
        EXPECT_EQ(mask.at<float>(p.at), p.alpha) << p.what;
    }
    double lo, hi;
    // The whole mask must lie within [0,1], which also proves that every -1 from the fill was
    // overwritten.
    cv::minMaxLoc(mask, &lo, &hi);
    EXPECT_GE(lo, 0.0);
    EXPECT_LE(hi, 1.0);
}

// Every output pixel checked against the composite rule, for frames placed inside, across and outside
// the background.
TEST_F(FksegTiny, PlacesTheFrameAtTheOffsets)
{
    const cv::Mat frame = scene();
    // The background is 400x300 against a 320x240 frame. The output takes the background's size,
    // while the mask keeps the frame's size.
    const cv::Mat bg(300, 400, CV_8UC3, cv::Scalar(kColour));
    // Offsets (0,0) and (50,30) keep the whole frame inside the background. (-100,-50) and
    // (200,200) put it across an edge. (1000,1000) and (-500,0) put it wholly outside, where every
    // output pixel must be the colour.
    const cv::Point offsets[] = {{0, 0}, {50, 30}, {-100, -50}, {200, 200}, {1000, 1000}, {-500, 0}};
    for (const cv::Point& off : offsets) {
        SCOPED_TRACE(::testing::Message() << "offset " << off);
        ASSERT_EQ(reset(frame, bg, off.x, off.y), FKSEG_OK);
        cv::Mat out(bg.size(), CV_8UC3, cv::Scalar(1, 2, 3));
        cv::Mat mask(frame.size(), CV_32F);
        ASSERT_EQ(FKSEG_process_frame(handle, frame.data, out.data, mask.ptr<float>()), FKSEG_OK);
        int wrong = 0;
        for (int y = 0; y < out.rows; ++y)
            for (int x = 0; x < out.cols; ++x) {
                // f is the frame pixel that lands on output (x, y). Where f falls outside the
                // frame, the expected pixel is the plain colour.
                const cv::Point f(x - off.x, y - off.y);
                cv::Vec3b want = kColour;
                if (cv::Rect(0, 0, frame.cols, frame.rows).contains(f)) {
                    // The expected value uses an integer blend with rounding: w =
                    // round(alpha*255), then (F*w + C*(255-w) + 127)/255. With alpha 1, w is 255
                    // and the result is F exactly; with alpha 0 it is C.
                    const unsigned w = cvRound(mask.at<float>(f) * 255);
                    for (int c = 0; c < 3; ++c)
                        want[c] = static_cast<uint8_t>((frame.at<cv::Vec3b>(f)[c] * w + kColour[c] * (255 - w) + 127) / 255);
                }
                // The comparison yields a bool, so wrong counts mismatched pixels.
                wrong += out.at<cv::Vec3b>(y, x) != want;
            }
        EXPECT_EQ(wrong, 0);
    }
}

// Soft edges carry the old background mixed in; it is taken out before the new colour goes in, so
// no grey fringe is left: out = a F + (1 - a) colour with F = (I - (1 - a) grey) / a.
TEST_F(FksegTiny, SoftEdgesLoseTheOldBackground)
{
    cv::Mat frame = scene();
    const double m = 0.523;  // red share of the band; the tiny network gives it an alpha of about 0.7
    // With m = 0.523, the band pixel is (61, 61, 194). 128*0.477 = 61.06 and 128 + 127*0.523 =
    // 194.42, each rounded by saturate_cast.
    const cv::Vec3b mixed(cv::saturate_cast<uint8_t>(128 * (1 - m)), cv::saturate_cast<uint8_t>(128 * (1 - m)),
                          cv::saturate_cast<uint8_t>(128 + 127 * m));
    // The band covers x 210..217, the eight columns just right of the subject, which ends at x
    // 209. The probe p sits at x 214.
    const cv::Rect band(210, 60, 8, 180);  // against the subject's right side
    frame(band).setTo(cv::Scalar(mixed));
    const cv::Mat bg(frame.size(), CV_8UC3, cv::Scalar(kColour));
    ASSERT_EQ(reset(frame, bg), FKSEG_OK);
    cv::Mat out(frame.size(), CV_8UC3), mask(frame.size(), CV_32F);
    ASSERT_EQ(FKSEG_process_frame(handle, frame.data, out.data, mask.ptr<float>()), FKSEG_OK);
    const cv::Point p(band.x + band.width / 2, 150);
    const float a = mask.at<float>(p);
    // The alpha must be fractional for the two rules to differ; at 0 or 1 they give the same
    // result.
    ASSERT_GT(a, 0.3f);
    ASSERT_LT(a, 0.95f);
    for (int c = 0; c < 3; ++c) {
        // Worked for channel 0 at a = 0.7: F = (61 - 0.3*128)/0.7 ≈ 32.3, so the expected output
        // is 0.7*32.3 + 0.3*30 ≈ 31.6. A plain blend gives 0.7*61 + 9 ≈ 51.7, far outside the
        // tolerance of 3.
        const double f = std::clamp((mixed[c] - (1 - a) * 128.0) / a, 0.0, 255.0);
        const double unmixed = a * f + (1 - a) * kColour[c], plain = a * mixed[c] + (1 - a) * kColour[c];
        EXPECT_NEAR(out.at<cv::Vec3b>(p)[c], unmixed, 3.0) << "channel " << c << ", a plain blend gives " << plain;
    }
}

TEST_F(FksegTiny, OutputMayBeTheFrameItselfOrAbsent)
{
    const cv::Mat frame = scene(), bg(frame.size(), CV_8UC3, cv::Scalar(kColour));
    ASSERT_EQ(reset(frame, bg), FKSEG_OK);
    cv::Mat separate(frame.size(), CV_8UC3);
    ASSERT_EQ(FKSEG_process_frame(handle, frame.data, separate.data, nullptr), FKSEG_OK);
    cv::Mat inPlace = frame.clone();
    // Passing the frame buffer as the output must give a result identical to the separate buffer,
    // with a largest difference of 0.
    ASSERT_EQ(FKSEG_process_frame(handle, inPlace.data, inPlace.data, nullptr), FKSEG_OK);
    EXPECT_EQ(cv::norm(inPlace, separate, cv::NORM_INF), 0.0);
    cv::Mat mask(frame.size(), CV_32F);
    // A null output with a mask is accepted, and so is a call with both null.
    EXPECT_EQ(FKSEG_process_frame(handle, frame.data, nullptr, mask.ptr<float>()), FKSEG_OK);
    EXPECT_EQ(FKSEG_process_frame(handle, frame.data, nullptr, nullptr), FKSEG_OK);
}

TEST(Fkseg, ReleaseAndReloadCycles)
{
    SKIP_WITHOUT_RUNTIME();
    const std::string model = pack({{"isnet.onnx", tinyNetwork()}});
    const cv::Mat frame = scene(), bg(frame.size(), CV_8UC3, cv::Scalar(kColour));
    const FKSEG_OPTIONS o = options();
    cv::Mat out(frame.size(), CV_8UC3);
    // Three rounds show that handles can be created again after FKSEG_release_module.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        FKSEG_HANDLE a = nullptr, b = nullptr;
        ASSERT_EQ(FKSEG_create_handle(&a, model.data(), static_cast<int>(model.size())), FKSEG_OK);
        ASSERT_EQ(FKSEG_create_handle(&b, model.data(), static_cast<int>(model.size())), FKSEG_OK);
        // Two handles made from the same bytes must be distinct.
        ASSERT_NE(a, b);
        ASSERT_EQ(FKSEG_reset_handle(a, 320, 240, 320, 240, 0, 0, 0, bg.data, &o), FKSEG_OK);
        EXPECT_EQ(FKSEG_process_frame(a, frame.data, out.data, nullptr), FKSEG_OK);
        EXPECT_EQ(FKSEG_release_handle(a), FKSEG_OK);
        // Once released, the handle is unknown, so a second release and a later frame are both
        // refused with FKSEG_INVALID_ARGUMENT.
        EXPECT_EQ(FKSEG_release_handle(a), FKSEG_INVALID_ARGUMENT);
        EXPECT_EQ(FKSEG_process_frame(a, frame.data, out.data, nullptr), FKSEG_INVALID_ARGUMENT);
        // b is still usable, until the module goes away
        ASSERT_EQ(FKSEG_reset_handle(b, 320, 240, 320, 240, 0, 0, 0, bg.data, &o), FKSEG_OK);
        EXPECT_EQ(FKSEG_process_frame(b, frame.data, out.data, nullptr), FKSEG_OK);
        // Releasing the module drops b, which the test still holds. Afterwards b is refused like a
        // released handle, and the next round creates new ones.
        EXPECT_EQ(FKSEG_release_module(), FKSEG_OK);
        EXPECT_EQ(FKSEG_process_frame(b, frame.data, out.data, nullptr), FKSEG_INVALID_ARGUMENT);
        EXPECT_EQ(FKSEG_release_handle(b), FKSEG_INVALID_ARGUMENT);
    }
    // Releasing the module again with no handle left still answers FKSEG_OK.
    EXPECT_EQ(FKSEG_release_module(), FKSEG_OK);
}

// A network that takes only 64x64 inputs: frames it cannot take fail with FKSEG_ERROR and a line on
// standard error, each time, and the kit carries on.
TEST(Fkseg, FramesTheNetworkCannotTakeFailAndSayWhy)
{
    SKIP_WITHOUT_RUNTIME();
    const std::string model = pack({{"isnet.onnx", tinyNetwork("tiny-seg-64.onnx")}});
    FKSEG_HANDLE h = nullptr;
    ASSERT_EQ(FKSEG_create_handle(&h, model.data(), static_cast<int>(model.size())), FKSEG_OK);
    const cv::Mat frame = scene(), bg(frame.size(), CV_8UC3, cv::Scalar(kColour));
    // The default side of 256 is not the 64 this network takes, so every frame on this handle
    // fails.
    const FKSEG_OPTIONS o = options();
    ASSERT_EQ(FKSEG_reset_handle(h, frame.cols, frame.rows, bg.cols, bg.rows, 0, 0, 0, bg.data, &o), FKSEG_OK);
    cv::Mat out(frame.size(), CV_8UC3, cv::Scalar(1, 2, 3));
    for (int i = 0; i < 2; ++i) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(FKSEG_process_frame(h, frame.data, out.data, nullptr), FKSEG_ERROR);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("fkseg: the network failed"), std::string::npos) << log;
    }
    // A handle whose frames fail still releases with FKSEG_OK.
    EXPECT_EQ(FKSEG_release_handle(h), FKSEG_OK);

    const std::string good = pack({{"isnet.onnx", tinyNetwork()}});
    // h is reused for a handle on the working network, showing that the failed network leaves
    // later handles unaffected.
    ASSERT_EQ(FKSEG_create_handle(&h, good.data(), static_cast<int>(good.size())), FKSEG_OK);
    ASSERT_EQ(FKSEG_reset_handle(h, frame.cols, frame.rows, bg.cols, bg.rows, 0, 0, 0, bg.data, &o), FKSEG_OK);
    EXPECT_EQ(FKSEG_process_frame(h, frame.data, out.data, nullptr), FKSEG_OK);
    EXPECT_EQ(FKSEG_release_handle(h), FKSEG_OK);
}

} // namespace
