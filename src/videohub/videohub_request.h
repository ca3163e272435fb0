#pragma once

// What a Videohub client's block asks for, read without the router behind
// the face: the shape of the block and of its lines. Whether the numbers
// name ports the face presents is the face's to check.

#include "links/videohub_blocks.h"

#include <QByteArray>
#include <QList>

namespace marlin {

struct VideohubRequest {
    enum class Kind {
        Ping,        // "PING:" without lines: ACK
        Dump,        // a header the face sends, without lines: ACK and the whole block
        Route,       // VIDEO OUTPUT ROUTING lines: "<output> <input>"
        Lock,        // VIDEO OUTPUT LOCKS lines: "<output> O|U|F"
        Ignored,     // a hardware status block: ACK, nothing changes
        Refused      // unknown, malformed, or a change the face does not make: NAK
    };
    Kind kind = Kind::Refused;
    // Dump: the block's header, as the face writes it.
    QByteArray header;
    // Route: index = output, value = input. Lock: index = output, letter.
    struct Line {
        int output = 0;
        int input = 0;
        char letter = 0;
    };
    QList<Line> lines;
};

// Reads one block a client sent. A Route or Lock carries every line of the
// block, each of the right shape (digits, one space, digits or one of O, U,
// F); a block with any other line is Refused whole.
VideohubRequest readVideohubRequest(const VideohubBlock &block);

// The status blocks a Videohub face writes and answers dump requests for.
// Those the presented router has nothing in (monitoring outputs, serial
// ports, processing units, frame buffers) are answered with an empty block.
bool isVideohubEmptyBlock(QByteArrayView header);

} // namespace marlin
