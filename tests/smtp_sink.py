#!/usr/bin/python3
"""A small SMTP sink for the tests.

Listens on a free loopback port and writes into --dir:
  port             the port, written once the server listens
  transcript.log   one line per event: "<connection> <EVENT ...>"
  mail-<n>.json    every accepted message: envelope, raw text and the parts as
                   Python's own MIME parser decodes them
The sink exits when its standard input reaches end of file, so it never outlives
the test that started it.
"""

import argparse
import asyncio
import email
import email.header
import email.policy
import hashlib
import hmac
import itertools
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult

USER = b"mailuser"
PASSWORD = b"mailsecret"


class Recorder:
    def __init__(self, directory):
        self.dir = directory
        self.log = open(os.path.join(directory, "transcript.log"), "a", buffering=1)
        self.conn_ids = itertools.count(1)
        self.mail_ids = itertools.count(1)
        self.mail_from_count = 0

    def event(self, conn, text):
        self.log.write(f"{conn} {text}\n")
        self.log.flush()

    def store(self, conn, envelope):
        raw = envelope.original_content or envelope.content
        if isinstance(raw, str):
            raw = raw.encode()
        msg = email.message_from_bytes(raw, policy=email.policy.compat32)
        parts = []
        for part in (msg.walk() if msg.is_multipart() else [msg]):
            if part.is_multipart():
                continue
            payload = part.get_payload(decode=True)
            parts.append({
                "content_type": part.get("Content-Type", ""),
                "cte": part.get("Content-Transfer-Encoding", ""),
                "body": payload.decode("utf-8", "replace") if payload is not None else None,
            })
        headers = []
        for name, value in msg.items():
            decoded = str(email.header.make_header(email.header.decode_header(value)))
            headers.append([name, decoded])
        record = {
            "connection": conn,
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "raw": raw.decode("utf-8", "replace"),
            "headers": headers,
            "multipart": msg.is_multipart(),
            "content_type": msg.get_content_type(),
            "parts": parts,
            "defects": [repr(d) for d in msg.defects],
        }
        n = next(self.mail_ids)
        path = os.path.join(self.dir, f"mail-{n}.json")
        with open(path + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)


class Handler:
    def __init__(self, rec, args):
        self.rec = rec
        self.args = args

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if not self.args.auth:
            responses = [r for r in responses if not r[4:].upper().startswith("AUTH")]
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refuse"):
            return "550 5.1.1 No such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        conn = server.conn_id
        self.rec.store(conn, envelope)
        self.rec.event(conn, "STORED")
        if self.args.drop_after_data is not None:
            transport = server.transport
            loop = asyncio.get_running_loop()

            def drop():
                if server.transport is transport and transport is not None:
                    self.rec.event(conn, "DROP")
                    transport.close()
            loop.call_later(self.args.drop_after_data, drop)
        return "250 Message accepted"

    # CRAM-MD5 (RFC 2195); aiosmtpd ships only PLAIN and LOGIN.
    async def auth_CRAM__MD5(self, server, args):
        challenge = f"<{os.getpid()}.{server.conn_id}@sink>".encode()
        response = await server.challenge_auth(challenge)
        if not isinstance(response, bytes):
            return AuthResult(success=False)
        user, _, digest = response.partition(b" ")
        expected = hmac.new(PASSWORD, challenge, hashlib.md5).hexdigest().encode()
        ok = user == USER and hmac.compare_digest(digest, expected)
        self.rec.event(server.conn_id, "AUTH-OK" if ok else "AUTH-FAIL")
        return AuthResult(success=ok, handled=False)


def make_authenticator(rec):
    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = auth_data.login == USER and auth_data.password == PASSWORD
        rec.event(server.conn_id, "AUTH-OK" if ok else "AUTH-FAIL")
        return AuthResult(success=ok, handled=False)
    return authenticator


class RecordingSMTP(SMTP):
    def __init__(self, rec, args, **kw):
        super().__init__(Handler(rec, args), **kw)
        self.rec = rec
        self.args = args
        self.conn_id = next(rec.conn_ids)
        for cmd, method in list(self._smtp_methods.items()):
            self._smtp_methods[cmd] = self._wrap(cmd, method)

    def _wrap(self, cmd, method):
        async def wrapped(arg):
            if cmd == "AUTH":
                # Only the mechanism: the rest carries credentials.
                self.rec.event(self.conn_id, "AUTH " + ((arg or "").split() or [""])[0])
            else:
                self.rec.event(self.conn_id, (cmd + " " + (arg or "")).strip())
            if cmd == "MAIL":
                self.rec.mail_from_count += 1
                if self.rec.mail_from_count == self.args.drop_at_mail:
                    self.rec.event(self.conn_id, "DROP")
                    self.transport.close()
                    return
                if self.rec.mail_from_count == self.args.stall_at_mail:
                    self.rec.event(self.conn_id, "STALL")
                    # Holds the session until the client goes; with --trickle
                    # a never-ending reply keeps bytes flowing meanwhile.
                    while not self.transport.is_closing():
                        if self.args.trickle:
                            self.transport.write(b"250-wait\r\n")
                        await asyncio.sleep(0.1)
                    return
            await method(arg)
        return wrapped

    def connection_made(self, transport):
        first = self.transport is None
        super().connection_made(transport)
        if first:
            tls = transport.get_extra_info("sslcontext") is not None
            self.rec.event(self.conn_id, f"CONNECT tls={int(tls)}")
        else:
            self.rec.event(self.conn_id, "TLS-UP")

    def connection_lost(self, error):
        self.rec.event(self.conn_id, "DISCONNECT")
        super().connection_lost(error)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--implicit-tls", action="store_true",
                   help="TLS from the first byte instead of STARTTLS")
    p.add_argument("--auth", default="",
                   help="comma-separated mechanisms to offer: PLAIN,LOGIN,CRAM-MD5")
    p.add_argument("--drop-after-data", type=float,
                   help="close the connection this many seconds after each message")
    p.add_argument("--drop-at-mail", type=int, default=0,
                   help="close the connection instead of answering the n-th MAIL FROM")
    p.add_argument("--stall-at-mail", type=int, default=0,
                   help="never answer the n-th MAIL FROM")
    p.add_argument("--trickle", action="store_true",
                   help="while stalled, send a reply continuation line every 0.1 s")
    args = p.parse_args()

    rec = Recorder(args.dir)
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    offered = {m.strip().upper() for m in args.auth.split(",") if m.strip()}
    exclude = [m for m in ("PLAIN", "LOGIN", "CRAM-MD5") if m not in offered]

    loop = asyncio.get_running_loop()

    def factory():
        return RecordingSMTP(
            rec, args,
            hostname="sink.test",
            tls_context=None if args.implicit_tls else ctx,
            auth_require_tls=False,
            auth_exclude_mechanism=exclude,
            authenticator=make_authenticator(rec),
            loop=loop)

    server = await loop.create_server(factory, args.host, 0,
                                      ssl=ctx if args.implicit_tls else None)
    port = server.sockets[0].getsockname()[1]
    port_path = os.path.join(args.dir, "port")
    with open(port_path + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(port_path + ".tmp", port_path)

    done = loop.create_future()

    def on_stdin():
        if not os.read(sys.stdin.fileno(), 4096) and not done.done():
            done.set_result(None)
    loop.add_reader(sys.stdin.fileno(), on_stdin)
    await done
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
