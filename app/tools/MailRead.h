#pragma once
// nostrel-pop3 retr as a mail program reads a message: the message spooled
// to a private file, read by app/mail (decoded From and Subject, the body
// text, the attachments), printed as text or one line of JSON with the
// server's text escaped; the attachments saved only with --save. With
// --delete the message is deleted once its output is written.
class TNMPOP3;

namespace pop3tool {

struct Options;

void ReadMail(TNMPOP3& pop, const Options& options);

} // namespace pop3tool
