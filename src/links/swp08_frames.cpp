#include "links/swp08_frames.h"

#include <algorithm>

namespace marlin {

// ---------------------------------------------------------------- framing

QByteArray Swp08Ack() { return QByteArray("\x10\x06", 2); }
QByteArray Swp08Nak() { return QByteArray("\x10\x15", 2); }

namespace {

void appendStuffed(QByteArray &out, char byte)
{
    out.append(byte);
    if (byte == kSwp08Dle)
        out.append(byte);
}

Swp08Event bad(Swp08Event::Fault fault)
{
    return Swp08Event{Swp08Event::Kind::Bad, fault, {}};
}

// body: everything between DLE STX and DLE ETX, un-doubled.
Swp08Event judge(const QByteArray &body)
{
    if (body.size() < 3)
        return bad(Swp08Event::Fault::TooShort);
    unsigned sum = 0;
    for (char c : body)
        sum += quint8(c);
    if ((sum & 0xFF) != 0)
        return bad(Swp08Event::Fault::Checksum);
    const qsizetype dataSize = body.size() - 2;
    if (quint8(body[dataSize]) != dataSize)
        return bad(Swp08Event::Fault::ByteCount);
    return Swp08Event{Swp08Event::Kind::Message, Swp08Event::Fault::None, body.first(dataSize)};
}

} // namespace

QByteArray EncodeSwp08Frame(QByteArrayView data)
{
    if (data.isEmpty() || data.size() > 255)
        return {};
    const auto count = char(data.size());
    unsigned sum = quint8(count);
    for (char c : data)
        sum += quint8(c);
    const auto checksum = char((0x100 - (sum & 0xFF)) & 0xFF);

    QByteArray out;
    out.reserve(2 * data.size() + 8);
    out.append(kSwp08Dle).append(kSwp08Stx);
    for (char c : data)
        appendStuffed(out, c);
    appendStuffed(out, count);
    appendStuffed(out, checksum);
    out.append(kSwp08Dle).append(kSwp08Etx);
    return out;
}

QList<Swp08Event> CutSwp08Frames(QByteArray &buffer)
{
    QList<Swp08Event> events;
    qsizetype pos = 0; // everything before pos is consumed
    for (;;) {
        // Hunt for a DLE; what comes before it is noise.
        const qsizetype dle = buffer.indexOf(kSwp08Dle, pos);
        if (dle < 0) {
            pos = buffer.size();
            break;
        }
        pos = dle;
        if (dle + 1 >= buffer.size())
            break; // a DLE at the end: wait for the byte that says what it is
        const char next = buffer[dle + 1];
        if (next == kSwp08AckByte || next == kSwp08NakByte) {
            events.append(Swp08Event{next == kSwp08AckByte ? Swp08Event::Kind::Ack : Swp08Event::Kind::Nak,
                                     Swp08Event::Fault::None,
                                     {}});
            pos = dle + 2;
            continue;
        }
        if (next == kSwp08Dle) {
            pos = dle + 1; // the second DLE may start something
            continue;
        }
        if (next != kSwp08Stx) {
            pos = dle + 2;
            continue;
        }

        // A frame from dle: collect its body until DLE ETX.
        QByteArray body;
        qsizetype at = dle + 2;
        bool incomplete = true;
        while (at < buffer.size()) {
            const char c = buffer[at];
            if (c != kSwp08Dle) {
                body.append(c);
                ++at;
                if (body.size() > kSwp08FrameLimit) {
                    events.append(bad(Swp08Event::Fault::TooLong));
                    pos = at;
                    incomplete = false;
                    break;
                }
                continue;
            }
            if (at + 1 >= buffer.size())
                break; // the byte after this DLE has not come
            const char after = buffer[at + 1];
            if (after == kSwp08Dle) {
                body.append(kSwp08Dle);
                at += 2;
                if (body.size() > kSwp08FrameLimit) {
                    events.append(bad(Swp08Event::Fault::TooLong));
                    pos = at;
                    incomplete = false;
                    break;
                }
            } else if (after == kSwp08Etx) {
                events.append(judge(body));
                pos = at + 2;
                incomplete = false;
                break;
            } else if (after == kSwp08AckByte || after == kSwp08NakByte) {
                // The other side acknowledges something while this frame is
                // still coming: report it now and take it out, so the frame
                // read again later does not report it twice.
                events.append(Swp08Event{after == kSwp08AckByte ? Swp08Event::Kind::Ack : Swp08Event::Kind::Nak,
                                         Swp08Event::Fault::None,
                                         {}});
                buffer.remove(at, 2);
            } else if (after == kSwp08Stx) {
                events.append(bad(Swp08Event::Fault::Broken));
                pos = at; // the new DLE STX starts the next frame
                incomplete = false;
                break;
            } else {
                events.append(bad(Swp08Event::Fault::Broken));
                pos = at + 2;
                incomplete = false;
                break;
            }
        }
        if (incomplete)
            break; // the frame stays from its DLE STX
    }
    buffer.remove(0, pos);
    return events;
}

void Swp08StreamDecoder::append(QByteArrayView bytes)
{
    buffer.append(bytes.data(), bytes.size());
    sinceEvent += bytes.size();
}

QList<Swp08Event> Swp08StreamDecoder::take()
{
    QList<Swp08Event> events = CutSwp08Frames(buffer);
    if (!events.isEmpty())
        sinceEvent = buffer.size();
    return events;
}

// ---------------------------------------------------------------- messages

int Swp08NameLength(int lengthCode)
{
    static constexpr int lengths[kSwp08NameCodes] = {4, 8, 12, 16, 32};
    return lengthCode >= 0 && lengthCode < kSwp08NameCodes ? lengths[lengthCode] : 0;
}

int Swp08NamesPerMessage(int lengthCode)
{
    static constexpr int counts[kSwp08NameCodes] = {32, 16, 10, 8, 7};
    return lengthCode >= 0 && lengthCode < kSwp08NameCodes ? counts[lengthCode] : 0;
}

namespace {

constexpr int kExtendedDumpLimit = 63;
constexpr int kWordDumpLimit = 64;
constexpr int kProtectDumpLimit = 64;

bool inRange(int value, int low, int high) { return value >= low && value <= high; }
bool isWord(int value) { return inRange(value, 0, 0xFFFF); }
bool isByte(int value) { return inRange(value, 0, 0xFF); }

void appendByte(QByteArray &out, int value) { out.append(char(value & 0xFF)); }
void appendWord(QByteArray &out, int value)
{
    appendByte(out, value >> 8);
    appendByte(out, value);
}

bool standardMatrixLevel(int matrix, int level)
{
    return inRange(matrix, 0, kSwp08StandardMatrixLimit) && inRange(level, 0, kSwp08StandardMatrixLimit);
}
char matrixLevel(int matrix, int level) { return char((matrix << 4) | level); }

// The multiplier byte and the two low parts of a standard message.
void appendSplit(QByteArray &out, int destination, int other)
{
    appendByte(out, ((destination / 128) << 4) | (other / 128));
    appendByte(out, destination % 128);
    appendByte(out, other % 128);
}

QByteArray paddedName(const QByteArray &name, int length)
{
    QByteArray out = name.left(length);
    out.append(QByteArray(length - out.size(), ' '));
    return out;
}

QByteArray trimmedName(QByteArrayView field)
{
    qsizetype end = field.size();
    while (end > 0 && (field[end - 1] == ' ' || field[end - 1] == '\0'))
        --end;
    return field.first(end).toByteArray();
}

QByteArray encode(const Swp08Crosspoint &m)
{
    const bool withSource = m.kind != Swp08Crosspoint::Interrogate;
    const int source = withSource ? m.source : 0;
    if (!isByte(m.matrix) || !isByte(m.level) || !isWord(m.destination) || !isWord(source))
        return {};
    const bool extended = m.extended || !standardMatrixLevel(m.matrix, m.level)
                          || m.destination > kSwp08StandardNumberLimit || source > kSwp08StandardNumberLimit;
    QByteArray out;
    if (extended) {
        appendByte(out, int(m.kind) + int(Swp08CmdExtended));
        appendByte(out, m.matrix);
        appendByte(out, m.level);
        appendWord(out, m.destination);
        if (withSource)
            appendWord(out, source);
        if (m.kind == Swp08Crosspoint::Tally || m.kind == Swp08Crosspoint::Connected)
            appendByte(out, 0);
        return out;
    }
    appendByte(out, m.kind);
    out.append(matrixLevel(m.matrix, m.level));
    appendSplit(out, m.destination, source);
    if (!withSource)
        out.chop(1);
    return out;
}

QByteArray encode(const Swp08TallyDumpRequest &m)
{
    if (!isByte(m.matrix) || !isByte(m.level))
        return {};
    QByteArray out;
    if (m.extended || !standardMatrixLevel(m.matrix, m.level)) {
        appendByte(out, Swp08CmdTallyDumpRequest + Swp08CmdExtended);
        appendByte(out, m.matrix);
        appendByte(out, m.level);
    } else {
        appendByte(out, Swp08CmdTallyDumpRequest);
        out.append(matrixLevel(m.matrix, m.level));
    }
    return out;
}

QByteArray encode(const Swp08TallyDump &m)
{
    if (!isWord(m.firstDestination) || m.sources.isEmpty())
        return {};
    for (int s : m.sources) {
        if (!isWord(s))
            return {};
    }
    QByteArray out;
    switch (m.form) {
    case Swp08TallyDump::Byte:
        if (!standardMatrixLevel(m.matrix, m.level) || !isByte(m.firstDestination) || m.sources.size() > 255
            || m.firstDestination + m.sources.size() - 1 > 255)
            return {};
        for (int s : m.sources) {
            if (!isByte(s))
                return {};
        }
        appendByte(out, Swp08CmdTallyDumpByte);
        out.append(matrixLevel(m.matrix, m.level));
        appendByte(out, int(m.sources.size()));
        appendByte(out, m.firstDestination);
        for (int s : m.sources)
            appendByte(out, s);
        return out;
    case Swp08TallyDump::Word:
        if (!standardMatrixLevel(m.matrix, m.level) || m.sources.size() > kWordDumpLimit)
            return {};
        appendByte(out, Swp08CmdTallyDumpWord);
        out.append(matrixLevel(m.matrix, m.level));
        break;
    case Swp08TallyDump::Extended:
        if (!isByte(m.matrix) || !isByte(m.level) || m.sources.size() > kExtendedDumpLimit)
            return {};
        appendByte(out, Swp08CmdExtendedTallyDump);
        appendByte(out, m.matrix);
        appendByte(out, m.level);
        break;
    }
    appendByte(out, int(m.sources.size()));
    appendWord(out, m.firstDestination);
    for (int s : m.sources)
        appendWord(out, s);
    return out;
}

QByteArray encode(const Swp08NamesRequest &m)
{
    const bool sources = m.kind == Swp08NamesRequest::AllSources || m.kind == Swp08NamesRequest::Source;
    const bool single = m.kind == Swp08NamesRequest::Source || m.kind == Swp08NamesRequest::Destination;
    const int level = sources ? m.level : 0;
    if (!isByte(m.matrix) || !isByte(level) || Swp08NameLength(m.lengthCode) == 0
        || (single && !isWord(m.number)))
        return {};
    QByteArray out;
    if (m.extended || !standardMatrixLevel(m.matrix, level)) {
        appendByte(out, int(m.kind) + int(Swp08CmdExtended));
        appendByte(out, m.matrix);
        if (sources)
            appendByte(out, level);
    } else {
        appendByte(out, m.kind);
        out.append(matrixLevel(m.matrix, level));
    }
    appendByte(out, m.lengthCode);
    if (single)
        appendWord(out, m.number);
    return out;
}

QByteArray encode(const Swp08Names &m)
{
    const bool sources = m.kind == Swp08Names::Sources;
    const int level = sources ? m.level : 0;
    const int length = Swp08NameLength(m.lengthCode);
    if (!isByte(m.matrix) || !isByte(level) || length == 0 || !isWord(m.first) || m.names.isEmpty()
        || m.names.size() > Swp08NamesPerMessage(m.lengthCode))
        return {};
    QByteArray out;
    if (m.extended || !standardMatrixLevel(m.matrix, level)) {
        appendByte(out, int(m.kind) + int(Swp08CmdExtended));
        appendByte(out, m.matrix);
        if (sources)
            appendByte(out, level);
    } else {
        appendByte(out, m.kind);
        out.append(matrixLevel(m.matrix, level));
    }
    appendByte(out, m.lengthCode);
    appendWord(out, m.first);
    appendByte(out, int(m.names.size()));
    for (const QByteArray &name : m.names)
        out.append(paddedName(name, length));
    return out;
}

QByteArray encode(const Swp08Protect &m)
{
    const bool withDevice = m.kind != Swp08Protect::Interrogate;
    const bool withState = m.kind == Swp08Protect::Tally || m.kind == Swp08Protect::Connected
                           || m.kind == Swp08Protect::Disconnected;
    const int device = withDevice ? m.device : 0;
    if (!isByte(m.matrix) || !isByte(m.level) || !isWord(m.destination) || !isWord(device)
        || (withState && !isByte(m.state)))
        return {};
    const bool extended = m.extended || !standardMatrixLevel(m.matrix, m.level)
                          || m.destination > kSwp08StandardNumberLimit || device > kSwp08StandardNumberLimit;
    QByteArray out;
    if (extended) {
        appendByte(out, int(m.kind) + int(Swp08CmdExtended));
        appendByte(out, m.matrix);
        appendByte(out, m.level);
        if (withState)
            appendByte(out, m.state);
        appendWord(out, m.destination);
        if (withDevice)
            appendWord(out, device);
        return out;
    }
    appendByte(out, m.kind);
    out.append(matrixLevel(m.matrix, m.level));
    if (withState)
        appendByte(out, m.state);
    appendSplit(out, m.destination, device);
    if (!withDevice)
        out.chop(1);
    return out;
}

QByteArray encode(const Swp08MasterProtect &m)
{
    if (!isByte(m.matrix) || !isByte(m.level) || !isWord(m.destination) || !isWord(m.device))
        return {};
    QByteArray out;
    appendByte(out, Swp08CmdMasterProtectConnect);
    appendByte(out, m.matrix);
    appendByte(out, m.level);
    appendWord(out, m.destination);
    appendWord(out, m.device);
    return out;
}

QByteArray encode(const Swp08ProtectName &m)
{
    if (!inRange(m.device, 0, kSwp08StandardNumberLimit))
        return {};
    QByteArray out;
    appendByte(out, m.response ? Swp08CmdProtectNameResponse : Swp08CmdProtectNameRequest);
    appendByte(out, m.device / 128);
    appendByte(out, m.device % 128);
    if (m.response)
        out.append(paddedName(m.name, 8));
    return out;
}

QByteArray encode(const Swp08ProtectDumpRequest &m)
{
    if (!isByte(m.matrix) || !isByte(m.level) || !isWord(m.firstDestination))
        return {};
    QByteArray out;
    if (m.extended || !standardMatrixLevel(m.matrix, m.level)) {
        appendByte(out, Swp08CmdProtectDumpRequest + Swp08CmdExtended);
        appendByte(out, m.matrix);
        appendByte(out, m.level);
    } else {
        appendByte(out, Swp08CmdProtectDumpRequest);
        out.append(matrixLevel(m.matrix, m.level));
    }
    appendWord(out, m.firstDestination);
    return out;
}

QByteArray encode(const Swp08ProtectDump &m)
{
    if (!isByte(m.matrix) || !isByte(m.level) || !isWord(m.firstDestination) || m.entries.isEmpty()
        || m.entries.size() > kProtectDumpLimit)
        return {};
    for (const Swp08ProtectDump::Entry &e : m.entries) {
        if (!inRange(e.state, 0, 7) || !inRange(e.device, 0, kSwp08StandardNumberLimit))
            return {};
    }
    QByteArray out;
    if (m.extended || !standardMatrixLevel(m.matrix, m.level)) {
        appendByte(out, Swp08CmdProtectDump + Swp08CmdExtended);
        appendByte(out, m.matrix);
        appendByte(out, m.level);
    } else {
        appendByte(out, Swp08CmdProtectDump);
        out.append(matrixLevel(m.matrix, m.level));
    }
    appendByte(out, int(m.entries.size()));
    appendWord(out, m.firstDestination);
    for (const Swp08ProtectDump::Entry &e : m.entries)
        appendWord(out, (e.state << 12) | e.device);
    return out;
}

QByteArray encode(const Swp08Implementation &m)
{
    QByteArray out;
    if (!m.response) {
        appendByte(out, Swp08CmdImplementationRequest);
        return out;
    }
    if (m.outputs.size() > 126 || m.inputs.size() > 126 || m.outputs.size() + m.inputs.size() > 252)
        return {};
    for (const QList<int> *list : {&m.outputs, &m.inputs}) {
        for (int c : *list) {
            if (!isByte(c))
                return {};
        }
    }
    appendByte(out, Swp08CmdImplementationStatus);
    appendByte(out, int(m.outputs.size()));
    appendByte(out, int(m.inputs.size()));
    for (int c : m.outputs)
        appendByte(out, c);
    for (int c : m.inputs)
        appendByte(out, c);
    return out;
}

QByteArray encode(const Swp08DualStatus &m)
{
    QByteArray out;
    if (!m.response) {
        appendByte(out, Swp08CmdDualStatusRequest);
        return out;
    }
    if (!inRange(m.idleState, 0, 2))
        return {};
    appendByte(out, Swp08CmdDualStatus);
    appendByte(out, (m.slaveActive ? 1 : 0) | (m.active ? 2 : 0));
    appendByte(out, m.idleState);
    return out;
}

QByteArray encode(const Swp08Invalid &m)
{
    if (!isByte(m.command))
        return {};
    QByteArray out;
    appendByte(out, Swp08CmdInvalid);
    appendByte(out, m.command);
    return out;
}

// ---------------------------------------------------------------- decoding

// Reads message bytes; every access is checked against the size first.
class Reader {
public:
    explicit Reader(QByteArrayView bytes) : bytes(bytes) {}
    qsizetype size() const { return bytes.size(); }
    int byte(qsizetype i) const { return quint8(bytes[i]); }
    int word(qsizetype i) const { return (byte(i) << 8) | byte(i + 1); }
    QByteArrayView slice(qsizetype i, qsizetype n) const { return bytes.sliced(i, n); }

private:
    QByteArrayView bytes;
};

struct Split {
    int destination = 0;
    int other = 0;
    bool flag = false;
};

// A multiplier and the two low bytes after it; nothing when bit 7 of any is set.
std::optional<Split> readSplit(const Reader &r, qsizetype at, bool withOther)
{
    const int mult = r.byte(at);
    const int low = r.byte(at + 1);
    const int otherLow = withOther ? r.byte(at + 2) : 0;
    if ((mult & 0x80) || (low & 0x80) || (otherLow & 0x80))
        return std::nullopt;
    return Split{((mult >> 4) & 7) * 128 + low, (mult & 7) * 128 + otherLow, (mult & 0x08) != 0};
}

Swp08Decoded ok(int command, Swp08Message message)
{
    return Swp08Decoded{Swp08Decoded::Result::Ok, command, std::move(message)};
}

Swp08Decoded malformed(int command) { return Swp08Decoded{Swp08Decoded::Result::Malformed, command, {}}; }

Swp08Decoded decodeCrosspoint(int command, const Reader &r)
{
    const bool extended = command & Swp08CmdExtended;
    const auto kind = Swp08Crosspoint::Kind(command & 0x7F);
    const bool withSource = kind != Swp08Crosspoint::Interrogate;
    const bool withStatus = kind == Swp08Crosspoint::Tally || kind == Swp08Crosspoint::Connected;
    Swp08Crosspoint m;
    m.kind = kind;
    m.extended = extended;
    if (extended) {
        const qsizetype size = withSource ? 6 : 4;
        if (r.size() != size && !(withStatus && r.size() == size + 1))
            return malformed(command);
        m.matrix = r.byte(0);
        m.level = r.byte(1);
        m.destination = r.word(2);
        m.source = withSource ? r.word(4) : 0;
        m.status = r.size() == size + 1 ? r.byte(size) : 0;
        return ok(command, m);
    }
    if (r.size() != (withSource ? 4 : 3))
        return malformed(command);
    const auto split = readSplit(r, 1, withSource);
    if (!split)
        return malformed(command);
    m.matrix = r.byte(0) >> 4;
    m.level = r.byte(0) & 0x0F;
    m.destination = split->destination;
    // An interrogate's multiplier carries no source: its low bits are not read.
    m.source = withSource ? split->other : 0;
    m.badSource = withSource && split->flag;
    return ok(command, m);
}

Swp08Decoded decodeTallyDump(int command, const Reader &r)
{
    Swp08TallyDump m;
    qsizetype at = 0;
    if (command == Swp08CmdExtendedTallyDump) {
        if (r.size() < 3)
            return malformed(command);
        m.form = Swp08TallyDump::Extended;
        m.matrix = r.byte(0);
        m.level = r.byte(1);
        at = 2;
    } else {
        if (r.size() < 2)
            return malformed(command);
        m.form = command == Swp08CmdTallyDumpByte ? Swp08TallyDump::Byte : Swp08TallyDump::Word;
        m.matrix = r.byte(0) >> 4;
        m.level = r.byte(0) & 0x0F;
        at = 1;
    }
    const int count = r.byte(at++);
    const int width = m.form == Swp08TallyDump::Byte ? 1 : 2;
    if (count == 0 || r.size() != at + width + qsizetype(count) * width)
        return malformed(command);
    m.firstDestination = width == 1 ? r.byte(at) : r.word(at);
    at += width;
    m.sources.reserve(count);
    for (int i = 0; i < count; ++i, at += width)
        m.sources.append(width == 1 ? r.byte(at) : r.word(at));
    return ok(command, m);
}

Swp08Decoded decodeNamesRequest(int command, const Reader &r)
{
    const bool extended = command & Swp08CmdExtended;
    Swp08NamesRequest m;
    m.kind = Swp08NamesRequest::Kind(command & 0x7F);
    m.extended = extended;
    const bool sources = m.kind == Swp08NamesRequest::AllSources || m.kind == Swp08NamesRequest::Source;
    const bool single = m.kind == Swp08NamesRequest::Source || m.kind == Swp08NamesRequest::Destination;
    qsizetype at = 0;
    if (extended) {
        const qsizetype size = (sources ? 3 : 2) + (single ? 2 : 0);
        if (r.size() != size)
            return malformed(command);
        m.matrix = r.byte(at++);
        m.level = sources ? r.byte(at++) : 0;
    } else {
        const qsizetype size = 2 + (single ? 2 : 0);
        if (!single && r.size() == 1) {
            // Seen from a client that sends the length code alone.
            m.matrixByteMissing = true;
        } else {
            if (r.size() != size)
                return malformed(command);
            m.matrix = r.byte(at) >> 4;
            m.level = sources ? r.byte(at) & 0x0F : 0;
            ++at;
        }
    }
    m.lengthCode = r.byte(at++);
    if (Swp08NameLength(m.lengthCode) == 0)
        return malformed(command);
    if (single)
        m.number = r.word(at);
    return ok(command, m);
}

Swp08Decoded decodeNames(int command, const Reader &r)
{
    const bool extended = command & Swp08CmdExtended;
    Swp08Names m;
    m.kind = Swp08Names::Kind(command & 0x7F);
    m.extended = extended;
    const bool sources = m.kind == Swp08Names::Sources;
    qsizetype at = 0;
    const qsizetype header = (extended && sources ? 6 : 5);
    if (r.size() < header)
        return malformed(command);
    if (extended) {
        m.matrix = r.byte(at++);
        m.level = sources ? r.byte(at++) : 0;
    } else {
        // Destination names belong to the matrix: the low nibble is not read.
        m.matrix = r.byte(at) >> 4;
        m.level = sources ? r.byte(at) & 0x0F : 0;
        ++at;
    }
    m.lengthCode = r.byte(at++);
    const int length = Swp08NameLength(m.lengthCode);
    m.first = r.word(at);
    at += 2;
    const int count = r.byte(at++);
    if (length == 0 || count == 0 || r.size() != at + qsizetype(count) * length)
        return malformed(command);
    m.names.reserve(count);
    for (int i = 0; i < count; ++i, at += length)
        m.names.append(trimmedName(r.slice(at, length)));
    return ok(command, m);
}

Swp08Decoded decodeProtect(int command, const Reader &r)
{
    const bool extended = command & Swp08CmdExtended;
    Swp08Protect m;
    m.kind = Swp08Protect::Kind(command & 0x7F);
    m.extended = extended;
    const bool withDevice = m.kind != Swp08Protect::Interrogate;
    const bool withState = m.kind == Swp08Protect::Tally || m.kind == Swp08Protect::Connected
                           || m.kind == Swp08Protect::Disconnected;
    qsizetype at = 0;
    if (extended) {
        if (r.size() != 4 + (withState ? 1 : 0) + (withDevice ? 2 : 0))
            return malformed(command);
        m.matrix = r.byte(at++);
        m.level = r.byte(at++);
        m.state = withState ? r.byte(at++) : 0;
        m.destination = r.word(at);
        m.device = withDevice ? r.word(at + 2) : 0;
        return ok(command, m);
    }
    if (r.size() != 3 + (withState ? 1 : 0) + (withDevice ? 1 : 0))
        return malformed(command);
    m.matrix = r.byte(at) >> 4;
    m.level = r.byte(at) & 0x0F;
    ++at;
    m.state = withState ? r.byte(at++) : 0;
    // The multiplier's bit 3 means nothing here.
    const auto split = readSplit(r, at, withDevice);
    if (!split)
        return malformed(command);
    m.destination = split->destination;
    m.device = withDevice ? split->other : 0;
    return ok(command, m);
}

Swp08Decoded decodeProtectDump(int command, const Reader &r)
{
    const bool extended = command & Swp08CmdExtended;
    Swp08ProtectDump m;
    m.extended = extended;
    qsizetype at = 0;
    if (r.size() < (extended ? 5 : 4))
        return malformed(command);
    if (extended) {
        m.matrix = r.byte(at++);
        m.level = r.byte(at++);
    } else {
        m.matrix = r.byte(at) >> 4;
        m.level = r.byte(at) & 0x0F;
        ++at;
    }
    const int count = r.byte(at++);
    m.firstDestination = r.word(at);
    at += 2;
    if (count == 0 || r.size() != at + 2 * qsizetype(count))
        return malformed(command);
    for (int i = 0; i < count; ++i, at += 2) {
        const int word = r.word(at);
        m.entries.append({(word >> 12) & 7, word & 0x3FF});
    }
    return ok(command, m);
}

} // namespace

QByteArray EncodeSwp08Message(const Swp08Message &message)
{
    return std::visit([](const auto &m) { return encode(m); }, message);
}

QList<QByteArray> EncodeSwp08TallyDumps(int matrix, int level, int firstDestination, const QList<int> &sources,
                                        bool extended)
{
    QList<QByteArray> out;
    const bool useExtended = extended || !standardMatrixLevel(matrix, level);
    const int chunk = useExtended ? kExtendedDumpLimit : kWordDumpLimit;
    for (qsizetype i = 0; i < sources.size(); i += chunk) {
        Swp08TallyDump dump;
        dump.form = useExtended ? Swp08TallyDump::Extended : Swp08TallyDump::Word;
        dump.matrix = matrix;
        dump.level = level;
        dump.firstDestination = firstDestination + int(i);
        dump.sources = sources.mid(i, chunk);
        QByteArray data = encode(dump);
        if (data.isEmpty())
            return {};
        out.append(data);
    }
    return out;
}

QList<QByteArray> EncodeSwp08NameResponses(const Swp08Names &names)
{
    QList<QByteArray> out;
    const int chunk = Swp08NamesPerMessage(names.lengthCode);
    if (chunk == 0)
        return out;
    for (qsizetype i = 0; i < names.names.size(); i += chunk) {
        Swp08Names part = names;
        part.first = names.first + int(i);
        part.names = names.names.mid(i, chunk);
        QByteArray data = encode(part);
        if (data.isEmpty())
            return {};
        out.append(data);
    }
    return out;
}

Swp08Decoded DecodeSwp08Message(QByteArrayView data)
{
    if (data.isEmpty())
        return malformed(-1);
    const int command = quint8(data[0]);
    const Reader r(data.sliced(1));
    switch (command) {
    case Swp08CmdInterrogate:
    case Swp08CmdConnect:
    case Swp08CmdTally:
    case Swp08CmdConnected:
    case Swp08CmdInterrogate + Swp08CmdExtended:
    case Swp08CmdConnect + Swp08CmdExtended:
    case Swp08CmdTally + Swp08CmdExtended:
    case Swp08CmdConnected + Swp08CmdExtended:
        return decodeCrosspoint(command, r);
    case Swp08CmdTallyDumpRequest:
        if (r.size() != 1)
            return malformed(command);
        return ok(command, Swp08TallyDumpRequest{r.byte(0) >> 4, r.byte(0) & 0x0F, false});
    case Swp08CmdTallyDumpRequest + Swp08CmdExtended:
        if (r.size() != 2)
            return malformed(command);
        return ok(command, Swp08TallyDumpRequest{r.byte(0), r.byte(1), true});
    case Swp08CmdTallyDumpByte:
    case Swp08CmdTallyDumpWord:
    case Swp08CmdExtendedTallyDump:
        return decodeTallyDump(command, r);
    case Swp08CmdAllSourceNamesRequest:
    case Swp08CmdSourceNameRequest:
    case Swp08CmdAllDestinationNamesRequest:
    case Swp08CmdDestinationNameRequest:
    case Swp08CmdAllSourceNamesRequest + Swp08CmdExtended:
    case Swp08CmdSourceNameRequest + Swp08CmdExtended:
    case Swp08CmdAllDestinationNamesRequest + Swp08CmdExtended:
    case Swp08CmdDestinationNameRequest + Swp08CmdExtended:
        return decodeNamesRequest(command, r);
    case Swp08CmdSourceNames:
    case Swp08CmdDestinationNames:
    case Swp08CmdSourceNames + Swp08CmdExtended:
    case Swp08CmdDestinationNames + Swp08CmdExtended:
        return decodeNames(command, r);
    case Swp08CmdProtectInterrogate:
    case Swp08CmdProtectTally:
    case Swp08CmdProtectConnect:
    case Swp08CmdProtectConnected:
    case Swp08CmdProtectDisconnect:
    case Swp08CmdProtectDisconnected:
    case Swp08CmdProtectInterrogate + Swp08CmdExtended:
    case Swp08CmdProtectTally + Swp08CmdExtended:
    case Swp08CmdProtectConnect + Swp08CmdExtended:
    case Swp08CmdProtectConnected + Swp08CmdExtended:
    case Swp08CmdProtectDisconnect + Swp08CmdExtended:
    case Swp08CmdProtectDisconnected + Swp08CmdExtended:
        return decodeProtect(command, r);
    case Swp08CmdMasterProtectConnect:
        if (r.size() != 6)
            return malformed(command);
        return ok(command, Swp08MasterProtect{r.byte(0), r.byte(1), r.word(2), r.word(4)});
    case Swp08CmdProtectNameRequest:
    case Swp08CmdProtectNameResponse: {
        const bool response = command == Swp08CmdProtectNameResponse;
        if (r.size() != (response ? 10 : 2) || (r.byte(1) & 0x80))
            return malformed(command);
        Swp08ProtectName m;
        m.response = response;
        m.device = (r.byte(0) & 7) * 128 + r.byte(1);
        if (response)
            m.name = trimmedName(r.slice(2, 8));
        return ok(command, m);
    }
    case Swp08CmdProtectDumpRequest:
        if (r.size() != 3)
            return malformed(command);
        return ok(command, Swp08ProtectDumpRequest{r.byte(0) >> 4, r.byte(0) & 0x0F, r.word(1), false});
    case Swp08CmdProtectDumpRequest + Swp08CmdExtended:
        if (r.size() != 4)
            return malformed(command);
        return ok(command, Swp08ProtectDumpRequest{r.byte(0), r.byte(1), r.word(2), true});
    case Swp08CmdProtectDump:
    case Swp08CmdProtectDump + Swp08CmdExtended:
        return decodeProtectDump(command, r);
    case Swp08CmdImplementationRequest:
        if (r.size() != 0)
            return malformed(command);
        return ok(command, Swp08Implementation{});
    case Swp08CmdImplementationStatus: {
        if (r.size() < 2 || r.size() != 2 + r.byte(0) + r.byte(1))
            return malformed(command);
        Swp08Implementation m;
        m.response = true;
        const int outputs = r.byte(0);
        const int inputs = r.byte(1);
        for (int i = 0; i < outputs; ++i)
            m.outputs.append(r.byte(2 + i));
        for (int i = 0; i < inputs; ++i)
            m.inputs.append(r.byte(2 + outputs + i));
        return ok(command, m);
    }
    case Swp08CmdDualStatusRequest:
        if (r.size() != 0)
            return malformed(command);
        return ok(command, Swp08DualStatus{});
    case Swp08CmdDualStatus:
        if (r.size() != 2)
            return malformed(command);
        return ok(command, Swp08DualStatus{true, (r.byte(0) & 1) != 0, (r.byte(0) & 2) != 0, r.byte(1)});
    case Swp08CmdInvalid:
        if (r.size() != 1)
            return malformed(command);
        return ok(command, Swp08Invalid{r.byte(0)});
    default:
        return Swp08Decoded{Swp08Decoded::Result::Unknown, command, {}};
    }
}

} // namespace marlin
