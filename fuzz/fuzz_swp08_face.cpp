// The SW-P-08 face's request handling, over arbitrary bytes: the link that
// acknowledges each frame and matches the client's ACKs and NAKs to the
// frames waiting, and what each message is answered with against a fixed
// set of matrices.
//
// Input: the bytes a client sent; the first byte picks where they are split
// in two reads.
//
// Checked: the acknowledgements, messages and re-sends are the same whole
// and split; one ACK per good frame; a re-sent frame is one that waits; a
// reply is a message the codec reads back, within the size a frame carries;
// a connect or protect to carry out names a matrix presented, a level its
// router has and numbers inside its table; an INVALID MESSAGE never answers
// one.

#include "swp08/swp08_link.h"
#include "swp08/swp08_request.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace marlin;

namespace {
void checkAt(bool condition, int line)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_swp08_face: check at line %d failed\n", line);
        std::abort();
    }
}
#define check(condition) checkAt((condition), __LINE__)

// Matrix 0: 40 x 30, every fifth hidden, levels 0 and 2; matrix 2: 200 x
// 200 (numbers past 127), level 0; the others not presented.
const Swp08Matrices &matrices()
{
    static const Swp08Matrices all = [] {
        Swp08Matrices m;
        const auto fill = [](Swp08Matrix &x, int sources, int destinations, quint8 levels) {
            x.present = true;
            for (int s = 0; s < sources; ++s) {
                x.sourceVisible.append(s % 5 != 4);
                x.sourceNames.append("Source " + QByteArray::number(s));
                x.sourceLevels.append(s % 2 ? levels : quint8(1));
            }
            for (int d = 0; d < destinations; ++d) {
                x.destinationVisible.append(d % 5 != 4);
                x.destinationNames.append("Destination " + QByteArray::number(d));
                x.routes.append(d % 7 == 3 ? -1 : (d * 3) % sources);
                x.protects.append({d % 11 == 0 ? 1 : 0, d % 11 == 0 ? d : 0});
            }
            x.levels = levels;
        };
        fill(m[0], 40, 30, 0b101);
        fill(m[2], 200, 200, 0b1);
        return m;
    }();
    return all;
}

struct Outcome {
    QByteArray reply;
    QList<QByteArray> messages;
    QByteArray resent;
    bool operator==(const Outcome &) const = default;
};

const QList<QByteArray> &waitingFrames()
{
    static const QList<QByteArray> frames{EncodeSwp08Frame(QByteArray::fromHex("0400000101")),
                                          EncodeSwp08Frame(QByteArray::fromHex("0400000202")),
                                          EncodeSwp08Frame(QByteArray::fromHex("0400001010"))};
    return frames;
}

Outcome feed(const QList<QByteArrayView> &reads)
{
    Swp08Link link;
    link.sent(waitingFrames());
    Outcome out;
    for (const QByteArrayView bytes : reads) {
        const Swp08Link::Input in = link.receive(bytes);
        out.reply += in.reply;
        out.messages += in.messages;
    }
    check(link.awaiting() <= waitingFrames().size());
    out.resent = link.resendOldest();
    check(out.resent.isEmpty() || waitingFrames().contains(out.resent));
    return out;
}

void checkAnswer(const QByteArray &data)
{
    const Swp08Answer answer = AnswerSwp08(matrices(), data);
    check(!(answer.connect && answer.protect));
    for (const QByteArray &reply : answer.replies) {
        check(!reply.isEmpty() && reply.size() <= 255);
        check(!EncodeSwp08Frame(reply).isEmpty());
        const Swp08Decoded decoded = DecodeSwp08Message(reply);
        check(decoded.result == Swp08Decoded::Result::Ok);
        check(!(quint8(data[0]) == Swp08CmdInvalid && quint8(reply[0]) == Swp08CmdInvalid));
    }
    const auto inside = [](int matrix, int level, int destination) {
        check(matrix >= 0 && matrix < kSwp08FaceMatrices);
        const Swp08Matrix &m = matrices()[std::size_t(matrix)];
        check(m.present && m.hasLevel(level) && m.hasDestination(destination));
        return &m;
    };
    if (answer.connect) {
        const Swp08Matrix *m = inside(answer.connect->matrix, answer.connect->level, answer.connect->destination);
        check(m->hasSource(answer.connect->source));
        check(answer.replies.isEmpty());
    }
    if (answer.protect) {
        inside(answer.protect->matrix, answer.protect->level, answer.protect->destination);
        check(answer.protect->device >= 0 && answer.protect->device <= 65535);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArrayView bytes(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    const qsizetype cut = bytes.isEmpty() ? 0 : data[0] % (bytes.size() + 1);
    const Outcome whole = feed({bytes});
    const Outcome split = feed({bytes.first(cut), bytes.sliced(cut)});
    check(whole == split);
    // The reply is ACKs (one per good frame), NAKs and frames sent again,
    // each one of those waiting.
    qsizetype acks = 0;
    for (qsizetype i = 0; i < whole.reply.size();) {
        const QByteArrayView rest = QByteArrayView(whole.reply).sliced(i);
        if (rest.startsWith(Swp08Ack()) || rest.startsWith(Swp08Nak())) {
            acks += rest.startsWith(Swp08Ack()) ? 1 : 0;
            i += 2;
            continue;
        }
        qsizetype matched = 0;
        for (const QByteArray &frame : waitingFrames()) {
            if (rest.startsWith(frame))
                matched = frame.size();
        }
        check(matched > 0);
        i += matched;
    }
    check(acks == whole.messages.size());
    for (const QByteArray &message : whole.messages) {
        check(!message.isEmpty());
        checkAnswer(message);
    }
    return 0;
}
