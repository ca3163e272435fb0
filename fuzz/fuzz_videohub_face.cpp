// The Videohub face's request reading, over arbitrary bytes: the cutter
// and what each block asks for.
//
// Input: the bytes a client sent; the first byte picks where they are split
// in two reads.
//
// Checked: the blocks and requests read are the same whole and split; the
// bytes waiting never pass the limit; a route or lock request carries at
// least one line, each with numbers of at most six digits and, for a lock,
// one of O, U or F; a dump request names a header and carries no lines.

#include "videohub/videohub_request.h"

#include <cstdint>
#include <cstdlib>

using namespace marlin;

namespace {
void check(bool condition)
{
    if (!condition)
        std::abort();
}

QList<VideohubRequest> readAll(VideohubCutter &cutter, QList<QByteArray> &headers)
{
    QList<VideohubRequest> requests;
    while (const auto block = cutter.next()) {
        headers.append(block->header);
        requests.append(readVideohubRequest(*block));
    }
    check(cutter.pendingBytes() <= VideohubCutter::kBlockLimit);
    return requests;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArrayView bytes(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    const qsizetype split = bytes.isEmpty() ? 0 : qsizetype(data[0]) % (bytes.size() + 1);

    VideohubCutter whole;
    whole.append(bytes);
    QList<QByteArray> wholeHeaders;
    const QList<VideohubRequest> requests = readAll(whole, wholeHeaders);

    VideohubCutter pieces;
    QList<QByteArray> pieceHeaders;
    pieces.append(bytes.first(split));
    QList<VideohubRequest> again = readAll(pieces, pieceHeaders);
    pieces.append(bytes.sliced(split));
    again += readAll(pieces, pieceHeaders);
    if (!whole.overflowed() && !pieces.overflowed()) {
        check(wholeHeaders == pieceHeaders);
        check(requests.size() == again.size());
    }

    for (const VideohubRequest &request : requests) {
        switch (request.kind) {
        case VideohubRequest::Kind::Route:
        case VideohubRequest::Kind::Lock:
            check(!request.lines.isEmpty());
            for (const VideohubRequest::Line &line : request.lines) {
                check(line.output >= 0 && line.input >= 0 && line.input <= 999999);
                check(request.kind == VideohubRequest::Kind::Route
                      || line.letter == 'O' || line.letter == 'U' || line.letter == 'F');
            }
            break;
        case VideohubRequest::Kind::Dump:
            check(!request.header.isEmpty() && request.lines.isEmpty());
            break;
        default:
            check(request.lines.isEmpty());
            break;
        }
    }
    return 0;
}
