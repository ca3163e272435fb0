#pragma once

#include "crosspoint_table.h"
#include "router_dialect.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// The Videohub protocol as a router speaks it: text blocks (a "NAME:" line,
// lines, an empty line), a dump of the whole state to every new connection,
// one ACK or NAK per request block in order, and every change sent to every
// connection. Port numbers on the wire are 0-based; the crosspoint table is
// 1-based. Locks belong to the address a client connects from: "O" to the
// connections of that address, "L" to the others, "U" when free.

// The pieces a routed change or a label change is reported with; the same
// for every connection.
class VideohubDialect : public RouterDialect
{
public:
    // Requests are answered by VideohubRouterState: nothing here.
    QList<Exchange> consume(QByteArray &, CrosspointTable &) const override { return {}; }
    QByteArray statusReport(int destination, int source) const override;
    bool isTerminator(char byte) const override { return byte == '\n'; }
    QString display(const QByteArray &bytes) const override { return escapeBytes(bytes); }
};

// What one request block did.
struct VideohubExchange
{
    QByteArray request;          // the block as received
    QByteArray reply;            // "ACK\n\n" or "NAK\n\n"
    QByteArray toSender;         // blocks for the requester only (a dump, a refused route's state)
    QByteArray toAll;            // update blocks for every connection
    QList<int> locksChanged;     // 0-based outputs whose lock changed: each connection gets its own view
    QString note;                // why it was refused
};

class VideohubRouterState
{
public:
    explicit VideohubRouterState(int size);

    int size() const { return ports; }
    // The whole state for a connection from peer, as sent on connect.
    QByteArray dump(const QString &peer, const CrosspointTable &table) const;
    // Cuts every complete block off buffer (CR LF taken as LF) and answers it.
    QList<VideohubExchange> consume(QByteArray &buffer, const QString &peer, CrosspointTable &table);
    // The lock block of some outputs as the connections of peer see them.
    QByteArray lockBlock(const QList<int> &outputs, const QString &peer) const;

    // Refuse: every routing request is answered NAK.
    bool refuse = false;
    // A lock taken (owner non-empty) or released at the router itself.
    void setLock(int output, const QString &owner) { owners[output] = owner; }
    QString lockOwner(int output) const { return owners.value(output); }
    void setInputLabel(int input, const QString &label) { inputLabels[input] = label; }
    void setOutputLabel(int output, const QString &label) { outputLabels[output] = label; }

private:
    VideohubExchange answer(const QByteArray &header, const QList<QByteArray> &lines, const QString &peer,
                            CrosspointTable &table);
    QByteArray routingBlock(const QList<int> &outputs, const CrosspointTable &table) const;
    QByteArray labelBlock(bool inputs, const QList<int> &ports) const;
    QByteArray deviceBlock() const;
    QList<int> allPorts() const;

    int ports;
    QStringList inputLabels;
    QStringList outputLabels;
    QHash<int, QString> owners;   // 0-based output -> owner's address
};
