// The table of the languages the server speaks: one row per language.
#include "links/device_language.h"

#include "links/framed.h"
#include "links/image_video.h"
#include "links/leitch.h"
#include "links/swp08.h"
#include "links/videohub.h"

#include <algorithm>

namespace marlin {

namespace {

// The line languages run on comm and network ports alike; Videohub is a
// conversation on a TCP connection, nothing else; SW-P-08 a conversation on
// a serial line or a TCP connection.
const LanguageRow kLanguages[] = {
    {ProtocolLeitch, "Leitch", &LeitchLanguage(), true, true, true},
    {ProtocolImageVideo, "Image Video 9540", &ImageVideoLanguage(), true, true, true},
    {ProtocolFramed, "framed dialect", &FramedLanguage(), true, true, true},
    {ProtocolVideohub, "Videohub", &VideohubLanguage(), false, true, false},
    {ProtocolSwp08, "SW-P-08", &Swp08Language(), true, true, false},
};

const LanguageRow *rowFor(int protocol)
{
    const auto *row = std::find_if(std::begin(kLanguages), std::end(kLanguages),
                                   [protocol](const LanguageRow &r) { return r.protocol == protocol; });
    return row == std::end(kLanguages) ? nullptr : row;
}

} // namespace

QStringList DeviceLanguage::takeRefusals(QByteArrayView) const { return {}; }
QList<QByteArray> DeviceLanguage::firstRequests(RouterState &, const RouterTable &, const PortAddress &) const
{
    return {};
}
bool DeviceLanguage::pollsWhenSilent() const { return false; }
QByteArray DeviceLanguage::nextPoll(RouterState &, const RouterTable &, const PortAddress &) const { return {}; }
int DeviceLanguage::walkLength() const { return 0; }
int DeviceLanguage::silenceChecks() const { return 0; }
bool DeviceLanguage::resendsUnanswered() const { return true; }
std::unique_ptr<LanguageSession> DeviceLanguage::newSession(const PortAddress &) const { return nullptr; }
QString DeviceLanguage::lockedOnRouterText() const
{
    return QStringLiteral("locked on the router by another controller");
}
QByteArray DeviceLanguage::statusQuery(int) const { return {}; }

std::span<const LanguageRow> LanguageTable() { return kLanguages; }

QString LanguageName(int protocol)
{
    const LanguageRow *row = rowFor(protocol);
    return row ? QString::fromLatin1(row->name) : QString();
}

QString LanguageList()
{
    QStringList names;
    for (const LanguageRow &row : kLanguages)
        names.append(QStringLiteral("%1 %2").arg(row.protocol).arg(QLatin1String(row.name)));
    return names.join(QStringLiteral(", "));
}

const DeviceLanguage *LanguageFor(int protocol)
{
    const LanguageRow *row = rowFor(protocol);
    return row ? row->language : nullptr;
}

const DeviceLanguage *LanguageFor(int protocol, bool isNetwork, bool udp)
{
    const LanguageRow *row = rowFor(protocol);
    if (!row || !(isNetwork ? row->onNetwork && (!udp || row->onUdp) : row->onComm))
        return nullptr;
    return row->language;
}

bool isRouterProtocol(int protocol) { return rowFor(protocol) != nullptr; }

QString LanguagePlaceProblem(int protocol, bool isNetwork, bool udp)
{
    const LanguageRow *row = rowFor(protocol);
    if (!row || LanguageFor(protocol, isNetwork, udp))
        return {};
    QString where;
    if (row->onComm && row->onNetwork)
        where = QStringLiteral("comm ports and TCP network ports");
    else if (row->onComm)
        where = QStringLiteral("comm ports");
    else
        where = row->onUdp ? QStringLiteral("network ports") : QStringLiteral("TCP network ports (Network_Port_Type=0)");
    return QStringLiteral("%1 (%2) runs on %3 only").arg(protocol).arg(QLatin1String(row->name), where);
}

} // namespace marlin
