// Draws the console's pictures (banners, button faces, close cross, guidance sheet).
// Every picture is drawn here from shapes and text; the portrait is a plain silhouette.
// Usage: drawpictures <output folder>

#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The only font family drawn with; main() stops with exit code 1 before drawing anything when it
// is not installed.
const QString kFamily = QStringLiteral("WenQuanYi Micro Hei");
// The blue of the guidance sheet's header bar and section headings.
const QColor kBlue(0x00, 0x7a, 0xcc);

QFont font(int px, bool bold = false)
{
    QFont f(kFamily);
    f.setPixelSize(px);
    f.setBold(bold);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

// Canvases default to fully transparent, so the pictures keep their own alpha when saved; only the
// guidance sheet is filled white.
QImage canvas(int w, int h, const QColor &fill = Qt::transparent)
{
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(fill);
    return img;
}

// Prints the name and size of each picture written, or an error line; the result lets main()
// report any failure through its exit code.
bool save(const QImage &img, const QString &dir, const QString &name)
{
    const QString path = dir + "/" + name;
    // PNG keeps 8-bit RGBA for ARGB32 and a palette for Indexed8.
    if (!img.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s %dx%d\n", qPrintable(name), img.width(), img.height());
    return true;
}

// Head and shoulders of a person, fitted into rect.
QPainterPath silhouette(const QRectF &r)
{
    // Proportions follow the rect: for 190 by 320 the head is min(79.8, 115.2) = 79.8 wide and
    // 102.1 tall, starting 19.2 below the top, and the shoulders start 1.12 head heights down,
    // curving out to the bottom corners.
    QPainterPath p;
    const qreal cx = r.center().x();
    const qreal headW = std::min(r.width() * 0.42, r.height() * 0.36);
    const qreal headH = headW * 1.28;
    const qreal headTop = r.top() + r.height() * 0.06;
    p.addEllipse(QRectF(cx - headW / 2, headTop, headW, headH));
    // The neck starts at 85 percent of the head height, inside the ellipse, so head and body
    // overlap.
    const qreal neckTop = headTop + headH * 0.85;
    const qreal neckW = headW * 0.42;
    const qreal shoulderTop = headTop + headH * 1.12;
    QPainterPath body;
    body.moveTo(cx - neckW / 2, neckTop);
    body.lineTo(cx + neckW / 2, neckTop);
    body.lineTo(cx + neckW / 2, shoulderTop);
    body.cubicTo(cx + r.width() * 0.40, shoulderTop, cx + r.width() * 0.48, shoulderTop + r.height() * 0.08,
                 r.right(), r.bottom());
    body.lineTo(r.left(), r.bottom());
    body.cubicTo(cx - r.width() * 0.48, shoulderTop + r.height() * 0.08, cx - r.width() * 0.40, shoulderTop,
                 cx - neckW / 2, shoulderTop);
    body.closeSubpath();
    // united() merges the overlapping pieces into one outline; under the path's default odd-even
    // fill the overlap would otherwise be left unfilled.
    return p.united(body);
}

void drawFaceBadge(QPainter &p, const QRectF &r, const QColor &ring, const QColor &fill, const QColor &person)
{
    p.save();
    p.setPen(QPen(ring, 3));
    p.setBrush(fill);
    // The ring is inset by half its 3-pixel pen so the stroke stays inside r.
    p.drawEllipse(r.adjusted(1.5, 1.5, -1.5, -1.5));
    QPainterPath clip;
    clip.addEllipse(r.adjusted(3, 3, -3, -3));
    // Clipping to a circle 3 pixels inside r keeps the silhouette within the ring and cuts the
    // shoulders along the circle, since the silhouette's box reaches the bottom of r.
    p.setClipPath(clip);
    p.setPen(Qt::NoPen);
    p.setBrush(person);
    p.drawPath(silhouette(r.adjusted(r.width() * 0.14, r.height() * 0.14, -r.width() * 0.14, 0)));
    // restore() drops the clip, pen and brush, leaving the caller's painter state as it was.
    p.restore();
}

QImage banner(const QString &title, const QString &subtitle)
{
    // A 511 by 85 transparent strip: badge at the left, bold title above, lighter subtitle below.
    QImage img = canvas(511, 85);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    drawFaceBadge(p, QRectF(8, 6, 73, 73), Qt::white, QColor(0x3d, 0x9b, 0xf5), Qt::white);
    p.setPen(Qt::white);
    p.setFont(font(38, true));
    p.drawText(QRectF(96, 4, 410, 52), Qt::AlignLeft | Qt::AlignVCenter, title);
    p.setPen(QColor(0xd6, 0xeb, 0xff));
    p.setFont(font(17));
    p.drawText(QRectF(98, 54, 410, 26), Qt::AlignLeft | Qt::AlignVCenter, subtitle);
    return img;
}

// Symbols drawn into a square box on the button's left.
void personSymbol(QPainter &p, const QRectF &r, const QColor &c)
{
    // The transparent fill lets the button's gradient show inside the ring.
    drawFaceBadge(p, r, c, Qt::transparent, c);
}

void diskSymbol(QPainter &p, const QRectF &r, const QColor &c)
{
    p.save();
    const QRectF b = r.adjusted(4, 4, -4, -4);
    QPainterPath body;
    body.moveTo(b.topLeft());
    // The top right corner is cut at 45 degrees over 7 pixels.
    body.lineTo(b.right() - 7, b.top());
    body.lineTo(b.right(), b.top() + 7);
    body.lineTo(b.bottomRight());
    body.lineTo(b.bottomLeft());
    body.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPath(body);
    // DestinationOut clears whatever is already painted under the next two shapes, leaving those
    // pixels transparent in the saved picture; only their shape counts, not the black brush.
    p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    p.setBrush(Qt::black);
    p.drawRect(QRectF(b.left() + 7, b.top() + 3, b.width() - 18, b.height() * 0.3));
    p.drawRoundedRect(QRectF(b.left() + 5, b.center().y() + 2, b.width() - 10, b.height() / 2 - 6), 2, 2);
    // Back to normal painting for the small bar drawn in c inside the upper cut-out.
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.drawRect(QRectF(b.right() - 16, b.top() + 5, 4, b.height() * 0.3 - 4));
    p.restore();
}

void exitSymbol(QPainter &p, const QRectF &r, const QColor &c)
{
    p.save();
    const QRectF b = r.adjusted(4, 4, -4, -4);
    p.setPen(QPen(c, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // An open door frame...
    QPainterPath door;
    // The frame's right side stays open between 22 and 78 percent of the height, where the arrow
    // crosses it.
    door.moveTo(b.left() + b.width() * 0.55, b.top() + b.height() * 0.22);
    door.lineTo(b.left() + b.width() * 0.55, b.top());
    door.lineTo(b.left(), b.top());
    door.lineTo(b.left(), b.bottom());
    door.lineTo(b.left() + b.width() * 0.55, b.bottom());
    door.lineTo(b.left() + b.width() * 0.55, b.bottom() - b.height() * 0.22);
    p.drawPath(door);
    // ...and an arrow leaving it.
    const qreal y = b.center().y();
    // The arrow starts inside the frame at 30 percent of the width and ends at the right edge with
    // two 8-pixel head strokes.
    p.drawLine(QPointF(b.left() + b.width() * 0.3, y), QPointF(b.right(), y));
    p.drawLine(QPointF(b.right(), y), QPointF(b.right() - 8, y - 8));
    p.drawLine(QPointF(b.right(), y), QPointF(b.right() - 8, y + 8));
    p.restore();
}

void documentSymbol(QPainter &p, const QRectF &r, const QColor &c)
{
    p.save();
    // The page is inset more at the sides than at top and bottom, giving an upright shape inside
    // the square box.
    const QRectF b = r.adjusted(7, 3, -7, -3);
    QPainterPath page;
    page.moveTo(b.topLeft());
    page.lineTo(b.right() - 9, b.top());
    page.lineTo(b.right(), b.top() + 9);
    page.lineTo(b.bottomRight());
    page.lineTo(b.bottomLeft());
    page.closeSubpath();
    p.setPen(QPen(c, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(page);
    // These two lines outline the folded 9-pixel corner against the cut edge.
    p.drawLine(QPointF(b.right() - 9, b.top()), QPointF(b.right() - 9, b.top() + 9));
    p.drawLine(QPointF(b.right() - 9, b.top() + 9), QPointF(b.right(), b.top() + 9));
    p.setPen(QPen(c, 2.5, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 3; ++i) {
        // Three text lines at 42, 60 and 78 percent of the page height.
        const qreal y = b.top() + b.height() * (0.42 + 0.18 * i);
        p.drawLine(QPointF(b.left() + 6, y), QPointF(b.right() - 6, y));
    }
    p.restore();
}

using Symbol = void (*)(QPainter &, const QRectF &, const QColor &);

QImage buttonFace(const QColor &base, const QColor &ink, Symbol symbol, const QString &caption)
{
    QImage img = canvas(193, 60);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // The half-pixel offset places the 1-pixel border on pixel centres so it stays sharp.
    const QRectF r(0.5, 0.5, 192, 59);
    QLinearGradient g(0, 0, 0, 60);
    g.setColorAt(0, base.lighter(125));
    g.setColorAt(1, base.darker(108));
    p.setPen(QPen(base.darker(130), 1));
    p.setBrush(g);
    p.drawRoundedRect(r, 10, 10);
    // A soft highlight along the top edge.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 50));
    p.drawRoundedRect(QRectF(4, 3, 185, 24), 8, 8);
    // The 40-pixel symbol box leaves 10 pixels above and below on the 60-pixel face; the caption
    // is centred in the space to its right.
    symbol(p, QRectF(18, 10, 40, 40), ink);
    p.setPen(ink);
    p.setFont(font(24, true));
    p.drawText(QRectF(66, 0, 120, 60), Qt::AlignCenter, caption);
    return img;
}

QImage infoCaption()
{
    QImage img = canvas(94, 19);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // A pale plate keeps the red caption readable on the blue-grey hint strip.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 225));
    // A corner radius of 9, half the height, gives a pill shape.
    p.drawRoundedRect(QRectF(0.5, 0.5, 93, 18), 9, 9);
    p.setPen(QColor(0xd8, 0x1e, 0x1e));
    p.setFont(font(13, true));
    p.drawText(QRect(0, 0, 94, 19), Qt::AlignCenter, QStringLiteral("查看示例要求"));
    return img;
}

QImage closeCross()
{
    QImage img = canvas(10, 10);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // A dark rim keeps the white cross visible on the white guidance sheet too.
    p.setPen(QPen(QColor(0, 0, 0, 90), 3.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(1.5, 1.5), QPointF(8.5, 8.5));
    p.drawLine(QPointF(8.5, 1.5), QPointF(1.5, 8.5));
    // The white stroke repeats the same two lines at half the width, so 0.8 pixels of dark rim
    // show on each side.
    p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(1.5, 1.5), QPointF(8.5, 8.5));
    p.drawLine(QPointF(8.5, 1.5), QPointF(1.5, 8.5));
    return img;
}

void arrowLine(QPainter &p, QPointF a, QPointF b)
{
    p.drawLine(a, b);
    // Unit direction of the shaft; dividing by at least 1 avoids a division by zero when a and b
    // coincide.
    const QPointF d = (b - a) / std::max(1.0, std::hypot(b.x() - a.x(), b.y() - a.y()));
    const QPointF n(-d.y(), d.x());
    // One head at each end, pointing outwards: two strokes from the tip going 7 pixels back along
    // the shaft and 4 to either side. For a = (0, 0) and b = (0, 46) the head at a runs to (-4, 7)
    // and (4, 7).
    for (const auto &[from, dir] : {std::pair{a, d}, std::pair{b, -d}}) {
        p.drawLine(from, from + dir * 7 + n * 4);
        p.drawLine(from, from + dir * 7 - n * 4);
    }
}

QImage guidanceSheet()
{
    // A 1016 by 649 white sheet: header bar, example portrait left, shooting notes in the middle,
    // failure meanings right, footer bar.
    QImage img = canvas(1016, 649, Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    // Header.
    p.fillRect(QRect(0, 0, 1016, 64), kBlue);
    p.setPen(Qt::white);
    p.setFont(font(30, true));
    p.drawText(QRect(24, 0, 968, 64), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("证件照片拍摄与审核要求"));

    // Example portrait: a silhouette on a plain background with the framing marks.
    const QRectF photo(40, 100, 270, 360);
    p.fillRect(photo, QColor(0xf4, 0xf7, 0xfb));
    p.setPen(QPen(QColor(0x9a, 0xb0, 0xcc), 1));
    p.drawRect(photo);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x4a, 0x5a, 0x70));
    p.drawPath(silhouette(photo.adjusted(40, 40, -40, 0)));

    p.setPen(QPen(QColor(0xe0, 0x40, 0x40), 1.5, Qt::DashLine));
    p.drawLine(QPointF(photo.left(), photo.top() + 46), QPointF(photo.right(), photo.top() + 46));
    p.setPen(QPen(QColor(0xe0, 0x40, 0x40), 1.5));
    arrowLine(p, QPointF(photo.left() + 20, photo.top()), QPointF(photo.left() + 20, photo.top() + 46));
    const QRectF figure = photo.adjusted(40, 40, -40, 0);
    // Repeats silhouette()'s head formula so the face-width arrow lies on the head's widest row;
    // for the 190 by 320 figure the head is 79.8 wide and its middle lies at 140 + 19.2 + 51.1 =
    // 210.3. Changing silhouette()'s proportions needs the same change here.
    const qreal headW = std::min(figure.width() * 0.42, figure.height() * 0.36);
    const qreal headMid = figure.top() + figure.height() * 0.06 + headW * 0.64;
    arrowLine(p, QPointF(figure.center().x() - headW / 2 - 4, headMid), QPointF(figure.center().x() + headW / 2 + 4, headMid));
    p.setFont(font(15));
    p.setPen(QColor(0xc0, 0x30, 0x30));
    p.drawText(QRectF(photo.left() + 28, photo.top() + 12, 120, 24), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("头顶留白"));
    // The label starts 4 pixels right of the arrow's end.
    p.drawText(QRectF(figure.center().x() + headW / 2 + 8, headMid - 12, 60, 24), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("脸宽"));
    p.setPen(QColor(0x33, 0x33, 0x33));
    p.setFont(font(18, true));
    p.drawText(QRectF(photo.left(), photo.bottom() + 10, photo.width(), 30), Qt::AlignCenter,
               QStringLiteral("标准示例（正面免冠）"));

    // Notes for taking the photo.
    auto heading = [&p](int x, int y, const QString &text) {
        // A 6 by 24 blue bar beside 22-pixel bold text; brush, pen and font stay changed for the
        // drawing after it.
        p.setBrush(kBlue);
        p.setPen(Qt::NoPen);
        p.drawRect(QRect(x, y + 4, 6, 24));
        p.setPen(kBlue);
        p.setFont(font(22, true));
        p.drawText(QRect(x + 14, y, 400, 32), Qt::AlignLeft | Qt::AlignVCenter, text);
    };
    heading(350, 90, QStringLiteral("拍摄要求"));
    const QStringList notes = {
        QStringLiteral("1. 本人近期正面免冠彩色照片，头部居中"),
        QStringLiteral("2. 白色或浅色纯色背景，无阴影、无杂物"),
        QStringLiteral("3. 双眼自然睁开，嘴巴闭合，表情自然"),
        QStringLiteral("4. 不佩戴眼镜、口罩、帽子等遮挡物"),
        QStringLiteral("5. 头部不偏转、不倾斜，露出双耳与眉毛"),
        QStringLiteral("6. 照片清晰，光线均匀，文件不小于20k"),
        QStringLiteral("7. 严禁将小照片放大后使用"),
    };
    p.setPen(QColor(0x22, 0x22, 0x22));
    p.setFont(font(15));
    // Rows are 34 pixels apart from y 132, so the seven notes end at y 366.
    for (int i = 0; i < notes.size(); ++i)
        p.drawText(QRect(352, 132 + i * 34, 322, 30), Qt::AlignLeft | Qt::AlignVCenter, notes.at(i));

    // What the failure texts mean.
    heading(680, 90, QStringLiteral("审核失败说明"));
    const QList<QPair<QString, QString>> reasons = {
        {QStringLiteral("未检测到人脸"), QStringLiteral("照片中找不到人脸")},
        {QStringLiteral("多张人脸"), QStringLiteral("照片中只能有本人")},
        {QStringLiteral("左右偏转角度过大"), QStringLiteral("请正对镜头")},
        {QStringLiteral("上下偏转角度过大"), QStringLiteral("请平视镜头")},
        {QStringLiteral("平面旋转角度过大"), QStringLiteral("头部不要倾斜")},
        {QStringLiteral("闭眼"), QStringLiteral("双眼需自然睁开")},
        {QStringLiteral("嘴巴张开"), QStringLiteral("嘴巴需闭合")},
        {QStringLiteral("不允许佩戴眼镜"), QStringLiteral("请摘下眼镜")},
        {QStringLiteral("五官不完整"), QStringLiteral("面部不得遮挡")},
        {QStringLiteral("图片模糊"), QStringLiteral("请对焦后重拍")},
        {QStringLiteral("头部不居中"), QStringLiteral("头部应位于中间")},
        {QStringLiteral("背景色不同"), QStringLiteral("请使用纯色背景")},
        {QStringLiteral("文件过小"), QStringLiteral("请使用原始照片")},
        {QStringLiteral("图片尺寸太小"), QStringLiteral("像素不足，请重拍")},
    };
    for (int i = 0; i < reasons.size(); ++i) {
        // Rows 31 pixels apart, every other one shaded; the fourteenth ends at y 565, clear of the
        // footer at 600.
        const int y = 132 + i * 31;
        if (i % 2 == 0)
            p.fillRect(QRect(690, y, 300, 30), QColor(0xee, 0xf4, 0xfb));
        p.setPen(QColor(0xc0, 0x20, 0x20));
        p.setFont(font(15, true));
        p.drawText(QRect(698, y, 140, 30), Qt::AlignLeft | Qt::AlignVCenter, reasons.at(i).first);
        p.setPen(QColor(0x33, 0x33, 0x33));
        p.setFont(font(15));
        p.drawText(QRect(840, y, 150, 30), Qt::AlignLeft | Qt::AlignVCenter, reasons.at(i).second);
    }

    // Footer.
    p.fillRect(QRect(0, 600, 1016, 49), QColor(0x7c, 0x99, 0xc3));
    p.setPen(Qt::white);
    p.setFont(font(17));
    p.drawText(QRect(24, 600, 968, 49), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("通过审核的照片才能正常上传，否则无法完成注册和报名。双击本页关闭。"));
    // Painting ends before the conversion so it works on the finished image; the flags pick
    // threshold dithering and avoid dithering altogether when the 8-bit palette can hold the
    // sheet's colours.
    p.end();

    // The sheet is stored as a palette image.
    return img.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
}

} // namespace

int main(int argc, char *argv[])
{
    // The application object comes first because fonts and the font database need it; it is made
    // even when the arguments are wrong.
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: drawpictures <output folder>\n");
        return 2;
    }
    if (!QFontDatabase().families().contains(kFamily)) {
        std::fprintf(stderr, "font \"%s\" is missing (fonts-wqy-microhei)\n", qPrintable(kFamily));
        return 1;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    // mkpath also succeeds when the folder exists; its result is unchecked, so a folder that
    // cannot be made shows up as failed saves.
    QDir().mkpath(dir);

    const QColor white(Qt::white);
    // Each picture is attempted even after a failure; &= keeps any false, so the exit code is 1
    // when any file could not be written.
    bool ok = true;
    ok &= save(banner(QStringLiteral("照片合规审核系统"), QStringLiteral("地区版 · 证件照片审核与处理")), dir, "logo.png");
    ok &= save(banner(QStringLiteral("照片合规处理客户端"), QStringLiteral("证件照片审核与合规照片生成")), dir, "logo2.png");
    ok &= save(buttonFace(QColor(0x5c, 0xb8, 0xf0), white, personSymbol, QStringLiteral("打开照片")), dir, "open.png");
    ok &= save(buttonFace(QColor(0xf5, 0xc2, 0x2e), QColor(0x5a, 0x3a, 0x00), diskSymbol, QStringLiteral("保存照片")),
               dir, "save.png");
    ok &= save(buttonFace(QColor(0xe0, 0x4b, 0x4b), white, exitSymbol, QStringLiteral("退出")), dir, "quit.png");
    ok &= save(buttonFace(QColor(0x2a, 0x7f, 0xd4), white, documentSymbol, QStringLiteral("查看结果")), dir, "result.png");
    ok &= save(infoCaption(), dir, "info.png");
    ok &= save(closeCross(), dir, "close.png");
    ok &= save(guidanceSheet(), dir, "detail.png");
    return ok ? 0 : 1;
}
