// Face kit figures: per-photo verdicts at the adapter's default thresholds against the labels,
// the raw measures behind them, analysis time of a 600x800 photo on one core, and peak memory.
// Usage: facekit_bench [--raw] [--variants] [--dump DIR] [--timing] [--pose] [model file] [photo folder]
#include "common/FaceKit/FkitKits.h"
#include "common/FaceWorker/ReviewConfig.h"
#include "common/FaceWorker/Reviewer.h"

#include <QtGlobal>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The review's defaults (face thresholds, ranges and target size), as kolv.ini registers them.
const FW::ReviewConfig kConf = FW::defaultReviewConf();
// The pose limits are compared against absolute values, so a reading of -12 and one of +12 fail or
// pass alike.
const int kSharp = kConf.sharpness, kPitch = kConf.pitch.max, kYaw = kConf.yaw.max, kRoll = kConf.roll.max;
// The target width of the review's image; boxCode and the box text subtract half of it to give the
// face's offset from the centre column.
const int kW = kConf.imageSize.width();

// rec keeps the kit's raw record, so the pose table and the variants can use its landmarks and
// radians; the other fields hold the adapter's parsed reading.
struct Verdict {
    FK_FACE rec;
    bool accepted = false;
    int pitch = 0, yaw = 0, roll = 0, sharp = 0;
    bool eyeOpen = false, glass = false, dark = false, mouthOpen = false, mask = false;
};

// The adapter's reading of one record; a face below the confidence floor is measured all the same.
Verdict judge(const FK_FACE &r)
{
    // When the face passes the configured floors, the first parse fills the measures. Otherwise a
    // second parse with the human floor at zero refills them, so a rejected face still prints real
    // numbers.
    Verdict v;
    v.rec = r;
    Fkit::StFaceAttr a;
    v.accepted = parseMgFace(r, kConf.confidence, a);
    if (!v.accepted) {
        // Only the human floor is lowered; every other floor in the configuration stays as
        // registered.
        Fkit::StFaceConfig any = kConf.confidence;
        any.human = 0.0f;
        parseMgFace(r, any, a);
    }
    v.pitch = a.pitch;
    v.yaw = a.yaw;
    v.roll = a.roll;
    v.sharp = a.sharpness;
    v.eyeOpen = a.eyeOpen;
    v.glass = a.glass;
    v.dark = a.darkGlass;
    v.mouthOpen = a.mouthOpen;
    v.mask = a.mask;
    return v;
}

// api is set by CreateApiHandle in main and released there on both return paths after loading; Kit
// itself never frees it.
struct Kit {
    FK_API_HANDLE api = nullptr;
    // Every face the kit reports, accepted or not, on the grey copy the adapter hands over.
    std::vector<Verdict> analyse(const cv::Mat &bgr, bool colour = false)
    {
        // The colour path clones so the caller's image is never handed to the kit directly; the
        // grey path gets a fresh buffer from cvtColor.
        cv::Mat in;
        if (colour)
            in = bgr.clone();
        else
            cv::cvtColor(bgr, in, cv::COLOR_BGR2GRAY);
        std::vector<Verdict> out;
        FK_IMAGE_HANDLE img = nullptr;
        // A failed handle gives an empty list, which callers read the same as no face found.
        if (fk_face.CreateImageHandle(in.cols, in.rows, &img) != FK_OK)
            return out;
        fk_face.SetImageData(img, in.data, colour ? FK_IMAGE_BGR : FK_IMAGE_GRAY);
        int32_t n = 0;
        if (fk_face.Detect(api, img, &n) == FK_OK)
            for (int i = 0; i < n; ++i) {
                FK_FACE r;
                // The record is zeroed so fields the kit does not fill read as 0 rather than stack
                // garbage.
                std::memset(&r, 0, sizeof r);
                // Either call failing stops the loop, so the list keeps the faces before it and
                // drops that face and all later ones.
                if (fk_face.GetAttribute(api, img, i, 23, &r) != FK_OK || fk_face.GetFaceInfo(api, i, &r) != FK_OK)
                    break;
                out.push_back(judge(r));
            }
        // Reached on every path once the handle exists, including after a failed Detect.
        fk_face.DestroyImageHandle(img);
        return out;
    }
};

// ---- the review's framing, for the face-box figures (no segmentation: plain backgrounds) ----------
cv::Mat frame(const cv::Mat &src, const cv::Vec3b &colour)
{
    // A copy of the defaults with only the fill colour changed; the Vec3b is BGR, so its bytes are
    // reversed into the RGB QColor.
    FW::ReviewConfig conf = kConf;
    conf.color = QColor(colour[2], colour[1], colour[0]);
    const FW::Reviewer reviewer(&conf);
    cv::Mat dst;
    // An empty face record is passed, so the framing rests on what roi3 finds in the photo itself.
    if (reviewer.roi3(Fkit::StFaceAttr(), src, dst) != 0)
        return src; // measured unframed
    return dst;
}

// ---- manifest ---------------------------------------------------------------------------------------
std::vector<std::string> csvRow(const std::string &line)
{
    // Splits one CSV line: a quoted cell may hold commas, a doubled quote inside quotes gives one
    // quote, and a carriage return outside quotes is dropped. For example a,"b,""c""", gives three
    // cells: a, b,"c" and an empty last one.
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char ch = line[i];
        if (quoted) {
            if (ch == '"' && i + 1 < line.size() && line[i + 1] == '"')
                cur += '"', ++i;
            else if (ch == '"')
                quoted = false;
            else
                cur += ch;
        } else if (ch == '"') {
            quoted = true;
        } else if (ch == ',') {
            out.push_back(cur);
            cur.clear();
        } else if (ch != '\r') {
            cur += ch;
        }
    }
    // The last cell is pushed even when empty, so a line ending in a comma gains an empty cell.
    out.push_back(cur);
    return out;
}

std::vector<std::map<std::string, std::string>> readManifest(const std::string &path)
{
    // A missing file gives an empty list, so every later loop over rows simply does nothing.
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> head;
    std::vector<std::map<std::string, std::string>> rows;
    while (std::getline(in, line)) {
        auto cells = csvRow(line);
        // The first line, however it reads, becomes the header.
        if (head.empty()) {
            head = cells;
            continue;
        }
        std::map<std::string, std::string> row;
        // A short row gets keys only for the cells it has, and extra cells past the header are
        // dropped; the later row.at calls throw std::out_of_range for a missing column.
        for (size_t i = 0; i < head.size() && i < cells.size(); ++i)
            row[head[i]] = cells[i];
        rows.push_back(row);
    }
    return rows;
}

cv::Vec3b parseColour(const std::string &s)
{
    // Without a '#' the colour stays white, and a partial hex string leaves the unread channels at
    // 255. For example "bg #ff8000" gives r 255, g 128, b 0, returned as BGR (0,128,255).
    unsigned r = 255, g = 255, b = 255;
    const auto hash = s.find('#');
    if (hash != std::string::npos)
        std::sscanf(s.c_str() + hash + 1, "%2x%2x%2x", &r, &g, &b);
    return cv::Vec3b(uchar(b), uchar(g), uchar(r));
}

cv::Mat reviewImage(const std::string &path)
{
    cv::Mat img = cv::imread(path, cv::IMREAD_COLOR);
    if (img.empty())
        return img;
    // 2073600 is 1920 times 1080. Only larger photos shrink, keeping the aspect ratio: a 4000x3000
    // photo gives f = 1/max(2.08, 2.78) = 0.36 and becomes 1440x1080.
    if (int64_t(img.cols) * img.rows > 2073600) {
        const double f = 1.0 / std::max(img.cols / 1920.0, img.rows / 1080.0);
        cv::resize(img, img, cv::Size(), f, f, cv::INTER_AREA);
    }
    return img;
}

std::string poseText(const Verdict &v)
{
    // Names the axes past their limits in the order roll, yaw, pitch, joined by '+', so roll and
    // pitch beyond their limits read "roll+pitch"; none beyond reads "frontal".
    std::string s;
    if (std::abs(v.roll) > kRoll)
        s += "roll";
    if (std::abs(v.yaw) > kYaw)
        s += std::string(s.empty() ? "" : "+") + "yaw";
    if (std::abs(v.pitch) > kPitch)
        s += std::string(s.empty() ? "" : "+") + "pitch";
    return s.empty() ? "frontal" : s;
}

// The review's first failing face check (defaults), 0 when all pass.
int faceCode(const Verdict &v)
{
    // The order of these checks decides which code a face with several faults gets. Mouth open and
    // dark glasses are never consulted here.
    if (v.sharp < kSharp)
        return 123;
    if (std::abs(v.pitch) > kPitch)
        return 103;
    if (std::abs(v.yaw) > kYaw)
        return 102;
    if (std::abs(v.roll) > kRoll)
        return 112;
    if (!v.eyeOpen)
        return 105;
    if (v.glass)
        return 108;
    if (v.mask)
        return 104;
    return 0;
}

int boxCode(const FK_FACE &r)
{
    // The box is checked after framing; top and width are taken straight from the kit's rectangle.
    const int top = r.rect.top, width = r.rect.right - r.rect.left;
    // The centre column is the midpoint of left and right-1, with integer division: left 200 and
    // width 240 give (200+439)/2 = 319, then half of kW is subtracted.
    const int mid = (r.rect.left + (r.rect.left + width - 1)) / 2 - kW / 2;
    // The top bounds are checked before the width, and the width before the centre, so only the
    // first failing bound gives the code.
    if (top > 270)
        return 118;
    if (top < 160)
        return 117;
    if (width > 300)
        return 115;
    if (width < 180)
        return 116;
    if (mid < -20 || mid > 20)
        return 114;
    return 0;
}

void printRaw(const char *name, const Verdict &v)
{
    // k points 136 floats into the landmark array; the eleven values printed from there sit beyond
    // the point coordinates that paintMask and paintLenses read.
    const float *k = v.rec.landmarks + 136;
    std::printf("  %-10s conf=%.6f ssdL=%.2f hog=%.2f earL=%.3f earR=%.3f mar=%.3f crete=%.3f bridge=%.2f dark=%.3f "
                "lipDa=%.2f mEdge=%.2f rims=%.2f | P%d Y%d R%d sharp=%d eyes=%.3f/%.3f glass=%.3f darkS=%.4f open=%.4f mask=%.5f\n",
                name, v.rec.confidence, k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7], k[8], k[9], k[10], v.pitch, v.yaw, v.roll,
                v.sharp, v.rec.left_eye[0] + v.rec.left_eye[2], v.rec.right_eye[0] + v.rec.right_eye[2],
                v.rec.left_eye[2] + v.rec.left_eye[3], v.rec.left_eye[4], v.rec.mouth[0], v.rec.mouth[2]);
}

long statusKb(const char *key)
{
    // VmHWM and VmRSS lines read as "Key:   1234 kB"; atol skips the spaces after the key and
    // stops at the unit.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + std::strlen(key));
    // -1 when the file cannot be read or the key is absent.
    return -1;
}
// VmHWM is the high-water mark, so it never falls between calls.
long peakRssKb() { return statusKb("VmHWM:"); }

// Painted variants for calibrating the occlusion scores.
cv::Mat paintMask(const cv::Mat &img, const FK_FACE &r, cv::Scalar colour)
{
    // Landmarks are stored as interleaved x,y floats; point i is at 2i and 2i+1.
    auto P = [&](int i) { return cv::Point(cvRound(r.landmarks[2 * i]), cvRound(r.landmarks[2 * i + 1])); };
    cv::Mat out = img.clone();
    std::vector<cv::Point> hull; // jaw from ear level to ear level, closed at the nose bridge
    for (int i = 2; i <= 14; ++i)
        hull.push_back(P(i));
    hull.push_back(P(29));
    // The hull is filled as one polygon with antialiased edges over a copy, leaving img untouched.
    cv::fillPoly(out, std::vector<std::vector<cv::Point>>{hull}, colour, cv::LINE_AA);
    return out;
}

cv::Mat paintLenses(const cv::Mat &img, const FK_FACE &r)
{
    cv::Mat out = img.clone();
    // Each lens is centred on the mean of six consecutive points starting at 36 and at 42.
    for (int o : {36, 42}) {
        cv::Point2f c(0, 0);
        for (int i = 0; i < 6; ++i)
            c += cv::Point2f(r.landmarks[2 * (o + i)], r.landmarks[2 * (o + i) + 1]);
        c *= 1.0f / 6;
        // w is the distance from the first to the fourth point of the group; the ellipse is 1.6w
        // by 1.2w, so w 40 gives a dark 64x48 lens.
        const float w = std::hypot(r.landmarks[2 * (o + 3)] - r.landmarks[2 * o], r.landmarks[2 * (o + 3) + 1] - r.landmarks[2 * o + 1]);
        cv::ellipse(out, cv::RotatedRect(c, cv::Size2f(w * 1.6f, w * 1.2f), 0), cv::Scalar(25, 25, 25), cv::FILLED, cv::LINE_AA);
    }
    return out;
}

// Pose against where the face sits: each passing photo padded with its background colour on one side
// (to a tall or wide canvas of 2x and 3x the photo's side) and scaled by 0.5x and 2x. The table gives
// how far pitch, yaw and roll (degrees) move from the photo's own reading; the last line the worst.
void poseInvarianceTable(Kit &kit, const std::vector<std::map<std::string, std::string>> &rows, const std::string &photos)
{
    struct Variant {
        const char *name;
        // For padding, factor is the canvas size over the photo's: factor 3 on a 1000-row photo
        // adds 2000 rows on one side.
        int side; // where the room goes: 0 top, 1 bottom, 2 left, 3 right; -1 scaled
        double factor;
    };
    const Variant variants[] = {{"top2", 0, 2}, {"top3", 0, 3}, {"bot2", 1, 2}, {"bot3", 1, 3}, {"left2", 2, 2}, {"left3", 2, 3},
                                {"right2", 3, 2}, {"right3", 3, 3}, {"x0.5", -1, 0.5}, {"x2", -1, 2}};
    // The record holds pose in radians; all the table's figures are in degrees.
    auto degrees = [](float rad) { return double(rad) * 180.0 / 3.141592653589793; };
    std::printf("\npose against padding and scale: max |change| of pitch/yaw/roll in degrees from the photo as it is\n%-9s %-15s",
                "photo", "as is P/Y/R");
    for (const auto &v : variants)
        std::printf(" %-13s", v.name);
    std::printf("\n");
    double worst = 0;
    std::string worstAt;
    for (const auto &row : rows) {
        // Only photos labelled pass are used, and of those only ones whose first face is accepted.
        if (row.at("expected_decision") != "pass")
            continue;
        const std::string file = row.at("file");
        const cv::Mat img = reviewImage(photos + "/" + file);
        // An unreadable photo gives an empty list without calling the kit, and the row is skipped.
        const auto base = img.empty() ? std::vector<Verdict>{} : kit.analyse(img);
        if (base.empty() || !base[0].accepted)
            continue;
        const FK_FACE &b = base[0].rec;
        std::printf("%-9s %+5.1f/%+4.1f/%+4.1f ", file.c_str(), degrees(b.pitch), degrees(b.yaw), degrees(b.roll));
        // Padding uses the manifest's background colour, so the canvas continues the photo's own
        // plain background.
        const cv::Vec3b bg = parseColour(row.at("background"));
        for (const auto &v : variants) {
            cv::Mat out;
            if (v.side < 0) {
                // Shrinking uses area averaging and enlarging bilinear interpolation.
                cv::resize(img, out, cv::Size(), v.factor, v.factor, v.factor < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
            } else {
                const int extraRows = v.side < 2 ? int(img.rows * (v.factor - 1)) : 0;
                const int extraCols = v.side >= 2 ? int(img.cols * (v.factor - 1)) : 0;
                cv::copyMakeBorder(img, out, v.side == 0 ? extraRows : 0, v.side == 1 ? extraRows : 0, v.side == 2 ? extraCols : 0,
                                   v.side == 3 ? extraCols : 0, cv::BORDER_CONSTANT, cv::Scalar(bg[0], bg[1], bg[2]));
            }
            const auto got = kit.analyse(out);
            // A lost face sets worst to 1e9, so no later change can exceed it and the closing line
            // shows that figure.
            if (got.empty() || !got[0].accepted) {
                std::printf(" %-13s", "no face");
                worst = 1e9;
                continue;
            }
            const FK_FACE &f = got[0].rec;
            // Each axis is compared on its own, against the first face of the photo as it is.
            const double dp = std::fabs(degrees(f.pitch) - degrees(b.pitch)), dy = std::fabs(degrees(f.yaw) - degrees(b.yaw)),
                         dr = std::fabs(degrees(f.roll) - degrees(b.roll));
            char cellText[32];
            std::snprintf(cellText, sizeof cellText, "%.1f/%.1f/%.1f", dp, dy, dr);
            std::printf(" %-13s", cellText);
            const double m = std::max({dp, dy, dr});
            if (m > worst) {
                worst = m;
                worstAt = file + " " + v.name;
            }
        }
        std::printf("\n");
    }
    std::printf("largest change %.1f degrees (%s)\n", worst, worstAt.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    // The adapter's and the review's own log lines are not figures.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &msg) {
        // Warnings, critical and fatal messages still reach stderr; debug and info lines are
        // dropped so stdout holds only figures.
        if (type != QtDebugMsg && type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(msg));
    });
    bool raw = false, variants = false, timingOnly = false, poseOnly = false;
    std::string dumpDir; // framed photos are written here when given (--dump DIR)
    std::vector<std::string> pos;
    for (int i = 1; i < argc; ++i) {
        // An unknown flag is taken as a positional argument, and --dump with nothing after it is
        // too.
        if (!std::strcmp(argv[i], "--raw"))
            raw = true;
        else if (!std::strcmp(argv[i], "--variants"))
            variants = true;
        else if (!std::strcmp(argv[i], "--pose"))
            poseOnly = true; // only the pose table
        else if (!std::strcmp(argv[i], "--timing"))
            timingOnly = true; // only the timing figures, e.g. under a profiler
        else if (!std::strcmp(argv[i], "--dump") && i + 1 < argc)
            dumpDir = argv[++i];
        else
            pos.push_back(argv[i]);
    }
    // The timing figures are for one core: the kit's networks get one thread (read at load).
    setenv("FACEKIT_THREADS", "1", 0);
    // The first positional argument is the model, the second the photo folder; either falls back
    // to the build's paths.
    const std::string modelPath = pos.size() > 0 ? pos[0] : std::string(KOLV_TEST_BIN_DIR) + "/model/facekit/facekit-model.bin";
    const std::string photos = pos.size() > 1 ? pos[1] : std::string(KOLV_TEST_PHOTOS_DIR);
    std::ifstream mf(modelPath, std::ios::binary);
    // Taken before the file's bytes are read, so the next reading shows what holding the file
    // adds.
    const long rssStart = peakRssKb();
    const std::string bytes((std::istreambuf_iterator<char>(mf)), std::istreambuf_iterator<char>());
    Kit kit;
    const long rssBefore = peakRssKb();
    auto t0 = std::chrono::steady_clock::now();
    // The model is passed from memory; the bytes string stays alive until the end of main.
    const FK_RESULT rc = fk_face.CreateApiHandle(bytes.data(), int32_t(bytes.size()), &kit.api);
    const double loadMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (rc != FK_OK) {
        std::fprintf(stderr, "model %s: CreateApiHandle gave %d\n", modelPath.c_str(), rc);
        return 1;
    }
    std::printf("%s\nmodel load %.0f ms\n\n", fk_face.GetVersionText(), loadMs);

    // The manifest is expected inside the photo folder.
    const auto rows = readManifest(photos + "/manifest.csv");
    // The pose-only run skips the table, the agreement totals and the timing.
    if (poseOnly) {
        poseInvarianceTable(kit, rows, photos);
        fk_face.ReleaseApiHandle(kit.api);
        return 0;
    }
    // attrTotal counts only labelled attribute cells; photoTotal counts every manifest row.
    int attrTotal = 0, attrAgree = 0, photoAgree = 0, photoTotal = 0;
    if (!timingOnly)
        std::printf("%-9s %-12s %-12s %-14s %-14s %-18s %-16s %-6s %-13s %s\n", "photo", "faces", "eyes", "mouth",
                    "glasses", "pose", "blur", "code", "accept", "box after framing (top,width,xmid)");
    for (const auto &row : rows) {
        if (timingOnly)
            break;
        const std::string file = row.at("file");
        cv::Mat img = reviewImage(photos + "/" + file);
        std::vector<Verdict> faces;
        if (!img.empty())
            faces = kit.analyse(img);
        std::vector<Verdict> accepted;
        for (const auto &v : faces)
            if (v.accepted)
                accepted.push_back(v);
        int code;
        std::string boxText = "-";
        // The first matching case sets the code: an unreadable photo, no accepted face, more than
        // one, and only then the face checks.
        if (img.empty())
            code = 132;
        else if (accepted.empty())
            code = 107;
        else if (accepted.size() > 1)
            code = 109;
        else {
            code = faceCode(accepted[0]);
            // Only a face passing every face check is framed and analysed again, so boxText stays
            // "-" for the rest.
            if (code == 0) {
                // Framed as the review does with the photo's own background colour, then measured again.
                const cv::Mat framed = frame(img, parseColour(row.at("background")));
                // The file name keeps its own extension before ".png", as in framed-p1.jpg.png.
                if (!dumpDir.empty())
                    cv::imwrite(dumpDir + "/framed-" + file + ".png", framed);
                const auto again = kit.analyse(framed);
                std::vector<Verdict> ok;
                for (const auto &v : again)
                    if (v.accepted)
                        ok.push_back(v);
                if (ok.empty()) {
                    code = 107;
                } else {
                    const FK_RECT &r = ok[0].rec.rect;
                    const int w = r.right - r.left;
                    // The face checks run again on the framed photo before the box checks, so a
                    // face that fails after framing gets a face code, not a box code.
                    code = faceCode(ok[0]);
                    if (code == 0)
                        code = boxCode(ok[0].rec);
                    char buf[64];
                    std::snprintf(buf, sizeof buf, "%d,%d,%d", r.top, w, (r.left + r.left + w - 1) / 2 - kW / 2);
                    boxText = buf;
                }
            }
        }
        const std::string accept = row.at("accept_codes");
        bool codeOk = false;
        std::istringstream as(accept);
        // accept_codes is read as whitespace-separated integers; reading stops at the first token
        // that is not a number.
        for (int c; as >> c;)
            codeOk |= c == code;
        ++photoTotal;
        photoAgree += codeOk;

        // A cell reads label/kit value with '*' where they differ, as open/closed*; an empty label
        // shows '-' and leaves both agreement counts unchanged.
        auto cell = [&](const std::string &label, const std::string &kitv) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%s/%s%s", label.empty() ? "-" : label.c_str(), kitv.c_str(),
                          label.empty() || label == kitv ? "" : "*");
            if (!label.empty()) {
                ++attrTotal;
                attrAgree += label == kitv;
            }
            return std::string(buf);
        };
        // The attributes come from the first accepted face, else from the first face found, else
        // there are none to show.
        const Verdict *f = accepted.empty() ? (faces.empty() ? nullptr : &faces[0]) : &accepted[0];
        const std::string facesCell = img.empty() ? "-" : cell(row.at("faces"), std::to_string(accepted.size()));
        std::string eyes = "-", mouth = "-", glasses = "-", pose = "-", blur = "-";
        // The manifest's eyes column decides whether any attribute cell is filled for this photo.
        if (f && !row.at("eyes").empty()) {
            eyes = cell(row.at("eyes"), f->eyeOpen ? "open" : "closed");
            mouth = cell(row.at("mouth"), f->mask ? "mask" : f->mouthOpen ? "open" : "closed");
            glasses = cell(row.at("glasses"), f->dark ? "dark" : f->glass ? "clear" : "none");
            pose = cell(row.at("pose"), poseText(*f));
            blur = cell(row.at("blur"), f->sharp >= kSharp ? "sharp" : "blurred");
        }
        std::printf("%-9s %-12s %-12s %-14s %-14s %-18s %-16s %-6d %-13s %s%s\n", file.c_str(), facesCell.c_str(),
                    eyes.c_str(), mouth.c_str(), glasses.c_str(), pose.c_str(), blur.c_str(), code, accept.c_str(),
                    boxText.c_str(), codeOk ? "" : "   <-- code not accepted");
        if (raw)
            for (const auto &v : faces)
                printRaw("", v);
        // The variants need a face's landmarks, so they run only where the attribute cells were
        // filled.
        if (variants && f && !row.at("eyes").empty()) {
            const FK_FACE &r = f->rec;
            cv::Mat flipped;
            cv::flip(img, flipped, 1);
            const std::pair<const char *, cv::Mat> vs[] = {
                {"mirror", flipped},
                {"mask-blue", paintMask(img, r, cv::Scalar(200, 150, 90))},
                {"mask-white", paintMask(img, r, cv::Scalar(235, 235, 235))},
                {"mask-black", paintMask(img, r, cv::Scalar(30, 30, 30))},
                {"lenses", paintLenses(img, r)},
            };
            // Every face found in each variant is printed, not only the first.
            for (const auto &[name, vi] : vs)
                for (const auto &v : kit.analyse(vi))
                    printRaw(name, v);
            for (double sigma : {0.005, 0.01, 0.02}) {
                cv::Mat b;
                const double fw = r.rect.right - r.rect.left;
                // Sigma is a fraction of the face's width with a floor of 0.3 px: a 200 px wide
                // face at 0.01 gives sigma 2.0 and the name blur1.0%.
                cv::GaussianBlur(img, b, cv::Size(), std::max(0.3, sigma * fw));
                char name[32];
                std::snprintf(name, sizeof name, "blur%.1f%%", sigma * 100);
                for (const auto &v : kit.analyse(b))
                    printRaw(name, v);
            }
        }
    }
    if (!timingOnly)
        poseInvarianceTable(kit, rows, photos);
    if (!timingOnly)
        std::printf("\nattribute agreement %d/%d (%.1f %%); photos whose review code is among the accepted ones %d/%d (%.1f %%)\n",
                    attrAgree, attrTotal, 100.0 * attrAgree / std::max(1, attrTotal), photoAgree, photoTotal,
                    100.0 * photoAgree / std::max(1, photoTotal));

    // Timing: a 600x800 photo, one core, grey as the adapter passes it.
    cv::setNumThreads(1);
    // The first photo labelled pass is the timing sample; with none, all timing is skipped.
    cv::Mat sample;
    for (const auto &row : rows)
        if (row.at("expected_decision") == "pass") {
            sample = reviewImage(photos + "/" + row.at("file"));
            break;
        }
    if (!sample.empty()) {
        cv::Mat photo;
        // The larger factor makes both sides reach at least 600x800: a 1200x1800 photo gives s =
        // max(0.5, 0.44) = 0.5, so 600x900, then a centred crop 50 rows down.
        const double s = std::max(600.0 / sample.cols, 800.0 / sample.rows);
        cv::resize(sample, photo, cv::Size(), s, s, cv::INTER_AREA);
        photo = photo(cv::Rect((photo.cols - 600) / 2, (photo.rows - 800) / 2, 600, 800)).clone();
        // This first call is untimed, so setup cost stays out of the ten timed runs.
        kit.analyse(photo);
        std::vector<double> ms;
        for (int i = 0; i < 10; ++i) {
            auto t1 = std::chrono::steady_clock::now();
            kit.analyse(photo);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count());
        }
        std::sort(ms.begin(), ms.end());
        // With ten sorted runs, index 5 is the upper of the two middle values.
        std::printf("analysis of a 600x800 photo on one core (grey; detect + attributes of all faces): median %.1f ms, max %.1f ms\n",
                    ms[ms.size() / 2], ms.back());
        // Turned on its side, the face is no clear frontal one for HOG: the detector net runs too.
        cv::Mat sideways;
        // Rotating the 600x800 photo gives an 800x600 image; the 600x600 crop from its left edge
        // is padded below to 600x800 again, the size of the first timing.
        cv::rotate(photo, sideways, cv::ROTATE_90_CLOCKWISE);
        sideways = sideways(cv::Rect(0, 0, 600, 600)).clone();
        cv::copyMakeBorder(sideways, sideways, 0, 200, 0, 0, cv::BORDER_REPLICATE);
        kit.analyse(sideways);
        ms.clear();
        for (int i = 0; i < 5; ++i) {
            auto t1 = std::chrono::steady_clock::now();
            kit.analyse(sideways);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count());
        }
        std::sort(ms.begin(), ms.end());
        std::printf("the same when the detector net has to run (face on its side): median %.1f ms, max %.1f ms\n",
                    ms[ms.size() / 2], ms.back());
        cv::Mat col = photo.clone();
        FK_IMAGE_HANDLE img = nullptr;
        // Unlike analyse, this path hands over colour and checks no return codes; the descriptor
        // is computed only when a face was found.
        fk_face.CreateImageHandle(col.cols, col.rows, &img);
        fk_face.SetImageData(img, col.data, FK_IMAGE_BGR);
        int32_t n = 0, len = 0;
        // One untimed-warmup-free run: the figure covers detection and the descriptor together.
        auto t2 = std::chrono::steady_clock::now();
        fk_face.Detect(kit.api, img, &n);
        if (n > 0)
            fk_face.ComputeFaceFeature(kit.api, img, 0, &len);
        std::printf("feature of a 600x800 photo on one core (detect + descriptor): %.1f ms\n",
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t2).count());
        fk_face.DestroyImageHandle(img);
    }
    // The last two readings come from /proc after all analysis, so the peak includes the kit's
    // working memory.
    std::printf("peak RSS: %ld kB at start, %ld kB with the model file read, %ld kB with the kit loaded and used; "
                "RSS now %ld kB\n",
                rssStart, rssBefore, peakRssKb(), statusKb("VmRSS:"));
    fk_face.ReleaseApiHandle(kit.api);
    return 0;
}
