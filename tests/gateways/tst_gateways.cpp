#include "simulated_router.h"
#include "test_server.h"
#include "test_support.h"
#include "swp08/swp08_face.h"
#include "videohub/videohub_face.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace marlin;
using namespace testsupport;

namespace {

constexpr int kWait = 10000;

// What differs between the protocols of a chain: the edge's face section
// and the hub's port section.
struct VideohubGateway {
    using FaceType = VideohubFace;
    static QByteArray faceSection(quint16 port)
    {
        return "[Videohub_Face_1]\r\nEnabled=1\r\nIP_Address=127.0.0.1\r\nTCP_Port=" + QByteArray::number(port)
               + "\r\nRouter=1\r\nUser=gateway\r\n";
    }
    static QByteArray portSettings() { return "Protocol=4\r\nPort_Description=Edge by Videohub\r\n"; }
};

// The edge presents its router 1 as matrix 3 of its SW-P-08 face, so the
// matrix byte on the wire is not the default one.
struct Swp08Gateway {
    using FaceType = Swp08Face;
    static QByteArray faceSection(quint16 port)
    {
        return "[SWP08_Face_1]\r\nEnabled=1\r\nIP_Address=127.0.0.1\r\nTCP_Port=" + QByteArray::number(port)
               + "\r\nMatrix_0_Router=0\r\nMatrix_3_Router=1\r\nUser=gateway\r\n";
    }
    static QByteArray portSettings() { return "Protocol=5\r\nMatrix=3\r\nPort_Description=Edge by SW-P-08\r\n"; }
};

// The two servers of a facility's chain:
//   the edge: a Leitch router on a serial line (a pseudo-terminal) as its
//     router 1, presented by its protocol face 1 as its own user "gateway"
//     (a Master Operator);
//   the hub: a network port in the same protocol to the edge's face, as
//     its router 1, whose table numbers its outputs differently from the
//     router's own (table destination d is physical output 9 - d, source s
//     is physical input s + 2), so a wrong mapping either way shows.
template <typename Gateway>
struct Chain {
    Chain()
    {
        RouterConfig config;
        config.language = RouterLanguage::Leitch;
        config.transport = TransportKind::Pty;
        config.linkPath = edgeDir.filePath(QStringLiteral("COM1"));
        config.size = 16;
        for (int d = 1; d <= 16; ++d)
            config.initialSources[d] = d;
        router = std::make_unique<SimulatedRouter>(config);
        if (!router->start())
            return;

        UserTable users{};
        users[1] = {QStringLiteral("gateway"), QStringLiteral("pw"), MasterOperator};
        users[2] = {QStringLiteral("chief"), QStringLiteral("pw"), Administrator};
        SaveUsers(edgeDir.filePath(QStringLiteral("USER.INI")), users);
        SaveUsers(hubDir.filePath(QStringLiteral("USER.INI")), users);
        // A fixed port, so that the face listens on it again after a close.
        quint16 facePort = 0;
        {
            QTcpServer probe;
            if (!probe.listen(QHostAddress::LocalHost))
                return;
            facePort = probe.serverPort();
        }
        writeFile(edgeDir.filePath(QStringLiteral("WREN.INI")),
                  "[Network_Settings]\r\nNetwork_Card_1_IP_Address=\r\n"
                  "[Com_Port_1]\r\nPort_Enable=1\r\nID_Number=1\r\nProtocol=1\r\nPort_Description=Edge Leitch\r\n"
                      + Gateway::faceSection(facePort));
        edge = std::make_unique<TestServer>(edgeDir.path());
        edgeFace = std::make_unique<typename Gateway::FaceType>(*edge);
        edge->Start();
        for (int n = 1; n <= kPointCount; ++n) {
            edge->asLoaded(1).SourceVisible[n] = n <= 16;
            edge->asLoaded(1).DestVisible[n] = n <= 16;
        }
        if (!QTest::qWaitFor([this] { return edgeFace->isListening(1); }, kWait))
            return;

        writeFile(hubDir.filePath(QStringLiteral("WREN.INI")),
                  "[Network_Settings]\r\nNetwork_Card_1_IP_Address=\r\n"
                  "[Net_Port_1]\r\nHardware_Enabled=1\r\nNetwork_IP_Address=127.0.0.1\r\nNetwork_Port="
                      + QByteArray::number(edgeFace->port(1)) + "\r\nNetwork_Port_Type=0\r\nID_Number=1\r\n"
                      + Gateway::portSettings());
        hub = std::make_unique<TestServer>(hubDir.path());
        // The tables as the start would have loaded them: set in the same
        // turn of the event loop, before the link has connected.
        hub->Start();
        RouterTable &table = hub->asLoaded(1);
        for (int n = 1; n <= kPointCount; ++n) {
            table.SourceVisible[n] = n <= 8;
            table.DestVisible[n] = n <= 8;
        }
        for (int n = 1; n <= kPointCount; ++n)
            table.SourcePhysical[n] = qint16(std::min(n + 2, kPointCount));
        for (int n = 1; n <= 8; ++n)
            table.DestPhysical[n] = qint16(9 - n);
        ready = true;
    }

    // The source the hub shows on a table destination.
    int hubSource(int destination) const { return ShownSource(hub->routerTable(1), hub->routerState(1), destination); }

    QTemporaryDir edgeDir;
    QTemporaryDir hubDir;
    std::unique_ptr<SimulatedRouter> router;
    std::unique_ptr<TestServer> edge;
    std::unique_ptr<typename Gateway::FaceType> edgeFace;
    std::unique_ptr<TestServer> hub;
    bool ready = false;
};

TakeRequest hubTake(int source, int destination, bool everyLevel = true)
{
    TakeRequest take;
    take.router = 1;
    take.source = source;
    take.destination = destination;
    take.levels.fill(everyLevel);
    take.levels[0] = true;
    take.comment = QStringLiteral("through the chain");
    take.user = 2;
    take.origin = TakeOrigin::Web;
    return take;
}

} // namespace

// A take on the hub crosses the hub's device language, the edge's face,
// the edge's take road and the serial line to the router, and comes back as
// reports both ways; a change made at the router's own panel reaches the
// hub; a lock or protect on the edge stops the hub's take before it is
// sent; and the hub's link follows the edge's face. The hub's takes tick
// level 0 only, unless every level is asked for. The chain is returned so
// that a protocol's own test can go on with it.
template <typename Gateway>
void runChain(Chain<Gateway> &chain, TakeOrigin origin, bool everyLevel)
{
    QVERIFY(chain.ready);

    // The dump: the router's identity routing, seen through the hub's table.
    // Table destination 1 is output 8, carrying input 8 = table source 6.
    QTRY_COMPARE_WITH_TIMEOUT(chain.hubSource(1), 6, kWait);
    QCOMPARE(chain.hubSource(6), 1); // output 3 on input 3 = table source 1
    QVERIFY(chain.hub->routerState(1).CommOK);

    // The hub's take: table source 4 (input 6) onto table destination 2
    // (output 7) is Leitch "destination 7, source 6" on the line.
    QCOMPARE(chain.hub->take(hubTake(4, 2, everyLevel)).refusal, TakeRefusal::None);
    QTRY_COMPARE_WITH_TIMEOUT(chain.router->source(7), 6, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(chain.edge->routerState(1).CurrentSource[7], 6, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(chain.hubSource(2), 4, kWait);
    const QList<QByteArray> edgeSwitches = logEntries(chain.edgeDir.path(), "Switch");
    QVERIFY2(std::any_of(edgeSwitches.begin(), edgeSwitches.end(),
                         [](const QByteArray &line) { return line.contains("gateway"); }),
             "the edge's switch log names the face's user");

    // A change at the router's own panel: output 5 to input 10 = table
    // source 8 on table destination 4.
    QVERIFY(chain.router->setCrosspoint(5, 10));
    QTRY_COMPARE_WITH_TIMEOUT(chain.hubSource(4), 8, kWait);

    // A protect on the edge is a lock the hub sees as another's. The edge's
    // word of it reaches the hub before the reports of any later take on the
    // same connection, so once a later take has come back the hub knows of
    // it: its take onto that output is then refused before it is sent.
    QCOMPARE(chain.edge->protect(1, 3, 2).result, Server::ProtectResult::Done); // output 3 = hub destination 6
    QCOMPARE(chain.hub->take(hubTake(3, 5, everyLevel)).refusal, TakeRefusal::None); // output 4 to input 5
    QTRY_COMPARE_WITH_TIMEOUT(chain.hubSource(5), 3, kWait);
    QCOMPARE(chain.hub->take(hubTake(2, 6, everyLevel)).refusal, TakeRefusal::LockedOnRouter);
    // A later take comes back, and the edge never saw the refused one (it
    // would have refused it as protected).
    QCOMPARE(chain.hub->take(hubTake(1, 7, everyLevel)).refusal, TakeRefusal::None); // output 2 to input 3
    QTRY_COMPARE_WITH_TIMEOUT(chain.hubSource(7), 1, kWait);
    QCOMPARE(chain.router->source(3), 3);
    QCOMPARE(chain.edge->takesRefused(TakeRefusal::Protected), 0u);
    QCOMPARE(chain.edge->takesCounted(origin), 3u);

    // The edge's face goes away: the hub reports the link lost; it comes
    // back when the face listens again and the router's state has been read
    // again.
    QSignalSpy link(chain.hub.get(), &Server::linkChanged);
    chain.edgeFace->close();
    QTRY_VERIFY_WITH_TIMEOUT(!link.isEmpty() && !link.last().at(1).toBool(), 30000);
    QVERIFY(chain.router->setCrosspoint(1, 12)); // made while the hub cannot see it
    QVERIFY(chain.edgeFace->open());
    QTRY_VERIFY_WITH_TIMEOUT(link.last().at(1).toBool(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(chain.hubSource(8), 10, kWait); // output 1 on input 12 = table source 10
}

class TestGateways : public QObject {
    Q_OBJECT

private slots:
    void videohubChain();
    void swp08Chain();
};

// A Videohub router routes video only: the levels a take ticks change
// nothing on the wire, so every take ticks them all.
void TestGateways::videohubChain()
{
    Chain<VideohubGateway> chain;
    runChain(chain, TakeOrigin::Videohub, true);
}

// SW-P-08 carries levels: a take of every level is one CONNECT per level,
// each a take of its own on the edge.
void TestGateways::swp08Chain()
{
    Chain<Swp08Gateway> chain;
    runChain(chain, TakeOrigin::Swp08, false);
    if (QTest::currentTestFailed())
        return;
    // Table source 6 (input 8) onto table destination 8 (output 1), on
    // every level.
    QCOMPARE(chain.hub->take(hubTake(6, 8, true)).refusal, TakeRefusal::None);
    QTRY_COMPARE_WITH_TIMEOUT(chain.router->source(1), 8, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(chain.edge->takesCounted(TakeOrigin::Swp08), 3u + 8u, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(chain.hubSource(8), 6, kWait);
}

QTEST_GUILESS_MAIN(TestGateways)
#include "tst_gateways.moc"
