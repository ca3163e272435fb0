#pragma once

#include "config/settings.h"
#include "core/face.h"
#include "swp08/swp08_link.h"
#include "swp08/swp08_request.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <array>
#include <memory>

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace marlin {

class Server;

// The SW-P-08 faces, [SWP08_Face_1..8]: each presents up to sixteen of the
// server's routers as the matrices of an SW-P-08 router on a TCP port of
// its own. A client interrogates and dumps crosspoints, reads names, takes
// through the one take road as the face's user (levels as asked), and
// protects destinations; every frame it sends is acknowledged at once.
// Every crosspoint change of a presented router goes to every client as
// CONNECTED, every protect change as PROTECT CONNECTED or DISCONNECTED.
// A protect taken through the face is held by the face's user together with
// the client's address and the device number it named. Everything runs on
// the engine's thread; a client that does not read is dropped, not waited
// for.
class Swp08Face : public Face {
    Q_OBJECT

public:
    explicit Swp08Face(Server &server, QObject *parent = nullptr);
    ~Swp08Face() override;

    QString faceName() const override { return QStringLiteral("swp08"); }
    QList<std::pair<int, int>> clientCounts() const override;

    // Face k (1..8): whether it listens, on which port, and its clients.
    bool isListening(int k) const;
    quint16 port(int k) const;
    int clientCount(int k) const;

    // Clients one face holds at most; one more is closed at once.
    static constexpr int kClientLimit = 64;
    // A client with more than this much waiting to be written is dropped.
    static constexpr qsizetype kQueueLimit = 1024 * 1024;
    // How long a frame waits for its ACK before it is sent again.
    static constexpr int kAckTimeoutMs = 1000;

private:
    struct Client;
    struct Listener;

    bool listen(bool report) override;
    void closeAll() override;
    bool wanted() const override;

    void accept(Listener &face);
    void readClient(Listener &face, Client *client);
    void answer(Listener &face, Client *client, const QByteArray &data);
    void carryOutConnect(Listener &face, Client *client, const Swp08Crosspoint &x);
    void carryOutProtect(Listener &face, Client *client, const Swp08Protect &p);
    void dropClient(Listener &face, Client *client);
    // Frames (DATA) to one client, after the updates waiting.
    void send(Listener &face, Client *client, const QList<QByteArray> &messages);
    // Frames for every client: framed once, written to each when the event
    // loop turns (flush).
    void sendToAll(Listener &face, const QList<QByteArray> &messages);
    void flush(Listener &face);
    // Onto the socket, each frame then waiting for its ACK; a client with too
    // much waiting to be written is dropped.
    void write(Listener &face, Client *client, const QByteArray &bytes, const QList<QByteArray> &frames);
    void ackTimeout(Listener &face, Client *client);

    // The matrices as the face shows them now, from the engine's views.
    Swp08Matrix present(int router) const;
    Swp08ProtectMark protectMark(int router, int output) const;
    // The face's user 1..12, 0 for none, -1 for a name USER.INI does not hold.
    int faceUser(const Listener &face) const;
    static QString holderOf(const Client &client, int device);

    void refresh(Listener &face);
    void onCrosspoint(int router, int output);
    void onProtect(int router, int output);
    void onFiles(const QString &what);

    std::array<std::unique_ptr<Listener>, kSwp08FaceCount + 1> faces;
    // While a client's protect request is carried out, the level and device
    // it named (the protect messages its change sends carry them).
    int answeringLevel = 0;
    int answeringDevice = 0;
};

} // namespace marlin
