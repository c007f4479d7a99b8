#!/usr/bin/python3
"""A stand-in for the usage service: HTTPS on 127.0.0.1 with an authority
made at start, every request reported, answers chosen by the test.

    usage_service.py --dir DIR --host NAME [--cert-host OTHER]

Writes DIR/ca.pem (the authority to trust) and prints one JSON line
{"port": N}. Then, on standard output, one JSON line per request
{"request": {"method", "path", "content_type", "body"}} as it arrives.

Standard input takes JSON lines {"id": K, "answer": {...}}, acknowledged with
{"ack": K}. Each answer is used once, in order, for the next request to its
"path" (any path when absent); without one a request gets 200. Answer fields:
"status", "retry_after" (header text), "mode": "normal", "silent" (never
answers), "huge" (a body far larger than any client takes) or "redirect" (Location to /moved).
End of input ends the service.
"""

import argparse
import asyncio
import datetime
import json
import logging
import os
import ssl
import sys
import threading

from aiohttp import web
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

out_lock = threading.Lock()
answers_lock = threading.Lock()
answers = []


def say(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def make_certificates(folder, host):
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Test usage authority")])
    ca = (x509.CertificateBuilder()
          .subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(hours=1))
          .not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                         critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    leaf = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, host)]))
            .issuer_name(ca_name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(host)]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    with open(os.path.join(folder, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(pem))
    cert_path = os.path.join(folder, "service.pem")
    key_path = os.path.join(folder, "service.key")
    with open(cert_path, "wb") as f:
        f.write(leaf.public_bytes(pem))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


def take_answer(path):
    with answers_lock:
        for i, a in enumerate(answers):
            if a.get("path") in (None, path):
                return answers.pop(i)
    return {}


async def handle(request):
    body = await request.read()
    say({"request": {"method": request.method, "path": request.path,
                     "content_type": request.headers.get("Content-Type"),
                     "body": body.decode("utf-8", "replace")}})
    a = take_answer(request.path)
    mode = a.get("mode", "normal")
    headers = {}
    if a.get("retry_after") is not None:
        headers["Retry-After"] = a["retry_after"]
    if mode == "silent":
        await asyncio.sleep(3600)
    if mode == "huge":
        resp = web.StreamResponse(status=a.get("status", 200), headers=headers)
        await resp.prepare(request)
        chunk = b"x" * 65536
        # 64 MiB, or until the client hangs up.
        for _ in range(1024):
            if request.transport is None or request.transport.is_closing():
                break
            await resp.write(chunk)
        return resp
    if mode == "redirect":
        headers["Location"] = "/moved"
    return web.Response(status=a.get("status", 200), headers=headers, text="")


def read_commands(loop, stop):
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        if "answer" in cmd:
            with answers_lock:
                answers.append(cmd["answer"])
        say({"ack": cmd.get("id")})
    loop.call_soon_threadsafe(stop.set)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--host", required=True)
    p.add_argument("--cert-host")
    args = p.parse_args()
    # A client that hangs up on a long answer is expected here, not news.
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    cert, key = make_certificates(args.dir, args.cert_host or args.host)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)

    app = web.Application(client_max_size=16 * 1024 * 1024)
    app.router.add_route("*", "/{tail:.*}", handle)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=ctx)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    say({"port": port})

    stop = asyncio.Event()
    threading.Thread(target=read_commands, args=(asyncio.get_running_loop(), stop),
                     daemon=True).start()
    await stop.wait()
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
