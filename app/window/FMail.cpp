#include "app/window/FMail.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QGuiApplication>
#include <QHeaderView>
#include <QIcon>
#include <QLocale>
#include <QMenu>
#include <QScreen>
#include <QTime>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

#include "app/notify/MailNotifier.h"
#include "app/notify/WakeWatch.h"
#include "app/poll/FailureText.h"
#include "app/poll/KeyringPasswords.h"
#include "app/window/Autostart.h"
#include "app/window/Launch.h"
#include "app/window/Options.h"
#include "app/window/TrayState.h"
#include "app/window/WindowPlace.h"
#include "platform/Application.h"
#include "platform/Timer.h"
#include "platform/widgets/Controls.h"
#include "platform/widgets/TrayIcon.h"

namespace {

constexpr int kGridColumns = 7;
constexpr int kGridRows = kAccountCount + 1;
constexpr int kColHost = 1, kColPort = 2, kColLogin = 3, kColPassword = 4, kColCount = 5, kColStatus = 6;
// The columns as the form lays them out, before their texts are known; the
// Host column never gets narrower than its width here.
constexpr int kFormWidths[kGridColumns] = {21, 163, 37, 64, 58, 58, 101};

// The time of day in the user's long time form, without the zone name.
std::string TimeOfDay()
{
    QString format = QLocale().timeFormat(QLocale::LongFormat);
    format.remove(QLatin1Char('t'));
    return QLocale().toString(QTime::currentTime(), format.trimmed()).toStdString();
}

QPixmap Picture(const QString& name)
{
    return QPixmap(QStringLiteral(":/icons/%1.png").arg(name));
}

// Why a check failed in a few words, for the status cell and the tray.
std::string ShortReason(const TRowResult& result)
{
    return failure::Short(result.reason);
}

// What a window manager's frame usually adds around the window; the real
// frame is known only once the window is shown, and the window must fit
// before that.
const QMargins kFrameAllowance(8, 32, 8, 8);

} // namespace

TFMail::TFMail(TFMailEnvironment environment) : environment_(std::move(environment))
{
    Q_INIT_RESOURCE(icons); // the pictures live in a static library
    SetName("FMail");
    BuildComponents();
    BeginLoading();
    Loaded();
    OnCreate = [this](TComponent* s) { FormCreate(s); };
    OnShow = [this](TComponent* s) { FormShow(s); };
    OnActivate = [this](TComponent* s) { FormActivate(s); };
    Created();
    PlaceWindow();
}

TFMail::~TFMail()
{
    MarkDestroying();
    // The hook is process-wide; it must not call a window that is gone.
    Application().OnShowHint = nullptr;
}

void TFMail::BuildComponents()
{
    // A normal window: resizable and maximisable; the window manager places
    // it unless a place was saved (PlaceWindow).
    SetCaption("Nostrel");
    setMinimumSize(240, 120);
    // The form's family where the desktop has it, else the desktop's own.
    QFont font = this->font();
    font.setFamilies({QStringLiteral("MS Sans Serif"), font.family()});
    font.setPointSize(8);
    setFont(font);
    setWindowIcon(QIcon(Picture("app")));

    ImageAnimate = Make<TImageList>();
    ImageAnimate->SetName("ImageAnimate");
    for (int i = 0; i < 39; ++i)
        ImageAnimate->Add(Picture(QStringLiteral("anim%1").arg(i, 2, 10, QLatin1Char('0'))));
    ImageNoAnimate = Make<TImageList>();
    ImageNoAnimate->SetName("ImageNoAnimate");
    ImageNoAnimate->Add(Picture("idle"));
    ImageTool = Make<TImageList>();
    ImageTool->SetName("ImageTool");
    for (const char* name : {"exit", "show", "about", "check", "server", "accounts"})
        ImageTool->Add(Picture(name));

    GridSt = Make<TStringGrid>(this, kGridColumns, kGridRows);
    GridSt->SetName("GridSt");
    QPalette gridPalette = GridSt->palette();
    gridPalette.setColor(QPalette::Base, gridPalette.color(QPalette::Window));
    GridSt->setPalette(gridPalette);
    // Cut text ends in an ellipsis (its cell's tooltip holds all of it); the
    // Host column takes the width the window gains.
    GridSt->setTextElideMode(Qt::ElideRight);
    GridSt->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    GridSt->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    GridSt->horizontalHeader()->setSectionResizeMode(kColHost, QHeaderView::Stretch);
    for (int c = 0; c < kGridColumns; ++c)
        GridSt->SetColumnWidth(c, kFormWidths[c]);
    GridSt->SetRowHeights(std::max(20, fontMetrics().height() + 6));

    MemoSt = Make<TMemo>();
    MemoSt->SetName("MemoSt");

    Tim = Make<TTimer>();
    Tim->SetName("Tim");
    Tim->SetEnabled(false);
    Tim->SetInterval(30000);
    Tim->OnTimer = [this](TComponent* s) { TimTimer(s); };

    Poller = Make<TPoller>();
    Poller->SetName("Poller");
    Poller->OnPollStart = [this](TComponent*) { PollStarted(); };
    Poller->OnRowStatus = [this](int row, const std::string& status) { GridSt->SetCell(kColStatus, row, status); };
    Poller->OnRowChecked = [this](const TRowResult& result) { ShowRow(result); };
    Poller->OnPollDone = [this](TComponent*) { PollDone(); };
    Poller->AccessToken = [this](int row, const accounts::Account& account, bool refused) {
        return Tokens.AccessToken(row, account, refused);
    };
    Poller->OnNewMail = [this](const TNewMail& mail) {
        if (Notifier && Accounts.notify)
            Notifier->Show(mail);
        RunNewMailCommand(mail);
    };
    if (environment_.notificationBus) {
        Notifier = Make<TMailNotifier>(*environment_.notificationBus);
        Notifier->SetName("Notifier");
        Notifier->OnClick = [this](TComponent*) { ComeForward(); };
        Notifier->OnOpenMail = [this](TComponent* s) { mMailProgramClick(s); };
    }
    if (environment_.systemBus || environment_.watchNetwork) {
        WakeWatch = Make<TWakeWatch>(environment_.systemBus, environment_.watchNetwork);
        WakeWatch->SetName("WakeWatch");
        WakeWatch->OnWake = [this](TComponent* s) { CheckAgain(s); };
    }

    PopupMenu1 = Make<TPopupMenu>(this);
    PopupMenu1->SetName("PopupMenu1");
    PopupMenu1->SetImages(ImageTool);
    mShow = PopupMenu1->AddItem("mShow", "&Show", "Show", 1, [this](TComponent* s) { mShowClick(s); });
    mOpros = PopupMenu1->AddItem("mOpros", "&Check now", "Check now", 3, [this](TComponent* s) { mOprosClick(s); });
    mServer = PopupMenu1->AddItem("mServer", "&Mail on server (0)", "Mail on server", 4,
                                  [this](TComponent* s) { mServerClick(s); });
    mAccounts =
        PopupMenu1->AddItem("mAccounts", "Acco&unts...", "Accounts", 5, [this](TComponent*) { OpenAccounts(); });
    mMailProgram = PopupMenu1->AddItem("mMailProgram", "&Open mail program", "Open mail program", -1,
                                       [this](TComponent* s) { mMailProgramClick(s); });
    mAbout = PopupMenu1->AddItem("mAbout", "&About", "About", 2, [this](TComponent* s) { mAboutClick(s); });
    mSeparator2 = PopupMenu1->AddSeparator("mSeparator2");
    const options::Options chosen = options::Load(environment_.optionsFolder);
    mAutostart = PopupMenu1->AddItem("mAutostart", "Start at &login", "Start at login", -1, [this](TComponent*) {
        const bool on = mAutostart->Action()->isChecked();
        if (!autostart::Set(environment_.autostartEntry, on)) {
            mAutostart->Action()->setChecked(!on);
            ShowNotice("Cannot " + std::string(on ? "write " : "remove ") + environment_.autostartEntry);
        }
    });
    mAutostart->Action()->setCheckable(true);
    mAutostart->Action()->setChecked(!environment_.autostartEntry.empty() &&
                                     autostart::Enabled(environment_.autostartEntry));
    mAutostart->Action()->setVisible(!environment_.autostartEntry.empty());
    mCloseToTray = PopupMenu1->AddItem("mCloseToTray", "Close to &tray", "Closing the window keeps it in the tray", -1,
                                       [this](TComponent*) { SaveOptions(); });
    mCloseToTray->Action()->setCheckable(true);
    mCloseToTray->Action()->setChecked(chosen.closeToTray);
    mTrayAlways = PopupMenu1->AddItem(
        "mTrayAlways", "Tray icon al&ways", "The tray icon shows while the window is open", -1, [this](TComponent*) {
            SaveOptions();
            if (Shown())
                TrayIcon1->SetVisible(mTrayAlways->Action()->isChecked() && TrayAvailable());
        });
    mTrayAlways->Action()->setCheckable(true);
    mTrayAlways->Action()->setChecked(chosen.trayAlways);
    mSeparator1 = PopupMenu1->AddSeparator("mSeparator1");
    mExit = PopupMenu1->AddItem("mExit", "E&xit", "Exit", 0, [this](TComponent* s) { mExitClick(s); });
    // The keys work in the window; the menu shows them.
    mOpros->Action()->setShortcut(QKeySequence(Qt::Key_F5));
    mExit->Action()->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    addAction(mOpros->Action());
    addAction(mExit->Action());
    GridSt->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(GridSt, &QWidget::customContextMenuRequested, this,
                     [this](const QPoint& at) { PopupMenu1->Menu()->popup(GridSt->viewport()->mapToGlobal(at)); });

    ToolBar1 = new QToolBar(this);
    ToolBar1->setMovable(false);
    ToolBar1->setIconSize(QSize(16, 16));
    Tsep1 = Make<TToolSeparator>(ToolBar1, 3);
    Tsep1->SetName("Tsep1");
    TOpros = Make<TToolButton>(ToolBar1, mOpros, ImageTool);
    TOpros->SetName("TOpros");
    TServer = Make<TToolButton>(ToolBar1, mServer, ImageTool);
    TServer->SetName("TServer");
    TAccounts = Make<TToolButton>(ToolBar1, mAccounts, ImageTool);
    TAccounts->SetName("TAccounts");
    Tsep2 = Make<TToolSeparator>(ToolBar1, 8);
    Tsep2->SetName("Tsep2");
    ToolButton4 = Make<TToolButton>(ToolBar1, mAbout, ImageTool);
    ToolButton4->SetName("ToolButton4");
    ToolButton5 = Make<TToolButton>(ToolBar1, mExit, ImageTool);
    ToolButton5->SetName("ToolButton5");

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(ToolBar1);
    layout->addWidget(GridSt, 1);

    TrayIcon1 = Make<TTrayIcon>();
    TrayIcon1->SetName("TrayIcon1");
    TrayIcon1->SetHint("No mail");
    TrayIcon1->SetPopupMenu(PopupMenu1);
    TrayIcon1->SetIcons(ImageNoAnimate);
    TrayIcon1->SetAnimateInterval(100);
    TrayIcon1->SetAnimate(false);
    TrayIcon1->SetIconIndex(0);
    TrayIcon1->OnMouseDown = [this](TComponent* s, TMouseButton b) { TrayIcon1MouseDown(s, b); };
}

void TFMail::PlaceWindow()
{
    // The size the grid needs at the font in use: the columns, the tool bar,
    // the header row and ten rows.
    int width = 2 * GridSt->frameWidth();
    for (int c = 0; c < kGridColumns; ++c)
        width += GridSt->columnWidth(c);
    const int height = ToolBar1->sizeHint().height() + 2 * GridSt->frameWidth() + GridSt->horizontalHeader()->height() +
                       kAccountCount * GridSt->rowHeight(0);
    QRect window(0, 0, width, height);
    const auto saved = place::Load(environment_.stateFolder);
    if (saved)
        window = saved->geometry;
    QScreen* screen = saved ? QGuiApplication::screenAt(window.center()) : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen)
        window = place::Fit(window, kFrameAllowance, screen->availableGeometry());
    if (saved) {
        setGeometry(window);
        placed_ = true;
        if (saved->maximised)
            setWindowState(windowState() | Qt::WindowMaximized);
    } else {
        resize(window.size());
    }
}

void TFMail::SaveWindowPlace()
{
    if (!isVisible() && !placed_)
        return; // never shown: nothing the user chose
    place::Save(environment_.stateFolder, {normalGeometry().isValid() ? normalGeometry() : geometry(), isMaximized()});
}

void TFMail::SaveOptions()
{
    const options::Options chosen{mCloseToTray->Action()->isChecked(), mTrayAlways->Action()->isChecked()};
    if (!options::Save(environment_.optionsFolder, chosen) && !environment_.optionsFolder.empty())
        ShowNotice("Cannot save the choice in " + environment_.optionsFolder + "/window.ini");
}

void TFMail::FitColumns()
{
    // Each column as wide as its widest cell or header and a little more, so
    // that no text touches the cell's edge; Host takes what is left.
    const int pad = fontMetrics().averageCharWidth() * 2;
    int width = 2 * GridSt->frameWidth();
    for (int c = 0; c < kGridColumns; ++c) {
        const int fitted = GridSt->FittingWidth(c) + pad;
        if (c != kColHost)
            GridSt->SetColumnWidth(c, fitted);
        width += c == kColHost ? std::max(fitted, kFormWidths[kColHost]) : fitted;
    }
    if (placed_ || isMaximized())
        return;
    // A window the user has not sized grows to show the columns whole.
    QRect window(geometry().topLeft(), QSize(std::max(this->width(), width), this->height()));
    if (QScreen* screen = this->screen())
        window = place::Fit(window, kFrameAllowance, screen->availableGeometry());
    resize(window.size());
}

bool TFMail::TrayAvailable() const
{
    return environment_.trayAvailable ? environment_.trayAvailable() : TTrayIcon::Available();
}

void TFMail::ShowError(const std::string& text)
{
    if (environment_.errorBox)
        environment_.errorBox(text, "Error");
    else
        platform::ShowMessageBox(this, text, "Error", platform::MessageIcon::Error);
}

void TFMail::ShowNotice(const std::string& text)
{
    if (environment_.notice)
        environment_.notice(text);
    else
        platform::ShowMessageBoxModeless(this, text, "Nostrel", platform::MessageIcon::Error);
}

void TFMail::FormCreate(TComponent*)
{
    Application().OnShowHint = [this](std::string& hint, bool& canShow, THintInfo& info) {
        AppShowHint(hint, canShow, info);
    };
}

void TFMail::AppShowHint(std::string&, bool&, THintInfo& info)
{
    for (auto* component : Components()) {
        if (auto* button = dynamic_cast<TToolButton*>(component); button && button->ShowHint())
            info.HintColor = 0xFFFF00; // aqua
    }
}

void TFMail::FormShow(TComponent*)
{
    if (mTrayAlways->Action()->isChecked() && TrayAvailable())
        TrayIcon1->SetVisible(true);
    // Without a window manager, under focus-stealing prevention, or shown
    // minimised, the window may never be activated: the start-up sequence
    // then runs on the next turn of the event loop after the first show.
    if (startupDone_ || startupPosted_)
        return;
    startupPosted_ = true;
    QTimer::singleShot(0, this, [this] { Guarded([this] { FormActivate(this); }); });
}

void TFMail::StartInTray()
{
    if (!TrayAvailable()) {
        show();
        return;
    }
    ShowInTray();
    if (startupDone_ || startupPosted_)
        return;
    startupPosted_ = true;
    QTimer::singleShot(0, this, [this] { Guarded([this] { FormActivate(this); }); });
}

void TFMail::FormActivate(TComponent*)
{
    // Once per run, at the first show or activation, whichever comes first.
    if (startupDone_)
        return;
    startupDone_ = true;
    const LoadResult load = LoadConfiguration();
    if (load.outcome != LoadResult::Outcome::NoSecretWord)
        WatchConfiguration();
    switch (load.outcome) {
    case LoadResult::Outcome::NoSecretWord:
        quitting_ = true;
        Close();
        return;
    case LoadResult::Outcome::NoFile:
        // A first run: the accounts are added here, not in a text editor.
        OpenAccounts();
        return;
    case LoadResult::Outcome::Stopped:
        // The rows read so far stay on screen; the user is told why nothing
        // will be checked, where a silent stop looked like a working window.
        ShowError(load.reason + "\n\nNo account is checked until the file is mended.");
        return;
    case LoadResult::Outcome::Loaded:
        break;
    }
    if (!accounts::NeedsKeyring(Accounts)) {
        StartPolling();
        ShowNotes(load.notes);
        return;
    }
    // The keyring may show the desktop's unlock prompt: the window stays
    // responsive meanwhile, and polling starts once every entry answered.
    accounts::ReadKeyringPasswordsAsync(Accounts, this, [this, notes = load.notes](accounts::Configuration config) {
        Guarded([&] {
            Accounts = std::move(config);
            ShowAccounts();
            StartPolling();
            ShowNotes(notes);
        });
    });
}

void TFMail::StartPolling(bool everyAccount)
{
    ApplyAccounts();
    if (everyAccount)
        Poller->PollNow();
    else
        TimTimer(this);
    if (!closing_)
        Tim->SetEnabled(true);
}

void TFMail::ShowNotes(const std::string& notes)
{
    // Lines that had no effect: most often a mistyped key. Said after the
    // first poll, which they do not stop.
    if (!notes.empty() && !closing_)
        ShowError(notes + "\n\nThese lines have no effect.");
}

bool TFMail::ReloadConfiguration(bool everyAccount)
{
    const auto file = accounts::Find(environment_.folders);
    if (!file || (file->enciphered && Kod.SecretWord.empty()))
        return false; // nothing to read, or no word to read it with
    accounts::Configuration fresh = accounts::Load(*file, Kod.SecretWord);
    if (fresh.error) {
        ShowError(file->path + ", " + accounts::ErrorText(*fresh.error) +
                  "\n\nThe accounts read before are still checked until the file is mended.");
        return false;
    }
    if (fresh.lines == Accounts.lines && !Accounts.Stopped() && startupDone_ && Tim->Enabled())
        return false;
    for (int r = 0; r < kGridRows; ++r)
        for (int c = kColHost; c < kGridColumns; ++c) {
            GridSt->SetCell(c, r, "");
            GridSt->SetCellHint(c, r, "");
        }
    MemoSt->Clear();
    for (const auto& line : fresh.lines)
        MemoSt->Lines.Add(line);
    Accounts = std::move(fresh);
    ShowAccounts();
    if (!accounts::NeedsKeyring(Accounts)) {
        StartPolling(everyAccount);
        return true;
    }
    accounts::ReadKeyringPasswordsAsync(Accounts, this, [this, everyAccount](accounts::Configuration config) {
        Guarded([&] {
            Accounts = std::move(config);
            ShowAccounts();
            StartPolling(everyAccount);
        });
    });
    return true;
}

void TFMail::OpenAccounts()
{
    if (accountsDialog_) {
        accountsDialog_->show();
        accountsDialog_->raise();
        accountsDialog_->activateWindow();
        return;
    }
    // The file in use, or a new Config.ini in the user's own folder (the
    // last one looked in).
    const auto found = accounts::Find(environment_.folders);
    const accounts::ConfigFile file =
        found ? *found : accounts::ConfigFile{environment_.folders.back() + "/Config.ini", false};
    accounts::ConfigDocument document;
    try {
        document = accounts::OpenForEdit(file, Kod.SecretWord);
    } catch (const accounts::EEdit& e) {
        ShowError(e.what());
        return;
    }
    accountsDialog_ = new window::TAccountsDialog(this, std::move(document), [this] {
        WatchConfiguration();
        ReloadConfiguration(true);
    });
    accountsDialog_->setAttribute(Qt::WA_DeleteOnClose);
    if (environment_.errorBox)
        accountsDialog_->ErrorBox = [this](const std::string& text) { environment_.errorBox(text, "Accounts"); };
    accountsDialog_->show();
}

void TFMail::WatchConfiguration()
{
    const bool first = !watcher_;
    if (first)
        watcher_ = new QFileSystemWatcher(this); // a child of the window
    // The folders, not only the file: a file saved by renaming a new one
    // over it (as every careful editor does) is a new file to a watch on
    // the old one, and a folder without a configuration may get one.
    const QStringList watched = watcher_->directories() + watcher_->files();
    const auto watch = [&](const std::string& path) {
        const QString name = QString::fromStdString(path);
        if (QFileInfo::exists(name) && !watched.contains(name))
            watcher_->addPath(name);
    };
    for (const auto& folder : environment_.folders)
        watch(folder);
    if (const auto file = accounts::Find(environment_.folders))
        watch(file->path);
    if (!first)
        return;
    const auto changed = [this] {
        // Several notices of one save are read once, after they settle.
        if (reloadPosted_)
            return;
        reloadPosted_ = true;
        QTimer::singleShot(200, this, [this] {
            reloadPosted_ = false;
            Guarded([this] {
                WatchConfiguration();
                ReloadConfiguration(false);
            });
        });
    };
    QObject::connect(watcher_, &QFileSystemWatcher::fileChanged, this, changed);
    QObject::connect(watcher_, &QFileSystemWatcher::directoryChanged, this, changed);
}

TFMail::LoadResult TFMail::LoadConfiguration()
{
    const char* headers[kGridColumns] = {" N", " Host", " Port", " Login", " Password", " Count mail", " Status"};
    for (int c = 0; c < kGridColumns; ++c)
        GridSt->SetCell(c, 0, headers[c]);
    for (int r = 1; r < kGridRows; ++r)
        GridSt->SetCell(0, r, std::to_string(r));
    MemoSt->Clear();
    Kod.MailSeen = 0;
    Kod.BaseCaption = "Nostrel";
    Accounts = {};

    const auto file = accounts::Find(environment_.folders);
    if (!file) {
        FitColumns();
        return {LoadResult::Outcome::NoFile, {}};
    }
    configPath_ = file->path;
    // A secret word that does not fit is asked for again, three times in all.
    for (int tries = 1;; ++tries) {
        if (file->enciphered) {
            const char* prompt =
                tries == 1 ? "Enter Secret Word" : "The secret word does not fit this Config.cod. Enter Secret Word";
            Kod.SecretWord = environment_.askSecretWord ? environment_.askSecretWord()
                                                        : platform::InputMasked(this, "Confidential1", prompt);
            if (Kod.SecretWord.empty())
                return {LoadResult::Outcome::NoSecretWord, {}};
        }
        Accounts = accounts::Load(*file, Kod.SecretWord);
        if (!Accounts.wrongSecretWord || tries == kSecretWordTries)
            break;
    }
    for (const auto& line : Accounts.lines)
        MemoSt->Lines.Add(line);
    ShowAccounts();
    FitColumns();
    if (Accounts.error)
        return {LoadResult::Outcome::Stopped, file->path + ", " + accounts::ErrorText(*Accounts.error)};
    std::string notes;
    for (const auto& note : Accounts.notes)
        notes += (notes.empty() ? "" : "\n") + file->path + ", " + accounts::ErrorText(note);
    return {LoadResult::Outcome::Loaded, {}, notes};
}

void TFMail::ShowAccounts()
{
    for (int n = 0; n <= kAccountCount; ++n) {
        const accounts::Account& account = Accounts.accounts[static_cast<std::size_t>(n)];
        // Host and login may be cut in a narrow column: the tooltip has them.
        if (account.wroteHost) {
            GridSt->SetCell(kColHost, n, account.host);
            GridSt->SetCellHint(kColHost, n, account.host);
        }
        if (account.wrotePort)
            GridSt->SetCell(kColPort, n, account.portText);
        if (account.wroteLogin) {
            GridSt->SetCell(kColLogin, n, account.login);
            GridSt->SetCellHint(kColLogin, n, account.login);
        }
        if (account.keyring)
            GridSt->SetCell(kColPassword, n, "(keyring)");
        else if (account.wrotePassword)
            GridSt->SetCell(kColPassword, n, account.password.empty() ? "" : "*******");
    }
    if (Accounts.timer) {
        Tim->SetInterval(Accounts.timer->intervalMs);
        SetCaption(Accounts.timer->caption);
        Kod.BaseCaption = Caption();
    }
    if (Accounts.Stopped())
        return; // no row is judged: the load did not get that far
    for (int n = 1; n <= kAccountCount; ++n) {
        const accounts::Account& account = Accounts.accounts[static_cast<std::size_t>(n)];
        if (!account.enabled) {
            GridSt->SetCell(kColStatus, n, "Disable");
            GridSt->SetCellHint(kColStatus, n, account.problem);
        }
    }
}

void TFMail::ApplyAccounts()
{
    Poller->DefaultPeriodMs = Accounts.timer ? Accounts.timer->intervalMs : 30000;
    Poller->ApplyAccounts(Accounts);
    if (Poller->OwnPeriods()) {
        // The timer ticks often enough for every account's period; the
        // caption shows the shortest.
        Tim->SetInterval(Poller->TickMs());
        SetCaption("Nostrel (" + std::to_string(Poller->ShortestPeriodMs() / 1000) + " sek)");
        Kod.BaseCaption = Caption();
    } else {
        Tim->SetInterval(Poller->DefaultPeriodMs);
    }
    // Unique ids are read for whoever shows or runs something on new mail;
    // a Notify line of 0 turns the notifications off, not the command.
    Poller->WatchNewMail = (Notifier != nullptr && Accounts.notify) || !Accounts.onNewMail.empty();
}

void TFMail::TimTimer(TComponent* sender)
{
    // A request during a poll (a tick, "Check now", an acknowledgement) is
    // remembered by the poller and runs once the running poll ends.
    if (sender == Tim)
        Poller->PollDue();
    else
        Poller->Poll();
}

void TFMail::PollStarted()
{
    SetCaption(Kod.BaseCaption + "  (Checking a mail)");
}

void TFMail::ShowRow(const TRowResult& result)
{
    const auto slot = static_cast<std::size_t>(result.row);
    if (result.ok) {
        GridSt->SetCell(kColCount, result.row, "       " + std::to_string(result.count));
        GridSt->SetCell(kColStatus, result.row, TimeOfDay());
        // How the server was reached: "TLS 1.3, certificate verified", ...,
        // and for an OAuth2 login how it went: ", oauthbearer".
        GridSt->SetCellHint(kColStatus, result.row,
                            result.auth == "password" ? result.securityText : result.securityText + ", " + result.auth);
    } else if (result.paused) {
        // A refused password is not tried again every period.
        GridSt->SetCell(kColStatus, result.row, "Paused");
        GridSt->SetCellHint(kColStatus, result.row, Poller->PauseText(result.row) + "\n" + result.failure);
    } else {
        // A check that failed must not read as a good one: the old count
        // stays, the status says why in a few words and its tooltip in full.
        GridSt->SetCell(kColStatus, result.row, "Failed: " + ShortReason(result));
        GridSt->SetCellHint(kColStatus, result.row, result.failure);
    }
    // One notification when an account starts failing (a refused password
    // that pauses it included), not one a poll; a refused sign-in has its
    // own below.
    if (!result.ok && !failing_[slot] && Notifier && Accounts.notify && !result.signInAgain)
        Notifier->ShowFailure(Poller->AccountLabel(result.row), ShortReason(result));
    bool& notified = SignInNotified[static_cast<std::size_t>(result.row)];
    if (!result.signInAgain) {
        notified = false;
    } else if (!notified) {
        notified = true;
        if (Notifier)
            Notifier->ShowSignInAgain(Accounts.accounts[static_cast<std::size_t>(result.row)].host, result.failure);
    }
    failing_[slot] = !result.ok;
}

void TFMail::PollDone()
{
    SetCaption(Kod.BaseCaption);
    ShowMailState();
}

void TFMail::CheckAgain(TComponent*)
{
    // Only once the accounts are loaded: before, a poll would check nothing
    // and start nothing.
    if (startupDone_ && !closing_)
        Poller->Refresh();
}

std::vector<std::pair<int, std::string>> TFMail::FailingAccounts() const
{
    std::vector<std::pair<int, std::string>> failing;
    for (int n = 1; n <= kAccountCount; ++n)
        if (failing_[static_cast<std::size_t>(n)] && Accounts.accounts[static_cast<std::size_t>(n)].enabled)
            failing.emplace_back(n, ShortReason(Poller->Result(n)));
    return failing;
}

void TFMail::ShowMailState()
{
    // No pumping of the event loop here: a poll tick waiting in the queue
    // would run a whole poll in the middle and leave the tray animating
    // under a "No mail" tooltip. The state is set in one go.
    const std::int64_t total = Poller->MailTotal();
    const std::int64_t unacknowledged = Poller->Unacknowledged();
    const std::string text = "Mail on server (" + std::to_string(total) + ")";
    mServer->SetCaption("&" + text);
    mServer->SetHint(text);
    TServer->SetHint(text);
    std::vector<tray::Failing> failing;
    for (const auto& [row, reason] : FailingAccounts())
        failing.push_back({Poller->AccountLabel(row), reason});
    TrayIcon1->SetHint(tray::Hint(total, unacknowledged, failing));
    const bool failed = !failing.empty();
    TrayIcon1->SetDecoration(
        [unacknowledged, failed](const QPixmap& picture) { return tray::Decorate(picture, unacknowledged, failed); });
    if (unacknowledged > 0) {
        TrayIcon1->SetIcons(ImageAnimate);
        TrayIcon1->SetAnimate(true);
        return;
    }
    TrayIcon1->SetIcons(ImageNoAnimate);
    TrayIcon1->SetAnimate(false);
    TrayIcon1->SetIconIndex(0);
}

void TFMail::mServerClick(TComponent* sender)
{
    // During a poll the total being counted is not yet a total: what is
    // acknowledged is the last completed one, and each row's last count.
    Kod.MailSeen = Poller->Polling() ? Poller->LastCompletedTotal() : Poller->MailTotal();
    Poller->Acknowledge();
    TimTimer(sender);
}

void TFMail::mOprosClick(TComponent*)
{
    // A mended file is used at once; every account is tried, paused ones too.
    if (!ReloadConfiguration(true))
        Poller->PollNow();
}

void TFMail::mMailProgramClick(TComponent*)
{
    const std::string failure = launch::OpenMailProgram(Accounts.mailProgram);
    if (!failure.empty())
        ShowNotice(failure);
}

void TFMail::RunNewMailCommand(const TNewMail& mail)
{
    if (Accounts.onNewMail.empty())
        return;
    const auto argv = launch::SplitCommand(Accounts.onNewMail);
    const std::string failure =
        argv ? launch::Start(*argv, launch::NewMailEnvironment(QProcessEnvironment::systemEnvironment(), mail,
                                                               Poller->MailTotal()))
             : "the OnNewMail line is not a command: " + Accounts.onNewMail;
    // Reported once, until it starts again; the checker goes on either way.
    if (!failure.empty() && !newMailFailed_)
        ShowNotice(failure);
    newMailFailed_ = !failure.empty();
}

void TFMail::WndProc(TMessage& message)
{
    // Without a notification area, hiding would leave no way back: the
    // window then minimises as any other.
    if (message.WParam == SC_MINIMIZE && TrayAvailable())
        ShowInTray();
    TForm::WndProc(message);
}

void TFMail::ShowInTray()
{
    SaveWindowPlace();
    Hide();
    TrayIcon1->SetVisible(true);
}

void TFMail::ShowWindow()
{
    Show();
    TrayIcon1->SetVisible(mTrayAlways->Action()->isChecked() && TrayAvailable());
}

void TFMail::ComeForward()
{
    ShowWindow();
    BringToFront();
    activateWindow();
}

void TFMail::TrayIcon1MouseDown(TComponent*, TMouseButton button)
{
    if (button != TMouseButton::Left)
        return;
    ShowWindow();
    BringToFront();
}

void TFMail::mShowClick(TComponent*)
{
    ShowWindow();
}

void TFMail::mAboutClick(TComponent*)
{
    // Not modal: a modal box inside a poll's wait would hold the poll, and
    // every later one, for as long as it stays open.
    if (aboutBox_) {
        aboutBox_->raise();
        aboutBox_->activateWindow();
        return;
    }
    std::string files = "Accounts: " + (configPath_.empty() ? std::string("no Config.ini or Config.cod found in ") +
                                                                  accounts::UserConfigFolder()
                                                            : configPath_);
    if (!environment_.stateFolder.empty())
        files += "\nWindow place: " + environment_.stateFolder + "/window.ini";
    if (!environment_.optionsFolder.empty())
        files += "\nChoices: " + environment_.optionsFolder + "/window.ini";
    aboutBox_ = platform::ShowMessageBoxModeless(
        this,
        "Nostrel " NOSTREL_VERSION
        "\n\n"
        "A mail checker: watches up to ten POP3 mailboxes and tells you how many letters wait on the "
        "servers and which are new, without downloading them.\n\n" +
            files,
        "About", platform::MessageIcon::Information);
}

void TFMail::mExitClick(TComponent*)
{
    quitting_ = true;
    Close();
}

void TFMail::closeEvent(QCloseEvent* event)
{
    if (!quitting_ && !closing_ && mCloseToTray->Action()->isChecked() && TrayAvailable()) {
        event->ignore();
        ShowInTray();
        return;
    }
    SaveWindowPlace();
    // A poll may be waiting inside a client: cancel every wait, so that the
    // poll unwinds at once and the program ends when it is back in its loop.
    closing_ = true;
    Tim->SetEnabled(false);
    Poller->Stop();
    TrayIcon1->SetVisible(false);
    event->accept();
    Application().Terminate();
}
