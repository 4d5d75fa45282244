#pragma once
// An icon in the desktop's notification area. While Visible it shows
// picture IconIndex of Icons with Hint as its tooltip; while Animate is on,
// a timer steps the picture every AnimateInterval ms and wraps around; the
// timer runs only while the icon is visible too, so a hidden icon costs no
// wake-ups. A
// press of a mouse button raises OnMouseDown; releasing the right button
// opens PopupMenu (in an XEmbed notification area, which hands us the
// clicks; a StatusNotifier host opens the menu by its own rule). It never
// restores a window by itself. A decoration, when set, draws on each
// picture before it is shown (a count, a mark).
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>

#include "platform/Component.h"

class TImageList;
class TPopupMenu;

enum class TMouseButton { Left, Right, Middle };

class TTrayIcon : public TComponent {
public:
    using TMouseEvent = std::function<void(TComponent* sender, TMouseButton button)>;

    explicit TTrayIcon(TComponent* owner);
    ~TTrayIcon() override;

    // Whether the desktop offers a notification area at all.
    static bool Available();

    bool Visible() const { return visible_; }
    void SetVisible(bool on);
    const std::string& Hint() const { return hint_; }
    void SetHint(std::string hint);
    const TImageList* Icons() const { return icons_; }
    void SetIcons(const TImageList* icons);
    int IconIndex() const { return iconIndex_; }
    void SetIconIndex(int index);
    bool Animate() const { return animate_; }
    void SetAnimate(bool on);
    int AnimateInterval() const { return animateInterval_; }
    void SetAnimateInterval(int milliseconds);
    void SetPopupMenu(TPopupMenu* menu);
    using TDecoration = std::function<QPixmap(const QPixmap& picture)>;
    void SetDecoration(TDecoration decoration);
    // The picture as last handed to the desktop, decoration included.
    const QPixmap& ShownPicture() const { return shown_; }
    // Whether the animation timer is running right now.
    bool Stepping() const { return animation_.isActive(); }

    TMouseEvent OnMouseDown;

    // What the desktop reports as a click; also the seam tests drive.
    void MouseDown(TMouseButton button);

private:
    class ReleaseFilter;
    void ShowPicture();
    void UpdateTimer();
    QSystemTrayIcon icon_;
    QTimer animation_;
    TPopupMenu* menu_ = nullptr;
    std::unique_ptr<QObject> releaseFilter_;
    const TImageList* icons_ = nullptr;
    TDecoration decoration_;
    QPixmap shown_;
    std::string hint_;
    int iconIndex_ = 0;
    int animateInterval_ = 1000;
    bool visible_ = false;
    bool animate_ = false;
};
