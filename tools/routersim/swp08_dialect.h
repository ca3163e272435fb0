#pragma once

#include "crosspoint_table.h"
#include "router_dialect.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// The SW-P-08 protocol as a router speaks it, written apart from the
// server's side: frames "10 02 data BTC CHK 10 03" with every 0x10 of data,
// byte count and checksum doubled; every frame answered "10 06" (ACK) or
// "10 15" (NAK); replies and broadcasts after the ACK. The router plays one
// matrix; level 0 is the crosspoint table, the other levels are kept here.
// Numbers on the wire are 0-based; the tables are 1-based.

// The pieces a routed change is reported with (a standard CONNECTED of
// level 0, framed).
class Swp08Dialect : public RouterDialect
{
public:
    // Requests are answered by Swp08RouterState: nothing here.
    QList<Exchange> consume(QByteArray &, CrosspointTable &) const override { return {}; }
    QByteArray statusReport(int destination, int source) const override;
    // Noise never holds a DLE, so it never starts a frame.
    bool isTerminator(char byte) const override { return byte == 0x10; }
    QString display(const QByteArray &bytes) const override { return QString::fromLatin1(bytes.toHex(' ')); }
};

// One frame of data (command byte first) on the wire; with a checksum one
// off when badChecksum.
QByteArray swp08SimFrame(const QByteArray &data, bool badChecksum = false);

// What one received frame (or ACK or NAK) did.
struct Swp08Exchange
{
    QByteArray request;        // the frame's data, or "ACK"/"NAK"/"BAD" for the others
    QByteArray answer;         // ACK or NAK for a frame, empty for an ACK or NAK
    QList<QByteArray> toSender; // frames (data) for the requester only
    QList<QByteArray> toAll;   // frames (data) for every party
    bool ack = false;          // the party acknowledged our oldest frame
    bool nak = false;          // the party refused our oldest frame
    QString note;              // why a request was not carried out
};

class Swp08RouterState
{
public:
    Swp08RouterState(int size, int matrix);

    int size() const { return ports; }
    int matrix() const { return matrixNumber; }
    // Cuts every complete frame, ACK and NAK off buffer and answers it.
    QList<Swp08Exchange> consume(QByteArray &buffer, CrosspointTable &table);

    // The source on a destination of a level (1-based; level 0 is the table).
    int source(const CrosspointTable &table, int level, int destination) const;
    // A CONNECTED of a crosspoint (0-based numbers), standard or extended.
    QByteArray connected(int level, int destination, int source, bool extended = false) const;

    // Faults: frames from the server are neither acknowledged nor acted on,
    // and its ACKs and NAKs are not heard (each frame is still reported, with
    // a note, for the event log).
    bool deaf = false;
    // Protects: output (1-based) held by a device (0..1023); state 0 frees.
    void setProtect(int output, int device, int state);
    int protectState(int output) const { return protects.value(output - 1).first; }
    QByteArray protectBroadcast(int output) const;
    void setSourceName(int input, const QString &name) { sourceNames[input] = name; }
    void setDestinationName(int output, const QString &name) { destinationNames[output] = name; }

private:
    Swp08Exchange answer(const QByteArray &data, CrosspointTable &table);
    QList<QByteArray> dump(const CrosspointTable &table, int level, bool extended) const;
    QList<QByteArray> names(bool sources, int level, int code, bool extended) const;

    int ports;
    int matrixNumber;
    QStringList sourceNames;
    QStringList destinationNames;
    // Levels 1..15: destination (1-based) -> source (1-based); 1 when unset.
    QHash<int, QHash<int, int>> levels;
    // 0-based output -> (state, device).
    QHash<int, QPair<int, int>> protects;
};
