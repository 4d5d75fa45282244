/*
 * Turns the results of mail checks into desktop notifications over D-Bus and brings clicks on them
 * back as events. The notice functions build plain text; Send passes it to the service with the id
 * to replace and stores the id that the answer brings. That stored id links both directions: the
 * next call of the same kind replaces by it, and Invoked accepts only actions that carry it. Calls
 * are asynchronous, so answers arrive through the event loop, and their watchers belong to the
 * receiver, which ends with the notifier.
 */
#include "app/notify/MailNotifier.h"

#include <QByteArray>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QVariantMap>

#include "app/mail/HeaderText.h"
#include "platform/Application.h"

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Drops the C0 and C1 controls and DEL but turns a tab into a blank: "a\tb\nc" becomes "a bc".
// Line breaks go too, so a field cannot add lines to the body.
QString WithoutControls(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u == '\t')
            out += QLatin1Char(' ');
        else if (u >= 0x20 && u != 0x7F && !(u >= 0x80 && u <= 0x9F))
            out += c;
    }
    return out.trimmed();
}

} // namespace

namespace notice {

QString HeaderText(std::string_view raw)
{
    // Decoding comes first because an encoded word can itself hold control characters, which show
    // up only once decoded.
    return WithoutControls(QString::fromStdString(mail::DecodedText(raw)));
}

QString SenderText(std::string_view raw)
{
    return WithoutControls(QString::fromStdString(mail::DecodedAddresses(raw)));
}

QString Summary(const TNewMail& mail)
{
    return mail.count == 1 ? QStringLiteral("1 new letter") : QStringLiteral("%1 new letters").arg(mail.count);
}

QString Body(const TNewMail& mail)
{
    QStringList lines;
    for (const auto& message : mail.newest) {
        const QString from = SenderText(message.from);
        const QString subject = HeaderText(message.subject);
        const QString account = HeaderText(message.account);
        if (from.isEmpty() && subject.isEmpty() && account.isEmpty())
            continue;
        QString line = from.isEmpty() ? subject : subject.isEmpty() ? from : from + QStringLiteral(": ") + subject;
        if (!account.isEmpty())
            line = line.isEmpty() ? account : account + QStringLiteral(" \u2014 ") + line;
        lines << line;
    }
    // Counted against the messages handed over, not the lines made: count 5 with 3 in newest gives
    // "and 2 more", even if one of the 3 was blank and skipped.
    const int unlisted = mail.count - static_cast<int>(mail.newest.size());
    if (unlisted > 0 && !lines.isEmpty())
        lines << QStringLiteral("and %1 more").arg(unlisted);
    return lines.join(QLatin1Char('\n'));
}

} // namespace notice

// The bus delivers signals to slots of a QObject, so this one takes them and passes them on. Its
// slot's signature must match the string given to connect and disconnect, which is looked up at
// run time.
class TMailNotifier::Receiver : public QObject {
    Q_OBJECT
public:
    explicit Receiver(TMailNotifier& notifier) : notifier_(notifier) {}

public slots:
    void ActionInvoked(uint id, const QString& action) { notifier_.Invoked(id, action); }

private:
    TMailNotifier& notifier_;
};

TMailNotifier::TMailNotifier(TComponent* owner, const QDBusConnection& bus)
    : TComponent(owner), bus_(bus), receiver_(std::make_unique<Receiver>(*this))
{
    bus_.connect(kService, kPath, kInterface, "ActionInvoked", receiver_.get(), SLOT(ActionInvoked(uint, QString)));
    // Servers that do not list "body-markup" show the body as it is, so it
    // is escaped only for the others.
    const QDBusMessage ask = QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
    // As a child of the receiver, the watcher is deleted with it, so an answer still pending then
    // cannot reach the lambda, which uses this.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(ask), receiver_.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, receiver_.get(), [this](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<QStringList> reply = *w;
        if (reply.isValid())
            markup_ = reply.value().contains(QStringLiteral("body-markup"));
        w->deleteLater();
    });
}

TMailNotifier::~TMailNotifier()
{
    MarkDestroying();
    bus_.disconnect(kService, kPath, kInterface, "ActionInvoked", receiver_.get(), SLOT(ActionInvoked(uint, QString)));
}

void TMailNotifier::Show(const TNewMail& mail)
{
    if (mail.count <= 0)
        return;
    // Actions are a flat list of pairs, key then label; Invoked compares the keys, so both places
    // must agree.
    QStringList actions{QStringLiteral("default"), QStringLiteral("Show")};
    if (OnOpenMail)
        actions << QStringLiteral("mail") << QStringLiteral("Open mail program");
    Send(notice::Summary(mail), notice::Body(mail), actions, QStringLiteral("email.arrived"), lastId_);
}

void TMailNotifier::ShowFailure(const std::string& account, const std::string& reason)
{
    const QString summary = QStringLiteral("Cannot check %1").arg(notice::HeaderText(account));
    Send(summary, notice::HeaderText(reason), {QStringLiteral("default"), QStringLiteral("Show")},
         QStringLiteral("network.error"), lastFailureId_);
}

// The id is passed by reference because it is used twice: its value now says which notification to
// replace (0 for none), and the answer overwrites it later. It must therefore be a member of the
// notifier, not a local variable.
void TMailNotifier::Send(const QString& summary, QString body, const QStringList& actions, const QString& category,
                         std::uint32_t& id)
{
    if (!bus_.isConnected())
        return;
    if (markup_)
        body = body.toHtmlEscaped();
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("nostrel")},
                            {QStringLiteral("category"), category}};
    // Order and types must fit the Notify signature, hence the casts; the final -1 leaves the
    // display time to the service.
    call << QStringLiteral("Nostrel") << static_cast<uint>(id) << QStringLiteral("nostrel") << summary << body
         << actions << hints << static_cast<int>(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), receiver_.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, receiver_.get(), [&id](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<uint> reply = *w;
        // After a failed call the old id stays, so the next one still asks to replace the last
        // notification known.
        if (reply.isValid())
            id = reply.value();
        w->deleteLater();
    });
}

void TMailNotifier::ShowSignInAgain(const std::string& host, const std::string& text)
{
    if (!bus_.isConnected())
        return;
    QString body = QString::fromStdString(host + ": " + text);
    if (markup_)
        body = body.toHtmlEscaped();
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("nostrel")},
                            {QStringLiteral("category"), QStringLiteral("email")}};
    // Replaces id 0, offers no actions and drops the answer, so neither stored id changes.
    call << QStringLiteral("Nostrel") << static_cast<uint>(0) << QStringLiteral("nostrel")
         << QStringLiteral("Sign in again") << body << QStringList{} << hints << static_cast<int>(-1);
    bus_.asyncCall(call);
}

void TMailNotifier::Invoked(std::uint32_t id, const QString& action)
{
    // The service's signal also reports clicks on other programs' notifications, so unknown ids
    // are ignored. Zero is refused by itself because both stored ids are 0 until an answer comes.
    if (id == 0 || (id != lastId_ && id != lastFailureId_))
        return;
    if (action == QLatin1String("default") && OnClick)
        Guarded([this] { OnClick(this); });
    else if (action == QLatin1String("mail") && id == lastId_ && OnOpenMail)
        Guarded([this] { OnOpenMail(this); });
}

#include "MailNotifier.moc"
