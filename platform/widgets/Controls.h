#pragma once
// The widget pieces of the platform layer: image lists, menu items and popup
// menus, tool bars whose buttons run linked menu items, a string grid whose
// cells are 8-bit texts, a hidden memo that holds a text file's lines, and
// the standard dialogs. All of it lives on the GUI thread.
#include <QPixmap>
#include <QTableWidget>
#include <QToolBar>

#include <string>
#include <string_view>
#include <vector>

#include "platform/Component.h"
#include "platform/StringList.h"

class QAction;
class QMenu;
class QToolButton;
class QWidget;

namespace platform {
// 8-bit texts on screen: UTF-8 where the bytes are valid UTF-8, else Latin-1,
// so that every byte shows as something and nothing is lost.
QString ToDisplay(std::string_view bytes);
std::string FromDisplay(const QString& text);
// A tooltip that shows the text exactly: Qt renders a tooltip that looks
// like HTML as rich text, so text from outside (a server's reply) is
// handed over escaped inside a rich-text frame of our own. Empty for none.
QString PlainToolTip(std::string_view text);
} // namespace platform

class TImageList : public TComponent {
public:
    explicit TImageList(TComponent* owner) : TComponent(owner) {}
    int Add(QPixmap picture);
    int Count() const { return static_cast<int>(pictures_.size()); }
    const QPixmap& Picture(int index) const { return pictures_.at(static_cast<std::size_t>(index)); }

private:
    std::vector<QPixmap> pictures_;
};

class TMenuItem : public TComponent {
public:
    // The action belongs to the menu it is shown in.
    TMenuItem(TComponent* owner, QMenu* menu, bool separator);

    const std::string& Caption() const { return caption_; }
    void SetCaption(std::string caption);
    const std::string& Hint() const { return hint_; }
    void SetHint(std::string hint);
    int ImageIndex() const { return imageIndex_; }
    void SetImage(int index, const TImageList* images);
    void Click();
    QAction* Action() const { return action_; }

    TNotifyEvent OnClick;

private:
    QAction* action_;
    std::string caption_;
    std::string hint_;
    int imageIndex_ = -1;
};

class TPopupMenu : public TComponent {
public:
    TPopupMenu(TComponent* owner, QWidget* parentWidget);
    void SetImages(const TImageList* images) { images_ = images; }
    TMenuItem* AddItem(std::string name, std::string caption, std::string hint, int imageIndex, TNotifyEvent onClick);
    TMenuItem* AddSeparator(std::string name);
    QMenu* Menu() const { return menu_; }
    const std::vector<TMenuItem*>& Items() const { return items_; }

private:
    QMenu* menu_;
    const TImageList* images_ = nullptr;
    std::vector<TMenuItem*> items_;
};

// A tool button linked to a menu item: Loaded() copies the item's caption,
// hint and picture; a press runs the item's click handler. After loading,
// the button's hint is its own.
class TToolButton : public TComponent {
public:
    TToolButton(TComponent* owner, QToolBar* bar, TMenuItem* item, const TImageList* images);
    void Loaded() override;
    const std::string& Hint() const { return hint_; }
    void SetHint(std::string hint);
    bool ShowHint() const { return true; }
    QToolButton* Button() const { return button_; }
    TMenuItem* MenuItem() const { return item_; }

private:
    QToolButton* button_;
    TMenuItem* item_;
    const TImageList* images_;
    std::string hint_;
};

// A gap of a fixed width between tool bar buttons.
class TToolSeparator : public TComponent {
public:
    TToolSeparator(TComponent* owner, QToolBar* bar, int width);
    int Width() const { return width_; }
    QWidget* Gap() const { return gap_; }

private:
    QWidget* gap_;
    int width_;
};

// Grid of 8-bit text cells. Row 0 is the fixed header row: Qt's column
// header, through which the user resizes the columns; rows 1 and up are the
// table's rows.
class TStringGrid : public QTableWidget, public TComponent {
public:
    TStringGrid(TComponent* owner, QWidget* parent, int cols, int rows);
    const std::string& Cell(int col, int row) const;
    void SetCell(int col, int row, std::string text);
    // Widths as asked for, however narrow: Qt's minimum section size yields.
    void SetColumnWidth(int col, int width);
    // The width that shows the widest cell of the column, header included.
    int FittingWidth(int col) const;
    // The height of every row, the header row's included.
    void SetRowHeights(int height);
    // The Qt item that draws a cell (row 0: the header's item).
    QTableWidgetItem* CellItem(int col, int row) const;
    // A tooltip of the cell, shown on hovering it as plain text; empty for none.
    void SetCellHint(int col, int row, const std::string& hint);
    const std::string& CellHint(int col, int row) const;

private:
    std::vector<std::vector<std::string>> cells_; // [row][col]
    std::vector<std::vector<std::string>> hints_; // [row][col]
};

// The hidden multi-line memo: it only holds a file's lines. A line ends at
// CR LF, LF CR, a lone CR or a lone LF, and is kept at most 4096 bytes long.
class TMemo : public TComponent {
public:
    static constexpr std::size_t kMaxLine = 4096;
    explicit TMemo(TComponent* owner) : TComponent(owner) {}
    TStringList Lines;
    void Clear() { Lines.Clear(); }
    void LoadFromFile(const std::string& path);
    void SetText(std::string_view bytes);
    bool Visible() const { return false; }
};

namespace platform {

enum class MessageIcon { Information, Error };
// A modal message box with an OK button.
void ShowMessageBox(QWidget* parent, const std::string& text, const std::string& caption, MessageIcon icon);

// The same box without a modal loop: it shows and returns at once, and
// frees itself when closed. Polls and timers go on while it is open.
QWidget* ShowMessageBoxModeless(QWidget* parent, const std::string& text, const std::string& caption, MessageIcon icon);

// A modal input dialog whose entry shows a mask character for each typed
// character; Cancel answers the empty text.
std::string InputMasked(QWidget* parent, const std::string& caption, const std::string& prompt);

// Routes every widget tooltip through Application().OnShowHint.
void InstallHintHook();

} // namespace platform
