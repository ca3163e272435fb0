// The SW-P-08 frame and message codec, both ways: worked exchanges byte for
// byte, the stream decoder cut at every byte, and messages it must refuse.

#include "links/swp08_frames.h"

#include <QtTest>

using namespace marlin;

Q_DECLARE_METATYPE(marlin::Swp08Message)
Q_DECLARE_METATYPE(QList<marlin::Swp08Event>)

namespace {

QByteArray hex(const char *text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }

Swp08Event message(const char *dataHex) { return {Swp08Event::Kind::Message, Swp08Event::Fault::None, hex(dataHex)}; }
Swp08Event badFrame(Swp08Event::Fault fault) { return {Swp08Event::Kind::Bad, fault, {}}; }
const Swp08Event ack{Swp08Event::Kind::Ack, Swp08Event::Fault::None, {}};
const Swp08Event nak{Swp08Event::Kind::Nak, Swp08Event::Fault::None, {}};

Swp08Crosspoint xp(Swp08Crosspoint::Kind kind, int matrix, int level, int dest, int src, bool extended = false)
{
    Swp08Crosspoint m;
    m.kind = kind;
    m.matrix = matrix;
    m.level = level;
    m.destination = dest;
    m.source = src;
    m.extended = extended;
    return m;
}

Swp08Protect protect(Swp08Protect::Kind kind, int level, int dest, int device, int state, bool extended = false)
{
    Swp08Protect m;
    m.kind = kind;
    m.level = level;
    m.destination = dest;
    m.device = device;
    m.state = state;
    m.extended = extended;
    return m;
}

Swp08NamesRequest namesRequest(Swp08NamesRequest::Kind kind, int level, int code, int number = 0, bool extended = false)
{
    Swp08NamesRequest m;
    m.kind = kind;
    m.level = level;
    m.lengthCode = code;
    m.number = number;
    m.extended = extended;
    return m;
}

Swp08Names names(Swp08Names::Kind kind, int level, int code, int first, QList<QByteArray> list, bool extended = false)
{
    Swp08Names m;
    m.kind = kind;
    m.level = level;
    m.lengthCode = code;
    m.first = first;
    m.names = list;
    m.extended = extended;
    return m;
}

QString describe(const QList<Swp08Event> &events)
{
    QStringList parts;
    for (const Swp08Event &e : events) {
        switch (e.kind) {
        case Swp08Event::Kind::Message: parts << "MSG " + QString::fromLatin1(e.data.toHex(' ')); break;
        case Swp08Event::Kind::Bad: parts << QStringLiteral("BAD %1").arg(int(e.fault)); break;
        case Swp08Event::Kind::Ack: parts << QStringLiteral("ACK"); break;
        case Swp08Event::Kind::Nak: parts << QStringLiteral("NAK"); break;
        }
    }
    return parts.join(QStringLiteral(", "));
}

// Feeds the pieces one after the other into one buffer, as reads arrive.
QList<Swp08Event> feed(const QList<QByteArray> &pieces, QByteArray *rest = nullptr)
{
    QByteArray buffer;
    QList<Swp08Event> events;
    for (const QByteArray &piece : pieces) {
        buffer += piece;
        events += CutSwp08Frames(buffer);
    }
    if (rest)
        *rest = buffer;
    return events;
}

} // namespace

class TestSwp08Frames : public QObject {
    Q_OBJECT

private slots:
    void workedExamples_data();
    void workedExamples();
    void decoderVectors_data();
    void decoderVectors();
    void incompleteFramesWait();
    void overLongFrames();
    void pendingWithoutFrame();
    void malformedMessages_data();
    void malformedMessages();
    void extendedWhenNumbersDoNotFit_data();
    void extendedWhenNumbersDoNotFit();
    void unrepresentableMessagesEncodeToNothing_data();
    void unrepresentableMessagesEncodeToNothing();
    void tallyDumpsAreSplit();
    void namesAreSplitPaddedAndTrimmed();
    void readsWhatOtherRoutersSend();
};

// Every worked exchange of the protocol notes, both ways: the message
// encodes to DATA, DATA frames to the wire bytes, the wire bytes cut back to
// DATA and DATA decodes back to the message.
void TestSwp08Frames::workedExamples_data()
{
    QTest::addColumn<Swp08Message>("message");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("wire");

    using X = Swp08Crosspoint;
    auto row = [](const char *name, Swp08Message m, const char *data, const char *wire) {
        QTest::newRow(name) << m << hex(data) << hex(wire);
    };
    row("S1 interrogate m1 l1 dest 1", xp(X::Interrogate, 1, 1, 1, 0), "01 11 00 01", "10 02 01 11 00 01 04 E9 10 03");
    row("S2 tally dest 1 src 153", xp(X::Tally, 1, 1, 1, 153), "03 11 01 01 19",
        "10 02 03 11 01 01 19 05 CC 10 03");
    row("S3 connect m1 l1 dest 2 src 0", xp(X::Connect, 1, 1, 2, 0), "02 11 00 02 00",
        "10 02 02 11 00 02 00 05 E6 10 03");
    row("S4 connected", xp(X::Connected, 1, 1, 2, 0), "04 11 00 02 00", "10 02 04 11 00 02 00 05 E4 10 03");
    row("S5 implementation request", Swp08Implementation{}, "61", "10 02 61 01 9E 10 03");
    row("S6 implementation status",
        Swp08Implementation{true, {3, 4, 22, 32, 34, 83, 98, 99}, {1, 2, 21, 31, 32, 33, 67, 74, 97}},
        "62 08 09 03 04 16 20 22 53 62 63 01 02 15 1F 20 21 43 4A 61",
        "10 02 62 08 09 03 04 16 20 22 53 62 63 01 02 15 1F 20 21 43 4A 61 14 9C 10 03");
    row("E1 DLE in data", xp(X::Connect, 0, 0, 16, 3), "02 00 00 10 03", "10 02 02 00 00 10 10 03 05 E6 10 03");
    row("E2 multiplier", xp(X::Connect, 0, 2, 300, 1000), "02 02 27 2C 68", "10 02 02 02 27 2C 68 05 3C 10 03");
    row("E3 largest standard", xp(X::Interrogate, 15, 15, 1023, 0), "01 FF 70 7F", "10 02 01 FF 70 7F 04 0D 10 03");
    row("E4 checksum 0x10", xp(X::Interrogate, 0, 0, 106, 0, true), "81 00 00 00 6A",
        "10 02 81 00 00 00 6A 05 10 10 10 03");
    row("E5 extended connect", xp(X::Connect, 0, 20, 1500, 2000, true), "82 00 14 05 DC 07 D0",
        "10 02 82 00 14 05 DC 07 D0 07 AB 10 03");
    row("E6 extended connected", xp(X::Connected, 0, 20, 1500, 2000, true), "84 00 14 05 DC 07 D0 00",
        "10 02 84 00 14 05 DC 07 D0 00 08 A8 10 03");
    row("E7 dump request (0x15 is data)", Swp08TallyDumpRequest{0, 1, false}, "15 01", "10 02 15 01 02 E8 10 03");
    row("E8 byte dump, byte count 0x10",
        Swp08TallyDump{Swp08TallyDump::Byte, 0, 1, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        "16 01 0C 00 00 01 02 03 04 05 06 07 08 09 0A 0B",
        "10 02 16 01 0C 00 00 01 02 03 04 05 06 07 08 09 0A 0B 10 10 8B 10 03");
    row("E9 word dump", Swp08TallyDump{Swp08TallyDump::Word, 0, 0, 0, {5, 300, 1000}}, "17 00 03 00 00 00 05 01 2C 03 E8",
        "10 02 17 00 03 00 00 00 05 01 2C 03 E8 0B BE 10 03");
    row("E10 extended dump request", Swp08TallyDumpRequest{0, 20, true}, "95 00 14", "10 02 95 00 14 03 54 10 03");
    row("E11 extended dump", Swp08TallyDump{Swp08TallyDump::Extended, 0, 20, 1500, {2000, 1}},
        "97 00 14 02 05 DC 07 D0 00 01", "10 02 97 00 14 02 05 DC 07 D0 00 01 0A 90 10 03");
    row("E12 all source names", namesRequest(Swp08NamesRequest::AllSources, 0, 1), "64 00 01",
        "10 02 64 00 01 03 98 10 03");
    row("E13 source names from 256", names(Swp08Names::Sources, 0, 1, 256, {"CAM 1", "CAM 2"}),
        "6A 00 01 01 00 02 43 41 4D 20 31 20 20 20 43 41 4D 20 32 20 20 20",
        "10 02 6A 00 01 01 00 02 43 41 4D 20 31 20 20 20 43 41 4D 20 32 20 20 20 16 77 10 03");
    row("E14 all destination names", namesRequest(Swp08NamesRequest::AllDestinations, 0, 0), "66 00 00",
        "10 02 66 00 00 03 97 10 03");
    row("E15 destination names from 16", names(Swp08Names::Destinations, 0, 0, 16, {"MON1", "MON2"}),
        "6B 00 00 00 10 02 4D 4F 4E 31 4D 4F 4E 32", "10 02 6B 00 00 00 10 10 02 4D 4F 4E 31 4D 4F 4E 32 0E 3E 10 03");
    row("E16 one source name", namesRequest(Swp08NamesRequest::Source, 0, 1, 300), "65 00 01 01 2C",
        "10 02 65 00 01 01 2C 05 68 10 03");
    row("E17 extended all source names", namesRequest(Swp08NamesRequest::AllSources, 20, 2, 0, true), "E4 00 14 02",
        "10 02 E4 00 14 02 04 02 10 03");
    row("E18 extended source names", names(Swp08Names::Sources, 20, 2, 1024, {"SERVER A 01"}, true),
        "EA 00 14 02 04 00 01 53 45 52 56 45 52 20 41 20 30 31 20",
        "10 02 EA 00 14 02 04 00 01 53 45 52 56 45 52 20 41 20 30 31 20 13 0F 10 03");
    row("E19 protect interrogate", protect(Swp08Protect::Interrogate, 0, 5, 0, 0), "0A 00 00 05",
        "10 02 0A 00 00 05 04 ED 10 03");
    row("E20 protect connect", protect(Swp08Protect::Connect, 0, 5, 200, 0), "0C 00 01 05 48",
        "10 02 0C 00 01 05 48 05 A1 10 03");
    row("E21 protect connected", protect(Swp08Protect::Connected, 0, 5, 200, 1), "0D 00 01 01 05 48",
        "10 02 0D 00 01 01 05 48 06 9E 10 03");
    row("E22 protect disconnect", protect(Swp08Protect::Disconnect, 0, 5, 200, 0), "0E 00 01 05 48",
        "10 02 0E 00 01 05 48 05 9F 10 03");
    row("E23 protect disconnected", protect(Swp08Protect::Disconnected, 0, 5, 200, 0), "0F 00 00 01 05 48",
        "10 02 0F 00 00 01 05 48 06 9D 10 03");
    row("E24 protect dump, DLE in a word", Swp08ProtectDump{0, 0, 5, {{1, 200}, {0, 0}}, false},
        "14 00 02 00 05 10 C8 00 00", "10 02 14 00 02 00 05 10 10 C8 00 00 09 04 10 03");
    row("E25 extended protect connect", protect(Swp08Protect::Connect, 20, 1500, 1000, 0, true),
        "8C 00 14 05 DC 03 E8", "10 02 8C 00 14 05 DC 03 E8 07 8D 10 03");
    row("D1 connected dest 16", xp(X::Connected, 0, 0, 16, 3), "04 00 00 10 03", "10 02 04 00 00 10 10 03 05 E4 10 03");
    row("D2 interrogate dest 16", xp(X::Interrogate, 0, 0, 16, 0), "01 00 00 10", "10 02 01 00 00 10 10 04 EB 10 03");
    row("D3 tally dest 16", xp(X::Tally, 0, 0, 16, 3), "03 00 00 10 03", "10 02 03 00 00 10 10 03 05 E5 10 03");
    // The rest of the message set, each once.
    row("protect tally", protect(Swp08Protect::Tally, 1, 300, 1000, 3), "0B 01 03 27 2C 68",
        "10 02 0B 01 03 27 2C 68 06 30 10 03");
    row("extended protect tally", protect(Swp08Protect::Tally, 1, 1500, 7, 1, true), "8B 00 01 01 05 DC 00 07",
        "10 02 8B 00 01 01 05 DC 00 07 08 83 10 03");
    row("master protect", Swp08MasterProtect{0, 2, 5, 200}, "1D 00 02 00 05 00 C8", "10 02 1D 00 02 00 05 00 C8 07 0D 10 03");
    row("protect device name request", Swp08ProtectName{false, 200, {}}, "11 01 48", "10 02 11 01 48 03 A3 10 03");
    row("protect device name response", Swp08ProtectName{true, 3, "MARLIN"}, "12 00 03 4D 41 52 4C 49 4E 20 20",
        "10 02 12 00 03 4D 41 52 4C 49 4E 20 20 0B DD 10 03");
    row("protect dump request", Swp08ProtectDumpRequest{0, 1, 300, false}, "13 01 01 2C",
        "10 02 13 01 01 2C 04 BB 10 03");
    row("dual status request", Swp08DualStatus{}, "08", "10 02 08 01 F7 10 03");
    row("dual status: this one active, idle unknown", Swp08DualStatus{true, false, true, 2}, "09 02 02",
        "10 02 09 02 02 03 F0 10 03");
    row("invalid message", Swp08Invalid{0x30}, "63 30", "10 02 63 30 02 6B 10 03");
    row("one destination name, extended", Swp08NamesRequest{Swp08NamesRequest::Destination, 3, 0, 4, 2000, true, false},
        "E7 03 04 07 D0", "10 02 E7 03 04 07 D0 05 36 10 03");
}

void TestSwp08Frames::workedExamples()
{
    QFETCH(Swp08Message, message);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, wire);

    QCOMPARE(EncodeSwp08Message(message).toHex(' '), data.toHex(' '));
    QCOMPARE(EncodeSwp08Frame(data).toHex(' '), wire.toHex(' '));

    QByteArray buffer = wire;
    const QList<Swp08Event> events = CutSwp08Frames(buffer);
    QCOMPARE(describe(events), describe({Swp08Event{Swp08Event::Kind::Message, Swp08Event::Fault::None, data}}));
    QVERIFY(buffer.isEmpty());

    const Swp08Decoded decoded = DecodeSwp08Message(data);
    QCOMPARE(int(decoded.result), int(Swp08Decoded::Result::Ok));
    QCOMPARE(decoded.command, int(quint8(data[0])));
    QVERIFY(decoded.message == message);
}

// The stream decoder on the test vectors, whole, split in two at every
// byte, and fed one byte at a time: the same events every way.
void TestSwp08Frames::decoderVectors_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QList<Swp08Event>>("expected");
    using F = Swp08Event::Fault;
    auto row = [](const char *name, const char *input, QList<Swp08Event> expected) {
        QTest::newRow(name) << hex(input) << expected;
    };
    row("ACK", "10 06", {ack});
    row("NAK", "10 15", {nak});
    row("interrogate", "10 02 01 11 00 01 04 E9 10 03", {message("01 11 00 01")});
    row("DLE in data", "10 02 02 00 00 10 10 03 05 E6 10 03", {message("02 00 00 10 03")});
    row("DLE checksum", "10 02 81 00 00 00 6A 05 10 10 10 03", {message("81 00 00 00 6A")});
    row("DLE byte count", "10 02 16 01 0C 00 00 01 02 03 04 05 06 07 08 09 0A 0B 10 10 8B 10 03",
        {message("16 01 0C 00 00 01 02 03 04 05 06 07 08 09 0A 0B")});
    row("bad checksum", "10 02 01 11 00 01 04 E8 10 03", {badFrame(F::Checksum)});
    row("bad byte count", "10 02 01 11 00 01 05 E8 10 03", {badFrame(F::ByteCount)});
    row("ACK inside a frame", "10 02 01 11 10 06 00 01 04 E9 10 03", {ack, message("01 11 00 01")});
    row("NAK inside a frame", "10 02 01 10 15 11 00 01 04 E9 10 03", {nak, message("01 11 00 01")});
    row("new frame inside a frame", "10 02 81 00 00 00 6A 05 10 10 03 10 02 15 01 02 E8 10 03",
        {badFrame(F::Broken), message("15 01")});
    row("noise first", "FF 00 10 02 61 01 9E 10 03", {message("61")});
    row("too short", "10 02 10 03", {badFrame(F::TooShort)});
    row("two bytes only", "10 02 01 FF 10 03", {badFrame(F::TooShort)});
    row("unknown DLE pair inside a frame, then a frame", "10 02 01 10 41 10 02 61 01 9E 10 03",
        {badFrame(F::Broken), message("61")});
    row("stray pairs between frames", "10 03 10 41 10 10 02 61 01 9E 10 03 03", {message("61")});
    row("ACK, interrogate, NAK, DLE checksum",
        "10 06 10 02 01 11 00 01 04 E9 10 03 10 15 10 02 81 00 00 00 6A 05 10 10 10 03",
        {ack, message("01 11 00 01"), nak, message("81 00 00 00 6A")});
    row("a dialogue's replies", "10 06 10 02 04 00 00 10 10 03 05 E4 10 03 10 06 10 02 03 00 00 10 10 03 05 E5 10 03",
        {ack, message("04 00 00 10 03"), ack, message("03 00 00 10 03")});
}

void TestSwp08Frames::decoderVectors()
{
    QFETCH(QByteArray, input);
    QFETCH(QList<Swp08Event>, expected);

    QByteArray rest;
    QCOMPARE(describe(feed({input}, &rest)), describe(expected));
    QVERIFY(rest.isEmpty());

    for (qsizetype cut = 1; cut < input.size(); ++cut) {
        const QList<Swp08Event> events = feed({input.first(cut), input.sliced(cut)}, &rest);
        if (describe(events) != describe(expected) || !rest.isEmpty())
            QFAIL(qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(describe(events))));
        QVERIFY(events == expected);
    }

    QList<QByteArray> bytes;
    for (char c : input)
        bytes << QByteArray(1, c);
    QCOMPARE(describe(feed(bytes, &rest)), describe(expected));
    QVERIFY(rest.isEmpty());

    Swp08StreamDecoder decoder;
    QList<Swp08Event> events;
    for (const QByteArray &b : bytes) {
        decoder.append(b);
        events += decoder.take();
    }
    QCOMPARE(describe(events), describe(expected));
    QCOMPARE(decoder.pendingBytes(), 0);
}

// What has not ended stays in the buffer from its DLE STX (or a lone DLE)
// and nothing is reported for it; noise before it is dropped.
void TestSwp08Frames::incompleteFramesWait()
{
    const QByteArray frame = hex("10 02 02 00 00 10 10 03 05 E6 10 03");
    for (qsizetype cut = 1; cut < frame.size(); ++cut) {
        QByteArray buffer = hex("AA BB") + frame.first(cut);
        QVERIFY(CutSwp08Frames(buffer).isEmpty());
        QCOMPARE(buffer.toHex(' '), frame.first(cut).toHex(' '));
    }
    // A checksum of 0x10 sent once reads as a doubled DLE: the frame goes on
    // until the next DLE pair tells it is broken.
    QByteArray unstuffed = hex("10 02 81 00 00 00 6A 05 10 10 03");
    QVERIFY(CutSwp08Frames(unstuffed).isEmpty());
    QCOMPARE(unstuffed.size(), 11);

    QByteArray noise = hex("00 11 03 02 FF");
    QVERIFY(CutSwp08Frames(noise).isEmpty());
    QVERIFY(noise.isEmpty());

    // An ACK inside a frame that is still coming is reported once only.
    QByteArray buffer = hex("10 02 01 11 10 06 00");
    QCOMPARE(describe(CutSwp08Frames(buffer)), describe({ack}));
    QCOMPARE(buffer.toHex(' '), QByteArray("10 02 01 11 00"));
    QVERIFY(CutSwp08Frames(buffer).isEmpty());
    buffer += hex("01 04 E9 10 03");
    QCOMPARE(describe(CutSwp08Frames(buffer)), describe({message("01 11 00 01")}));
}

// A frame that never ends is given up past the limit, and the frame after
// it is read.
void TestSwp08Frames::overLongFrames()
{
    QByteArray buffer = hex("10 02") + QByteArray(kSwp08FrameLimit, 'x');
    QVERIFY(CutSwp08Frames(buffer).isEmpty());
    buffer += QByteArray("x") + hex("10 02 61 01 9E 10 03");
    QCOMPARE(describe(CutSwp08Frames(buffer)), describe({badFrame(Swp08Event::Fault::TooLong), message("61")}));
    QVERIFY(buffer.isEmpty());

    // Doubled DLEs count once each towards the limit.
    buffer = hex("10 02") + QByteArray(2 * kSwp08FrameLimit, kSwp08Dle) + hex("10 02 61 01 9E 10 03");
    QCOMPARE(describe(CutSwp08Frames(buffer)), describe({badFrame(Swp08Event::Fault::Broken), message("61")}));
    buffer = hex("10 02") + QByteArray(2 * kSwp08FrameLimit + 2, kSwp08Dle) + hex("10 02 61 01 9E 10 03");
    QCOMPARE(describe(CutSwp08Frames(buffer)), describe({badFrame(Swp08Event::Fault::TooLong), message("61")}));
}

// The stream decoder counts bytes since the last event, noise included, so
// a peer that never completes a frame can be told apart.
void TestSwp08Frames::pendingWithoutFrame()
{
    Swp08StreamDecoder decoder;
    decoder.append(QByteArray(40000, 'n'));
    QVERIFY(decoder.take().isEmpty());
    QCOMPARE(decoder.pendingBytes(), 0);
    QCOMPARE(decoder.bytesWithoutFrame(), 40000);
    QVERIFY(!decoder.overLimit());
    decoder.append(QByteArray(30000, 'n') + hex("10 02 61"));
    QVERIFY(decoder.take().isEmpty());
    QVERIFY(decoder.overLimit());

    decoder.append(hex("01 9E 10 03 10 02 61"));
    QCOMPARE(decoder.take().size(), 1);
    QCOMPARE(decoder.bytesWithoutFrame(), 3);
    QVERIFY(!decoder.overLimit());
}

// DATA that is framed right but cannot be read: the wrong length for its
// command, a low part with bit 7 set, counts that do not match, unknown
// commands.
void TestSwp08Frames::malformedMessages_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("result");
    const int malformed = int(Swp08Decoded::Result::Malformed);
    const int unknown = int(Swp08Decoded::Result::Unknown);
    auto row = [](const char *name, const char *data, int result) { QTest::newRow(name) << hex(data) << result; };
    row("interrogate short", "01 00 00", malformed);
    row("interrogate long", "01 00 00 01 02", malformed);
    row("connect short", "02 00 00 01", malformed);
    row("connect, multiplier bit 7", "02 00 80 01 02", malformed);
    row("connect, destination byte 128", "02 00 00 80 02", malformed);
    row("connect, source byte 255", "04 00 00 01 FF", malformed);
    row("extended connect short", "82 00 00 00 01 00", malformed);
    row("extended connected, two status bytes", "84 00 00 00 01 00 02 00 00", malformed);
    row("extended connect with a status byte", "82 00 00 00 01 00 02 00", malformed);
    row("dump request long", "15 00 00", malformed);
    row("byte dump, count 3 with 2", "16 00 03 00 01 02", malformed);
    row("byte dump, count 0", "16 00 00 00", malformed);
    row("word dump, odd", "17 00 02 00 00 00 01 00", malformed);
    row("word dump, count too high", "17 00 40 00 00 00 01", malformed);
    row("extended dump, header only", "97 00 14", malformed);
    row("names, count beyond bytes", "6A 00 01 00 00 02 41 41 41 41 41 41 41 41", malformed);
    row("names, length code 5", "6A 00 05 00 00 01 41 41 41 41", malformed);
    row("names request, length code 9", "64 00 09", malformed);
    row("names request, three bytes", "64 00 01 00", malformed);
    row("one name request, short", "65 00 01 01", malformed);
    row("extended destination names request with a level", "E6 00 00 01", malformed);
    row("protect tally short", "0B 00 01 00 05", malformed);
    row("protect connect, device byte 200", "0C 00 00 05 C8", malformed);
    row("protect dump, words odd", "14 00 02 00 05 10 C8 00", malformed);
    row("protect name response short", "12 00 03 41", malformed);
    row("implementation status, lists short", "62 02 02 01 02 03", malformed);
    row("invalid message without a command", "63", malformed);
    row("empty", "", malformed);
    row("unknown command 0", "00 01", unknown);
    row("unknown command 86", "56", unknown);
    row("salvo go", "79 00", unknown);
    row("extended unknown", "FF", unknown);
}

void TestSwp08Frames::malformedMessages()
{
    QFETCH(QByteArray, data);
    QFETCH(int, result);
    const Swp08Decoded decoded = DecodeSwp08Message(data);
    QCOMPARE(int(decoded.result), result);
    QCOMPARE(decoded.command, data.isEmpty() ? -1 : int(quint8(data[0])));
}

// The standard form while every number fits; the extended one when a
// number passes 1023 or a matrix or level passes 15.
void TestSwp08Frames::extendedWhenNumbersDoNotFit_data()
{
    QTest::addColumn<Swp08Message>("message");
    QTest::addColumn<QByteArray>("data");
    using X = Swp08Crosspoint;
    QTest::newRow("dest 1023") << Swp08Message(xp(X::Connect, 0, 7, 1023, 1023)) << hex("02 07 77 7F 7F");
    QTest::newRow("dest 1024") << Swp08Message(xp(X::Connect, 0, 7, 1024, 5)) << hex("82 00 07 04 00 00 05");
    QTest::newRow("src 1024") << Swp08Message(xp(X::Connect, 0, 7, 5, 1024)) << hex("82 00 07 00 05 04 00");
    QTest::newRow("level 16") << Swp08Message(xp(X::Connect, 0, 16, 5, 6)) << hex("82 00 10 00 05 00 06");
    QTest::newRow("matrix 16") << Swp08Message(xp(X::Interrogate, 16, 0, 5, 0)) << hex("81 10 00 00 05");
    QTest::newRow("connected dest 2000") << Swp08Message(xp(X::Connected, 1, 1, 2000, 1))
                                         << hex("84 01 01 07 D0 00 01 00");
    QTest::newRow("dump request level 16") << Swp08Message(Swp08TallyDumpRequest{0, 16, false}) << hex("95 00 10");
    QTest::newRow("protect device 1024") << Swp08Message(protect(Swp08Protect::Connect, 0, 5, 1024, 0))
                                         << hex("8C 00 00 00 05 04 00");
    QTest::newRow("names request level 20") << Swp08Message(namesRequest(Swp08NamesRequest::AllSources, 20, 1))
                                            << hex("E4 00 14 01");
}

void TestSwp08Frames::extendedWhenNumbersDoNotFit()
{
    QFETCH(Swp08Message, message);
    QFETCH(QByteArray, data);
    QCOMPARE(EncodeSwp08Message(message).toHex(' '), data.toHex(' '));
}

void TestSwp08Frames::unrepresentableMessagesEncodeToNothing_data()
{
    QTest::addColumn<Swp08Message>("message");
    using X = Swp08Crosspoint;
    QTest::newRow("negative destination") << Swp08Message(xp(X::Connect, 0, 0, -1, 0));
    QTest::newRow("source 65536") << Swp08Message(xp(X::Connect, 0, 0, 1, 65536));
    QTest::newRow("level 256") << Swp08Message(xp(X::Connect, 0, 256, 1, 1));
    QTest::newRow("byte dump, source 256")
        << Swp08Message(Swp08TallyDump{Swp08TallyDump::Byte, 0, 0, 0, {1, 256}});
    QTest::newRow("word dump of 65") << Swp08Message(Swp08TallyDump{Swp08TallyDump::Word, 0, 0, 0, QList<int>(65, 1)});
    QTest::newRow("extended dump of 64")
        << Swp08Message(Swp08TallyDump{Swp08TallyDump::Extended, 0, 0, 0, QList<int>(64, 1)});
    QTest::newRow("empty dump") << Swp08Message(Swp08TallyDump{});
    QTest::newRow("17 names of 8") << Swp08Message(names(Swp08Names::Sources, 0, 1, 0, QList<QByteArray>(17, "A")));
    QTest::newRow("length code 5") << Swp08Message(namesRequest(Swp08NamesRequest::AllSources, 0, 5));
    QTest::newRow("protect dump, device 1024") << Swp08Message(Swp08ProtectDump{0, 0, 0, {{1, 1024}}, false});
    QTest::newRow("protect name, device 1024") << Swp08Message(Swp08ProtectName{false, 1024, {}});
    QTest::newRow("invalid of 256") << Swp08Message(Swp08Invalid{256});
}

void TestSwp08Frames::unrepresentableMessagesEncodeToNothing()
{
    QFETCH(Swp08Message, message);
    QVERIFY(EncodeSwp08Message(message).isEmpty());
    QVERIFY(EncodeSwp08Frame({}).isEmpty());
    QCOMPARE(Swp08Ack().toHex(' '), QByteArray("10 06"));
    QCOMPARE(Swp08Nak().toHex(' '), QByteArray("10 15"));
    QVERIFY(EncodeSwp08Frame(QByteArray(256, 'a')).isEmpty());
    QVERIFY(!EncodeSwp08Frame(QByteArray(255, 'a')).isEmpty());
}

// A whole table goes as word dumps of at most 64 (133 bytes with the
// command) or extended dumps of at most 63, each naming its first
// destination, and reads back whole.
void TestSwp08Frames::tallyDumpsAreSplit()
{
    QList<int> sources;
    for (int i = 0; i < 130; ++i)
        sources << (i * 37) % 1500;

    struct Case {
        bool extended;
        int level;
        QList<int> sizes;
        int command;
    };
    for (const Case &c : {Case{false, 3, {64, 64, 2}, 23}, Case{true, 3, {63, 63, 4}, 151},
                          Case{false, 16, {63, 63, 4}, 151}}) {
        const QList<QByteArray> dumps = EncodeSwp08TallyDumps(0, c.level, 10, sources, c.extended);
        QCOMPARE(dumps.size(), c.sizes.size());
        QList<int> back;
        for (int i = 0; i < dumps.size(); ++i) {
            QVERIFY(dumps[i].size() <= (c.command == 23 ? 133 : 134));
            const Swp08Decoded d = DecodeSwp08Message(dumps[i]);
            QCOMPARE(d.command, c.command);
            const auto &dump = std::get<Swp08TallyDump>(d.message);
            QCOMPARE(dump.sources.size(), c.sizes[i]);
            QCOMPARE(dump.firstDestination, 10 + int(back.size()));
            QCOMPARE(dump.level, c.level);
            back += dump.sources;
        }
        QCOMPARE(back, sources);
    }
    QVERIFY(EncodeSwp08TallyDumps(0, 0, 0, {1, 70000}).isEmpty());
    QVERIFY(EncodeSwp08TallyDumps(0, 0, 0, {}).isEmpty());
}

// Names are cut or padded with spaces to the length code's size, go as
// many responses as the code allows per message, and read back trimmed of
// trailing spaces and NULs; numbers above 255 keep their high byte.
void TestSwp08Frames::namesAreSplitPaddedAndTrimmed()
{
    QList<QByteArray> list;
    for (int i = 0; i < 20; ++i)
        list << "SOURCE NUMBER " + QByteArray::number(i);
    Swp08Names all = names(Swp08Names::Sources, 2, 1, 250, list);
    const QList<QByteArray> responses = EncodeSwp08NameResponses(all);
    QCOMPARE(responses.size(), 2);
    QCOMPARE(responses[0].size(), 6 + 16 * 8);
    QCOMPARE(responses[1].size(), 6 + 4 * 8);
    const auto first = std::get<Swp08Names>(DecodeSwp08Message(responses[0]).message);
    const auto second = std::get<Swp08Names>(DecodeSwp08Message(responses[1]).message);
    QCOMPARE(first.first, 250);
    QCOMPARE(second.first, 266);
    QCOMPARE(second.level, 2);
    QCOMPARE(first.names.first(), QByteArray("SOURCE N"));

    QCOMPARE(EncodeSwp08Message(names(Swp08Names::Destinations, 0, 0, 0, {"AB"})).toHex(' '),
             QByteArray("6b 00 00 00 00 01 41 42 20 20"));
    const auto trimmed = std::get<Swp08Names>(DecodeSwp08Message(hex("6B 00 00 01 10 02 41 00 00 00 20 42 20 20")).message);
    QCOMPARE(trimmed.first, 272);
    QCOMPARE(trimmed.names, (QList<QByteArray>{"A", " B"}));

    QCOMPARE(EncodeSwp08NameResponses(names(Swp08Names::Sources, 0, 4, 0, QList<QByteArray>(15, "X"))).size(), 3);
    QCOMPARE(EncodeSwp08NameResponses(names(Swp08Names::Sources, 0, 4, 0, QList<QByteArray>(7, "X")))[0].size(),
             6 + 7 * 32);
}

// What routers and clients are seen to send besides the worked examples.
void TestSwp08Frames::readsWhatOtherRoutersSend()
{
    // A tally reporting a bad source signal: the flag is read, the number
    // is not changed by it.
    auto tally = std::get<Swp08Crosspoint>(DecodeSwp08Message(hex("03 00 0A 05 01")).message);
    QCOMPARE(tally.source, 2 * 128 + 1);
    QVERIFY(tally.badSource);
    QCOMPARE(EncodeSwp08Message(tally).toHex(' '), QByteArray("03 00 02 05 01"));

    // An interrogate whose multiplier has source bits set: there is no
    // source to read (found by fuzz_swp08).
    for (const char *data : {"01 0A 25 00", "0A 00 17 05"}) {
        const Swp08Decoded d = DecodeSwp08Message(hex(data));
        QCOMPARE(int(d.result), int(Swp08Decoded::Result::Ok));
        if (const auto *x = std::get_if<Swp08Crosspoint>(&d.message))
            QCOMPARE(x->source, 0);
        if (const auto *p = std::get_if<Swp08Protect>(&d.message))
            QCOMPARE(p->device, 0);
    }

    // An extended tally without its status byte.
    auto extended = std::get<Swp08Crosspoint>(DecodeSwp08Message(hex("83 00 14 05 DC 07 D0")).message);
    QCOMPARE(extended.destination, 1500);
    QCOMPARE(extended.source, 2000);
    QVERIFY(extended.extended);

    // A names request with the length code alone is read as matrix 0, level 0.
    for (const char *data : {"64 01", "66 01"}) {
        const Swp08Decoded d = DecodeSwp08Message(hex(data));
        QCOMPARE(int(d.result), int(Swp08Decoded::Result::Ok));
        const auto request = std::get<Swp08NamesRequest>(d.message);
        QVERIFY(request.matrixByteMissing);
        QCOMPARE(request.lengthCode, 1);
        QCOMPARE(request.matrix, 0);
    }

    // Destination names: the matrix is the high nibble, the low nibble is
    // not a level.
    auto dest = std::get<Swp08Names>(DecodeSwp08Message(hex("6B 21 00 00 00 01 41 42 43 44")).message);
    QCOMPARE(dest.matrix, 2);
    QCOMPARE(dest.level, 0);
    // Source names for level 1 when level 0 was asked are still names.
    auto src = std::get<Swp08Names>(DecodeSwp08Message(hex("6A 01 00 00 00 01 41 42 43 44")).message);
    QCOMPARE(src.level, 1);

    // A byte dump of 191 and more.
    auto dump = std::get<Swp08TallyDump>(DecodeSwp08Message(hex("16 00 02 FE FF C0")).message);
    QCOMPARE(dump.firstDestination, 254);
    QCOMPARE(dump.sources, (QList<int>{255, 192}));

    // A word dump starting at destination 16 whose first source is 16: the
    // frame doubles both.
    const QByteArray data = EncodeSwp08Message(Swp08TallyDump{Swp08TallyDump::Word, 0, 0, 16, {16}});
    QByteArray wire = EncodeSwp08Frame(data);
    QCOMPARE(wire.count(QByteArray(2, kSwp08Dle)), 2);
    QCOMPARE(describe(CutSwp08Frames(wire)), describe({Swp08Event{Swp08Event::Kind::Message, {}, data}}));
}

QTEST_GUILESS_MAIN(TestSwp08Frames)
#include "tst_swp08_frames.moc"
