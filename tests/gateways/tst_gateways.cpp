#include "simulated_router.h"
#include "test_server.h"
#include "test_support.h"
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

// The two servers of a facility's chain:
//   the edge: a Leitch router on a serial line (a pseudo-terminal) as its
//     router 1, presented by its Videohub face 1 as its own user "gateway"
//     (a Master Operator);
//   the hub: a network port in the Videohub language to the edge's face, as
//     its router 1, whose table numbers its outputs differently from the
//     router's own (table destination d is physical output 9 - d, source s
//     is physical input s + 2), so a wrong mapping either way shows.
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
                  "[Videohub_Face_1]\r\nEnabled=1\r\nIP_Address=127.0.0.1\r\nTCP_Port="
                      + QByteArray::number(facePort) + "\r\nRouter=1\r\nUser=gateway\r\n");
        edge = std::make_unique<TestServer>(edgeDir.path());
        edgeFace = std::make_unique<VideohubFace>(*edge);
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
                      + QByteArray::number(edgeFace->port(1))
                      + "\r\nNetwork_Port_Type=0\r\nProtocol=4\r\nID_Number=1\r\nPort_Description=Edge by Videohub\r\n");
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
    std::unique_ptr<VideohubFace> edgeFace;
    std::unique_ptr<TestServer> hub;
    bool ready = false;
};

TakeRequest hubTake(int source, int destination)
{
    TakeRequest take;
    take.router = 1;
    take.source = source;
    take.destination = destination;
    take.levels.fill(true);
    take.comment = QStringLiteral("through the chain");
    take.user = 2;
    take.origin = TakeOrigin::Web;
    return take;
}

} // namespace

class TestGateways : public QObject {
    Q_OBJECT

private slots:
    void videohubChain();
};

// A take on the hub crosses the hub's Videohub language, the edge's face,
// the edge's take road and the serial line to the router, and comes back as
// reports both ways; a change made at the router's own panel reaches the
// hub; a lock (a protect on the edge) stops the hub's take before it is
// sent; and the hub's link follows the edge's face.
void TestGateways::videohubChain()
{
    Chain chain;
    QVERIFY(chain.ready);

    // The dump: the router's identity routing, seen through the hub's table.
    // Table destination 1 is output 8, carrying input 8 = table source 6.
    QTRY_COMPARE_WITH_TIMEOUT(chain.hubSource(1), 6, kWait);
    QCOMPARE(chain.hubSource(6), 1); // output 3 on input 3 = table source 1
    QVERIFY(chain.hub->routerState(1).CommOK);

    // The hub's take: table source 4 (input 6) onto table destination 2
    // (output 7) is Leitch "destination 7, source 6" on the line.
    QCOMPARE(chain.hub->take(hubTake(4, 2)).refusal, TakeRefusal::None);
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

    // A protect on the edge is a lock the hub sees as another's. The lock
    // block reaches the hub before the updates of any later request on the
    // same connection, so once a later take has come back the hub knows the
    // lock: its take onto that output is then refused before it is sent.
    QCOMPARE(chain.edge->protect(1, 3, 2).result, Server::ProtectResult::Done); // output 3 = hub destination 6
    QCOMPARE(chain.hub->take(hubTake(3, 5)).refusal, TakeRefusal::None);   // output 4 to input 5
    QTRY_COMPARE_WITH_TIMEOUT(chain.hubSource(5), 3, kWait);
    QCOMPARE(chain.hub->take(hubTake(2, 6)).refusal, TakeRefusal::LockedOnRouter);
    // A later take comes back, and the edge never saw the refused one (it
    // would have refused it as protected).
    QCOMPARE(chain.hub->take(hubTake(1, 7)).refusal, TakeRefusal::None);   // output 2 to input 3
    QTRY_COMPARE_WITH_TIMEOUT(chain.hubSource(7), 1, kWait);
    QCOMPARE(chain.router->source(3), 3);
    QCOMPARE(chain.edge->takesRefused(TakeRefusal::Protected), 0u);
    QCOMPARE(chain.edge->takesCounted(TakeOrigin::Videohub), 3u);

    // The edge's face goes away: the hub reports the link lost; it comes
    // back when the face listens again and its dump has been read.
    QSignalSpy link(chain.hub.get(), &Server::linkChanged);
    chain.edgeFace->close();
    QTRY_VERIFY_WITH_TIMEOUT(!link.isEmpty() && !link.last().at(1).toBool(), 30000);
    QVERIFY(chain.router->setCrosspoint(1, 12)); // made while the hub cannot see it
    QVERIFY(chain.edgeFace->open());
    QTRY_VERIFY_WITH_TIMEOUT(link.last().at(1).toBool(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(chain.hubSource(8), 10, kWait); // output 1 on input 12 = table source 10
}

QTEST_GUILESS_MAIN(TestGateways)
#include "tst_gateways.moc"
