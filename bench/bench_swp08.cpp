// The SW-P-08 face of the server built beside this benchmark, started as a
// child process (--no-console) on a scratch folder, with one Leitch router
// played by the benchmark over TCP: 100 face clients (50 on each of two
// faces presenting the router as matrix 0, a face takes 64 at most), each
// acknowledging every frame as a client does, a burst of 1,000 crosspoint
// changes reported in one write (the default table switches all eight
// levels, so each change is eight CONNECTED frames), until the last client
// has all of them; against the same bytes written by this process to 100
// plain TCP sockets and read (and acknowledged) by 100 such clients, in the
// same run.
//
//   bench_swp08 [rounds]   (default 5)

#include "links/swp08_frames.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5))];
}

// A client that counts the bytes it has read and acknowledges every frame
// (one write per read).
struct Reader {
    QTcpSocket socket;
    qint64 bytes = 0;
    marlin::Swp08StreamDecoder decoder;
    void read()
    {
        const QByteArray got = socket.readAll();
        bytes += got.size();
        decoder.append(got);
        QByteArray acks;
        for (const marlin::Swp08Event &event : decoder.take()) {
            if (event.kind == marlin::Swp08Event::Kind::Message)
                acks += marlin::Swp08Ack();
        }
        if (!acks.isEmpty())
            socket.write(acks);
    }
};

QByteArray connected(int destination, int source, int level)
{
    marlin::Swp08Crosspoint x;
    x.kind = marlin::Swp08Crosspoint::Connected;
    x.level = level;
    x.destination = destination;
    x.source = source;
    return marlin::EncodeSwp08Frame(marlin::EncodeSwp08Message(x));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    constexpr int kClients = 100;
    constexpr int kChanges = 1000;
    constexpr int kOutputs = 32; // the default table's visible destinations
    constexpr int kLevels = 8;   // the levels its sources switch

    QTemporaryDir dir;
    QTcpServer routerLine;
    routerLine.listen(QHostAddress::LocalHost);
    {
        QFile ini(dir.filePath(QStringLiteral("WREN.INI")));
        if (!ini.open(QIODevice::WriteOnly))
            return 1;
        ini.write("[Network_Settings]\r\nNetwork_Card_1_IP_Address=127.0.0.1\r\nNetwork_Card_1_TCP_Port=0\r\n"
                  "[Net_Port_1]\r\nHardware_Enabled=1\r\nNetwork_IP_Address=127.0.0.1\r\nNetwork_Port="
                  + QByteArray::number(routerLine.serverPort())
                  + "\r\nNetwork_Port_Type=0\r\nProtocol=1\r\n"
                    "[SWP08_Face_1]\r\nEnabled=1\r\nIP_Address=127.0.0.1\r\nTCP_Port=0\r\nMatrix_0_Router=1\r\n"
                    "[SWP08_Face_2]\r\nEnabled=1\r\nIP_Address=127.0.0.1\r\nTCP_Port=0\r\nMatrix_0_Router=1\r\n");
    }
    QProcess server;
    server.setProcessChannelMode(QProcess::SeparateChannels);
    server.start(QStringLiteral(MARLIN_SERVER_EXE), {QStringLiteral("--no-console"), QStringLiteral("--app-dir"), dir.path()});
    quint16 facePorts[2] = {0, 0};
    QByteArray serverErr;
    waitFor([&] {
        serverErr += server.readAllStandardError();
        for (int k = 1; k <= 2; ++k) {
            const QByteArray said = "SW-P-08 face " + QByteArray::number(k) + " (matrix 0 router 1) listening on 127.0.0.1:";
            const qsizetype at = serverErr.indexOf(said);
            if (at >= 0 && serverErr.indexOf('\n', at) > 0)
                facePorts[k - 1] =
                    quint16(serverErr.mid(at + said.size(), serverErr.indexOf('\n', at) - at - said.size()).toInt());
        }
        return facePorts[0] != 0 && facePorts[1] != 0;
    }, 10000);
    if (!facePorts[0] || !facePorts[1]) {
        std::fprintf(stderr, "bench_swp08: the server did not say where the face listens:\n%s\n", serverErr.constData());
        return 1;
    }
    std::unique_ptr<QTcpSocket> router;
    waitFor([&] { return routerLine.hasPendingConnections(); }, 10000);
    router.reset(routerLine.nextPendingConnection());
    if (!router)
        return 1;
    QObject::connect(router.get(), &QTcpSocket::readyRead, router.get(), [&] { router->readAll(); });

    // Reports for destinations 1..32, each a change: every destination
    // goes from source 2 to 3 or back (1 and 2 on the wire, counted from 0).
    std::vector<int> sourceOf(kOutputs, 1);
    auto reportBurst = [&](QByteArray *sameBytes) {
        QByteArray lines;
        for (int i = 0; i < kChanges; ++i) {
            const int d = i % kOutputs;
            const int source = sourceOf[std::size_t(d)] == 1 ? 2 : 1;
            sourceOf[std::size_t(d)] = source;
            lines += "S:0" + QByteArray::number(d, 16) + ',' + QByteArray::number(source, 16) + '\r';
            if (sameBytes) {
                for (int level = 0; level < kLevels; ++level)
                    *sameBytes += connected(d, source, level);
            }
        }
        return lines;
    };
    // Every destination on a known source before the clients come.
    router->write(reportBurst(nullptr));
    router->flush();
    waitFor([] { return false; }, 500);

    std::vector<std::unique_ptr<Reader>> readers;
    auto connectReaders = [&](int count) {
        for (int c = 0; c < count; ++c) {
            readers.push_back(std::make_unique<Reader>());
            Reader &reader = *readers.back();
            QObject::connect(&reader.socket, &QTcpSocket::readyRead, [&reader] { reader.read(); });
            reader.socket.connectToHost(QHostAddress::LocalHost, facePorts[readers.size() % 2]);
        }
        return waitFor([&] {
            return std::all_of(readers.begin(), readers.end(),
                               [](auto &r) { return r->socket.state() == QAbstractSocket::ConnectedState; });
        }, 20000);
    };
    // A burst to the clients connected; the time until the last has all, or
    // a negative number when one never has.
    auto burstToAll = [&](QByteArray *sameBytes) {
        const QByteArray burst = reportBurst(sameBytes);
        std::vector<qint64> before;
        for (auto &r : readers)
            before.push_back(r->bytes);
        QElapsedTimer timer;
        timer.start();
        router->write(burst);
        router->flush();
        const bool all = waitFor([&] {
            for (std::size_t c = 0; c < readers.size(); ++c) {
                if (readers[c]->bytes - before[c] < sameBytes->size())
                    return false;
            }
            return true;
        }, 60000);
        return all ? double(timer.nsecsElapsed()) / 1e6 : -1.0;
    };
    // The floor: the router's reports through the engine to one client.
    std::vector<double> oneClient;
    if (!connectReaders(1)) {
        std::fprintf(stderr, "bench_swp08: the first client did not connect\n");
        return 1;
    }
    for (int round = 0; round < rounds; ++round) {
        QByteArray sameBytes;
        oneClient.push_back(burstToAll(&sameBytes));
        waitFor([] { return false; }, 200);
    }
    if (!connectReaders(kClients - 1)) {
        std::fprintf(stderr, "bench_swp08: not every client connected\n");
        return 1;
    }

    QTcpServer plain;
    plain.listen(QHostAddress::LocalHost);
    std::vector<std::unique_ptr<Reader>> plainReaders;
    std::vector<std::unique_ptr<QTcpSocket>> plainWriters;
    for (int c = 0; c < kClients; ++c) {
        plainReaders.push_back(std::make_unique<Reader>());
        Reader &reader = *plainReaders.back();
        QObject::connect(&reader.socket, &QTcpSocket::readyRead, [&reader] { reader.read(); });
        reader.socket.connectToHost(QHostAddress::LocalHost, plain.serverPort());
    }
    waitFor([&] {
        while (plain.hasPendingConnections())
        {
            plainWriters.emplace_back(plain.nextPendingConnection());
            // The acknowledgements are read and dropped, as the face reads them.
            QTcpSocket *writer = plainWriters.back().get();
            QObject::connect(writer, &QTcpSocket::readyRead, writer, [writer] { writer->readAll(); });
        }
        return int(plainWriters.size()) == kClients;
    }, 10000);

    std::vector<double> faceTimes;
    std::vector<double> plainTimes;
    qint64 burstBytes = 0;
    for (int round = 0; round < rounds; ++round) {
        QByteArray sameBytes;
        const double took = burstToAll(&sameBytes);
        burstBytes = sameBytes.size();
        if (took < 0) {
            std::fprintf(stderr, "bench_swp08: not every client had the burst\n");
            return 1;
        }
        faceTimes.push_back(took);

        std::vector<qint64> plainBefore;
        for (auto &r : plainReaders)
            plainBefore.push_back(r->bytes);
        QElapsedTimer plainTimer;
        plainTimer.start();
        for (auto &w : plainWriters)
            w->write(sameBytes);
        waitFor([&] {
            for (std::size_t c = 0; c < plainReaders.size(); ++c) {
                if (plainReaders[c]->bytes - plainBefore[c] < sameBytes.size())
                    return false;
            }
            return true;
        }, 60000);
        plainTimes.push_back(double(plainTimer.nsecsElapsed()) / 1e6);
        waitFor([] { return false; }, 200);
    }
    std::printf("SW-P-08 face, %d clients, a burst of %d crosspoint changes (%lld bytes to each): median %.1f ms, "
                "worst %.1f ms until the last client had all (router report written to the last byte read)\n",
                kClients, kChanges, static_cast<long long>(burstBytes), percentile(faceTimes, 0.5),
                percentile(faceTimes, 1.0));
    std::printf("the same bursts to one client alone (router report, engine, face): median %.1f ms\n",
                percentile(oneClient, 0.5));
    std::printf("same bytes written by this process to %d plain TCP sockets: median %.1f ms, worst %.1f ms; ratio %.2f\n",
                kClients, percentile(plainTimes, 0.5), percentile(plainTimes, 1.0),
                percentile(faceTimes, 0.5) / std::max(0.001, percentile(plainTimes, 0.5)));
    server.terminate();
    server.waitForFinished(10000);
    return 0;
}
