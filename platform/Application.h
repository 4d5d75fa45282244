#pragma once
// The application object: title, message loop, processing of pending
// messages, the standard report of an unhandled exception and the hint
// hook. One per process; the Qt application object must exist first.
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

class QWidget;

// What a hint handler may change before a hint is shown.
struct THintInfo {
    QWidget* HintControl = nullptr;
    std::uint32_t HintColor = 0xE1FFFF; // blue-green-red: $00BBGGRR
};

class TApplication {
public:
    using TShowHintEvent = std::function<void(std::string& hint, bool& canShow, THintInfo& info)>;
    using TExceptionReport = std::function<void(const std::string& text)>;

    void Initialize();
    const std::string& Title() const { return title_; }
    void SetTitle(std::string title);

    // Runs the message loop until the last window closes or Terminate().
    int Run();
    void Terminate();
    bool Terminated() const { return terminated_; }

    // Runs every pending message of the calling thread once and returns.
    void ProcessMessages();

    // The standard report of an exception that escaped a handler: a message
    // box in the window program, a line on standard error without a display.
    // The report itself can be replaced (tests, the headless check). Safe on
    // any thread: off the GUI thread the report is queued to the GUI thread
    // (it never opens a widget elsewhere), or written to standard error when
    // there is no application object to queue it to.
    void HandleException(std::exception_ptr error);
    // Set on the GUI thread.
    void SetExceptionReport(TExceptionReport report) { exceptionReport_ = std::move(report); }

    // Called before any hint of a widget is shown (window program only).
    TShowHintEvent OnShowHint;

private:
    void Report(const std::string& text);

    std::string title_;
    bool terminated_ = false;
    TExceptionReport exceptionReport_;
};

// Runs fn and sends an escaping exception to the standard report, so that
// nothing escapes into the Qt event loop.
template <class Fn>
void Guarded(Fn&& fn);

TApplication& Application();

template <class Fn>
void Guarded(Fn&& fn)
{
    try {
        fn();
    } catch (...) {
        Application().HandleException(std::current_exception());
    }
}
