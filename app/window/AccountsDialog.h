#pragma once
// The account editor of the window: the ten accounts in a list, added,
// edited and removed; one account's form, whose Test checks it with the
// fields as they stand while the window goes on; Save writes through the
// in-place editor (every line it does not change stays as it was) and
// keeps a typed password in the desktop's keyring when there is one, else
// in the file. Both dialogs are used from the keyboard alone: a label's
// underlined letter moves to its field, Enter takes the default button,
// Escape closes. An account signs in with its password or with OAuth2 (its
// provider and the user's registration there; the tokens live in the
// keyring, the file holds no password for it).
#include <QDialog>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/accounts/ConfigEdit.h"

class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class TPoller;

namespace window {

// One account as its form shows it; values as they are written in the file
// (Security "", "tls", "starttls" or "none"; Timer in seconds, empty for
// the default).
struct AccountFields {
    std::string host, port, login, security, fingerprint, timer;
    std::optional<std::string> password; // typed in the form; none: as it was
    bool hasPassword = false;            // one is stored (file or keyring)
    bool oauth2 = false;                 // AuthNN=oauth2
    accounts::OAuthSettings oauth;       // only for oauth2; the URLs and scope only for custom
};

class TAccountForm : public QDialog {
public:
    // storedPassword gives the password Test uses when none is typed.
    TAccountForm(QWidget* parent, int number, const AccountFields& fields, bool keyringAvailable,
                 std::function<std::optional<std::string>()> storedPassword);
    ~TAccountForm() override;

    AccountFields Fields() const;
    // Checks the account once with the fields as they stand; the result
    // goes to TestResult as the status tooltip would say it. Waits in the
    // event loop, so the window and this form stay usable meanwhile.
    void Test();
    bool Testing() const { return testing_; }

    QLineEdit* Host = nullptr;
    QComboBox* Security = nullptr;
    QLineEdit* Port = nullptr;
    QLineEdit* Login = nullptr;
    QLineEdit* Password = nullptr;
    QLabel* PasswordNote = nullptr;
    QComboBox* SignInWith = nullptr; // Password, OAuth2
    QComboBox* Provider = nullptr;   // Microsoft, Google, Custom
    QLineEdit* ClientId = nullptr;
    QLineEdit* ClientSecret = nullptr;
    QLineEdit* AuthorizeUrl = nullptr;
    QLineEdit* TokenUrl = nullptr;
    QLineEdit* DeviceUrl = nullptr;
    QLineEdit* Scope = nullptr;
    QLineEdit* Fingerprint = nullptr;
    QLineEdit* Period = nullptr;
    QPushButton* TestButton = nullptr;
    QLabel* TestResult = nullptr;
    QLabel* Problem = nullptr;
    QDialogButtonBox* Buttons = nullptr;

    void accept() override;
    void reject() override;

private:
    // The first value the loader would refuse, as a sentence; empty: none.
    std::string FirstProblem() const;
    // Enables the fields the sign-in and the provider use.
    void ShowSignIn();

    int number_;
    bool portTouched_ = false;
    bool testing_ = false;
    std::function<std::optional<std::string>()> storedPassword_;
    std::unique_ptr<TPoller> poller_;
};

class TAccountsDialog : public QDialog {
public:
    // saved is called after each good Save.
    TAccountsDialog(QWidget* parent, accounts::ConfigDocument document, std::function<void()> saved);
    ~TAccountsDialog() override;

    // The open account form, if any.
    TAccountForm* Form() const { return form_; }
    // The account of the selected row (1 to 10).
    int Selected() const;
    void AddAccount();
    void EditAccount(int number);
    void RemoveAccount(int number);
    // Writes the changes; false when something refused (said in a box).
    bool Save();
    // Signs an OAuth2 account in as the file holds it: the browser opens,
    // the dialog waits in the event loop (SignInButton then cancels) and
    // SignInStatus says how it ended; the tokens go to the keyring.
    void SignIn(int number);
    bool SigningIn() const { return signingIn_; }

    const accounts::ConfigDocument& Document() const { return document_; }
    // Shows a refusal; a box unless replaced (tests).
    std::function<void(const std::string& text)> ErrorBox;

    QListWidget* List = nullptr;
    QPushButton* AddButton = nullptr;
    QPushButton* EditButton = nullptr;
    QPushButton* RemoveButton = nullptr;
    QPushButton* SignInButton = nullptr;
    QLabel* SignInStatus = nullptr;
    QLabel* Where = nullptr;
    QDialogButtonBox* Buttons = nullptr;

private:
    void Fill();
    AccountFields FieldsOf(int number) const;
    void Apply(int number, const AccountFields& fields);
    void ShowProblem(const std::string& text);

    accounts::ConfigDocument document_;
    accounts::Configuration saved_; // as the file last held it
    std::array<std::optional<std::string>, kAccountCount + 1> typed_{};
    bool keyringAvailable_ = false;
    std::function<void()> onSaved_;
    TAccountForm* form_ = nullptr;
    bool signingIn_ = false;
    bool signInCancelled_ = false;
};

} // namespace window
