/*
 * Turns Qt window events into component callbacks: showing and activation raise OnShow and
 * OnActivate, and minimising goes to WndProc as a message. The message also works the other way,
 * as DefaultHandler minimises a window that is still open.
 */
#include "platform/widgets/Form.h"

#include <QEvent>
#include <QWindowStateChangeEvent>

#include "platform/Application.h"
#include "platform/widgets/Controls.h"

TForm::TForm(TComponent* owner) : QWidget(nullptr), TComponent(owner) {}

std::string TForm::Caption() const
{
    return caption_;
}

void TForm::SetCaption(const std::string& caption)
{
    caption_ = caption;
    setWindowTitle(platform::ToDisplay(caption_));
}

void TForm::Show()
{
    // Clears only the minimised bit, so a maximised window comes back maximised.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
}

void TForm::BringToFront()
{
    // Toggling "stays on top" would re-create the native window under X11;
    // a raise with activation brings it forward without moving it.
    raise();
    activateWindow();
}

void TForm::Created()
{
    if (OnCreate)
        Guarded([this] { OnCreate(this); });
}

void TForm::WndProc(TMessage& message)
{
    DefaultHandler(message);
}

void TForm::DefaultHandler(TMessage& message)
{
    // The isMinimized test ends the circle: showMinimized leads to changeEvent, whose message then
    // finds the window already minimised.
    if (message.Msg == WM_SYSCOMMAND && message.WParam == SC_MINIMIZE && isVisible() && !isMinimized())
        showMinimized();
}

void TForm::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange)
        return;
    const auto* change = static_cast<QWindowStateChangeEvent*>(event);
    // Comparing with the old state sends one message per minimising, not one for each later state
    // change.
    if (isMinimized() && !(change->oldState() & Qt::WindowMinimized)) {
        TMessage message{WM_SYSCOMMAND, SC_MINIMIZE, 0, 0};
        Guarded([&] { WndProc(message); });
    }
}

bool TForm::event(QEvent* event)
{
    // Qt handles the event first, so the handlers see its work done.
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::Show && OnShow)
        Guarded([this] { OnShow(this); });
    if (event->type() == QEvent::WindowActivate && OnActivate)
        Guarded([this] { OnActivate(this); });
    return handled;
}
