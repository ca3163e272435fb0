#pragma once

// The Videohub protocol, router side of the conversation as the server
// speaks it (Protocol 4, on a TCP network port only). Text blocks both ways
// (see videohub_blocks.h): a header line ending in ":", lines, an empty line.
//
//   on connect, unasked   PROTOCOL PREAMBLE:, VIDEOHUB DEVICE: (counts,
//                         "Device present: true|false|needs_update"),
//                         INPUT LABELS:, OUTPUT LABELS:, VIDEO OUTPUT ROUTING:,
//                         VIDEO OUTPUT LOCKS:, ... in any order, sometimes
//                         closed by END PRELUDE:
//   take                  "VIDEO OUTPUT ROUTING:\n<out> <in>\n\n"
//   keep-alive            "PING:\n\n"
//   every request         answered by "ACK\n\n" or "NAK\n\n", in order
//   later changes         the same blocks with the changed lines only
//
// Port numbers on the wire are 0-based physical numbers; the server's
// crosspoints are 1-based. Routing is video only: a take's level flags
// change nothing. Lock letters: U free, O ours, L another controller's.
// Unknown blocks and unknown lines are read past.

#include "links/device_language.h"
#include "links/reply_scan.h"
#include "links/videohub_blocks.h"

#include <QByteArray>
#include <QList>
#include <deque>
#include <vector>

namespace marlin {

// The take of a take string: one routing block, the physical numbers less
// one; empty for a number below 1 or nothing readable.
QByteArray BuildVideohubTake(QByteArrayView takeString);
QByteArray VideohubPing();

// What the router has told on one connection, block by block.
class VideohubSession final : public LanguageSession {
public:
    // Ports past this index are read past (the largest router known has 288).
    static constexpr int kPortLimit = 1024;
    // Link checks without a byte either way before a keep-alive goes.
    static constexpr int kPingChecks = 10;
    // Link checks without a byte from a router that has started its dump
    // after which the dump counts as complete.
    static constexpr int kQuietChecks = 1;

    ReplyScan decode(QByteArray &rxBuffer, const RouterTable &table) override;
    QByteArray sent(QByteArrayView command) override;
    Pass linkPass() override;
    RouterLabels labels() const override;
    bool outputLockedElsewhere(int physicalDestination) const override;

    // What was read so far, for the tests and the views.
    bool dumpComplete() const { return complete; }
    bool devicePresent() const { return present; }
    int inputCount() const { return inputs; }
    int outputCount() const { return outputs; }
    // 'U', 'O', 'L' per 0-based output; ' ' where none was told.
    QByteArray locks() const { return QByteArray(lockLetters.data(), qsizetype(lockLetters.size())); }
    qsizetype outstanding() const { return qsizetype(requests.size()); }
    int acknowledged() const { return acks; }
    int refused() const { return naks; }
    int blocksRead() const { return blocks; }

private:
    void read(const VideohubBlock &block, ReplyScan &scan);
    void startDump();
    void checkComplete();

    bool preamble = false;
    bool present = true;
    bool complete = false;
    int inputs = -1;
    int outputs = -1;
    std::vector<QString> inputLabels;
    std::vector<QString> outputLabels;
    std::vector<char> lockLetters;
    // Which 0-based ports each dump block has told since the dump started.
    std::vector<bool> routed, locked, inputNamed, outputNamed;
    int routedCount = 0, lockedCount = 0, inputNamedCount = 0, outputNamedCount = 0;
    std::deque<QByteArray> requests;
    int idleChecks = 0;
    int quietChecks = 0;
    bool heard = false;
    int acks = 0;
    int naks = 0;
    int blocks = 0;
};

// The language as the links use it (Protocol 4): nothing asked on connect,
// the dump read by the session, PING when idle, no re-sends.
const DeviceLanguage &VideohubLanguage();

} // namespace marlin
