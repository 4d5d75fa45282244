#pragma once
// The main window: the account grid, the hidden memo with the
// configuration text, the tool bar and popup menu, the poll timer and the
// tray icon. The start-up sequence runs once, at the first show or
// activation, whichever comes first (or at StartInTray); minimising hides
// the window into the tray, and so does closing it when the user chose so.
//
// What is new means one thing everywhere: the tray icon animates, shows
// the count and tells "N letters, K new" for the letters the poller holds
// unacknowledged, the same ones the notification announced; "Mail on
// server (N)" acknowledges them. While an account fails, the icon carries
// an error mark and its tooltip lists the account with its reason.
#include <QDBusConnection>
#include <QPointer>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/accounts/Configuration.h"
#include "app/accounts/Kod.h"
#include "app/oauth/AccountTokens.h"
#include "app/poll/Poller.h"
#include "app/window/AccountsDialog.h"
#include "platform/Application.h"
#include "platform/widgets/Form.h"

class TImageList;
class TMailNotifier;
class TWakeWatch;
class TMemo;
class TMenuItem;
class TPopupMenu;
class TStringGrid;
class TTimer;
class TToolButton;
class TToolSeparator;
class TTrayIcon;
class QFileSystemWatcher;
class QToolBar;
enum class TMouseButton;

// What the window needs of its surroundings, so that tests can run it
// without a desktop, a tray or a person at the keyboard.
struct TFMailEnvironment {
    // Where Config.cod / Config.ini are looked for, first folder first.
    std::vector<std::string> folders = accounts::DefaultFolders();
    std::function<bool()> trayAvailable;                                               // default: the desktop's answer
    std::function<void(const std::string& text, const std::string& caption)> errorBox; // default: a modal box
    std::function<std::string()> askSecretWord;                                        // default: the masked prompt
    // Where new-mail notifications go (the session bus in the program);
    // none: no notifications, and no unique ids are read.
    std::optional<QDBusConnection> notificationBus;
    // Resume from suspend (logind on this bus) and the network coming back
    // (Qt's network information) check again at once; off unless set.
    std::optional<QDBusConnection> systemBus;
    bool watchNetwork = false;
    // Where the window's size and position are kept, and its choices; empty:
    // nowhere. The program uses the user's state and configuration folders.
    std::string stateFolder;
    std::string optionsFolder;
    // The autostart entry "Start at login" writes; empty: no such choice.
    std::string autostartEntry;
    // Reports that must not stop anything (a command on new mail that did
    // not start); default: a box that does not hold the poll.
    std::function<void(const std::string& text)> notice;
};

class TFMail : public TForm {
public:
    explicit TFMail(TFMailEnvironment environment = {});
    ~TFMail() override;

    // Components of the form, as its description names them.
    TStringGrid* GridSt = nullptr;
    TMemo* MemoSt = nullptr;
    QToolBar* ToolBar1 = nullptr;
    TTimer* Tim = nullptr;
    TTrayIcon* TrayIcon1 = nullptr;
    TPopupMenu* PopupMenu1 = nullptr;
    TImageList* ImageAnimate = nullptr;
    TImageList* ImageNoAnimate = nullptr;
    TImageList* ImageTool = nullptr;
    TMenuItem* mShow = nullptr;
    TMenuItem* mOpros = nullptr;
    TMenuItem* mServer = nullptr;
    TMenuItem* mAccounts = nullptr;
    TMenuItem* mMailProgram = nullptr;
    TMenuItem* mAbout = nullptr;
    TMenuItem* mSeparator2 = nullptr;
    TMenuItem* mAutostart = nullptr;
    TMenuItem* mCloseToTray = nullptr;
    TMenuItem* mTrayAlways = nullptr;
    TMenuItem* mSeparator1 = nullptr;
    TMenuItem* mExit = nullptr;
    TToolSeparator* Tsep1 = nullptr;
    TToolButton* TOpros = nullptr;
    TToolButton* TServer = nullptr;
    TToolButton* TAccounts = nullptr;
    TToolSeparator* Tsep2 = nullptr;
    TToolButton* ToolButton4 = nullptr;
    TToolButton* ToolButton5 = nullptr;

    // The poll and its clients Pop1 ... Pop10.
    TPoller* Poller = nullptr;
    // The OAuth2 accounts' tokens: the keyring's, refreshed for the poll.
    oauth::AccountTokens Tokens;
    // The rows whose "sign in again" was notified, once until a good check.
    std::array<bool, kAccountCount + 1> SignInNotified{};
    // New-mail notifications; null without a bus.
    TMailNotifier* Notifier = nullptr;
    // Resume and network watch; null unless the environment asks for it.
    TWakeWatch* WakeWatch = nullptr;

    TKodState Kod;
    // The accounts as the configuration file gave them.
    accounts::Configuration Accounts;

    // Event handlers.
    void FormCreate(TComponent* sender);
    void FormShow(TComponent* sender);
    void FormActivate(TComponent* sender);
    void AppShowHint(std::string& hint, bool& canShow, THintInfo& info);
    void TrayIcon1MouseDown(TComponent* sender, TMouseButton button);
    void mShowClick(TComponent* sender);
    void mAboutClick(TComponent* sender);
    void mExitClick(TComponent* sender);

    void mOprosClick(TComponent* sender);
    void mServerClick(TComponent* sender);
    void mMailProgramClick(TComponent* sender);
    void TimTimer(TComponent* sender);
    // After a resume or when the network is back: stale connections go and
    // one poll runs, deferred like any other request during a poll.
    void CheckAgain(TComponent* sender);

    // The first part of the start-up sequence: grid headers, then Config.cod
    // (after the secret word) or Config.ini, deciphered, parsed and enabled
    // into Accounts, and shown in the grid, the poll timer and the caption.
    struct LoadResult {
        enum class Outcome { Loaded, Stopped, NoFile, NoSecretWord } outcome;
        std::string reason;     // for Stopped: the file, the line and why
        std::string notes = {}; // for Loaded: the lines that had no effect, one a line
    };
    static constexpr int kSecretWordTries = 3;
    LoadResult LoadConfiguration();
    // The box naming the lines that had no effect, if any.
    void ShowNotes(const std::string& notes);

    // Reads the configuration again ("Check now", a change the watcher saw)
    // with the secret word given at start. A text that loads and differs
    // replaces the accounts (the keyring's passwords read first) and is
    // checked, every account for "Check now"; one that does not load keeps
    // the accounts in use and a box names the line. True when replaced.
    bool ReloadConfiguration(bool everyAccount);
    // Watches the configuration's folders, so a change is read again.
    void WatchConfiguration();
    // Opens the account editor (one at a time) on the file in use, or on a
    // new Config.ini in the last folder looked in; a good Save is read and
    // checked at once.
    void OpenAccounts();
    window::TAccountsDialog* AccountsDialog() const { return accountsDialog_; }

    // The poll: hands the accounts to the poller's clients; what it
    // reports is shown in the grid, the caption, the menu and the tray.
    void ApplyAccounts();
    // The accounts to the poller, a poll (of every account, or of those
    // not paused) and the timer.
    void StartPolling(bool everyAccount = false);
    void ShowMailState();

    // Why the last check of a row failed; empty after a good check.
    const std::string& RowFailure(int row) const { return Poller->Result(row).failure; }
    bool Polling() const { return Poller->Polling(); }
    bool StartupDone() const { return startupDone_; }
    // Starts without showing the window, with the icon in the tray; where
    // there is no tray, shows the window after all.
    void StartInTray();
    // Shows the window, raised, as a second start of the program asks.
    void ComeForward();
    // The accounts whose last check failed, with their short reasons.
    std::vector<std::pair<int, std::string>> FailingAccounts() const;
    QWidget* AboutBox() const { return aboutBox_; }

    void WndProc(TMessage& message) override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildComponents();
    void ShowAccounts();
    void ShowError(const std::string& text);
    void ShowNotice(const std::string& text);
    bool TrayAvailable() const;
    void ShowInTray();
    void ShowWindow();
    void PlaceWindow();
    void SaveWindowPlace();
    void FitColumns();
    void SaveOptions();
    void RunNewMailCommand(const TNewMail& mail);

    void PollStarted();
    void ShowRow(const TRowResult& result);
    void PollDone();

    TFMailEnvironment environment_;
    bool startupDone_ = false;
    bool startupPosted_ = false;
    bool closing_ = false;
    bool quitting_ = false;      // the user or the start-up asked to end, not to hide
    bool newMailFailed_ = false; // a failure of the command on new mail was reported
    bool placed_ = false;
    std::array<bool, kAccountCount + 1> failing_{};
    std::string configPath_; // the file the accounts came from
    QPointer<QWidget> aboutBox_;
    QFileSystemWatcher* watcher_ = nullptr;
    QPointer<window::TAccountsDialog> accountsDialog_;
    bool reloadPosted_ = false;
};
