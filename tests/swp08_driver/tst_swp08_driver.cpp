// The SW-P-08 device language through the real engine: the server's comm
// port 1 (on a pseudo-terminal) or network port 1 (TCP) drives the
// simulator playing an SW-P-08 router of 8 inputs and 8 outputs (router 1),
// on the engine's own timers unless a test steps the link passes.

#include "core/server.h"
#include "links/router_links.h"
#include "links/swp08.h"
#include "simulated_router.h"
#include "test_server.h"
#include "test_support.h"

#include <QSignalSpy>
#include <QTest>

using namespace marlin;
using namespace testsupport;

Q_DECLARE_METATYPE(TransportKind)

namespace {

constexpr int kWait = 10000;

struct Swp08Rig {
    explicit Swp08Rig(TransportKind transport, const QByteArray &portKeys = {}, int matrix = 0)
        : network(transport == TransportKind::Tcp)
    {
        RouterConfig config;
        config.language = RouterLanguage::Swp08;
        config.transport = transport;
        config.linkPath = dir.filePath(QStringLiteral("COM1"));
        config.size = 8;
        config.matrix = matrix;
        config.initialSources = {{1, 2}, {2, 3}, {8, 8}};
        router = std::make_unique<SimulatedRouter>(config);
        QObject::connect(router.get(), &SimulatedRouter::event, [this](const QString &line) { wire.append(line); });
        router->setLabel(true, 1, QStringLiteral("CAMERA 1"));
        router->setLabel(false, 2, QStringLiteral("MONITOR"));
        started = router->start();
        QByteArray ini = loopbackCardSettings();
        if (network)
            ini += "[Net_Port_1]\r\nHardware_Enabled=1\r\nNetwork_IP_Address=127.0.0.1\r\nNetwork_Port="
                   + QByteArray::number(router->localPort())
                   + "\r\nNetwork_Port_Type=0\r\nProtocol=5\r\nRetry_MS=100\r\nPort_Description=Matrix\r\n" + portKeys;
        else
            ini += "[Com_Port_1]\r\nPort_Enable=1\r\nID_Number=1\r\nProtocol=5\r\nPort_Description=Matrix\r\n"
                   + portKeys;
        writeFile(dir.filePath(QStringLiteral("WREN.INI")), ini);
        UserTable users{};
        users[1] = {QStringLiteral("master"), QStringLiteral("pw2"), MasterOperator};
        SaveUsers(dir.filePath(QStringLiteral("USER.INI")), users);
        server = std::make_unique<TestServer>(dir.path());
        server->Start();
    }
    ~Swp08Rig() { router->stop(); }

    TakeResult take(int source, int destination, std::array<bool, 8> levels = {true})
    {
        TakeRequest request;
        request.router = 1;
        request.source = source;
        request.destination = destination;
        request.levels = levels;
        request.comment = QStringLiteral("swp08");
        request.user = 1;
        return server->take(request);
    }
    // Lines of the simulator's event log: what it received ("rx 02 00 ...",
    // "rx ACK", "rx NAK") and sent.
    int received(const QString &text) const { return int(wire.filter(QStringLiteral(" rx ") + text).size()); }
    bool errorLogHas(const QByteArray &text) const
    {
        const QList<QByteArray> entries = logEntries(dir.path(), "Error");
        return std::any_of(entries.begin(), entries.end(), [&](const QByteArray &e) { return e.contains(text); });
    }
    bool linkUp() { return server->routerLinks().isLinkUp(1, network); }
    void linkPass()
    {
        if (network)
            server->routerLinks().netLinkPass();
        else
            server->routerLinks().comLinkPass();
    }
    bool ready() { return linkUp() && server->routerState(1).CurrentSource[1] == 2; }

    QTemporaryDir dir;
    bool network = false;
    QStringList wire;
    bool started = false;
    std::unique_ptr<SimulatedRouter> router;
    std::unique_ptr<TestServer> server;
};

void transports()
{
    QTest::addColumn<TransportKind>("transport");
    QTest::newRow("pty") << TransportKind::Pty;
    QTest::newRow("tcp") << TransportKind::Tcp;
}

} // namespace

class TestSwp08Driver : public QObject {
    Q_OBJECT

private slots:
    void dumpTakesAndChangesElsewhere_data() { transports(); }
    void dumpTakesAndChangesElsewhere();
    void protectedOutputRefusedBeforeSending_data() { transports(); }
    void protectedOutputRefusedBeforeSending();
    void namesFromTheRouter_data() { transports(); }
    void namesFromTheRouter();
    void unacknowledgedFramesGoAgainThenTheLinkIsLost_data() { transports(); }
    void unacknowledgedFramesGoAgainThenTheLinkIsLost();
    void badChecksumIsRefusedAndSentAgain_data() { transports(); }
    void badChecksumIsRefusedAndSentAgain();
    void matrixAndLevelOfThePort();
};

// At the start the router is asked for its tally dump, which gives every
// output's source; a take goes out as one CONNECT per ticked level, 0-based,
// and each is acknowledged; the crosspoint changes when the router's
// CONNECTED says so; a change made at the router reaches the server, and
// every frame the router sends is acknowledged.
void TestSwp08Driver::dumpTakesAndChangesElsewhere()
{
    QFETCH(TransportKind, transport);
    Swp08Rig rig(transport);
    QVERIFY(rig.started);
    TestServer &server = *rig.server;
    QTRY_VERIFY_WITH_TIMEOUT(rig.ready(), kWait);
    QCOMPARE(server.routerState(1).CurrentSource[2], 3);
    QCOMPARE(server.routerState(1).CurrentSource[8], 8);
    QCOMPARE(server.routerState(1).CurrentSource[5], 1);
    QCOMPARE(rig.received(QStringLiteral("15 00")), 1);

    QSignalSpy changes(&server.routerLinks(), &RouterLinks::crosspointChanged);
    QVERIFY(rig.take(6, 3, {true, false, true, false, false, false, false, true}).sent);
    QTRY_COMPARE_WITH_TIMEOUT(server.routerState(1).CurrentSource[3], 6, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(rig.router->sourceOnLevel(7, 3), 6, kWait);
    QCOMPARE(rig.router->sourceOnLevel(2, 3), 6);
    QCOMPARE(rig.router->sourceOnLevel(1, 3), 1);
    QCOMPARE(rig.received(QStringLiteral("02 00 00 02 05")), 1);
    QCOMPARE(rig.received(QStringLiteral("02 02 00 02 05")), 1);
    QCOMPARE(rig.received(QStringLiteral("02 07 00 02 05")), 1);
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes.at(0), (QList<QVariant>{1, 3, 6}));
    QVERIFY(logEntries(rig.dir.path(), "Switch")
                .contains("Status update.\t Router = Router_1\t Source = Input_6\t Destination = Output_3"));

    // At the router's own panel.
    QVERIFY(rig.router->setCrosspoint(5, 7));
    QTRY_COMPARE_WITH_TIMEOUT(server.routerState(1).CurrentSource[5], 7, kWait);
    // Every frame the router sent (dump, names, protects, three CONNECTEDs
    // and this one) was acknowledged, and nothing went twice.
    QTRY_COMPARE_WITH_TIMEOUT(rig.received(QStringLiteral("ACK")), rig.wire.filter(QStringLiteral(" tx 10 02")).size(),
                              kWait);
    QCOMPARE(rig.wire.filter(QStringLiteral("tx again")).size(), 0);
}

// An output the router reports protected by another device refuses a take
// onto it before anything is sent; the error log says so in the protocol's
// words; freed, the output takes again.
void TestSwp08Driver::protectedOutputRefusedBeforeSending()
{
    QFETCH(TransportKind, transport);
    Swp08Rig rig(transport);
    QVERIFY(rig.started);
    TestServer &server = *rig.server;
    QTRY_VERIFY_WITH_TIMEOUT(rig.ready(), kWait);
    QVERIFY(rig.router->setProtect(3, 200));
    QTRY_VERIFY_WITH_TIMEOUT(server.routerLinks().outputLockedOnRouter(1, 3), kWait);
    QVERIFY(!server.routerLinks().outputLockedOnRouter(1, 4));

    QCOMPARE(rig.take(6, 3).refusal, TakeRefusal::LockedOnRouter);
    QVERIFY(rig.errorLogHas("Take not sent to Router_1: output 3 is protected on the router by another device."));
    // The take after it is sent, and the refused one never was.
    QVERIFY(rig.take(6, 4).sent);
    QTRY_COMPARE_WITH_TIMEOUT(server.routerState(1).CurrentSource[4], 6, kWait);
    QCOMPARE(rig.received(QStringLiteral("02 00 00 02 05")), 0);

    QVERIFY(rig.router->setProtect(3, -1));
    QTRY_VERIFY_WITH_TIMEOUT(!server.routerLinks().outputLockedOnRouter(1, 3), kWait);
    QVERIFY(rig.take(6, 3).sent);
    QTRY_COMPARE_WITH_TIMEOUT(server.routerState(1).CurrentSource[3], 6, kWait);
}

// The source and destination names the router tells when its link starts
// are the router's labels, 0-based in its own numbering.
void TestSwp08Driver::namesFromTheRouter()
{
    QFETCH(TransportKind, transport);
    Swp08Rig rig(transport);
    QVERIFY(rig.started);
    TestServer &server = *rig.server;
    QTRY_COMPARE_WITH_TIMEOUT(server.routerLabels(1).outputs.size(), 8, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(server.routerLabels(1).inputs.size(), 8, kWait);
    const RouterLabels labels = server.routerLabels(1);
    QCOMPARE(labels.inputs.at(0), QStringLiteral("CAMERA 1"));
    QCOMPARE(labels.inputs.at(7), QStringLiteral("IN 8"));
    QCOMPARE(labels.outputs.at(1), QStringLiteral("MONITOR"));
    QCOMPARE(labels.outputs.at(0), QStringLiteral("OUT 1"));
}

// A router that stops acknowledging: the frame goes again after each second
// without its ACK, five times, then is given up and the queue moves on; the
// link is lost after the silence (polled meanwhile) and restored once the
// router answers again, when the dump is asked anew.
void TestSwp08Driver::unacknowledgedFramesGoAgainThenTheLinkIsLost()
{
    QFETCH(TransportKind, transport);
    Swp08Rig rig(transport);
    QVERIFY(rig.started);
    TestServer &server = *rig.server;
    QTRY_VERIFY_WITH_TIMEOUT(rig.ready(), kWait);
    // Names and protects told, nothing left waiting.
    QTRY_COMPARE_WITH_TIMEOUT(server.routerLabels(1).outputs.size(), 8, kWait);
    RouterLinks &links = server.routerLinks();
    links.stopLinkChecks();

    rig.router->setDeaf(true);
    QVERIFY(rig.take(6, 3).sent);
    QVERIFY(rig.take(7, 4).sent);
    // A network port sends its queue at the link pass, stopped here.
    if (rig.network)
        links.SendNetQueue(1);
    QTRY_COMPARE_WITH_TIMEOUT(rig.received(QStringLiteral("02 00 00 02 05")), 6, 10000);
    // Given up after five re-sends: the next take leaves, and the first does
    // not go a seventh time.
    QTRY_COMPARE_WITH_TIMEOUT(rig.received(QStringLiteral("02 00 00 03 06")), 1, 5000);
    QCOMPARE(rig.received(QStringLiteral("02 00 00 02 05")), 6);
    QCOMPARE(server.routerState(1).CurrentSource[3], 1);

    int passes = 0;
    while (rig.linkUp() && passes < 100) {
        rig.linkPass();
        QTest::qWait(5);
        ++passes;
    }
    QVERIFY(!rig.linkUp());
    QCOMPARE(passes, 10);
    const QString where = rig.network ? QStringLiteral("network port") : QStringLiteral("communication port");
    QVERIFY(rig.errorLogHas(("Communication lost with SW-P-08 Router on " + where + " 1 (Router_1) (Matrix).").toUtf8()));

    // No poll while a frame still goes again; once that is given up, the
    // silent router is polled (an interrogate of output 1), once a check.
    QCOMPARE(rig.received(QStringLiteral("01 00 00 00")), 0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.received(QStringLiteral("02 00 00 03 06")), 6, 10000);
    QTRY_VERIFY_WITH_TIMEOUT((rig.linkPass(), QTest::qWait(50), rig.received(QStringLiteral("01 00 00 00")) >= 1), 5000);
    QCOMPARE(links.queuedCommands(1, rig.network).count(Swp08Poll(PortAddress())), 0);

    // Answering again: the frame going again (a take or a poll) is
    // acknowledged, and the link comes back with a new dump.
    rig.router->setDeaf(false);
    QTRY_VERIFY_WITH_TIMEOUT((rig.linkPass(), QTest::qWait(50), rig.linkUp()), 15000);
    QVERIFY(rig.errorLogHas(
        ("Communication restored with SW-P-08 Router on " + where + " 1 (Router_1) (Matrix).").toUtf8()));
    QTRY_VERIFY_WITH_TIMEOUT((rig.linkPass(), QTest::qWait(50), rig.received(QStringLiteral("15 00")) >= 2), 15000);
    QVERIFY(rig.router->setCrosspoint(2, 5));
    QTRY_COMPARE_WITH_TIMEOUT(server.routerState(1).CurrentSource[2], 5, 15000);
}

// A frame from the router with a bad checksum is refused with a NAK, never
// acted on; the router sends it again and the second, right, is taken.
void TestSwp08Driver::badChecksumIsRefusedAndSentAgain()
{
    QFETCH(TransportKind, transport);
    Swp08Rig rig(transport);
    QVERIFY(rig.started);
    TestServer &server = *rig.server;
    QTRY_VERIFY_WITH_TIMEOUT(rig.ready(), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(server.routerLabels(1).outputs.size(), 8, kWait);
    QCOMPARE(rig.received(QStringLiteral("NAK")), 0);

    rig.router->setBadChecksums(1);
    QVERIFY(rig.router->setCrosspoint(4, 6));
    QTRY_COMPARE_WITH_TIMEOUT(server.routerState(1).CurrentSource[4], 6, kWait);
    QCOMPARE(rig.received(QStringLiteral("NAK")), 1);
    QCOMPARE(rig.wire.filter(QStringLiteral("tx again")).size(), 1);
}

// The port's Matrix and Level say which matrix and level of the controller
// the router is: takes name that matrix, and CONNECTEDs of the port's level
// are the crosspoints shown.
void TestSwp08Driver::matrixAndLevelOfThePort()
{
    Swp08Rig rig(TransportKind::Tcp, "Level=2\r\nMatrix=3\r\n", 3);
    QVERIFY(rig.started);
    TestServer &server = *rig.server;
    QTRY_VERIFY_WITH_TIMEOUT(rig.linkUp() && rig.received(QStringLiteral("15 32")) == 1, kWait);
    QVERIFY(rig.take(6, 3, {false, false, true}).sent);
    QTRY_COMPARE_WITH_TIMEOUT(server.routerState(1).CurrentSource[3], 6, kWait);
    QCOMPARE(rig.received(QStringLiteral("02 32 00 02 05")), 1);
    QCOMPARE(rig.router->source(3), 1);
    // A change on level 0 is not what this port shows.
    QVERIFY(rig.router->setCrosspoint(5, 7));
    QVERIFY(rig.take(4, 6, {false, false, true}).sent);
    QTRY_COMPARE_WITH_TIMEOUT(server.routerState(1).CurrentSource[6], 4, kWait);
    QCOMPARE(server.routerState(1).CurrentSource[5], 1);
}

QTEST_GUILESS_MAIN(TestSwp08Driver)
#include "tst_swp08_driver.moc"
