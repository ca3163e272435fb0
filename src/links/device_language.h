#pragma once

// The seam between the links and the languages routers speak. The links
// move bytes, keep the queues and supervise the links; what a command looks
// like, what a router is asked and what its bytes mean is the language's.
// A language is pure code over bytes and a router's table and state: it
// opens no port and keeps no timer, so it is table-tested and fuzzed alone.
//
// A new language is one file pair in src/links (its codec and a
// DeviceLanguage over it) and one row in device_languages.cpp; see
// docs/DEVELOPING.md, "Adding a device language".

#include "links/reply_scan.h"
#include "router/router_table.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <span>

namespace marlin {

// The Protocol number of a port's settings.
enum Protocol : int {
    ProtocolNone = 0,
    ProtocolLeitch = 1,
    ProtocolImageVideo = 2,
    ProtocolFramed = 3,
    ProtocolVideohub = 4,
    ProtocolSwp08 = 5,
};

// Where a port's router sits beyond its language, as the port's settings
// say: the level whose crosspoints the views show (Level), and the matrix
// of a controller with several (Matrix, read by SW-P-08 only).
struct PortAddress {
    PortAddress(int level = 0, int matrix = 0) : level(level), matrix(matrix) {}
    int level = 0;
    int matrix = 0;
};

// What a router reported of its inputs and outputs beyond the crosspoints,
// for the routers whose language tells it: their names (0-based lists in
// the router's physical order; empty when the router names none).
struct RouterLabels {
    QStringList inputs;
    QStringList outputs;
    bool operator==(const RouterLabels &) const = default;
};

// The state of one connection to a router, for a language that holds a
// conversation rather than answering each command on its own (one that
// sends its whole state on connect, acknowledges requests in order, and
// tells which outputs another controller has locked). The links make one
// per port with DeviceLanguage::newSession when a connection to the router
// starts (and drop it with the connection), pass it every command that
// leaves, and decode that port's bytes with it instead of the language.
// Like the language it keeps no timer: the links call linkPass once a link
// check.
class LanguageSession {
public:
    virtual ~LanguageSession() = default;

    // As DeviceLanguage::decode, with the connection's state. Besides the
    // reports it sets accepted only once the router has told its whole state
    // (a link restored before that would show stale crosspoints), lists the
    // requests the router refused (ReplyScan::refusals) and sets
    // routerAbsent when the router says it cannot serve at all.
    virtual ReplyScan decode(QByteArray &rxBuffer, const RouterTable &table) = 0;
    // A command left the queue for this connection; returns the bytes that
    // are written for it: the command itself, or, for a session that sends
    // a command in steps each answered before the next (awaitingAnswer),
    // its first step (the others go as ReplyScan::immediate).
    virtual QByteArray sent(QByteArrayView command) = 0;
    // Once a link check: commands to send now (a keep-alive when the
    // connection has been idle), and evidence that the router is there that
    // no byte brought (its state taken as complete after a quiet time).
    struct Pass {
        QList<QByteArray> commands;
        bool evidence = false;
    };
    virtual Pass linkPass() = 0;

    // What the router told of its ports: labels, and whether an output
    // (1-based physical number) is locked by another controller, which a
    // take onto it cannot change.
    virtual RouterLabels labels() const { return {}; }
    virtual bool outputLockedElsewhere(int /*physicalDestination*/) const { return false; }

    // ---- Answered one at a time ---------------------------------------------
    // For a language whose every message is acknowledged before the next
    // may go. While awaitingAnswer, the links take nothing off the port's
    // queue; when a decode ends the wait they send the next command at once.
    // After each step written (sent, ReplyScan::stepSent, a re-send) they
    // wait answerTimeoutMs, then ask answerOverdue for the bytes to write
    // again, or nothing when the session gave the command up (the queue
    // moves on). The session counts the re-sends; the links keep the clock.
    virtual bool awaitingAnswer() const { return false; }
    virtual int answerTimeoutMs() const { return 0; }
    virtual QByteArray answerOverdue() { return {}; }
};

class DeviceLanguage {
public:
    virtual ~DeviceLanguage() = default;

    // How the link messages name a router of this language
    // ("Communication lost with <routerName> on ...").
    virtual QString routerName() const = 0;

    // ---- Commands --------------------------------------------------------
    // Wraps one message body in the language's framing (terminator,
    // length, checksum, escaping); every command below is framed this way.
    virtual QByteArray frame(QByteArrayView body) const = 0;
    // The take of a take string; empty when the language cannot carry it
    // (an empty command is never queued).
    virtual QByteArray buildTake(QByteArrayView takeString, const PortAddress &port = {}) const = 0;
    // Why a take string cannot be carried, one sentence each, for the error
    // log; empty when it can or when there is nothing worth saying.
    virtual QStringList takeRefusals(QByteArrayView takeString) const;

    // ---- What the router is asked ---------------------------------------
    // When its link starts, comes back, or its connection opens. A language
    // whose router reports everything by itself on connect asks nothing.
    virtual QList<QByteArray> firstRequests(RouterState &state, const RouterTable &table, const PortAddress &port) const;
    // Whether a router silent for a while is polled to keep it talking,
    // and the next poll (one a link check).
    virtual bool pollsWhenSilent() const;
    virtual QByteArray nextPoll(RouterState &state, const RouterTable &table, const PortAddress &port) const;
    // A full status walk asked one destination at a time and moved on by
    // the answer to each query (state.PollActive while it runs): the query
    // for a destination, and the index past which the walk closes on
    // destination 1. walkLength 0: the language has no such walk.
    virtual int walkLength() const;
    virtual QByteArray statusQuery(int destination) const;

    // ---- What the router says -------------------------------------------
    // Cuts every complete line or frame off the front of rxBuffer (an
    // incomplete one stays for the next call) into crosspoint reports.
    // accepted is the link evidence: the router answered in its language,
    // which keeps the link alive even when nothing usable was reported.
    virtual ReplyScan decode(QByteArray &rxBuffer, const RouterTable &table) const = 0;

    // ---- Timing -----------------------------------------------------------
    // The least time between two sends on a serial line.
    virtual int sendSpacingMs() const = 0;
    // Link checks a silent router is allowed before its link is lost; 0:
    // the kind of port decides (ten for a comm or TCP link, thirty for UDP).
    virtual int silenceChecks() const;
    // Whether a network port sends the last command again on its retry
    // interval until the router says anything. A language that
    // acknowledges every command on a TCP connection does not want that: a
    // second take or keep-alive would be answered twice.
    virtual bool resendsUnanswered() const;

    // ---- Conversation -------------------------------------------------------
    // A new session for a connection to a router of this language (on a
    // network port, or on a comm port for a language that runs there);
    // nullptr (the default) for a language whose every answer stands on its
    // own.
    virtual std::unique_ptr<LanguageSession> newSession(const PortAddress &port = {}) const;
    // The words the error log uses for an output the router holds for
    // another of its controllers ("locked on the router by another
    // controller").
    virtual QString lockedOnRouterText() const;
};

// One row of the language table: a Protocol number, its language, and the
// kinds of port it may run on.
struct LanguageRow {
    int protocol = ProtocolNone;
    // How the settings files, --check-config and the windows name it.
    const char *name = "";
    const DeviceLanguage *language = nullptr;
    bool onComm = false;
    bool onNetwork = false;
    // On a network port, whether it may run over UDP too (TCP always).
    bool onUdp = true;
};

// Every language the server speaks.
std::span<const LanguageRow> LanguageTable();
// The name of the language of a protocol number ("Leitch"), empty for a
// number no language has; and every language as "1 Leitch, 2 ...".
QString LanguageName(int protocol);
QString LanguageList();
// The language of a Protocol number, nullptr when the server speaks none
// by that number.
const DeviceLanguage *LanguageFor(int protocol);
// The language of a Protocol number on a kind of port (a network port over
// TCP, or over UDP when udp), nullptr when there is none or it may not run
// there.
const DeviceLanguage *LanguageFor(int protocol, bool isNetwork, bool udp = false);
// Whether the server speaks a language by that number.
bool isRouterProtocol(int protocol);
// Why a language may not run on a kind of port ("runs on TCP network ports
// only"); empty when it may, or when no language has that number.
QString LanguagePlaceProblem(int protocol, bool isNetwork, bool udp);

// Serial spacing for a port that speaks no language (or serves no router).
constexpr int kDefaultSpacingMs = 15;

} // namespace marlin
