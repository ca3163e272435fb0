#include "simulated_router.h"
#include "test_server.h"
#include "videohub/videohub_face.h"
#include "videohub/videohub_request.h"
#include "web/web_server.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

using namespace marlin;
using namespace testsupport;

namespace {

constexpr int kWait = 5000;

UserTable testUsers()
{
    UserTable users{};
    users[1] = {QStringLiteral("chief"), QStringLiteral("pw3"), Administrator};
    users[2] = {QStringLiteral("master"), QStringLiteral("pw2"), MasterOperator};
    users[3] = {QStringLiteral("viewer"), QStringLiteral("pw1"), Operator};
    return users;
}

QByteArray faceIni(int k, const QByteArray &user, int router = 1, const QByteArray &networks = {})
{
    return "[Videohub_Face_" + QByteArray::number(k) + "]\r\nEnabled=1\r\nIP_Address=127.0.0.1\r\nTCP_Port=0\r\nRouter="
           + QByteArray::number(router) + "\r\nUser=" + user + "\r\nAllowed_Networks=" + networks + "\r\n";
}

// A 4 x 4 table: sources "Cam 1..4", destinations "Mon 1", "Mon 2",
// "Rec 1", "Rec 2"; the rest hidden. Source 3 switches levels 1 and 3 only.
void smallTable(RouterTable &table)
{
    table.Name = QStringLiteral("Studio A");
    const char *outputs[] = {"Mon 1", "Mon 2", "Rec 1", "Rec 2"};
    for (int n = 1; n <= kPointCount; ++n) {
        table.SourceVisible[n] = n <= 4;
        table.DestVisible[n] = n <= 4;
    }
    for (int n = 1; n <= 4; ++n) {
        table.SourceLabel[n] = QStringLiteral("Cam %1").arg(n);
        table.DestLabel[n] = QLatin1String(outputs[n - 1]);
    }
    for (int level = 1; level <= kLevelCount; ++level)
        table.SourceLevel[3][level] = level == 1 || level == 3;
}

// A Leitch router on TCP reporting destinations 1..4 on sources 1, 2, 3 and
// 9 (which no visible source carries), the server serving it as router 1,
// and the faces of extraIni.
struct Rig {
    explicit Rig(const QByteArray &faces = faceIni(1, "master"))
    {
        RouterConfig config;
        config.language = RouterLanguage::Leitch;
        config.transport = TransportKind::Tcp;
        config.size = 4;
        config.initialSources = {{2, 2}, {3, 3}, {4, 9}};
        router = std::make_unique<SimulatedRouter>(config);
        QObject::connect(router.get(), &SimulatedRouter::event, [this](const QString &line) { wire.append(line); });
        if (!router->start())
            return;
        const QByteArray netPort = "[Net_Port_1]\r\nHardware_Enabled=1\r\nNetwork_IP_Address=127.0.0.1\r\nNetwork_Port="
                                   + QByteArray::number(router->localPort()) + "\r\nProtocol=1\r\nRetry_MS=100\r\n";
        writeFile(dir.filePath(QStringLiteral("WREN.INI")), loopbackCardSettings() + netPort + faces);
        SaveUsers(dir.filePath(QStringLiteral("USER.INI")), testUsers());
        server = std::make_unique<TestServer>(dir.path());
        server->Start();
        smallTable(server->asLoaded(1));
        ready = QTest::qWaitFor([this] { return server->routerState(1).CurrentSource[4] == 9; }, 10000);
        face = std::make_unique<VideohubFace>(*server);
        ready = face->open() && ready;
    }
    quint16 port(int k = 1) const { return face->port(k); }

    QTemporaryDir dir;
    QStringList wire;
    std::unique_ptr<SimulatedRouter> router;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<VideohubFace> face;
    bool ready = false;
};

// A Videohub client on a plain socket: everything the face sends piles up
// in received.
class Client {
public:
    explicit Client(quint16 port, const QHostAddress &from = {})
    {
        if (!from.isNull())
            socket.bind(from);
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    void send(const QByteArray &bytes) { socket.write(bytes); }
    bool closed() const { return socket.state() == QAbstractSocket::UnconnectedState; }

    QTcpSocket socket;
    QByteArray received;
};

const QByteArray kDump = "PROTOCOL PREAMBLE:\nVersion: 2.8\n\n"
                         "VIDEOHUB DEVICE:\nDevice present: true\nModel name: Marlin Router\nFriendly name: Studio A\n"
                         "Unique ID: 4D524C010001\nVideo inputs: 4\nVideo processing units: 0\nVideo outputs: 4\n"
                         "Video monitoring outputs: 0\nSerial ports: 0\n\n"
                         "INPUT LABELS:\n0 Cam 1\n1 Cam 2\n2 Cam 3\n3 Cam 4\n\n"
                         "OUTPUT LABELS:\n0 Mon 1\n1 Mon 2\n2 Rec 1\n3 Rec 2\n\n"
                         "VIDEO OUTPUT ROUTING:\n0 0\n1 1\n2 2\n\n"
                         "VIDEO OUTPUT LOCKS:\n0 U\n1 U\n2 U\n3 U\n\n"
                         "CONFIGURATION:\nTake Mode: false\n\n"
                         "END PRELUDE:\n\n";

} // namespace

// The next bytes a client gets are exactly these (and are taken off).
#define EXPECT_NEXT(client, bytes)                                                                                     \
    do {                                                                                                               \
        const QByteArray expected_ = (bytes);                                                                          \
        QTRY_VERIFY_WITH_TIMEOUT((client).received.size() >= expected_.size(), kWait);                                \
        QCOMPARE((client).received.left(expected_.size()), expected_);                                                 \
        (client).received.remove(0, expected_.size());                                                                 \
    } while (false)

// Waits for the dump and takes it off.
#define SKIP_DUMP(client)                                                                                              \
    do {                                                                                                               \
        QTRY_VERIFY_WITH_TIMEOUT((client).received.contains("END PRELUDE:\n\n"), kWait);                              \
        (client).received.remove(0, (client).received.indexOf("END PRELUDE:\n\n") + 14);                               \
    } while (false)

class TestVideohub : public QObject {
    Q_OBJECT

private slots:
    void dumpOnConnect();
    void routerNotServed();
    void takeReachesTheRouterAndEveryClient();
    void refusalsAnswerNakWithTheRoute_data();
    void refusalsAnswerNakWithTheRoute();
    void decisionTable_data();
    void decisionTable();
    void blocksSplitAndBatched();
    void endlessBlockDropsTheClient();
    void clientLimitAndAllowedNetworks();
    void locksAreProtectsOfUserAndAddress();
    void forceNeedsAnAdministratorFace();
    void labelChangesReachEveryClient();
    void protectHoldersInTheFile();
    void slowClientIsDropped();
    void requestReading();
    void metricsCountClientsAndTakes();
};

void TestVideohub::dumpOnConnect()
{
    Rig rig;
    QVERIFY(rig.ready);
    Client client(rig.port());
    QTRY_COMPARE_WITH_TIMEOUT(client.received, kDump, kWait);
    QCOMPARE(rig.face->clientCount(1), 1);
    QCOMPARE(rig.face->clientCounts(), (QList<std::pair<int, int>>{{1, 1}}));
}

void TestVideohub::routerNotServed()
{
    Rig rig(faceIni(1, "master", 2));
    QVERIFY(rig.ready);
    Client client(rig.port());
    EXPECT_NEXT(client, "PROTOCOL PREAMBLE:\nVersion: 2.8\n\nVIDEOHUB DEVICE:\nDevice present: false\n\n");
    client.send("VIDEO OUTPUT ROUTING:\n0 1\n\nPING:\n\n");
    EXPECT_NEXT(client, "NAK\n\nACK\n\n");
    QCOMPARE(client.received, QByteArray());
    QCOMPARE(rig.server->takesCounted(TakeOrigin::Videohub), 0u);
}

void TestVideohub::takeReachesTheRouterAndEveryClient()
{
    Rig rig;
    QVERIFY(rig.ready);
    Client a(rig.port());
    Client b(rig.port());
    SKIP_DUMP(a);
    SKIP_DUMP(b);

    // Output 2 (wire 1) to source 3 (wire 2): the levels of source 3 only.
    a.send("VIDEO OUTPUT ROUTING:\n1 2\n\n");
    EXPECT_NEXT(a, "ACK\n\n");
    QTRY_VERIFY_WITH_TIMEOUT(rig.wire.filter(QStringLiteral(" rx @ X:02/1,2")).size() == 1, kWait);
    EXPECT_NEXT(a, "VIDEO OUTPUT ROUTING:\n1 2\n\n");
    EXPECT_NEXT(b, "VIDEO OUTPUT ROUTING:\n1 2\n\n");
    QCOMPARE(rig.router->source(2), 3);
    QCOMPARE(rig.server->takesCounted(TakeOrigin::Videohub), 1u);
    QVERIFY(logEntries(rig.dir.path(), "Switch")
                .contains("Switch command sent.\t Router = Studio A\t Source = Input_3\t Destination = Output_2\t"
                          "User = master   Comment = Videohub face 1, client 127.0.0.1"));

    // A change made elsewhere (the router's own panel) reaches both.
    QVERIFY(rig.router->setCrosspoint(1, 4));
    EXPECT_NEXT(a, "VIDEO OUTPUT ROUTING:\n0 3\n\n");
    EXPECT_NEXT(b, "VIDEO OUTPUT ROUTING:\n0 3\n\n");

    // Two lines in one block: one reply, two takes.
    b.send("VIDEO OUTPUT ROUTING:\n2 0\n0 1\n\n");
    EXPECT_NEXT(b, "ACK\n\n");
    QTRY_COMPARE_WITH_TIMEOUT(rig.router->source(3), 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(rig.router->source(1), 2, kWait);
    QCOMPARE(rig.server->takesCounted(TakeOrigin::Videohub), 3u);
}

void TestVideohub::refusalsAnswerNakWithTheRoute_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("protectFirst");
    QTest::addColumn<QByteArray>("reply");
    const QByteArray route = "VIDEO OUTPUT ROUTING:\n1 1\n\n";
    QTest::newRow("protected by another user") << QByteArray("master") << QByteArray("VIDEO OUTPUT ROUTING:\n1 0\n\n")
                                               << true << QByteArray("NAK\n\n") + route;
    QTest::newRow("protected by the same user elsewhere")
        << QByteArray("chief") << QByteArray("VIDEO OUTPUT ROUTING:\n1 0\n\n") << true << QByteArray("NAK\n\n") + route;
    QTest::newRow("operator") << QByteArray("viewer") << QByteArray("VIDEO OUTPUT ROUTING:\n1 0\n\n") << false
                              << QByteArray("NAK\n\n") + route;
    QTest::newRow("unknown user") << QByteArray("nobody") << QByteArray("VIDEO OUTPUT ROUTING:\n1 0\n\n") << false
                                  << QByteArray("NAK\n\n") + route;
    QTest::newRow("input beyond") << QByteArray("master") << QByteArray("VIDEO OUTPUT ROUTING:\n1 4\n\n") << false
                                  << QByteArray("NAK\n\n") + route;
    QTest::newRow("output beyond") << QByteArray("master") << QByteArray("VIDEO OUTPUT ROUTING:\n9 0\n\n") << false
                                   << QByteArray("NAK\n\n");
    QTest::newRow("one bad line of two") << QByteArray("master") << QByteArray("VIDEO OUTPUT ROUTING:\n1 0\n0 x\n\n")
                                         << false << QByteArray("NAK\n\n");
    QTest::newRow("sign") << QByteArray("master") << QByteArray("VIDEO OUTPUT ROUTING:\n1 -1\n\n") << false
                          << QByteArray("NAK\n\n");
    QTest::newRow("leading space") << QByteArray("master") << QByteArray("VIDEO OUTPUT ROUTING:\n 1 0\n\n") << false
                                   << QByteArray("NAK\n\n");
}

// A refused request changes nothing, and the client hears the route of the
// output it named as it stands.
void TestVideohub::refusalsAnswerNakWithTheRoute()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, request);
    QFETCH(bool, protectFirst);
    QFETCH(QByteArray, reply);
    Rig rig(faceIni(1, user));
    QVERIFY(rig.ready);
    if (protectFirst) {
        // The console's chief protects destination 2 (wire 1).
        QCOMPARE(rig.server->protect(1, 2, 1).result, Server::ProtectResult::Done);
    }
    Client client(rig.port());
    SKIP_DUMP(client);
    client.send(request + "PING:\n\n");
    EXPECT_NEXT(client, reply);
    EXPECT_NEXT(client, "ACK\n\n");
    QCOMPARE(client.received, QByteArray());
    QCOMPARE(rig.server->takesCounted(TakeOrigin::Videohub), 0u);
    QCOMPARE(rig.wire.filter(QStringLiteral(" rx @ X:")).size(), 0);
}

void TestVideohub::decisionTable_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("ping") << QByteArray("PING:\n\n") << QByteArray("ACK\n\n");
    QTest::newRow("ping, CR LF") << QByteArray("PING:\r\n\r\n") << QByteArray("ACK\n\n");
    QTest::newRow("output labels") << QByteArray("OUTPUT LABELS:\n\n")
                                   << QByteArray("ACK\n\nOUTPUT LABELS:\n0 Mon 1\n1 Mon 2\n2 Rec 1\n3 Rec 2\n\n");
    QTest::newRow("routing") << QByteArray("VIDEO OUTPUT ROUTING:\n\n")
                             << QByteArray("ACK\n\nVIDEO OUTPUT ROUTING:\n0 0\n1 1\n2 2\n\n");
    QTest::newRow("locks") << QByteArray("VIDEO OUTPUT LOCKS:\n\n")
                           << QByteArray("ACK\n\nVIDEO OUTPUT LOCKS:\n0 U\n1 U\n2 U\n3 U\n\n");
    const qsizetype device = kDump.indexOf("VIDEOHUB DEVICE:");
    QTest::newRow("device") << QByteArray("VIDEOHUB DEVICE:\n\n")
                            << QByteArray("ACK\n\n") + kDump.mid(device, kDump.indexOf("INPUT LABELS:") - device);
    QTest::newRow("a block the router has nothing in")
        << QByteArray("SERIAL PORT LABELS:\n\n") << QByteArray("ACK\n\nSERIAL PORT LABELS:\n\n");
    QTest::newRow("hardware status") << QByteArray("VIDEO INPUT STATUS:\n0 BNC\n\n") << QByteArray("ACK\n\n");
    QTest::newRow("label change") << QByteArray("OUTPUT LABELS:\n0 New\n\n") << QByteArray("NAK\n\n");
    QTest::newRow("device change") << QByteArray("VIDEOHUB DEVICE:\nFriendly name: X\n\n") << QByteArray("NAK\n\n");
    QTest::newRow("take mode change") << QByteArray("CONFIGURATION:\nTake Mode: true\n\n") << QByteArray("NAK\n\n");
    QTest::newRow("unknown") << QByteArray("NOT A REAL BLOCK:\nwhatever\n\n") << QByteArray("NAK\n\n");
    QTest::newRow("unknown, bare") << QByteArray("NOT A REAL BLOCK:\n\n") << QByteArray("NAK\n\n");
    QTest::newRow("no colon") << QByteArray("HELLO\n\n") << QByteArray("NAK\n\n");
    QTest::newRow("lower case") << QByteArray("ping:\n\n") << QByteArray("NAK\n\n");
    QTest::newRow("ack from a client") << QByteArray("ACK\n\n") << QByteArray("NAK\n\n");
    QTest::newRow("route already there") << QByteArray("VIDEO OUTPUT ROUTING:\n2 2\n\n")
                                         << QByteArray("ACK\n\nVIDEO OUTPUT ROUTING:\n2 2\n\n");
    QTest::newRow("unlock what is unlocked") << QByteArray("VIDEO OUTPUT LOCKS:\n3 U\n\n")
                                             << QByteArray("ACK\n\nVIDEO OUTPUT LOCKS:\n3 U\n\n");
    QTest::newRow("bad lock letter") << QByteArray("VIDEO OUTPUT LOCKS:\n3 X\n\n") << QByteArray("NAK\n\n");
}

// One reply per block; what it sends besides goes to the one who asked
// only (the other client hears nothing before its own ping's answer).
void TestVideohub::decisionTable()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    Rig rig;
    QVERIFY(rig.ready);
    Client a(rig.port());
    Client b(rig.port());
    SKIP_DUMP(a);
    SKIP_DUMP(b);
    a.send(request + "PING:\n\n");
    EXPECT_NEXT(a, reply);
    EXPECT_NEXT(a, "ACK\n\n");
    b.send("PING:\n\n");
    EXPECT_NEXT(b, "ACK\n\n");
    QCOMPARE(a.received, QByteArray());
    QCOMPARE(b.received, QByteArray());
}

void TestVideohub::blocksSplitAndBatched()
{
    Rig rig;
    QVERIFY(rig.ready);
    Client a(rig.port());
    Client b(rig.port());
    SKIP_DUMP(a);
    SKIP_DUMP(b);
    // Nothing is answered before the empty line: b's ping is answered while
    // a's two pieces wait.
    a.send("VIDEO OUTPUT ROU");
    a.socket.flush();
    b.send("PING:\n\n");
    EXPECT_NEXT(b, "ACK\n\n");
    a.send("TING:\n3 0\n");
    a.socket.flush();
    b.send("PING:\n\n");
    EXPECT_NEXT(b, "ACK\n\n");
    QCOMPARE(a.received, QByteArray());
    a.send("\n");
    EXPECT_NEXT(a, "ACK\n\n");
    EXPECT_NEXT(a, "VIDEO OUTPUT ROUTING:\n3 0\n\n");
    EXPECT_NEXT(b, "VIDEO OUTPUT ROUTING:\n3 0\n\n");

    // Several blocks in one write, each answered in its order.
    a.send("PING:\n\nFOO:\n\nINPUT LABELS:\n\n\n\nVIDEO OUTPUT ROUTING:\n9 9\n\nPING:\n\n");
    EXPECT_NEXT(a, "ACK\n\nNAK\n\nACK\n\nINPUT LABELS:\n0 Cam 1\n1 Cam 2\n2 Cam 3\n3 Cam 4\n\nNAK\n\nACK\n\n");
}

void TestVideohub::endlessBlockDropsTheClient()
{
    Rig rig;
    QVERIFY(rig.ready);
    Client a(rig.port());
    Client b(rig.port());
    SKIP_DUMP(a);
    SKIP_DUMP(b);
    // Just within the limit the block is still awaited.
    QByteArray endless = "INPUT LABELS:\n";
    endless += QByteArray(VideohubCutter::kBlockLimit - endless.size(), 'x');
    a.send(endless);
    a.socket.flush();
    b.send("PING:\n\n");
    EXPECT_NEXT(b, "ACK\n\n");
    QVERIFY(!a.closed());
    a.send("x");
    QTRY_VERIFY_WITH_TIMEOUT(a.closed(), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(rig.face->clientCount(1), 1, kWait);
    b.send("PING:\n\n");
    EXPECT_NEXT(b, "ACK\n\n");
}

void TestVideohub::clientLimitAndAllowedNetworks()
{
    Rig rig(faceIni(1, "master") + faceIni(2, "master", 1, "127.0.0.2"));
    QVERIFY(rig.ready);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < VideohubFace::kClientLimit; ++i)
        clients.push_back(std::make_unique<Client>(rig.port()));
    QTRY_COMPARE_WITH_TIMEOUT(rig.face->clientCount(1), VideohubFace::kClientLimit, 10000);
    Client beyond(rig.port());
    QTRY_VERIFY_WITH_TIMEOUT(beyond.closed(), kWait);
    QCOMPARE(beyond.received, QByteArray());
    // One gone makes room for one.
    clients.pop_back();
    QTRY_COMPARE_WITH_TIMEOUT(rig.face->clientCount(1), VideohubFace::kClientLimit - 1, kWait);
    Client again(rig.port());
    SKIP_DUMP(again);

    // Face 2 lets 127.0.0.2 in, and nobody else.
    Client outside(rig.port(2));
    Client inside(rig.port(2), QHostAddress(QStringLiteral("127.0.0.2")));
    SKIP_DUMP(inside);
    QTRY_VERIFY_WITH_TIMEOUT(outside.closed(), kWait);
    QCOMPARE(outside.received, QByteArray());
    QCOMPARE(rig.face->clientCount(2), 1);

    // Closing the faces (a demotion) lets go of every client, and they open
    // again (a promotion).
    rig.face->close();
    QCOMPARE(rig.face->clientCount(1), 0);
    for (const auto &client : clients)
        QTRY_VERIFY_WITH_TIMEOUT(client->closed(), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(inside.closed(), kWait);
    QVERIFY(rig.face->open());
    Client later(rig.port());
    SKIP_DUMP(later);
    QCOMPARE(rig.face->clientCount(1), 1);
}

// A lock is the face user's protect held by the client's address: "O" to
// every client from that address, "L" to the others, and only they may
// switch or release it.
void TestVideohub::locksAreProtectsOfUserAndAddress()
{
    Rig rig;
    QVERIFY(rig.ready);
    Client a(rig.port());
    Client sameHost(rig.port());
    Client b(rig.port(), QHostAddress(QStringLiteral("127.0.0.2")));
    SKIP_DUMP(a);
    SKIP_DUMP(sameHost);
    SKIP_DUMP(b);

    a.send("VIDEO OUTPUT LOCKS:\n1 O\n\n");
    EXPECT_NEXT(a, "ACK\n\nVIDEO OUTPUT LOCKS:\n1 O\n\n");
    EXPECT_NEXT(sameHost, "VIDEO OUTPUT LOCKS:\n1 O\n\n");
    EXPECT_NEXT(b, "VIDEO OUTPUT LOCKS:\n1 L\n\n");
    QCOMPARE(rig.server->protectOwner(1, 2), QStringLiteral("master"));
    QCOMPARE(rig.server->protectHolder(1, 2), QStringLiteral("127.0.0.1"));

    // The other address may neither switch it nor release it nor take it.
    b.send("VIDEO OUTPUT ROUTING:\n1 0\n\nVIDEO OUTPUT LOCKS:\n1 U\n\nVIDEO OUTPUT LOCKS:\n1 O\n\n");
    EXPECT_NEXT(b, "NAK\n\nVIDEO OUTPUT ROUTING:\n1 1\n\nNAK\n\nVIDEO OUTPUT LOCKS:\n1 L\n\nNAK\n\n"
                   "VIDEO OUTPUT LOCKS:\n1 L\n\n");
    // The owner's address may switch it.
    sameHost.send("VIDEO OUTPUT ROUTING:\n1 0\n\n");
    EXPECT_NEXT(sameHost, "ACK\n\nVIDEO OUTPUT ROUTING:\n1 0\n\n");
    EXPECT_NEXT(b, "VIDEO OUTPUT ROUTING:\n1 0\n\n");
    EXPECT_NEXT(a, "VIDEO OUTPUT ROUTING:\n1 0\n\n");

    // The console's protect shows "L" to everyone.
    QCOMPARE(rig.server->protect(1, 3, 2).result, Server::ProtectResult::Done);
    EXPECT_NEXT(a, "VIDEO OUTPUT LOCKS:\n2 L\n\n");
    EXPECT_NEXT(b, "VIDEO OUTPUT LOCKS:\n2 L\n\n");
    // A new client from the owner's address sees its lock as its own.
    Client later(rig.port());
    QTRY_VERIFY_WITH_TIMEOUT(later.received.contains("VIDEO OUTPUT LOCKS:\n0 U\n1 O\n2 L\n3 U\n\n"), kWait);

    // Released by its owner: "U" to all.
    a.send("VIDEO OUTPUT LOCKS:\n1 U\n\n");
    EXPECT_NEXT(a, "ACK\n\nVIDEO OUTPUT LOCKS:\n1 U\n\n");
    EXPECT_NEXT(b, "VIDEO OUTPUT LOCKS:\n1 U\n\n");
    QCOMPARE(rig.server->protectOwner(1, 2), QString());

    // The face's user at the console releases a lock taken through the face.
    a.send("VIDEO OUTPUT LOCKS:\n0 O\n\n");
    EXPECT_NEXT(a, "ACK\n\nVIDEO OUTPUT LOCKS:\n0 O\n\n");
    EXPECT_NEXT(b, "VIDEO OUTPUT LOCKS:\n0 L\n\n");
    QCOMPARE(rig.server->releaseProtect(1, 1, 2).result, Server::ProtectResult::Done);
    EXPECT_NEXT(a, "VIDEO OUTPUT LOCKS:\n0 U\n\n");
    EXPECT_NEXT(b, "VIDEO OUTPUT LOCKS:\n0 U\n\n");
}

void TestVideohub::forceNeedsAnAdministratorFace()
{
    Rig rig(faceIni(1, "master") + faceIni(2, "chief") + faceIni(3, ""));
    QVERIFY(rig.ready);
    Client master(rig.port(1));
    Client chief(rig.port(2), QHostAddress(QStringLiteral("127.0.0.2")));
    Client anonymous(rig.port(3));
    SKIP_DUMP(master);
    SKIP_DUMP(chief);
    SKIP_DUMP(anonymous);
    // A face without a user takes no lock, though it switches.
    anonymous.send("VIDEO OUTPUT LOCKS:\n2 O\n\nVIDEO OUTPUT ROUTING:\n2 0\n\n");
    EXPECT_NEXT(anonymous, "NAK\n\nVIDEO OUTPUT LOCKS:\n2 U\n\nACK\n\n");
    QTRY_COMPARE_WITH_TIMEOUT(rig.router->source(3), 1, kWait);
    for (Client *client : {&master, &chief, &anonymous})
        EXPECT_NEXT(*client, "VIDEO OUTPUT ROUTING:\n2 0\n\n");

    master.send("VIDEO OUTPUT LOCKS:\n2 O\n\n");
    EXPECT_NEXT(master, "ACK\n\nVIDEO OUTPUT LOCKS:\n2 O\n\n");
    EXPECT_NEXT(chief, "VIDEO OUTPUT LOCKS:\n2 L\n\n");
    EXPECT_NEXT(anonymous, "VIDEO OUTPUT LOCKS:\n2 L\n\n");
    // The anonymous face is stopped by it.
    anonymous.send("VIDEO OUTPUT ROUTING:\n2 1\n\n");
    EXPECT_NEXT(anonymous, "NAK\n\nVIDEO OUTPUT ROUTING:\n2 0\n\n");
    // A Master Operator may not force.
    master.send("VIDEO OUTPUT LOCKS:\n2 F\n\n");
    EXPECT_NEXT(master, "NAK\n\nVIDEO OUTPUT LOCKS:\n2 O\n\n");
    // An Administrator's face may.
    chief.send("VIDEO OUTPUT LOCKS:\n2 F\n\n");
    EXPECT_NEXT(chief, "ACK\n\nVIDEO OUTPUT LOCKS:\n2 U\n\n");
    EXPECT_NEXT(master, "VIDEO OUTPUT LOCKS:\n2 U\n\n");
    QCOMPARE(rig.server->protectOwner(1, 3), QString());
}

void TestVideohub::labelChangesReachEveryClient()
{
    Rig rig;
    QVERIFY(rig.ready);
    Client a(rig.port());
    Client b(rig.port());
    SKIP_DUMP(a);
    SKIP_DUMP(b);
    RouterTableArray edited = rig.server->routerTables();
    edited[1].SourceLabel[2] = QStringLiteral("Cam B");
    edited[1].DestLabel[4] = QStringLiteral("Rec\nX");
    QCOMPARE(rig.server->applyRouterTables(edited, {}), QStringList());
    const QByteArray update = "INPUT LABELS:\n1 Cam B\n\nOUTPUT LABELS:\n3 Rec X\n\n";
    EXPECT_NEXT(a, update);
    EXPECT_NEXT(b, update);
    // A table of another size: the clients get the whole dump again.
    edited[1].DestVisible[5] = true;
    edited[1].DestLabel[5] = QStringLiteral("Spare");
    QCOMPARE(rig.server->applyRouterTables(edited, {}), QStringList());
    QTRY_VERIFY_WITH_TIMEOUT(a.received.contains("END PRELUDE:\n\n"), kWait);
    QVERIFY(a.received.startsWith("VIDEOHUB DEVICE:\nDevice present: true\n"));
    QVERIFY(a.received.contains("Video outputs: 5\n"));
    QVERIFY(a.received.contains("OUTPUT LABELS:\n0 Mon 1\n1 Mon 2\n2 Rec 1\n3 Rec X\n4 Spare\n\n"));
    QVERIFY(!a.received.contains("PROTOCOL PREAMBLE"));
}

// A lock survives a restart of the server with its holder; a reader that
// knows no holders reads the protect alone.
void TestVideohub::protectHoldersInTheFile()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("PROTECTS.INI"));
    ProtectTable owners{{{1, 2}, QStringLiteral("master")}, {{1, 3}, QStringLiteral("chief")}};
    ProtectTable holders{{{1, 2}, QStringLiteral("127.0.0.1")}, {{1, 7}, QStringLiteral("127.0.0.9")}};
    QVERIFY(SaveProtects(file, owners, nullptr, &holders));
    ProtectTable readOwners;
    ProtectTable readHolders;
    QString failure;
    QVERIFY(LoadProtects(file, readOwners, &failure, &readHolders));
    QCOMPARE(failure, QString());
    QCOMPARE(readOwners, owners);
    // A holder without its protect is not kept.
    QCOMPARE(readHolders, (ProtectTable{{{1, 2}, QStringLiteral("127.0.0.1")}}));
    ProtectTable alone;
    QVERIFY(LoadProtects(file, alone));
    QCOMPARE(alone, owners);
}

// A client that asks and never reads is dropped once its replies pile up;
// the others are served on.
void TestVideohub::slowClientIsDropped()
{
    Rig rig;
    QVERIFY(rig.ready);
    QTcpSocket slow;
    slow.setReadBufferSize(4096);
    slow.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    slow.connectToHost(QHostAddress::LocalHost, rig.port());
    QVERIFY(slow.waitForConnected(kWait));
    Client reader(rig.port());
    SKIP_DUMP(reader);
    QTRY_COMPARE_WITH_TIMEOUT(rig.face->clientCount(1), 2, kWait);
    // Each request asks for the whole dump's device, labels and routes.
    QByteArray requests;
    for (int i = 0; i < 200; ++i)
        requests += "VIDEOHUB DEVICE:\n\nINPUT LABELS:\n\nOUTPUT LABELS:\n\nVIDEO OUTPUT LOCKS:\n\n";
    // Written in pieces the face reads as they come, until it lets go.
    for (int round = 0; round < 200 && slow.state() == QAbstractSocket::ConnectedState; ++round) {
        slow.write(requests);
        [[maybe_unused]] const bool written = QTest::qWaitFor(
            [&] { return slow.bytesToWrite() == 0 || slow.state() != QAbstractSocket::ConnectedState; }, kWait);
        if (rig.face->clientCount(1) == 1)
            break;
    }
    QTRY_COMPARE_WITH_TIMEOUT(rig.face->clientCount(1), 1, kWait);
    reader.send("PING:\n\n");
    EXPECT_NEXT(reader, "ACK\n\n");
}

// /metrics counts each face's clients and the takes made through them.
void TestVideohub::metricsCountClientsAndTakes()
{
    Rig rig(faceIni(1, "master") + faceIni(2, "master")
            + "[Web_Settings]\r\nWeb_Enabled=1\r\nWeb_IP_Address=127.0.0.1\r\nWeb_TCP_Port=0\r\n");
    QVERIFY(rig.ready);
    WebServer web(*rig.server);
    QVERIFY(web.start());
    Client a(rig.port(1));
    Client b(rig.port(1));
    Client c(rig.port(2));
    SKIP_DUMP(a);
    SKIP_DUMP(b);
    SKIP_DUMP(c);
    c.send("VIDEO OUTPUT ROUTING:\n0 1\n\n");
    EXPECT_NEXT(c, "ACK\n\n");

    QTcpSocket http;
    QByteArray answer;
    QObject::connect(&http, &QTcpSocket::readyRead, [&] { answer += http.readAll(); });
    http.connectToHost(QHostAddress::LocalHost, web.port());
    http.write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(http.state() == QAbstractSocket::UnconnectedState, kWait);
    QVERIFY2(answer.contains("\nmarlin_face_clients{face=\"videohub\",index=\"1\"} 2\n"), answer.constData());
    QVERIFY(answer.contains("\nmarlin_face_clients{face=\"videohub\",index=\"2\"} 1\n"));
    QVERIFY(answer.contains("\nmarlin_takes_total{origin=\"videohub\"} 1\n"));
    QVERIFY(answer.contains("\nmarlin_takes_total{origin=\"web\"} 0\n"));
}

// What a block asks for, read alone: a block with one line of another
// shape is refused whole and keeps none of its lines (a fuzz finding).
void TestVideohub::requestReading()
{
    const auto read = [](const QByteArray &bytes) {
        VideohubCutter cutter;
        cutter.append(bytes);
        const auto block = cutter.next();
        return block ? readVideohubRequest(*block) : VideohubRequest{};
    };
    const VideohubRequest route = read("VIDEO OUTPUT ROUTING:\n7 2\n0 15\n\n");
    QCOMPARE(route.kind, VideohubRequest::Kind::Route);
    QCOMPARE(route.lines.size(), 2);
    QCOMPARE(route.lines[1].output, 0);
    QCOMPARE(route.lines[1].input, 15);
    for (const QByteArray &bytes : {QByteArray("VIDEO OUTPUT LOCKS:\n1 O\n1 \xb1\n\n"),
                                    QByteArray("VIDEO OUTPUT ROUTING:\n1 2\n3 x\n\n"),
                                    QByteArray("VIDEO OUTPUT ROUTING:\n1 2\n3 1234567\n\n")}) {
        const VideohubRequest refused = read(bytes);
        QCOMPARE(refused.kind, VideohubRequest::Kind::Refused);
        QVERIFY2(refused.lines.isEmpty(), bytes.constData());
    }
    const VideohubRequest dump = read("OUTPUT LABELS:\r\n\r\n");
    QCOMPARE(dump.kind, VideohubRequest::Kind::Dump);
    QCOMPARE(dump.header, QByteArray("OUTPUT LABELS"));
}

QTEST_MAIN(TestVideohub)
#include "tst_videohub.moc"
