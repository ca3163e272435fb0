#include "swp08_dialect.h"

namespace {

constexpr char dle = 0x10;
constexpr int dumpPerMessage = 64;
constexpr int extendedDumpPerMessage = 63;

QByteArray bytesOf(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v & 0xFF));
    return out;
}

int byteAt(const QByteArray &data, int i) { return quint8(data.at(i)); }
int wordAt(const QByteArray &data, int i) { return byteAt(data, i) * 256 + byteAt(data, i + 1); }

// The name lengths of the length codes, and how many go in one message.
int nameLength(int code)
{
    static const int lengths[] = {4, 8, 12, 16, 32};
    return code >= 0 && code < 5 ? lengths[code] : 0;
}
int namesPerMessage(int code)
{
    static const int counts[] = {32, 16, 10, 8, 7};
    return code >= 0 && code < 5 ? counts[code] : 0;
}

} // namespace

QByteArray swp08SimFrame(const QByteArray &data, bool badChecksum)
{
    QByteArray body = data;
    body.append(char(data.size()));
    int sum = 0;
    for (const char c : body)
        sum += quint8(c);
    body.append(char(((256 - sum % 256) % 256) ^ (badChecksum ? 1 : 0)));
    QByteArray wire("\x10\x02", 2);
    for (const char c : body) {
        wire.append(c);
        if (c == dle)
            wire.append(c);
    }
    return wire + QByteArray("\x10\x03", 2);
}

QByteArray Swp08Dialect::statusReport(int destination, int source) const
{
    const int d = destination - 1;
    const int s = source - 1;
    return swp08SimFrame(bytesOf({0x04, 0x00, (d / 128) << 4 | s / 128, d % 128, s % 128}));
}

Swp08RouterState::Swp08RouterState(int size, int matrix) : ports(size), matrixNumber(matrix)
{
    for (int n = 1; n <= size; ++n) {
        sourceNames.append(QStringLiteral("IN %1").arg(n));
        destinationNames.append(QStringLiteral("OUT %1").arg(n));
    }
}

int Swp08RouterState::source(const CrosspointTable &table, int level, int destination) const
{
    if (level == 0)
        return table.source(destination);
    return levels.value(level).value(destination, 1);
}

QByteArray Swp08RouterState::connected(int level, int destination, int source, bool extended) const
{
    if (extended || destination > 1023 || source > 1023 || level > 15 || matrixNumber > 15)
        return bytesOf({0x84, matrixNumber, level, destination >> 8, destination, source >> 8, source, 0});
    return bytesOf({0x04, matrixNumber << 4 | level, (destination / 128) << 4 | source / 128, destination % 128,
                    source % 128});
}

void Swp08RouterState::setProtect(int output, int device, int state)
{
    if (state == 0)
        protects.remove(output - 1);
    else
        protects.insert(output - 1, {state, device});
}

QByteArray Swp08RouterState::protectBroadcast(int output) const
{
    const QPair<int, int> p = protects.value(output - 1, {0, 0});
    const int d = output - 1;
    return bytesOf({p.first ? 0x0D : 0x0F, matrixNumber << 4, p.first, (d / 128) << 4 | p.second / 128, d % 128,
                    p.second % 128});
}

QList<QByteArray> Swp08RouterState::dump(const CrosspointTable &table, int level, bool extended) const
{
    QList<QByteArray> out;
    const int chunk = extended ? extendedDumpPerMessage : dumpPerMessage;
    for (int first = 0; first < ports; first += chunk) {
        const int count = std::min(chunk, ports - first);
        QByteArray data = extended ? bytesOf({0x97, matrixNumber, level, count, first >> 8, first})
                                   : bytesOf({0x17, matrixNumber << 4 | level, count, first >> 8, first});
        for (int d = first; d < first + count; ++d) {
            const int s = source(table, level, d + 1) - 1;
            data += bytesOf({s >> 8, s});
        }
        out.append(data);
    }
    return out;
}

QList<QByteArray> Swp08RouterState::names(bool sources, int level, int code, bool extended) const
{
    QList<QByteArray> out;
    const QStringList &list = sources ? sourceNames : destinationNames;
    const int length = nameLength(code);
    const int chunk = namesPerMessage(code);
    if (length == 0)
        return out;
    for (int first = 0; first < list.size(); first += chunk) {
        const int count = std::min<int>(chunk, int(list.size()) - first);
        QByteArray data;
        if (extended)
            data = sources ? bytesOf({0xEA, matrixNumber, level}) : bytesOf({0xEB, matrixNumber});
        else
            data = bytesOf({sources ? 0x6A : 0x6B, matrixNumber << 4 | (sources ? level : 0)});
        data += bytesOf({code, first >> 8, first, count});
        for (int i = first; i < first + count; ++i)
            data += list.at(i).toLatin1().left(length).leftJustified(length, ' ');
        out.append(data);
    }
    return out;
}

QList<Swp08Exchange> Swp08RouterState::consume(QByteArray &buffer, CrosspointTable &table)
{
    QList<Swp08Exchange> out;
    for (;;) {
        const qsizetype start = buffer.indexOf(dle);
        if (start < 0) {
            buffer.clear();
            return out;
        }
        buffer.remove(0, start);
        if (buffer.size() < 2)
            return out;
        const char kind = buffer.at(1);
        if (kind == 0x06 || kind == 0x15) {
            Swp08Exchange x;
            x.request = kind == 0x06 ? "ACK" : "NAK";
            x.ack = kind == 0x06;
            x.nak = !x.ack;
            buffer.remove(0, 2);
            if (!deaf)
                out.append(x);
            continue;
        }
        if (kind != 0x02) {
            buffer.remove(0, 1);
            continue;
        }
        // A frame: un-double until DLE ETX.
        QByteArray body;
        qsizetype i = 2;
        bool ended = false;
        bool broken = false;
        while (i + 1 < buffer.size() || (i < buffer.size() && buffer.at(i) != dle)) {
            const char c = buffer.at(i);
            if (c != dle) {
                body.append(c);
                ++i;
                continue;
            }
            const char next = buffer.at(i + 1);
            if (next == dle) {
                body.append(dle);
                i += 2;
            } else if (next == 0x03) {
                i += 2;
                ended = true;
                break;
            } else if (next == 0x06 || next == 0x15) {
                // An acknowledgement in the middle of a frame.
                Swp08Exchange x;
                x.request = next == 0x06 ? "ACK" : "NAK";
                x.ack = next == 0x06;
                x.nak = !x.ack;
                if (!deaf)
                    out.append(x);
                buffer.remove(i, 2);
            } else {
                broken = true;
                break;
            }
        }
        if (!ended && !broken) {
            if (buffer.size() > 1024)
                buffer.clear();
            return out;
        }
        if (broken) {
            buffer.remove(0, i);
            Swp08Exchange x;
            x.request = "BAD";
            x.answer = QByteArray("\x10\x15", 2);
            x.note = QStringLiteral("broken frame");
            if (!deaf)
                out.append(x);
            continue;
        }
        buffer.remove(0, i);
        if (deaf) {
            // Seen on the line, neither acknowledged nor carried out.
            Swp08Exchange x;
            x.request = body.left(std::max<qsizetype>(body.size() - 2, 0));
            x.note = QStringLiteral("no ACK fault");
            out.append(x);
            continue;
        }
        int sum = 0;
        for (const char c : body)
            sum += quint8(c);
        if (body.size() < 3 || sum % 256 != 0 || byteAt(body, int(body.size()) - 2) != body.size() - 2) {
            Swp08Exchange x;
            x.request = "BAD";
            x.answer = QByteArray("\x10\x15", 2);
            x.note = QStringLiteral("bad checksum or byte count");
            out.append(x);
            continue;
        }
        Swp08Exchange x = answer(body.left(body.size() - 2), table);
        x.answer = QByteArray("\x10\x06", 2);
        out.append(x);
    }
}

Swp08Exchange Swp08RouterState::answer(const QByteArray &data, CrosspointTable &table)
{
    Swp08Exchange x;
    x.request = data;
    const int command = byteAt(data, 0);
    const int n = int(data.size()) - 1;
    const auto invalid = [&](const QString &why) {
        x.note = why;
        x.toSender = {bytesOf({0x63, command})};
        return x;
    };
    const bool extended = command & 0x80;
    int matrix = 0;
    int level = 0;
    int destination = 0;
    int src = 0;
    // The matrix and level, and the numbers, of the crosspoint and protect messages.
    const auto standardNumbers = [&](bool withSource) {
        matrix = byteAt(data, 1) >> 4;
        level = byteAt(data, 1) & 15;
        destination = ((byteAt(data, 2) >> 4) & 7) * 128 + byteAt(data, 3);
        src = withSource ? (byteAt(data, 2) & 7) * 128 + byteAt(data, 4) : 0;
    };
    const auto extendedNumbers = [&](bool withSource) {
        matrix = byteAt(data, 1);
        level = byteAt(data, 2);
        destination = wordAt(data, 3);
        src = withSource ? wordAt(data, 5) : 0;
    };

    switch (command) {
    case 0x01:
    case 0x81:
    case 0x02:
    case 0x82: {
        const bool connect = (command & 0x7F) == 0x02;
        const int expected = (extended ? 4 : 3) + (connect ? (extended ? 2 : 1) : 0);
        if (n != expected)
            return invalid(QStringLiteral("wrong length"));
        if (extended)
            extendedNumbers(connect);
        else
            standardNumbers(connect);
        if (matrix != matrixNumber) {
            x.note = QStringLiteral("not this router's matrix");
            return x;
        }
        if (destination >= ports || src >= ports)
            return invalid(QStringLiteral("no such port"));
        const int current = source(table, level, destination + 1) - 1;
        const auto tally = [&](int s) {
            QByteArray t = connected(level, destination, s, extended);
            t[0] = char(extended ? 0x83 : 0x03);
            return t;
        };
        if (!connect) {
            x.toSender = {tally(current)};
            return x;
        }
        if (protects.value(destination).first != 0) {
            // Refused: the asker is told the crosspoint as it stays.
            x.note = QStringLiteral("destination protected");
            x.toSender = {tally(current)};
            return x;
        }
        if (level == 0)
            table.set(destination + 1, src + 1);
        else
            levels[level][destination + 1] = src + 1;
        x.toAll = {connected(level, destination, src)};
        return x;
    }
    case 0x15:
    case 0x95:
        if (n != (extended ? 2 : 1))
            return invalid(QStringLiteral("wrong length"));
        matrix = extended ? byteAt(data, 1) : byteAt(data, 1) >> 4;
        level = extended ? byteAt(data, 2) : byteAt(data, 1) & 15;
        if (matrix != matrixNumber) {
            x.note = QStringLiteral("not this router's matrix");
            return x;
        }
        x.toSender = dump(table, level, extended);
        return x;
    case 0x64:
    case 0xE4:
    case 0x66:
    case 0xE6: {
        const bool sources = (command & 0x7F) == 0x64;
        const int expected = extended ? (sources ? 3 : 2) : 2;
        if (n != expected)
            return invalid(QStringLiteral("wrong length"));
        matrix = extended ? byteAt(data, 1) : byteAt(data, 1) >> 4;
        level = extended ? (sources ? byteAt(data, 2) : 0) : byteAt(data, 1) & 15;
        const int code = byteAt(data, n);
        if (matrix != matrixNumber || nameLength(code) == 0)
            return invalid(QStringLiteral("no such matrix or name length"));
        x.toSender = names(sources, level, code, extended);
        return x;
    }
    case 0x13: {
        if (n != 3)
            return invalid(QStringLiteral("wrong length"));
        const int first = wordAt(data, 2);
        for (int from = first; from < ports; from += dumpPerMessage) {
            const int count = std::min(dumpPerMessage, ports - from);
            QByteArray reply = bytesOf({0x14, byteAt(data, 1), count, from >> 8, from});
            for (int d = from; d < from + count; ++d) {
                const QPair<int, int> p = protects.value(d, {0, 0});
                const int word = (p.first << 12) | p.second;
                reply += bytesOf({word >> 8, word});
            }
            x.toSender.append(reply);
        }
        return x;
    }
    case 0x0A:
        if (n != 3)
            return invalid(QStringLiteral("wrong length"));
        standardNumbers(false);
        x.toSender = {protectBroadcast(destination + 1)};
        x.toSender[0][0] = char(0x0B);
        return x;
    case 0x08:
        x.toSender = {bytesOf({0x09, 0x02, 0x02})};
        return x;
    case 0x61:
        x.toSender = {bytesOf({0x62, 6, 10, 3, 4, 11, 13, 15, 23, 1, 2, 8, 10, 19, 21, 97, 100, 102, 149})};
        return x;
    case 0x12:
        x.note = QStringLiteral("device name told");
        return x;
    case 0x63:
        x.note = QStringLiteral("the other side found a message invalid");
        return x;
    default:
        return invalid(QStringLiteral("not a command this router takes"));
    }
}
