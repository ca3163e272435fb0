#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <utility>

class QTcpServer;
class QTcpSocket;

namespace marlin {

class Server;
struct AllowedNetworks;

// A face: a protocol through which people, panels or other systems reach the
// server (the web panel and its API, and any face to come). A face turns its
// protocol's requests into the front door's operations (Server::take,
// setHold, apply, the views) and follows the server's change signals; it
// keeps no rule of its own.
//
// A face is made over a server and registers itself with it. The server
// opens it when it starts active and at a promotion, and closes it at a
// demotion: a standby serves no face. At a promotion the old active may
// still hold the address a moment, so a listener that cannot bind is tried
// again every second for Server::kBindRetries seconds and reported only
// then; at the start it is reported at once.
class Face : public QObject {
    Q_OBJECT

public:
    explicit Face(Server &server, QObject *parent = nullptr);
    ~Face() override;

    // Binds the listener (once the server is active): true when it listens
    // afterwards. A face that is not configured to listen returns false and
    // reports nothing.
    bool open() { return listen(true); }
    // At a promotion: tries again every second until it listens or the
    // retries run out, reporting only the last failure.
    void openAfterPromotion();
    // Closes the listener and every connection.
    void close();

    // For the metrics: the face's kind ("videohub"), empty for a face that
    // does not count its clients there, and its clients now, by the index
    // of each of its listeners.
    virtual QString faceName() const { return {}; }
    virtual QList<std::pair<int, int>> clientCounts() const { return {}; }

protected:
    // The face's own listening: binds as its settings say. report says
    // whether a failure is logged now. True when it listens afterwards (or
    // listened already).
    virtual bool listen(bool report) = 0;
    // Closes the listener and every connection; nothing when closed.
    virtual void closeAll() = 0;
    // Whether the settings ask this face to listen at all.
    virtual bool wanted() const = 0;

    Server &server;

private:
    QTimer bindRetry;
    int bindRetriesLeft = 0;
};

// ---- What the protocol faces on TCP share ---------------------------------
// Such a face keeps one listener per index k (1..N) in an array of
// std::unique_ptr<Listener> indexed by k, each Listener holding a
// std::unique_ptr<QTcpServer> listener and a list of clients.

// Binds a face's listener to host:port, holding at most clientLimit pending
// connections: empty when it listens, else why not ("not an IP address",
// "port outside 0..65535", or the system's reason).
QString BindFaceListener(QTcpServer &listener, const QString &host, int port, int clientLimit);

// Whether a new connection may stay: it comes from an allowed network and
// the face has room (fewer than clientLimit clients). One that may not is
// closed at once.
bool AdmitFaceClient(QTcpSocket *socket, const AllowedNetworks &allowed, qsizetype clients, int clientLimit);

template <typename Listeners>
bool FaceListening(const Listeners &faces, int k)
{
    return k >= 1 && std::size_t(k) < faces.size() && faces[std::size_t(k)]
           && faces[std::size_t(k)]->listener->isListening();
}

template <typename Listeners>
int FaceClientCount(const Listeners &faces, int k)
{
    return k >= 1 && std::size_t(k) < faces.size() && faces[std::size_t(k)]
               ? int(faces[std::size_t(k)]->clients.size())
               : 0;
}

// The clients of every face that has a listener, by index, for the metrics.
template <typename Listeners>
QList<std::pair<int, int>> FaceClientCounts(const Listeners &faces)
{
    QList<std::pair<int, int>> counts;
    for (std::size_t k = 1; k < faces.size(); ++k) {
        if (faces[k])
            counts.append({int(k), int(faces[k]->clients.size())});
    }
    return counts;
}

// Drops every client of face k (drop(listener, client) for each) and its
// listener.
template <typename Listeners, typename Drop>
void CloseFaceListener(Listeners &faces, std::size_t k, Drop drop)
{
    if (!faces[k])
        return;
    const auto clients = faces[k]->clients;
    for (auto *client : clients)
        drop(*faces[k], client);
    faces[k].reset();
}

} // namespace marlin
