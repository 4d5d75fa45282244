/*
 * Keeps the process's one application object on top of Qt's: it starts and ends the event loop,
 * remembers a termination request and reports exceptions. HandleException may be called on any
 * thread and brings the text to Report on the GUI thread.
 */
#include "platform/Application.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>

#include "platform/Wait.h"

TApplication& Application()
{
    static TApplication application;
    return application;
}

void TApplication::Initialize()
{
    terminated_ = false;
}

void TApplication::SetTitle(std::string title)
{
    title_ = std::move(title);
    QCoreApplication::setApplicationName(QString::fromStdString(title_));
}

int TApplication::Run()
{
    // Qt ignores a quit() made before exec(), so a Terminate that came earlier is honoured through
    // the flag.
    if (terminated_)
        return 0;
    return QCoreApplication::exec();
}

void TApplication::Terminate()
{
    terminated_ = true;
    QCoreApplication::quit();
}

void TApplication::ProcessMessages()
{
    platform::ProcessPendingEvents();
}

void TApplication::HandleException(std::exception_ptr error)
{
    std::string text = "Unknown exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    auto* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) {
        Report(text);
    } else if (app) {
        // The text is captured by value, as the report runs after this call has returned.
        QMetaObject::invokeMethod(
            app, [this, text] { Report(text); }, Qt::QueuedConnection);
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

void TApplication::Report(const std::string& text)
{
    if (exceptionReport_)
        exceptionReport_(text);
    else
        std::fprintf(stderr, "%s: %s\n", title_.c_str(), text.c_str());
}
