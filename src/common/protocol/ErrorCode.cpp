/*
 * Maps protocol result codes to their fixed message texts and turns byte counts into short sized
 * text. errorText reads one shared table and falls back to the row of -1. sizeText picks the
 * largest power of 1024 that does not exceed the count.
 */
#include "common/protocol/ErrorCode.h"

#include <QMap>

#include <cmath>

namespace {

const QMap<int, QString>& codeTable()
{
    // Built once on the first call and shared by every later lookup.
    static const QMap<int, QString> table{
        {-1, QStringLiteral("未知错误")},
        {0, QStringLiteral("正常")},
        {101, QStringLiteral("照片质量不合格")},
        {102, QStringLiteral("左右偏转角度过大")},
        {103, QStringLiteral("上下偏转角度过大")},
        {104, QStringLiteral("五官不完整")},
        {105, QStringLiteral("闭眼")},
        {106, QStringLiteral("嘴巴张开")},
        {107, QStringLiteral("未检测到人脸")},
        {108, QStringLiteral("不允许佩戴眼镜")},
        {109, QStringLiteral("多张人脸")},
        {110, QStringLiteral("文件验证失败")},
        {111, QStringLiteral("无效特征值")},
        {112, QStringLiteral("平面旋转角度过大")},
        {113, QStringLiteral("图片尺寸太小")},
        {114, QStringLiteral("头部不居中")},
        {115, QStringLiteral("脸宽偏大")},
        {116, QStringLiteral("脸宽偏小")},
        {117, QStringLiteral("头高偏大")},
        {118, QStringLiteral("头高偏小")},
        {119, QStringLiteral("文件过大")},
        {120, QStringLiteral("文件过小")},
        {121, QStringLiteral("身体宽度过窄")},
        {122, QStringLiteral("文件不存在")},
        {123, QStringLiteral("图片模糊")},
        {124, QStringLiteral("背景色不同")},
        {125, QStringLiteral("图片尺寸太大")},
        {130, QStringLiteral("内部错误：模型加载失败")},
        {131, QStringLiteral("内部错误：图片生成失败")},
        {132, QStringLiteral("无效图片")},
        {133, QStringLiteral("内部错误：无效参数")},
        {136, QStringLiteral("内部错误：索引越界")},
        {138, QStringLiteral("内部错误：OpenGL错误")},
        {139, QStringLiteral("无效请求")},
    };
    return table;
}

} // namespace

QString errorText(int code)
{
    const auto& table = codeTable();
    // An unlisted code, e.g. 134, gets the text of -1.
    return table.value(code, table.value(-1));
}

QString sizeText(quint32 bytes)
{
    // Without this, zero would stop the loop at i = 0 and index units[-1].
    if (bytes == 0)
        return QStringLiteral("0 B");
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    int i = 0;
    // Stops at the first power above bytes; e.g. 1536: 1 and 1024 are not above it, 1048576 is, so
    // i = 2 and unit = 1, giving "1.50 KB".
    while (i < 5 && !(std::pow(1024.0, i) > double(bytes)))
        ++i;
    const int unit = i - 1;
    const double value = double(bytes) / std::pow(1024.0, unit);
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 2).arg(QLatin1String(units[unit]));
}
