#!/usr/bin/python3
"""A mock authorization server for the sign-in tests, on 127.0.0.1 only.

It prints its port on the first line of its output and serves until killed:
  GET  /authorize   consents at once: redirects to redirect_uri with a code
                    and the state (PKCE S256 required)
  POST /token       authorization_code (the verifier checked against the
                    challenge), refresh_token (rotating: the old one is dead
                    once used), device_code
  POST /device      a device code (RFC 8628), interval 1 s
  GET  /introspect  for Dovecot's introspection_mode = auth: the bearer
                    token's owner, or active false
  POST /control     the test's settings (JSON): ttl, revoke (every refresh
                    token), device (the answers the device polls get, in
                    order, then the tokens), forge_state, drop_access (every
                    access token given so far is answered active false),
                    temporary (the introspection fails with 503)
  GET  /log         every form posted to /token, as a JSON list
"""
import base64
import hashlib
import json
import secrets
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
settings = {"ttl": 3600, "device": [], "forge_state": False, "temporary": False}
codes = {}  # code -> (challenge, redirect_uri, user)
refresh_tokens = {}  # refresh token -> user
access_tokens = {}  # access token -> (user, expiry)
devices = {}  # device code -> (user, answers still to give)
posted = []


def issue(user, rotate_from=None):
    if rotate_from:
        refresh_tokens.pop(rotate_from, None)
    refresh = "rt-" + secrets.token_urlsafe(24)
    access = "at-" + secrets.token_urlsafe(48)
    refresh_tokens[refresh] = user
    access_tokens[access] = (user, time.time() + settings["ttl"])
    return {"access_token": access, "token_type": "Bearer", "expires_in": settings["ttl"],
            "refresh_token": refresh, "scope": "mail"}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        data = json.dumps(body).encode() if body is not None else b""
        self.send_response(status)
        for key, value in headers:
            self.send_header(key, value)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def form(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode()
        return {k: v[0] for k, v in urllib.parse.parse_qs(raw, keep_blank_values=True).items()}

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        with lock:
            if url.path == "/authorize":
                return self.authorize(query)
            if url.path == "/introspect":
                return self.introspect()
            if url.path == "/log":
                return self.answer(200, posted)
        self.answer(404, {"error": "not_found"})

    def authorize(self, q):
        redirect = q.get("redirect_uri", "")
        if (q.get("response_type") != "code" or q.get("code_challenge_method") != "S256"
                or not q.get("code_challenge") or not q.get("client_id")
                or not (redirect.startswith("http://127.0.0.1:") or redirect.startswith("http://localhost:"))):
            return self.answer(400, {"error": "invalid_request"})
        code = "code-" + secrets.token_urlsafe(16)
        codes[code] = (q["code_challenge"], redirect, q.get("login_hint", "ann"))
        state = "forged-state" if settings["forge_state"] else q.get("state", "")
        target = redirect + "?" + urllib.parse.urlencode({"code": code, "state": state})
        self.answer(302, None, [("Location", target)])

    def introspect(self):
        if settings["temporary"]:
            return self.answer(503, {"error": "temporarily_unavailable"})
        auth = self.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        owner = access_tokens.get(token)
        if not owner or owner[1] < time.time():
            return self.answer(200, {"active": False})
        self.answer(200, {"active": True, "email": owner[0], "sub": owner[0]})

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        with lock:
            if url.path == "/control":
                length = int(self.headers.get("Content-Length", "0"))
                change = json.loads(self.rfile.read(length) or b"{}")
                if change.pop("revoke", False):
                    refresh_tokens.clear()
                if change.pop("drop_access", False):
                    access_tokens.clear()
                settings.update(change)
                return self.answer(200, settings)
            form = self.form()
            if url.path == "/device":
                code = "dc-" + secrets.token_urlsafe(16)
                devices[code] = ("ann", list(settings["device"]))
                return self.answer(200, {"device_code": code, "user_code": "WDJB-MJHT",
                                         "verification_uri": "http://127.0.0.1/device",
                                         "expires_in": 60, "interval": 1})
            if url.path == "/token":
                posted.append(form)
                return self.token(form)
        self.answer(404, {"error": "not_found"})

    def token(self, f):
        if not f.get("client_id"):
            return self.answer(401, {"error": "invalid_client"})
        grant = f.get("grant_type")
        if grant == "authorization_code":
            entry = codes.pop(f.get("code", ""), None)
            if not entry:
                return self.answer(400, {"error": "invalid_grant", "error_description": "unknown code"})
            challenge, redirect, user = entry
            digest = hashlib.sha256(f.get("code_verifier", "").encode()).digest()
            if base64.urlsafe_b64encode(digest).rstrip(b"=").decode() != challenge:
                return self.answer(400, {"error": "invalid_grant", "error_description": "PKCE verifier mismatch"})
            if f.get("redirect_uri") != redirect:
                return self.answer(400, {"error": "invalid_grant", "error_description": "redirect_uri mismatch"})
            return self.answer(200, issue(user))
        if grant == "refresh_token":
            old = f.get("refresh_token", "")
            user = refresh_tokens.get(old)
            if not user:
                return self.answer(400, {"error": "invalid_grant", "error_description": "refresh token revoked"})
            return self.answer(200, issue(user, rotate_from=old))
        if grant == "urn:ietf:params:oauth:grant-type:device_code":
            entry = devices.get(f.get("device_code", ""))
            if not entry:
                return self.answer(400, {"error": "invalid_grant"})
            user, answers = entry
            if answers:
                return self.answer(400, {"error": answers.pop(0)})
            del devices[f["device_code"]]
            return self.answer(200, issue(user))
        self.answer(400, {"error": "unsupported_grant_type"})


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
