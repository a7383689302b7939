"""Throw-away signing material for the tests: a root, a code-signing certificate in a
password-protected PKCS#12 file, and a local RFC 3161 time-stamp server, all under one temporary
directory, made with openssl."""

import http.server
import os
import shutil
import subprocess
import tempfile
import threading

TSA_CONFIG = """\
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
dir = {dir}
serial = $dir/tsa-serial
crypto_device = builtin
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True, timeout=120)


class TestPki:
    """root.pem, a code signer in signer.p12 (password in password.txt) and a time-stamp signer,
    both issued by the root. close() removes everything."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qel-pki-")
        d = self.dir
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "root.key",
                "-out", "root.pem", "-days", "2", "-subj", "/CN=qel test root",
                "-addext", "basicConstraints=critical,CA:true",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
        self._issue("signer", "extendedKeyUsage=codeSigning")
        self._issue("tsa", "extendedKeyUsage=critical,timeStamping")
        self.password = "test-pw-" + os.urandom(6).hex()
        self.password_file = os.path.join(d, "password.txt")
        with open(self.password_file, "w") as f:
            f.write(self.password)
        openssl("pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.pem",
                "-certfile", "root.pem", "-out", "signer.p12",
                "-passout", "file:password.txt", cwd=d)
        self.pkcs12 = os.path.join(d, "signer.p12")
        self.root = os.path.join(d, "root.pem")
        with open(os.path.join(d, "tsa.cnf"), "w") as f:
            f.write(TSA_CONFIG.format(dir=d))
        with open(os.path.join(d, "tsa-serial"), "w") as f:
            f.write("01\n")
        self._server = None

    def _issue(self, name, usage):
        d = self.dir
        with open(os.path.join(d, name + ".ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n%s\n" % usage)
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
                "-out", name + ".csr", "-subj", "/CN=qel test " + name, cwd=d)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "root.pem", "-CAkey", "root.key",
                "-CAcreateserial", "-days", "2", "-out", name + ".pem",
                "-extfile", name + ".ext", cwd=d)

    def start_timestamp_server(self):
        """Serves time-stamp replies on a free loopback port; answers its URL."""
        pki = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with tempfile.TemporaryDirectory(dir=pki.dir) as work:
                    with open(os.path.join(work, "q.tsq"), "wb") as f:
                        f.write(query)
                    done = subprocess.run(
                        ["openssl", "ts", "-reply", "-config", os.path.join(pki.dir, "tsa.cnf"),
                         "-queryfile", "q.tsq", "-signer", os.path.join(pki.dir, "tsa.pem"),
                         "-inkey", os.path.join(pki.dir, "tsa.key"), "-out", "r.tsr"],
                        cwd=work, capture_output=True, timeout=60)
                    reply = open(os.path.join(work, "r.tsr"), "rb").read() \
                        if done.returncode == 0 else b""
                self.send_response(200 if reply else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        return "http://127.0.0.1:%d/" % self._server.server_address[1]

    def sign_env(self, timestamp_url=None):
        env = {"QEL_SIGN_PKCS12": self.pkcs12, "QEL_SIGN_PASSWORD_FILE": self.password_file}
        if timestamp_url:
            env["QEL_SIGN_TIMESTAMP_URL"] = timestamp_url
        return env

    def verify(self, path):
        """osslsigncode verify against the test root (signature and time stamp); answers the
        CompletedProcess (text)."""
        return subprocess.run(["osslsigncode", "verify", "-CAfile", self.root,
                               "-TSA-CAfile", self.root, "-in", path],
                              capture_output=True, text=True, timeout=120)

    def close(self):
        if self._server:
            self._server.shutdown()
            self._server.server_close()
        shutil.rmtree(self.dir, ignore_errors=True)
