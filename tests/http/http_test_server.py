#!/usr/bin/python3
"""A small HTTP server for the HTTP client tests, on 127.0.0.1 at a free port.

Prints "PORT <n>" once it listens. Paths:
  /echo            200, the request body back; the request's Content-Type and SOAPAction in
                   the X-Got-Content-Type and X-Got-SOAPAction response headers
  /status/<code>   that status with its standard reason phrase and a short body
  /delay/<ms>      waits before answering 200
  /stall           sends the headers and part of the body, then stops sending
  /big/<n>         200 with n bytes of body
  /noread          never reads the request body and never answers
With --tls the server speaks HTTPS with a freshly made self-signed certificate.
"""
import http.server
import os
import socketserver
import ssl
import subprocess
import sys
import tempfile
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length else b""

    def _answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        parts = self.path.strip("/").split("/")
        if parts[0] == "noread":
            time.sleep(30)
            return
        body = self._body()
        if parts[0] == "echo":
            self._answer(200, body, [("X-Got-Content-Type", self.headers.get("Content-Type", "")),
                                     ("X-Got-SOAPAction", self.headers.get("SOAPAction", ""))])
        elif parts[0] == "status":
            self._answer(int(parts[1]), b"error body")
        elif parts[0] == "delay":
            time.sleep(int(parts[1]) / 1000.0)
            self._answer(200, b"late")
        elif parts[0] == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(30)
        elif parts[0] == "big":
            self._answer(200, b"b" * int(parts[1]))
        else:
            self._answer(404)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if "--tls" in sys.argv:
        workdir = tempfile.mkdtemp()
        key, cert = os.path.join(workdir, "key.pem"), os.path.join(workdir, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
