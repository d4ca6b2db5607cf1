// The segmentation kit with the real matting network on labelled portraits. Skips when the model has
// not been built (tools/models/build.sh <build>/bin/model).
#include "CiSkip.h"
#include "fkseg_sdk.h"
#include "TestContainer.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kModelPath = std::string(KOLV_TEST_BIN_DIR) + "/model/fkseg/model.cpu";
const std::string kPhotos = KOLV_TEST_PHOTOS_DIR;
const cv::Vec3b kColour(0, 255, 0);  // a colour no photo background has

// Splits one manifest line; fields may be quoted and hold commas.
std::vector<std::string> csvFields(const std::string& line)
{
    std::vector<std::string> out(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"')
            out.back() += '"', ++i;
        else if (c == '"')
            quoted = !quoted;
        else if (c == ',' && !quoted)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

struct Portrait {
    std::string file;
    cv::Point2f leftPupil, rightPupil;
};

// Passing one-face portraits whose pupils the manifest records.
std::vector<Portrait> portraits()
{
    std::ifstream in(kPhotos + "/manifest.csv");
    std::string line;
    std::getline(in, line);
    const std::vector<std::string> head = csvFields(line);
    auto column = [&](const char* name) { return std::find(head.begin(), head.end(), name) - head.begin(); };
    const size_t file = column("file"), decision = column("expected_decision"), faces = column("faces"), notes = column("notes");
    const std::regex pupils(R"(pupils from source template: \((\d+),(\d+)\) and \((\d+),(\d+)\))");
    std::vector<Portrait> out;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = csvFields(line);
        std::smatch m;
        if (f.size() > notes && f[decision] == "pass" && f[faces] == "1" && std::regex_search(f[notes], m, pupils))
            out.push_back({f[file], {std::stof(m[1]), std::stof(m[2])}, {std::stof(m[3]), std::stof(m[4])}});
    }
    return out;
}

// The first of those, scaled to a width, its pupils with it; an empty photo when there is none.
struct ScaledPortrait {
    cv::Mat photo;
    cv::Point2f leftPupil, rightPupil;
};
ScaledPortrait firstPortrait(int width)
{
    const std::vector<Portrait> list = portraits();
    ScaledPortrait out;
    if (list.empty())
        return out;
    const cv::Mat photo = cv::imread(kPhotos + "/" + list.front().file, cv::IMREAD_COLOR);
    if (photo.empty())
        return out;
    const double scale = static_cast<double>(width) / photo.cols;
    cv::resize(photo, out.photo, cv::Size(), scale, scale, cv::INTER_AREA);
    out.leftPupil = list.front().leftPupil * scale;
    out.rightPupil = list.front().rightPupil * scale;
    return out;
}

class FksegModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string model = testcontainer::readFile(kModelPath);
        if (model.empty())
            KOLV_SKIP_OUTSIDE_CI() << "segmentation model not built: " << kModelPath << " is missing (run tools/models/build.sh)";
        ASSERT_EQ(FKSEG_create_handle(&handle, model.data(), static_cast<int>(model.size())), FKSEG_OK);
    }
    void TearDown() override
    {
        if (handle)
            FKSEG_release_handle(handle);
    }
    // side: the network input's long side, 0 for the kit's default.
    cv::Mat segment(const cv::Mat& photo, int side = 0)
    {
        const cv::Mat bg(photo.size(), CV_8UC3, cv::Scalar(kColour));
        FKSEG_OPTIONS o{};
        o.frames_in_flight = 1;
        o.param_int = side;
        EXPECT_EQ(FKSEG_reset_handle(handle, photo.cols, photo.rows, bg.cols, bg.rows, 0, 0, 0, bg.data, &o), FKSEG_OK);
        cv::Mat out(bg.size(), CV_8UC3);
        EXPECT_EQ(FKSEG_process_frame(handle, photo.data, out.data, nullptr), FKSEG_OK);
        return out;
    }
    static int differing(const cv::Mat& a, const cv::Mat& b)
    {
        cv::Mat d;
        cv::absdiff(a, b, d);
        return cv::countNonZero(d.reshape(1));
    }

    FKSEG_HANDLE handle = nullptr;
};

TEST_F(FksegModel, PortraitKeepsTheFaceAndPaintsTheBackground)
{
    const std::vector<Portrait> list = portraits();
    ASSERT_FALSE(list.empty()) << "no passing one-face portrait with pupils in the manifest";
    const Portrait& p = list.front();
    SCOPED_TRACE(p.file);
    const cv::Mat photo = cv::imread(kPhotos + "/" + p.file, cv::IMREAD_COLOR);
    ASSERT_FALSE(photo.empty());
    const cv::Mat out = segment(photo);
    ASSERT_EQ(out.size(), photo.size());

    // The face centre, a little below the eyes, is the photo's own pixels.
    const float eyes = static_cast<float>(cv::norm(p.rightPupil - p.leftPupil));
    const cv::Point2f centre = (p.leftPupil + p.rightPupil) * 0.5f + cv::Point2f(0, 0.4f * eyes);
    const cv::Rect face(cv::Point(centre - cv::Point2f(eyes / 3, eyes / 3)), cv::Size(cvRound(eyes * 2 / 3), cvRound(eyes * 2 / 3)));
    EXPECT_EQ(differing(out(face), photo(face)), 0);

    // The top corners (beside the head) are exactly the colour.
    const int s = photo.cols / 20;
    const cv::Mat plain(s, s, CV_8UC3, cv::Scalar(kColour));
    for (const cv::Rect& corner : {cv::Rect(0, 0, s, s), cv::Rect(photo.cols - s, 0, s, s)})
        EXPECT_EQ(differing(out(corner), plain), 0) << corner;
}

// A second, smaller person at the edge of the frame is not the subject.
TEST_F(FksegModel, KeepsOnlyTheCentralPerson)
{
    const ScaledPortrait p = firstPortrait(600);
    ASSERT_FALSE(p.photo.empty()) << "no passing one-face portrait with pupils in the manifest";
    const cv::Mat& photo = p.photo;
    const cv::Point2f leftPupil = p.leftPupil, rightPupil = p.rightPupil;

    // Canvas twice as wide, filled with the photo's own corner colour; the photo in the middle and a
    // copy at a third of its size at the right edge.
    const cv::Vec3b wall = photo.at<cv::Vec3b>(2, 2);
    cv::Mat canvas(photo.rows, photo.cols * 2, CV_8UC3, cv::Scalar(wall));
    const cv::Point mainAt(photo.cols / 2, 0);
    photo.copyTo(canvas(cv::Rect(mainAt, photo.size())));
    cv::Mat small;
    cv::resize(photo, small, cv::Size(), 1.0 / 3, 1.0 / 3, cv::INTER_AREA);
    const cv::Point smallAt(canvas.cols - small.cols, canvas.rows / 3);
    small.copyTo(canvas(cv::Rect(smallAt, small.size())));

    const cv::Mat out = segment(canvas);
    const cv::Point2f eyeMid = (leftPupil + rightPupil) * 0.5f;
    const cv::Point mainFace = mainAt + cv::Point(eyeMid + cv::Point2f(0, 20));
    const cv::Point smallFace = smallAt + cv::Point(eyeMid * (1.0f / 3) + cv::Point2f(0, 7));
    EXPECT_EQ(out.at<cv::Vec3b>(mainFace), canvas.at<cv::Vec3b>(mainFace));
    EXPECT_EQ(out.at<cv::Vec3b>(smallFace), kColour);
}

// Frames far from square are segmented at their own aspect: in a tall frame the face stays and the
// wall becomes the colour; a strip twelve times wider than high (the network's short side at its
// 64 px floor) is still processed, its far ends plain colour.
TEST_F(FksegModel, FramesOfAnyShapeAreSegmented)
{
    const ScaledPortrait p = firstPortrait(480);
    ASSERT_FALSE(p.photo.empty()) << "no passing one-face portrait with pupils in the manifest";
    const cv::Mat& photo = p.photo;
    const cv::Point2f eyeMid = (p.leftPupil + p.rightPupil) * 0.5f;
    const float eyes = static_cast<float>(cv::norm(p.rightPupil - p.leftPupil));
    const cv::Vec3b wall = photo.at<cv::Vec3b>(2, 2);

    cv::Mat tall(photo.rows * 2, photo.cols, CV_8UC3, cv::Scalar(wall));
    photo.copyTo(tall(cv::Rect(0, photo.rows, photo.cols, photo.rows)));
    const cv::Mat tallOut = segment(tall, 512);
    ASSERT_EQ(tallOut.size(), tall.size());
    const cv::Point face = cv::Point(eyeMid + cv::Point2f(0, 0.4f * eyes)) + cv::Point(0, photo.rows);
    EXPECT_EQ(tallOut.at<cv::Vec3b>(face), tall.at<cv::Vec3b>(face));
    EXPECT_EQ(tallOut.at<cv::Vec3b>(2, 2), kColour);

    const int bandTop = std::max(0, cvRound(eyeMid.y - eyes)), bandHeight = cvRound(2.5f * eyes);
    cv::Mat strip(bandHeight, bandHeight * 12, CV_8UC3, cv::Scalar(wall));
    photo(cv::Rect(0, bandTop, photo.cols, bandHeight)).copyTo(strip(cv::Rect((strip.cols - photo.cols) / 2, 0, photo.cols, bandHeight)));
    const cv::Mat stripOut = segment(strip, 512);
    ASSERT_EQ(stripOut.size(), strip.size());
    EXPECT_EQ(stripOut.at<cv::Vec3b>(bandHeight / 2, 2), kColour);
    EXPECT_EQ(stripOut.at<cv::Vec3b>(bandHeight / 2, strip.cols - 3), kColour);
}

} // namespace
