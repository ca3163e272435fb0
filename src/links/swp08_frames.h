#pragma once

// The SW-P-08 (General Remote Control) protocol's frames and messages, both
// ways: what a controller sends a router and what a router sends back. Pure
// code over bytes; the device language and the router-side face both use it.
//
// A frame:
//
//   10 02 | DATA ... | BTC | CHK | 10 03
//
//   DATA  the command byte, then the message bytes
//   BTC   the number of DATA bytes (command included), before doubling
//   CHK   (0x100 - (sum(DATA) + BTC)) & 0xFF, before doubling
//
// Every 0x10 in DATA, BTC and CHK is sent twice (10 10); nothing else is
// escaped. "10 06" (ACK) and "10 15" (NAK) stand alone, never framed, and
// may also arrive in the middle of a frame being received. Every frame is
// answered by its receiver with ACK (packaging right) or NAK (a bad checksum
// or byte count); neither says anything about the content.
//
// Numbers on the wire are 0-based. Standard messages carry matrix and level
// in one byte (matrix << 4 | level, each 0..15) and 10-bit numbers split by
// a multiplier byte:
//
//   multiplier  0 | dest DIV 128 (3 bits) | bad-source flag | src DIV 128 (3 bits)
//
// followed by dest MOD 128 and src MOD 128. Extended messages (the command
// number + 128) carry matrix and level as separate bytes (0..255) and every
// number as two bytes, high first (0..65535). Names messages carry their
// first number as two bytes even in the standard form.
//
// Crosspoints                       message bytes after the command
//   1 / 129  interrogate            ML MULT(d,0) d%128   | m l d16
//   2 / 130  connect                ML MULT(d,s) d%128 s%128 | m l d16 s16
//   3 / 131  tally (to the asker)   as connect | m l d16 s16 [status]
//   4 / 132  connected (to all)     as connect | m l d16 s16 [status]
//  21 / 149  tally dump request     ML | m l
//  22        tally dump, bytes      ML count first-d s s ...
//  23        tally dump, words      ML count first-d16 s16 s16 ...
//  151       extended tally dump    m l count first-d16 s16 s16 ...
// Names (length codes 0..4: 4, 8, 12, 16, 32 characters, space padded)
//  100 / 228 all source names req.  ML code | m l code
//  101 / 229 one source name req.   ML code s16 | m l code s16
//  102 / 230 all dest names req.    M0 code | m code
//  103 / 231 one dest name req.     M0 code d16 | m code d16
//  106 / 234 source names           ML code first16 count names | m l code first16 count names
//  107 / 235 destination names      M0 code first16 count names | m code first16 count names
// Protects (state 0 free, 1 protected, 2 override, 3 by a third-party device)
//  10 / 138  protect interrogate    ML MULT(d,0) d%128 | m l d16
//  11 / 139  protect tally          ML state MULT(d,dev) d%128 dev%128 | m l state d16 dev16
//  12 / 140  protect connect        ML MULT(d,dev) d%128 dev%128 | m l d16 dev16
//  13 / 141  protect connected      as 11 | as 139
//  14 / 142  protect disconnect     as 12 | as 140
//  15 / 143  protect disconnected   as 11 | as 139
//  17        protect device name request   MULT(0,dev) dev%128
//  18        protect device name response  MULT(0,dev) dev%128 name(8)
//  19 / 147  protect tally dump request    ML first-d16 | m l first-d16
//  20 / 148  protect tally dump     ML count first-d16 word... | m l count first-d16 word...
//            (word: state in bits 12..14, device in bits 0..9)
//  29        master protect connect m l d16 dev16
// Protocol
//   8 / 9    dual controller status request / response (two bytes)
//  97 / 98   implementation request / status (m, n, m commands, n commands)
//  99        invalid message (the command judged invalid)

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>
#include <variant>

namespace marlin {

// ---------------------------------------------------------------- framing

inline constexpr char kSwp08Dle = 0x10;
inline constexpr char kSwp08Stx = 0x02;
inline constexpr char kSwp08Etx = 0x03;
inline constexpr char kSwp08AckByte = 0x06;
inline constexpr char kSwp08NakByte = 0x15;

// "10 06" and "10 15".
QByteArray Swp08Ack();
QByteArray Swp08Nak();

// DATA (command byte first, 1..255 bytes) as a frame on the wire: byte count,
// checksum, every 0x10 doubled, DLE STX ... DLE ETX. Empty for empty DATA or
// DATA longer than 255 bytes (a byte count cannot say it).
QByteArray EncodeSwp08Frame(QByteArrayView data);

// What the stream decoder found, in the order it arrived.
struct Swp08Event {
    enum class Kind {
        Message, // a frame with good packaging: data holds DATA, command first
        Bad,     // a frame with bad packaging: answer it with a NAK
        Ack,     // DLE ACK
        Nak,     // DLE NAK
    };
    enum class Fault {
        None,
        Checksum,  // the sum of DATA, BTC and CHK is not 0 mod 256
        ByteCount, // BTC is not the number of DATA bytes
        TooShort,  // fewer bytes than one command, BTC and CHK
        Broken,    // a DLE followed by something other than 10, 03, 06, 15 (a new
                   // 10 02 inside a frame ends the old one as Broken and starts anew)
        TooLong,   // no DLE ETX within kSwp08FrameLimit bytes
    };
    Kind kind = Kind::Message;
    Fault fault = Fault::None;
    QByteArray data;

    bool operator==(const Swp08Event &) const = default;
};

// A frame whose bytes between DLE STX and DLE ETX (after un-doubling) grow
// past this is given up as Bad (TooLong); the most a good one holds is 257.
inline constexpr qsizetype kSwp08FrameLimit = 512;

// Cuts every complete frame, ACK and NAK off the front of buffer and returns
// them in order. Bytes before a DLE STX are noise and dropped; an ACK or NAK
// inside a frame still arriving is reported at once and taken out of the
// buffer, and the rest of the frame stays for the next call, as does any
// incomplete frame (or a DLE at the very end). A frame may be split at any
// byte.
QList<Swp08Event> CutSwp08Frames(QByteArray &buffer);

// The same over a buffer of its own, for a connection fed read by read.
class Swp08StreamDecoder {
public:
    // The router-side face drops a client that sends this many bytes
    // without one complete frame, ACK or NAK among them.
    static constexpr qsizetype kPendingLimit = 64 * 1024;

    void append(QByteArrayView bytes);
    // Every event the bytes appended so far complete.
    QList<Swp08Event> take();
    // Bytes taken in since the last event ended (noise included): past
    // kPendingLimit the peer is not speaking the protocol.
    qsizetype bytesWithoutFrame() const { return sinceEvent; }
    bool overLimit() const { return sinceEvent > kPendingLimit; }
    qsizetype pendingBytes() const { return buffer.size(); }

private:
    QByteArray buffer;
    qsizetype sinceEvent = 0;
};

// ---------------------------------------------------------------- messages

// Command numbers (standard; the extended twin is + 128).
enum Swp08CommandNumber : quint8 {
    Swp08CmdInterrogate = 1,
    Swp08CmdConnect = 2,
    Swp08CmdTally = 3,
    Swp08CmdConnected = 4,
    Swp08CmdDualStatusRequest = 8,
    Swp08CmdDualStatus = 9,
    Swp08CmdProtectInterrogate = 10,
    Swp08CmdProtectTally = 11,
    Swp08CmdProtectConnect = 12,
    Swp08CmdProtectConnected = 13,
    Swp08CmdProtectDisconnect = 14,
    Swp08CmdProtectDisconnected = 15,
    Swp08CmdProtectNameRequest = 17,
    Swp08CmdProtectNameResponse = 18,
    Swp08CmdProtectDumpRequest = 19,
    Swp08CmdProtectDump = 20,
    Swp08CmdTallyDumpRequest = 21,
    Swp08CmdTallyDumpByte = 22,
    Swp08CmdTallyDumpWord = 23,
    Swp08CmdMasterProtectConnect = 29,
    Swp08CmdImplementationRequest = 97,
    Swp08CmdImplementationStatus = 98,
    Swp08CmdInvalid = 99,
    Swp08CmdAllSourceNamesRequest = 100,
    Swp08CmdSourceNameRequest = 101,
    Swp08CmdAllDestinationNamesRequest = 102,
    Swp08CmdDestinationNameRequest = 103,
    Swp08CmdSourceNames = 106,
    Swp08CmdDestinationNames = 107,
    Swp08CmdExtended = 128,
    Swp08CmdExtendedTallyDump = 151,
};

// The largest number the standard crosspoint and protect messages carry,
// and the largest matrix or level of the matrix/level byte.
inline constexpr int kSwp08StandardNumberLimit = 1023;
inline constexpr int kSwp08StandardMatrixLimit = 15;

// Crosspoint messages 1..4 and 129..132.
struct Swp08Crosspoint {
    enum Kind : quint8 {
        Interrogate = Swp08CmdInterrogate,
        Connect = Swp08CmdConnect,
        Tally = Swp08CmdTally,
        Connected = Swp08CmdConnected,
    };
    Kind kind = Connect;
    int matrix = 0;
    int level = 0;
    int destination = 0;
    int source = 0; // 0 for an interrogate
    // Decoded: it came in the extended form. Encoded: send the extended form
    // even when the standard one could carry it (a reply to an extended
    // request). The extended form is used anyway when a number is above 1023
    // or matrix or level above 15.
    bool extended = false;
    // A standard tally or connected's multiplier bit 3: the router reports a
    // bad signal on the source. Never sent.
    bool badSource = false;
    // The extended tally or connected's status byte (sent as 0; read when
    // present, absent is 0).
    int status = 0;

    bool operator==(const Swp08Crosspoint &) const = default;
};

// 21 and 149.
struct Swp08TallyDumpRequest {
    int matrix = 0;
    int level = 0;
    bool extended = false;

    bool operator==(const Swp08TallyDumpRequest &) const = default;
};

// 22, 23 and 151: the sources of consecutive destinations from first.
struct Swp08TallyDump {
    enum Form { Byte, Word, Extended };
    Form form = Word;
    int matrix = 0;
    int level = 0;
    int firstDestination = 0;
    QList<int> sources;

    bool operator==(const Swp08TallyDump &) const = default;
};

// Name length codes 0..4.
int Swp08NameLength(int lengthCode);        // 4, 8, 12, 16, 32; 0 for an unknown code
int Swp08NamesPerMessage(int lengthCode);   // 32, 16, 10, 8, 7; 0 for an unknown code
inline constexpr int kSwp08NameCodes = 5;

// 100..103 and 228..231.
struct Swp08NamesRequest {
    enum Kind : quint8 {
        AllSources = Swp08CmdAllSourceNamesRequest,
        Source = Swp08CmdSourceNameRequest,
        AllDestinations = Swp08CmdAllDestinationNamesRequest,
        Destination = Swp08CmdDestinationNameRequest,
    };
    Kind kind = AllSources;
    int matrix = 0;
    int level = 0;  // source names only; destination names belong to a matrix
    int lengthCode = 1;
    int number = 0; // the one source or destination asked for
    bool extended = false;
    // Decoded from a standard all-names request that carried the length
    // code alone (matrix and level taken as 0). Never sent.
    bool matrixByteMissing = false;

    bool operator==(const Swp08NamesRequest &) const = default;
};

// 106, 107, 234 and 235: names of consecutive numbers from first.
struct Swp08Names {
    enum Kind : quint8 {
        Sources = Swp08CmdSourceNames,
        Destinations = Swp08CmdDestinationNames,
    };
    Kind kind = Sources;
    int matrix = 0;
    int level = 0; // source names only
    int lengthCode = 1;
    int first = 0;
    // As sent: cut or padded with spaces to the code's length. As decoded:
    // trailing spaces and NULs trimmed.
    QList<QByteArray> names;
    bool extended = false;

    bool operator==(const Swp08Names &) const = default;
};

// 10..15 and 138..143.
struct Swp08Protect {
    enum Kind : quint8 {
        Interrogate = Swp08CmdProtectInterrogate,
        Tally = Swp08CmdProtectTally,
        Connect = Swp08CmdProtectConnect,
        Connected = Swp08CmdProtectConnected,
        Disconnect = Swp08CmdProtectDisconnect,
        Disconnected = Swp08CmdProtectDisconnected,
    };
    enum State { Free = 0, Protected = 1, Override = 2, ThirdParty = 3 };
    Kind kind = Connect;
    int matrix = 0;
    int level = 0;
    int destination = 0;
    int device = 0; // 0 for an interrogate
    int state = Free; // tally, connected and disconnected only
    bool extended = false;

    bool operator==(const Swp08Protect &) const = default;
};

// 29: takes a protect over whoever holds it.
struct Swp08MasterProtect {
    int matrix = 0;
    int level = 0;
    int destination = 0;
    int device = 0;

    bool operator==(const Swp08MasterProtect &) const = default;
};

// 17 (no name) and 18 (with its name).
struct Swp08ProtectName {
    bool response = false;
    int device = 0;
    QByteArray name; // 8 characters on the wire, trailing spaces trimmed

    bool operator==(const Swp08ProtectName &) const = default;
};

// 19 and 147.
struct Swp08ProtectDumpRequest {
    int matrix = 0;
    int level = 0;
    int firstDestination = 0;
    bool extended = false;

    bool operator==(const Swp08ProtectDumpRequest &) const = default;
};

// 20 and 148.
struct Swp08ProtectDump {
    struct Entry {
        int state = 0;  // 0..7
        int device = 0; // 0..1023
        bool operator==(const Entry &) const = default;
    };
    int matrix = 0;
    int level = 0;
    int firstDestination = 0;
    QList<Entry> entries;
    bool extended = false;

    bool operator==(const Swp08ProtectDump &) const = default;
};

// 97 and 98.
struct Swp08Implementation {
    bool response = false;
    QList<int> outputs; // commands this side sends
    QList<int> inputs;  // commands this side reads

    bool operator==(const Swp08Implementation &) const = default;
};

// 8 and 9.
struct Swp08DualStatus {
    bool response = false;
    bool slaveActive = false; // byte 1 bit 0
    bool active = true;       // byte 1 bit 1
    int idleState = 2;        // 0 OK, 1 missing or faulty, 2 unknown

    bool operator==(const Swp08DualStatus &) const = default;
};

// 99: the command number of a message judged invalid.
struct Swp08Invalid {
    int command = 0;

    bool operator==(const Swp08Invalid &) const = default;
};

using Swp08Message = std::variant<Swp08Crosspoint, Swp08TallyDumpRequest, Swp08TallyDump,
                                  Swp08NamesRequest, Swp08Names, Swp08Protect, Swp08MasterProtect,
                                  Swp08ProtectName, Swp08ProtectDumpRequest, Swp08ProtectDump,
                                  Swp08Implementation, Swp08DualStatus, Swp08Invalid>;

// DATA of one message (command byte first), to be framed with
// EncodeSwp08Frame. Empty when the message cannot be carried: a number,
// matrix, level, state or length code out of its range, a dump or names
// list longer than one message holds (use the splitting encoders below), a
// byte tally dump with a number above 255.
QByteArray EncodeSwp08Message(const Swp08Message &message);

// A whole table as dump messages: 23 with at most 64 sources each, or 151
// (extended asked, or matrix or level above 15) with at most 63; DATA of
// each. Empty when a number is out of 0..65535.
QList<QByteArray> EncodeSwp08TallyDumps(int matrix, int level, int firstDestination,
                                        const QList<int> &sources, bool extended = false);

// Names of consecutive numbers as responses of at most
// Swp08NamesPerMessage(code) names each; DATA of each.
QList<QByteArray> EncodeSwp08NameResponses(const Swp08Names &names);

// Why DATA could not be read.
struct Swp08Decoded {
    enum class Result {
        Ok,        // message holds it
        Unknown,   // a command this codec does not read
        Malformed, // a known command with the wrong length or a number out of range
    };
    Result result = Result::Malformed;
    int command = 0; // DATA's first byte, -1 for empty DATA
    Swp08Message message;
};

Swp08Decoded DecodeSwp08Message(QByteArrayView data);

} // namespace marlin
