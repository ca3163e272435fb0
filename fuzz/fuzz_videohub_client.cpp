// Arbitrary bytes from a Videohub router, delivered in pieces, into the
// session the server keeps per connection, with a take, a keep-alive and a
// take waiting for their answers. After each call no complete block is left
// in the buffer; every route is 1-based and below the port limit; the
// routes, refusals, labels and locks do not depend on where the cuts fall
// (nor on link checks between them); the bare decoder of the language
// finds the same routes; the same bytes as a take string build one block
// or nothing.

#include "links/device_language.h"
#include "links/videohub.h"
#include "router/router_table.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace marlin;

namespace {

void failAt(int line)
{
    std::fprintf(stderr, "fuzz_videohub_client: check at line %d failed\n", line);
    std::abort();
}
#define check(condition) ((condition) ? void() : failAt(__LINE__))

bool holdsBlockEnd(const QByteArray &buffer)
{
    return buffer.contains("\n\n") || buffer.contains("\n\r\n");
}

struct Outcome {
    QList<Crosspoint> reports;
    QList<QByteArray> refusals;
    RouterLabels labels;
    QByteArray locks;
    QByteArray rest;
};

Outcome run(const QByteArray &input, qsizetype piece, bool checks)
{
    static const RouterTable table = [] {
        RouterTable t;
        CreateDefaultRouterTable(t, 1);
        return t;
    }();
    VideohubSession session;
    session.sent("VIDEO OUTPUT ROUTING:\n7 2\n\n");
    session.sent(VideohubPing());
    session.sent("VIDEO OUTPUT ROUTING:\n0 1\n1 0\n\n");
    Outcome out;
    QByteArray buffer;
    for (qsizetype at = 0; at < input.size(); at += piece) {
        buffer += input.sliced(at, std::min(piece, input.size() - at));
        const ReplyScan scan = session.decode(buffer, table);
        check(!holdsBlockEnd(buffer));
        for (const Crosspoint &c : scan.reports)
            check(c.destination >= 1 && c.destination <= VideohubSession::kPortLimit && c.source >= 1
                  && c.source <= VideohubSession::kPortLimit);
        check(!scan.routerAbsent || !scan.accepted);
        out.reports += scan.reports;
        out.refusals += scan.refusals;
        if (checks) {
            const LanguageSession::Pass pass = session.linkPass();
            for (const QByteArray &command : pass.commands)
                check(command == VideohubPing());
        }
    }
    for (int n : {-1, 0, 1, 2, 256, VideohubSession::kPortLimit + 1})
        (void)session.outputLockedElsewhere(n);
    check(session.labels().inputs.size() <= VideohubSession::kPortLimit);
    out.labels = session.labels();
    out.locks = session.locks();
    out.rest = buffer;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const qsizetype piece = data[0] == 0 ? qsizetype(size) : qsizetype(data[0]);
    const QByteArray input(reinterpret_cast<const char *>(data) + 1, qsizetype(size) - 1);

    const Outcome chunked = run(input, std::max<qsizetype>(piece, 1), true);
    const Outcome whole = run(input, std::max<qsizetype>(input.size(), 1), false);
    check(chunked.reports == whole.reports);
    check(chunked.refusals == whole.refusals);
    check(chunked.labels == whole.labels);
    check(chunked.locks == whole.locks);
    check(chunked.rest == whole.rest);

    static const RouterTable table;
    QByteArray bare = input;
    check(LanguageFor(ProtocolVideohub, true)->decode(bare, table).reports == whole.reports);
    check(bare == whole.rest);

    const QByteArray take = BuildVideohubTake(input);
    check(take.isEmpty() || (take.startsWith("VIDEO OUTPUT ROUTING:\n") && take.endsWith("\n\n") && take.count('\n') == 3));
    return 0;
}
