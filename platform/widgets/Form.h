#pragma once
// A top-level window that is also a component. Window-system commands reach
// the overridable WndProc as messages; the default handler carries them out.
// Minimising arrives as WM_SYSCOMMAND with SC_MINIMIZE.
#include <QWidget>

#include <string>

#include "platform/Component.h"
#include "platform/Messages.h"

class TForm : public QWidget, public TComponent {
public:
    explicit TForm(TComponent* owner = nullptr);

    std::string Caption() const;
    void SetCaption(const std::string& caption);

    // Shows the window in its normal state (restoring it when minimised).
    void Show();
    void Hide() { hide(); }
    bool Shown() const { return isVisible() && !isMinimized(); }
    // Raises above every window, then returns to the normal stacking layer,
    // without moving or resizing.
    void BringToFront();
    void Close() { close(); }

    TNotifyEvent OnCreate;
    TNotifyEvent OnShow;     // each time the window is shown, minimised or not
    TNotifyEvent OnActivate; // each time the window system activates it

    // Runs OnCreate; the form's description calls it once it is built.
    void Created();

protected:
    virtual void WndProc(TMessage& message);
    void DefaultHandler(TMessage& message);

    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    std::string caption_;
};
