#pragma once

// What an SW-P-08 client's message asks of a face, read against the
// matrices the face presents, without the engine behind it: the replies a
// question gets (tallies, dumps, names, protect states, the implementation
// list) and the one change a connect or protect asks for, its numbers
// already checked against the matrix.
//
// Numbers on the wire are 0-based: matrix m's source s and destination d
// are the table's source s + 1 and destination d + 1, up to the highest
// visible one; level L is the table's level L + 1 (0..7). A message about a
// matrix the face does not present, a level its router does not have, or a
// number beyond the table (or hidden in it) is invalid content: it is
// answered with INVALID MESSAGE (99) naming its command, and nothing
// changes. So is a command the face does not read, a message of the wrong
// length, and a message only a router sends (3, 4, 22, ...). A 99 is never
// answered. Replies to an extended request are extended; anything else
// goes in the standard form (every number a face presents fits it).

#include "links/swp08_frames.h"

#include <QByteArray>
#include <QList>
#include <array>
#include <optional>

namespace marlin {

inline constexpr int kSwp08FaceMatrices = 16;
inline constexpr int kSwp08FaceLevels = 8;

// A destination's protect as the face shows it.
struct Swp08ProtectMark {
    int state = 0;  // 0 free, 1 protected by an SW-P-08 client, 2 by anyone else
    int device = 0; // the SW-P-08 client's device number (state 1)
    bool operator==(const Swp08ProtectMark &) const = default;
};

// One matrix as a face presents it: a router's table and state.
struct Swp08Matrix {
    bool present = false;
    // By source 0..: shown, name (plain ASCII), the levels it carries (bit L).
    QList<bool> sourceVisible;
    QList<QByteArray> sourceNames;
    QList<quint8> sourceLevels;
    // By destination 0..
    QList<bool> destinationVisible;
    QList<QByteArray> destinationNames;
    QList<int> routes;   // the source shown, -1 when none is known
    QList<Swp08ProtectMark> protects;
    // Levels some visible source carries (bit L): the router's levels.
    quint8 levels = 0;

    int sourceCount() const { return int(sourceVisible.size()); }
    int destinationCount() const { return int(destinationVisible.size()); }
    bool hasLevel(int level) const { return level >= 0 && level < kSwp08FaceLevels && (levels >> level) & 1; }
    bool hasSource(int s) const { return s >= 0 && s < sourceCount() && sourceVisible[s]; }
    bool hasDestination(int d) const { return d >= 0 && d < destinationCount() && destinationVisible[d]; }
};
using Swp08Matrices = std::array<Swp08Matrix, kSwp08FaceMatrices>;

// What the face does with one message.
struct Swp08Answer {
    // DATA of each reply to the asker, in order (after its ACK).
    QList<QByteArray> replies;
    // A connect to carry out through the take road (numbers checked).
    std::optional<Swp08Crosspoint> connect;
    // A protect connect or disconnect to carry out (numbers checked).
    std::optional<Swp08Protect> protect;
};

Swp08Answer AnswerSwp08(const Swp08Matrices &matrices, QByteArrayView data);

// DATA of the tally of a crosspoint as the matrix shows it now (3, or 131
// for an extended request); empty when no source is known.
QByteArray Swp08TallyOf(const Swp08Matrix &matrix, int matrixNumber, int level, int destination, bool extended);
// DATA of a CONNECTED (4) of one destination's shown source, for each level
// that source carries; empty when no source is known.
QList<QByteArray> Swp08ConnectedOf(const Swp08Matrix &matrix, int matrixNumber, int destination);
// DATA of a protect message (tally 11, connected 13 or disconnected 15, or
// their extended twins) of one destination as the matrix shows it now; a
// free destination names device (the one that asked, when one did).
QByteArray Swp08ProtectOf(const Swp08Matrix &matrix, Swp08Protect::Kind kind, int matrixNumber, int level,
                          int destination, bool extended, int device = 0);
// DATA of INVALID MESSAGE naming a command.
QByteArray Swp08InvalidOf(int command);

// The commands a face reads and those it sends (its IMPLEMENTATION STATUS).
const QList<int> &Swp08FaceInputs();
const QList<int> &Swp08FaceOutputs();

// A table text as a name field: plain ASCII, control characters and
// anything beyond ASCII as spaces and '?'.
QByteArray Swp08NameText(const QString &text);

} // namespace marlin
