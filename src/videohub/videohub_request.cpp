#include "videohub/videohub_request.h"

#include <array>

namespace marlin {

namespace {

constexpr std::array<const char *, 6> kFaceBlocks = {"PROTOCOL PREAMBLE", "VIDEOHUB DEVICE",      "INPUT LABELS",
                                                     "OUTPUT LABELS",     "VIDEO OUTPUT ROUTING", "VIDEO OUTPUT LOCKS"};
constexpr std::array<const char *, 12> kEmptyBlocks = {
    "MONITORING OUTPUT LABELS", "SERIAL PORT LABELS",    "VIDEO MONITORING OUTPUT ROUTING", "SERIAL PORT ROUTING",
    "PROCESSING UNIT ROUTING",  "FRAME LABELS",          "FRAME BUFFER ROUTING",            "MONITORING OUTPUT LOCKS",
    "SERIAL PORT LOCKS",        "PROCESSING UNIT LOCKS", "FRAME BUFFER LOCKS",              "SERIAL PORT DIRECTIONS"};
constexpr std::array<const char *, 3> kStatusBlocks = {"VIDEO INPUT STATUS", "VIDEO OUTPUT STATUS",
                                                       "SERIAL PORT STATUS"};

template <std::size_t N>
bool oneOf(QByteArrayView header, const std::array<const char *, N> &names)
{
    for (const char *name : names) {
        if (header == QByteArrayView(name))
            return true;
    }
    return false;
}

// A port number: 1..6 digits, nothing else.
bool readNumber(QByteArrayView text, int &number)
{
    if (text.isEmpty() || text.size() > 6)
        return false;
    number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + (c - '0');
    }
    return true;
}

} // namespace

bool isVideohubEmptyBlock(QByteArrayView header) { return oneOf(header, kEmptyBlocks); }

VideohubRequest readVideohubRequest(const VideohubBlock &block)
{
    VideohubRequest request;
    if (block.malformed)
        return request;
    const QByteArray &header = block.header;
    if (oneOf(header, kStatusBlocks)) {
        request.kind = VideohubRequest::Kind::Ignored;
        return request;
    }
    if (block.lines.isEmpty()) {
        if (header == "PING") {
            request.kind = VideohubRequest::Kind::Ping;
        } else if (header == "CONFIGURATION" || oneOf(header, kFaceBlocks)
                   || oneOf(header, kEmptyBlocks)) {
            request.kind = VideohubRequest::Kind::Dump;
            request.header = header;
        }
        return request;
    }
    const bool route = header == "VIDEO OUTPUT ROUTING";
    if (!route && header != "VIDEO OUTPUT LOCKS")
        return request;
    // One line of another shape refuses the whole block, and nothing of it
    // is kept.
    const VideohubRequest refused;
    for (const QByteArray &text : block.lines) {
        const auto line = parseVideohubIndexedLine(text);
        VideohubRequest::Line entry;
        if (!line || line->value.isEmpty())
            return refused;
        entry.output = line->index;
        if (route) {
            if (!readNumber(line->value, entry.input))
                return refused;
        } else {
            const char letter = line->value.front();
            if (line->value.size() != 1 || (letter != 'O' && letter != 'U' && letter != 'F'))
                return refused;
            entry.letter = letter;
        }
        request.lines.append(entry);
    }
    request.kind = route ? VideohubRequest::Kind::Route : VideohubRequest::Kind::Lock;
    return request;
}

} // namespace marlin
