#include "platform/widgets/TrayIcon.h"

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QWidget>

#include "platform/Application.h"
#include "platform/widgets/Controls.h"

namespace {
// The widget Qt embeds into an XEmbed notification area.
bool IsEmbeddedTrayWidget(const QObject* object)
{
    return object->isWidgetType() && qstrcmp(object->metaObject()->className(), "QSystemTrayIconSys") == 0;
}
} // namespace

// Qt opens a tray icon's context menu on the right button's press; the
// menu of this icon opens on its release.
class TTrayIcon::ReleaseFilter : public QObject {
public:
    explicit ReleaseFilter(TTrayIcon& icon) : icon_(icon) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const bool press = event->type() == QEvent::MouseButtonPress;
        if ((press || event->type() == QEvent::MouseButtonRelease) && IsEmbeddedTrayWidget(watched) &&
            static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) {
            // Seen before the widget's own handler: taking the menu away
            // keeps Qt from opening it on the press.
            if (press)
                icon_.icon_.setContextMenu(nullptr);
            else if (icon_.menu_)
                icon_.menu_->Menu()->popup(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
        }
        return false;
    }

private:
    TTrayIcon& icon_;
};

TTrayIcon::TTrayIcon(TComponent* owner) : TComponent(owner), releaseFilter_(std::make_unique<ReleaseFilter>(*this))
{
    qApp->installEventFilter(releaseFilter_.get());
    QObject::connect(&animation_, &QTimer::timeout, [this] {
        const int count = icons_ ? icons_->Count() : 0;
        SetIconIndex(count > 0 && iconIndex_ + 1 < count ? iconIndex_ + 1 : 0);
    });
    // Qt reports clicks as activations: a left click is Trigger, the middle
    // button MiddleClick, the right button Context (after which Qt opens the
    // context menu itself).
    QObject::connect(&icon_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
        switch (reason) {
        case QSystemTrayIcon::Trigger:
            MouseDown(TMouseButton::Left);
            break;
        case QSystemTrayIcon::MiddleClick:
            MouseDown(TMouseButton::Middle);
            break;
        case QSystemTrayIcon::Context:
            MouseDown(TMouseButton::Right);
            break;
        default:
            break;
        }
    });
}

TTrayIcon::~TTrayIcon()
{
    MarkDestroying();
    qApp->removeEventFilter(releaseFilter_.get());
    animation_.stop();
    icon_.hide();
}

bool TTrayIcon::Available()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TTrayIcon::MouseDown(TMouseButton button)
{
    if (OnMouseDown)
        Guarded([&] { OnMouseDown(this, button); });
}

void TTrayIcon::SetVisible(bool on)
{
    visible_ = on;
    if (on) {
        ShowPicture();
        icon_.show();
    } else {
        icon_.hide();
    }
    UpdateTimer();
}

void TTrayIcon::SetHint(std::string hint)
{
    hint_ = std::move(hint);
    icon_.setToolTip(platform::ToDisplay(hint_));
}

void TTrayIcon::SetIcons(const TImageList* icons)
{
    icons_ = icons;
    ShowPicture();
}

void TTrayIcon::SetIconIndex(int index)
{
    iconIndex_ = index;
    ShowPicture();
}

void TTrayIcon::SetAnimate(bool on)
{
    animate_ = on;
    UpdateTimer();
}

void TTrayIcon::SetAnimateInterval(int milliseconds)
{
    animateInterval_ = milliseconds;
    if (animation_.isActive())
        animation_.start(animateInterval_);
    UpdateTimer();
}

void TTrayIcon::UpdateTimer()
{
    if (animate_ && visible_ && animateInterval_ > 0) {
        if (!animation_.isActive())
            animation_.start(animateInterval_);
    } else {
        animation_.stop();
    }
}

void TTrayIcon::SetPopupMenu(TPopupMenu* menu)
{
    // A StatusNotifier host takes the menu from Qt and opens it by its own
    // rule; in an XEmbed area the filter opens it on the release.
    menu_ = menu;
    icon_.setContextMenu(menu ? menu->Menu() : nullptr);
}

void TTrayIcon::SetDecoration(TDecoration decoration)
{
    decoration_ = std::move(decoration);
    ShowPicture();
}

void TTrayIcon::ShowPicture()
{
    if (!icons_ || icons_->Count() == 0)
        return;
    const int index = iconIndex_ >= 0 && iconIndex_ < icons_->Count() ? iconIndex_ : 0;
    shown_ = decoration_ ? decoration_(icons_->Picture(index)) : icons_->Picture(index);
    icon_.setIcon(QIcon(shown_));
}
