#include "app/notify/MailNotifier.h"

#include <QByteArray>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QStringDecoder>
#include <QVariantMap>

#include <optional>

#include "platform/Application.h"
#include "platform/Convert.h"

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

QString Bytes(std::string_view bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    return utf8.hasError() ? QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size())) : text;
}

// One encoded word "=?charset?B|Q?text?=" at the start of word; its text,
// or nothing when it is not one.
std::optional<QString> EncodedWord(std::string_view word)
{
    if (word.size() < 8 || !word.starts_with("=?") || !word.ends_with("?="))
        return std::nullopt;
    const std::string_view inner = word.substr(2, word.size() - 4);
    const auto q1 = inner.find('?');
    if (q1 == std::string_view::npos || q1 + 2 >= inner.size() || inner[q1 + 2] != '?')
        return std::nullopt;
    std::string charset(inner.substr(0, q1));
    if (const auto star = charset.find('*'); star != std::string::npos)
        charset.resize(star); // RFC 2231 language suffix
    const char encoding = inner[q1 + 1];
    const std::string_view text = inner.substr(q1 + 3);
    QByteArray bytes;
    if (encoding == 'B' || encoding == 'b') {
        auto decoded = QByteArray::fromBase64Encoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())));
        if (!decoded)
            return std::nullopt;
        bytes = *decoded;
    } else if (encoding == 'Q' || encoding == 'q') {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '_') {
                bytes += ' ';
            } else if (text[i] == '=' && i + 2 < text.size() && platform::HexDigitValue(text[i + 1]) >= 0 &&
                       platform::HexDigitValue(text[i + 2]) >= 0) {
                bytes +=
                    static_cast<char>(platform::HexDigitValue(text[i + 1]) * 16 + platform::HexDigitValue(text[i + 2]));
                i += 2;
            } else {
                bytes += text[i];
            }
        }
    } else {
        return std::nullopt;
    }
    QStringDecoder decoder(charset.c_str(), QStringDecoder::Flag::Stateless);
    if (!decoder.isValid())
        return std::nullopt;
    return decoder.decode(bytes);
}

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
    // Words are split at blanks; blanks between two encoded words vanish.
    QString out;
    bool lastEncoded = false;
    std::string pendingBlanks;
    std::size_t i = 0;
    while (i < raw.size()) {
        const std::size_t start = i;
        while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t'))
            ++i;
        pendingBlanks.assign(raw.substr(start, i - start));
        const std::size_t wordStart = i;
        while (i < raw.size() && raw[i] != ' ' && raw[i] != '\t')
            ++i;
        const std::string_view word = raw.substr(wordStart, i - wordStart);
        if (word.empty()) {
            out += Bytes(pendingBlanks);
            break;
        }
        if (auto decoded = EncodedWord(word)) {
            if (!lastEncoded)
                out += Bytes(pendingBlanks);
            out += *decoded;
            lastEncoded = true;
        } else {
            out += Bytes(pendingBlanks);
            out += Bytes(word);
            lastEncoded = false;
        }
    }
    return WithoutControls(out);
}

QString Summary(const TNewMail& mail)
{
    return mail.count == 1 ? QStringLiteral("1 new letter") : QStringLiteral("%1 new letters").arg(mail.count);
}

QString Body(const TNewMail& mail)
{
    QStringList lines;
    for (const auto& message : mail.newest) {
        const QString from = HeaderText(message.from);
        const QString subject = HeaderText(message.subject);
        if (from.isEmpty() && subject.isEmpty())
            continue;
        lines << (from.isEmpty() ? subject : subject.isEmpty() ? from : from + QStringLiteral(": ") + subject);
    }
    const int unlisted = mail.count - static_cast<int>(mail.newest.size());
    if (unlisted > 0 && !lines.isEmpty())
        lines << QStringLiteral("and %1 more").arg(unlisted);
    return lines.join(QLatin1Char('\n'));
}

} // namespace notice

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
    if (mail.count <= 0 || !bus_.isConnected())
        return;
    QString body = notice::Body(mail);
    if (markup_)
        body = body.toHtmlEscaped();
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("nostrel")},
                            {QStringLiteral("category"), QStringLiteral("email.arrived")}};
    call << QStringLiteral("Nostrel") << static_cast<uint>(lastId_) << QStringLiteral("nostrel")
         << notice::Summary(mail) << body << QStringList{QStringLiteral("default"), QStringLiteral("Show")} << hints
         << static_cast<int>(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), receiver_.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, receiver_.get(), [this](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isValid())
            lastId_ = reply.value();
        w->deleteLater();
    });
}

void TMailNotifier::Invoked(std::uint32_t id, const QString& action)
{
    if (id != lastId_ || id == 0 || action != QLatin1String("default") || !OnClick)
        return;
    Guarded([this] { OnClick(this); });
}

#include "MailNotifier.moc"
