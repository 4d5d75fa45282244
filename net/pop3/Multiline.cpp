#include "net/pop3/Multiline.h"

#include "net/pop3/Errors.h"
#include "net/socket/Powersock.h"

namespace pop3 {

bool IsTerminator(std::string_view received)
{
    return received == ".\r\n" || received == ".\n";
}

void CleanLine(std::string& line)
{
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    }
    if (!line.empty() && line.front() == '.')
        line.erase(0, 1);
}

bool MultilineReader::Next(std::string& line)
{
    if (ended_)
        return false;
    line = socket_.ReadLn();
    // ReadLn gives an empty text only when the connection has ended.
    if (line.empty())
        throw EPop3Closed();
    if (IsTerminator(line)) {
        ended_ = true;
        return false;
    }
    CleanLine(line);
    return true;
}

} // namespace pop3
