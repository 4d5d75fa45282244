/*
 * Builds the main window in code, loads the configuration into it on first activation and moves it
 * between screen and notification area. Loading passes through MemoSt: the file's lines are read
 * into it, deciphered in place when they come from Config.cod, then parsed into the grid and the
 * Kod table, where row n and slot n belong to the same account. EnableAccounts runs last because
 * it judges an account by its filled grid cells. The constructor creates the components before it
 * attaches the handlers that use them.
 */
#include "app/FMail.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QIcon>
#include <QToolBar>
#include <QWidget>

#include "platform/Application.h"
#include "platform/Convert.h"
#include "platform/Timer.h"
#include "platform/widgets/Controls.h"
#include "platform/widgets/TrayIcon.h"

namespace {

constexpr int kGridColumns = 7;
// Row 0 holds the headings, so account n sits in grid row n without any shift.
constexpr int kGridRows = kAccountCount + 1;
constexpr int kColHost = 1, kColPort = 2, kColLogin = 3, kColPassword = 4, kColStatus = 6;

// Picture("idle") loads ":/icons/idle.png". A name that is not in the resources gives a null
// pixmap, not an error.
QPixmap Picture(const QString& name)
{
    return QPixmap(QStringLiteral(":/icons/%1.png").arg(name));
}

} // namespace

TFMail::TFMail(TFMailEnvironment environment) : environment_(std::move(environment))
{
    // Has to run before BuildComponents, which already loads pictures from these resources.
    Q_INIT_RESOURCE(icons); // the pictures live in a static library
    SetName("FMail");
    BuildComponents();
    BeginLoading();
    Loaded();
    OnCreate = [this](TComponent* s) { FormCreate(s); };
    OnActivate = [this](TComponent* s) { FormActivate(s); };
    Created();
}

TFMail::~TFMail()
{
    MarkDestroying();
}

void TFMail::BuildComponents()
{
    // The window: fixed single border, no maximise button, 513 x 265 client.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    SetCaption("Nostrel");
    move(187, 106);
    setFixedSize(513, 265);
    QFont font = this->font();
    font.setPointSize(8);
    setFont(font);
    setWindowIcon(QIcon(Picture("app")));

    ImageAnimate = Make<TImageList>();
    ImageAnimate->SetName("ImageAnimate");
    // The number is padded to two digits, so the frames run from anim00 to anim38 and are added in
    // playing order.
    for (int i = 0; i < 39; ++i)
        ImageAnimate->Add(Picture(QStringLiteral("anim%1").arg(i, 2, 10, QLatin1Char('0'))));
    ImageNoAnimate = Make<TImageList>();
    ImageNoAnimate->SetName("ImageNoAnimate");
    ImageNoAnimate->Add(Picture("idle"));
    ImageTool = Make<TImageList>();
    ImageTool->SetName("ImageTool");
    // The order fixes the image indexes that the menu items below pass: exit 0, show 1, about 2,
    // check 3, server 4. A new picture belongs at the end, or those numbers must change too.
    for (const char* name : {"exit", "show", "about", "check", "server"})
        ImageTool->Add(Picture(name));

    GridSt = Make<TStringGrid>(this, kGridColumns, kGridRows);
    GridSt->SetName("GridSt");
    // The toolbar's 29 pixels and the grid's 236 make up the client height of 265; change them
    // together.
    GridSt->setGeometry(0, 29, 513, 236);
    QPalette gridPalette = GridSt->palette();
    // Cells are painted in the Base colour; giving it the window's colour makes the grid blend
    // into the form.
    gridPalette.setColor(QPalette::Base, gridPalette.color(QPalette::Window));
    GridSt->setPalette(gridPalette);
    // The widths add up to 502 of the window's 513 pixels.
    const int widths[kGridColumns] = {21, 163, 37, 64, 58, 58, 101};
    for (int c = 0; c < kGridColumns; ++c)
        GridSt->setColumnWidth(c, widths[c]);
    for (int r = 0; r < kGridRows; ++r)
        GridSt->setRowHeight(r, 20);

    // Serves as the line buffer of the configuration load.
    MemoSt = Make<TMemo>();
    MemoSt->SetName("MemoSt");

    Tim = Make<TTimer>();
    Tim->SetName("Tim");
    // Both timers start disabled. The 30 seconds set here stand until a Timer line in the
    // configuration replaces them.
    Tim->SetEnabled(false);
    Tim->SetInterval(30000);
    TimOt = Make<TTimer>();
    TimOt->SetName("TimOt");
    TimOt->SetEnabled(false);
    TimOt->SetInterval(10000);

    PopupMenu1 = Make<TPopupMenu>(this);
    PopupMenu1->SetName("PopupMenu1");
    PopupMenu1->SetImages(ImageTool);
    mShow = PopupMenu1->AddItem("mShow", "Show", "Show", 1, [this](TComponent* s) { mShowClick(s); });
    mOpros = PopupMenu1->AddItem("mOpros", "Check now", "Check now", 3, nullptr);
    mServer = PopupMenu1->AddItem("mServer", "Mail on server (0)", "Mail on server", 4, nullptr);
    mAbout = PopupMenu1->AddItem("mAbout", "About", "About", 2, [this](TComponent* s) { mAboutClick(s); });
    mSeparator1 = PopupMenu1->AddSeparator("mSeparator1");
    mExit = PopupMenu1->AddItem("mExit", "Exit", "Exit", 0, [this](TComponent* s) { mExitClick(s); });

    ToolBar1 = new QToolBar(this);
    ToolBar1->setGeometry(0, 0, 513, 29);
    ToolBar1->setMovable(false);
    ToolBar1->setIconSize(QSize(16, 16));
    // Adds an empty widget of fixed width at the toolbar's current end, so a gap lands where the
    // call stands among the buttons.
    auto separator = [this](int width) {
        auto* gap = new QWidget(ToolBar1);
        gap->setFixedWidth(width);
        ToolBar1->addWidget(gap);
    };
    separator(3); // Tsep1
    // The buttons are made from menu items and the tool images, so the popup menu has to be built
    // before the toolbar.
    TOpros = Make<TToolButton>(ToolBar1, mOpros, ImageTool);
    TOpros->SetName("TOpros");
    TServer = Make<TToolButton>(ToolBar1, mServer, ImageTool);
    TServer->SetName("TServer");
    separator(8); // Tsep2
    ToolButton4 = Make<TToolButton>(ToolBar1, mAbout, ImageTool);
    ToolButton4->SetName("ToolButton4");
    ToolButton5 = Make<TToolButton>(ToolBar1, mExit, ImageTool);
    ToolButton5->SetName("ToolButton5");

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

// An answer supplied by the environment wins; the platform is asked only when none was given.
bool TFMail::TrayAvailable() const
{
    return environment_.trayAvailable ? environment_.trayAvailable() : TTrayIcon::Available();
}

void TFMail::FormCreate(TComponent*)
{
    Application().OnShowHint = [this](std::string& hint, bool& canShow, THintInfo& info) {
        AppShowHint(hint, canShow, info);
    };
}

// The colour changes as soon as one tool button has its hints on, whichever control the current
// hint belongs to. The value is ordered blue, green, red.
void TFMail::AppShowHint(std::string&, bool&, THintInfo& info)
{
    for (auto* component : Components()) {
        if (auto* button = dynamic_cast<TToolButton*>(component); button && button->ShowHint())
            info.HintColor = 0xFFFF00; // aqua
    }
}

// A window is activated many times in its life, but headings and configuration are to be set up
// once.
void TFMail::FormActivate(TComponent*)
{
    if (startupDone_)
        return;
    // Set before the load, not after it: the secret word prompt and ProcessMessages below can
    // activate the window again, and that call must return at once.
    startupDone_ = true;

    const char* headers[kGridColumns] = {" N", " Host", " Port", " Login", " Password", " Count mail", " Status"};
    for (int c = 0; c < kGridColumns; ++c)
        GridSt->SetCell(c, 0, headers[c]);
    for (int r = 1; r < kGridRows; ++r)
        GridSt->SetCell(0, r, std::to_string(r));
    MemoSt->Clear();
    Kod.MailTotal = 0;
    Kod.MailSeen = 0;

    const std::string cod = environment_.folder + "/Config.cod";
    const std::string ini = environment_.folder + "/Config.ini";
    // Config.cod takes precedence: when both files exist, Config.ini is not read.
    if (QFileInfo(QString::fromStdString(cod)).isFile()) {
        Kod.SecretWord = environment_.askSecretWord
                             ? environment_.askSecretWord()
                             : platform::InputMasked(this, "Confidential1", "Enter Secret Word");
        // Deciphering needs a word of at least one character, so an empty one closes the window
        // before the file is touched.
        if (Kod.SecretWord.empty()) {
            Close();
            return;
        }
        try {
            MemoSt->LoadFromFile(cod);
            // Turns the memo into plain text, so that the same parser serves both kinds of file.
            // An exception here or in the parser also skips EnableAccounts, and this load then
            // enables no account.
            DecipherConfigLines();
            Application().ProcessMessages();
            ParseConfigLines();
            EnableAccounts();
        } catch (...) {
            // A bad file stops the load silently; the rows so far stay.
        }
    } else if (QFileInfo(QString::fromStdString(ini)).isFile()) {
        try {
            MemoSt->LoadFromFile(ini);
            ParseConfigLines();
            EnableAccounts();
        } catch (...) {
        }
    } else if (environment_.errorBox) {
        environment_.errorBox("Not file Config.ini", "Error");
    } else {
        platform::ShowMessageBox(this, "Not file Config.ini", "Error", platform::MessageIcon::Error);
    }
}

// Takes the lines in file order, so a later line for the same account and key replaces the earlier
// one. For example "Port03=110" splits into key Port, number text 03 and value 110, and puts 110
// into grid row 3 and AccPort[3]. Unknown keys fall through without effect.
void TFMail::ParseConfigLines()
{
    for (const auto& text : MemoSt->Lines.Lines()) {
        const kod::ConfigLine line = kod::SplitConfigLine(text);
        if (line.skipped)
            continue;
        // Converted before the key is looked at, thus for a Timer line too, although that line
        // makes no further use of the number.
        const std::int32_t n = platform::StrToInt(line.numberText);
        if (line.key == "Timer") {
            const kod::TimerSetting timer = kod::TimerFromValue(line.value);
            Tim->SetInterval(timer.intervalMs);
            SetCaption(timer.caption);
            // Kept apart from the live caption, so the configured text remains available if the
            // caption changes.
            Kod.BaseCaption = Caption();
            continue;
        }
        // Account numbers outside the table address no row: such a line
        // is passed over, and the load goes on.
        if (n < 0 || n > kAccountCount)
            continue;
        // The arrays hold kAccountCount + 1 entries, so account 10 is the last valid index and no
        // 1 is subtracted.
        const auto slot = static_cast<std::size_t>(n);
        if (line.key == "Host") {
            GridSt->SetCell(kColHost, n, line.value);
            Kod.AccHost[slot] = line.value;
        } else if (line.key == "Port") {
            // An empty port is not converted. Unless another line fills it, the cell stays empty
            // and EnableAccounts sees the account as incomplete.
            if (line.value.empty())
                continue;
            GridSt->SetCell(kColPort, n, line.value);
            Kod.AccPort[slot] = platform::StrToInt(line.value);
        } else if (line.key == "Login") {
            GridSt->SetCell(kColLogin, n, line.value);
            Kod.AccLogin[slot] = line.value;
        } else if (line.key == "Password") {
            // The mask has seven characters whatever the password's length, so the grid does not
            // reveal it. An empty password stays empty, because EnableAccounts tests this cell.
            GridSt->SetCell(kColPassword, n, line.value.empty() ? "" : "*******");
            Kod.AccPassword[slot] = line.value;
        }
    }
}

// Needs all four of host, port, login and password in the grid. A row with only the password
// missing is marked "Disable" and its AccEnabled entry becomes false.
void TFMail::EnableAccounts()
{
    for (int n = 1; n <= kAccountCount; ++n) {
        const bool complete = !GridSt->Cell(kColHost, n).empty() && !GridSt->Cell(kColPort, n).empty() &&
                              !GridSt->Cell(kColLogin, n).empty() && !GridSt->Cell(kColPassword, n).empty();
        Kod.AccEnabled[static_cast<std::size_t>(n)] = complete;
        if (!complete)
            GridSt->SetCell(kColStatus, n, "Disable");
    }
}

// Works in place and must run once per load: a second pass would take the plain text for
// hexadecimal digits.
void TFMail::DecipherConfigLines()
{
    kod::DecipherConfigLines(MemoSt->Lines, Kod.SecretWord);
}

// The message is passed on to TForm in both cases; hiding is done in addition to the normal
// handling.
void TFMail::WndProc(TMessage& message)
{
    // Without a notification area, hiding would leave no way back: the
    // window then minimises as any other.
    if (message.WParam == SC_MINIMIZE && TrayAvailable()) {
        Hide();
        TrayIcon1->SetVisible(true);
    }
    TForm::WndProc(message);
}

// Only the left button restores the window; the others are left to the icon's popup menu.
void TFMail::TrayIcon1MouseDown(TComponent*, TMouseButton button)
{
    if (button != TMouseButton::Left)
        return;
    Show();
    TrayIcon1->SetVisible(false);
    BringToFront();
}

void TFMail::mShowClick(TComponent*)
{
    TrayIcon1->SetVisible(false);
    Show();
}

void TFMail::mAboutClick(TComponent*)
{
    platform::ShowMessageBox(this,
                             "Nostrel " NOSTREL_VERSION "\n\n"
                             "Watches up to ten POP3 mailboxes and tells you how many letters wait on the servers, "
                             "without downloading them.",
                             "About", platform::MessageIcon::Information);
}

void TFMail::mExitClick(TComponent*)
{
    Close();
}

// Removes the tray icon and ends the application, so closing the window means leaving the program,
// not hiding it.
void TFMail::closeEvent(QCloseEvent* event)
{
    TrayIcon1->SetVisible(false);
    event->accept();
    Application().Terminate();
}
