#pragma once

// The SW-P-08 protocol, controller side as the server speaks it (Protocol 5,
// on a comm port with the port's line settings, or a TCP network port). The
// frames and messages are in swp08_frames.h; this is the conversation:
//
//   take            one CROSSPOINT CONNECT per ticked level (the take's
//                   levels 0..7 are the router's levels), matrix = the port's
//                   Matrix key, the physical numbers less one; the standard
//                   form while every number fits, else the extended one
//   link starts     tally dump request, protect tally dump request, all
//                   source names and all destination names (8 characters)
//                   for the port's matrix and Level
//   silent router   a crosspoint interrogate of destination 0
//   every frame     answered at once: ACK when its packaging is right, NAK
//                   when not; the router's ACK or NAK of ours
//   our frames      one at a time: the next leaves when the last was ACKed;
//                   on a NAK or 1 s without an answer it goes again, at most
//                   5 times, then it is given up
//
// What the router says: tallies, CONNECTED broadcasts and tally dumps of the
// port's matrix and level become crosspoints (1-based); source and
// destination names of its matrix become the router's labels; protect
// tallies, broadcasts and dumps of its matrix and level say which outputs
// another device protects, and a take onto one is refused before it leaves.

#include "links/device_language.h"
#include "links/reply_scan.h"
#include "links/swp08_frames.h"

#include <QByteArray>
#include <QList>
#include <deque>
#include <vector>

namespace marlin {

// The take of a take string on a port: CONNECT frames, one per ticked
// level, joined; empty when no level is ticked, a number is below 1, or the
// matrix is not 0..255.
QByteArray BuildSwp08Take(QByteArrayView takeString, const PortAddress &port);
// What is asked when the link starts, each a frame.
QList<QByteArray> Swp08FirstRequests(const PortAddress &port);
QByteArray Swp08Poll(const PortAddress &port);

// One conversation with a router: on a comm port for as long as the port is
// open, on a TCP connection for as long as it lasts.
class Swp08Session final : public LanguageSession {
public:
    // How long a frame of ours waits for its ACK, and how often it goes
    // again before it is given up.
    static constexpr int kAnswerTimeoutMs = 1000;
    static constexpr int kResends = 5;
    // Names and protects kept per list; numbers past it are read past.
    static constexpr int kPortLimit = 4096;
    // The name the server gives when the router asks who holds a protect.
    static constexpr char kDeviceName[] = "MARLIN";

    explicit Swp08Session(const PortAddress &port = {});

    ReplyScan decode(QByteArray &rxBuffer, const RouterTable &table) override;
    QByteArray sent(QByteArrayView command) override;
    Pass linkPass() override { return {}; }
    RouterLabels labels() const override;
    bool outputLockedElsewhere(int physicalDestination) const override;
    bool awaitingAnswer() const override { return !steps.empty(); }
    int answerTimeoutMs() const override { return kAnswerTimeoutMs; }
    QByteArray answerOverdue() override;

    // What happened so far, for the tests.
    int resends() const { return resendCount; }
    int givenUp() const { return givenUpCount; }
    int naksSent() const { return nakCount; }
    int acksSent() const { return ackCount; }
    // The protect state of a 0-based output on the port's level (0: free).
    int protectState(int output) const;

private:
    void read(const Swp08Message &message, ReplyScan &scan);
    void sendStep(const QByteArray &frame, ReplyScan &scan);
    void setProtect(int output, int state);
    void setName(std::vector<QString> &names, int index, const QByteArray &name);

    PortAddress port;
    // Our frames still to go, the first on the wire and waiting for its ACK.
    std::deque<QByteArray> steps;
    int tries = 0;
    std::vector<QString> sourceNames;
    std::vector<QString> destinationNames;
    std::vector<quint8> protects;
    int resendCount = 0;
    int givenUpCount = 0;
    int nakCount = 0;
    int ackCount = 0;
};

// The language as the links use it (Protocol 5).
const DeviceLanguage &Swp08Language();

} // namespace marlin
