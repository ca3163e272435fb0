#include "simulated_router.h"

#include "router_dialect.h"
#include "sim_transport.h"
#include "swp08_dialect.h"
#include "videohub_dialect.h"

#include <QRandomGenerator>

namespace {

constexpr int noiseIntervalMs = 200;
constexpr int maxNoiseBytes = 64;
constexpr int maxGarbageReplyBytes = 32;

} // namespace

SimulatedRouter::SimulatedRouter(const RouterConfig &config, QObject *parent)
    : QObject(parent),
      settings(config),
      table(config.size),
      dialect(makeDialect(config.language, config.prompt))
{
    for (auto it = config.initialSources.cbegin(); it != config.initialSources.cend(); ++it)
        table.set(it.key(), it.value());
    if (config.language == RouterLanguage::Videohub)
        videohub = std::make_unique<VideohubRouterState>(config.size);
    if (config.language == RouterLanguage::Swp08)
        swp08 = std::make_unique<Swp08RouterState>(config.size, config.matrix);
    noiseTimer.setInterval(noiseIntervalMs);
    connect(&noiseTimer, &QTimer::timeout, this, &SimulatedRouter::injectNoise);
    reportTimer.setInterval(config.reportIntervalMs);
    connect(&reportTimer, &QTimer::timeout, this, [this] {
        // A UDP router knows the server only once it has heard from it.
        if (transport && transport->channelCount() > 0)
            reportAll();
    });
}

SimulatedRouter::~SimulatedRouter()
{
    stop();
}

bool SimulatedRouter::start(QString *error)
{
    if (transport)
        return true;
    auto candidate = makeTransport(settings);
    QString why;
    if (!candidate->open(&why)) {
        if (error)
            *error = why;
        say(QStringLiteral("cannot start: ") + why);
        return false;
    }
    transport = std::move(candidate);
    connect(transport.get(), &SimTransport::received, this, &SimulatedRouter::onReceived);
    connect(transport.get(), &SimTransport::channelClosed, this, [this](int channel) {
        buffers.remove(channel);
        unacknowledged.remove(channel);
    });
    connect(transport.get(), &SimTransport::notice, this, &SimulatedRouter::say);
    // A Videohub tells every new connection its whole state, unasked.
    if (videohub) {
        connect(transport.get(), &SimTransport::channelOpened, this, [this](int channel) {
            transmit(channel, {videohub->dump(transport->peerAddress(channel), table)});
        });
    }
    if (garbage)
        noiseTimer.start();
    if (settings.language == RouterLanguage::Framed && settings.reportIntervalMs > 0)
        reportTimer.start();
    say(QStringLiteral("%1 on %2").arg(languageName(settings.language), where()));
    return true;
}

void SimulatedRouter::stop()
{
    if (!transport)
        return;
    noiseTimer.stop();
    reportTimer.stop();
    transport->disconnect(this);
    transport->close();
    transport.reset();
    buffers.clear();
    unacknowledged.clear();
    say(QStringLiteral("stopped"));
}

QString SimulatedRouter::where() const
{
    return transport ? transport->where() : QStringLiteral("%1 (stopped)").arg(transportName(settings.transport));
}

quint16 SimulatedRouter::localPort() const
{
    return transport ? transport->localPort() : settings.port;
}

QString SimulatedRouter::devicePath() const
{
    return transport ? transport->devicePath() : QString();
}

int SimulatedRouter::connectionCount() const
{
    return transport ? transport->channelCount() : 0;
}

int SimulatedRouter::pendingBytes() const
{
    qsizetype total = 0;
    for (const QByteArray &buffer : buffers)
        total += buffer.size();
    return static_cast<int>(total);
}

QString SimulatedRouter::status() const
{
    return QStringLiteral("%1 on %2, %3 connected, %4 bytes pending%5%6")
        .arg(languageName(settings.language), where())
        .arg(connectionCount())
        .arg(pendingBytes())
        .arg(silent ? QStringLiteral(", silent") : QString(),
             garbage ? QStringLiteral(", garbage") : QString())
        + (isDeaf() ? QStringLiteral(", no ACK") : QString());
}

void SimulatedRouter::setSilent(bool on)
{
    silent = on;
    say(on ? QStringLiteral("silent on") : QStringLiteral("silent off"));
}

void SimulatedRouter::setGarbage(bool on)
{
    garbage = on;
    if (on && transport)
        noiseTimer.start();
    else
        noiseTimer.stop();
    say(on ? QStringLiteral("garbage on") : QStringLiteral("garbage off"));
}

void SimulatedRouter::drop()
{
    buffers.clear();
    unacknowledged.clear();
    if (transport) {
        say(QStringLiteral("drop"));
        transport->drop();
    }
}

bool SimulatedRouter::setCrosspoint(int destination, int source)
{
    if (!table.set(destination, source))
        return false;
    say(QStringLiteral("panel set destination %1 to source %2").arg(destination).arg(source));
    if (swp08)
        sendSwp08(0, {swp08->connected(0, destination - 1, source - 1)});
    else
        transmit(0, {dialect->statusReport(destination, source)});
    return true;
}

void SimulatedRouter::reportAll()
{
    if (swp08) {
        QList<QByteArray> frames;
        for (int d = 1; d <= table.reportedSize(); ++d)
            frames.append(swp08->connected(0, d - 1, table.source(d) - 1));
        sendSwp08(0, frames);
        return;
    }
    transmit(0, dialect->fullReport(table));
}

void SimulatedRouter::onReceived(int channel, const QByteArray &bytes)
{
    // The buffer is put back before anything is answered: whoever listens to
    // our events may drop the channel meanwhile.
    QByteArray buffer = buffers.take(channel) + bytes;
    if (videohub) {
        onVideohubReceived(channel, buffer);
        return;
    }
    if (swp08) {
        onSwp08Received(channel, buffer);
        return;
    }
    const QList<Exchange> exchanges = dialect->consume(buffer, table);
    if (buffer.size() > maxPendingBytes) {
        say(QStringLiteral("rx overflow: %1 bytes without a command end thrown away").arg(buffer.size()));
        buffer.clear();
    }
    if (!buffer.isEmpty())
        buffers.insert(channel, buffer);

    for (const Exchange &exchange : exchanges) {
        QString line = QStringLiteral("rx ") + dialect->display(exchange.command);
        if (!exchange.understood)
            line += QStringLiteral("  (ignored: %1)").arg(exchange.note);
        else if (silent)
            line += QStringLiteral("  (silent)");
        say(line);
        transmit(channel, exchange.replies);
    }
}

void SimulatedRouter::onVideohubReceived(int channel, QByteArray &buffer)
{
    const QString peer = transport->peerAddress(channel);
    const QList<VideohubExchange> exchanges = videohub->consume(buffer, peer, table);
    if (buffer.size() > maxPendingBytes) {
        say(QStringLiteral("rx overflow: %1 bytes without a block end thrown away").arg(buffer.size()));
        buffer.clear();
    }
    if (!buffer.isEmpty())
        buffers.insert(channel, buffer);
    for (const VideohubExchange &exchange : exchanges) {
        QString line = QStringLiteral("rx ") + dialect->display(exchange.request);
        if (!exchange.note.isEmpty())
            line += QStringLiteral("  (refused: %1)").arg(exchange.note);
        else if (silent)
            line += QStringLiteral("  (silent)");
        say(line);
        // The answer first, then what it caused.
        QList<QByteArray> toSender{exchange.reply};
        if (!exchange.toSender.isEmpty())
            toSender.append(exchange.toSender);
        transmit(channel, toSender);
        if (!exchange.toAll.isEmpty())
            transmit(0, {exchange.toAll});
        sendLocks(exchange.locksChanged);
    }
}

void SimulatedRouter::onSwp08Received(int channel, QByteArray &buffer)
{
    const QList<Swp08Exchange> exchanges = swp08->consume(buffer, table);
    if (!buffer.isEmpty())
        buffers.insert(channel, buffer);
    for (const Swp08Exchange &exchange : exchanges) {
        const QByteArray request = exchange.request;
        const bool frame = request != "ACK" && request != "NAK" && request != "BAD";
        QString line = QStringLiteral("rx ") + (frame ? dialect->display(request) : QString::fromLatin1(request));
        if (!exchange.note.isEmpty())
            line += QStringLiteral("  (%1)").arg(exchange.note);
        else if (silent)
            line += QStringLiteral("  (silent)");
        say(line);
        QList<QByteArray> &waiting = unacknowledged[channel];
        if (exchange.ack && !waiting.isEmpty()) {
            waiting.removeFirst();
        } else if (exchange.nak && !waiting.isEmpty()) {
            // The oldest frame again, right this time.
            say(QStringLiteral("tx again ") + dialect->display(waiting.first()));
            if (!silent && transport)
                transport->send(channel, waiting.first());
        }
        // The acknowledgement first, then what the request caused.
        if (!exchange.answer.isEmpty())
            transmit(channel, {exchange.answer});
        sendSwp08(channel, exchange.toSender);
        sendSwp08(0, exchange.toAll);
    }
}

void SimulatedRouter::sendSwp08(int channel, const QList<QByteArray> &frames)
{
    if (!transport || frames.isEmpty())
        return;
    const QList<int> parties = channel == 0 ? transport->channels() : QList<int>{channel};
    for (const int party : parties) {
        QList<QByteArray> wire;
        for (const QByteArray &data : frames) {
            const QByteArray right = swp08SimFrame(data);
            unacknowledged[party].append(right);
            if (badChecksums > 0) {
                --badChecksums;
                wire.append(swp08SimFrame(data, true));
            } else {
                wire.append(right);
            }
        }
        transmit(party, wire);
    }
}

void SimulatedRouter::setDeaf(bool on)
{
    if (!swp08)
        return;
    swp08->deaf = on;
    say(on ? QStringLiteral("no ACK on") : QStringLiteral("no ACK off"));
}

bool SimulatedRouter::isDeaf() const { return swp08 && swp08->deaf; }

void SimulatedRouter::setBadChecksums(int count)
{
    badChecksums = std::max(count, 0);
    say(QStringLiteral("the next %1 frames with a bad checksum").arg(badChecksums));
}

bool SimulatedRouter::setProtect(int output, int device)
{
    if (!swp08 || output < 1 || output > swp08->size() || device > 1023)
        return false;
    swp08->setProtect(output, std::max(device, 0), device < 0 ? 0 : 1);
    say(device < 0 ? QStringLiteral("output %1 protect off").arg(output)
                   : QStringLiteral("output %1 protected by device %2").arg(output).arg(device));
    sendSwp08(0, {swp08->protectBroadcast(output)});
    return true;
}

int SimulatedRouter::sourceOnLevel(int level, int destination) const
{
    return swp08 ? swp08->source(table, level, destination) : (level == 0 ? table.source(destination) : 0);
}

void SimulatedRouter::sendLocks(const QList<int> &outputs)
{
    if (!transport || outputs.isEmpty())
        return;
    for (const int channel : transport->channels())
        transmit(channel, {videohub->lockBlock(outputs, transport->peerAddress(channel))});
}

void SimulatedRouter::setRefusing(bool on)
{
    if (!videohub)
        return;
    videohub->refuse = on;
    say(on ? QStringLiteral("refuse on") : QStringLiteral("refuse off"));
}

bool SimulatedRouter::isRefusing() const { return videohub && videohub->refuse; }

bool SimulatedRouter::setLock(int output, const QString &owner)
{
    if (!videohub || output < 1 || output > videohub->size())
        return false;
    videohub->setLock(output - 1, owner);
    say(owner.isEmpty() ? QStringLiteral("output %1 unlocked").arg(output)
                        : QStringLiteral("output %1 locked by %2").arg(output).arg(owner));
    sendLocks({output - 1});
    return true;
}

bool SimulatedRouter::setLabel(bool input, int port, const QString &label)
{
    if (swp08 && port >= 1 && port <= swp08->size()) {
        if (input)
            swp08->setSourceName(port - 1, label);
        else
            swp08->setDestinationName(port - 1, label);
        return true;
    }
    if (!videohub || port < 1 || port > videohub->size())
        return false;
    if (input)
        videohub->setInputLabel(port - 1, label);
    else
        videohub->setOutputLabel(port - 1, label);
    transmit(0, {QByteArray(input ? "INPUT LABELS:\n" : "OUTPUT LABELS:\n") + QByteArray::number(port - 1) + ' '
                 + label.toUtf8() + "\n\n"});
    return true;
}

void SimulatedRouter::transmit(int channel, const QList<QByteArray> &lines)
{
    if (!transport || silent || lines.isEmpty())
        return;
    const bool nobody = channel == 0 && transport->channelCount() == 0;
    // One write per answer: over UDP a whole answer travels in one datagram.
    QByteArray wire;
    for (const QByteArray &line : lines) {
        const QByteArray bytes = garbage
            ? noise(1 + static_cast<int>(QRandomGenerator::global()->bounded(maxGarbageReplyBytes)))
            : line;
        say(QStringLiteral("tx ") + dialect->display(bytes)
            + (nobody ? QStringLiteral("  (nobody to send to)") : QString()));
        wire += bytes;
    }
    if (nobody)
        return;
    if (channel == 0)
        transport->sendAll(wire);
    else
        transport->send(channel, wire);
}

void SimulatedRouter::injectNoise()
{
    if (!transport || silent || transport->channelCount() == 0)
        return;
    const QByteArray bytes = noise(1 + static_cast<int>(QRandomGenerator::global()->bounded(maxNoiseBytes)));
    say(QStringLiteral("tx noise, %1 bytes").arg(bytes.size()));
    transport->sendAll(bytes);
}

QByteArray SimulatedRouter::noise(int size) const
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes) {
        do {
            byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
        } while (dialect->isTerminator(byte));
    }
    return bytes;
}

void SimulatedRouter::say(const QString &text)
{
    emit event(QStringLiteral("router %1 %2").arg(settings.index).arg(text));
}
