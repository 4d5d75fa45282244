#!/usr/bin/env python3
"""Everyday message shapes for the reading tests, written byte-exact with
Python's email (EmailMessage, policy SMTP: CR LF, as clients send them) or as
literal fixtures shaped after Thunderbird's and Outlook's messages.

usage: mail_shapes.py DIR

For each shape NAME it writes DIR/NAME.eml and DIR/NAME.json. The JSON holds
what Python's email reads from those bytes: "from" and "subject" (str of the
header), "body" (get_body's get_content, in lines; or the shape's own lines
where our reading deliberately differs, "body_note" saying why) and
"attachments": name, content type and the payload in Base64 (get_content for
bytes, the part's bytes for message/rfc822), in the message's order.
"""
import base64
import json
import os
import sys
from email import message_from_bytes, policy
from email.message import EmailMessage

SMTP = policy.SMTP


def base(frm, subject):
    m = EmailMessage(policy=SMTP)
    m["From"] = frm
    m["To"] = "ann@example.org"
    m["Subject"] = subject
    m["Date"] = "Fri, 25 Dec 2026 10:00:00 +0100"
    m["Message-ID"] = "<shape@example.org>"
    return m


def leaves(parsed):
    """The leaves in walk order; a message/rfc822 part is one leaf."""
    out = []

    def walk(part):
        if part.get_content_type() == "message/rfc822":
            out.append(part)
        elif part.is_multipart():
            for sub in part.iter_parts():
                walk(sub)
        else:
            out.append(part)

    walk(parsed)
    return out


def payload(part):
    if part.get_content_type() == "message/rfc822":
        return part.get_payload(0).as_bytes(policy=SMTP)
    return part.get_payload(decode=True)


def write(folder, name, raw, listed, body=None, body_note=None):
    """listed: (our name, index of the leaf[, Python's name[, bytes]]) per
    attachment; where ours is not Python's get_filename (made unique, made
    safe), the shape names Python's, which is checked; bytes stand for the
    payload where Python's differ on purpose (an attached message saved as
    it was sent, where Python writes its header anew)."""
    parsed = message_from_bytes(raw, policy=policy.default)
    all_leaves = leaves(parsed)
    attachments = []
    for expected, index, *python in listed:
        part = all_leaves[index]
        python_name = python[0] if python else None
        if part.get_content_type() != "message/rfc822":
            assert part.get_filename() == (python_name or part.get_filename() and expected), (name, part.get_filename())
        data = python[1] if len(python) > 1 else payload(part)
        attachments.append({"name": expected, "content_type": part.get_content_type(),
                            "payload": base64.b64encode(data).decode()})
    if body is None:
        found = parsed.get_body(("plain", "html"))
        body = found.get_content().splitlines() if found is not None else []
    with open(os.path.join(folder, name + ".eml"), "wb") as out:
        out.write(raw)
    with open(os.path.join(folder, name + ".json"), "w") as out:
        json.dump({"from": str(parsed["From"] or ""), "subject": str(parsed["Subject"] or ""),
                   "content_type": parsed.get_content_type(), "body": body,
                   "body_note": body_note, "attachments": attachments}, out)


def crlf(text):
    return text.replace("\n", "\r\n").encode("latin-1")


def shapes(folder):
    m = base("Jérôme Dupont <jerome@example.org>",
             "Réunion de lundi — ordre du jour très long qui doit être replié sur plusieurs lignes")
    m.set_content("Bonjour à tous,\nla réunion est à 10 h.\n")
    write(folder, "non_ascii_from_and_folded_subject", m.as_bytes(), [])

    m = base('"Dupont, Jérôme" <jerome@example.org>', "Facture")
    m.set_content("Voici la facture de mars, avec un mot très long " * 4 + "\nfin\n", cte="quoted-printable")
    m.add_alternative("<p>Voici la <b>facture</b></p>", subtype="html")
    m.add_attachment(bytes(range(256)) * 3, maintype="application", subtype="pdf",
                     filename="Rechnung März 2027.pdf")
    m.add_attachment("deux lignes\net la fin\n", filename="notes.txt")
    write(folder, "html_and_attachments_with_nested_alternative", m.as_bytes(),
          [("Rechnung März 2027.pdf", 2), ("notes.txt", 3)])

    m = base("koi@example.org", "Привет")
    m.set_content("Привет, мир!\nВторая строка\n", charset="koi8-r")
    write(folder, "koi8_r_body", m.as_bytes(), [])

    raw = crlf("From: shop@example.org\nSubject: =?windows-1252?q?Preis_=80?=\nMIME-Version: 1.0\n"
               "Content-Type: text/plain; charset=windows-1252\nContent-Transfer-Encoding: 8bit\n\n"
               "Preis: 10 \x80 f\xfcr Caf\xe9\n")
    write(folder, "windows_1252_body", raw, [])

    raw = crlf("From: old@example.org\nSubject: no charset\n\nCaf\xe9 \x93zitiert\x94\nund UTF-8: ") + \
        "Grüße\r\n".encode()
    write(folder, "eight_bit_without_charset", raw, [], body=["Café “zitiert”", "und UTF-8: Grüße"],
          body_note="text without a charset is read as UTF-8 or else windows-1252, line by line; "
                    "Python replaces the bytes")

    m = base("web@example.org", "Nur HTML")
    m.set_content("<html><head><style>p {color: red}</style></head><body><p>Hallo&nbsp;Welt &amp; "
                  "du</p><p>zweite<br>Zeile</p></body></html>", subtype="html")
    write(folder, "html_only", m.as_bytes(), [], body=["Hallo Welt & du", "zweite", "Zeile"],
          body_note="the markup is removed")

    m = base("parts@example.org", "unnamed parts")
    m.set_content("the body\n")
    html = EmailMessage(policy=SMTP)
    html.set_content("<p>another text</p>", subtype="html")
    del html["MIME-Version"]
    m.make_mixed()
    m.attach(html)
    pdf = EmailMessage(policy=SMTP)
    pdf.set_content(b"%PDF-1.4\n%unnamed\n", maintype="application", subtype="pdf")
    m.attach(pdf)
    write(folder, "unnamed_parts", m.as_bytes(), [("part2.html", 1), ("part3.pdf", 2)])

    inner = base("inner@example.org", "the forwarded one")
    inner.set_content("forwarded text\n")
    m = base("fwd@example.org", "Fwd: the forwarded one")
    m.set_content("see the attached message\n")
    m.add_attachment(inner)
    write(folder, "attached_message", m.as_bytes(), [("message.eml", 1)])

    # An attached message whose header a writer would render otherwise
    # (spacing, a tab fold, no blank after a colon), with an epilogue.
    sent = crlf('From:   odd@example.org\nSubject: a\n\tfolded   tab\nX-Weird:no-space\n'
                'Content-Type: multipart/alternative; boundary="in"\n\npreamble\n--in\n'
                'Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\nq=3Dp\n'
                '--in--\nepilogue\n')
    raw = crlf('From: a@example.org\nSubject: outer\nMIME-Version: 1.0\n'
               'Content-Type: multipart/mixed; boundary=X\n\n--X\nContent-Type: text/plain\n\nbody\n--X\n'
               'Content-Type: message/rfc822; name="Fwd"\n\n') + sent + crlf('\n--X--\n')
    write(folder, "attached_message_as_sent", raw, [("Fwd.eml", 1, None, sent)])

    m = base("same@example.org", "same names")
    m.set_content("two files of one name\n")
    m.add_attachment(b"first", maintype="application", subtype="octet-stream", filename="a.bin")
    m.add_attachment(b"second", maintype="application", subtype="octet-stream", filename="a.bin")
    m.add_attachment(b"spoof", maintype="application", subtype="octet-stream", filename="\u202Egpj.exe")
    write(folder, "same_names_and_a_bidi_override", m.as_bytes(),
          [("a.bin", 1), ("a_1.bin", 2, "a.bin"), ("_gpj.exe", 3, "\u202Egpj.exe")])

    # A boundary that ends in dashes (as some webmail writes it) and a body
    # line that quotes the boundary without starting with it.
    raw = crlf('From: sina@example.cn\nSubject: dashes\nMIME-Version: 1.0\n'
               'Content-Type: multipart/mixed; boundary="----=_NextPart_000_0012_01DA---"\n\n'
               '------=_NextPart_000_0012_01DA---\n'
               'Content-Type: text/plain; charset=us-ascii\n\n'
               'the boundary is ----=_NextPart_000_0012_01DA---\n'
               '------=_NextPart_000_0012_01DA---\n'
               'Content-Type: application/zip; name="a.zip"\n'
               'Content-Transfer-Encoding: base64\n\n'
               'UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==\n'
               '------=_NextPart_000_0012_01DA-----\n')
    write(folder, "boundary_ending_in_dashes", raw, [("a.zip", 1)])

    # A signed message as Thunderbird sends it: the body inside
    # multipart/signed, the signature a named part beside it.
    raw = crlf('From: signer@example.net\nSubject: signed\nMIME-Version: 1.0\n'
               'Content-Type: multipart/signed; micalg=pgp-sha256;\n protocol="application/pgp-signature";\n'
               ' boundary="------------sig0TB"\n\n'
               'This is an OpenPGP/MIME signed message (RFC 4880 and 3156)\n'
               '--------------sig0TB\n'
               'Content-Type: multipart/mixed; boundary="------------mix1TB"\n\n'
               '--------------mix1TB\n'
               'Content-Type: text/plain; charset=UTF-8; format=flowed\n'
               'Content-Transfer-Encoding: quoted-printable\n\n'
               'sign=C3=A9d text\n\n'
               '--------------mix1TB--\n\n'
               '--------------sig0TB\n'
               'Content-Type: application/pgp-signature; name="OpenPGP_signature.asc"\n'
               'Content-Description: OpenPGP digital signature\n'
               'Content-Disposition: attachment; filename="OpenPGP_signature.asc"\n\n'
               '-----BEGIN PGP SIGNATURE-----\n\nwsB5BAABCAAjFiEE\n-----END PGP SIGNATURE-----\n\n'
               '--------------sig0TB--\n')
    write(folder, "thunderbird_signed", raw, [("OpenPGP_signature.asc", 1)])

    # Outlook: related around the alternative, the picture named in
    # quoted-printable RFC 2047 words, a text attachment without a last line end.
    raw = crlf('From: =?iso-8859-1?Q?M=FCller=2C_J=FCrgen?= <j@example.com>\n'
               'Subject: =?utf-8?B?QmVyaWNodCBNw6RyeiDigJMgZW5kZ8O8bHRpZw==?=\n'
               'MIME-Version: 1.0\n'
               'Content-Type: multipart/mixed; boundary="_004_OUTLOOK_"\n\n'
               '--_004_OUTLOOK_\n'
               'Content-Type: multipart/related; boundary="_003_OUTLOOK_"; type="multipart/alternative"\n\n'
               '--_003_OUTLOOK_\n'
               'Content-Type: multipart/alternative; boundary="_000_OUTLOOK_"\n\n'
               '--_000_OUTLOOK_\n'
               'Content-Type: text/plain; charset="iso-8859-1"\n'
               'Content-Transfer-Encoding: quoted-printable\n\n'
               'Gr=FC=DFe aus M=FCnchen\n'
               'eine sehr lange Zeile, die umbrochen wird, weil sie l=E4nger als 76 Zeichen=\n'
               ' ist\n\n'
               '--_000_OUTLOOK_\n'
               'Content-Type: text/html; charset="iso-8859-1"\n'
               'Content-Transfer-Encoding: quoted-printable\n\n'
               '<html><body><p>Gr=FC=DFe</p><img src=3D"cid:image001.png@01DA"></body></html>\n\n'
               '--_000_OUTLOOK_--\n\n'
               '--_003_OUTLOOK_\n'
               'Content-Type: image/png; name="=?utf-8?B?QmlsZCBNw6RyeiAyMDI3LnBuZw==?="\n'
               'Content-Description: image001.png\n'
               'Content-Disposition: inline; filename="=?utf-8?B?QmlsZCBNw6RyeiAyMDI3LnBuZw==?="\n'
               'Content-ID: <image001.png@01DA>\n'
               'Content-Transfer-Encoding: base64\n\n'
               'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==\n\n'
               '--_003_OUTLOOK_--\n\n'
               '--_004_OUTLOOK_\n'
               'Content-Type: text/plain; name="liste.txt"\n'
               'Content-Disposition: attachment; filename="liste.txt"\n'
               'Content-Transfer-Encoding: 7bit\n\n'
               'erste\nletzte ohne Zeilenende\n'
               '--_004_OUTLOOK_--\n')
    write(folder, "outlook_related_around_alternative", raw,
          [("Bild März 2027.png", 2), ("liste.txt", 3)])

    # Thunderbird: the related part inside the alternative, RFC 2231
    # continuations with a charset, a Base64 text attachment.
    raw = crlf('From: =?UTF-8?Q?Ren=C3=A9e_Fa=C3=A7on?= <renee@example.net>\n'
               'Subject: =?UTF-8?Q?Fotos_vom_Wochenende_=F0=9F=93=B7?=\n'
               'MIME-Version: 1.0\n'
               'Content-Type: multipart/mixed;\n boundary="------------mixed0TB"\n\n'
               'This is a multi-part message in MIME format.\n'
               '--------------mixed0TB\n'
               'Content-Type: multipart/alternative;\n boundary="------------alt0TB"\n\n'
               '--------------alt0TB\n'
               'Content-Type: text/plain; charset=UTF-8; format=flowed\n'
               'Content-Transfer-Encoding: 8bit\n\n') + \
        "Hier die Fotos, schön war's.\n".replace("\n", "\r\n").encode() + \
        crlf('\n--------------alt0TB\n'
             'Content-Type: multipart/related;\n boundary="------------rel0TB"\n\n'
             '--------------rel0TB\n'
             'Content-Type: text/html; charset=UTF-8\n'
             'Content-Transfer-Encoding: 7bit\n\n'
             '<html><body><img src="cid:part1.TB@example.net"></body></html>\n\n'
             '--------------rel0TB\n'
             'Content-Type: image/jpeg; name="IMG_0001.jpg"\n'
             'Content-Disposition: inline; filename="IMG_0001.jpg"\n'
             'Content-Id: <part1.TB@example.net>\n'
             'Content-Transfer-Encoding: base64\n\n'
             '/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAP//\n\n'
             '--------------rel0TB--\n\n'
             '--------------alt0TB--\n'
             '--------------mixed0TB\n'
             'Content-Type: text/plain; charset=UTF-8;\n'
             ' name*0*=UTF-8\'\'Protokoll%20der%20Sitzung%20vom%20M%C3%A4rz;\n'
             ' name*1*=%202027.txt\n'
             'Content-Disposition: attachment;\n'
             ' filename*0*=UTF-8\'\'Protokoll%20der%20Sitzung%20vom%20M%C3%A4rz;\n'
             ' filename*1*=%202027.txt\n'
             'Content-Transfer-Encoding: base64\n\n'
             'UHJvdG9rb2xsCg==\n\n'
             '--------------mixed0TB--\n')
    write(folder, "thunderbird_related_inside_alternative", raw,
          [("IMG_0001.jpg", 2), ("Protokoll der Sitzung vom März 2027.txt", 3)])


if __name__ == "__main__":
    shapes(sys.argv[1])
