#pragma once
// New-mail notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus given): one per poll
// that found new mail, saying how many and, for up to three, who they are
// from and their subject. A later one replaces the one before. Without a
// service on the bus nothing is shown and nothing fails; calls never block
// the event loop. Clicking the notification raises OnClick; its "Open mail
// program" action (offered while OnOpenMail is set) raises OnOpenMail. An
// account that cannot be checked gets a notification of its own, which the
// next such one replaces.
#include <QDBusConnection>
#include <QString>
#include <QStringList>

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
// One line per listed message ("account \u2014 sender: subject"), and "and N
// more" when more arrived than are listed. Plain text.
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
    // "Cannot check <account>" with the reason as its text.
    void ShowFailure(const std::string& account, const std::string& reason);

    // The user clicked a notification (its default action).
    TNotifyEvent OnClick;
    // The user chose "Open mail program" on a new-mail notification.
    TNotifyEvent OnOpenMail;

    // The id the service gave the last notification; 0 before any answer.
    std::uint32_t LastId() const { return lastId_; }

private:
    class Receiver;
    friend class Receiver;
    void Invoked(std::uint32_t id, const QString& action);
    // One Notify call, replacing notification id, which takes the new id.
    void Send(const QString& summary, QString body, const QStringList& actions, const QString& category,
              std::uint32_t& id);

    QDBusConnection bus_;
    std::unique_ptr<Receiver> receiver_;
    std::uint32_t lastId_ = 0;
    std::uint32_t lastFailureId_ = 0;
    bool markup_ = true; // until the service says it shows body text as it is
};
