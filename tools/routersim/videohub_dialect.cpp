#include "videohub_dialect.h"

#include <optional>

namespace {

const QByteArray ack = QByteArrayLiteral("ACK\n\n");
const QByteArray nak = QByteArrayLiteral("NAK\n\n");

QByteArray block(const QByteArray &header, const QList<QByteArray> &lines)
{
    QByteArray out = header + ":\n";
    for (const QByteArray &line : lines)
        out += line + '\n';
    return out + '\n';
}

// "<number> <value>" with a number of digits only.
std::optional<std::pair<int, QByteArray>> indexed(const QByteArray &line)
{
    const qsizetype space = line.indexOf(' ');
    if (space <= 0 || space > 6)
        return std::nullopt;
    int n = 0;
    for (qsizetype i = 0; i < space; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return std::nullopt;
        n = n * 10 + (line[i] - '0');
    }
    return std::pair{n, line.mid(space + 1)};
}

std::optional<int> number(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > 6)
        return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    return text.toInt();
}

} // namespace

QByteArray VideohubDialect::statusReport(int destination, int source) const
{
    return block("VIDEO OUTPUT ROUTING", {QByteArray::number(destination - 1) + ' ' + QByteArray::number(source - 1)});
}

VideohubRouterState::VideohubRouterState(int size) : ports(size)
{
    for (int n = 1; n <= size; ++n) {
        inputLabels.append(QStringLiteral("Input %1").arg(n));
        outputLabels.append(QStringLiteral("Output %1").arg(n));
    }
}

QList<int> VideohubRouterState::allPorts() const
{
    QList<int> all;
    for (int n = 0; n < ports; ++n)
        all.append(n);
    return all;
}

QByteArray VideohubRouterState::deviceBlock() const
{
    return block("VIDEOHUB DEVICE", {"Device present: true", "Model name: Marlin Router Simulator",
                                     "Video inputs: " + QByteArray::number(ports), "Video processing units: 0",
                                     "Video outputs: " + QByteArray::number(ports), "Video monitoring outputs: 0",
                                     "Serial ports: 0"});
}

QByteArray VideohubRouterState::routingBlock(const QList<int> &outputs, const CrosspointTable &table) const
{
    QList<QByteArray> lines;
    for (const int out : outputs)
        lines.append(QByteArray::number(out) + ' ' + QByteArray::number(table.source(out + 1) - 1));
    return block("VIDEO OUTPUT ROUTING", lines);
}

QByteArray VideohubRouterState::labelBlock(bool inputs, const QList<int> &which) const
{
    QList<QByteArray> lines;
    for (const int n : which)
        lines.append(QByteArray::number(n) + ' ' + (inputs ? inputLabels : outputLabels).value(n).toUtf8());
    return block(inputs ? "INPUT LABELS" : "OUTPUT LABELS", lines);
}

QByteArray VideohubRouterState::lockBlock(const QList<int> &outputs, const QString &peer) const
{
    QList<QByteArray> lines;
    for (const int out : outputs) {
        const QString owner = owners.value(out);
        const char letter = owner.isEmpty() ? 'U' : owner == peer ? 'O' : 'L';
        lines.append(QByteArray::number(out) + ' ' + letter);
    }
    return block("VIDEO OUTPUT LOCKS", lines);
}

QByteArray VideohubRouterState::dump(const QString &peer, const CrosspointTable &table) const
{
    return block("PROTOCOL PREAMBLE", {"Version: 2.8"}) + deviceBlock() + labelBlock(true, allPorts())
           + labelBlock(false, allPorts()) + routingBlock(allPorts(), table) + lockBlock(allPorts(), peer)
           + block("CONFIGURATION", {"Take Mode: false"}) + block("END PRELUDE", {});
}

QList<VideohubExchange> VideohubRouterState::consume(QByteArray &buffer, const QString &peer, CrosspointTable &table)
{
    QList<VideohubExchange> exchanges;
    buffer.replace("\r\n", "\n");
    for (;;) {
        qsizetype start = 0;
        while (start < buffer.size() && buffer[start] == '\n')
            ++start;
        buffer.remove(0, start);
        const qsizetype end = buffer.indexOf("\n\n");
        if (end < 0)
            return exchanges;
        const QByteArray text = buffer.left(end + 2);
        buffer.remove(0, end + 2);
        QList<QByteArray> lines = text.left(end).split('\n');
        const QByteArray first = lines.takeFirst();
        VideohubExchange exchange;
        if (first.size() > 1 && first.endsWith(':')) {
            exchange = answer(first.chopped(1), lines, peer, table);
        } else {
            exchange.reply = nak;
            exchange.note = QStringLiteral("not a block");
        }
        exchange.request = text;
        exchanges.append(exchange);
    }
}

VideohubExchange VideohubRouterState::answer(const QByteArray &header, const QList<QByteArray> &lines,
                                             const QString &peer, CrosspointTable &table)
{
    VideohubExchange x;
    x.reply = ack;
    const auto refused = [&x](const QString &why) {
        x.reply = nak;
        x.note = why;
        x.toSender.clear();
        x.toAll.clear();
        x.locksChanged.clear();
        return x;
    };
    if (header == "PING")
        return lines.isEmpty() ? x : refused(QStringLiteral("lines in a PING"));

    const bool isRouting = header == "VIDEO OUTPUT ROUTING";
    const bool isLocks = header == "VIDEO OUTPUT LOCKS";
    const bool isInputLabels = header == "INPUT LABELS";
    const bool isOutputLabels = header == "OUTPUT LABELS";
    if (lines.isEmpty()) {
        // A bare header asks for the whole block.
        if (header == "VIDEOHUB DEVICE")
            x.toSender = deviceBlock();
        else if (isRouting)
            x.toSender = routingBlock(allPorts(), table);
        else if (isLocks)
            x.toSender = lockBlock(allPorts(), peer);
        else if (isInputLabels || isOutputLabels)
            x.toSender = labelBlock(isInputLabels, allPorts());
        else
            return refused(QStringLiteral("unknown block"));
        return x;
    }

    // Every line must be good before anything is applied.
    QList<std::pair<int, QByteArray>> items;
    for (const QByteArray &line : lines) {
        const auto item = indexed(line);
        if (!item || item->first >= ports)
            return refused(QStringLiteral("bad line or number"));
        items.append(*item);
    }
    if (isRouting) {
        if (refuse)
            return refused(QStringLiteral("refusing"));
        QList<int> lockedOut;
        for (const auto &[out, value] : items) {
            const auto in = number(value);
            if (!in || *in >= ports)
                return refused(QStringLiteral("bad input"));
            const QString owner = owners.value(out);
            if (!owner.isEmpty() && owner != peer)
                lockedOut.append(out);
        }
        if (!lockedOut.isEmpty()) {
            refused(QStringLiteral("output locked by another client"));
            x.toSender = routingBlock(lockedOut, table);
            return x;
        }
        QList<int> changed;
        QList<int> same;
        for (const auto &[out, value] : items) {
            const int in = value.toInt();
            if (table.source(out + 1) == in + 1) {
                same.append(out);
            } else {
                table.set(out + 1, in + 1);
                changed.append(out);
            }
        }
        if (!changed.isEmpty())
            x.toAll = routingBlock(changed, table);
        if (!same.isEmpty())
            x.toSender = routingBlock(same, table);
        return x;
    }
    if (isLocks) {
        QHash<int, QString> next = owners;
        for (const auto &[out, value] : items) {
            const QString owner = owners.value(out);
            if (value == "O") {
                if (!owner.isEmpty() && owner != peer)
                    return refused(QStringLiteral("locked by another client"));
                next[out] = peer;
            } else if (value == "U") {
                if (!owner.isEmpty() && owner != peer)
                    return refused(QStringLiteral("locked by another client"));
                next.remove(out);
            } else if (value == "F") {
                next.remove(out);
            } else {
                return refused(QStringLiteral("bad lock letter"));
            }
        }
        for (const auto &[out, value] : items) {
            if (next.value(out) != owners.value(out) && !x.locksChanged.contains(out))
                x.locksChanged.append(out);
        }
        owners = next;
        owners.removeIf([](const auto &it) { return it.value().isEmpty(); });
        return x;
    }
    if (isInputLabels || isOutputLabels) {
        QList<int> which;
        for (const auto &[n, value] : items) {
            (isInputLabels ? inputLabels : outputLabels)[n] = QString::fromUtf8(value);
            which.append(n);
        }
        x.toAll = labelBlock(isInputLabels, which);
        return x;
    }
    return refused(QStringLiteral("not a request this router takes"));
}
