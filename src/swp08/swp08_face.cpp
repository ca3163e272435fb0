#include "swp08/swp08_face.h"

#include "config/convert.h"
#include "core/server.h"
#include "core/settings_check.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace marlin {

namespace {

QString peerText(const QHostAddress &address)
{
    bool v4 = false;
    const quint32 plain = address.toIPv4Address(&v4);
    return v4 ? QHostAddress(plain).toString() : address.toString();
}

QList<QByteArray> framed(const QList<QByteArray> &messages)
{
    QList<QByteArray> frames;
    frames.reserve(messages.size());
    for (const QByteArray &data : messages) {
        if (!data.isEmpty())
            frames.append(EncodeSwp08Frame(data));
    }
    return frames;
}

QByteArray joined(const QList<QByteArray> &frames)
{
    QByteArray bytes;
    for (const QByteArray &frame : frames)
        bytes += frame;
    return bytes;
}

// "<address> SW-P-08 device <n>": the holder of a protect an SW-P-08 client
// took, as PROTECTS.INI and the switch log keep it.
const QLatin1String kHolderMark(" SW-P-08");

} // namespace

struct Swp08Face::Client {
    QTcpSocket *socket = nullptr;
    QTimer *ackTimer = nullptr;
    Swp08Link link;
    QString address;
    // The device number the client last named in a protect message, -1
    // before it named one.
    int device = -1;
};

struct Swp08Face::Listener {
    int index = 0;
    Swp08FaceSettings settings;
    AllowedNetworks allowed;
    std::unique_ptr<QTcpServer> listener;
    QList<Client *> clients;
    Swp08Matrices shown;
    // By matrix, by destination: the router's own output it shows.
    std::array<QList<int>, kSwp08FaceMatrices> physical;
    // Frames for every client, written when the event loop turns.
    QByteArray pendingBytes;
    QList<QByteArray> pendingFrames;
    bool flushScheduled = false;

    int router(int m) const { return settings.SwMatrixRouter[std::size_t(m)]; }
};

Swp08Face::Swp08Face(Server &server, QObject *parent) : Face(server, parent)
{
    connect(&server, &Server::crosspointChanged, this,
            [this](int router, int destination, int) { onCrosspoint(router, destination); });
    connect(&server, &Server::protectChanged, this,
            [this](int router, int output, const QString &) { onProtect(router, output); });
    connect(&server, &Server::filesReloaded, this, &Swp08Face::onFiles);
    connect(&server, &Server::linkChanged, this, [this](int router, bool) {
        for (const auto &face : faces) {
            if (!face)
                continue;
            for (int m = 0; m < kSwp08FaceMatrices; ++m) {
                if (face->router(m) == router) {
                    refresh(*face);
                    break;
                }
            }
        }
    });
}

Swp08Face::~Swp08Face() { closeAll(); }

bool Swp08Face::wanted() const
{
    const Settings &settings = server.currentSettings();
    for (int k = 1; k <= kSwp08FaceCount; ++k) {
        if (settings.Swp08Faces[k].SwEnabled)
            return true;
    }
    return false;
}

bool Swp08Face::listen(bool report)
{
    const Settings &settings = server.currentSettings();
    bool all = true;
    for (int k = 1; k <= kSwp08FaceCount; ++k) {
        const Swp08FaceSettings &wantedFace = settings.Swp08Faces[k];
        if (faces[k] && faces[k]->settings == wantedFace && faces[k]->listener->isListening())
            continue;
        CloseFaceListener(faces, std::size_t(k), [this](Listener &face, Client *client) { dropClient(face, client); });
        if (!wantedFace.SwEnabled)
            continue;
        const QString host = trimSpaces(wantedFace.SwIPAddress);
        QString problem;
        auto face = std::make_unique<Listener>();
        face->index = k;
        face->settings = wantedFace;
        face->allowed = ParseAllowedNetworks(wantedFace.SwAllowedNetworks);
        face->listener = std::make_unique<QTcpServer>();
        if (problem.isEmpty())
            problem = BindFaceListener(*face->listener, host, wantedFace.SwTCPPort, kClientLimit);
        if (!problem.isEmpty()) {
            all = false;
            if (report) {
                server.WriteErrorLog(QStringLiteral("The SW-P-08 face %1 could not listen on %2:%3 (%4).")
                                         .arg(k)
                                         .arg(host)
                                         .arg(wantedFace.SwTCPPort)
                                         .arg(problem));
            }
            continue;
        }
        Listener *raw = face.get();
        connect(face->listener.get(), &QTcpServer::pendingConnectionAvailable, this, [this, raw] { accept(*raw); });
        faces[k] = std::move(face);
        refresh(*faces[k]);
        QStringList matrices;
        for (int m = 0; m < kSwp08FaceMatrices; ++m) {
            if (wantedFace.SwMatrixRouter[std::size_t(m)] != 0)
                matrices.append(QStringLiteral("matrix %1 router %2").arg(m).arg(wantedFace.SwMatrixRouter[std::size_t(m)]));
        }
        server.tellTerminal(QStringLiteral("SW-P-08 face %1 (%2) listening on %3:%4")
                                .arg(k)
                                .arg(matrices.isEmpty() ? QStringLiteral("no matrix") : matrices.join(QStringLiteral(", ")))
                                .arg(host)
                                .arg(faces[k]->listener->serverPort()));
    }
    return all;
}

void Swp08Face::closeAll()
{
    for (std::size_t k = 1; k < faces.size(); ++k)
        CloseFaceListener(faces, k, [this](Listener &face, Client *client) { dropClient(face, client); });
}

bool Swp08Face::isListening(int k) const { return FaceListening(faces, k); }

quint16 Swp08Face::port(int k) const { return isListening(k) ? faces[std::size_t(k)]->listener->serverPort() : 0; }

int Swp08Face::clientCount(int k) const { return FaceClientCount(faces, k); }

QList<std::pair<int, int>> Swp08Face::clientCounts() const { return FaceClientCounts(faces); }

// ---- Connections ----------------------------------------------------------

void Swp08Face::accept(Listener &face)
{
    while (QTcpSocket *socket = face.listener->nextPendingConnection()) {
        if (!AdmitFaceClient(socket, face.allowed, face.clients.size(), kClientLimit))
            continue;
        const QHostAddress peer = socket->peerAddress();
        // The updates waiting were decided before this client came.
        flush(face);
        auto *client = new Client;
        client->socket = socket;
        client->address = peerText(peer);
        client->ackTimer = new QTimer(socket);
        client->ackTimer->setSingleShot(true);
        client->ackTimer->setInterval(kAckTimeoutMs);
        face.clients.append(client);
        Listener *raw = &face;
        connect(socket, &QTcpSocket::readyRead, this, [this, raw, client] { readClient(*raw, client); });
        connect(socket, &QTcpSocket::disconnected, this, [this, raw, client] { dropClient(*raw, client); });
        connect(client->ackTimer, &QTimer::timeout, this, [this, raw, client] { ackTimeout(*raw, client); });
    }
}

void Swp08Face::dropClient(Listener &face, Client *client)
{
    if (!face.clients.removeOne(client))
        return;
    client->ackTimer->stop();
    client->ackTimer->disconnect(this);
    client->socket->disconnect(this);
    client->socket->abort();
    client->socket->deleteLater();
    delete client;
}

void Swp08Face::write(Listener &face, Client *client, const QByteArray &bytes, const QList<QByteArray> &frames)
{
    if (bytes.isEmpty())
        return;
    client->socket->write(bytes);
    client->link.sent(frames);
    if (!client->ackTimer->isActive())
        client->ackTimer->start();
    if (client->socket->bytesToWrite() > kQueueLimit)
        dropClient(face, client);
}

void Swp08Face::send(Listener &face, Client *client, const QList<QByteArray> &messages)
{
    // The updates waiting go first: a client sees every change in order.
    flush(face);
    if (!face.clients.contains(client))
        return;
    const QList<QByteArray> frames = framed(messages);
    write(face, client, joined(frames), frames);
}

void Swp08Face::sendToAll(Listener &face, const QList<QByteArray> &messages)
{
    // Frames pile up until the event loop turns and then go out in one
    // write per client: a burst of reports read at once is one write each.
    for (const QByteArray &frame : framed(messages)) {
        face.pendingBytes += frame;
        face.pendingFrames.append(frame);
    }
    if (face.flushScheduled || face.pendingFrames.isEmpty())
        return;
    face.flushScheduled = true;
    const Listener *scheduled = &face;
    QMetaObject::invokeMethod(
        this,
        [this, k = face.index, scheduled] {
            if (faces[k].get() == scheduled && faces[k]->flushScheduled)
                flush(*faces[k]);
        },
        Qt::QueuedConnection);
}

void Swp08Face::flush(Listener &face)
{
    face.flushScheduled = false;
    if (face.pendingFrames.isEmpty())
        return;
    const QByteArray bytes = std::exchange(face.pendingBytes, {});
    const QList<QByteArray> frames = std::exchange(face.pendingFrames, {});
    const QList<Client *> clients = face.clients;
    for (Client *client : clients)
        write(face, client, bytes, frames);
}

void Swp08Face::ackTimeout(Listener &face, Client *client)
{
    if (!face.clients.contains(client))
        return;
    const QByteArray again = client->link.resendOldest();
    if (!again.isEmpty())
        client->socket->write(again);
    if (client->link.awaiting() > 0)
        client->ackTimer->start();
}

void Swp08Face::readClient(Listener &face, Client *client)
{
    const Swp08Link::Input in = client->link.receive(client->socket->readAll());
    // The acknowledgements go before anything is carried out.
    if (!in.reply.isEmpty())
        client->socket->write(in.reply);
    if (in.overLimit) {
        dropClient(face, client);
        return;
    }
    // A second from the last answer for the oldest frame still waiting.
    if (client->link.awaiting() == 0)
        client->ackTimer->stop();
    else if (in.answered || !client->ackTimer->isActive())
        client->ackTimer->start();
    for (const QByteArray &data : in.messages) {
        if (!face.clients.contains(client))
            return;
        answer(face, client, data);
    }
}

// ---- What the face shows ----------------------------------------------------

int Swp08Face::faceUser(const Listener &face) const
{
    if (face.settings.SwUser.isEmpty())
        return 0;
    const int user = userIndexByName(server.users(), face.settings.SwUser);
    return user == 0 ? -1 : user;
}

QString Swp08Face::holderOf(const Client &client, int device)
{
    return device < 0 ? client.address + kHolderMark
                      : client.address + kHolderMark + QStringLiteral(" device %1").arg(device);
}

Swp08ProtectMark Swp08Face::protectMark(int router, int output) const
{
    if (server.protectOwner(router, output).isEmpty())
        return {};
    static const QRegularExpression held(QStringLiteral("^.* SW-P-08 device (\\d{1,5})$"));
    const QRegularExpressionMatch match = held.match(server.protectHolder(router, output));
    const int device = match.hasMatch() ? match.captured(1).toInt() : -1;
    if (device >= 0 && device <= kSwp08StandardNumberLimit)
        return {1, device};
    return {2, 0};
}

Swp08Matrix Swp08Face::present(int router) const
{
    Swp08Matrix shown;
    if (!isRouterNumber(router) || !server.servesRouter(router))
        return shown;
    const RouterTable &table = server.routerTable(router);
    const RouterState &state = server.routerState(router);
    int inputs = 0;
    int outputs = 0;
    for (int n = 1; n <= kPointCount; ++n) {
        if (table.SourceVisible[n])
            inputs = n;
        if (table.DestVisible[n])
            outputs = n;
    }
    if (inputs == 0 || outputs == 0)
        return shown;
    shown.present = true;
    for (int s = 1; s <= inputs; ++s) {
        shown.sourceVisible.append(table.SourceVisible[s]);
        shown.sourceNames.append(Swp08NameText(table.SourceLabel[s]));
        quint8 levels = 0;
        for (int level = 0; level < kSwp08FaceLevels; ++level) {
            if (table.SourceLevel[s][level + 1])
                levels |= quint8(1u << level);
        }
        shown.sourceLevels.append(levels);
        if (table.SourceVisible[s])
            shown.levels |= levels;
    }
    for (int d = 1; d <= outputs; ++d) {
        shown.destinationVisible.append(table.DestVisible[d]);
        shown.destinationNames.append(Swp08NameText(table.DestLabel[d]));
        const int source = ShownSource(table, state, d);
        shown.routes.append(source >= 1 && source <= inputs ? source - 1 : -1);
        shown.protects.append(protectMark(router, PhysicalDestination(table, d)));
    }
    return shown;
}

// ---- Requests -----------------------------------------------------------------

void Swp08Face::answer(Listener &face, Client *client, const QByteArray &data)
{
    const Swp08Answer answer = AnswerSwp08(face.shown, data);
    if (!answer.replies.isEmpty())
        send(face, client, answer.replies);
    if (answer.connect)
        carryOutConnect(face, client, *answer.connect);
    if (answer.protect)
        carryOutProtect(face, client, *answer.protect);
}

void Swp08Face::carryOutConnect(Listener &face, Client *client, const Swp08Crosspoint &x)
{
    const Swp08Matrix &matrix = face.shown[std::size_t(x.matrix)];
    const int user = faceUser(face);
    TakeRequest take;
    take.router = face.router(x.matrix);
    take.source = x.source + 1;
    take.destination = x.destination + 1;
    take.levels[std::size_t(x.level)] = true;
    take.comment = QStringLiteral("SW-P-08 face %1, client %2").arg(face.index).arg(client->address);
    if (user > 0)
        take.user = user;
    take.origin = TakeOrigin::Swp08;
    take.holder = holderOf(*client, client->device);
    take.panelAddress = client->address;
    const bool already = matrix.routes[x.destination] == x.source;
    if (user < 0 || server.take(take).refusal != TakeRefusal::None) {
        // Nothing is switched: the asker hears the crosspoint as it stands.
        send(face, client, {Swp08TallyOf(matrix, x.matrix, x.level, x.destination, x.extended)});
        return;
    }
    // A route asked for that is the route already brings no report from the
    // router: every client hears it at once.
    if (already)
        sendToAll(face, Swp08ConnectedOf(matrix, x.matrix, x.destination));
}

void Swp08Face::carryOutProtect(Listener &face, Client *client, const Swp08Protect &p)
{
    client->device = p.device;
    const Swp08Matrix &matrix = face.shown[std::size_t(p.matrix)];
    const Swp08ProtectMark before = matrix.protects[p.destination];
    const int user = faceUser(face);
    const bool connecting = p.kind == Swp08Protect::Connect;
    if (user > 0) {
        const int router = face.router(p.matrix);
        const QString holder = holderOf(*client, p.device);
        answeringLevel = p.level;
        answeringDevice = p.device;
        if (connecting)
            server.protect(router, p.destination + 1, user, holder);
        else
            server.releaseProtect(router, p.destination + 1, user, holder);
        answeringLevel = 0;
        answeringDevice = 0;
    }
    // A change was told to every client as it happened; a request that
    // changed nothing is answered to every client with the state as it is.
    if (face.shown[std::size_t(p.matrix)].present && face.shown[std::size_t(p.matrix)].protects[p.destination] == before)
        sendToAll(face, {Swp08ProtectOf(matrix, connecting ? Swp08Protect::Connected : Swp08Protect::Disconnected,
                                        p.matrix, p.level, p.destination, false, p.device)});
}

// ---- Changes --------------------------------------------------------------------

void Swp08Face::onCrosspoint(int router, int output)
{
    for (const auto &face : faces) {
        if (!face)
            continue;
        for (int m = 0; m < kSwp08FaceMatrices; ++m) {
            Swp08Matrix &matrix = face->shown[std::size_t(m)];
            if (face->router(m) != router || !matrix.present)
                continue;
            const RouterTable &table = server.routerTable(router);
            const RouterState &state = server.routerState(router);
            const QList<int> &physical = face->physical[std::size_t(m)];
            QList<QByteArray> messages;
            for (int d = 0; d < physical.size(); ++d) {
                if (physical[d] != output)
                    continue;
                const int source = ShownSource(table, state, d + 1);
                const int shown = source >= 1 && source <= matrix.sourceCount() ? source - 1 : -1;
                if (shown == matrix.routes[d])
                    continue;
                matrix.routes[d] = shown;
                if (matrix.destinationVisible[d])
                    messages += Swp08ConnectedOf(matrix, m, d);
            }
            if (!messages.isEmpty())
                sendToAll(*face, messages);
        }
    }
}

void Swp08Face::onProtect(int router, int output)
{
    for (const auto &face : faces) {
        if (!face)
            continue;
        for (int m = 0; m < kSwp08FaceMatrices; ++m) {
            Swp08Matrix &matrix = face->shown[std::size_t(m)];
            if (face->router(m) != router || !matrix.present)
                continue;
            const QList<int> &physical = face->physical[std::size_t(m)];
            QList<QByteArray> messages;
            const Swp08ProtectMark mark = protectMark(router, output);
            for (int d = 0; d < physical.size(); ++d) {
                if (physical[d] != output || matrix.protects[d] == mark)
                    continue;
                matrix.protects[d] = mark;
                if (matrix.destinationVisible[d])
                    messages.append(Swp08ProtectOf(matrix,
                                               mark.state == 0 ? Swp08Protect::Disconnected : Swp08Protect::Connected,
                                               m, answeringLevel, d, false, answeringDevice));
            }
            if (!messages.isEmpty())
                sendToAll(*face, messages);
        }
    }
}

void Swp08Face::onFiles(const QString &what)
{
    if (what == QLatin1String("settings") && !server.isStandby())
        listen(true);
    for (const auto &face : faces) {
        if (face)
            refresh(*face);
    }
}

void Swp08Face::refresh(Listener &face)
{
    for (int m = 0; m < kSwp08FaceMatrices; ++m) {
        const int router = face.router(m);
        Swp08Matrix next = present(router);
        QList<int> physical;
        if (next.present) {
            const RouterTable &table = server.routerTable(router);
            for (int d = 1; d <= next.destinationCount(); ++d)
                physical.append(PhysicalDestination(table, d));
        }
        const Swp08Matrix &old = face.shown[std::size_t(m)];
        QList<QByteArray> messages;
        // Of a matrix that keeps its size, what changed goes to every
        // client; a matrix that changed its size is asked for again.
        if (next.present && old.present && next.destinationCount() == old.destinationCount()
            && next.sourceCount() == old.sourceCount()) {
            for (int d = 0; d < next.destinationCount(); ++d) {
                if (!next.destinationVisible[d])
                    continue;
                if (next.routes[d] != old.routes[d])
                    messages += Swp08ConnectedOf(next, m, d);
                if (next.protects[d] != old.protects[d])
                    messages.append(Swp08ProtectOf(next,
                                                   next.protects[d].state == 0 ? Swp08Protect::Disconnected
                                                                               : Swp08Protect::Connected,
                                                   m, 0, d, false));
            }
        }
        face.shown[std::size_t(m)] = std::move(next);
        face.physical[std::size_t(m)] = std::move(physical);
        if (!messages.isEmpty())
            sendToAll(face, messages);
    }
}

} // namespace marlin
