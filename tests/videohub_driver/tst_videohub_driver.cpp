// The Videohub device language through the real engine: the server's
// network port 1 drives the simulator playing an 8x8 Videohub router on TCP
// (router 1), on the engine's own timers unless a test steps the link passes.

#include "core/console_actions.h"
#include "core/server.h"
#include "links/router_links.h"
#include "simulated_router.h"
#include "test_server.h"
#include "test_support.h"
#include "web/web_server.h"
#include "web_client.h"

#include <QJsonArray>

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

using namespace marlin;
using namespace testsupport;
using namespace websupport;

namespace {

struct VideohubRig {
    explicit VideohubRig(const QMap<int, int> &initial = {{1, 2}, {2, 3}, {8, 8}})
    {
        RouterConfig config;
        config.language = RouterLanguage::Videohub;
        config.transport = TransportKind::Tcp;
        config.size = 8;
        config.initialSources = initial;
        router = std::make_unique<SimulatedRouter>(config);
        QObject::connect(router.get(), &SimulatedRouter::event, [this](const QString &line) { wire.append(line); });
        started = router->start();
        const QByteArray ini = loopbackCardSettings()
                               + "[Web_Settings]\r\nWeb_Enabled=1\r\nWeb_IP_Address=127.0.0.1\r\nWeb_TCP_Port=0\r\n"
                                 "[Net_Port_1]\r\nHardware_Enabled=1\r\nNetwork_IP_Address=127.0.0.1\r\nNetwork_Port="
                               + QByteArray::number(router->localPort())
                               + "\r\nNetwork_Port_Type=0\r\nProtocol=4\r\nRetry_MS=100\r\nPort_Description=Hub\r\n";
        writeFile(dir.filePath(QStringLiteral("WREN.INI")), ini);
        UserTable users{};
        users[1] = {QStringLiteral("master"), QStringLiteral("pw2"), MasterOperator};
        SaveUsers(dir.filePath(QStringLiteral("USER.INI")), users);
        server = std::make_unique<TestServer>(dir.path());
        server->Start();
    }
    ~VideohubRig() { router->stop(); }

    TakeResult take(int source, int destination)
    {
        TakeRequest request;
        request.router = 1;
        request.source = source;
        request.destination = destination;
        request.levels[0] = true;
        request.comment = QStringLiteral("vh");
        request.user = 1;
        return server->take(request);
    }
    int received(const QString &text) const { return int(wire.filter(QStringLiteral(" rx ") + text).size()); }
    QList<QByteArray> errors() const { return logEntries(dir.path(), "Error"); }
    bool errorLogHas(const QByteArray &text) const
    {
        const QList<QByteArray> entries = errors();
        return std::any_of(entries.begin(), entries.end(), [&](const QByteArray &e) { return e.contains(text); });
    }
    bool linkUp() { return server->routerLinks().isLinkUp(1, true); }

    QTemporaryDir dir;
    QStringList wire;
    bool started = false;
    std::unique_ptr<SimulatedRouter> router;
    std::unique_ptr<TestServer> server;
};

} // namespace

class TestVideohubDriver : public QObject {
    Q_OBJECT

private slots:
    void dumpTakeAndChangesElsewhere();
    void refusedTake();
    void linkLostAndRestoredWithTheDump();
    void physicalNumbersBothWays();
    void takeOntoALockedOutputIsRefused();
    void labelsFromTheRouter();
};

// The dump gives every output's route (1-based router numbers); a take goes
// out as one routing block with 0-based numbers, whatever its levels, once:
// the crosspoint changes when the router reports it; a change another
// client of the router makes reaches the server too.
void TestVideohubDriver::dumpTakeAndChangesElsewhere()
{
    VideohubRig rig;
    QVERIFY(rig.started);
    TestServer &server = *rig.server;
    QTRY_COMPARE_WITH_TIMEOUT(server.routerState(1).CurrentSource[1], 2, 10000);
    QCOMPARE(server.routerState(1).CurrentSource[2], 3);
    QCOMPARE(server.routerState(1).CurrentSource[8], 8);
    QCOMPARE(server.routerState(1).CurrentSource[5], 1);
    QTRY_VERIFY_WITH_TIMEOUT(rig.linkUp(), 10000);

    QSignalSpy changes(&server.routerLinks(), &RouterLinks::crosspointChanged);
    TakeRequest request;
    request.router = 1;
    request.source = 6;
    request.destination = 3;
    request.levels = {false, true, true, false, false, false, false, true};
    request.comment = QStringLiteral("levels");
    request.user = 1;
    QVERIFY(server.take(request).sent);
    QTRY_COMPARE_WITH_TIMEOUT(server.routerState(1).CurrentSource[3], 6, 10000);
    QCOMPARE(rig.received(QStringLiteral("VIDEO OUTPUT ROUTING:\\n2 5\\n\\n")), 1);
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes.at(0), (QList<QVariant>{1, 3, 6}));
    QVERIFY(logEntries(rig.dir.path(), "Switch")
                .contains("Status update.\t Router = Router_1\t Source = Input_6\t Destination = Output_3"));

    // Another client of the router routes output 5 (wire 4) from input 7.
    QTcpSocket other;
    other.connectToHost(QHostAddress::LocalHost, rig.router->localPort());
    QVERIFY(other.waitForConnected(5000));
    other.write("VIDEO OUTPUT ROUTING:\n4 6\n\n");
    QTRY_COMPARE_WITH_TIMEOUT(server.routerState(1).CurrentSource[5], 7, 10000);

    // A take the router does not answer is never sent again by the port's
    // re-send timer (100 ms here): the take queued after it leaves at the
    // next link pass, a second later, and finds it sent once.
    rig.router->setSilent(true);
    QVERIFY(rig.take(4, 4).sent);
    QVERIFY(rig.take(1, 4).sent);
    QTRY_COMPARE_WITH_TIMEOUT(rig.received(QStringLiteral("VIDEO OUTPUT ROUTING:\\n3 0\\n\\n")), 1, 10000);
    QCOMPARE(rig.received(QStringLiteral("VIDEO OUTPUT ROUTING:\\n3 3\\n\\n")), 1);
    QCOMPARE(rig.received(QStringLiteral("VIDEO OUTPUT ROUTING:\\n2 5\\n\\n")), 1);
    rig.router->setSilent(false);
}

// A router that refuses a take answers NAK: the error log names the router
// and the take, the refusal is counted, the crosspoint stays.
void TestVideohubDriver::refusedTake()
{
    VideohubRig rig;
    QVERIFY(rig.started);
    TestServer &server = *rig.server;
    QTRY_VERIFY_WITH_TIMEOUT(rig.linkUp() && server.routerState(1).CurrentSource[1] == 2, 10000);
    rig.router->setRefusing(true);
    QVERIFY(rig.take(5, 3).sent);
    QTRY_VERIFY_WITH_TIMEOUT(rig.errorLogHas("Router Router_1 refused the take: output 3 to input 5."), 10000);
    QCOMPARE(server.routerCounters(1).refusedByRouter, quint64(1));
    QCOMPARE(server.routerState(1).CurrentSource[3], 1);
    WebServer web(server);
    QVERIFY(web.start());
    WebClient client(web.port());
    QVERIFY(client.request("GET", "/metrics").body.contains("\nmarlin_router_takes_refused_total{router=\"1\"} 1\n"));
    // The next take, accepted, shows the refused one changed nothing after.
    rig.router->setRefusing(false);
    QVERIFY(rig.take(7, 6).sent);
    QTRY_COMPARE_WITH_TIMEOUT(server.routerState(1).CurrentSource[6], 7, 10000);
    QCOMPARE(server.routerState(1).CurrentSource[3], 1);
    QCOMPARE(server.routerLinks().takesRefusedByRouter(1), quint64(1));
}

// The link passes stepped by hand: a router that stops answering is lost
// after the link silence (its PINGs unanswered); a connection that opens but
// brings no dump restores nothing; the dump read on a new connection
// restores it, with what changed at the router meanwhile.
void TestVideohubDriver::linkLostAndRestoredWithTheDump()
{
    VideohubRig rig;
    QVERIFY(rig.started);
    TestServer &server = *rig.server;
    RouterLinks &links = server.routerLinks();
    QTRY_VERIFY_WITH_TIMEOUT(rig.linkUp() && server.routerState(1).CurrentSource[1] == 2, 10000);
    links.stopLinkChecks();

    rig.router->setSilent(true);
    int passes = 0;
    while (rig.linkUp() && passes < 100) {
        links.netLinkPass();
        QTest::qWait(5);
        ++passes;
    }
    QVERIFY(!rig.linkUp());
    QCOMPARE(passes, 30);
    QVERIFY(rig.received(QStringLiteral("PING:\\n\\n")) >= 2);
    QVERIFY(rig.errorLogHas("Communication lost with Videohub Router on network port 1 (Router_1) (Hub)."));

    // Cut off while silent: the new connection opens, and says nothing.
    rig.router->drop();
    QVERIFY(rig.router->setCrosspoint(2, 7));
    QTRY_VERIFY_WITH_TIMEOUT((links.netLinkPass(), rig.router->connectionCount() == 1), 10000);
    for (int i = 0; i < 5; ++i) {
        links.netLinkPass();
        QTest::qWait(20);
    }
    QVERIFY(!rig.linkUp());
    QCOMPARE(server.routerState(1).CurrentSource[2], 3);

    // Talking again, and cut off once more: the next connection's dump
    // restores the link and brings the route set meanwhile.
    rig.router->setSilent(false);
    rig.router->drop();
    QTRY_VERIFY_WITH_TIMEOUT((links.netLinkPass(), rig.linkUp()), 10000);
    QCOMPARE(server.routerState(1).CurrentSource[2], 7);
    QVERIFY(rig.errorLogHas("Communication restored with Videohub Router on network port 1 (Router_1) (Hub)."));
}

// A table that renumbers: table source 3 is the router's input 9... of an
// 8x8 router, so here source 3 is input 7 and destination 4 is output 6.
// The take goes out in the router's numbers; reports come back to the table
// entries that carry them.
void TestVideohubDriver::physicalNumbersBothWays()
{
    VideohubRig rig;
    QVERIFY(rig.started);
    TestServer &server = *rig.server;
    QTRY_VERIFY_WITH_TIMEOUT(rig.linkUp(), 10000);
    RouterTableArray edited = server.routerTables();
    edited[1].SourcePhysical[3] = 7;
    edited[1].SourcePhysical[7] = 3;
    edited[1].DestPhysical[4] = 6;
    edited[1].DestPhysical[6] = 4;
    RouterTableSet which;
    which.set(1);
    QVERIFY(server.apply(TablesEdit{edited, which}).isEmpty());

    QVERIFY(rig.take(3, 4).sent);
    QTRY_COMPARE_WITH_TIMEOUT(rig.router->source(6), 7, 10000);
    QCOMPARE(rig.received(QStringLiteral("VIDEO OUTPUT ROUTING:\\n5 6\\n\\n")), 1);
    QTRY_COMPARE_WITH_TIMEOUT(server.routerState(1).CurrentSource[6], 7, 10000);
    QVERIFY(logEntries(rig.dir.path(), "Switch")
                .contains("Status update.\t Router = Router_1\t Source = Input_3\t Destination = Output_4"));

    // The router's own change of output 4 from input 3: table destination 6
    // from table source 7.
    QVERIFY(rig.router->setCrosspoint(4, 3));
    QTRY_COMPARE_WITH_TIMEOUT(server.routerState(1).CurrentSource[4], 3, 10000);
    QCOMPARE(TableSource(server.routerTable(1), server.routerState(1).CurrentSource[4]), 7);
    QVERIFY(logEntries(rig.dir.path(), "Switch")
                .contains("Status update.\t Router = Router_1\t Source = Input_7\t Destination = Output_6"));
}

// An output another controller of the router has locked ("L" to this
// server) takes no take: refused before it is sent, logged; once the lock is
// gone the same take goes out.
void TestVideohubDriver::takeOntoALockedOutputIsRefused()
{
    VideohubRig rig;
    QVERIFY(rig.started);
    TestServer &server = *rig.server;
    QTRY_VERIFY_WITH_TIMEOUT(rig.linkUp(), 10000);
    QVERIFY(rig.router->setLock(3, QStringLiteral("127.0.0.9")));
    QVERIFY(rig.router->setLock(5, QStringLiteral("127.0.0.1")));   // this server's own lock: "O"
    QTRY_VERIFY_WITH_TIMEOUT(server.routerLinks().outputLockedOnRouter(1, 3), 10000);
    QTRY_COMPARE(server.checkTake([] {
        TakeRequest r;
        r.router = 1;
        r.source = 2;
        r.destination = 3;
        r.comment = QStringLiteral("x");
        r.user = 1;
        return r;
    }()), TakeRefusal::LockedOnRouter);

    QCOMPARE(rig.take(2, 3).refusal, TakeRefusal::LockedOnRouter);
    QCOMPARE(server.takesRefused(TakeRefusal::LockedOnRouter), quint64(1));
    QVERIFY(rig.errorLogHas("Take not sent to Router_1: output 3 is locked on the router by another controller."));
    // Its own lock does not stop it; and that take reaching the router
    // shows the refused one never left.
    QVERIFY(rig.take(2, 5).sent);
    QTRY_COMPARE_WITH_TIMEOUT(server.routerState(1).CurrentSource[5], 2, 10000);
    QCOMPARE(rig.received(QStringLiteral("VIDEO OUTPUT ROUTING:\\n2 1\\n\\n")), 0);

    QVERIFY(rig.router->setLock(3, QString()));
    QTRY_VERIFY(!server.routerLinks().outputLockedOnRouter(1, 3));
    QVERIFY(rig.take(2, 3).sent);
    QTRY_COMPARE_WITH_TIMEOUT(server.routerState(1).CurrentSource[3], 2, 10000);
}

// The router's own labels: kept from the dump and its later label blocks,
// shown by the web with the router's numbers, and copied into a table that
// renumbers, cut to the table's 8 characters.
void TestVideohubDriver::labelsFromTheRouter()
{
    VideohubRig rig;
    QVERIFY(rig.started);
    TestServer &server = *rig.server;
    QTRY_VERIFY_WITH_TIMEOUT(rig.linkUp(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(server.routerLabels(1).inputs.size(), 8, 10000);
    QCOMPARE(server.routerLabels(1).outputs.value(7), QStringLiteral("Output 8"));
    QVERIFY(server.routerLabels(2).inputs.isEmpty());

    const QString longName = QStringLiteral("Camera \u00e9 twelve, studio A");
    QVERIFY(rig.router->setLabel(true, 3, longName));
    QVERIFY(rig.router->setLabel(false, 6, QStringLiteral("Rec 1")));
    QTRY_COMPARE_WITH_TIMEOUT(server.routerLabels(1).inputs.value(2), longName, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(server.routerLabels(1).outputs.value(5), QStringLiteral("Rec 1"), 10000);

    WebServer web(server);
    QVERIFY(web.start());
    WebClient client(web.port());
    const QByteArray token = client.login(QStringLiteral("master"), QStringLiteral("pw2"));
    const QJsonObject told = client.request("GET", "/api/v1/routers/1", {}, token)
                                 .json()
                                 .value(QStringLiteral("routerLabels"))
                                 .toObject();
    QCOMPARE(told.value(QStringLiteral("inputs")).toArray().at(2).toObject(),
             (QJsonObject{{QStringLiteral("number"), 3}, {QStringLiteral("label"), longName}}));
    QCOMPARE(told.value(QStringLiteral("outputs")).toArray().size(), 8);
    QVERIFY(client.request("GET", "/api/v1/routers/2", {}, token).json().value(QStringLiteral("routerLabels")).isNull());

    // Table source 5 is the router's input 3, destination 1 its output 6.
    RouterTable table = server.routerTable(1);
    table.SourcePhysical[5] = 3;
    table.SourcePhysical[3] = 5;
    table.DestPhysical[1] = 6;
    table.DestPhysical[6] = 1;
    table.SourceLabel[2] = QStringLiteral("Input 2");
    const RouterLabelCopy copy = copyRouterLabels(table, server.routerLabels(1));
    QCOMPARE(table.SourceLabel[5], QStringLiteral("Camera \u00e9"));
    QCOMPARE(table.SourceLabel[3], QStringLiteral("Input 5"));
    QCOMPARE(table.DestLabel[1], QStringLiteral("Rec 1"));
    QCOMPARE(table.DestLabel[6], QStringLiteral("Output 1"));
    QCOMPARE(table.SourceLabel[9], server.routerTable(1).SourceLabel[9]);   // no input 9 on an 8x8 router
    QCOMPARE(copy.cut, 1);
    QVERIFY(copy.copied > 4);
}

QTEST_MAIN(TestVideohubDriver)
#include "tst_videohub_driver.moc"
