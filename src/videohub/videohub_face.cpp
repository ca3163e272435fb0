#include "videohub/videohub_face.h"

#include "config/convert.h"
#include "core/server.h"
#include "core/settings_check.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace marlin {

namespace {

const QByteArray kAck = "ACK\n\n";
const QByteArray kNak = "NAK\n\n";

// A text of the table as one line of the protocol: no line break or other
// control character can end the line early.
QByteArray lineText(const QString &text)
{
    QString clean = text;
    for (QChar &c : clean) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    return clean.toUtf8();
}

QString peerText(const QHostAddress &address)
{
    bool v4 = false;
    const quint32 plain = address.toIPv4Address(&v4);
    return v4 ? QHostAddress(plain).toString() : address.toString();
}

QByteArray indexed(int index, QByteArrayView value)
{
    return QByteArray::number(index) + ' ' + value.toByteArray();
}

} // namespace

struct VideohubFace::Client {
    QTcpSocket *socket = nullptr;
    VideohubCutter cutter;
    QString address;
};

// The router as a face shows it: inputs and outputs 0.. for table sources
// and destinations 1.., up to the highest visible one of each side.
struct VideohubFace::Presented {
    bool present = false;
    QByteArray name;
    QList<QByteArray> inputLabels;
    QList<QByteArray> outputLabels;
    QList<int> routes;        // by output: the input shown, -1 when none
    QList<int> physical;      // by output: the router's own output number
    QList<QString> owners;    // by output: the protect's owner and holder
    QList<QString> holders;
    bool sameSize(const Presented &other) const
    {
        return present == other.present && inputLabels.size() == other.inputLabels.size()
               && outputLabels.size() == other.outputLabels.size();
    }
};

struct VideohubFace::Listener {
    int index = 0;
    VideohubFaceSettings settings;
    AllowedNetworks allowed;
    std::unique_ptr<QTcpServer> listener;
    QList<Client *> clients;
    Presented shown;
    // Update blocks for every client, written when the event loop turns.
    QByteArray pending;
    bool flushScheduled = false;
};

VideohubFace::VideohubFace(Server &server, QObject *parent) : Face(server, parent)
{
    connect(&server, &Server::crosspointChanged, this,
            [this](int router, int destination, int) { onCrosspoint(router, destination); });
    connect(&server, &Server::protectChanged, this, [this](int router, int output, const QString &) {
        onProtect(router, output);
    });
    connect(&server, &Server::filesReloaded, this, &VideohubFace::onFiles);
    connect(&server, &Server::linkChanged, this, [this](int router, bool) {
        for (const auto &face : faces) {
            if (face && face->settings.VhRouter == router)
                refresh(*face);
        }
    });
}

VideohubFace::~VideohubFace() { closeAll(); }

bool VideohubFace::wanted() const
{
    const Settings &settings = server.currentSettings();
    for (int k = 1; k <= kVideohubFaceCount; ++k) {
        if (settings.VideohubFaces[k].VhEnabled)
            return true;
    }
    return false;
}

bool VideohubFace::listen(bool report)
{
    const Settings &settings = server.currentSettings();
    bool all = true;
    for (int k = 1; k <= kVideohubFaceCount; ++k) {
        const VideohubFaceSettings &wantedFace = settings.VideohubFaces[k];
        if (faces[k] && faces[k]->settings == wantedFace && faces[k]->listener->isListening())
            continue;
        CloseFaceListener(faces, std::size_t(k), [this](Listener &face, Client *client) { dropClient(face, client); });
        if (!wantedFace.VhEnabled)
            continue;
        const QString host = trimSpaces(wantedFace.VhIPAddress);
        QString problem;
        if (!isRouterNumber(wantedFace.VhRouter))
            problem = QStringLiteral("router %1 is not a router number").arg(wantedFace.VhRouter);
        auto face = std::make_unique<Listener>();
        face->index = k;
        face->settings = wantedFace;
        face->allowed = ParseAllowedNetworks(wantedFace.VhAllowedNetworks);
        face->listener = std::make_unique<QTcpServer>();
        if (problem.isEmpty())
            problem = BindFaceListener(*face->listener, host, wantedFace.VhTCPPort, kClientLimit);
        if (!problem.isEmpty()) {
            all = false;
            if (report) {
                server.WriteErrorLog(QStringLiteral("The Videohub face %1 could not listen on %2:%3 (%4).")
                                         .arg(k)
                                         .arg(host)
                                         .arg(wantedFace.VhTCPPort)
                                         .arg(problem));
            }
            continue;
        }
        Listener *raw = face.get();
        connect(face->listener.get(), &QTcpServer::pendingConnectionAvailable, this, [this, raw] { accept(*raw); });
        face->shown = present(*face);
        faces[k] = std::move(face);
        server.tellTerminal(QStringLiteral("Videohub face %1 (router %2) listening on %3:%4")
                                .arg(k)
                                .arg(wantedFace.VhRouter)
                                .arg(host)
                                .arg(faces[k]->listener->serverPort()));
    }
    return all;
}

void VideohubFace::closeAll()
{
    for (std::size_t k = 1; k < faces.size(); ++k)
        CloseFaceListener(faces, k, [this](Listener &face, Client *client) { dropClient(face, client); });
}

bool VideohubFace::isListening(int k) const { return FaceListening(faces, k); }

quint16 VideohubFace::port(int k) const { return isListening(k) ? faces[std::size_t(k)]->listener->serverPort() : 0; }

int VideohubFace::clientCount(int k) const { return FaceClientCount(faces, k); }

QList<std::pair<int, int>> VideohubFace::clientCounts() const { return FaceClientCounts(faces); }

// ---- Connections ----------------------------------------------------------

void VideohubFace::accept(Listener &face)
{
    while (QTcpSocket *socket = face.listener->nextPendingConnection()) {
        if (!AdmitFaceClient(socket, face.allowed, face.clients.size(), kClientLimit))
            continue;
        const QHostAddress peer = socket->peerAddress();
        // The updates waiting are already in the new client's dump.
        flush(face);
        auto *client = new Client;
        client->socket = socket;
        client->address = peerText(peer);
        face.clients.append(client);
        Listener *raw = &face;
        connect(socket, &QTcpSocket::readyRead, this, [this, raw, client] { readClient(*raw, client); });
        connect(socket, &QTcpSocket::disconnected, this, [this, raw, client] { dropClient(*raw, client); });
        write(face, client, dump(face, *client, true));
    }
}

void VideohubFace::dropClient(Listener &face, Client *client)
{
    if (!face.clients.removeOne(client))
        return;
    client->socket->disconnect(this);
    client->socket->abort();
    client->socket->deleteLater();
    delete client;
}

void VideohubFace::write(Listener &face, Client *client, const QByteArray &bytes)
{
    client->socket->write(bytes);
    if (client->socket->bytesToWrite() > kQueueLimit)
        dropClient(face, client);
}

void VideohubFace::send(Listener &face, Client *client, const QByteArray &bytes)
{
    if (client == answering) {
        heldForAnswering += bytes;
        return;
    }
    // The updates waiting go first: a client sees every change in order.
    flush(face);
    if (face.clients.contains(client))
        write(face, client, bytes);
}

void VideohubFace::sendToAll(Listener &face, const QByteArray &bytes)
{
    // Updates pile up until the event loop turns and then go out in one
    // write per client: a burst of reports read at once is one write each.
    face.pending += bytes;
    if (face.flushScheduled)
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

void VideohubFace::flush(Listener &face)
{
    face.flushScheduled = false;
    if (face.pending.isEmpty())
        return;
    const QByteArray bytes = std::exchange(face.pending, {});
    const QList<Client *> clients = face.clients;
    for (Client *client : clients) {
        if (client == answering)
            heldForAnswering += bytes;
        else
            write(face, client, bytes);
    }
}

void VideohubFace::readClient(Listener &face, Client *client)
{
    client->cutter.append(client->socket->readAll());
    while (face.clients.contains(client)) {
        const std::optional<VideohubBlock> next = client->cutter.next();
        if (client->cutter.overflowed()) {
            dropClient(face, client);
            return;
        }
        if (!next)
            return;
        answer(face, client, *next);
    }
}

// ---- What the face shows ----------------------------------------------------

int VideohubFace::faceUser(const Listener &face) const
{
    if (face.settings.VhUser.isEmpty())
        return 0;
    const int user = userIndexByName(server.users(), face.settings.VhUser);
    return user == 0 ? -1 : user;
}

VideohubFace::Presented VideohubFace::present(const Listener &face) const
{
    Presented shown;
    const int r = face.settings.VhRouter;
    if (!isRouterNumber(r) || !server.servesRouter(r))
        return shown;
    const RouterTable &table = server.routerTable(r);
    const RouterState &state = server.routerState(r);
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
    shown.name = lineText(table.Name.isEmpty() ? QStringLiteral("Router %1").arg(r) : table.Name);
    for (int s = 1; s <= inputs; ++s)
        shown.inputLabels.append(lineText(table.SourceLabel[s]));
    for (int d = 1; d <= outputs; ++d) {
        shown.outputLabels.append(lineText(table.DestLabel[d]));
        const int source = ShownSource(table, state, d);
        shown.routes.append(source >= 1 && source <= inputs ? source - 1 : -1);
        const int output = PhysicalDestination(table, d);
        shown.physical.append(output);
        shown.owners.append(server.protectOwner(r, output));
        shown.holders.append(server.protectHolder(r, output));
    }
    return shown;
}

char VideohubFace::lockLetter(const Listener &face, const Client &client, int output) const
{
    if (face.shown.owners[output].isEmpty())
        return 'U';
    const int user = faceUser(face);
    return user > 0 && !face.shown.holders[output].isEmpty()
                   && server.ownsProtect(face.settings.VhRouter, face.shown.physical[output], user, client.address)
               ? 'O'
               : 'L';
}

QByteArray VideohubFace::lockLines(const Listener &face, const Client &client, const QList<int> &outputs) const
{
    QList<QByteArray> lines;
    for (const int o : outputs)
        lines.append(indexed(o, QByteArrayView(QByteArray(1, lockLetter(face, client, o)))));
    return writeVideohubBlock("VIDEO OUTPUT LOCKS", lines);
}

QByteArray VideohubFace::block(const Listener &face, const Client &client, QByteArrayView header) const
{
    const Presented &shown = face.shown;
    if (header == "PROTOCOL PREAMBLE")
        return writeVideohubBlock(header, {"Version: 2.8"});
    if (header == "VIDEOHUB DEVICE") {
        if (!shown.present)
            return writeVideohubBlock(header, {"Device present: false"});
        // Twelve hex digits: "4D524C", the face, the router.
        const QByteArray id = "4D524C" + QByteArray::number(face.index, 16).rightJustified(2, '0')
                              + QByteArray::number(face.settings.VhRouter, 16).toUpper().rightJustified(4, '0');
        return writeVideohubBlock(header, {"Device present: true", "Model name: Marlin Router",
                                           "Friendly name: " + shown.name, "Unique ID: " + id,
                                           "Video inputs: " + QByteArray::number(shown.inputLabels.size()),
                                           "Video processing units: 0",
                                           "Video outputs: " + QByteArray::number(shown.outputLabels.size()),
                                           "Video monitoring outputs: 0", "Serial ports: 0"});
    }
    if (header == "CONFIGURATION")
        return writeVideohubBlock(header, {"Take Mode: false"});
    if (!shown.present || isVideohubEmptyBlock(header))
        return writeVideohubBlock(header, {});
    QList<QByteArray> lines;
    if (header == "INPUT LABELS" || header == "OUTPUT LABELS") {
        const QList<QByteArray> &labels = header == "INPUT LABELS" ? shown.inputLabels : shown.outputLabels;
        for (qsizetype i = 0; i < labels.size(); ++i)
            lines.append(indexed(int(i), labels[i]));
    } else if (header == "VIDEO OUTPUT ROUTING") {
        for (qsizetype o = 0; o < shown.routes.size(); ++o) {
            if (shown.routes[o] >= 0)
                lines.append(indexed(int(o), QByteArray::number(shown.routes[o])));
        }
    } else if (header == "VIDEO OUTPUT LOCKS") {
        QList<int> all;
        for (qsizetype o = 0; o < shown.outputLabels.size(); ++o)
            all.append(int(o));
        return lockLines(face, client, all);
    }
    return writeVideohubBlock(header, lines);
}

QByteArray VideohubFace::dump(const Listener &face, const Client &client, bool preamble) const
{
    QByteArray out;
    if (preamble)
        out += block(face, client, "PROTOCOL PREAMBLE");
    out += block(face, client, "VIDEOHUB DEVICE");
    if (!face.shown.present)
        return out;
    for (const char *header : {"INPUT LABELS", "OUTPUT LABELS", "VIDEO OUTPUT ROUTING", "VIDEO OUTPUT LOCKS",
                               "CONFIGURATION"})
        out += block(face, client, header);
    return out + writeVideohubBlock("END PRELUDE", {});
}

// ---- Requests -----------------------------------------------------------------

void VideohubFace::answer(Listener &face, Client *client, const VideohubBlock &received)
{
    const VideohubRequest request = readVideohubRequest(received);
    // A change the request makes reaches every client at once; for this
    // one it waits until the reply is on its way.
    const auto carryOut = [&](auto &&apply) {
        flush(face);
        answering = client;
        heldForAnswering.clear();
        const QByteArray reply = apply();
        answering = nullptr;
        if (face.clients.contains(client))
            write(face, client, reply + std::exchange(heldForAnswering, {}));
    };
    switch (request.kind) {
    case VideohubRequest::Kind::Ping:
    case VideohubRequest::Kind::Ignored:
        send(face, client, kAck);
        return;
    case VideohubRequest::Kind::Dump:
        send(face, client, kAck + block(face, *client, request.header));
        return;
    case VideohubRequest::Kind::Route:
        carryOut([&] { return answerRoute(face, *client, request); });
        return;
    case VideohubRequest::Kind::Lock:
        carryOut([&] { return answerLock(face, *client, request); });
        return;
    case VideohubRequest::Kind::Refused:
        send(face, client, kNak);
        return;
    }
}

QByteArray VideohubFace::answerRoute(const Listener &face, const Client &client, const VideohubRequest &request)
{
    const Presented &shown = face.shown;
    const int r = face.settings.VhRouter;
    const RouterTable &table = server.routerTable(r);
    const int user = faceUser(face);
    // The current route of every output named, for a refusal.
    const auto current = [&] {
        QList<QByteArray> lines;
        for (const VideohubRequest::Line &line : request.lines) {
            if (line.output < shown.routes.size() && shown.routes[line.output] >= 0)
                lines.append(indexed(line.output, QByteArray::number(shown.routes[line.output])));
        }
        return lines.isEmpty() ? QByteArray() : writeVideohubBlock("VIDEO OUTPUT ROUTING", lines);
    };
    const auto refuse = [&] { return kNak + current(); };
    if (!shown.present || user < 0)
        return refuse();

    QList<TakeRequest> takes;
    for (const VideohubRequest::Line &line : request.lines) {
        const int source = line.input + 1;
        const int destination = line.output + 1;
        if (line.output >= shown.outputLabels.size() || line.input >= shown.inputLabels.size()
            || !table.SourceVisible[source] || !table.DestVisible[destination])
            return refuse();
        TakeRequest take;
        take.router = r;
        take.source = source;
        take.destination = destination;
        for (int level = 0; level < kTakeLevelCount; ++level)
            take.levels[std::size_t(level)] = level + 1 <= kLevelCount && table.SourceLevel[source][level + 1];
        take.comment = QStringLiteral("Videohub face %1, client %2").arg(face.index).arg(client.address);
        if (user > 0)
            take.user = user;
        take.origin = TakeOrigin::Videohub;
        take.holder = client.address;
        take.panelAddress = client.address;
        if (server.checkTake(take) != TakeRefusal::None)
            return refuse();
        takes.append(take);
    }
    bool refused = false;
    QList<QByteArray> unchanged;
    for (qsizetype i = 0; i < takes.size(); ++i) {
        const VideohubRequest::Line &line = request.lines[i];
        if (shown.routes[line.output] == line.input)
            unchanged.append(indexed(line.output, QByteArray::number(line.input)));
        refused = server.take(takes[i]).refusal != TakeRefusal::None || refused;
    }
    if (refused)
        return refuse();
    // A route asked for that is the route already brings no report from
    // the router: the one who asked hears it back.
    return unchanged.isEmpty() ? kAck : kAck + writeVideohubBlock("VIDEO OUTPUT ROUTING", unchanged);
}

QByteArray VideohubFace::answerLock(const Listener &face, const Client &client, const VideohubRequest &request)
{
    const Presented &shown = face.shown;
    const int r = face.settings.VhRouter;
    const RouterTable &table = server.routerTable(r);
    const int user = faceUser(face);
    const auto current = [&] {
        QList<int> outputs;
        for (const VideohubRequest::Line &line : request.lines) {
            if (line.output < shown.outputLabels.size())
                outputs.append(line.output);
        }
        return outputs.isEmpty() ? QByteArray() : lockLines(face, client, outputs);
    };
    const auto refuse = [&] { return kNak + current(); };
    if (!shown.present || user <= 0 || server.isStandby() || server.userPrivilege(user) < MasterOperator)
        return refuse();
    for (const VideohubRequest::Line &line : request.lines) {
        if (line.output >= shown.outputLabels.size() || !table.DestVisible[line.output + 1]
            || !isPointNumber(shown.physical[line.output]))
            return refuse();
        const bool locked = !shown.owners[line.output].isEmpty();
        const bool own = locked && lockLetter(face, client, line.output) == 'O';
        if (line.letter == 'F' && server.userPrivilege(user) < Administrator)
            return refuse();
        if ((line.letter == 'O' || line.letter == 'U') && locked && !own)
            return refuse();
    }
    bool refused = false;
    QList<int> unchanged;
    for (const VideohubRequest::Line &line : request.lines) {
        const bool locked = !face.shown.owners[line.output].isEmpty();
        const int destination = line.output + 1;
        if ((line.letter == 'O') == locked) {
            unchanged.append(line.output);
            continue;
        }
        const Server::ProtectOutcome outcome = line.letter == 'O'
                                                   ? server.protect(r, destination, user, client.address)
                                                   : server.releaseProtect(r, destination, user, client.address);
        refused = outcome.result != Server::ProtectResult::Done || refused;
    }
    if (refused)
        return refuse();
    return unchanged.isEmpty() ? kAck : kAck + lockLines(face, client, unchanged);
}

// ---- Changes --------------------------------------------------------------------

void VideohubFace::onCrosspoint(int router, int output)
{
    for (const auto &face : faces) {
        if (!face || face->settings.VhRouter != router || !face->shown.present)
            continue;
        const RouterTable &table = server.routerTable(router);
        const RouterState &state = server.routerState(router);
        QList<QByteArray> lines;
        Presented &shown = face->shown;
        for (qsizetype o = 0; o < shown.physical.size(); ++o) {
            if (shown.physical[o] != output)
                continue;
            const int source = ShownSource(table, state, int(o) + 1);
            const int input = source >= 1 && source <= shown.inputLabels.size() ? source - 1 : -1;
            if (input == shown.routes[o])
                continue;
            shown.routes[o] = input;
            if (input >= 0)
                lines.append(indexed(int(o), QByteArray::number(input)));
        }
        if (!lines.isEmpty())
            sendToAll(*face, writeVideohubBlock("VIDEO OUTPUT ROUTING", lines));
    }
}

void VideohubFace::onProtect(int router, int output)
{
    for (const auto &face : faces) {
        if (!face || face->settings.VhRouter != router || !face->shown.present)
            continue;
        Presented &shown = face->shown;
        QList<int> changed;
        for (qsizetype o = 0; o < shown.physical.size(); ++o) {
            if (shown.physical[o] != output)
                continue;
            shown.owners[o] = server.protectOwner(router, output);
            shown.holders[o] = server.protectHolder(router, output);
            changed.append(int(o));
        }
        if (changed.isEmpty())
            continue;
        const QList<Client *> clients = face->clients;
        for (Client *client : clients)
            send(*face, client, lockLines(*face, *client, changed));
    }
}

void VideohubFace::onFiles(const QString &what)
{
    if (what == QLatin1String("settings") && !server.isStandby())
        listen(true);
    for (const auto &face : faces) {
        if (face)
            refresh(*face);
    }
}

void VideohubFace::refresh(Listener &face)
{
    Presented next = present(face);
    Presented old = std::move(face.shown);
    face.shown = std::move(next);
    const Presented &now = face.shown;
    const QList<Client *> clients = face.clients;
    if (!now.sameSize(old) || now.name != old.name) {
        // A new size: the clients rebuild from a new dump.
        for (Client *client : clients)
            send(face, client, dump(face, *client, false));
        return;
    }
    if (!now.present)
        return;
    QByteArray changes;
    for (const bool inputs : {true, false}) {
        const QList<QByteArray> &labels = inputs ? now.inputLabels : now.outputLabels;
        const QList<QByteArray> &before = inputs ? old.inputLabels : old.outputLabels;
        QList<QByteArray> lines;
        for (qsizetype i = 0; i < labels.size(); ++i) {
            if (labels[i] != before[i])
                lines.append(indexed(int(i), labels[i]));
        }
        if (!lines.isEmpty())
            changes += writeVideohubBlock(inputs ? "INPUT LABELS" : "OUTPUT LABELS", lines);
    }
    QList<QByteArray> routes;
    QList<int> locks;
    for (qsizetype o = 0; o < now.routes.size(); ++o) {
        if (now.routes[o] != old.routes[o] && now.routes[o] >= 0)
            routes.append(indexed(int(o), QByteArray::number(now.routes[o])));
        if (now.owners[o] != old.owners[o] || now.holders[o] != old.holders[o] || now.physical[o] != old.physical[o])
            locks.append(int(o));
    }
    if (!routes.isEmpty())
        changes += writeVideohubBlock("VIDEO OUTPUT ROUTING", routes);
    for (Client *client : clients) {
        const QByteArray lockBlock = locks.isEmpty() ? QByteArray() : lockLines(face, *client, locks);
        if (!changes.isEmpty() || !lockBlock.isEmpty())
            send(face, client, changes + lockBlock);
    }
}

} // namespace marlin
