#include "swp08.h"

#include "router/take_string.h"

namespace marlin {

namespace {

QByteArray framed(const Swp08Message &message) { return EncodeSwp08Frame(EncodeSwp08Message(message)); }

bool ours(const PortAddress &port, int matrix, int level) { return matrix == port.matrix && level == port.level; }

} // namespace

QByteArray BuildSwp08Take(QByteArrayView takeString, const PortAddress &port)
{
    const TakeString take = ParseTakeString(takeString);
    if (!take.source || !take.destination || *take.source < 1 || *take.destination < 1)
        return {};
    QByteArray out;
    for (int level = 0; level < kTakeLevelCount; ++level) {
        if (!take.levels[std::size_t(level)])
            continue;
        Swp08Crosspoint connect;
        connect.kind = Swp08Crosspoint::Connect;
        connect.matrix = port.matrix;
        connect.level = level;
        connect.destination = *take.destination - 1;
        connect.source = *take.source - 1;
        const QByteArray frame = framed(connect);
        if (frame.isEmpty())
            return {};
        out += frame;
    }
    return out;
}

QList<QByteArray> Swp08FirstRequests(const PortAddress &port)
{
    Swp08NamesRequest sources;
    sources.kind = Swp08NamesRequest::AllSources;
    sources.matrix = port.matrix;
    sources.level = port.level;
    sources.lengthCode = 1;
    Swp08NamesRequest destinations = sources;
    destinations.kind = Swp08NamesRequest::AllDestinations;
    destinations.level = 0;
    QList<QByteArray> requests;
    for (const Swp08Message &m :
         {Swp08Message(Swp08TallyDumpRequest{port.matrix, port.level, false}),
          Swp08Message(Swp08ProtectDumpRequest{port.matrix, port.level, 0, false}), Swp08Message(sources),
          Swp08Message(destinations)}) {
        const QByteArray frame = framed(m);
        if (!frame.isEmpty())
            requests.append(frame);
    }
    return requests;
}

QByteArray Swp08Poll(const PortAddress &port)
{
    Swp08Crosspoint interrogate;
    interrogate.kind = Swp08Crosspoint::Interrogate;
    interrogate.matrix = port.matrix;
    interrogate.level = port.level;
    return framed(interrogate);
}

Swp08Session::Swp08Session(const PortAddress &port) : port(port) {}

int Swp08Session::protectState(int output) const
{
    return output >= 0 && std::size_t(output) < protects.size() ? protects[std::size_t(output)] : 0;
}

void Swp08Session::setProtect(int output, int state)
{
    if (output < 0 || output >= kPortLimit)
        return;
    if (std::size_t(output) >= protects.size())
        protects.resize(std::size_t(output) + 1, 0);
    protects[std::size_t(output)] = quint8(state);
}

void Swp08Session::setName(std::vector<QString> &names, int index, const QByteArray &name)
{
    if (index < 0 || index >= kPortLimit)
        return;
    if (std::size_t(index) >= names.size())
        names.resize(std::size_t(index) + 1);
    names[std::size_t(index)] = QString::fromLatin1(name);
}

void Swp08Session::sendStep(const QByteArray &frame, ReplyScan &scan)
{
    const bool idle = steps.empty();
    steps.push_back(frame);
    if (idle) {
        scan.immediate += frame;
        scan.stepSent = true;
    }
}

void Swp08Session::read(const Swp08Message &message, ReplyScan &scan)
{
    if (const auto *x = std::get_if<Swp08Crosspoint>(&message)) {
        if ((x->kind == Swp08Crosspoint::Tally || x->kind == Swp08Crosspoint::Connected)
            && ours(port, x->matrix, x->level))
            scan.reports.append({x->destination + 1, x->source + 1});
    } else if (const auto *dump = std::get_if<Swp08TallyDump>(&message)) {
        // Dumps may come in any order and need not cover every output: each
        // stands on its first destination.
        if (ours(port, dump->matrix, dump->level)) {
            for (qsizetype i = 0; i < dump->sources.size(); ++i)
                scan.reports.append({dump->firstDestination + int(i) + 1, dump->sources[i] + 1});
        }
    } else if (const auto *names = std::get_if<Swp08Names>(&message)) {
        // Source names of another level than the one asked for are still
        // the router's names for those sources.
        if (names->matrix == port.matrix) {
            std::vector<QString> &list = names->kind == Swp08Names::Sources ? sourceNames : destinationNames;
            for (qsizetype i = 0; i < names->names.size(); ++i)
                setName(list, names->first + int(i), names->names[i]);
        }
    } else if (const auto *p = std::get_if<Swp08Protect>(&message)) {
        if ((p->kind == Swp08Protect::Tally || p->kind == Swp08Protect::Connected
             || p->kind == Swp08Protect::Disconnected)
            && ours(port, p->matrix, p->level))
            setProtect(p->destination, p->state);
    } else if (const auto *pd = std::get_if<Swp08ProtectDump>(&message)) {
        if (ours(port, pd->matrix, pd->level)) {
            for (qsizetype i = 0; i < pd->entries.size(); ++i)
                setProtect(pd->firstDestination + int(i), pd->entries[i].state);
        }
    } else if (const auto *who = std::get_if<Swp08ProtectName>(&message)) {
        // The router asks the name of a device: this server's, whatever
        // number it asked about.
        if (!who->response)
            sendStep(framed(Swp08ProtectName{true, who->device, kDeviceName}), scan);
    } else if (const auto *invalid = std::get_if<Swp08Invalid>(&message)) {
        if (invalid->command == Swp08CmdConnect || invalid->command == Swp08CmdConnect + Swp08CmdExtended)
            scan.refusals.append("the router found a crosspoint connect invalid");
    }
}

ReplyScan Swp08Session::decode(QByteArray &rxBuffer, const RouterTable &)
{
    ReplyScan scan;
    for (const Swp08Event &event : CutSwp08Frames(rxBuffer)) {
        switch (event.kind) {
        case Swp08Event::Kind::Ack:
            scan.accepted = true;
            if (!steps.empty()) {
                steps.pop_front();
                tries = 0;
                if (!steps.empty()) {
                    scan.immediate += steps.front();
                    scan.stepSent = true;
                }
            }
            break;
        case Swp08Event::Kind::Nak:
            scan.accepted = true;
            if (steps.empty())
                break;
            if (tries < kResends) {
                ++tries;
                ++resendCount;
                scan.immediate += steps.front();
                scan.stepSent = true;
            } else {
                steps.clear();
                tries = 0;
                ++givenUpCount;
            }
            break;
        case Swp08Event::Kind::Bad:
            scan.immediate += Swp08Nak();
            ++nakCount;
            break;
        case Swp08Event::Kind::Message: {
            // The ACK goes before anything this message makes us send.
            scan.immediate += Swp08Ack();
            ++ackCount;
            scan.accepted = true;
            const Swp08Decoded decoded = DecodeSwp08Message(event.data);
            if (decoded.result == Swp08Decoded::Result::Ok)
                read(decoded.message, scan);
            break;
        }
        }
    }
    return scan;
}

QByteArray Swp08Session::sent(QByteArrayView command)
{
    const bool idle = steps.empty();
    QByteArray copy = command.toByteArray();
    for (const Swp08Event &event : CutSwp08Frames(copy)) {
        if (event.kind == Swp08Event::Kind::Message)
            steps.push_back(EncodeSwp08Frame(event.data));
    }
    if (!idle || steps.empty())
        return {};
    tries = 0;
    return steps.front();
}

QByteArray Swp08Session::answerOverdue()
{
    if (steps.empty())
        return {};
    if (tries < kResends) {
        ++tries;
        ++resendCount;
        return steps.front();
    }
    // The router has not answered six times: what was still to go is given
    // up, and its silence is left to the link checks.
    steps.clear();
    tries = 0;
    ++givenUpCount;
    return {};
}

RouterLabels Swp08Session::labels() const
{
    RouterLabels labels;
    for (const QString &name : sourceNames)
        labels.inputs.append(name);
    for (const QString &name : destinationNames)
        labels.outputs.append(name);
    return labels;
}

bool Swp08Session::outputLockedElsewhere(int physicalDestination) const
{
    // The server protects nothing on the router: every protect is another
    // device's.
    return protectState(physicalDestination - 1) != Swp08Protect::Free;
}

namespace {

class Swp08 final : public DeviceLanguage {
public:
    QString routerName() const override { return QStringLiteral("SW-P-08 Router"); }
    QByteArray frame(QByteArrayView body) const override { return EncodeSwp08Frame(body); }
    QByteArray buildTake(QByteArrayView takeString, const PortAddress &port) const override
    {
        return BuildSwp08Take(takeString, port);
    }
    QStringList takeRefusals(QByteArrayView takeString) const override
    {
        const TakeString take = ParseTakeString(takeString);
        if (take.source && take.destination && *take.source >= 1 && *take.destination >= 1
            && std::none_of(take.levels.begin(), take.levels.end(), [](bool on) { return on; }))
            return {QStringLiteral("no level is ticked.")};
        return {};
    }
    QList<QByteArray> firstRequests(RouterState &, const RouterTable &, const PortAddress &port) const override
    {
        return Swp08FirstRequests(port);
    }
    bool pollsWhenSilent() const override { return true; }
    QByteArray nextPoll(RouterState &, const RouterTable &, const PortAddress &port) const override
    {
        return Swp08Poll(port);
    }
    // Without a session (the tests of the bare language): reports of matrix
    // 0, level 0; nothing is answered.
    ReplyScan decode(QByteArray &rxBuffer, const RouterTable &table) const override
    {
        Swp08Session session;
        ReplyScan scan = session.decode(rxBuffer, table);
        scan.immediate.clear();
        return scan;
    }
    int sendSpacingMs() const override { return kDefaultSpacingMs; }
    // The session re-sends what is not acknowledged; the network port's own
    // re-send would put a second copy beside it.
    bool resendsUnanswered() const override { return false; }
    std::unique_ptr<LanguageSession> newSession(const PortAddress &port) const override
    {
        return std::make_unique<Swp08Session>(port);
    }
    QString lockedOnRouterText() const override
    {
        return QStringLiteral("protected on the router by another device");
    }
};

} // namespace

const DeviceLanguage &Swp08Language()
{
    static const Swp08 language;
    return language;
}

} // namespace marlin
