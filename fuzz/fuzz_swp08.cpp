// Arbitrary bytes on an SW-P-08 line, delivered in pieces, into the frame
// decoder and the session the server keeps per port. The events do not
// depend on the cuts; what stays in the buffer is at most one frame still
// arriving; every message that decodes and encodes again reads back the
// same; the session's reports and answers do not depend on the cuts, its
// answers are ACKs, NAKs and whole frames, and it re-sends nothing more
// than five times.

#include "links/swp08.h"
#include "links/swp08_frames.h"
#include "router/router_table.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace marlin;

namespace {

void failAt(int line)
{
    std::fprintf(stderr, "fuzz_swp08: check at line %d failed\n", line);
    std::abort();
}
#define check(condition) ((condition) ? void() : failAt(__LINE__))

// What is never sent, so a message read and written again may differ there.
Swp08Message normalized(Swp08Message m)
{
    if (auto *x = std::get_if<Swp08Crosspoint>(&m)) {
        x->badSource = false;
        x->status = 0;
    }
    if (auto *r = std::get_if<Swp08NamesRequest>(&m))
        r->matrixByteMissing = false;
    return m;
}

void roundTrip(const QByteArray &data)
{
    const Swp08Decoded decoded = DecodeSwp08Message(data);
    check(decoded.command == quint8(data[0]));
    if (decoded.result != Swp08Decoded::Result::Ok)
        return;
    const QByteArray again = EncodeSwp08Message(normalized(decoded.message));
    if (again.isEmpty())
        return;
    const Swp08Decoded back = DecodeSwp08Message(again);
    check(back.result == Swp08Decoded::Result::Ok);
    check(normalized(back.message) == normalized(decoded.message));
    QByteArray wire = EncodeSwp08Frame(again);
    const QList<Swp08Event> events = CutSwp08Frames(wire);
    check(events.size() == 1 && events[0].kind == Swp08Event::Kind::Message && events[0].data == again);
    check(wire.isEmpty());
}

QList<Swp08Event> cut(const QByteArray &input, qsizetype piece, QByteArray &rest)
{
    QList<Swp08Event> events;
    QByteArray buffer;
    for (qsizetype at = 0; at < input.size(); at += piece) {
        buffer += input.sliced(at, std::min(piece, input.size() - at));
        events += CutSwp08Frames(buffer);
        check(buffer.isEmpty() || buffer[0] == kSwp08Dle);
        check(buffer.size() <= 2 * kSwp08FrameLimit + 8);
    }
    rest = buffer;
    return events;
}

struct Outcome {
    QList<Crosspoint> reports;
    QByteArray immediate;
    RouterLabels labels;
};

Outcome converse(const QByteArray &input, qsizetype piece)
{
    static const RouterTable table;
    Swp08Session session(PortAddress(1, 0));
    const QByteArray take = BuildSwp08Take("C 11000000000300040000000000000000", PortAddress(1, 0));
    QByteArray first = session.sent(take);
    check(!first.isEmpty());
    Outcome out;
    QByteArray buffer;
    for (qsizetype at = 0; at < input.size(); at += piece) {
        buffer += input.sliced(at, std::min(piece, input.size() - at));
        const ReplyScan scan = session.decode(buffer, table);
        for (const Crosspoint &c : scan.reports)
            check(c.destination >= 1 && c.destination <= 65536 && c.source >= 1 && c.source <= 65536);
        // Answers: ACKs, NAKs and whole frames of ours, nothing else.
        QByteArray answers = scan.immediate;
        for (const Swp08Event &e : CutSwp08Frames(answers))
            check(e.kind != Swp08Event::Kind::Bad);
        check(answers.isEmpty());
        out.reports += scan.reports;
        out.immediate += scan.immediate;
    }
    check(session.resends() <= 2 * Swp08Session::kResends);
    for (int n : {-1, 0, 1, 2, 256, 65536, Swp08Session::kPortLimit + 1})
        (void)session.outputLockedElsewhere(n);
    out.labels = session.labels();
    check(out.labels.inputs.size() <= Swp08Session::kPortLimit && out.labels.outputs.size() <= Swp08Session::kPortLimit);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const qsizetype piece = std::max<qsizetype>(data[0] == 0 ? qsizetype(size) : qsizetype(data[0]), 1);
    const QByteArray input(reinterpret_cast<const char *>(data) + 1, qsizetype(size) - 1);

    QByteArray restWhole;
    QByteArray restChunked;
    const QList<Swp08Event> whole = cut(input, std::max<qsizetype>(input.size(), 1), restWhole);
    const QList<Swp08Event> chunked = cut(input, piece, restChunked);
    check(whole == chunked);
    check(restWhole == restChunked);
    for (const Swp08Event &e : whole) {
        if (e.kind == Swp08Event::Kind::Message) {
            check(!e.data.isEmpty() && e.data.size() <= kSwp08FrameLimit);
            roundTrip(e.data);
        }
    }
    // The input itself as DATA.
    if (!input.isEmpty())
        roundTrip(input);

    const Outcome a = converse(input, std::max<qsizetype>(input.size(), 1));
    const Outcome b = converse(input, piece);
    check(a.reports == b.reports);
    check(a.immediate == b.immediate);
    check(a.labels == b.labels);
    return 0;
}
