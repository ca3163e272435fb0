#include "swp08/swp08_link.h"

namespace marlin {

Swp08Link::Input Swp08Link::receive(QByteArrayView bytes)
{
    Input in;
    decoder.append(bytes);
    for (Swp08Event &event : decoder.take()) {
        switch (event.kind) {
        case Swp08Event::Kind::Message:
            in.reply += Swp08Ack();
            in.messages.append(std::move(event.data));
            break;
        case Swp08Event::Kind::Bad:
            in.reply += Swp08Nak();
            break;
        case Swp08Event::Kind::Ack:
            in.answered = true;
            if (!waiting.empty()) {
                waiting.pop_front();
                resends = 0;
            }
            break;
        case Swp08Event::Kind::Nak:
            in.answered = true;
            in.reply += nakked();
            break;
        }
    }
    in.overLimit = decoder.overLimit();
    return in;
}

void Swp08Link::sent(const QByteArray &frame)
{
    if (waiting.empty())
        resends = 0;
    waiting.push_back(frame);
    while (qsizetype(waiting.size()) > kAwaitLimit) {
        waiting.pop_front();
        resends = 0;
        ++dropped;
    }
}

void Swp08Link::sent(const QList<QByteArray> &frames)
{
    for (const QByteArray &frame : frames)
        sent(frame);
}

QByteArray Swp08Link::nakked()
{
    if (waiting.empty())
        return {};
    if (resends >= kRetries) {
        waiting.pop_front();
        resends = 0;
        ++dropped;
        return {};
    }
    ++resends;
    return waiting.front();
}

QByteArray Swp08Link::resendOldest()
{
    if (waiting.empty())
        return {};
    if (resends >= kRetries) {
        dropped += waiting.size();
        waiting.clear();
        resends = 0;
        return {};
    }
    ++resends;
    return waiting.front();
}

} // namespace marlin
