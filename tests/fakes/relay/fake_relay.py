#!/usr/bin/env python3
"""A relay service of our own for tests: sessions, the WebSocket routing
between the devices of one group, presence, a blob store, and switches that
make it misbehave. Listens on 127.0.0.1 only.

Usage: fake_relay.py STATE_DIR [--plain] [--cert-host NAME]...
Prints "listening PORT" and, with TLS, "ca PATH" (a test authority made
here, trusted by nobody but the test run)."""
import argparse
import asyncio
import json
import os
import secrets
import ssl
import subprocess
import sys
import time

from aiohttp import web, WSMsgType

GROUP_DEVICE_LIMIT = 10


def make_ca(state, cert_hosts):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    ca_key, ca_pem = os.path.join(state, "ca.key"), os.path.join(state, "ca.pem")
    key, csr, crt = (os.path.join(state, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(state, "ext.cnf")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem,
        "-days", "2", "-subj", "/CN=Bramblet test authority")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
        "/CN=" + cert_hosts[0])
    san = ",".join(("IP:" if h[0].isdigit() else "DNS:") + h for h in cert_hosts)
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n" % san)
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-out",
        crt, "-days", "2", "-extfile", ext)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(crt, key)
    return ctx, ca_pem


class Relay:
    def __init__(self):
        self.sessions = {}  # token -> {device, group, expires}
        self.sockets = {}  # (group, device) -> ws
        self.blobs = {}  # id -> {to, from, group, data}
        self.deleted = {}  # id -> blob, kept for re-announcing
        self.delivered = {}  # device -> last binary frame delivered to it
        self.session_answers = []  # queued {status, body, headers}
        self.blob_get_answers = []  # queued statuses for downloads
        self.upload_answers = []  # queued statuses for uploads
        self.expires_in_ms = 3600 * 1000
        self.limits = {"inlineMax": 1048576, "blobMax": 536870912}
        self.silent = False
        self.pinger = None  # task sending protocol pings to every device
        self.log = []  # what happened, for the test to read

    def note(self, what):
        self.log.append(what)

    @staticmethod
    async def close_with(ws, code):
        # Straight through the protocol writer: WebSocketResponse.close() from
        # another task first ends the reading task, which may close with 1000.
        try:
            await ws._writer.close(code, b"")
        except Exception:
            pass

    def session_of(self, request):
        auth = request.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return None
        s = self.sessions.get(auth[7:])
        if s is None or s["expires"] < time.time() * 1000:
            return None
        return s

    async def session(self, request):
        self.note("session")
        if self.session_answers:
            a = self.session_answers.pop(0)
            if a.get("hang"):
                await asyncio.sleep(3600)
            return web.Response(status=a["status"], body=a.get("body", "").encode(),
                                headers=a.get("headers", {}))
        body = await request.json()
        device, group = body["deviceId"].lower(), body["groupSecret"]
        devices = {s["device"] for s in self.sessions.values() if s["group"] == group}
        if device not in devices and len(devices) >= GROUP_DEVICE_LIMIT:
            return web.json_response({"error": "device_limit"}, status=403)
        token = secrets.token_urlsafe(24)
        expires = int(time.time() * 1000) + self.expires_in_ms
        self.sessions[token] = {"device": device, "group": group, "expires": expires}
        return web.json_response({"token": token, "expiresAt": expires, "limits": self.limits})

    async def send_json(self, ws, obj):
        try:
            await ws.send_str(json.dumps(obj))
        except Exception:
            pass

    def group_sockets(self, group, but=None):
        return [(d, ws) for (g, d), ws in list(self.sockets.items()) if g == group and d != but]

    async def websocket(self, request):
        s = self.session_of(request)
        if s is None:
            return web.Response(status=401)
        ws = web.WebSocketResponse(max_msg_size=4 * 1048576)
        await ws.prepare(request)
        group, device = s["group"], s["device"]
        old = self.sockets.get((group, device))
        self.sockets[(group, device)] = ws
        if old is not None:
            await self.close_with(old, 4000)
        self.note("connected " + device)
        await self.send_json(ws, {"t": "peers", "peers": [d for d, _ in self.group_sockets(group, device)]})
        for _, other in self.group_sockets(group, device):
            await self.send_json(other, {"t": "join", "id": device})
        for bid, b in list(self.blobs.items()):
            if b["to"] == device and b["group"] == group:
                await self.send_json(ws, {"t": "blob", "id": bid, "from": b["from"]})
        try:
            async for msg in ws:
                if self.silent:
                    continue
                if msg.type == WSMsgType.BINARY:
                    await self.route(group, device, msg.data)
                elif msg.type == WSMsgType.TEXT and msg.data == "ping":
                    self.note("ping " + device)
        finally:
            if self.sockets.get((group, device)) is ws:
                del self.sockets[(group, device)]
                for _, other in self.group_sockets(group, device):
                    await self.send_json(other, {"t": "leave", "id": device})
        return ws

    async def route(self, group, sender, data):
        if len(data) < 16:
            return
        to = data[:16]
        frame = bytes.fromhex(sender.replace("-", "")) + data[16:]
        if to == bytes(16):
            targets = self.group_sockets(group, sender)
        else:
            hx = to.hex()
            target = "%s-%s-%s-%s-%s" % (hx[:8], hx[8:12], hx[12:16], hx[16:20], hx[20:])
            ws = self.sockets.get((group, target))
            if ws is None:
                self.note("offline " + target)
                await self.send_json(self.sockets[(group, sender)],
                                     {"t": "error", "code": "offline", "to": target})
                return
            targets = [(target, ws)]
        for d, ws in targets:
            self.delivered[d] = frame
            self.note("frame %s %d" % (d, len(frame)))
            try:
                await ws.send_bytes(frame)
            except Exception:
                pass

    async def upload(self, request):
        s = self.session_of(request)
        if s is None:
            return web.Response(status=401)
        if self.upload_answers:
            return web.Response(status=self.upload_answers.pop(0), headers={"Location": "/x"})
        to = request.query.get("to", "").lower()
        data = await request.read()
        bid = secrets.token_hex(12)
        self.blobs[bid] = {"to": to, "from": s["device"], "group": s["group"], "data": data}
        self.note("blob %s %d" % (bid, len(data)))
        ws = self.sockets.get((s["group"], to))
        if ws is not None:
            await self.send_json(ws, {"t": "blob", "id": bid, "from": s["device"]})
        return web.json_response({"id": bid}, status=201)

    async def download(self, request):
        s = self.session_of(request)
        b = self.blobs.get(request.match_info["id"])
        if s is None or b is None or b["to"] != s["device"]:
            return web.Response(status=404)
        self.note("download " + request.match_info["id"])
        if self.blob_get_answers:
            a = self.blob_get_answers.pop(0)
            if a == "cut":
                resp = web.StreamResponse(headers={"Content-Length": str(len(b["data"]))})
                await resp.prepare(request)
                await resp.write(b["data"][:10])
                request.transport.close()
                return resp
            return web.Response(status=a, body=b"not the blob at all", headers={"Location": "/x"})
        return web.Response(body=b["data"], content_type="application/octet-stream")

    async def delete(self, request):
        s = self.session_of(request)
        bid = request.match_info["id"]
        b = self.blobs.get(bid)
        if s is None or b is None or b["to"] != s["device"]:
            return web.Response(status=404)
        self.deleted[bid] = self.blobs.pop(bid)
        self.note("deleted " + bid)
        return web.Response(status=204)

    async def ping_all(self, every):
        while True:
            await asyncio.sleep(every)
            for ws in list(self.sockets.values()):
                try:
                    await ws.ping()
                except Exception:
                    pass

    async def control(self, request):
        what = request.match_info["what"]
        body = await request.json() if request.can_read_body else {}
        if what == "log":
            return web.json_response(self.log)
        if what == "session-answers":
            self.session_answers = list(body)
        elif what == "blob-get-answers":
            self.blob_get_answers.extend(body)
        elif what == "upload-answers":
            self.upload_answers.extend(body)
        elif what == "limits":
            self.limits = body
        elif what == "silent":
            self.silent = body["on"]
        elif what == "close":
            for ws in list(self.sockets.values()):
                await self.close_with(ws, body["code"])
        elif what == "replay-frame":
            for (g, d), ws in list(self.sockets.items()):
                if d == body["to"] and d in self.delivered:
                    await ws.send_bytes(self.delivered[d])
        elif what == "reannounce":
            for bid, b in list(self.deleted.items()):
                self.blobs[bid] = b
                ws = self.sockets.get((b["group"], b["to"]))
                if ws is not None:
                    await self.send_json(ws, {"t": "blob", "id": bid, "from": b["from"]})
        elif what == "pings":
            # Protocol pings every N seconds and nothing else (0 stops them).
            if self.pinger is not None:
                self.pinger.cancel()
                self.pinger = None
            if body["every"] > 0:
                self.pinger = asyncio.ensure_future(self.ping_all(body["every"]))
        elif what == "huge-frame":
            for ws in list(self.sockets.values()):
                await ws.send_bytes(bytes(3 * 1048576))
        return web.json_response({"ok": True})


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("state")
    ap.add_argument("--plain", action="store_true")
    ap.add_argument("--cert-host", action="append")
    args = ap.parse_args()
    relay = Relay()
    app = web.Application(client_max_size=600 * 1048576)
    app.router.add_post("/v1/session", relay.session)
    app.router.add_get("/v1/ws", relay.websocket)
    app.router.add_post("/v1/blobs", relay.upload)
    app.router.add_get("/v1/blobs/{id}", relay.download)
    app.router.add_delete("/v1/blobs/{id}", relay.delete)
    app.router.add_route("*", "/_control/{what}", relay.control)
    ssl_ctx, ca = (None, None) if args.plain else make_ca(args.state, args.cert_host or ["127.0.0.1"])
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=ssl_ctx)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print("listening %d" % port, flush=True)
    if ca:
        print("ca " + ca, flush=True)
    # Ends with the test: its standard input closes.
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)


asyncio.run(main())
