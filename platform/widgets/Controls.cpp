/*
 * Puts Qt widgets behind components that take 8-bit texts, keep the bytes they are given and
 * convert them with ToDisplay on the way to Qt. A menu click and a tool button press both end in
 * TMenuItem::Click, run inside Guarded, which calls the item's OnClick. Pictures are looked up by
 * index when an item is set up or a button is loaded, so the image list has to be filled before
 * that. Tooltip events pass through an application-wide filter that lets OnShowHint change or
 * refuse a hint.
 */
#include "platform/widgets/Controls.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QStringDecoder>
#include <QToolButton>
#include <QToolTip>

#include <algorithm>

#include "platform/Application.h"

namespace platform {

QString ToDisplay(std::string_view bytes)
{
    // Stateless makes a sequence cut off at the end count as an error instead of being held for a
    // next call. The bytes 63 61 66 E9 end in an unfinished sequence, so the whole text is read as
    // Latin-1 and shows "café".
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (!utf8.hasError())
        return text;
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string FromDisplay(const QString& text)
{
    // The result is UTF-8 even if the text was shown from Latin-1 bytes: a lone E9 comes back as
    // C3 A9.
    return text.toStdString();
}

QString PlainToolTip(std::string_view text)
{
    if (text.empty())
        return {};
    // The pre style keeps line breaks and runs of spaces, which HTML would otherwise collapse.
    return QStringLiteral("<p style='white-space:pre'>%1</p>").arg(ToDisplay(text).toHtmlEscaped());
}

} // namespace platform

int TImageList::Add(QPixmap picture)
{
    pictures_.push_back(std::move(picture));
    return Count() - 1;
}

TMenuItem::TMenuItem(TComponent* owner, QMenu* menu, bool separator) : TComponent(owner)
{
    action_ = separator ? menu->addSeparator() : menu->addAction(QString());
    QObject::connect(action_, &QAction::triggered, [this] { Guarded([this] { Click(); }); });
}

void TMenuItem::SetCaption(std::string caption)
{
    caption_ = std::move(caption);
    // A separator's caption is its name in the form ("-"); some menu hosts
    // would draw it as a text.
    if (!action_->isSeparator())
        action_->setText(platform::ToDisplay(caption_));
}

void TMenuItem::SetHint(std::string hint)
{
    hint_ = std::move(hint);
    action_->setStatusTip(platform::ToDisplay(hint_));
    action_->setToolTip(platform::ToDisplay(hint_));
}

void TMenuItem::SetImage(int index, const TImageList* images)
{
    // The index is kept even when no picture fits it, because a linked tool button looks it up in
    // its own list. An index out of range leaves the action's icon as it was.
    imageIndex_ = index;
    if (images && index >= 0 && index < images->Count())
        action_->setIcon(QIcon(images->Picture(index)));
}

void TMenuItem::Click()
{
    // Calling an empty std::function would throw, so an item without a handler ignores the click.
    if (OnClick)
        OnClick(this);
}

TPopupMenu::TPopupMenu(TComponent* owner, QWidget* parentWidget) : TComponent(owner), menu_(new QMenu(parentWidget))
{
    menu_->setToolTipsVisible(false);
}

TMenuItem* TPopupMenu::AddItem(std::string name, std::string caption, std::string hint, int imageIndex,
                               TNotifyEvent onClick)
{
    auto* item = Make<TMenuItem>(menu_, false);
    item->SetName(std::move(name));
    item->SetCaption(std::move(caption));
    item->SetHint(std::move(hint));
    // Uses the list set at this moment: SetImages must come before AddItem, and a later SetImages
    // does not touch items already made.
    item->SetImage(imageIndex, images_);
    item->OnClick = std::move(onClick);
    items_.push_back(item);
    return item;
}

TMenuItem* TPopupMenu::AddSeparator(std::string name)
{
    auto* item = Make<TMenuItem>(menu_, true);
    item->SetName(std::move(name));
    item->SetCaption("-");
    items_.push_back(item);
    return item;
}

TToolButton::TToolButton(TComponent* owner, QToolBar* bar, TMenuItem* item, const TImageList* images)
    : TComponent(owner), button_(new QToolButton(bar)), item_(item), images_(images)
{
    button_->setAutoRaise(true);
    button_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    bar->addWidget(button_);
    // Calls the item directly rather than through its QAction, so OnClick is looked up at each
    // press and may be assigned after the button is made.
    QObject::connect(button_, &QToolButton::clicked, [this] { Guarded([this] { item_->Click(); }); });
}

// Copies the item's values once, so the item must have its caption, hint and image index by now;
// later changes to it do not reach the button.
void TToolButton::Loaded()
{
    TComponent::Loaded();
    // Qt draws this text in place of the picture when the button has no icon, despite the
    // icon-only style.
    button_->setText(platform::ToDisplay(item_->Caption()));
    SetHint(item_->Hint());
    const int index = item_->ImageIndex();
    if (images_ && index >= 0 && index < images_->Count())
        button_->setIcon(QIcon(images_->Picture(index)));
}

void TToolButton::SetHint(std::string hint)
{
    hint_ = std::move(hint);
    button_->setToolTip(platform::ToDisplay(hint_));
}

TToolSeparator::TToolSeparator(TComponent* owner, QToolBar* bar, int width)
    : TComponent(owner), gap_(new QWidget(bar)), width_(width)
{
    gap_->setFixedWidth(width);
    bar->addWidget(gap_);
}

// The row count includes the header and must be at least 1: with 5 rows Qt's table gets 4, while
// cells_ and hints_ hold 5. hints_ starts as a copy of the still empty cells_, which relies on
// cells_ being declared first.
TStringGrid::TStringGrid(TComponent* owner, QWidget* parent, int cols, int rows)
    : QTableWidget(rows - 1, cols, parent), TComponent(owner),
      cells_(static_cast<std::size_t>(rows), std::vector<std::string>(static_cast<std::size_t>(cols))), hints_(cells_)
{
    verticalHeader()->hide();
    QHeaderView* header = horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setMinimumSectionSize(1);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setHighlightSections(false);
    header->setSectionsClickable(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setTextElideMode(Qt::ElideNone);
    setWordWrap(false);
    setSelectionMode(QAbstractItemView::ContiguousSelection);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Qt leaves cells without an item until one is set; filling them here lets SetCell and
    // SetCellHint use CellItem's result without a null test.
    for (int c = 0; c < cols; ++c) {
        setHorizontalHeaderItem(c, new QTableWidgetItem());
        for (int r = 1; r < rows; ++r)
            setItem(r - 1, c, new QTableWidgetItem());
    }
}

QTableWidgetItem* TStringGrid::CellItem(int col, int row) const
{
    // Grid row 3 is Qt row 2, since the header takes row 0.
    return row == 0 ? horizontalHeaderItem(col) : item(row - 1, col);
}

const std::string& TStringGrid::Cell(int col, int row) const
{
    // A bad index throws std::out_of_range; a negative one becomes a huge unsigned value and
    // throws as well.
    return cells_.at(static_cast<std::size_t>(row)).at(static_cast<std::size_t>(col));
}

void TStringGrid::SetCell(int col, int row, std::string text)
{
    // This checked lookup comes first, so a bad index throws before CellItem could return null for
    // it.
    auto& cell = cells_.at(static_cast<std::size_t>(row)).at(static_cast<std::size_t>(col));
    cell = std::move(text);
    CellItem(col, row)->setText(platform::ToDisplay(cell));
}

void TStringGrid::SetColumnWidth(int col, int width)
{
    setColumnWidth(col, width);
}

int TStringGrid::FittingWidth(int col) const
{
    // Qt's column hint leaves out the header, so the larger of the two counts: 80 for the cells
    // and 95 for the header give 95.
    return std::max(sizeHintForColumn(col), horizontalHeader()->sectionSizeHint(col));
}

void TStringGrid::SetRowHeights(int height)
{
    // The vertical header sets the row heights even while hidden. Its minimum is lowered first,
    // because Qt would raise a smaller default size to it.
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setDefaultSectionSize(height);
    horizontalHeader()->setFixedHeight(height);
}

void TStringGrid::SetCellHint(int col, int row, const std::string& hint)
{
    hints_.at(static_cast<std::size_t>(row)).at(static_cast<std::size_t>(col)) = hint;
    CellItem(col, row)->setToolTip(platform::PlainToolTip(hint));
}

const std::string& TStringGrid::CellHint(int col, int row) const
{
    return hints_.at(static_cast<std::size_t>(row)).at(static_cast<std::size_t>(col));
}

void TMemo::LoadFromFile(const std::string& path)
{
    // The file is read before SetText clears Lines, so an exception while reading leaves the old
    // lines in place.
    SetText(platform::ReadFileBytes(path));
}

void TMemo::SetText(std::string_view bytes)
{
    Lines.Clear();
    // With LF CR taken as one break, "a\n\rb" gives two lines, with no empty one between them.
    for (auto& line : platform::SplitLines(bytes, {.lfCrIsOneBreak = true, .maxLineLength = kMaxLine}))
        Lines.Add(std::move(line));
}

namespace platform {

void ShowMessageBox(QWidget* parent, const std::string& text, const std::string& caption, MessageIcon icon)
{
    QMessageBox box(icon == MessageIcon::Error ? QMessageBox::Critical : QMessageBox::Information, ToDisplay(caption),
                    ToDisplay(text), QMessageBox::Ok, parent);
    box.exec();
}

QWidget* ShowMessageBoxModeless(QWidget* parent, const std::string& text, const std::string& caption, MessageIcon icon)
{
    auto* box = new QMessageBox(icon == MessageIcon::Error ? QMessageBox::Critical : QMessageBox::Information,
                                ToDisplay(caption), ToDisplay(text), QMessageBox::Ok, parent);
    // The returned pointer is valid only until the box closes, so a caller that keeps it has to
    // watch for the box's destruction.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
    return box;
}

std::string InputMasked(QWidget* parent, const std::string& caption, const std::string& prompt)
{
    bool ok = false;
    const QString answer =
        QInputDialog::getText(parent, ToDisplay(caption), ToDisplay(prompt), QLineEdit::Password, QString(), &ok);
    // Cancel and an accepted empty entry give the same result; the caller cannot tell them apart.
    return ok ? answer.toStdString() : std::string();
}

namespace {
class HintHook : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Returning false leaves the event to Qt, so without an OnShowHint handler tooltips appear
        // in the standard way.
        if (event->type() != QEvent::ToolTip || !watched->isWidgetType() || !Application().OnShowHint)
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        std::string hint = widget->toolTip().toStdString();
        // A grid cell's hint sits on its item, not on the widget under the mouse, so it ends here
        // and the table shows it itself.
        if (hint.empty())
            return false;
        bool canShow = true;
        const QColor base = QToolTip::palette().color(QPalette::ToolTipBase);
        // Red goes in the lowest byte: red 255, green 255 and blue 225 pack to 0xE1FFFF. The
        // handler may change the text, the colour and canShow, which are read back below.
        THintInfo info{widget, static_cast<std::uint32_t>(base.red() | base.green() << 8 | base.blue() << 16)};
        Application().OnShowHint(hint, canShow, info);
        // Returning true swallows the event; false would let Qt show the refused hint.
        if (!canShow)
            return true;
        QPalette palette = QToolTip::palette();
        palette.setColor(QPalette::ToolTipBase,
                         QColor(info.HintColor & 0xFF, (info.HintColor >> 8) & 0xFF, (info.HintColor >> 16) & 0xFF));
        palette.setColor(QPalette::ToolTipText, Qt::black);
        // This palette is shared by the application's tooltips and stays set, so the next hint
        // starts from this colour.
        QToolTip::setPalette(palette);
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), PlainToolTip(hint), widget);
        return true;
    }
};
} // namespace

void InstallHintHook()
{
    // The application object must exist by now; as the hook's parent it also frees it.
    qApp->installEventFilter(new HintHook(qApp));
}

} // namespace platform
