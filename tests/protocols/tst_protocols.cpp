#include "links/device_language.h"
#include "links/framed.h"
#include "links/image_video.h"
#include "links/leitch.h"
#include "links/swp08.h"
#include "links/swp08_frames.h"
#include "links/videohub.h"
#include "links/videohub_blocks.h"
#include "router/router_table.h"
#include "test_support.h"

#include <QRandomGenerator>
#include <QtTest>

#include <functional>
#include <initializer_list>

using namespace marlin;
using testsupport::bytes;

namespace {

// A take string as panels send it: "C ", level flags, source and destination
// fields as given (so garbage can be put in them), labels and a comment.
QByteArray take(const QByteArray &levels, const QByteArray &source, const QByteArray &destination,
                 const QByteArray &rest = "IN_2    OUT_10  comment 42")
{
    return "C " + levels + source + destination + rest;
}

// Reports as "d:s d:s", so a failing comparison shows both lists.
QByteArray describe(const QList<Crosspoint> &reports)
{
    QByteArrayList parts;
    for (const Crosspoint &c : reports)
        parts << QByteArray::number(c.destination) + ':' + QByteArray::number(c.source);
    return parts.join(' ');
}

QByteArray framedLine(const QByteArray &body, const QByteArray &checksum = "ABCD")
{
    return '\x16' + QByteArray("0F") + '\x02' + body + '\x03' + checksum + '\r';
}

RouterTable tableWithVisible(const QList<int> &visible)
{
    RouterTable table;
    CreateDefaultRouterTable(table, 1);
    table.DestVisible.fill(false);
    for (int d : visible)
        table.DestVisible[d] = true;
    return table;
}

// The router table that the framed dialect's cases read their names from:
// the defaults of router 1 plus the router's own names on a few ports.
RouterTable framedTable()
{
    RouterTable table;
    CreateDefaultRouterTable(table, 1);
    table.DestLabel[2] = "O01";
    table.SourceLabel[1] = "I00";
    table.DestLabel[3] = QString(QChar(0x20AC)) + "3"; // byte 0x80 in the line
    table.SourceLabel[4] = QString(QChar(0xC9)) + "4"; // byte 0xC9 in the line
    table.DestLabel[256] = "O0255";
    table.SourceLabel[256] = "I0255";
    return table;
}

// Numbered as the Protocol setting numbers them.
enum class Language {
    Leitch = ProtocolLeitch,
    ImageVideo = ProtocolImageVideo,
    Framed = ProtocolFramed,
    Swp08 = ProtocolSwp08
};

// Through the seam, as the links decode.
ReplyScan decode(Language language, QByteArray &buffer)
{
    static const RouterTable table = framedTable();
    return LanguageFor(int(language))->decode(buffer, table);
}

char terminatorOf(Language language)
{
    return language == Language::ImageVideo ? char(254) : '\r';
}

} // namespace

Q_DECLARE_METATYPE(Language)

class TestProtocols : public QObject {
    Q_OBJECT

private slots:
    void videohubBlocks_data();
    void videohubBlocks();
    void videohubIndexedLines_data();
    void videohubIndexedLines();
    void videohubBlockLimit();
    void languagePlaces_data();
    void languagePlaces();
    void videohubClient_data();
    void videohubClient();
    void videohubTake_data();
    void videohubTake();
    void videohubRepliesInOrder();
    void videohubDumpAndKeepAlive();
    void leitchRequests();
    void leitchTake_data();
    void leitchTake();
    void leitchPoll_data();
    void leitchPoll();
    void leitchDecode_data();
    void leitchDecode();

    void imageVideoTake_data();
    void imageVideoTake();
    void imageVideoPoll_data();
    void imageVideoPoll();
    void imageVideoDecode_data();
    void imageVideoDecode();

    void languageTable_data();
    void languageTable();

    void framedTake_data();
    void framedTake();
    void framedDecode_data();
    void framedDecode();

    void splitAndJoinedInput_data();
    void splitAndJoinedInput();

    void swp08Take_data();
    void swp08Take();
    void swp08Answers_data();
    void swp08Answers();
    void swp08OneFrameAtATime();
    void swp08ProtectsAndNames();
    void garbageLeavesOnlyATail_data();
    void garbageLeavesOnlyATail();
};

void TestProtocols::leitchRequests()
{
    QCOMPARE(LeitchStatusRequest(), QByteArray("@ ?\r"));
    QCOMPARE(LeitchLevelStatusRequest(0), QByteArray("@ S?0\r"));
    QCOMPARE(LeitchLevelStatusRequest(7), QByteArray("@ S?7\r"));
}

void TestProtocols::leitchTake_data()
{
    QTest::addColumn<QByteArray>("takeString");
    QTest::addColumn<QByteArray>("command");

    QTest::newRow("levels 0 and 1, source 2 to destination 10")
        << take("11000000", "0002", "0010") << QByteArray("@ X:01/9,1\r");
    QTest::newRow("all levels, source and destination 256")
        << take("11111111", "0256", "0256") << QByteArray("@ X:01234567/FF,FF\r");
    QTest::newRow("no level selected") << take("00000000", "0001", "0001") << QByteArray("@ X:/0,0\r");
    QTest::newRow("only a 1 selects a level")
        << take("2 x1-1.0", "0005", "0007") << QByteArray("@ X:35/6,4\r");
    QTest::newRow("labels and comment are not read")
        << take("10000000", "0005", "0007", "12345678876543219999") << QByteArray("@ X:0/6,4\r");
    QTest::newRow("numbers beyond the table are sent")
        << take("00000001", "0300", "0017") << QByteArray("@ X:7/10,12B\r");
    QTest::newRow("blanks inside a number are skipped")
        << take("10000000", " 1 2", "0003") << QByteArray("@ X:0/2,B\r");
    QTest::newRow("hexadecimal field") << take("10000000", "&H10", "0001") << QByteArray("@ X:0/0,F\r");
    QTest::newRow("destination ends the take string")
        << QByteArray("C 010000000004002") << QByteArray("@ X:1/1,3\r");
    QTest::newRow("source 0") << take("11000000", "0000", "0010") << QByteArray();
    QTest::newRow("destination 0") << take("11000000", "0010", "0000") << QByteArray();
    QTest::newRow("letters for numbers") << take("11000000", "ABCD", "EFGH") << QByteArray();
    QTest::newRow("too large for a number") << take("11000000", "9E99", "0001") << QByteArray();
    QTest::newRow("negative") << take("11000000", "-005", "0001") << QByteArray();
    QTest::newRow("cut before the destination") << QByteArray("C 110000000002") << QByteArray();
    QTest::newRow("only the prefix") << QByteArray("C ") << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestProtocols::leitchTake()
{
    QFETCH(QByteArray, takeString);
    QFETCH(QByteArray, command);
    QCOMPARE(BuildLeitchTake(takeString), command);
}

void TestProtocols::leitchPoll_data()
{
    QTest::addColumn<QList<int>>("visible");
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("startIndex");
    QTest::addColumn<QByteArrayList>("commands");
    QTest::addColumn<int>("endIndex");

    QTest::newRow("last destination visible, then the walk restarts")
        << QList<int>{1, 256} << 2 << 255
        << QByteArrayList{"@ X?2FF\r", "@ ?\r", "@ X?20\r"} << 1;
    QTest::newRow("last destination hidden: status request twice")
        << QList<int>{1, 2} << 1 << 0
        << QByteArrayList{"@ X?10\r", "@ X?11\r", "@ ?\r", "@ ?\r", "@ X?10\r"} << 1;
    QTest::newRow("hidden destinations are skipped, no separator after the level")
        << QList<int>{3, 17, 200} << 0 << 0
        << QByteArrayList{"@ X?02\r", "@ X?010\r", "@ X?0C7\r", "@ ?\r"} << 256;
    QTest::newRow("nothing visible")
        << QList<int>{} << 0 << 0 << QByteArrayList{"@ ?\r", "@ ?\r", "@ ?\r"} << 256;
    QTest::newRow("index left below the walk")
        << QList<int>{1} << 4 << -5 << QByteArrayList{"@ X?40\r"} << 1;
    QTest::newRow("index left beyond the walk")
        << QList<int>{1} << 4 << 300 << QByteArrayList{"@ ?\r", "@ X?40\r"} << 1;
}

void TestProtocols::leitchPoll()
{
    QFETCH(QList<int>, visible);
    QFETCH(int, level);
    QFETCH(int, startIndex);
    QFETCH(QByteArrayList, commands);
    QFETCH(int, endIndex);

    const RouterTable table = tableWithVisible(visible);
    RouterState state;
    state.PollIndex = startIndex;
    QByteArrayList sent;
    for (qsizetype i = 0; i < commands.size(); ++i)
        sent << NextLeitchPoll(state, table, level);
    QCOMPARE(sent, commands);
    QCOMPARE(state.PollIndex, endIndex);
}

void TestProtocols::leitchDecode_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("reports");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QByteArray>("rest");

    QTest::newRow("prompt before a status line") << QByteArray(">S:0A,3\r") << QByteArray("11:4") << true << QByteArray();
    QTest::newRow("LF and prompts, then an error line")
        << QByteArray("\n>>S:00,0\rF:12\r") << QByteArray("1:1") << true << QByteArray();
    QTest::newRow("error line alone") << QByteArray("F:12\r") << QByteArray() << false << QByteArray();
    QTest::newRow("two lines and a tail")
        << QByteArray("S:00A,1\rS:1FF,FF\rS:0") << QByteArray("11:2 256:256") << true << QByteArray("S:0");
    QTest::newRow("a repeated line is reported each time")
        << QByteArray("S:04,2\rS:04,2\r") << QByteArray("5:3 5:3") << true << QByteArray();
    QTest::newRow("level digit is not read") << QByteArray("S:70A,3\r") << QByteArray("11:4") << true << QByteArray();
    QTest::newRow("lower-case digits, further fields")
        << QByteArray("S:0a,b,7\r") << QByteArray("11:12") << true << QByteArray();
    QTest::newRow("up to 640 is reported")
        << QByteArray("S:0100,27F\r") << QByteArray("257:640") << true << QByteArray();
    QTest::newRow("destination 641 is dropped") << QByteArray("S:0280,0\r") << QByteArray() << true << QByteArray();
    QTest::newRow("source 641 is dropped") << QByteArray("S:00,280\r") << QByteArray() << true << QByteArray();
    QTest::newRow("more digits than any field") << QByteArray("S:0123456789,0\r") << QByteArray() << true << QByteArray();
    QTest::newRow("four digits read as a signed number")
        << QByteArray("S:0FFFF,0\r") << QByteArray("0:1") << true << QByteArray();
    QTest::newRow("no comma") << QByteArray("S:05\r") << QByteArray("6:1") << true << QByteArray();
    QTest::newRow("no digits") << QByteArray("S:0ZZ,\r") << QByteArray("1:1") << true << QByteArray();
    QTest::newRow("nothing after S:") << QByteArray("S:\r") << QByteArray("1:1") << true << QByteArray();
    QTest::newRow("second LF hides the status") << QByteArray("\n\nS:00,0\r") << QByteArray() << false << QByteArray();
    QTest::newRow("LF after the prompt hides the status")
        << QByteArray(">\nS:00,0\r") << QByteArray() << false << QByteArray();
    QTest::newRow("lower-case s") << QByteArray("s:00,0\r") << QByteArray() << false << QByteArray();
    QTest::newRow("no CR yet") << QByteArray("S:00,0") << QByteArray() << false << QByteArray("S:00,0");
    QTest::newRow("LF does not end a line") << QByteArray("S:00,0\n") << QByteArray() << false << QByteArray("S:00,0\n");
    QTest::newRow("binary garbage line")
        << bytes({0, 255, 201, 'S', ':', 13, 'S', ':', '0', '1', ',', '2', 13, 254})
        << QByteArray("2:3") << true << bytes({254});
    QTest::newRow("empty") << QByteArray() << QByteArray() << false << QByteArray();
}

void TestProtocols::leitchDecode()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, reports);
    QFETCH(bool, accepted);
    QFETCH(QByteArray, rest);

    QByteArray buffer = input;
    const ReplyScan scan = DecodeLeitchReply(buffer);
    QCOMPARE(describe(scan.reports), reports);
    QCOMPARE(scan.accepted, accepted);
    QCOMPARE(buffer, rest);
}

void TestProtocols::imageVideoTake_data()
{
    QTest::addColumn<QByteArray>("takeString");
    QTest::addColumn<QByteArray>("command");

    QTest::newRow("source 3 to destination 1")
        << take("11111111", "0003", "0001") << bytes({193, 0, 2, 2, 2, 159, 254});
    QTest::newRow("source and destination 256")
        << take("00000000", "0256", "0256") << bytes({193, 255, 255, 255, 255, 159, 254});
    QTest::newRow("beyond 150 is still taken")
        << take("10000000", "0200", "0151") << bytes({193, 150, 199, 199, 199, 159, 254});
    // Byte 254 ends a frame, so 255 cannot be carried; 254 can.
    QTest::newRow("source 254") << take("11111111", "0254", "0001") << bytes({193, 0, 253, 253, 253, 159, 254});
    QTest::newRow("destination 254") << take("11111111", "0001", "0254") << bytes({193, 253, 0, 0, 0, 159, 254});
    QTest::newRow("source 255") << take("11111111", "0255", "0001") << QByteArray();
    QTest::newRow("destination 255") << take("11111111", "0001", "0255") << QByteArray();
    QTest::newRow("source 257") << take("11111111", "0257", "0001") << QByteArray();
    QTest::newRow("destination 257") << take("11111111", "0001", "0257") << QByteArray();
    QTest::newRow("source 0") << take("11111111", "0000", "0001") << QByteArray();
    QTest::newRow("destination blank") << take("11111111", "0001", "    ") << QByteArray();
    QTest::newRow("too large for a number") << take("11111111", "1E10", "0001") << QByteArray();
    QTest::newRow("cut inside the destination") << QByteArray("C 1111111100030") << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestProtocols::imageVideoTake()
{
    QFETCH(QByteArray, takeString);
    QFETCH(QByteArray, command);
    QCOMPARE(BuildImageVideoTake(takeString), command);
}

void TestProtocols::imageVideoPoll_data()
{
    QTest::addColumn<QList<int>>("visible");
    QTest::addColumn<int>("startIndex");
    QTest::addColumn<QByteArrayList>("commands");
    QTest::addColumn<QList<bool>>("activeAfter");

    const QByteArray first = bytes({192, 0, 254});
    QTest::newRow("destinations 1..3 visible")
        << QList<int>{1, 2, 3} << 0
        << QByteArrayList{first, bytes({192, 1, 254}), bytes({192, 2, 254}), first, first, first}
        << QList<bool>{true, true, true, true, false, false};
    QTest::newRow("nothing beyond 150 is polled")
        << QList<int>{150, 151, 256} << 0
        << QByteArrayList{bytes({192, 149, 254}), first, bytes({192, 149, 254})}
        << QList<bool>{true, false, false};
    QTest::newRow("index at the end: the poll ends at once")
        << QList<int>{1} << 150 << QByteArrayList{first, first} << QList<bool>{false, false};
    QTest::newRow("index left beyond the walk")
        << QList<int>{2} << 1000 << QByteArrayList{first, bytes({192, 1, 254})} << QList<bool>{false, false};
    QTest::newRow("index left below the walk")
        << QList<int>{2} << -7 << QByteArrayList{bytes({192, 1, 254})} << QList<bool>{true};
}

void TestProtocols::imageVideoPoll()
{
    QFETCH(QList<int>, visible);
    QFETCH(int, startIndex);
    QFETCH(QByteArrayList, commands);
    QFETCH(QList<bool>, activeAfter);

    const RouterTable table = tableWithVisible(visible);
    RouterState state;
    state.PollIndex = startIndex;
    state.PollActive = true;
    QByteArrayList sent;
    QList<bool> active;
    for (qsizetype i = 0; i < commands.size(); ++i) {
        sent << NextImageVideoPoll(state, table);
        active << state.PollActive;
    }
    QCOMPARE(sent, commands);
    QCOMPARE(active, activeAfter);
}

void TestProtocols::imageVideoDecode_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("reports");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QByteArray>("rest");

    QTest::newRow("noise before the report") << bytes({5, 201, 9, 4, 254}) << QByteArray("10:5") << true << QByteArray();
    QTest::newRow("destination above 150 reads as 0")
        << bytes({201, 200, 3, 254}) << QByteArray("0:4") << true << QByteArray();
    QTest::newRow("source above 150 reads as 0")
        << bytes({201, 149, 150, 254}) << QByteArray("150:0") << true << QByteArray();
    QTest::newRow("lowest numbers") << bytes({201, 0, 0, 254}) << QByteArray("1:1") << true << QByteArray();
    QTest::newRow("frame without 201") << bytes({17, 254}) << QByteArray() << false << QByteArray();
    QTest::newRow("201 and the end only") << bytes({201, 254}) << QByteArray() << true << QByteArray();
    QTest::newRow("the end byte read as the source")
        << bytes({201, 9, 254}) << QByteArray("10:0") << true << QByteArray();
    QTest::newRow("bytes after the report") << bytes({201, 1, 2, 99, 98, 254}) << QByteArray("2:3") << true << QByteArray();
    QTest::newRow("the first 201 counts") << bytes({201, 201, 7, 8, 254}) << QByteArray("0:8") << true << QByteArray();
    QTest::newRow("two frames and a tail")
        << bytes({201, 1, 2, 254, 17, 254, 201, 3, 4, 254, 201, 5})
        << QByteArray("2:3 4:5") << true << bytes({201, 5});
    QTest::newRow("report without its end") << bytes({201, 1, 2}) << QByteArray() << false << bytes({201, 1, 2});
    QTest::newRow("end bytes only") << bytes({254, 254, 254}) << QByteArray() << false << QByteArray();
    QTest::newRow("Leitch text") << QByteArray("S:00,0\r") << QByteArray() << false << QByteArray("S:00,0\r");
    QTest::newRow("empty") << QByteArray() << QByteArray() << false << QByteArray();
}

void TestProtocols::imageVideoDecode()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, reports);
    QFETCH(bool, accepted);
    QFETCH(QByteArray, rest);

    QByteArray buffer = input;
    const ReplyScan scan = DecodeImageVideoReply(buffer);
    QCOMPARE(describe(scan.reports), reports);
    QCOMPARE(scan.accepted, accepted);
    QCOMPARE(buffer, rest);
}

void TestProtocols::framedTake_data()
{
    QTest::addColumn<QByteArray>("takeString");
    QTest::addColumn<QByteArray>("command");

    QTest::newRow("source 1 to destination 2")
        << take("11111111", "0001", "0002")
        << QByteArray("\x16" "32\x02" "6,O01   ,I00   ,I00   ,I00   ,I00   ,I00   ,I00   \x03" "091A\r");
    QTest::newRow("source 12 to destination 256")
        << take("00000000", "0012", "0256")
        << QByteArray("\x16" "32\x02" "6,O0255 ,I011  ,I011  ,I011  ,I011  ,I011  ,I011  \x03" "09B1\r");
    QTest::newRow("widest names")
        << take("00000000", "9999", "0300")
        << QByteArray("\x16" "32\x02" "6,O0299 ,I09998,I09998,I09998,I09998,I09998,I09998\x03" "0B3F\r");
    QTest::newRow("source 0") << take("11111111", "0000", "0002") << QByteArray();
    QTest::newRow("destination blank") << take("11111111", "0001", "    ") << QByteArray();
    QTest::newRow("too large for a number") << take("11111111", "0001", "9E99") << QByteArray();
    QTest::newRow("only the prefix") << QByteArray("C ") << QByteArray();
}

void TestProtocols::framedTake()
{
    QFETCH(QByteArray, takeString);
    QFETCH(QByteArray, command);
    QCOMPARE(BuildFramedTake(takeString), command);
}

void TestProtocols::framedDecode_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("reports");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QByteArray>("rest");

    QTest::newRow("router's own names") << framedLine("4,O01   ,I00   ") << QByteArray("2:1") << true << QByteArray();
    QTest::newRow("checksum not verified")
        << framedLine("4,O01   ,I00   ", "ZZ") << QByteArray("2:1") << true << QByteArray();
    QTest::newRow("default labels") << framedLine("4,OUT_5 ,IN_7  ") << QByteArray("5:7") << true << QByteArray();
    QTest::newRow("bytes before SYN are dropped")
        << "\x02junk\x03" + framedLine("4,OUT_5 ,IN_7  ") << QByteArray("5:7") << true << QByteArray();
    QTest::newRow("names in the single-byte code page")
        << framedLine("4,\x80" "3    ,\xC9" "4    ") << QByteArray("3:4") << true << QByteArray();
    QTest::newRow("unknown destination name") << framedLine("4,NOPE  ,I00   ") << QByteArray("0:1") << true << QByteArray();
    QTest::newRow("names are case-sensitive") << framedLine("4,out_5 ,in_7  ") << QByteArray("0:0") << true << QByteArray();
    QTest::newRow("destination 256 is dropped") << framedLine("4,O0255 ,I00   ") << QByteArray() << true << QByteArray();
    QTest::newRow("source 256 is dropped") << framedLine("4,O01   ,I0255 ") << QByteArray() << true << QByteArray();
    QTest::newRow("other bodies are ignored") << framedLine("2,O01   ,I00   ") << QByteArray() << false << QByteArray();
    QTest::newRow("take echoed back is ignored")
        << BuildFramedTake(take("11111111", "0001", "0002")) << QByteArray() << false << QByteArray();
    QTest::newRow("three length digits move the body")
        << QByteArray("\x16" "00F\x02" "4,O01   ,I00   \x03" "ABCD\r") << QByteArray() << false << QByteArray();
    QTest::newRow("line cut inside the names")
        << QByteArray("\x16" "0F\x02" "4,O01\r") << QByteArray("0:0") << true << QByteArray();
    QTest::newRow("line cut after the kind") << QByteArray("\x16" "0F\x02" "4\r") << QByteArray("0:0") << true << QByteArray();
    QTest::newRow("line without SYN") << QByteArray("0F\x02" "4,O01   ,I00   \x03\r") << QByteArray() << false << QByteArray();
    QTest::newRow("SYN and CR only") << QByteArray("\x16\r") << QByteArray() << false << QByteArray();
    QTest::newRow("two lines and a tail")
        << framedLine("4,O01   ,I00   ") + framedLine("4,OUT_9 ,IN_9  ") + "\x16" "0F\x02" "4,O0"
        << QByteArray("2:1 9:9") << true << QByteArray("\x16" "0F\x02" "4,O0");
    QTest::newRow("no CR yet") << framedLine("4,O01   ,I00   ").chopped(1) << QByteArray() << false
                               << framedLine("4,O01   ,I00   ").chopped(1);
    QTest::newRow("empty") << QByteArray() << QByteArray() << false << QByteArray();
}

void TestProtocols::framedDecode()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, reports);
    QFETCH(bool, accepted);
    QFETCH(QByteArray, rest);

    const RouterTable table = framedTable();
    QByteArray buffer = input;
    const ReplyScan scan = DecodeFramedReply(buffer, table);
    QCOMPARE(describe(scan.reports), reports);
    QCOMPARE(scan.accepted, accepted);
    QCOMPARE(buffer, rest);
}

void TestProtocols::languageTable_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QString>("routerName");
    QTest::addColumn<int>("spacingMs");
    QTest::addColumn<bool>("polls");
    QTest::addColumn<bool>("walks");
    QTest::addColumn<QList<QByteArray>>("firstRequests"); // at level 3
    QTest::addColumn<QByteArray>("reportBody");           // destination 11 shows source 4
    QTest::addColumn<QByteArray>("take");                 // source 2 onto destination 10, level 0

    QTest::newRow("Leitch") << 1 << "Leitch Router" << 250 << true << false
                            << QList<QByteArray>{"@ ?\r", "@ S?3\r"} << QByteArray("S:0A,3")
                            << QByteArray("@ X:0/9,1\r");
    QTest::newRow("Image Video") << 2 << "Image Video Router" << 250 << true << true
                                 << QList<QByteArray>{bytes({192, 0, 254})} << bytes({201, 10, 3})
                                 << bytes({193, 9, 1, 1, 1, 159, 254});
    QTest::newRow("framed") << 3 << "Image Video Router" << 15 << false << false << QList<QByteArray>{}
                            << QByteArray("4,OUT11 ,IN4   ") << BuildFramedTake(take("10000000", "0002", "0010"));
    // Dump, protects, source names (level 3) and destination names asked.
    QTest::newRow("SW-P-08") << 5 << "SW-P-08 Router" << 15 << true << false
                             << QList<QByteArray>{bytes({0x10, 0x02, 0x15, 0x03, 0x02, 0xE6, 0x10, 0x03}),
                                                  bytes({0x10, 0x02, 0x13, 0x03, 0x00, 0x00, 0x04, 0xE6, 0x10, 0x03}),
                                                  bytes({0x10, 0x02, 0x64, 0x03, 0x01, 0x03, 0x95, 0x10, 0x03}),
                                                  bytes({0x10, 0x02, 0x66, 0x00, 0x01, 0x03, 0x96, 0x10, 0x03})}
                             << bytes({0x04, 0x00, 0x00, 0x0A, 0x03})
                             << bytes({0x10, 0x02, 0x02, 0x00, 0x00, 0x09, 0x01, 0x05, 0xEF, 0x10, 0x03});
}

// The table of languages and what each tells the links: its commands come
// out framed as its own decoder cuts them, and its report, framed by it, is
// the link evidence and the crosspoint.
void TestProtocols::languageTable()
{
    QFETCH(int, protocol);
    QFETCH(QString, routerName);
    QFETCH(int, spacingMs);
    QFETCH(bool, polls);
    QFETCH(bool, walks);
    QFETCH(QList<QByteArray>, firstRequests);
    QFETCH(QByteArray, reportBody);
    QFETCH(QByteArray, take);

    const DeviceLanguage *language = LanguageFor(protocol);
    QVERIFY(language);
    QCOMPARE(LanguageFor(protocol, false), language);
    QCOMPARE(LanguageFor(protocol, true), language);
    QVERIFY(isRouterProtocol(protocol));
    for (const int none : {0, -1, 7, 99})
        QVERIFY(!LanguageFor(none) && !isRouterProtocol(none));
    QCOMPARE(language->routerName(), routerName);
    QCOMPARE(language->sendSpacingMs(), spacingMs);
    QCOMPARE(language->pollsWhenSilent(), polls);
    QCOMPARE(language->walkLength() > 0, walks);

    RouterTable table;
    CreateDefaultRouterTable(table, 1);
    table.DestLabel[11] = "OUT11";
    table.SourceLabel[4] = "IN4";
    RouterState state;
    QCOMPARE(language->firstRequests(state, table, 3), firstRequests);
    QCOMPARE(state.PollActive, walks);
    QCOMPARE(language->buildTake(::take("10000000", "0002", "0010")), take);

    // Its own framing is what its decoder cuts: two reports in one read.
    QByteArray buffer = language->frame(reportBody) + language->frame(reportBody);
    const ReplyScan scan = language->decode(buffer, table);
    QVERIFY(scan.accepted);
    QCOMPARE(describe(scan.reports), QByteArray("11:4 11:4"));
    QCOMPARE(buffer, QByteArray());
}

void TestProtocols::splitAndJoinedInput_data()
{
    QTest::addColumn<Language>("language");
    QTest::addColumn<QByteArray>("stream");

    QTest::newRow("Leitch") << Language::Leitch
                            << QByteArray("\n>S:00A,1\rF:3\r>>S:1FF,FF\r\nS:010,2\rgarbage\rS:0");
    QTest::newRow("Image Video")
        << Language::ImageVideo << bytes({5, 201, 9, 4, 254, 17, 254, 201, 0, 0, 254, 201, 254, 201, 149, 2});
    QTest::newRow("framed") << Language::Framed
                            << "junk\r" + framedLine("4,O01   ,I00   ") + framedLine("2,x") +
                                   framedLine("4,OUT_5 ,IN_7  ") + "\x16" "0F";
    // A CONNECTED with DLE in it, an ACK, a dump, a broken frame, a tally, the
    // start of another frame.
    QTest::newRow("SW-P-08") << Language::Swp08
                             << bytes({0xFF, 0x10, 0x02, 0x04, 0x00, 0x00, 0x10, 0x10, 0x03, 0x05, 0xE4, 0x10, 0x03,
                                       0x10, 0x06, 0x10, 0x02, 0x17, 0x00, 0x03, 0x00, 0x00, 0x00, 0x05, 0x01, 0x2C,
                                       0x03, 0xE8, 0x0B, 0xBE, 0x10, 0x03, 0x10, 0x02, 0x01, 0x10, 0x41, 0x10, 0x02,
                                       0x03, 0x11, 0x01, 0x01, 0x19, 0x05, 0xCC, 0x10, 0x03, 0x10, 0x02, 0x04});
}

// A router's reply reaches us in whatever pieces the line or the network
// delivers; the crosspoints found must not depend on where the cuts fall.
void TestProtocols::splitAndJoinedInput()
{
    QFETCH(Language, language);
    QFETCH(QByteArray, stream);

    QByteArray whole = stream;
    const ReplyScan joined = decode(language, whole);
    QVERIFY(joined.accepted);
    QVERIFY(!joined.reports.isEmpty());

    const auto feed = [&](const QList<QByteArray> &pieces, QByteArray &buffer) {
        QList<Crosspoint> reports;
        for (const QByteArray &piece : pieces) {
            buffer += piece;
            reports += decode(language, buffer).reports;
        }
        return reports;
    };

    // Every cut into two pieces.
    for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
        QByteArray buffer;
        const auto reports = feed({stream.first(cut), stream.sliced(cut)}, buffer);
        QCOMPARE(describe(reports), describe(joined.reports));
        QCOMPARE(buffer, whole);
    }

    // One byte at a time.
    QList<QByteArray> single;
    for (char c : stream)
        single << QByteArray(1, c);
    QByteArray buffer;
    QCOMPARE(describe(feed(single, buffer)), describe(joined.reports));
    QCOMPARE(buffer, whole);
}

void TestProtocols::garbageLeavesOnlyATail_data()
{
    QTest::addColumn<Language>("language");
    QTest::newRow("Leitch") << Language::Leitch;
    QTest::newRow("Image Video") << Language::ImageVideo;
    QTest::newRow("framed") << Language::Framed;
}

// Line noise, a wrong baud rate or a router speaking another language all end
// up in the buffer: whatever arrives, the decoder keeps only the bytes after
// the last terminator.
void TestProtocols::garbageLeavesOnlyATail()
{
    QFETCH(Language, language);
    const char terminator = terminatorOf(language);

    QByteArray everyByte;
    for (int b = 0; b <= 255; ++b)
        everyByte.append(char(b));
    QRandomGenerator random(20240501);
    QList<QByteArray> streams{everyByte, QByteArray(4096, terminator), QByteArray(4096, '\x16')};
    for (int i = 0; i < 50; ++i) {
        QByteArray noise(random.bounded(1, 600), Qt::Uninitialized);
        for (char &c : noise)
            c = char(random.bounded(256));
        streams << noise;
    }

    for (const QByteArray &stream : std::as_const(streams)) {
        QByteArray buffer = stream;
        decode(language, buffer);
        const qsizetype last = stream.lastIndexOf(terminator);
        QCOMPARE(buffer, stream.sliced(last + 1));
    }
}

// Videohub blocks cut from a stream: whole, and fed one byte at a time (the
// stream may split anywhere). Each block is "HEADER|line|line", a block of
// no known shape "!first line".
void TestProtocols::videohubBlocks_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QStringList>("blocks");
    QTest::addColumn<qsizetype>("left");   // bytes still waiting for the rest of a block
    QTest::newRow("ping") << QByteArray("PING:\n\n") << QStringList{"PING"} << qsizetype(0);
    QTest::newRow("ack and nak") << QByteArray("ACK\n\nNAK\n\n") << QStringList{"ACK", "NAK"} << qsizetype(0);
    QTest::newRow("one route") << QByteArray("VIDEO OUTPUT ROUTING:\n7 2\n\n")
                               << QStringList{"VIDEO OUTPUT ROUTING|7 2"} << qsizetype(0);
    QTest::newRow("two blocks in one write")
        << QByteArray("VIDEO OUTPUT ROUTING:\n0 3\n1 3\n\nOUTPUT LABELS:\n6 new output label seven\n\n")
        << QStringList{"VIDEO OUTPUT ROUTING|0 3|1 3", "OUTPUT LABELS|6 new output label seven"} << qsizetype(0);
    QTest::newRow("CR LF line ends") << QByteArray("VIDEO OUTPUT ROUTING:\r\n7 2\r\n\r\n")
                                     << QStringList{"VIDEO OUTPUT ROUTING|7 2"} << qsizetype(0);
    QTest::newRow("empty lines between blocks") << QByteArray("\n\nPING:\n\n\n\r\n\nACK\n\n")
                                                << QStringList{"PING", "ACK"} << qsizetype(0);
    QTest::newRow("a block not ended yet") << QByteArray("PING:\n\nVIDEO OUTPUT ROUTING:\n4 5\n")
                                           << QStringList{"PING"} << qsizetype(26);
    QTest::newRow("no colon") << QByteArray("HELLO\n1 2\n\n") << QStringList{"!HELLO|1 2"} << qsizetype(0);
    QTest::newRow("a label in UTF-8 with spaces")
        << QByteArray("INPUT LABELS:\n0 R\xC3\xA9gie  2\n\n") << QStringList{QStringLiteral("INPUT LABELS|0 Régie  2")}
        << qsizetype(0);
}

void TestProtocols::videohubBlocks()
{
    QFETCH(QByteArray, stream);
    QFETCH(QStringList, blocks);
    QFETCH(qsizetype, left);
    const auto shown = [](const VideohubBlock &block) {
        QStringList parts{(block.malformed ? QStringLiteral("!") : QString()) + QString::fromUtf8(block.header)};
        for (const QByteArray &line : block.lines)
            parts.append(QString::fromUtf8(line));
        return parts.join(QLatin1Char('|'));
    };
    for (const bool byteByByte : {false, true}) {
        VideohubCutter cutter;
        QStringList got;
        if (byteByByte) {
            for (const char c : stream) {
                cutter.append(QByteArrayView(&c, 1));
                while (const auto block = cutter.next())
                    got.append(shown(*block));
            }
        } else {
            cutter.append(stream);
            while (const auto block = cutter.next())
                got.append(shown(*block));
        }
        QCOMPARE(got, blocks);
        QCOMPARE(cutter.pendingBytes(), left);
        QVERIFY(!cutter.overflowed());
    }

    // What the writer makes, the cutter reads back.
    VideohubCutter again;
    again.append(writeVideohubBlock("VIDEO OUTPUT ROUTING", {"0 3", "1 3"}));
    const auto block = again.next();
    QVERIFY(block.has_value());
    QCOMPARE(shown(*block), QStringLiteral("VIDEO OUTPUT ROUTING|0 3|1 3"));
    QCOMPARE(writeVideohubBlock("PING", {}), QByteArray("PING:\n\n"));
}

void TestProtocols::videohubIndexedLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("index");          // -1: not an indexed line
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("route") << QByteArray("7 2") << 7 << QByteArray("2");
    QTest::newRow("label with spaces") << QByteArray("6 new output label seven") << 6
                                       << QByteArray("new output label seven");
    QTest::newRow("empty label") << QByteArray("12 ") << 12 << QByteArray();
    QTest::newRow("lock") << QByteArray("0 U") << 0 << QByteArray("U");
    QTest::newRow("negative") << QByteArray("-1 2") << -1 << QByteArray();
    QTest::newRow("not a number") << QByteArray("x 2") << -1 << QByteArray();
    QTest::newRow("no value") << QByteArray("7") << -1 << QByteArray();
    QTest::newRow("leading space") << QByteArray(" 7 2") << -1 << QByteArray();
    QTest::newRow("number past int") << QByteArray("99999999999 1") << -1 << QByteArray();
}

void TestProtocols::videohubIndexedLines()
{
    QFETCH(QByteArray, line);
    QFETCH(int, index);
    QFETCH(QByteArray, value);
    const auto parsed = parseVideohubIndexedLine(line);
    QCOMPARE(parsed.has_value(), index >= 0);
    if (parsed) {
        QCOMPARE(parsed->index, index);
        QCOMPARE(parsed->value, value);
    }
}

// A block that never ends is dropped at the limit and said, and the
// cutter goes on with what follows.
void TestProtocols::videohubBlockLimit()
{
    VideohubCutter cutter;
    const QByteArray line(1000, 'a');
    for (int i = 0; i <= VideohubCutter::kBlockLimit / 1001; ++i) {
        cutter.append(line + '\n');
        QVERIFY(!cutter.next().has_value());
    }
    QVERIFY(cutter.overflowed());
    QCOMPARE(cutter.pendingBytes(), 0);
    cutter.append(QByteArray("PING:\n\n"));
    const auto block = cutter.next();
    QVERIFY(block.has_value());
    QCOMPARE(block->header, QByteArray("PING"));
}


namespace {

QByteArray hexBytes(const char *text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }
QByteArray swp08(const char *dataHex) { return EncodeSwp08Frame(hexBytes(dataHex)); }

} // namespace

// A take on an SW-P-08 port: one CONNECT per ticked level, the port's
// matrix, numbers less one; the extended form when the matrix passes 15;
// nothing for no level or no number.
void TestProtocols::swp08Take_data()
{
    QTest::addColumn<QByteArray>("takeString");
    QTest::addColumn<int>("matrix");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<bool>("said"); // the error log is told why
    QTest::newRow("level 0") << take("10000000", "0002", "0010") << 0 << swp08("02 00 00 09 01") << false;
    QTest::newRow("levels 1, 3, 7, matrix 2") << take("01010001", "0200", "0017") << 2
                                              << swp08("02 21 01 10 47") + swp08("02 23 01 10 47")
                                                     + swp08("02 27 01 10 47") << false;
    QTest::newRow("matrix 16: extended") << take("10000000", "0256", "0256") << 16
                                         << swp08("82 10 00 00 FF 00 FF") << false;
    QTest::newRow("no level") << take("00000000", "0002", "0010") << 0 << QByteArray() << true;
    QTest::newRow("source 0") << take("10000000", "0000", "0010") << 0 << QByteArray() << false;
    QTest::newRow("no number") << take("10000000", "00x2", "0010") << 0 << QByteArray() << false;
}

void TestProtocols::swp08Take()
{
    QFETCH(QByteArray, takeString);
    QFETCH(int, matrix);
    QFETCH(QByteArray, command);
    QFETCH(bool, said);
    const DeviceLanguage *language = LanguageFor(ProtocolSwp08, false);
    QVERIFY(language);
    QCOMPARE(language->buildTake(takeString, PortAddress(0, matrix)).toHex(' '), command.toHex(' '));
    QCOMPARE(!language->takeRefusals(takeString).isEmpty(), said);
}

// What the session answers at once: an ACK for every frame with good
// packaging (before anything else), a NAK for every bad one, nothing for an
// ACK or a NAK; the reports of the port's matrix and level only.
void TestProtocols::swp08Answers_data()
{
    QTest::addColumn<int>("matrix");
    QTest::addColumn<int>("level");
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArray>("immediate");
    QTest::addColumn<QByteArray>("reports");
    QTest::addColumn<bool>("accepted");
    const QByteArray ack = Swp08Ack();
    const QByteArray nak = Swp08Nak();
    QTest::newRow("connected") << 0 << 0 << swp08("04 00 00 10 03") << ack << QByteArray("17:4") << true;
    QTest::newRow("tally and extended connected, level 20")
        << 0 << 20 << swp08("03 00 00 01 02") + swp08("84 00 14 00 01 00 FF 00") + swp08("83 00 14 00 02 00 03")
        << ack + ack + ack << QByteArray("2:256 3:4") << true;
    QTest::newRow("other matrix and level") << 1 << 2 << swp08("04 02 00 01 02") + swp08("04 12 00 01 03")
                                            << ack + ack << QByteArray("2:4") << true;
    QTest::newRow("dumps in any order") << 0 << 1
                                        << swp08("17 01 02 00 05 00 07 00 08") + swp08("16 01 02 00 01 02")
                                        << ack + ack << QByteArray("6:8 7:9 1:2 2:3") << true;
    QTest::newRow("bad checksum") << 0 << 0 << hexBytes("10 02 04 00 00 01 02 05 00 10 03") << nak << QByteArray()
                                  << false;
    QTest::newRow("ACK and NAK are never answered") << 0 << 0 << ack + nak + ack << QByteArray() << QByteArray() << true;
    QTest::newRow("a NAK from the router, then a frame") << 0 << 0 << nak + swp08("04 00 00 01 02") << ack
                                                         << QByteArray("2:3") << true;
    QTest::newRow("unknown and malformed messages are acknowledged")
        << 0 << 0 << swp08("79 00") + swp08("04 00 00") << ack + ack << QByteArray() << true;
    QTest::newRow("noise") << 0 << 0 << hexBytes("00 03 FF 02") << QByteArray() << QByteArray() << false;
    QTest::newRow("an asked device name is told")
        << 0 << 0 << swp08("11 01 48") << ack + swp08("12 01 48 4D 41 52 4C 49 4E 20 20") << QByteArray() << true;
}

void TestProtocols::swp08Answers()
{
    QFETCH(int, matrix);
    QFETCH(int, level);
    QFETCH(QByteArray, stream);
    QFETCH(QByteArray, immediate);
    QFETCH(QByteArray, reports);
    QFETCH(bool, accepted);
    Swp08Session session(PortAddress(level, matrix));
    RouterTable table;
    QByteArray buffer = stream;
    const ReplyScan scan = session.decode(buffer, table);
    QCOMPARE(scan.immediate.toHex(' '), immediate.toHex(' '));
    QCOMPARE(describe(scan.reports), reports);
    QCOMPARE(scan.accepted, accepted);
    QVERIFY(buffer.isEmpty());
}

// Our frames go one at a time: a take of three levels leaves as its first
// CONNECT, the next when the last was acknowledged; a NAK or an answer
// overdue sends the same frame again, five times at most (both counted
// together), then what was still to go is given up.
void TestProtocols::swp08OneFrameAtATime()
{
    const DeviceLanguage *language = LanguageFor(ProtocolSwp08, true);
    const QByteArray first = swp08("02 00 00 02 05");
    const QByteArray second = swp08("02 01 00 02 05");
    const QByteArray third = swp08("02 02 00 02 05");
    const QByteArray take3 = language->buildTake(take("11100000", "0006", "0003"));
    QCOMPARE(take3, first + second + third);

    RouterTable table;
    Swp08Session session;
    QVERIFY(!session.awaitingAnswer());
    QCOMPARE(session.answerTimeoutMs(), 1000);
    QCOMPARE(session.sent(take3).toHex(' '), first.toHex(' '));
    QVERIFY(session.awaitingAnswer());

    QByteArray buffer = Swp08Ack();
    ReplyScan scan = session.decode(buffer, table);
    QCOMPARE(scan.immediate.toHex(' '), second.toHex(' '));
    QVERIFY(scan.stepSent);
    // A NAK and an overdue answer: the same frame again.
    buffer = Swp08Nak();
    scan = session.decode(buffer, table);
    QCOMPARE(scan.immediate.toHex(' '), second.toHex(' '));
    QVERIFY(scan.stepSent);
    QCOMPARE(session.answerOverdue().toHex(' '), second.toHex(' '));
    // A frame of the router's in the meantime is acknowledged; it is no
    // answer to ours.
    buffer = swp08("04 00 00 02 05");
    scan = session.decode(buffer, table);
    QCOMPARE(scan.immediate, Swp08Ack());
    QVERIFY(!scan.stepSent);
    QVERIFY(session.awaitingAnswer());
    buffer = Swp08Ack();
    scan = session.decode(buffer, table);
    QCOMPARE(scan.immediate.toHex(' '), third.toHex(' '));
    QCOMPARE(session.resends(), 2);

    // Five tries again, then given up.
    buffer = Swp08Nak() + Swp08Nak();
    scan = session.decode(buffer, table);
    QCOMPARE(scan.immediate, third + third);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(session.answerOverdue(), third);
    QVERIFY(session.awaitingAnswer());
    QCOMPARE(session.answerOverdue(), QByteArray());
    QVERIFY(!session.awaitingAnswer());
    QCOMPARE(session.givenUp(), 1);
    QCOMPARE(session.resends(), 7);
    // A late ACK changes nothing; the next command leaves at once.
    buffer = Swp08Ack();
    QCOMPARE(session.decode(buffer, table).immediate, QByteArray());
    QCOMPARE(session.sent(first), first);
    // What is not a frame is not sent.
    Swp08Session other;
    QCOMPARE(other.sent("junk"), QByteArray());
    QVERIFY(!other.awaitingAnswer());
}

// Protects of the port's matrix and level, from tallies, broadcasts and
// dumps, say which outputs another device holds (1-based); names of its
// matrix, from any level, become the labels at their numbers.
void TestProtocols::swp08ProtectsAndNames()
{
    RouterTable table;
    Swp08Session session(PortAddress(1, 2));
    QByteArray buffer = swp08("0D 21 01 01 05 48") + swp08("0D 20 01 00 06 01") + swp08("14 21 03 00 08 10 C8 00 00 30 01")
                        + swp08("0B 21 02 00 02 00");
    session.decode(buffer, table);
    QVERIFY(session.outputLockedElsewhere(6));
    QVERIFY(!session.outputLockedElsewhere(7));  // level 0
    QVERIFY(session.outputLockedElsewhere(9));
    QVERIFY(!session.outputLockedElsewhere(10));
    QVERIFY(session.outputLockedElsewhere(11));  // state 3
    QVERIFY(session.outputLockedElsewhere(3));   // override
    QVERIFY(!session.outputLockedElsewhere(0));
    QVERIFY(!session.outputLockedElsewhere(5000));
    buffer = swp08("0F 21 00 01 05 48");
    session.decode(buffer, table);
    QVERIFY(!session.outputLockedElsewhere(6));

    buffer = swp08("6A 20 01 01 00 02 43 41 4D 20 31 20 20 20 43 41 4D 20 32 20 20 20")
             + swp08("6B 20 00 00 01 01 4D 4F 4E 31") + swp08("6B 30 00 00 00 01 58 58 58 58")
             + swp08("EA 02 07 01 00 00 01 41 20 20 20 20 20 20 20");
    session.decode(buffer, table);
    const RouterLabels labels = session.labels();
    QCOMPARE(labels.inputs.size(), 258);
    QCOMPARE(labels.inputs.at(0), QStringLiteral("A"));
    QCOMPARE(labels.inputs.at(256), QStringLiteral("CAM 1"));
    QCOMPARE(labels.inputs.at(257), QStringLiteral("CAM 2"));
    QCOMPARE(labels.inputs.at(1), QString());
    QCOMPARE(labels.outputs, (QStringList{QString(), QStringLiteral("MON1")}));
}

QTEST_GUILESS_MAIN(TestProtocols)
#include "tst_protocols.moc"

void TestProtocols::languagePlaces_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<bool>("comm");
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<bool>("udp");
    QTest::newRow("Leitch") << int(ProtocolLeitch) << true << true << true;
    QTest::newRow("Image Video") << int(ProtocolImageVideo) << true << true << true;
    QTest::newRow("framed") << int(ProtocolFramed) << true << true << true;
    QTest::newRow("Videohub") << int(ProtocolVideohub) << false << true << false;
    QTest::newRow("SW-P-08") << int(ProtocolSwp08) << true << true << false;
}

// Where each language may run, as the port map, the validator and the
// windows ask it: a Videohub conversation needs a TCP connection.
void TestProtocols::languagePlaces()
{
    QFETCH(int, protocol);
    QFETCH(bool, comm);
    QFETCH(bool, tcp);
    QFETCH(bool, udp);
    QVERIFY(isRouterProtocol(protocol));
    QCOMPARE(LanguageFor(protocol, false) != nullptr, comm);
    QCOMPARE(LanguageFor(protocol, true) != nullptr, tcp);
    QCOMPARE(LanguageFor(protocol, true, true) != nullptr, udp);
    QCOMPARE(LanguagePlaceProblem(protocol, false, false).isEmpty(), comm);
    QCOMPARE(LanguagePlaceProblem(protocol, true, true).isEmpty(), udp);
    if (protocol == ProtocolVideohub)
        QCOMPARE(LanguagePlaceProblem(protocol, true, true),
                 QStringLiteral("4 (Videohub) runs on TCP network ports (Network_Port_Type=0) only"));
    if (protocol == ProtocolSwp08)
        QCOMPARE(LanguagePlaceProblem(protocol, true, true),
                 QStringLiteral("5 (SW-P-08) runs on comm ports and TCP network ports only"));
    QVERIFY(LanguageList().contains(QStringLiteral("4 Videohub")));
}

namespace {

// What a Videohub session made of a stream, in one line.
QByteArray summary(const VideohubSession &session, const QList<Crosspoint> &reports, bool accepted, bool absent)
{
    const RouterLabels labels = session.labels();
    QByteArrayList in;
    for (qsizetype i = 0; i < labels.inputs.size(); ++i)
        if (!labels.inputs[i].isEmpty())
            in << QByteArray::number(i) + ":\"" + labels.inputs[i].toUtf8() + '"';
    return "blocks=" + QByteArray::number(session.blocksRead()) + " acks=" + QByteArray::number(session.acknowledged())
           + " present=" + QByteArray::number(session.devicePresent()) + " inputs="
           + QByteArray::number(session.inputCount()) + " complete=" + QByteArray::number(session.dumpComplete())
           + " accepted=" + QByteArray::number(accepted) + " absent=" + QByteArray::number(absent) + " in=["
           + in.join(',') + "] locks=" + session.locks().trimmed() + " routes=" + describe(reports);
}

QByteArray feedSession(VideohubSession &session, const QList<QByteArray> &pieces, QList<int> *blocksAfter = nullptr)
{
    static const RouterTable table = framedTable();
    QByteArray buffer;
    QList<Crosspoint> reports;
    bool accepted = false;
    bool absent = false;
    for (const QByteArray &piece : pieces) {
        buffer += piece;
        const ReplyScan scan = session.decode(buffer, table);
        reports += scan.reports;
        accepted = accepted || scan.accepted;
        absent = scan.routerAbsent;
        if (blocksAfter)
            blocksAfter->append(session.blocksRead());
    }
    return summary(session, reports, accepted, absent);
}

} // namespace

void TestProtocols::videohubClient_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray none = " present=1 inputs=-1 complete=0 accepted=0 absent=0 in=[] locks= routes=";
    QTest::newRow("PING read past") << QByteArray("PING:\n\n") << "blocks=1 acks=0" + none;
    QTest::newRow("ACK ACK") << QByteArray("ACK\n\nACK\n\n") << "blocks=2 acks=2" + none;
    QTest::newRow("CR LF") << QByteArray("INPUT LABELS:\r\n0 A\r\n\r\n")
                           << QByteArray("blocks=1 acks=0 present=1 inputs=-1 complete=0 accepted=0 absent=0 "
                                         "in=[0:\"A\"] locks= routes=");
    QTest::newRow("label verbatim") << QByteArray("INPUT LABELS:\n0 Camera  1 \n\n")
                                    << QByteArray("blocks=1 acks=0 present=1 inputs=-1 complete=0 accepted=0 "
                                                  "absent=0 in=[0:\"Camera  1 \"] locks= routes=");
    QTest::newRow("unknown block") << QByteArray("FOO:\nbar\n\nINPUT LABELS:\n1 B\n\n")
                                   << QByteArray("blocks=2 acks=0 present=1 inputs=-1 complete=0 accepted=0 "
                                                 "absent=0 in=[1:\"B\"] locks= routes=");
    QTest::newRow("device, unknown key")
        << QByteArray("VIDEOHUB DEVICE:\nDevice present: true\nDebug mode: yes\nVideo inputs: 16\n\n")
        << QByteArray("blocks=1 acks=0 present=1 inputs=16 complete=0 accepted=0 absent=0 in=[] locks= routes=");
    QTest::newRow("needs update") << QByteArray("VIDEOHUB DEVICE:\nDevice present: needs_update\n\n")
                                  << QByteArray("blocks=1 acks=0 present=0 inputs=-1 complete=0 accepted=0 "
                                                "absent=1 in=[] locks= routes=");
    QTest::newRow("locks") << QByteArray("VIDEO OUTPUT LOCKS:\n0 O\n1 L\n2 U\n\n")
                           << QByteArray("blocks=1 acks=0 present=1 inputs=-1 complete=0 accepted=0 absent=0 in=[] "
                                         "locks=OLU routes=");
    QTest::newRow("stray empty lines") << QByteArray("\n\nPING:\n\n") << "blocks=1 acks=0" + none;
    QTest::newRow("END PRELUDE") << QByteArray("END PRELUDE:\n\n")
                                 << QByteArray("blocks=1 acks=0 present=1 inputs=-1 complete=1 accepted=1 "
                                               "absent=0 in=[] locks= routes=");
    // A whole 2x2 dump without END PRELUDE is complete with its last block,
    // routes 1-based; a bad line or a number past the limit is read past.
    QTest::newRow("dump by counts")
        << QByteArray("PROTOCOL PREAMBLE:\nVersion: 2.3\n\nVIDEOHUB DEVICE:\nDevice present: true\nVideo inputs: 2\n"
                      "Video outputs: 2\n\nINPUT LABELS:\n0 In A\n1 In B\n\nOUTPUT LABELS:\n0 Out A\n1 Out B\n\n"
                      "VIDEO OUTPUT LOCKS:\n0 U\n1 L\n\nVIDEO OUTPUT ROUTING:\n0 1\nx 2\n5 99999\n1 0\n\n")
        << QByteArray("blocks=6 acks=0 present=1 inputs=2 complete=1 accepted=1 absent=0 "
                      "in=[0:\"In A\",1:\"In B\"] locks=UL routes=1:2 2:1");
    QTest::newRow("dump missing a lock")
        << QByteArray("VIDEOHUB DEVICE:\nDevice present: true\nVideo inputs: 1\nVideo outputs: 2\n\nINPUT LABELS:\n0 "
                      "I\n\nOUTPUT LABELS:\n0 a\n1 b\n\nVIDEO OUTPUT LOCKS:\n0 U\n\nVIDEO OUTPUT ROUTING:\n0 0\n1 "
                      "0\n\n")
        << QByteArray("blocks=5 acks=0 present=1 inputs=1 complete=0 accepted=0 absent=0 in=[0:\"I\"] locks=U "
                      "routes=1:1 2:1");
}

// The reference's client vectors through the session, whole and split at
// every byte: the same result, and nothing read before a block's empty line.
void TestProtocols::videohubClient()
{
    QFETCH(QByteArray, stream);
    QFETCH(QByteArray, expected);
    {
        VideohubSession session;
        QCOMPARE(feedSession(session, {stream}), expected);
    }
    for (qsizetype cut = 1; cut < stream.size(); ++cut) {
        VideohubSession session;
        QList<int> blocksAfter;
        QCOMPARE(feedSession(session, {stream.left(cut), stream.mid(cut)}, &blocksAfter), expected);
        // No block is read before its empty line has come.
        const qsizetype endsBefore = stream.left(cut).count("\n\n") + stream.left(cut).count("\n\r\n")
                                     - (stream.left(cut).startsWith("\n\n") ? 1 : 0);
        QVERIFY2(blocksAfter[0] <= endsBefore, qPrintable(QStringLiteral("cut at %1").arg(cut)));
    }
    // One byte at a time.
    VideohubSession session;
    QList<QByteArray> bytesOne;
    for (const char c : stream)
        bytesOne << QByteArray(1, c);
    QCOMPARE(feedSession(session, bytesOne), expected);
}

void TestProtocols::videohubTake_data()
{
    QTest::addColumn<QByteArray>("takeString");
    QTest::addColumn<QByteArray>("command");
    // Physical numbers less one; the level flags change nothing.
    QTest::newRow("8 from 3") << take("10000000", "0003", "0008") << QByteArray("VIDEO OUTPUT ROUTING:\n7 2\n\n");
    QTest::newRow("levels ignored") << take("01100001", "0003", "0008")
                                    << QByteArray("VIDEO OUTPUT ROUTING:\n7 2\n\n");
    QTest::newRow("256 from 1") << take("10000000", "0001", "0256")
                                << QByteArray("VIDEO OUTPUT ROUTING:\n255 0\n\n");
    QTest::newRow("source 0") << take("10000000", "0000", "0008") << QByteArray();
    QTest::newRow("garbage") << take("10000000", "abcd", "0008") << QByteArray();
}

void TestProtocols::videohubTake()
{
    QFETCH(QByteArray, takeString);
    QFETCH(QByteArray, command);
    QCOMPARE(LanguageFor(ProtocolVideohub, true)->buildTake(takeString), command);
}

// Replies are matched to requests by their order alone: a NAK names the take
// it answers, a PING's NAK is no take's refusal.
void TestProtocols::videohubRepliesInOrder()
{
    static const RouterTable table = framedTable();
    VideohubSession session;
    session.sent(BuildVideohubTake(take("10000000", "0001", "0002")));
    session.sent(VideohubPing());
    session.sent(BuildVideohubTake(take("10000000", "0003", "0008")));
    session.sent(BuildVideohubTake(take("10000000", "0004", "0009")));
    QByteArray buffer = "ACK\n\nNAK\n\nNAK\n\nA";
    const ReplyScan scan = session.decode(buffer, table);
    QCOMPARE(scan.refusals, QList<QByteArray>{"output 8 to input 3"});
    QCOMPARE(session.outstanding(), 1);
    QCOMPARE(buffer, QByteArray("A"));
    buffer += "CK\n\n";
    QVERIFY(session.decode(buffer, table).refusals.isEmpty());
    QCOMPARE(session.outstanding(), 0);
    // A reply nothing asked for is read past.
    buffer = "NAK\n\n";
    QVERIFY(session.decode(buffer, table).refusals.isEmpty());
    // Empty lines after a block are no block, however they are cut: nothing
    // of them stays waiting.
    buffer = "ACK\n\n\r\n\nA";
    session.decode(buffer, table);
    QCOMPARE(buffer, QByteArray("A"));
    buffer = "ACK\n\n";
    session.decode(buffer, table);
    buffer += "\r\n";
    session.decode(buffer, table);
    QCOMPARE(buffer, QByteArray());
}

// A dump without END PRELUDE nor every count is whole after a quiet link
// check; an idle connection is kept alive with PING every ten checks.
void TestProtocols::videohubDumpAndKeepAlive()
{
    static const RouterTable table = framedTable();
    VideohubSession session;
    QVERIFY(!session.linkPass().evidence);   // nothing heard yet: no dump started
    QByteArray buffer = "PROTOCOL PREAMBLE:\nVersion: 2.3\n\nVIDEO OUTPUT ROUTING:\n0 1\n\n";
    QVERIFY(!session.decode(buffer, table).accepted);
    QVERIFY(!session.linkPass().evidence);   // bytes came since the last check
    LanguageSession::Pass pass = session.linkPass();
    QVERIFY(pass.evidence);
    QVERIFY(session.dumpComplete());
    QVERIFY(pass.commands.isEmpty());
    int checks = 2;
    while (pass.commands.isEmpty() && checks < 50) {
        pass = session.linkPass();
        ++checks;
    }
    QCOMPARE(pass.commands, QList<QByteArray>{VideohubPing()});
    QCOMPARE(checks, VideohubSession::kPingChecks);
    // A send is activity: the next keep-alive is ten checks after it.
    session.sent(VideohubPing());
    for (int i = 1; i < VideohubSession::kPingChecks; ++i)
        QVERIFY(session.linkPass().commands.isEmpty());
    QCOMPARE(session.linkPass().commands.size(), 1);
    // The device goes away: absent, no evidence, until it is back and has
    // told its state again.
    buffer = "VIDEOHUB DEVICE:\nDevice present: false\n\nACK\n\n";
    ReplyScan scan = session.decode(buffer, table);
    QVERIFY(scan.routerAbsent && !scan.accepted);
    buffer = "VIDEOHUB DEVICE:\nDevice present: true\nVideo inputs: 1\nVideo outputs: 1\n\n";
    scan = session.decode(buffer, table);
    QVERIFY(!scan.routerAbsent && !scan.accepted && !session.dumpComplete());
    buffer = "END PRELUDE:\n\n";
    QVERIFY(session.decode(buffer, table).accepted);
}
