#pragma once
// New-mail notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus given): one per poll
// that found new mail, saying how many and, for up to three, who they are
// from and their subject. A later one replaces the one before. Without a
// service on the bus nothing is shown and nothing fails; calls never block
// the event loop. Clicking the notification raises OnClick.
#include <QDBusConnection>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/poll/Poller.h"
#include "platform/Component.h"

namespace notice {

// A header value as text: decoded as a mail program shows it
// (app/mail/HeaderText.h), control characters removed, blanks trimmed.
QString HeaderText(std::string_view raw);
// The same for an address field: each address with its decoded name.
QString SenderText(std::string_view raw);

// "1 new letter", "4 new letters".
QString Summary(const TNewMail& mail);
// One line per listed message ("sender: subject"), and "and N more" when
// more arrived than are listed. Plain text.
QString Body(const TNewMail& mail);

} // namespace notice

class TMailNotifier : public TComponent {
public:
    TMailNotifier(TComponent* owner, const QDBusConnection& bus);
    ~TMailNotifier() override;

    void Show(const TNewMail& mail);
    // Says that an account must be signed in again (its OAuth2 sign-in was
    // refused): a notification of its own, replacing no other.
    void ShowSignInAgain(const std::string& host, const std::string& text);

    // The user clicked the notification (its default action).
    TNotifyEvent OnClick;

    // The id the service gave the last notification; 0 before any answer.
    std::uint32_t LastId() const { return lastId_; }

private:
    class Receiver;
    friend class Receiver;
    void Invoked(std::uint32_t id, const QString& action);

    QDBusConnection bus_;
    std::unique_ptr<Receiver> receiver_;
    std::uint32_t lastId_ = 0;
    bool markup_ = true; // until the service says it shows body text as it is
};
