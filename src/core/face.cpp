#include "face.h"

#include "config/settings.h"
#include "core/server.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace marlin {

Face::Face(Server &server, QObject *parent) : QObject(parent), server(server)
{
    bindRetry.setInterval(1000);
    connect(&bindRetry, &QTimer::timeout, this, [this] {
        --bindRetriesLeft;
        if (listen(bindRetriesLeft <= 0) || bindRetriesLeft <= 0)
            bindRetry.stop();
    });
    server.addFace(this);
}

Face::~Face() { server.removeFace(this); }

void Face::openAfterPromotion()
{
    bindRetriesLeft = Server::kBindRetries;
    if (!listen(false) && wanted())
        bindRetry.start();
}

void Face::close()
{
    bindRetry.stop();
    closeAll();
}

QString BindFaceListener(QTcpServer &listener, const QString &host, int port, int clientLimit)
{
    const QHostAddress address(host);
    if (address.isNull())
        return QStringLiteral("not an IP address");
    if (port < 0 || port > 65535)
        return QStringLiteral("port outside 0..65535");
    listener.setMaxPendingConnections(clientLimit);
    if (!listener.listen(address, quint16(port)))
        return listener.errorString();
    return {};
}

bool AdmitFaceClient(QTcpSocket *socket, const AllowedNetworks &allowed, qsizetype clients, int clientLimit)
{
    if (allowed.allows(socket->peerAddress()) && clients < clientLimit)
        return true;
    socket->abort();
    socket->deleteLater();
    return false;
}

} // namespace marlin
