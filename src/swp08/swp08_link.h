#pragma once

// One SW-P-08 client connection's packaging, without a socket or a clock:
// the frames and acknowledgements the client sends, cut from its byte
// stream and acknowledged at once, and the frames this side sent that wait
// for the client's ACK.
//
// Every frame the client sends is answered at once with ACK (10 06), or NAK
// (10 15) when its packaging is wrong (checksum, byte count, a broken or
// endless frame); the answer says nothing about the content. Frames this
// side sends may follow each other before their ACKs come (pipelined): they
// wait in order, an ACK takes the oldest off, and a NAK has the oldest sent
// again. After a second without an ACK the owner calls resendOldest(). A
// frame is sent again at most kRetries times: once it is NAKed again after
// that it is given up, and once its last re-send goes a second unanswered
// the client is taken to acknowledge nothing and every waiting frame is
// given up. An ACK or NAK with nothing waiting is ignored; an ACK or NAK is
// never answered.

#include "links/swp08_frames.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <deque>

namespace marlin {

class Swp08Link {
public:
    static constexpr int kRetries = 5;
    // Frames kept waiting for an ACK at most; past it the oldest is given up
    // (a client that acknowledges once per read instead of once per frame
    // cannot grow the list without end).
    static constexpr qsizetype kAwaitLimit = 4096;

    struct Input {
        // To write now, in the order of what came: the ACK or NAK of every
        // frame received, and the frame sent again for every NAK.
        QByteArray reply;
        // DATA (command byte first) of every good frame, in order.
        QList<QByteArray> messages;
        // The client sent more than Swp08StreamDecoder::kPendingLimit bytes
        // without a complete frame: drop it.
        bool overLimit = false;
        // An ACK or NAK came (for a frame waiting or not).
        bool answered = false;
    };
    Input receive(QByteArrayView bytes);

    // A frame (as on the wire) that was written and waits for its ACK.
    void sent(const QByteArray &frame);
    void sent(const QList<QByteArray> &frames);

    // A second went by without an ACK: the oldest frame to write again, or
    // empty when nothing waits or everything was given up.
    QByteArray resendOldest();

    qsizetype awaiting() const { return qsizetype(waiting.size()); }
    // Frames given up so far (re-sent kRetries times, or over the limit).
    quint64 givenUp() const { return dropped; }

private:
    // The oldest frame sent again after a NAK, or empty once given up.
    QByteArray nakked();

    Swp08StreamDecoder decoder;
    std::deque<QByteArray> waiting;
    int resends = 0; // of the oldest waiting frame
    quint64 dropped = 0;
};

} // namespace marlin
