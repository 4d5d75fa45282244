#!/usr/bin/env python3
"""The baseline mailbox client: Python's poplib, email and base64 doing what
nostrel-pop3 does in one process.

usage: poplib_mail.py PORT USER PASSWORD retr N DIR   (parse, save attachments)
       poplib_mail.py PORT USER PASSWORD list|uidl
"""
import base64
import email
import email.policy
import os
import poplib
import sys


def main():
    port, user, password, command = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    session = poplib.POP3("127.0.0.1", port, timeout=30)
    session.user(user)
    session.pass_(password)
    if command == "retr":
        folder = sys.argv[6]
        _, lines, _ = session.retr(int(sys.argv[5]))
        message = email.message_from_bytes(b"\r\n".join(lines))
        body = []
        for part in message.walk():
            if part.is_multipart():
                continue
            name = part.get_filename()
            if name is None:
                body.append(part.get_payload())
                continue
            data = part.get_payload()
            if part.get("Content-Transfer-Encoding", "").lower() == "base64":
                data = base64.b64decode(data)
            elif isinstance(data, str):
                data = data.encode("latin-1")
            with open(os.path.join(folder, os.path.basename(name)), "wb") as out:
                out.write(data)
    elif command == "list":
        _, entries, _ = session.list()
        print(len(entries))
    elif command == "uidl":
        _, entries, _ = session.uidl()
        print(len(entries))
    session.quit()


if __name__ == "__main__":
    main()
