// TPowersock's status reports and error handling: the ReportLevel filter,
// the error manager and the texts of platform errors (ErrorText.h).
#include "net/socket/Powersock.h"

#include "platform/Application.h"

namespace sock = platform::sock;

void TPowersock::ReportStatus(std::string_view status)
{
    try {
        lastStatus_.assign(status);
        if (!Destroying() && OnStatus)
            OnStatus(this, lastStatus_);
    } catch (...) {
        // A handler cannot fail the operation it reports on; its failure
        // goes to the application's standard report, never lost.
        Application().HandleException(std::current_exception());
    }
}

std::string TPowersock::ErrorManager(std::uint16_t ignoreError)
{
    const int error = sock::WSAGetLastError();
    lastErrorNo_ = error;
    if (error != ignoreError && error > 10000)
        RaiseSocketError(error);
    return {};
}

void TPowersock::RaiseSocketError(int errorNo)
{
    lastErrorNo_ = errorNo;
    sock::WSASetLastError(errorNo);
    const std::string message = SocketErrorStr(static_cast<std::uint16_t>(errorNo));
    if (OnSocketError)
        OnSocketError(this, static_cast<std::uint16_t>(errorNo), message);
    throw ESockError(message, socket_errors::KindOf(errorNo), errorNo);
}

std::string TPowersock::SocketErrorStr(std::uint16_t errorNo)
{
    StatusMessage(8, "Looking Up Error Message");
    return socket_errors::Text(errorNo);
}

void TPowersock::SetWSAError(std::uint16_t errorNo, std::string errorMsg)
{
    StatusMessage(8, "Setting Winsock Error");
    lastErrorNo_ = errorNo;
    if (errorMsg.empty())
        errorMsg = SocketErrorStr(errorNo);
    sock::WSASetLastError(errorNo);
    if (OnSocketError)
        OnSocketError(this, static_cast<std::uint16_t>(lastErrorNo_), errorMsg);
}

std::int32_t TPowersock::GetLastErrorNo()
{
    StatusMessage(8, "Getting LastError Number");
    return lastErrorNo_;
}

void TPowersock::SetLastErrorNo(std::int32_t errorNo)
{
    StatusMessage(8, "Setting LastError Number");
    lastErrorNo_ = errorNo;
}
