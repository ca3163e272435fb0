#include "simulated_router.h"
#include "swp08/swp08_face.h"
#include "swp08/swp08_link.h"
#include "swp08/swp08_request.h"
#include "test_server.h"
#include "web/web_server.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

using namespace marlin;
using namespace testsupport;

namespace {

constexpr int kWait = 5000;

QByteArray hex(const char *text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }

UserTable testUsers()
{
    UserTable users{};
    users[1] = {QStringLiteral("chief"), QStringLiteral("pw3"), Administrator};
    users[2] = {QStringLiteral("master"), QStringLiteral("pw2"), MasterOperator};
    users[3] = {QStringLiteral("viewer"), QStringLiteral("pw1"), Operator};
    return users;
}

QByteArray faceIni(int k, const QByteArray &user, const QByteArray &networks = {})
{
    return "[SWP08_Face_" + QByteArray::number(k) + "]\r\nEnabled=1\r\nIP_Address=127.0.0.1\r\nTCP_Port=0\r\n"
           "Matrix_0_Router=1\r\nMatrix_3_Router=2\r\nUser=" + user + "\r\nAllowed_Networks=" + networks + "\r\n";
}

// Router 1's table, 18 x 18 on the wire: sources "Cam n" (source 1 with a
// long name) with source 17 hidden, destinations "Mon n" (destination 1
// long, destination 2 with a tab and a letter beyond ASCII) with
// destination 16 hidden. Every source switches level 1 (0 on the wire)
// only, but source 2 switches levels 1 and 3 (0 and 2).
void table18(RouterTable &table)
{
    for (int n = 1; n <= kPointCount; ++n) {
        table.SourceVisible[n] = n <= 18 && n != 17;
        table.DestVisible[n] = n <= 18 && n != 16;
        table.SourceLabel[n] = QStringLiteral("Cam %1").arg(n);
        table.DestLabel[n] = QStringLiteral("Mon %1").arg(n);
        for (int level = 1; level <= kLevelCount; ++level)
            table.SourceLevel[n][level] = level == 1 || (n == 2 && level == 3);
    }
    table.SourceLabel[1] = QStringLiteral("Camera One Wide Angle");
    table.DestLabel[1] = QStringLiteral("Monitor Wall Left");
    table.DestLabel[2] = QStringLiteral("Mon\t2\u00e9");
}

// A Leitch router on TCP (20 x 20) with destinations 2, 3 and 4 on sources
// 2, 3 and 19 (beyond the table) and the rest on 1, served as router 1; the
// faces of the settings given. Matrix 3 names router 2, which nothing serves.
struct Rig {
    explicit Rig(const QByteArray &faces = faceIni(1, "master"))
    {
        RouterConfig config;
        config.language = RouterLanguage::Leitch;
        config.transport = TransportKind::Tcp;
        config.size = 20;
        config.initialSources = {{2, 2}, {3, 3}, {4, 19}};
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
        table18(server->asLoaded(1));
        ready = QTest::qWaitFor([this] { return server->routerState(1).CurrentSource[4] == 19; }, 10000);
        face = std::make_unique<Swp08Face>(*server);
        ready = face->open() && ready;
    }
    quint16 port(int k = 1) const { return face->port(k); }
    int takesSent() const { return int(wire.filter(QStringLiteral(" rx @ X:")).size()); }

    QTemporaryDir dir;
    QStringList wire;
    std::unique_ptr<SimulatedRouter> router;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<Swp08Face> face;
    bool ready = false;
};

// An SW-P-08 client on a plain socket: every byte it gets piles up in raw,
// and what they are, cut by the codec, in events. It acknowledges every
// frame unless told not to.
class Client {
public:
    explicit Client(quint16 port, const QHostAddress &from = {}, bool acknowledge = true) : acknowledge(acknowledge)
    {
        if (!from.isNull())
            socket.bind(from);
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] {
            const QByteArray bytes = socket.readAll();
            raw += bytes;
            decoder.append(bytes);
            for (const Swp08Event &event : decoder.take()) {
                events.append(event);
                if (event.kind == Swp08Event::Kind::Message && this->acknowledge)
                    socket.write(Swp08Ack());
            }
        });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    void send(const QByteArray &bytes) { socket.write(bytes); }
    void sendData(const QByteArray &data) { socket.write(EncodeSwp08Frame(data)); }
    bool closed() const { return socket.state() == QAbstractSocket::UnconnectedState; }

    QTcpSocket socket;
    QByteArray raw;
    QList<Swp08Event> events;
    bool acknowledge = true;

private:
    Swp08StreamDecoder decoder;
};

Swp08Event ack() { return {Swp08Event::Kind::Ack, Swp08Event::Fault::None, {}}; }
Swp08Event message(const QByteArray &data) { return {Swp08Event::Kind::Message, Swp08Event::Fault::None, data}; }

QList<Swp08Event> messages(const QList<QByteArray> &all)
{
    QList<Swp08Event> out;
    for (const QByteArray &data : all)
        out.append(message(data));
    return out;
}

// What a probe (interrogate of destination 0) is answered with: its ACK and
// the tally of destination 0 on source 0.
const QByteArray kProbe = hex("01 00 00 00");
const QList<Swp08Event> kProbeAnswer{ack(), message(hex("03 00 00 00 00"))};

} // namespace

// The next events a client gets are exactly these (and are taken off).
#define EXPECT_EVENTS(client, list)                                                                                    \
    do {                                                                                                               \
        const QList<Swp08Event> expected_ = (list);                                                                    \
        QTRY_VERIFY_WITH_TIMEOUT((client).events.size() >= expected_.size(), kWait);                                  \
        const QList<Swp08Event> got_ = (client).events.mid(0, expected_.size());                                      \
        for (qsizetype i_ = 0; i_ < expected_.size(); ++i_)                                                           \
            QCOMPARE(got_[i_].data.toHex(' ') + " kind " + QByteArray::number(int(got_[i_].kind)),                    \
                     expected_[i_].data.toHex(' ') + " kind " + QByteArray::number(int(expected_[i_].kind)));         \
        (client).events.remove(0, expected_.size());                                                                  \
    } while (false)

// The client's probe is answered next: nothing else came before it.
#define EXPECT_NOTHING_MORE(client)                                                                                    \
    do {                                                                                                               \
        (client).sendData(kProbe);                                                                                    \
        EXPECT_EVENTS(client, kProbeAnswer);                                                                           \
        QCOMPARE((client).events.size(), 0);                                                                          \
    } while (false)

class TestSwp08 : public QObject {
    Q_OBJECT

private slots:
    void dialogueOfTwoClients();
    void answers_data();
    void answers();
    void levelsAskedReachTheRouter();
    void protectOfOneClientStopsTheOthers();
    void privileges_data();
    void privileges();
    void packagingIsNakedAndTheFacesFramesSentAgain();
    void retriesAreCounted();
    void endlessFrameDropsTheClient();
    void clientLimitAndAllowedNetworks();
    void changesReachClientsInOrder();
    void metricsCountClientsAndTakes();

private:
    // The rows of answers share one rig: none of them changes anything.
    std::unique_ptr<Rig> answering;
};

// The reference's dialogue, byte for byte: A connects, both hear CONNECTED
// once the router reported it, B interrogates and alone hears the tally.
void TestSwp08::dialogueOfTwoClients()
{
    Rig rig;
    QVERIFY(rig.ready);
    Client a(rig.port(), {}, false);
    Client b(rig.port(), {}, false);
    QTRY_COMPARE_WITH_TIMEOUT(rig.face->clientCount(1), 2, kWait);
    a.send(hex("10 02 02 00 00 10 10 03 05 E6 10 03"));
    QTRY_COMPARE_WITH_TIMEOUT(a.raw, hex("10 06 10 02 04 00 00 10 10 03 05 E4 10 03"), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(b.raw, hex("10 02 04 00 00 10 10 03 05 E4 10 03"), kWait);
    a.send(hex("10 06"));
    b.send(hex("10 06"));
    QCOMPARE(rig.router->source(17), 4);
    QCOMPARE(rig.wire.filter(QStringLiteral(" rx @ X:0/10,3")).size(), 1);
    QCOMPARE(rig.server->takesCounted(TakeOrigin::Swp08), 1u);
    QVERIFY(logEntries(rig.dir.path(), "Switch")
                .contains("Switch command sent.\t Router = Router_1\t Source = Input_4\t Destination = Output_17\t"
                          "User = master   Comment = SW-P-08 face 1, client 127.0.0.1"));
    b.send(hex("10 02 01 00 00 10 10 04 EB 10 03"));
    QTRY_COMPARE_WITH_TIMEOUT(b.raw, hex("10 02 04 00 00 10 10 03 05 E4 10 03 10 06 10 02 03 00 00 10 10 03 05 E5 10 03"),
                              kWait);
    b.send(hex("10 06"));
    // Acknowledged, so never sent again: A's next answer is its probe's.
    a.acknowledge = b.acknowledge = true;
    a.raw.clear();
    a.events.clear();
    EXPECT_NOTHING_MORE(a);
    QCOMPARE(a.raw, hex("10 06") + EncodeSwp08Frame(hex("03 00 00 00 00")));
}

void TestSwp08::answers_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QList<QByteArray>>("replies");
    const auto none = QList<QByteArray>{};
    const auto one = [](const char *text) { return QList<QByteArray>{hex(text)}; };
    QTest::newRow("interrogate") << hex("01 00 00 01") << one("03 00 00 01 01");
    QTest::newRow("interrogate, level 2") << hex("01 02 00 01") << one("03 02 00 01 01");
    QTest::newRow("interrogate, extended") << hex("81 00 00 00 01") << one("83 00 00 00 01 00 01 00");
    QTest::newRow("interrogate, a level the router lacks") << hex("01 01 00 01") << one("63 01");
    QTest::newRow("interrogate, level 8 extended") << hex("81 00 08 00 01") << one("63 81");
    QTest::newRow("interrogate, a matrix not presented") << hex("01 10 00 01") << one("63 01");
    QTest::newRow("interrogate, a router nothing serves") << hex("01 30 00 01") << one("63 01");
    QTest::newRow("interrogate, hidden destination") << hex("01 00 00 0F") << one("63 01");
    QTest::newRow("interrogate, beyond the table") << hex("01 00 00 12") << one("63 01");
    QTest::newRow("interrogate, beyond 127") << hex("01 00 10 00") << one("63 01");
    QTest::newRow("interrogate, no source known") << hex("01 00 00 03") << none;
    QTest::newRow("interrogate, short") << hex("01 00 00") << one("63 01");
    QTest::newRow("tally dump") << hex("15 00")
                                << QList<QByteArray>{hex("17 00 03 00 00 00 00 00 01 00 02"),
                                                     hex("17 00 0B 00 04") + QByteArray(22, '\0'),
                                                     hex("17 00 02 00 10 00 00 00 00")};
    QTest::newRow("tally dump, extended") << hex("95 00 00")
                                          << QList<QByteArray>{hex("97 00 00 03 00 00 00 00 00 01 00 02"),
                                                               hex("97 00 00 0B 00 04") + QByteArray(22, '\0'),
                                                               hex("97 00 00 02 00 10 00 00 00 00")};
    QTest::newRow("tally dump, a level the router lacks") << hex("15 07") << one("63 15");
    QTest::newRow("source name, 8") << hex("65 00 01 00 00") << one("6A 00 01 00 00 01 43 61 6D 65 72 61 20 4F");
    QTest::newRow("source name, 32") << hex("65 00 04 00 02")
                                     << QList<QByteArray>{hex("6A 00 04 00 02 01 43 61 6D 20 33")
                                                          + QByteArray(27, ' ')};
    QTest::newRow("source name, hidden") << hex("65 00 01 00 10") << one("63 65");
    QTest::newRow("destination name, 16")
        << hex("67 00 03 00 00") << one("6B 00 03 00 00 01 4D 6F 6E 69 74 6F 72 20 57 61 6C 6C 20 4C 65 66");
    QTest::newRow("destination name, control and beyond ASCII")
        << hex("67 00 02 00 01") << one("6B 00 02 00 01 01 4D 6F 6E 20 32 3F 20 20 20 20 20 20");
    QTest::newRow("destination name, extended") << hex("E7 00 01 00 01")
                                                << one("EB 00 01 00 01 01 4D 6F 6E 20 32 3F 20 20");
    QTest::newRow("all source names, 4")
        << hex("64 00 00")
        << QList<QByteArray>{hex("6A 00 00 00 00 12") + "Came" + QByteArray("Cam ").repeated(15) + "    " + "Cam "};
    QTest::newRow("all destination names, 12, two messages")
        << hex("66 00 02")
        << QList<QByteArray>{hex("6B 00 02 00 00 0A") + "Monitor Wall" + "Mon 2?      " + "Mon 3       "
                                 + "Mon 4       " + "Mon 5       " + "Mon 6       " + "Mon 7       " + "Mon 8       "
                                 + "Mon 9       " + "Mon 10      ",
                             hex("6B 00 02 00 0A 08") + "Mon 11      " + "Mon 12      " + "Mon 13      "
                                 + "Mon 14      " + "Mon 15      " + "            " + "Mon 17      " + "Mon 18      "};
    QTest::newRow("all source names, no matrix byte")
        << hex("64 00") << QList<QByteArray>{hex("6A 00 00 00 00 12") + "Came" + QByteArray("Cam ").repeated(15)
                                             + "    " + "Cam "};
    QTest::newRow("names, length code 5") << hex("64 00 05") << one("63 64");
    QTest::newRow("names, a level the router lacks") << hex("64 01 01") << one("63 64");
    QTest::newRow("protect interrogate") << hex("0A 00 00 05") << one("0B 00 00 00 05 00");
    QTest::newRow("protect dump") << hex("13 00 00 10") << one("14 00 02 00 10 00 00 00 00");
    QTest::newRow("implementation")
        << hex("61")
        << one("62 15 19 03 04 09 0B 0D 0F 14 17 62 63 6A 6B 83 84 8B 8D 8F 94 97 EA EB "
               "01 02 08 0A 0C 0E 13 15 61 63 64 65 66 67 81 82 8A 8C 8E 93 95 E4 E5 E6 E7");
    QTest::newRow("dual controller status") << hex("08") << one("09 02 02");
    QTest::newRow("unknown command") << hex("50 01 02") << one("63 50");
    QTest::newRow("a router's message") << hex("04 00 00 01 01") << one("63 04");
    QTest::newRow("master protect") << hex("1D 00 00 00 05 00 01") << one("63 1D");
    QTest::newRow("invalid message is not answered") << hex("63 02") << none;
    QTest::newRow("connect, destination beyond") << hex("02 00 00 12 00") << one("63 02");
    QTest::newRow("connect, source beyond") << hex("02 00 00 01 12") << one("63 02");
    QTest::newRow("connect, hidden source") << hex("02 00 00 01 10") << one("63 02");
    QTest::newRow("connect, a level the router lacks") << hex("02 01 00 01 00") << one("63 02");
    QTest::newRow("connect, a source not on the level") << hex("02 02 00 01 00") << one("03 02 00 01 01");
}

// Every frame is ACKed first; its replies go to the asker alone, and
// nothing the face refuses reaches the router.
void TestSwp08::answers()
{
    QFETCH(QByteArray, request);
    QFETCH(QList<QByteArray>, replies);
    if (!answering)
        answering = std::make_unique<Rig>();
    Rig &rig = *answering;
    QVERIFY(rig.ready);
    Client a(rig.port());
    Client b(rig.port());
    QTRY_COMPARE_WITH_TIMEOUT(rig.face->clientCount(1), 2, kWait);
    a.sendData(request);
    EXPECT_EVENTS(a, QList<Swp08Event>{ack()} + messages(replies));
    EXPECT_NOTHING_MORE(a);
    EXPECT_NOTHING_MORE(b);
    QCOMPARE(rig.takesSent(), 0);
    QCOMPARE(rig.server->takesCounted(TakeOrigin::Swp08), 0u);
}

// A take ticks the level asked; CONNECTED goes out for each level the new
// source switches; a change made elsewhere reaches every client; a route
// asked for that stands already is told at once.
void TestSwp08::levelsAskedReachTheRouter()
{
    Rig rig;
    QVERIFY(rig.ready);
    Client a(rig.port());
    Client b(rig.port());
    QTRY_COMPARE_WITH_TIMEOUT(rig.face->clientCount(1), 2, kWait);
    a.sendData(hex("02 02 00 06 01"));
    EXPECT_EVENTS(a, QList<Swp08Event>{ack()});
    const QList<Swp08Event> connected{message(hex("04 00 00 06 01")), message(hex("04 02 00 06 01"))};
    EXPECT_EVENTS(a, connected);
    EXPECT_EVENTS(b, connected);
    QCOMPARE(rig.wire.filter(QStringLiteral(" rx @ X:2/6,1")).size(), 1);

    QVERIFY(rig.router->setCrosspoint(8, 3));
    EXPECT_EVENTS(a, QList<Swp08Event>{message(hex("04 00 00 07 02"))});
    EXPECT_EVENTS(b, QList<Swp08Event>{message(hex("04 00 00 07 02"))});

    b.sendData(hex("02 00 00 07 02"));
    EXPECT_EVENTS(b, (QList<Swp08Event>{ack(), message(hex("04 00 00 07 02"))}));
    EXPECT_EVENTS(a, QList<Swp08Event>{message(hex("04 00 00 07 02"))});
    EXPECT_NOTHING_MORE(a);
    EXPECT_NOTHING_MORE(b);
    QCOMPARE(rig.server->takesCounted(TakeOrigin::Swp08), 2u);
}

// A protect is the face user's, held with the client's address and device
// number: every client hears it taken and released, another client's
// connect and release are refused, and protects made elsewhere show as
// override-protected.
void TestSwp08::protectOfOneClientStopsTheOthers()
{
    Rig rig;
    QVERIFY(rig.ready);
    Client a(rig.port(), {}, false);
    Client b(rig.port());
    QTRY_COMPARE_WITH_TIMEOUT(rig.face->clientCount(1), 2, kWait);
    a.send(hex("10 02 0C 00 01 05 48 05 A1 10 03"));
    QTRY_COMPARE_WITH_TIMEOUT(a.raw, hex("10 06 10 02 0D 00 01 01 05 48 06 9E 10 03"), kWait);
    a.send(hex("10 06"));
    a.acknowledge = true;
    a.events.clear();
    EXPECT_EVENTS(b, QList<Swp08Event>{message(hex("0D 00 01 01 05 48"))});
    QCOMPARE(rig.server->protectOwner(1, 6), QStringLiteral("master"));
    QCOMPARE(rig.server->protectHolder(1, 6), QStringLiteral("127.0.0.1 SW-P-08 device 200"));

    // B may not switch it (it hears the crosspoint as it stands), nor
    // release it (everyone hears the protect as it stands).
    b.sendData(hex("02 00 00 05 01"));
    EXPECT_EVENTS(b, (QList<Swp08Event>{ack(), message(hex("03 00 00 05 00"))}));
    b.sendData(hex("0A 00 00 05"));
    EXPECT_EVENTS(b, (QList<Swp08Event>{ack(), message(hex("0B 00 01 01 05 48"))}));
    b.sendData(hex("0E 00 00 05 07"));
    EXPECT_EVENTS(b, (QList<Swp08Event>{ack(), message(hex("0F 00 01 01 05 48"))}));
    EXPECT_EVENTS(a, QList<Swp08Event>{message(hex("0F 00 01 01 05 48"))});
    // Nor take it over by naming A's device from elsewhere.
    Client c(rig.port(), QHostAddress(QStringLiteral("127.0.0.2")));
    c.sendData(hex("0C 00 01 05 48"));
    EXPECT_EVENTS(c, (QList<Swp08Event>{ack(), message(hex("0D 00 01 01 05 48"))}));
    EXPECT_EVENTS(a, QList<Swp08Event>{message(hex("0D 00 01 01 05 48"))});
    EXPECT_EVENTS(b, QList<Swp08Event>{message(hex("0D 00 01 01 05 48"))});
    QCOMPARE(rig.takesSent(), 0);

    // A protect from the console: override-protected to every client.
    QCOMPARE(rig.server->protect(1, 8, 1).result, Server::ProtectResult::Done);
    for (Client *client : {&a, &b, &c})
        EXPECT_EVENTS(*client, QList<Swp08Event>{message(hex("0D 00 02 00 07 00"))});

    // A switches it, then releases it.
    a.sendData(hex("02 00 00 05 02"));
    EXPECT_EVENTS(a, QList<Swp08Event>{ack()});
    EXPECT_EVENTS(a, QList<Swp08Event>{message(hex("04 00 00 05 02"))});
    EXPECT_EVENTS(b, QList<Swp08Event>{message(hex("04 00 00 05 02"))});
    a.acknowledge = false;
    a.raw.clear();
    a.send(hex("10 02 0E 00 01 05 48 05 9F 10 03"));
    QTRY_COMPARE_WITH_TIMEOUT(a.raw, hex("10 06 10 02 0F 00 00 01 05 48 06 9D 10 03"), kWait);
    a.send(hex("10 06"));
    EXPECT_EVENTS(b, QList<Swp08Event>{message(hex("0F 00 00 01 05 48"))});
    QCOMPARE(rig.server->protectOwner(1, 6), QString());
}

void TestSwp08::privileges_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<bool>("switches");
    QTest::addColumn<bool>("protects");
    QTest::newRow("master operator") << QByteArray("master") << true << true;
    QTest::newRow("operator") << QByteArray("viewer") << false << false;
    QTest::newRow("not in USER.INI") << QByteArray("nobody") << false << false;
    QTest::newRow("anonymous") << QByteArray() << true << false;
}

// The face's user decides: a take refused is answered with the crosspoint as
// it stands and nothing reaches the router; a protect refused is answered
// to everyone with the destination free.
void TestSwp08::privileges()
{
    QFETCH(QByteArray, user);
    QFETCH(bool, switches);
    QFETCH(bool, protects);
    Rig rig(faceIni(1, user));
    QVERIFY(rig.ready);
    Client a(rig.port());
    QTRY_COMPARE_WITH_TIMEOUT(rig.face->clientCount(1), 1, kWait);
    a.sendData(hex("02 00 00 09 03"));
    if (switches) {
        EXPECT_EVENTS(a, (QList<Swp08Event>{ack(), message(hex("04 00 00 09 03"))}));
        QCOMPARE(rig.router->source(10), 4);
    } else {
        EXPECT_EVENTS(a, (QList<Swp08Event>{ack(), message(hex("03 00 00 09 00"))}));
    }
    a.sendData(hex("0C 00 00 09 01"));
    EXPECT_EVENTS(a, (QList<Swp08Event>{ack(), message(hex(protects ? "0D 00 01 00 09 01" : "0D 00 00 00 09 01"))}));
    EXPECT_NOTHING_MORE(a);
    QCOMPARE(rig.takesSent(), switches ? 1 : 0);
    QCOMPARE(rig.server->protectOwner(1, 10).isEmpty(), !protects);
}

// Bad packaging is NAKed and changes nothing; a frame split anywhere is
// answered once whole; the face sends its own frame again on a NAK and
// after a second without an ACK.
void TestSwp08::packagingIsNakedAndTheFacesFramesSentAgain()
{
    Rig rig;
    QVERIFY(rig.ready);
    Client a(rig.port(), {}, false);
    QTRY_COMPARE_WITH_TIMEOUT(rig.face->clientCount(1), 1, kWait);
    a.send(hex("10 02 01 00 00 01 04 F9 10 03")); // checksum off by one
    a.send(hex("10 02 01 00 00 01 05 F9 10 03")); // byte count off by one
    a.send(hex("10 02 10 03"));                   // too short
    QTRY_COMPARE_WITH_TIMEOUT(a.raw, hex("10 15 10 15 10 15"), kWait);
    a.raw.clear();
    // The reference's dialogue frame, split in two at every byte: b's probe
    // is answered while a's first piece waits.
    Client b(rig.port());
    const QByteArray frame = hex("10 02 01 00 00 10 10 04 EB 10 03");
    for (qsizetype cut = 1; cut < frame.size(); ++cut) {
        a.send(frame.left(cut));
        a.socket.flush();
        EXPECT_NOTHING_MORE(b);
        QCOMPARE(a.raw, QByteArray());
        a.send(frame.mid(cut));
        QTRY_COMPARE_WITH_TIMEOUT(a.raw, hex("10 06 10 02 03 00 00 10 10 00 05 E8 10 03"), kWait);
        a.send(hex("10 06"));
        a.raw.clear();
    }
    a.sendData(hex("01 00 00 01"));
    const QByteArray tally = EncodeSwp08Frame(hex("03 00 00 01 01"));
    const QByteArray probeTally = EncodeSwp08Frame(hex("03 00 00 00 00"));
    QTRY_COMPARE_WITH_TIMEOUT(a.raw, hex("10 06") + tally, kWait);
    // A NAK brings the frame again at once, ahead of what is asked after it.
    a.send(hex("10 15") + EncodeSwp08Frame(kProbe));
    QTRY_COMPARE_WITH_TIMEOUT(a.raw, hex("10 06") + tally + tally + hex("10 06") + probeTally, kWait);
    // Unanswered, the oldest comes once more by itself.
    QTRY_COMPARE_WITH_TIMEOUT(a.raw, hex("10 06") + tally + tally + hex("10 06") + probeTally + tally, kWait);
    a.send(hex("10 06 10 06"));
    a.raw.clear();
    a.events.clear();
    a.acknowledge = true;
    EXPECT_NOTHING_MORE(a);
    QCOMPARE(a.raw, hex("10 06") + EncodeSwp08Frame(hex("03 00 00 00 00")));
    QCOMPARE(rig.takesSent(), 0);
}

// The link alone: frames wait in order, an ACK takes the oldest, a NAK or
// a timeout sends the oldest again at most five times, and a client that
// never answers has everything given up.
void TestSwp08::retriesAreCounted()
{
    const QByteArray one = EncodeSwp08Frame(hex("04 00 00 01 01"));
    const QByteArray two = EncodeSwp08Frame(hex("04 00 00 02 01"));
    Swp08Link link;
    link.sent(QList<QByteArray>{one, two});
    QCOMPARE(link.awaiting(), 2);
    Swp08Link::Input in = link.receive(Swp08Nak() + Swp08Ack());
    QCOMPARE(in.reply, one);
    QCOMPARE(link.awaiting(), 1);
    for (int i = 0; i < Swp08Link::kRetries; ++i)
        QCOMPARE(link.resendOldest(), two);
    QCOMPARE(link.resendOldest(), QByteArray());
    QCOMPARE(link.awaiting(), 0);
    QCOMPARE(link.givenUp(), 1u);
    // NAKs alone give up one frame after five re-sends; the next waits on.
    link.sent(QList<QByteArray>{one, two});
    for (int i = 0; i < Swp08Link::kRetries; ++i)
        QCOMPARE(link.receive(Swp08Nak()).reply, one);
    QCOMPARE(link.receive(Swp08Nak()).reply, QByteArray());
    QCOMPARE(link.awaiting(), 1);
    QCOMPARE(link.receive(Swp08Nak()).reply, two);
    // A good frame and a bad one in one read: ACK, NAK, one message; an ACK
    // with nothing waiting is ignored.
    in = link.receive(Swp08Ack() + Swp08Ack() + EncodeSwp08Frame(hex("61")) + hex("10 02 61 01 9F 10 03"));
    QCOMPARE(in.reply, Swp08Ack() + Swp08Nak());
    QCOMPARE(in.messages, QList<QByteArray>{hex("61")});
    QCOMPARE(link.awaiting(), 0);
    // What is written follows what came, split anywhere: a NAK between two
    // frames has its re-send between their ACKs (a fuzz finding).
    const QByteArray stream = EncodeSwp08Frame(hex("61")) + Swp08Nak() + EncodeSwp08Frame(hex("08"));
    for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
        link.sent(one);
        QByteArray reply = link.receive(stream.left(cut)).reply;
        reply += link.receive(stream.mid(cut)).reply;
        QCOMPARE(reply, Swp08Ack() + one + Swp08Ack());
        link.receive(Swp08Ack());
    }
    // The waiting list is bounded.
    for (qsizetype i = 0; i < Swp08Link::kAwaitLimit + 10; ++i)
        link.sent(one);
    QCOMPARE(link.awaiting(), Swp08Link::kAwaitLimit);
}

void TestSwp08::endlessFrameDropsTheClient()
{
    Rig rig;
    QVERIFY(rig.ready);
    Client a(rig.port());
    Client b(rig.port());
    QTRY_COMPARE_WITH_TIMEOUT(rig.face->clientCount(1), 2, kWait);
    // Up to the limit without a frame, the client stays.
    a.send(QByteArray(Swp08StreamDecoder::kPendingLimit, '\x55'));
    a.socket.flush();
    EXPECT_NOTHING_MORE(b);
    QTRY_VERIFY_WITH_TIMEOUT(a.socket.bytesToWrite() == 0, kWait);
    EXPECT_NOTHING_MORE(b);
    QVERIFY(!a.closed());
    a.send("\x55");
    QTRY_VERIFY_WITH_TIMEOUT(a.closed(), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(rig.face->clientCount(1), 1, kWait);
    EXPECT_NOTHING_MORE(b);
}

void TestSwp08::clientLimitAndAllowedNetworks()
{
    Rig rig(faceIni(1, "master") + faceIni(2, "master", "127.0.0.2"));
    QVERIFY(rig.ready);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < Swp08Face::kClientLimit; ++i)
        clients.push_back(std::make_unique<Client>(rig.port()));
    QTRY_COMPARE_WITH_TIMEOUT(rig.face->clientCount(1), Swp08Face::kClientLimit, 10000);
    Client beyond(rig.port());
    QTRY_VERIFY_WITH_TIMEOUT(beyond.closed(), kWait);
    QCOMPARE(beyond.raw, QByteArray());
    clients.pop_back();
    QTRY_COMPARE_WITH_TIMEOUT(rig.face->clientCount(1), Swp08Face::kClientLimit - 1, kWait);
    Client again(rig.port());
    EXPECT_NOTHING_MORE(again);

    Client outside(rig.port(2));
    Client inside(rig.port(2), QHostAddress(QStringLiteral("127.0.0.2")));
    EXPECT_NOTHING_MORE(inside);
    QTRY_VERIFY_WITH_TIMEOUT(outside.closed(), kWait);
    QCOMPARE(outside.raw, QByteArray());
    QCOMPARE(rig.face->clientCount(2), 1);
}

// Changes at the router reach a client in their order, one CONNECTED per
// level the new source switches.
void TestSwp08::changesReachClientsInOrder()
{
    Rig rig;
    QVERIFY(rig.ready);
    Client a(rig.port());
    QTRY_COMPARE_WITH_TIMEOUT(rig.face->clientCount(1), 1, kWait);
    QList<Swp08Event> expected;
    for (int d = 5; d <= 14; ++d) {
        QVERIFY(rig.router->setCrosspoint(d, 2 + d % 3));
        expected.append(message(hex("04 00 00") + QByteArray(1, char(d - 1)) + QByteArray(1, char(1 + d % 3))));
        if (d % 3 == 0)
            expected.append(message(hex("04 02 00") + QByteArray(1, char(d - 1)) + QByteArray(1, char(1))));
    }
    // The hidden destination's change is not told.
    QVERIFY(rig.router->setCrosspoint(16, 5));
    EXPECT_EVENTS(a, expected);
    QTRY_COMPARE_WITH_TIMEOUT(rig.server->routerState(1).CurrentSource[16], 5, kWait);
    EXPECT_NOTHING_MORE(a);
}

void TestSwp08::metricsCountClientsAndTakes()
{
    Rig rig(faceIni(1, "master") + faceIni(2, "")
            + "[Web_Settings]\r\nWeb_Enabled=1\r\nWeb_IP_Address=127.0.0.1\r\nWeb_TCP_Port=0\r\n");
    QVERIFY(rig.ready);
    WebServer web(*rig.server);
    QVERIFY(web.start());
    Client a(rig.port(1));
    Client b(rig.port(1));
    Client c(rig.port(2));
    QTRY_COMPARE_WITH_TIMEOUT(rig.face->clientCount(1) + rig.face->clientCount(2), 3, kWait);
    c.sendData(hex("02 00 00 00 02"));
    EXPECT_EVENTS(c, QList<Swp08Event>{ack()});
    QTRY_COMPARE_WITH_TIMEOUT(rig.takesSent(), 1, kWait);

    QTcpSocket http;
    QByteArray answer;
    QObject::connect(&http, &QTcpSocket::readyRead, [&] { answer += http.readAll(); });
    http.connectToHost(QHostAddress::LocalHost, web.port());
    http.write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(http.state() == QAbstractSocket::UnconnectedState, kWait);
    QVERIFY2(answer.contains("\nmarlin_face_clients{face=\"swp08\",index=\"1\"} 2\n"), answer.constData());
    QVERIFY(answer.contains("\nmarlin_face_clients{face=\"swp08\",index=\"2\"} 1\n"));
    QVERIFY(answer.contains("\nmarlin_takes_total{origin=\"swp08\"} 1\n"));
    QVERIFY(answer.contains("\nmarlin_takes_total{origin=\"videohub\"} 0\n"));
}

QTEST_MAIN(TestSwp08)
#include "tst_swp08.moc"
