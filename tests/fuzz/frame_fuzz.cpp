// Fuzz target: the worker's frame cutting and the decoding of the records the frames carry.
// The first two bytes choose how the rest is split into reads; the cutter must give exactly the
// frames that cutting the whole stream at once gives, and every record that decodes must encode
// and decode again to the same text.
#include "common/protocol/Frame.h"
#include "common/protocol/Package.h"
#include "common/protocol/ReviewRecords.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "frame_fuzz: %s\n", what);
        std::abort();
    }
}

QList<QByteArray> cutWhole(QByteArray stream)
{
    QList<QByteArray> frames;
    while (stream.contains(QByteArray::fromRawData(kFrameTerminator, kFrameTerminatorSize))) {
        const QByteArray frame = takeFrame(stream);
        if (!frame.isEmpty())
            frames.append(frame);
    }
    return frames;
}

template <class Record>
void roundTrip(const QByteArray &frame)
{
    Record first;
    if (!xpack::json_decode(frame, first))
        return;
    const QByteArray text = xpack::json_encode(first);
    Record second;
    check(xpack::json_decode(text, second), "an encoded record does not decode");
    check(xpack::json_encode(second) == text, "a record changes on its way round");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The binding's warnings would only slow the runs down.
    static const QtMessageHandler quiet = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &,
                                                                   const QString &) {});
    Q_UNUSED(quiet);
    if (size < 2)
        return 0;
    uint32_t seed = uint32_t(data[0]) << 8 | data[1];
    const QByteArray stream(reinterpret_cast<const char *>(data + 2), int(size - 2));

    FrameCutter cutter;
    QList<QByteArray> frames;
    for (int at = 0; at < stream.size();) {
        seed = seed * 1103515245u + 12345u;
        const int n = 1 + int((seed >> 16) % 64);
        frames += cutter.feed(stream.mid(at, n));
        at += n;
    }
    const QList<QByteArray> whole = cutWhole(stream);
    check(frames == whole, "split reads cut other frames than the whole stream");
    const int tail = stream.size() - (stream.lastIndexOf(kFrameTerminator) < 0
                                          ? 0 : stream.lastIndexOf(kFrameTerminator) + kFrameTerminatorSize);
    check(cutter.pending() == tail, "bytes after the last terminator are not what is pending");

    for (const QByteArray &frame : frames) {
        roundTrip<StReqPackage>(frame);
        roundTrip<StReq_PhotoReview>(frame);
        roundTrip<StReq_PhotoDetect>(frame);
        roundTrip<StRep_PhotoReview>(frame);
    }
    return 0;
}
