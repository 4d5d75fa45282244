/*
 * Edits the mail accounts of one configuration file with two dialogs, a list of accounts and a
 * form for a single one. The list works on document_, a copy in memory: an accepted form hands its
 * AccountFields to Apply, and typed passwords wait in typed_ until Save writes them to the keyring
 * or the file. saved_ keeps the accounts as last loaded or saved, since edits may have changed the
 * names that keyring entries go by. Tests and sign-ins let events run while they wait, so flags
 * keep a second one from starting meanwhile.
 */
#include "app/window/AccountsDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>
#include <iterator>

#include "app/accounts/AuthSettings.h"
#include "app/keyring/Keyring.h"
#include "app/oauth/AccountTokens.h"
#include "app/poll/KeyringPasswords.h"
#include "app/poll/Poller.h"
#include "platform/Application.h"

namespace window {

namespace {

// The size is passed along, so a zero byte inside the text does not cut it short.
QString Q(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string S(const QString& text)
{
    return text.toUtf8().toStdString();
}

// Two digits, as in the keys of the file: 3 gives "03" and 10 gives "10". The buffer holds three
// digits and the terminator.
std::string Number(int n)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02d", n);
    return text;
}

// The security choices in the order of the list, as the file writes them.
const char* const kSecurity[] = {"", "tls", "starttls", "none"};
// The providers in the order of the list, as the file writes them.
const char* const kProviders[] = {"microsoft", "google", "custom"};
// The index of "custom" in kProviders and of its entry in the Provider list; both must keep the
// same order, as the index alone links them.
constexpr int kCustom = 2;

// An OAuth2 account's lines and where their values are kept.
const std::pair<const char*, std::string accounts::OAuthSettings::*> kOAuthKeys[] = {
    {"OAuthProvider", &accounts::OAuthSettings::provider},
    {"OAuthClientId", &accounts::OAuthSettings::clientId},
    {"OAuthClientSecret", &accounts::OAuthSettings::clientSecret},
    {"OAuthAuthorizeUrl", &accounts::OAuthSettings::authorizeUrl},
    {"OAuthTokenUrl", &accounts::OAuthSettings::tokenUrl},
    {"OAuthDeviceUrl", &accounts::OAuthSettings::deviceUrl},
    {"OAuthScope", &accounts::OAuthSettings::scope},
};

// Writes the login lines of account n: an OAuth2 account's, or none of
// them for a password account (no Auth line means password).
void SetSignIn(accounts::ConfigText& text, int n, const AccountFields& f)
{
    // Every key is set on each call, so values from an earlier choice do not linger. Going from a
    // custom provider to Google, for instance, clears the four custom lines, because Fields leaves
    // those members empty.
    text.Set(n, "Auth", f.oauth2 ? "oauth2" : "");
    for (const auto& [key, member] : kOAuthKeys)
        text.Set(n, key, f.oauth2 ? f.oauth.*member : std::string());
}

// A label made by hand gets no buddy from QFormLayout, and without one the letter marked with &
// would not move the focus to the field.
QLabel* Buddy(const char* text, QWidget* field)
{
    auto* label = new QLabel(QString::fromUtf8(text));
    label->setBuddy(field);
    return label;
}

} // namespace

// The form never receives the stored password, only whether there is one (fields.hasPassword) and
// a function that fetches it when a test needs it. keyringAvailable merely selects the note below
// the password field.
TAccountForm::TAccountForm(QWidget* parent, int number, const AccountFields& fields, bool keyringAvailable,
                           std::function<std::optional<std::string>()> storedPassword)
    : QDialog(parent), number_(number), storedPassword_(std::move(storedPassword))
{
    setWindowTitle(Q("Account " + Number(number)));
    // The widgets are made without a parent; the layouts give them to the form further down, and
    // it deletes them with itself.
    Host = new QLineEdit(Q(fields.host));
    Security = new QComboBox;
    Security->addItems({QStringLiteral("Automatic (TLS on 995, else STLS when offered)"), QStringLiteral("TLS"),
                        QStringLiteral("STARTTLS"), QStringLiteral("None (plaintext)")});
    // The list index is the index in kSecurity. A value that is none of the four matches nothing
    // and leaves the first entry, the automatic choice, selected.
    for (int i = 0; i < 4; ++i)
        if (fields.security == kSecurity[i])
            Security->setCurrentIndex(i);
    Port = new QLineEdit(Q(fields.port.empty() ? "110" : fields.port));
    // A port from the file counts as the user's own and is not replaced when the security changes.
    // With no port in the file the 110 shown is only a suggestion, and choosing TLS later turns it
    // into 995.
    portTouched_ = !fields.port.empty();
    Login = new QLineEdit(Q(fields.login));
    Password = new QLineEdit;
    Password->setEchoMode(QLineEdit::Password);
    // The field stays empty even when a password is stored; the placeholder says so, and Fields
    // reports an empty field as no new password.
    if (fields.hasPassword)
        Password->setPlaceholderText(QStringLiteral("unchanged"));
    PasswordNote =
        new QLabel(keyringAvailable ? QStringLiteral("Kept in the desktop's keyring, not in the file.")
                                    : QStringLiteral("No keyring on this desktop: the password is kept in the file, "
                                                     "readable by anyone who can read the file."));
    PasswordNote->setWordWrap(true);
    SignInWith = new QComboBox;
    SignInWith->addItems({QStringLiteral("Password"), QStringLiteral("OAuth2 (a token from the provider)")});
    SignInWith->setCurrentIndex(fields.oauth2 ? 1 : 0);
    Provider = new QComboBox;
    Provider->addItems({QStringLiteral("Microsoft"), QStringLiteral("Google"), QStringLiteral("Custom")});
    for (int i = 0; i < 3; ++i)
        if (fields.oauth.provider == kProviders[i])
            Provider->setCurrentIndex(i);
    ClientId = new QLineEdit(Q(fields.oauth.clientId));
    ClientSecret = new QLineEdit(Q(fields.oauth.clientSecret));
    ClientSecret->setPlaceholderText(QStringLiteral("only if the registration has one"));
    AuthorizeUrl = new QLineEdit(Q(fields.oauth.authorizeUrl));
    TokenUrl = new QLineEdit(Q(fields.oauth.tokenUrl));
    DeviceUrl = new QLineEdit(Q(fields.oauth.deviceUrl));
    DeviceUrl->setPlaceholderText(QStringLiteral("optional: no sign-in on another device without it"));
    Scope = new QLineEdit(Q(fields.oauth.scope));
    Fingerprint = new QLineEdit(Q(fields.fingerprint));
    Fingerprint->setPlaceholderText(QStringLiteral("sha256:... to trust exactly that certificate"));
    Period = new QLineEdit(Q(fields.timer));
    Period->setPlaceholderText(QStringLiteral("the default"));
    TestButton = new QPushButton(QStringLiteral("&Test"));
    // Keeps Enter in a text field for OK instead of starting a test.
    TestButton->setAutoDefault(false);
    TestResult = new QLabel;
    TestResult->setWordWrap(true);
    // Failure texts can carry words from outside; plain text shows any markup in them literally.
    TestResult->setTextFormat(Qt::PlainText);
    Problem = new QLabel;
    Problem->setWordWrap(true);
    Problem->setTextFormat(Qt::PlainText);
    Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);

    auto* form = new QFormLayout;
    form->addRow(Buddy("&Host:", Host), Host);
    form->addRow(Buddy("&Security:", Security), Security);
    form->addRow(Buddy("P&ort:", Port), Port);
    form->addRow(Buddy("&Login:", Login), Login);
    form->addRow(Buddy("Sign-i&n with:", SignInWith), SignInWith);
    form->addRow(Buddy("&Password:", Password), Password);
    form->addRow(QString(), PasswordNote);
    form->addRow(Buddy("Pro&vider:", Provider), Provider);
    form->addRow(Buddy("Client &id:", ClientId), ClientId);
    form->addRow(Buddy("Client sec&ret:", ClientSecret), ClientSecret);
    form->addRow(Buddy("&Authorize URL:", AuthorizeUrl), AuthorizeUrl);
    form->addRow(Buddy("To&ken URL:", TokenUrl), TokenUrl);
    form->addRow(Buddy("&Device URL:", DeviceUrl), DeviceUrl);
    form->addRow(Buddy("S&cope:", Scope), Scope);
    form->addRow(Buddy("&Fingerprint:", Fingerprint), Fingerprint);
    form->addRow(Buddy("P&eriod (seconds):", Period), Period);
    auto* test = new QHBoxLayout;
    test->addWidget(TestButton);
    test->addWidget(TestResult, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(test);
    layout->addWidget(Problem);
    layout->addWidget(Buttons);
    // The order of the chain is the order of the rows on screen. It is set after the layouts are
    // in place, because Qt links only widgets that already share a window.
    QWidget* const tabOrder[] = {Host,     Security,    Port,         Login,        SignInWith, Password,
                                 Provider, ClientId,    ClientSecret, AuthorizeUrl, TokenUrl,   DeviceUrl,
                                 Scope,    Fingerprint, Period,       TestButton,   Buttons};
    for (std::size_t i = 1; i < std::size(tabOrder); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);

    // The port follows the security until the user types one.
    QObject::connect(Port, &QLineEdit::textEdited, this, [this] { portTouched_ = true; });
    // Connected after the fields were filled, so setting the initial security above does not touch
    // the port. setText does not emit textEdited either, so a port filled in here still follows
    // the next change: TLS gives 995, back to STARTTLS gives 110.
    QObject::connect(Security, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (!portTouched_)
            Port->setText(index == 1 ? QStringLiteral("995") : QStringLiteral("110"));
    });
    QObject::connect(SignInWith, &QComboBox::currentIndexChanged, this, [this] { ShowSignIn(); });
    QObject::connect(Provider, &QComboBox::currentIndexChanged, this, [this] { ShowSignIn(); });
    // The initial choices were made before the handlers were connected, so the enabled state has
    // to be worked out once by hand.
    ShowSignIn();
    QObject::connect(TestButton, &QPushButton::clicked, this, [this] { Guarded([this] { Test(); }); });
    QObject::connect(Buttons, &QDialogButtonBox::accepted, this, &TAccountForm::accept);
    QObject::connect(Buttons, &QDialogButtonBox::rejected, this, &TAccountForm::reject);
    Host->setFocus();
}

// Destroying poller_ needs the complete TPoller, which this source file includes.
TAccountForm::~TAccountForm() = default;

// Fields are greyed out but keep their text, so switching back and forth loses nothing typed.
// Fields() applies the same two conditions and leaves out what is disabled here. The four custom
// fields need both OAuth2 and the custom provider.
void TAccountForm::ShowSignIn()
{
    const bool oauth2 = SignInWith->currentIndex() == 1;
    Password->setEnabled(!oauth2);
    PasswordNote->setEnabled(!oauth2);
    for (QWidget* field :
         {static_cast<QWidget*>(Provider), static_cast<QWidget*>(ClientId), static_cast<QWidget*>(ClientSecret)})
        field->setEnabled(oauth2);
    const bool custom = oauth2 && Provider->currentIndex() == kCustom;
    for (QLineEdit* field : {AuthorizeUrl, TokenUrl, DeviceUrl, Scope})
        field->setEnabled(custom);
}

// Reads the widgets into values as the file writes them. password stays unset for an OAuth2
// account and for an empty field, which callers take as "keep the stored one", not as an empty
// password.
AccountFields TAccountForm::Fields() const
{
    AccountFields fields;
    fields.host = S(Host->text());
    fields.port = S(Port->text());
    fields.login = S(Login->text());
    // A list with nothing selected has index -1, which is taken as the first choice so that the
    // array is not read before its start.
    fields.security = kSecurity[std::max(0, Security->currentIndex())];
    fields.fingerprint = S(Fingerprint->text());
    fields.timer = S(Period->text());
    fields.oauth2 = SignInWith->currentIndex() == 1;
    if (fields.oauth2) {
        const int provider = std::max(0, Provider->currentIndex());
        fields.oauth.provider = kProviders[provider];
        fields.oauth.clientId = S(ClientId->text());
        fields.oauth.clientSecret = S(ClientSecret->text());
        if (provider == kCustom) {
            fields.oauth.authorizeUrl = S(AuthorizeUrl->text());
            fields.oauth.tokenUrl = S(TokenUrl->text());
            fields.oauth.deviceUrl = S(DeviceUrl->text());
            fields.oauth.scope = S(Scope->text());
        }
    } else if (!Password->text().isEmpty()) {
        fields.password = S(Password->text());
    }
    return fields;
}

// Returns the first reason the form cannot be accepted, or an empty string. The form of each value
// is checked first, then that host, login and port are present, then the OAuth2 settings as a
// whole. A missing password is no problem here; only Test insists on one.
std::string TAccountForm::FirstProblem() const
{
    const AccountFields f = Fields();
    const std::pair<const char*, const std::string*> values[] = {
        {"Host", &f.host},
        {"Port", &f.port},
        {"Login", &f.login},
        {"Security", &f.security},
        {"TlsFingerprint", &f.fingerprint},
        {"Timer", &f.timer},
    };
    try {
        for (const auto& [key, value] : values)
            accounts::CheckValue(key, *value);
        if (f.password)
            accounts::CheckValue("Password", *f.password);
        // For a password account these are all empty, as Fields did not fill them.
        for (const auto& [key, member] : kOAuthKeys)
            accounts::CheckValue(key, f.oauth.*member);
    } catch (const accounts::EEdit& e) {
        return e.what();
    }
    if (f.host.empty() || f.login.empty() || f.port.empty())
        return "An account needs a host, a port and a login.";
    // OAuthProblem takes a parsed account, so one is put together with just the sign-in method and
    // the OAuth2 settings.
    accounts::Account account;
    account.auth = f.oauth2 ? accounts::Auth::OAuth2 : accounts::Auth::Password;
    account.oauth = f.oauth;
    return accounts::OAuthProblem(account, number_);
}

// Replaces QDialog's accept, so OK closes the form only when the values pass. During a test it
// stays open, because Test is still on the call stack and will use the widgets once its wait ends.
void TAccountForm::accept()
{
    const std::string problem = FirstProblem();
    Problem->setText(Q(problem));
    if (problem.empty() && !testing_)
        QDialog::accept();
}

void TAccountForm::reject()
{
    // A running test ends at once; its wait unwinds before the form goes.
    if (poller_)
        poller_->Stop();
    QDialog::reject();
}

// Checks the account with the values now in the form, without writing the file: it builds a
// configuration with this one account, gives it to a poller of its own and polls once.
void TAccountForm::Test()
{
    if (testing_)
        return;
    const std::string problem = FirstProblem();
    if (!problem.empty()) {
        TestResult->setText(Q(problem));
        return;
    }
    const AccountFields f = Fields();
    // Starts empty, so the other accounts take no part in the test.
    accounts::ConfigText text;
    text.Set(number_, "Host", f.host);
    text.Set(number_, "Port", f.port);
    text.Set(number_, "Login", f.login);
    text.Set(number_, "Security", f.security);
    text.Set(number_, "TlsFingerprint", f.fingerprint);
    SetSignIn(text, number_, f);
    if (!f.oauth2) {
        // The typed password wins; the stored one is fetched only when none was typed, since that
        // may mean reading the keyring.
        const std::optional<std::string> password = f.password ? f.password : storedPassword_();
        if (!password) {
            TestResult->setText(QStringLiteral("Type the password to test the account."));
            return;
        }
        // The password goes straight into the text in memory with no Keyring line, even when it
        // came from the keyring.
        text.Set(number_, "Password", *password);
    }
    const accounts::Configuration config = accounts::ParseLines(text.Lines());
    // The parser has the last word: values that passed one by one may still not make a usable
    // account, and its own explanation is shown.
    if (!config.accounts[static_cast<std::size_t>(number_)].enabled) {
        TestResult->setText(Q(config.accounts[static_cast<std::size_t>(number_)].problem));
        return;
    }
    // Set before the poll, because the wait lets clicks through: a second Test returns at once, OK
    // does not close, and Cancel reaches the poller through poller_.
    testing_ = true;
    TestButton->setEnabled(false);
    TestResult->setText(QStringLiteral("Checking..."));
    poller_ = std::make_unique<TPoller>(nullptr);
    poller_->ApplyAccounts(config);
    poller_->PollNow();
    // The result and the stopped state are copied out before the poller is destroyed.
    const TRowResult result = poller_->Result(number_);
    const bool stopped = poller_->Stopped();
    poller_.reset();
    testing_ = false;
    TestButton->setEnabled(true);
    // Cancel ended the test and is closing the form, so there is no result to show.
    if (stopped)
        return;
    if (result.ok)
        TestResult->setText(
            Q(std::to_string(result.count) + (result.count == 1 ? " letter, " : " letters, ") + result.securityText));
    else
        TestResult->setText(Q(result.failure));
}

// saved_ is parsed from document_, as the parameter has been moved from by then. Members are
// initialised in the order of their declaration, so document_ must stay declared ahead of saved_.
TAccountsDialog::TAccountsDialog(QWidget* parent, accounts::ConfigDocument document, std::function<void()> saved)
    : QDialog(parent), document_(std::move(document)), saved_(document_.Parsed()), onSaved_(std::move(saved))
{
    setWindowTitle(QStringLiteral("Accounts"));
    // Asked once for the life of the dialog; the note in the form and the place where Save puts
    // passwords follow the same answer.
    keyringAvailable_ = keyring::Available();
    List = new QListWidget;
    AddButton = new QPushButton(QStringLiteral("&Add..."));
    EditButton = new QPushButton(QStringLiteral("&Edit..."));
    RemoveButton = new QPushButton(QStringLiteral("&Remove"));
    SignInButton = new QPushButton(QStringLiteral("Sign &in..."));
    SignInStatus = new QLabel;
    SignInStatus->setTextFormat(Qt::PlainText);
    SignInStatus->setWordWrap(true);
    for (auto* button : {AddButton, EditButton, RemoveButton, SignInButton})
        button->setAutoDefault(false);
    Where = new QLabel(Q("Saved in " + document_.file.path));
    Where->setTextFormat(Qt::PlainText);
    Where->setWordWrap(true);
    Buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Close);
    Buttons->button(QDialogButtonBox::Save)->setText(QStringLiteral("&Save"));
    // Enter on the list edits the account; Save is a key of its own.
    Buttons->button(QDialogButtonBox::Save)->setAutoDefault(false);

    auto* side = new QVBoxLayout;
    side->addWidget(AddButton);
    side->addWidget(EditButton);
    side->addWidget(RemoveButton);
    side->addWidget(SignInButton);
    side->addStretch();
    auto* top = new QHBoxLayout;
    top->addWidget(List, 1);
    top->addLayout(side);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(SignInStatus);
    layout->addWidget(Where);
    layout->addWidget(Buttons);

    QObject::connect(AddButton, &QPushButton::clicked, this, [this] { Guarded([this] { AddAccount(); }); });
    QObject::connect(EditButton, &QPushButton::clicked, this, [this] { Guarded([this] { EditAccount(Selected()); }); });
    QObject::connect(RemoveButton, &QPushButton::clicked, this,
                     [this] { Guarded([this] { RemoveAccount(Selected()); }); });
    QObject::connect(SignInButton, &QPushButton::clicked, this, [this] {
        // The button doubles as Cancel during a sign-in. The click only sets the flag; the waiting
        // sign-in asks for it through how.waiting.cancelled and ends itself.
        if (signingIn_)
            signInCancelled_ = true;
        else
            Guarded([this] { SignIn(Selected()); });
    });
    // Closing the dialog ends a sign-in that waits.
    QObject::connect(this, &QDialog::finished, this, [this] { signInCancelled_ = true; });
    QObject::connect(List, &QListWidget::itemActivated, this, [this] { Guarded([this] { EditAccount(Selected()); }); });
    QObject::connect(Buttons, &QDialogButtonBox::accepted, this, [this] { Guarded([this] { Save(); }); });
    QObject::connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    Fill();
    List->setCurrentRow(0);
    List->setFocus();
}

TAccountsDialog::~TAccountsDialog() = default;

// Rebuilds the list with one row for every account number, used or not, so row and number always
// differ by one. A star marks a typed password that is not saved yet.
void TAccountsDialog::Fill()
{
    // Read before clear(), which drops the selection. On the first call it is -1, and the first
    // row is selected.
    const int row = List->currentRow();
    List->clear();
    const accounts::Configuration config = document_.Parsed();
    for (int n = 1; n <= kAccountCount; ++n) {
        const accounts::Account& a = config.accounts[static_cast<std::size_t>(n)];
        std::string text = Number(n) + "  ";
        if (!document_.text.HasAccount(n))
            text += "(none)";
        else
            text += a.host + "  " + a.portText + "  " + a.login + (typed_[static_cast<std::size_t>(n)] ? "  *" : "");
        List->addItem(Q(text));
    }
    List->setCurrentRow(row < 0 ? 0 : row);
}

// Gives 0 when no row is selected; EditAccount, RemoveAccount and SignIn all turn that away.
int TAccountsDialog::Selected() const
{
    return List->currentRow() + 1;
}

// The plain values come from the text as written, so an entry the parser objects to can still be
// seen and corrected. The sign-in method and whether a password exists come from the parsed
// account.
AccountFields TAccountsDialog::FieldsOf(int n) const
{
    const auto value = [&](const char* key) { return document_.text.Value(n, key).value_or(""); };
    AccountFields fields;
    fields.host = value("Host");
    fields.port = value("Port");
    fields.login = value("Login");
    fields.security = value("Security");
    fields.fingerprint = value("TlsFingerprint");
    fields.timer = value("Timer");
    const accounts::Configuration config = document_.Parsed();
    const accounts::Account& a = config.accounts[static_cast<std::size_t>(n)];
    // A password counts as present in any of three places: the keyring, the file, or typed earlier
    // and not saved yet.
    fields.hasPassword = a.keyring || !a.password.empty() || typed_[static_cast<std::size_t>(n)];
    fields.oauth2 = a.auth == accounts::Auth::OAuth2;
    if (fields.oauth2)
        fields.oauth = a.oauth;
    return fields;
}

// Opens the form on the lowest free number: with 01 and 03 in use, that is 02. Nothing is added
// until the form is accepted, so Cancel leaves the number free.
void TAccountsDialog::AddAccount()
{
    for (int n = 1; n <= kAccountCount; ++n)
        if (!document_.text.HasAccount(n)) {
            List->setCurrentRow(n - 1);
            EditAccount(n);
            return;
        }
    ShowProblem("All ten accounts are in use: remove one first.");
}

void TAccountsDialog::EditAccount(int n)
{
    // One form at a time: open() below returns at once, and the finished handler uses form_ to
    // find the form it belongs to.
    if (n < 1 || n > kAccountCount || form_)
        return;
    // Finds the password for a test from the newest source down: typed in this dialog, then in the
    // file, then in the keyring. An unreadable keyring counts as no password, and the form then
    // asks for one.
    const auto stored = [this, n]() -> std::optional<std::string> {
        if (const auto& typed = typed_[static_cast<std::size_t>(n)])
            return typed;
        const accounts::Configuration config = document_.Parsed();
        const accounts::Account& a = config.accounts[static_cast<std::size_t>(n)];
        if (!a.keyring)
            return a.password.empty() ? std::nullopt : std::optional<std::string>(a.password);
        // The entry as the file last held it: the fields may have moved on.
        if (const auto entry = accounts::KeyringEntry(saved_, n)) {
            try {
                return keyring::Read(*entry);
            } catch (const keyring::Failure&) {
            }
        }
        return std::nullopt;
    };
    form_ = new TAccountForm(this, n, FieldsOf(n), keyringAvailable_, stored);
    form_->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(form_, &QDialog::finished, this, [this, n](int result) {
        // The fields are read while the form still exists; it deletes itself after closing. form_
        // is cleared before Apply, so another form can be opened even if Apply fails.
        const AccountFields fields = form_->Fields();
        form_ = nullptr;
        if (result == QDialog::Accepted)
            Guarded([&] { Apply(n, fields); });
        List->setFocus();
    });
    form_->open();
}

// Changes only the text in memory and typed_; the file and the keyring wait for Save. A password
// account whose password field was left empty keeps what it had.
void TAccountsDialog::Apply(int n, const AccountFields& f)
{
    accounts::ConfigText& text = document_.text;
    text.Set(n, "Host", f.host);
    text.Set(n, "Port", f.port);
    text.Set(n, "Login", f.login);
    text.Set(n, "Security", f.security);
    text.Set(n, "TlsFingerprint", f.fingerprint);
    text.Set(n, "Timer", f.timer);
    SetSignIn(text, n, f);
    if (f.oauth2) {
        // An OAuth2 account has tokens in the keyring, no password.
        text.Remove(n, "Password");
        text.Remove(n, "Keyring");
        // Otherwise Save would still store a password typed before the account was switched to
        // OAuth2.
        typed_[static_cast<std::size_t>(n)].reset();
    } else if (f.password) {
        typed_[static_cast<std::size_t>(n)] = f.password;
    }
    Fill();
}

void TAccountsDialog::RemoveAccount(int n)
{
    if (n < 1 || n > kAccountCount)
        return;
    document_.text.RemoveAccount(n);
    // A typed password must not outlive its account: Save would store it under this number, even
    // for a new account added there later.
    typed_[static_cast<std::size_t>(n)].reset();
    Fill();
}

void TAccountsDialog::ShowProblem(const std::string& text)
{
    // ErrorBox, when set, takes the message in place of the modal box.
    if (ErrorBox)
        ErrorBox(text);
    else
        QMessageBox::warning(this, QStringLiteral("Accounts"), Q(text));
}

// Runs the browser sign-in for a saved OAuth2 account and keeps the tokens. It stays in this call
// until the sign-in succeeds, fails or is cancelled.
void TAccountsDialog::SignIn(int number)
{
    if (signingIn_ || number < 1)
        return;
    // Taken from saved_, so edits need saving before they count here. It is a copy because Save
    // can replace saved_ while the sign-in waits.
    const accounts::Account account = saved_.accounts[static_cast<std::size_t>(number)];
    if (account.auth != accounts::Auth::OAuth2) {
        ShowProblem("Account " + Number(number) + " does not sign in with OAuth2 (Auth" + Number(number) +
                    "=oauth2, saved)");
        return;
    }
    if (!account.problem.empty()) {
        ShowProblem(account.problem);
        return;
    }
    const oauth::AccountAuth auth = oauth::AuthFor(account, number);
    oauth::BrowserSignIn how;
    how.showUrl = [this](const std::string& url) {
        SignInStatus->setText(Q("Sign in in the browser that opened (or open " + url + "); Cancel stops."));
    };
    how.waiting.cancelled = [this] { return signInCancelled_; };
    signingIn_ = true;
    // Cleared at each start, since an earlier Cancel leaves it set and would end this attempt at
    // once.
    signInCancelled_ = false;
    SignInButton->setText(QStringLiteral("Cancel sign-&in"));
    oauth::AccountTokens tokens;
    std::string outcome;
    try {
        // The browser sign-in is an argument and runs first, so Keep is reached only if it
        // returned tokens; an exception leaves the stored ones as they were.
        tokens.Source().Keep(auth,
                             oauth::SignInWithBrowser(tokens.Net(), auth.endpoints, auth.client, account.login, how));
        outcome = "Account " + Number(number) + " is signed in.";
    } catch (const std::exception& e) {
        outcome = "Account " + Number(number) + " is not signed in: " + e.what();
    }
    signingIn_ = false;
    SignInButton->setText(QStringLiteral("Sign &in..."));
    SignInStatus->setText(Q(outcome));
}

// Writes new passwords, then the file, and only then removes old keyring entries, so a file that
// could not be written still finds the entries it names. The dialog stays open afterwards. Returns
// false after showing the error.
bool TAccountsDialog::Save()
{
    // Work goes on in a copy. If anything throws, document_ and typed_ still hold the user's edits
    // for another try.
    accounts::ConfigDocument next = document_;
    std::vector<std::string> gone; // keyring entries no account names any more
    try {
        for (int n = 1; n <= kAccountCount; ++n) {
            const auto slot = static_cast<std::size_t>(n);
            const auto before = accounts::KeyringEntry(saved_, n);
            if (const auto& password = typed_[slot]) {
                if (keyringAvailable_) {
                    next.text.Remove(n, "Password");
                    // The Keyring line has to be set before the entry is looked up, because the
                    // lookup goes by the account's lines.
                    next.text.Set(n, "Keyring", "1");
                    const auto entry = accounts::KeyringEntry(next.Parsed(), n);
                    keyring::Write(*entry, *password);
                } else {
                    next.text.Set(n, "Password", *password);
                    next.text.Remove(n, "Keyring");
                }
            } else if (const auto after = accounts::KeyringEntry(next.Parsed(), n);
                       before && after && before != after) {
                // The entry is named by login, host and port: it moves with them.
                keyring::Write(*after, keyring::Read(*before));
            }
            // Looked up again after the changes above. If account 03 changed its login from "a" to
            // "b", before names the entry for "a" and now the one for "b", so the old one is a
            // candidate for removal. An account that was removed or left the keyring has no entry
            // now and is treated alike.
            const auto now = accounts::KeyringEntry(next.Parsed(), n);
            if (before && before != now && !accounts::EntryShared(next.Parsed(), n, *before))
                gone.push_back(*before);
        }
        accounts::Save(next);
    } catch (const std::exception& e) {
        ShowProblem(std::string("Nothing was saved: ") + e.what());
        return false;
    }
    for (const auto& entry : gone) {
        try {
            keyring::Remove(entry);
        } catch (const keyring::Failure&) {
            // An entry no account names is never read again.
        }
    }
    // Reached only once the file is written: the new text becomes the base for further edits and
    // saved_ follows it. Every typed password has been stored by now, so typed_ is emptied and the
    // stars disappear.
    document_ = std::move(next);
    saved_ = document_.Parsed();
    typed_ = {};
    Fill();
    // Called last, when the dialog's own state already matches the file; it may be empty.
    if (onSaved_)
        onSaved_();
    return true;
}

} // namespace window
