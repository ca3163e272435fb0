#pragma once

#include "config/settings.h"
#include "core/face.h"
#include "videohub/videohub_request.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <array>
#include <memory>

class QTcpServer;
class QTcpSocket;

namespace marlin {

class Server;

// The Videohub faces, [Videohub_Face_1..8]: each presents one of the
// server's routers as a Videohub on a TCP port of its own. A client gets
// the router's table and crosspoints on connect, switches through the one
// take road as the face's user, and hears of every crosspoint, protect and
// label change of that router. Its locks are protects held by the face's
// user together with the client's address. Everything runs on the
// engine's thread; a client that does not read is dropped, not waited for.
class VideohubFace : public Face {
    Q_OBJECT

public:
    explicit VideohubFace(Server &server, QObject *parent = nullptr);
    ~VideohubFace() override;

    QString faceName() const override { return QStringLiteral("videohub"); }
    QList<std::pair<int, int>> clientCounts() const override;

    // Face k (1..8): whether it listens, on which port, and its clients.
    bool isListening(int k) const;
    quint16 port(int k) const;
    int clientCount(int k) const;

    // Clients one face holds at most; one more is closed at once.
    static constexpr int kClientLimit = 64;
    // A client with more than this much waiting to be written is dropped.
    static constexpr qsizetype kQueueLimit = 1024 * 1024;

private:
    struct Client;
    struct Listener;
    struct Presented;

    bool listen(bool report) override;
    void closeAll() override;
    bool wanted() const override;

    void accept(Listener &face);
    void readClient(Listener &face, Client *client);
    void answer(Listener &face, Client *client, const VideohubBlock &block);
    // Carry a request out and return the reply (ACK or NAK and what goes
    // with it to this client alone).
    QByteArray answerRoute(const Listener &face, const Client &client, const VideohubRequest &request);
    QByteArray answerLock(const Listener &face, const Client &client, const VideohubRequest &request);
    void dropClient(Listener &face, Client *client);
    // To one client, after the updates waiting; held while it is the one
    // whose request is carried out.
    void send(Listener &face, Client *client, const QByteArray &bytes);
    // An update for every client: built once, written to each when the
    // event loop turns (flush).
    void sendToAll(Listener &face, const QByteArray &bytes);
    void flush(Listener &face);
    // Onto the socket; a client with too much waiting is dropped.
    void write(Listener &face, Client *client, const QByteArray &bytes);

    // The router as the face shows it now, from the engine's views.
    Presented present(const Listener &face) const;
    QByteArray dump(const Listener &face, const Client &client, bool preamble) const;
    QByteArray block(const Listener &face, const Client &client, QByteArrayView header) const;
    QByteArray lockLines(const Listener &face, const Client &client, const QList<int> &outputs) const;
    char lockLetter(const Listener &face, const Client &client, int output) const;
    // The face's user 1..12, 0 for none, -1 for a name USER.INI does not hold.
    int faceUser(const Listener &face) const;

    // Compares the router as shown with what the clients were told and
    // sends what changed (the whole dump when the sizes did).
    void refresh(Listener &face);
    void onCrosspoint(int router, int output);
    void onProtect(int router, int output);
    void onFiles(const QString &what);

    std::array<std::unique_ptr<Listener>, kVideohubFaceCount + 1> faces;
    // While a client's request is carried out, what the change sends that
    // client waits here, so that its ACK goes first.
    Client *answering = nullptr;
    QByteArray heldForAnswering;
};

} // namespace marlin
