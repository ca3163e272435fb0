#pragma once

// What the three device languages share: the crosspoints their decoders
// report and the cutting of replies into lines or frames.

#include "config/convert.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <algorithm>

namespace marlin {

// One crosspoint as a router reported it: 1-based numbers, exactly as the
// device language yields them. Numbers outside the router tables (0, negative,
// above 256) do occur and are left for the state update to ignore, so every
// language is judged by the same rule there.
struct Crosspoint {
    int destination = 0;
    int source = 0;

    bool operator==(const Crosspoint &) const = default;
};

// What one pass of a reply decoder found in a receive buffer. accepted says
// that the router answered with a status report, which is what keeps a link
// alive, even when the report carried nothing usable or nothing new.
struct ReplyScan {
    bool accepted = false;
    QList<Crosspoint> reports;
    // Requests the router answered it would not carry out, each described
    // in a few words for the error log (as sent, not yet escaped).
    QList<QByteArray> refusals;
    // The router said it cannot serve now (no device behind it): the link
    // is down whatever else arrives.
    bool routerAbsent = false;
    // Bytes the links write on the port at once, ahead of anything queued:
    // a language that acknowledges every message the router sends puts its
    // acknowledgements here (and, for a session answered one step at a
    // time, its next step or a re-send).
    QByteArray immediate;
    // immediate carries a step of a command that waits for its answer: the
    // links start the session's answer time again.
    bool stepSent = false;
};

// Hands each piece of rxBuffer up to and including a terminator to decode,
// in order, then cuts them all off the front in one go; what follows the last
// terminator is an incomplete piece and stays for the next call.
template <typename Decode>
void CutTerminated(QByteArray &rxBuffer, char terminator, Decode decode)
{
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = rxBuffer.indexOf(terminator, start);
        if (end < 0)
            break;
        decode(QByteArrayView(rxBuffer).sliced(start, end + 1 - start));
        start = end + 1;
    }
    rxBuffer.remove(0, start);
}

} // namespace marlin
