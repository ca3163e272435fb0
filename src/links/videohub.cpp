#include "videohub.h"

#include "router/take_string.h"

namespace marlin {

namespace {

// The end of the last complete block in buffer (just past its empty line),
// 0 when none has ended.
qsizetype completeBlocksEnd(const QByteArray &buffer)
{
    for (qsizetype i = buffer.size() - 1; i >= 1; --i) {
        if (buffer[i] != '\n')
            continue;
        const qsizetype before = buffer[i - 1] == '\r' ? i - 2 : i - 1;
        if (before >= 0 && buffer[before] == '\n')
            return i + 1;
    }
    return 0;
}

// Drops the empty lines (LF or CR LF) at the front of buffer: they are no
// block, and what is left does not depend on how the bytes were cut.
void dropEmptyLines(QByteArray &buffer)
{
    qsizetype start = 0;
    for (;;) {
        if (start < buffer.size() && buffer[start] == '\n')
            ++start;
        else if (start + 1 < buffer.size() && buffer[start] == '\r' && buffer[start + 1] == '\n')
            start += 2;
        else
            break;
    }
    buffer.remove(0, start);
}

// Cuts every complete block off the front of rxBuffer, in order.
QList<VideohubBlock> cutBlocks(QByteArray &rxBuffer)
{
    QList<VideohubBlock> blocks;
    dropEmptyLines(rxBuffer);
    const qsizetype end = completeBlocksEnd(rxBuffer);
    if (end == 0)
        return blocks;
    VideohubCutter cutter;
    cutter.append(QByteArrayView(rxBuffer).first(end));
    rxBuffer.remove(0, end);
    while (const std::optional<VideohubBlock> block = cutter.next())
        blocks.append(*block);
    return blocks;
}

// A decimal number without sign, below the port limit; -1 otherwise.
int portNumber(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 6)
        return -1;
    int n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n < VideohubSession::kPortLimit ? n : -1;
}

// "<out> <in>" of a routing block, as a 1-based crosspoint.
std::optional<Crosspoint> routeOf(const QByteArray &line)
{
    const std::optional<VideohubIndexedLine> indexed = parseVideohubIndexedLine(line);
    if (!indexed || indexed->index >= VideohubSession::kPortLimit)
        return std::nullopt;
    const int input = portNumber(indexed->value);
    if (input < 0)
        return std::nullopt;
    return Crosspoint{indexed->index + 1, input + 1};
}

// "Key: value" of a key line.
std::optional<std::pair<QByteArray, QByteArray>> keyLine(const QByteArray &line)
{
    const qsizetype colon = line.indexOf(": ");
    if (colon <= 0)
        return std::nullopt;
    return std::pair{line.left(colon), line.mid(colon + 2)};
}

void setAt(std::vector<bool> &seen, int &count, int index)
{
    if (std::size_t(index) >= seen.size())
        seen.resize(std::size_t(index) + 1, false);
    if (!seen[std::size_t(index)]) {
        seen[std::size_t(index)] = true;
        ++count;
    }
}

bool covers(int seen, int announced) { return announced <= 0 || seen >= announced; }

} // namespace

QByteArray BuildVideohubTake(QByteArrayView takeString)
{
    const TakeString take = ParseTakeString(takeString);
    if (!take.source || !take.destination || *take.source < 1 || *take.destination < 1)
        return {};
    return writeVideohubBlock("VIDEO OUTPUT ROUTING",
                              {QByteArray::number(*take.destination - 1) + ' ' + QByteArray::number(*take.source - 1)});
}

QByteArray VideohubPing() { return QByteArrayLiteral("PING:\n\n"); }

void VideohubSession::startDump()
{
    complete = false;
    routed.clear();
    locked.clear();
    inputNamed.clear();
    outputNamed.clear();
    routedCount = lockedCount = inputNamedCount = outputNamedCount = 0;
}

void VideohubSession::checkComplete()
{
    // Without END PRELUDE (routers before protocol 2.7 never send it) the
    // dump is whole once every block a router always sends has told every
    // port of the announced counts.
    if (complete || !present || inputs < 0 || outputs < 0)
        return;
    complete = covers(routedCount, outputs) && covers(lockedCount, outputs) && covers(inputNamedCount, inputs)
               && covers(outputNamedCount, outputs);
}

void VideohubSession::read(const VideohubBlock &block, ReplyScan &scan)
{
    if (block.isAck() || block.isNak()) {
        const QByteArray request = requests.empty() ? QByteArray() : requests.front();
        if (!requests.empty())
            requests.pop_front();
        if (block.isAck()) {
            ++acks;
            return;
        }
        ++naks;
        VideohubCutter cutter;
        cutter.append(request);
        const std::optional<VideohubBlock> asked = cutter.next();
        if (asked && asked->header == "VIDEO OUTPUT ROUTING") {
            for (const QByteArray &line : asked->lines) {
                if (const std::optional<Crosspoint> x = routeOf(line))
                    scan.refusals.append("output " + QByteArray::number(x->destination) + " to input "
                                         + QByteArray::number(x->source));
            }
        } else if (asked && asked->header != "PING") {
            scan.refusals.append(asked->header);
        }
        return;
    }
    if (block.malformed)
        return;
    const QByteArray &h = block.header;
    if (h == "PROTOCOL PREAMBLE") {
        preamble = true;
    } else if (h == "VIDEOHUB DEVICE") {
        for (const QByteArray &line : block.lines) {
            const auto key = keyLine(line);
            if (!key)
                continue;
            if (key->first == "Device present") {
                const bool nowPresent = key->second == "true";
                if (nowPresent && !present)
                    startDump();   // a device came back: its state follows again
                present = nowPresent;
                if (!present)
                    complete = false;
            } else if (key->first == "Video inputs") {
                inputs = std::max(portNumber(key->second), 0);
            } else if (key->first == "Video outputs") {
                outputs = std::max(portNumber(key->second), 0);
            }
        }
    } else if (h == "VIDEO OUTPUT ROUTING") {
        for (const QByteArray &line : block.lines) {
            if (const std::optional<Crosspoint> x = routeOf(line)) {
                scan.reports.append(*x);
                setAt(routed, routedCount, x->destination - 1);
            }
        }
    } else if (h == "VIDEO OUTPUT LOCKS") {
        for (const QByteArray &line : block.lines) {
            const std::optional<VideohubIndexedLine> indexed = parseVideohubIndexedLine(line);
            if (!indexed || indexed->index >= kPortLimit || indexed->value.size() != 1
                || !QByteArrayView("UOL").contains(indexed->value[0]))
                continue;
            if (std::size_t(indexed->index) >= lockLetters.size())
                lockLetters.resize(std::size_t(indexed->index) + 1, ' ');
            lockLetters[std::size_t(indexed->index)] = indexed->value[0];
            setAt(locked, lockedCount, indexed->index);
        }
    } else if (h == "INPUT LABELS" || h == "OUTPUT LABELS") {
        const bool input = h == "INPUT LABELS";
        std::vector<QString> &names = input ? inputLabels : outputLabels;
        for (const QByteArray &line : block.lines) {
            const std::optional<VideohubIndexedLine> indexed = parseVideohubIndexedLine(line);
            if (!indexed || indexed->index >= kPortLimit)
                continue;
            if (std::size_t(indexed->index) >= names.size())
                names.resize(std::size_t(indexed->index) + 1);
            names[std::size_t(indexed->index)] = QString::fromUtf8(indexed->value);
            if (input)
                setAt(inputNamed, inputNamedCount, indexed->index);
            else
                setAt(outputNamed, outputNamedCount, indexed->index);
        }
    } else if (h == "END PRELUDE") {
        complete = present;
    }
}

ReplyScan VideohubSession::decode(QByteArray &rxBuffer, const RouterTable &)
{
    ReplyScan scan;
    const QList<VideohubBlock> blocks = cutBlocks(rxBuffer);
    if (!blocks.isEmpty()) {
        heard = true;
        idleChecks = 0;
    }
    for (const VideohubBlock &block : blocks) {
        ++this->blocks;
        read(block, scan);
        checkComplete();
        // Evidence is a router that has told its whole state; until then (or
        // while it has no device behind it) its words keep nothing up.
        if (complete && present)
            scan.accepted = true;
    }
    scan.routerAbsent = !present;
    if (!present)
        scan.accepted = false;
    return scan;
}

QByteArray VideohubSession::sent(QByteArrayView command)
{
    requests.push_back(command.toByteArray());
    idleChecks = 0;
    return command.toByteArray();
}

LanguageSession::Pass VideohubSession::linkPass()
{
    Pass pass;
    quietChecks = heard ? 0 : quietChecks + 1;
    heard = false;
    if (!complete && present && preamble && quietChecks >= kQuietChecks) {
        // A router that has sent part of its state and then nothing for a
        // while has told all it will: take what came as its state.
        complete = true;
        pass.evidence = true;
    }
    if (++idleChecks >= kPingChecks && complete) {
        idleChecks = 0;
        pass.commands.append(VideohubPing());
    }
    return pass;
}

RouterLabels VideohubSession::labels() const
{
    RouterLabels labels;
    for (const QString &name : inputLabels)
        labels.inputs.append(name);
    for (const QString &name : outputLabels)
        labels.outputs.append(name);
    return labels;
}

bool VideohubSession::outputLockedElsewhere(int physicalDestination) const
{
    const int index = physicalDestination - 1;
    return index >= 0 && std::size_t(index) < lockLetters.size() && lockLetters[std::size_t(index)] == 'L';
}

namespace {

class Videohub final : public DeviceLanguage {
public:
    QString routerName() const override { return QStringLiteral("Videohub Router"); }
    QByteArray frame(QByteArrayView body) const override { return body.toByteArray() + "\n\n"; }
    QByteArray buildTake(QByteArrayView takeString, const PortAddress &) const override
    {
        return BuildVideohubTake(takeString);
    }
    // Without a session (the tests of the bare codec): the routes of every
    // complete block, and any block the protocol knows is evidence.
    ReplyScan decode(QByteArray &rxBuffer, const RouterTable &) const override
    {
        ReplyScan scan;
        for (const VideohubBlock &block : cutBlocks(rxBuffer)) {
            if (block.malformed)
                continue;
            scan.accepted = true;
            if (block.header != "VIDEO OUTPUT ROUTING")
                continue;
            for (const QByteArray &line : block.lines) {
                if (const std::optional<Crosspoint> x = routeOf(line))
                    scan.reports.append(*x);
            }
        }
        return scan;
    }
    int sendSpacingMs() const override { return kDefaultSpacingMs; }
    // The reference's link silence: three keep-alives go unanswered first.
    int silenceChecks() const override { return 30; }
    bool resendsUnanswered() const override { return false; }
    std::unique_ptr<LanguageSession> newSession(const PortAddress &) const override
    {
        return std::make_unique<VideohubSession>();
    }
};

} // namespace

const DeviceLanguage &VideohubLanguage()
{
    static const Videohub language;
    return language;
}

} // namespace marlin
