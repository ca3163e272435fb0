#include "swp08/swp08_request.h"

#include <QString>

namespace marlin {

namespace {

// Destinations one protect tally dump carries at most.
constexpr int kProtectDumpLimit = 64;

const Swp08Matrix *matrixOf(const Swp08Matrices &matrices, int m)
{
    return m >= 0 && m < kSwp08FaceMatrices && matrices[std::size_t(m)].present ? &matrices[std::size_t(m)] : nullptr;
}

QByteArray connectedOrTally(Swp08Crosspoint::Kind kind, int matrix, int level, int destination, int source,
                            bool extended)
{
    Swp08Crosspoint x;
    x.kind = kind;
    x.matrix = matrix;
    x.level = level;
    x.destination = destination;
    x.source = source;
    x.extended = extended;
    return EncodeSwp08Message(x);
}

class Answering {
public:
    Answering(const Swp08Matrices &matrices, const Swp08Decoded &decoded) : matrices(matrices), decoded(decoded) {}

    Swp08Answer operator()(const Swp08Crosspoint &x)
    {
        const Swp08Matrix *matrix = matrixOf(matrices, x.matrix);
        if (!matrix || !matrix->hasLevel(x.level) || !matrix->hasDestination(x.destination))
            return invalid();
        if (x.kind == Swp08Crosspoint::Interrogate)
            return reply(Swp08TallyOf(*matrix, x.matrix, x.level, x.destination, x.extended));
        if (x.kind != Swp08Crosspoint::Connect || !matrix->hasSource(x.source))
            return invalid();
        // A source the table does not carry on the level asked: nothing is
        // switched, and the asker hears the crosspoint as it stands.
        if (!((matrix->sourceLevels[x.source] >> x.level) & 1))
            return reply(Swp08TallyOf(*matrix, x.matrix, x.level, x.destination, x.extended));
        Swp08Answer answer;
        answer.connect = x;
        return answer;
    }

    Swp08Answer operator()(const Swp08TallyDumpRequest &request)
    {
        const Swp08Matrix *matrix = matrixOf(matrices, request.matrix);
        if (!matrix || !matrix->hasLevel(request.level))
            return invalid();
        // Runs of destinations with a known source, each its own messages
        // naming their first destination.
        Swp08Answer answer;
        int first = 0;
        QList<int> run;
        const auto close = [&] {
            if (!run.isEmpty())
                answer.replies += EncodeSwp08TallyDumps(request.matrix, request.level, first, run, request.extended);
            run.clear();
        };
        for (int d = 0; d < matrix->destinationCount(); ++d) {
            const int source = matrix->routes[d];
            if (!matrix->destinationVisible[d] || source < 0) {
                close();
                continue;
            }
            if (run.isEmpty())
                first = d;
            run.append(source);
        }
        close();
        return answer;
    }

    Swp08Answer operator()(const Swp08NamesRequest &request)
    {
        const Swp08Matrix *matrix = matrixOf(matrices, request.matrix);
        const bool sources =
            request.kind == Swp08NamesRequest::AllSources || request.kind == Swp08NamesRequest::Source;
        if (!matrix || Swp08NameLength(request.lengthCode) == 0 || (sources && !matrix->hasLevel(request.level)))
            return invalid();
        Swp08Names names;
        names.kind = sources ? Swp08Names::Sources : Swp08Names::Destinations;
        names.matrix = request.matrix;
        names.level = sources ? request.level : 0;
        names.lengthCode = request.lengthCode;
        names.extended = request.extended;
        const QList<bool> &visible = sources ? matrix->sourceVisible : matrix->destinationVisible;
        const QList<QByteArray> &all = sources ? matrix->sourceNames : matrix->destinationNames;
        const auto shown = [&](int n) { return visible[n] ? all[n] : QByteArray(); };
        if (request.kind == Swp08NamesRequest::AllSources || request.kind == Swp08NamesRequest::AllDestinations) {
            if (all.isEmpty())
                return {};
            for (int n = 0; n < all.size(); ++n)
                names.names.append(shown(n));
        } else {
            if (!(sources ? matrix->hasSource(request.number) : matrix->hasDestination(request.number)))
                return invalid();
            names.first = request.number;
            names.names.append(shown(request.number));
        }
        Swp08Answer answer;
        answer.replies = EncodeSwp08NameResponses(names);
        return answer;
    }

    Swp08Answer operator()(const Swp08Protect &p)
    {
        const Swp08Matrix *matrix = matrixOf(matrices, p.matrix);
        if (!matrix || !matrix->hasLevel(p.level) || !matrix->hasDestination(p.destination))
            return invalid();
        if (p.kind == Swp08Protect::Interrogate)
            return reply(Swp08ProtectOf(*matrix, Swp08Protect::Tally, p.matrix, p.level, p.destination, p.extended));
        if (p.kind != Swp08Protect::Connect && p.kind != Swp08Protect::Disconnect)
            return invalid();
        Swp08Answer answer;
        answer.protect = p;
        return answer;
    }

    Swp08Answer operator()(const Swp08ProtectDumpRequest &request)
    {
        const Swp08Matrix *matrix = matrixOf(matrices, request.matrix);
        if (!matrix || !matrix->hasLevel(request.level) || request.firstDestination < 0
            || request.firstDestination >= matrix->destinationCount())
            return invalid();
        Swp08ProtectDump dump;
        dump.matrix = request.matrix;
        dump.level = request.level;
        dump.firstDestination = request.firstDestination;
        dump.extended = request.extended;
        for (int d = request.firstDestination;
             d < matrix->destinationCount() && d < request.firstDestination + kProtectDumpLimit; ++d) {
            const Swp08ProtectMark mark = matrix->destinationVisible[d] ? matrix->protects[d] : Swp08ProtectMark{};
            dump.entries.append({mark.state, mark.device});
        }
        return reply(EncodeSwp08Message(dump));
    }

    Swp08Answer operator()(const Swp08Implementation &request)
    {
        if (request.response)
            return invalid();
        Swp08Implementation status;
        status.response = true;
        status.outputs = Swp08FaceOutputs();
        status.inputs = Swp08FaceInputs();
        return reply(EncodeSwp08Message(status));
    }

    Swp08Answer operator()(const Swp08DualStatus &request)
    {
        if (request.response)
            return invalid();
        // One server, always the active one; nothing is known of another.
        Swp08DualStatus status;
        status.response = true;
        status.slaveActive = false;
        status.active = true;
        status.idleState = 2;
        return reply(EncodeSwp08Message(status));
    }

    Swp08Answer operator()(const Swp08Invalid &) { return {}; }

    // Messages only a router sends, and commands the face does not carry out.
    template <typename Other>
    Swp08Answer operator()(const Other &)
    {
        return invalid();
    }

    Swp08Answer invalid() const { return reply(Swp08InvalidOf(decoded.command)); }

private:
    static Swp08Answer reply(const QByteArray &data)
    {
        Swp08Answer answer;
        if (!data.isEmpty())
            answer.replies.append(data);
        return answer;
    }

    const Swp08Matrices &matrices;
    const Swp08Decoded &decoded;
};

} // namespace

Swp08Answer AnswerSwp08(const Swp08Matrices &matrices, QByteArrayView data)
{
    const Swp08Decoded decoded = DecodeSwp08Message(data);
    Answering answering(matrices, decoded);
    if (decoded.result != Swp08Decoded::Result::Ok)
        return decoded.command == Swp08CmdInvalid || decoded.command < 0 ? Swp08Answer{} : answering.invalid();
    return std::visit(answering, decoded.message);
}

QByteArray Swp08TallyOf(const Swp08Matrix &matrix, int matrixNumber, int level, int destination, bool extended)
{
    if (destination < 0 || destination >= matrix.destinationCount() || matrix.routes[destination] < 0)
        return {};
    return connectedOrTally(Swp08Crosspoint::Tally, matrixNumber, level, destination, matrix.routes[destination],
                            extended);
}

QList<QByteArray> Swp08ConnectedOf(const Swp08Matrix &matrix, int matrixNumber, int destination)
{
    QList<QByteArray> out;
    if (destination < 0 || destination >= matrix.destinationCount() || matrix.routes[destination] < 0)
        return out;
    const int source = matrix.routes[destination];
    const quint8 levels = source < matrix.sourceCount() ? matrix.sourceLevels[source] : quint8(0);
    for (int level = 0; level < kSwp08FaceLevels; ++level) {
        if ((levels >> level) & 1)
            out.append(connectedOrTally(Swp08Crosspoint::Connected, matrixNumber, level, destination,
                                        matrix.routes[destination], false));
    }
    return out;
}

QByteArray Swp08ProtectOf(const Swp08Matrix &matrix, Swp08Protect::Kind kind, int matrixNumber, int level,
                          int destination, bool extended, int device)
{
    if (destination < 0 || destination >= matrix.destinationCount())
        return {};
    const Swp08ProtectMark mark = matrix.protects[destination];
    Swp08Protect p;
    p.kind = kind;
    p.matrix = matrixNumber;
    p.level = level;
    p.destination = destination;
    p.state = mark.state;
    p.device = mark.state == 0 ? device : mark.device;
    p.extended = extended;
    return EncodeSwp08Message(p);
}

QByteArray Swp08InvalidOf(int command)
{
    Swp08Invalid invalid;
    invalid.command = command;
    return EncodeSwp08Message(invalid);
}

const QList<int> &Swp08FaceInputs()
{
    static const QList<int> inputs{1, 2, 8, 10, 12, 14, 19, 21, 97, 99, 100, 101, 102, 103,
                                   129, 130, 138, 140, 142, 147, 149, 228, 229, 230, 231};
    return inputs;
}

const QList<int> &Swp08FaceOutputs()
{
    static const QList<int> outputs{3, 4, 9, 11, 13, 15, 20, 23, 98, 99, 106, 107,
                                    131, 132, 139, 141, 143, 148, 151, 234, 235};
    return outputs;
}

QByteArray Swp08NameText(const QString &text)
{
    QByteArray out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        out += u < 0x20 || u == 0x7F ? ' ' : u > 0x7E ? '?' : char(u);
    }
    return out;
}

} // namespace marlin
