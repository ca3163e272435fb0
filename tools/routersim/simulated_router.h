#pragma once

#include "crosspoint_table.h"
#include "router_config.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class RouterDialect;
class SimTransport;
class VideohubRouterState;
class Swp08RouterState;

// One router as the server sees it: a device language over a transport, a
// crosspoint table, and the faults an engineer wants to provoke while
// commissioning (silence, dropped links, line noise, changes at the router's
// own panel).
class SimulatedRouter : public QObject
{
    Q_OBJECT
public:
    explicit SimulatedRouter(const RouterConfig &config, QObject *parent = nullptr);
    ~SimulatedRouter() override;

    bool start(QString *error = nullptr);
    void stop();
    bool isRunning() const { return transport != nullptr; }

    const RouterConfig &config() const { return settings; }
    // "tcp 127.0.0.1:5001", "udp ...", "pty /path/COM1 -> /dev/pts/4"
    QString where() const;
    // tcp/udp: the port in use (the chosen one when the configuration said 0).
    quint16 localPort() const;
    // pty: the slave device behind the link now; empty while dropped.
    QString devicePath() const;
    // Parties talking to the router: connections, UDP senders, or the pty.
    int connectionCount() const;
    // Received bytes still waiting for the end of their command.
    int pendingBytes() const;
    // A one-line summary for the console.
    QString status() const;

    // 1-based; 0 outside 1..256.
    int source(int destination) const { return table.source(destination); }
    int reportedSize() const { return table.reportedSize(); }

    // Silent: commands are still carried out, but nothing is sent at all.
    void setSilent(bool on);
    bool isSilent() const { return silent; }
    // Garbage: every answer becomes random bytes that never hold a terminator,
    // and more of them arrive unasked, as from a wrong baud rate or a bad cable.
    void setGarbage(bool on);
    bool isGarbage() const { return garbage; }
    void drop();
    // A change made at the router's own panel: applied and reported unasked.
    bool setCrosspoint(int destination, int source);
    // Reports every destination of the report range unasked.
    void reportAll();

    // Videohub: every routing request refused (NAK), as a router whose
    // outputs are all held by its own panel.
    void setRefusing(bool on);
    bool isRefusing() const;
    // Videohub: an output (1-based) locked by a controller at owner (empty:
    // released), as if that controller had asked; every connection is told.
    bool setLock(int output, const QString &owner);
    // Videohub: an input or output label (1-based) changed at the router.
    // SW-P-08: its source or destination name (told when asked).
    bool setLabel(bool input, int port, const QString &label);

    // SW-P-08: frames from the server are neither acknowledged nor carried
    // out, as a router whose receive side has failed.
    void setDeaf(bool on);
    bool isDeaf() const;
    // SW-P-08: the next count frames the router sends go out with a wrong
    // checksum (a NAK makes it send each again, right).
    void setBadChecksums(int count);
    // SW-P-08: an output (1-based) protected by a device (0..1023) of the
    // router, or freed (device < 0); every party is told.
    bool setProtect(int output, int device);
    // SW-P-08: the source on a destination of a level (1-based numbers).
    int sourceOnLevel(int level, int destination) const;

    // Longest command the router waits for; longer junk is thrown away.
    static constexpr int maxPendingBytes = 4096;

signals:
    // One readable line per thing that happened: "router 1 rx @ X:0/4,2".
    void event(const QString &line);

private:
    void onReceived(int channel, const QByteArray &bytes);
    void onVideohubReceived(int channel, QByteArray &buffer);
    void onSwp08Received(int channel, QByteArray &buffer);
    // SW-P-08 frames (data) to one party or every party (channel 0), each
    // kept until that party acknowledges it.
    void sendSwp08(int channel, const QList<QByteArray> &frames);
    void sendLocks(const QList<int> &outputs);
    // channel 0: to every party.
    void transmit(int channel, const QList<QByteArray> &lines);
    void injectNoise();
    QByteArray noise(int size) const;
    void say(const QString &text);

    RouterConfig settings;
    CrosspointTable table;
    std::unique_ptr<RouterDialect> dialect;
    std::unique_ptr<SimTransport> transport;
    std::unique_ptr<VideohubRouterState> videohub;
    std::unique_ptr<Swp08RouterState> swp08;
    // SW-P-08: per party, the frames sent and not yet acknowledged, oldest first.
    QHash<int, QList<QByteArray>> unacknowledged;
    int badChecksums = 0;
    QHash<int, QByteArray> buffers;
    bool silent = false;
    bool garbage = false;
    QTimer noiseTimer;
    QTimer reportTimer;
};
