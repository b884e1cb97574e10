#!/usr/bin/env python3
"""Black-box smoke test of the Windows program under wine, run side by side
with the Linux program on the same requests, so that every difference
between the two shows up.

usage: smoke.py WINDOWS_EXE LINUX_BUILD_DIR

LINUX_BUILD_DIR is a normal build (it provides src/server/zqw_live and the
EDFlib reader tests/windows/edf_dump). Beside WINDOWS_EXE lie the fake
Windows Runtime Bluetooth classes, fake_winrt.dll, and fake_winrt_walk.exe:
after the runs without them, the fake is registered in the same prefix and
the Bluetooth link is tested against it (winrt_fake.py, and the page in
Chromium, winrt_page.test.js). Wine runs with WINEDEBUG=-all in a
temporary WINEPREFIX and a temporary HOME (wine links the Windows user's
Documents folder to HOME, which must not be the real one); its server is
stopped with `wineserver -k` at the end. Every wait is bounded.
"""
import glob
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

import winrt_fake

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RULE = "=" * 60
ODD_NAME = "Aufnahme \u00e9 \u00fc.txt"  # a recording named beyond ASCII
STRAP = "/start_live?address=E4%3A2F%3A1A%3AB2%3AC3%3AD4&device=Polar%20H10%20A1B2C3D4"
EXPORT_SUFFIXES = ["_ECG.txt", "_HR.txt", "_markers.csv", ".edf", "_ZQW_logpower.csv", "_report.pdf"]


def resource(rel):
    with open(os.path.join(SOURCE, "Resources", rel), "rb") as f:
        return f.read()


def free_port_run(count, start):
    """The first of `count` consecutive free ports from `start` on."""
    port = start
    while port + count < 65000:
        held = []
        try:
            for p in range(port, port + count):
                s = socket.socket()
                s.bind(("127.0.0.1", p))
                held.append(s)
            return port
        except OSError:
            port = p + 1
        finally:
            for s in held:
                s.close()
    raise RuntimeError("no run of free ports")


class Program:
    """One running program: its console output, its port, its HTTP answers."""

    def __init__(self, label, argv, env, cwd, data_dir):
        self.label, self.data_dir, self.cwd = label, data_dir, cwd
        self.out_path = os.path.join(cwd, "stdout.txt")
        self.err_path = os.path.join(cwd, "stderr.txt")
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=open(self.out_path, "wb"), stderr=open(self.err_path, "wb"))
        self.port = None

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read()

    def errors(self):
        with open(self.err_path, "rb") as f:
            return f.read()

    def wait_banner(self, timeout):
        end = time.time() + timeout
        while time.time() < end:
            text = self.output().decode("utf-8", "replace").replace("\r\n", "\n")
            m = re.search(r"Open your browser at:  http://127\.0\.0\.1:(\d+)/\n  Close this window to stop\.\n" + RULE + "\n", text)
            if m:
                self.port = int(m.group(1))
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def get(self, target, body=None, timeout=60):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, target), data=body,
                                     method="POST" if body is not None else "GET")
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.read()

    def json(self, target, body=None):
        return json.loads(self.get(target, body).decode("utf-8"))

    def status_field_text(self, key):
        """A key's value in "/status" as the program wrote it (the same text, not a parsed number)."""
        text = self.get("/status").decode("utf-8")
        m = re.search(r'"%s":([^,}]*)' % re.escape(key), text)
        return m.group(1) if m else None

    def wait_replay_end(self, timeout):
        end = time.time() + timeout
        while time.time() < end:
            s = self.json("/status")
            if not s["running"]:
                return s
            time.sleep(0.1)
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            if self.wait_exit(10) is None:
                self.proc.kill()
                self.wait_exit(10)


class Run:
    """The checks on one program; `facts` collects what is compared between the two."""

    def __init__(self, program, edf_dump):
        self.p, self.edf_dump = program, edf_dump
        self.failures, self.notes, self.facts = [], [], {}

    def check(self, ok, what):
        self.notes.append(("ok   " if ok else "FAIL ") + what)
        if not ok:
            self.failures.append(what)
        return ok

    def banner(self):
        raw = self.p.output()
        self.facts["console line ends"] = "CR LF" if b"\r\n" in raw else "LF"
        text = raw.decode("utf-8", "replace").replace("\r\n", "\n")
        expected = (RULE + "\n  Zequavi Live 1.0.0 is running\n  Open your browser at:  http://127.0.0.1:%d/\n"
                    "  Close this window to stop.\n" + RULE + "\n") % self.p.port
        self.check(expected in text, "banner")
        logo = re.search(r"  Report logo loaded \((\d+)x(\d+)\)\.\n", text)
        self.check(bool(logo) and text.find("Report logo loaded") < text.find(RULE), "report-logo line before the banner")
        self.facts["report-logo line"] = logo.group(0) if logo else None

    def static_files(self):
        for target, rel in [("/", "web/index.html"), ("/ball.png", "web/ball.png")]:
            body = self.p.get(target)
            self.facts["GET " + target] = body
            self.check(body == resource(rel), "GET %s is the embedded copy, byte for byte" % target)

    def replay_sample(self):
        self.check(self.p.get("/start_replay?dir=samples&file=Sample%201.txt&speed=1000") == b'{"ok":true}',
                   "/start_replay of Sample 1 at speed 1000")
        self.check(self.p.wait_replay_end(60) is not None, "the replay ends")
        for key in ("hr", "zqw"):
            self.facts["/status " + key] = self.p.status_field_text(key)
        self.check(self.facts["/status hr"] not in (None, "null"), "/status has hr after the replay")

    def save(self, tag):
        reply = self.p.json("/save")
        if not self.check(reply.get("ok") is True, "/save (%s) answers ok" % tag):
            return None
        path = os.path.join(self.p.data_dir, "recordings", reply["file"])
        self.check(os.path.isfile(path), "/save (%s) writes into Documents/ZQW-Live/recordings" % tag)
        data = open(path, "rb").read() if os.path.isfile(path) else b""
        lines = data.split(b"\r\n")
        self.check(data.endswith(b"\r\n") and b"\n" not in data.replace(b"\r\n", b"") and
                   len(lines) - 1 == reply["count"], "/save (%s): %d lines, each ended by CR LF" % (tag, reply["count"]))
        self.facts["saved recording (%s)" % tag] = data
        return data

    def run_export(self, what):
        """Starts an export and waits for its end; its reply when it ended done, else None."""
        self.check(self.p.get("/export").startswith(b'{"ok":true'), "/export%s starts" % what)
        end, reply = time.time() + 240, None
        while time.time() < end:
            reply = self.p.json("/export_status")
            if reply.get("status") != "exporting":
                break
            time.sleep(0.2)
        ok = self.check(reply and reply.get("status") == "done", "/export%s ends done: %s" % (what, reply))
        return reply if ok else None

    def export(self):
        reply = self.run_export("")
        if reply is None:
            return
        folder = os.path.join(self.p.data_dir, "exports", reply["result"]["folder"])
        stem = os.path.join(folder, "Sample_1.txt")
        self.check(all(os.path.isfile(stem + s) for s in EXPORT_SUFFIXES), "/export writes all six files")
        for s in EXPORT_SUFFIXES:
            if os.path.isfile(stem + s) and s not in (".edf", "_report.pdf"):
                self.facts["export " + s] = open(stem + s, "rb").read()
        qpdf = subprocess.run(["qpdf", "--check", stem + "_report.pdf"], capture_output=True, timeout=60)
        self.check(qpdf.returncode == 0, "qpdf --check passes on the report")
        dump = subprocess.run([self.edf_dump, stem + ".edf"], capture_output=True, timeout=60)
        self.check(dump.returncode == 0 and b"filetype 1" in dump.stdout, "EDFlib reads the EDF+ file back")
        self.facts["export .edf as EDFlib reads it"] = dump.stdout

    def long_name(self):
        # A name of 200 letters: the export's paths pass MAX_PATH on Windows
        # and go to the system in the long-path form.
        name, cut = "L" * 200, "L" * 100
        target = "/start_replay?dir=samples&file=Sample%201.txt&speed=1000&name=" + name
        self.check(self.p.get(target) == b'{"ok":true}', "/start_replay with a 200-letter name")
        self.check(self.p.wait_replay_end(60) is not None, "the replay with a long name ends")
        reply = self.run_export(" with a long name")
        if reply is None:
            return
        self.facts["long-name export folder"] = reply["result"]["folder"]
        stem = os.path.join(self.p.data_dir, "exports", reply["result"]["folder"], cut)
        self.check(len(stem) > 260 and all(os.path.isfile(stem + s) for s in EXPORT_SUFFIXES),
                   "the long-name export writes all six files")
        for s in ("_ECG.txt", "_markers.csv", "_ZQW_logpower.csv"):
            if os.path.isfile(stem + s):
                self.facts["long-name export " + s] = open(stem + s, "rb").read()

    def odd_name(self):
        shutil.copyfile(os.path.join(SOURCE, "Resources", "sample_data", "Sample 2.txt"),
                        os.path.join(self.p.data_dir, "recordings", ODD_NAME))
        listed = self.p.json("/recordings")
        # Saved names carry the second of the save: the /save and the
        # export's own save share a name when they fall in the same second,
        # which depends on each side's speed, so distinct names are compared.
        timeless = {key: list(dict.fromkeys(re.sub(r"\d{8}-\d{6}", "<time>", name) for name in names))
                    for key, names in listed.items()}
        self.facts["/recordings"] = json.dumps(timeless, sort_keys=True)
        self.check(ODD_NAME in listed.get("saved", []), "/recordings lists %r" % ODD_NAME)
        target = "/start_replay?dir=saved&file=%s&speed=1000" % urllib.parse.quote(ODD_NAME)
        self.check(self.p.get(target) == b'{"ok":true}', "%r replays" % ODD_NAME)
        status = self.p.wait_replay_end(60)
        self.check(status is not None and status["source_label"] == ODD_NAME and status["hr"] is not None,
                   "the replay of %r runs to its end with a heart rate" % ODD_NAME)
        self.facts["/status hr (%s)" % ODD_NAME] = self.p.status_field_text("hr")
        self.save(ODD_NAME)

    def odd_upload(self):
        # An uploaded file keeps its name on disk and in the batch's table.
        self.p.get("/batch_new")
        rel = "J\u00fcrgen/" + ODD_NAME
        reply = self.p.get("/batch_upload?rel=" + urllib.parse.quote(rel),
                           body=resource("sample_data/Sample 1.txt"))
        self.check(reply == b'{"ok":true}', "/batch_upload of %r" % rel)
        self.check(os.path.isfile(os.path.join(self.p.data_dir, "_upload_tmp", rel)), "the upload is stored as %r" % rel)
        self.check(self.p.get("/batch_run?mode=single&batchname=uploads") == b'{"ok":true}', "/batch_run")
        end, reply = time.time() + 240, {}
        while time.time() < end:
            reply = self.p.json("/batch_status")
            if reply.get("status") == "done":
                break
            time.sleep(0.2)
        self.check(reply.get("result") == {"reports": 1}, "the batch ends with one report: %s" % reply)
        csv_path = os.path.join(self.p.data_dir, "exports", "uploads_export", "uploads_ZQW_logpower.csv")
        csv = open(csv_path, "rb").read() if os.path.isfile(csv_path) else b""
        self.check(csv.split(b"\r\n")[0] == ("cycle," + ODD_NAME).encode("utf-8"),
                   "the batch table names the upload %r" % ODD_NAME)
        self.facts["batch logpower table"] = csv

    def live(self):
        self.check(self.p.get(STRAP) == b'{"ok":true}', "/start_live on the simulated strap")
        end, status = time.time() + 30, {}
        while time.time() < end:
            status = self.p.json("/status")
            if status["bt_status"] == "Streaming ECG\u2026" and status["hr"] is not None and status["elapsed"] > 8:
                break
            time.sleep(0.2)
        self.check(status.get("bt_status") == "Streaming ECG\u2026", "live session reaches 'Streaming ECG\u2026'")
        hr = status.get("hr")
        self.check(hr is not None and abs(hr - 65) < 5, "live hr near 65: %s" % hr)
        self.facts["live hr (rounded)"] = None if hr is None else round(hr)
        self.p.get("/stop")

    def raw_status_line(self, head):
        """The status line the program answers raw request bytes with."""
        with socket.create_connection(("127.0.0.1", self.p.port), timeout=60) as c:
            try:
                c.sendall(head)
            except OSError:
                pass  # refused before the whole head was read; the answer is already there
            reply = b""
            while b"\r\n" not in reply:
                chunk = c.recv(4096)
                if not chunk:
                    break
                reply += chunk
        return reply.split(b"\r\n")[0].decode("latin-1")

    def hostile(self):
        host = "Host: 127.0.0.1:%d\r\n" % self.p.port
        line = self.raw_status_line(("GET /start_replay?file=Sample%%201.txt&pad=%s HTTP/1.1\r\n%s"
                                     "Sec-Fetch-Site: cross-site\r\n\r\n" % ("x" * 1200000, host)).encode())
        self.facts["1.2 MB head"] = line
        self.check(line == "HTTP/1.1 431 Request Header Fields Too Large", "a 1.2 MB head gets 431: %s" % line)
        line = self.raw_status_line(("POST /batch_upload?rel=c.txt HTTP/1.1\r\n%sTransfer-Encoding: chunked\r\n\r\n"
                                     "4\r\n100\n\r\n0\r\n\r\n" % host).encode())
        self.facts["chunked POST"] = line
        self.check(line == "HTTP/1.1 411 Length Required", "a chunked POST gets 411: %s" % line)
        # An event stream whose client never reads is reset once it has
        # taken nothing for ZQW_HTTP_STREAM_STALL_MS (a replay makes the
        # events large enough to fill the buffers soon).
        self.p.get("/start_replay?dir=samples&file=Sample%201.txt&speed=1")
        c = socket.socket()
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.connect(("127.0.0.1", self.p.port))
        c.sendall(("GET /stream HTTP/1.1\r\n%s\r\n" % host).encode())
        watch = select.poll()
        watch.register(c, select.POLLERR | select.POLLHUP)
        reset = bool(watch.poll(90000))
        c.close()
        self.p.get("/stop")
        self.facts["stalled stream reset"] = reset
        self.check(reset, "an event stream whose client never reads is reset")
        self.check(self.p.json("/status")["mode"] == "replay", "/status answers after the attacks")

    def ble_log(self):
        # Without ZQW_DATA the log and the data share the profile's Documents/ZQW-Live.
        path = os.path.join(self.p.data_dir, "zqw_log.txt")
        data = open(path, "rb").read() if os.path.isfile(path) else b""
        self.check(data.endswith(b"\r\n") and b"[BLE] " in data, "Bluetooth log at Documents/ZQW-Live/zqw_log.txt, CR LF lines")

    def all(self):
        steps = [self.banner, self.static_files, self.replay_sample, lambda: self.save("Sample 1"), self.export,
                 self.odd_name, self.odd_upload, self.long_name, self.hostile, self.live, self.ble_log]
        for step in steps:
            try:
                step()
            except Exception as e:  # a step that breaks is a failure, and the others still run
                self.check(False, "step raised %r" % e)


def all_ports_taken(argv, env, cwd, first):
    """Exit code and standard error of a start with 50 ports held."""
    held = []
    for p in range(first, first + 50):
        s = socket.socket()
        s.bind(("127.0.0.1", p))
        s.listen(1)
        held.append(s)
    try:
        r = subprocess.run(argv + [str(first)], env=env, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        return r.returncode, r.stderr
    finally:
        for s in held:
            s.close()


def plain_start(argv, env, run_dir, port):
    """A start without the simulated radio and with a data folder named in
    ZQW_DATA with letters beyond ASCII (wine hands the variable over in
    UTF-16, from the UTF-8 locale): the folder is made, and there is no
    Bluetooth adapter. Returns the failures."""
    odd_folder = "D\u00e4t\u00e4 \u00fc"
    os.makedirs(run_dir)
    plain_env = {k: v for k, v in env.items() if k != "ZQW_BLE"}
    prog = Program("windows", argv + [str(port)],
                   dict(plain_env, ZQW_DATA="C:\\" + odd_folder, SMOKE_SIDE="plain-start"), run_dir, None)
    try:
        up = prog.wait_banner(120)
        adapter = prog.get("/bt_available") if up else None
    finally:
        prog.stop()
    made = os.path.isdir(os.path.join(env["WINEPREFIX"], "drive_c", odd_folder, "recordings"))
    failures = []
    for ok, what in [(up and made, "ZQW_DATA=C:\\%s is the data folder" % odd_folder),
                     (adapter == b'{"available":false}', "no Bluetooth adapter without ZQW_BLE=sim: %s" % adapter)]:
        print(("ok   " if ok else "FAIL ") + "windows: " + what)
        if not ok:
            failures.append("windows: " + what)
    return failures


def fake_bluetooth(exe, argv, env, cwd, tmp, data_dir, first_port):
    """Registers the fake Windows Runtime Bluetooth classes, walks them with
    the fake's own program, then runs the link's table and the page against
    them. Returns the failures."""
    built = os.path.dirname(exe)
    dll = os.path.join(tmp, "fake", "fake_winrt.dll")
    os.makedirs(os.path.dirname(dll))
    shutil.copy(os.path.join(built, "fake_winrt.dll"), dll)
    failures = winrt_fake.register(env, cwd, dll)
    walk_dir = os.path.join(tmp, "fake-walk")
    os.makedirs(walk_dir)
    walk = subprocess.run(["wine", os.path.join(built, "fake_winrt_walk.exe")], cwd=cwd, stdin=subprocess.DEVNULL,
                          env=dict(env, ZQW_FAKE_WINRT_DIR=winrt_fake.wine_path(walk_dir)), capture_output=True, timeout=120)
    ok = walk.returncode == 0
    print(("ok   " if ok else "FAIL ") + "winrt: the fake's own walk through the registered classes")
    if not ok:
        print(walk.stdout.decode("utf-8", "replace"))
        failures.append("winrt: the fake's own walk")

    table, figures, seconds = winrt_fake.run(argv, env, cwd, tmp, data_dir, first_port, Program)
    failures += table
    print("  winrt table: %.1f s" % seconds)

    # The page's own Scan and Start, in Chromium, against the program under wine.
    wrapper = os.path.join(tmp, "zqw_live_wine.sh")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec wine "%s" "$@"\n' % argv[-1])
    os.chmod(wrapper, 0o755)
    page_dir = os.path.join(tmp, "fake-page")
    os.makedirs(page_dir)
    page_env = {k: env[k] for k in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "LANG", "HOME")}
    page_env["ZQW_FAKE_WINRT_DIR"] = winrt_fake.wine_path(page_dir)
    page_env["SMOKE_SIDE"] = "winrt-page"
    node_env = {k: v for k, v in os.environ.items() if not k.startswith("ZQW_")}
    node_env["ZQW_WINE_ENV"] = json.dumps(page_env)
    node_env["ZQW_WEB_ARTIFACTS"] = os.path.join(tmp, "page-artifacts")
    t0 = time.time()
    try:
        page = subprocess.run(["node", os.path.join(SOURCE, "tests", "windows", "winrt_page.test.js"), wrapper],
                              cwd=os.path.join(SOURCE, "tests", "windows"), env=node_env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=240)
        ok, output = page.returncode == 0, page.stdout + page.stderr
    except subprocess.TimeoutExpired as e:
        ok, output = False, (e.stdout or b"") + (e.stderr or b"")
    print(("ok   " if ok else "FAIL ") + "winrt: the page's Scan and Start stream from the fake strap (%.1f s)" %
          (time.time() - t0))
    if not ok:
        print(output.decode("utf-8", "replace"))
        failures.append("winrt: the page's Scan and Start")
    for figure in figures:
        print("== measured: " + figure)
    return failures


def compare(win, lin):
    """Prints every fact in which the runs differ; returns the failures.
    Results must not depend on the system: only the console's line ends
    may differ (the C runtime's text mode on Windows)."""
    print("== differences between the Windows and the Linux run")
    shown = []
    for key in sorted(set(win) | set(lin)):
        a, b = win.get(key), lin.get(key)
        if a == b:
            continue
        show = lambda v: repr(v if not isinstance(v, bytes) or len(v) < 80 else v[:60] + b"...")
        print("  %s: windows %s, linux %s" % (key, show(a), show(b)))
        shown.append(key)
    if not shown:
        print("  none")
    return ["windows and linux differ in %s" % key for key in shown if key != "console line ends"]


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    exe, linux_build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    edf_dump = os.path.join(linux_build, "tests", "windows", "edf_dump")
    tmp = tempfile.mkdtemp(prefix="zqw-windows-smoke-")
    base_env = {k: v for k, v in os.environ.items() if not k.startswith("ZQW_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    base_env["ZQW_BLE"] = "sim"
    base_env["ZQW_HTTP_STREAM_STALL_MS"] = "1000"
    # xdg-open (reached through wine's browser bridge too) honours BROWSER:
    # a recorder shows which address each program asked to open.
    recorder = os.path.join(tmp, "browser.sh")
    with open(recorder, "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s/browser-$SMOKE_SIDE.txt"\n' % tmp)
    os.chmod(recorder, 0o755)
    base_env["BROWSER"] = recorder

    win_env = dict(base_env, HOME=os.path.join(tmp, "win-home"), WINEPREFIX=os.path.join(tmp, "wine-prefix"),
                   WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=", LANG="C.UTF-8",
                   SMOKE_SIDE="windows")
    lin_env = dict(base_env, HOME=os.path.join(tmp, "linux-home"), SMOKE_SIDE="linux")
    for d in (win_env["HOME"], lin_env["HOME"]):
        os.makedirs(d)
    # The programs are copied to folders of their own, so that no page or
    # sample folder of the source tree is found beside them.
    win_app, lin_app = os.path.join(tmp, "win-app"), os.path.join(tmp, "linux-app")
    os.makedirs(win_app)
    os.makedirs(lin_app)
    shutil.copy(exe, os.path.join(win_app, "zqw_live.exe"))
    shutil.copy(os.path.join(linux_build, "src", "server", "zqw_live"), os.path.join(lin_app, "zqw_live"))
    win_argv = ["wine", os.path.join(win_app, "zqw_live.exe")]
    lin_argv = [os.path.join(lin_app, "zqw_live")]

    failures, timings = [], {}
    try:
        t0 = time.time()
        subprocess.run(["wine", "wineboot", "--init"], env=win_env, cwd=win_app, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=300)
        timings["wine prefix"] = time.time() - t0
        users = [u for u in glob.glob(os.path.join(win_env["WINEPREFIX"], "drive_c", "users", "*"))
                 if os.path.basename(u) != "Public"]
        if len(users) != 1:
            raise RuntimeError("no single wine user folder: %s" % users)
        win_documents = os.path.realpath(os.path.join(users[0], "Documents"))
        win_data = os.path.join(win_documents, "ZQW-Live")
        lin_data = os.path.join(lin_env["HOME"], "Documents", "ZQW-Live")

        t0 = time.time()
        first = free_port_run(120, 20000 + os.getpid() % 20000)
        programs = [Program("windows", win_argv + [str(first)], win_env, win_app, win_data),
                    Program("linux", lin_argv + [str(first + 60)], lin_env, lin_app, lin_data)]
        runs = []
        for prog in programs:
            up = prog.wait_banner(120)
            if not up:
                failures.append("%s: no banner; stderr %r" % (prog.label, prog.errors()))
            runs.append(Run(prog, edf_dump))
        timings["start to banner"] = time.time() - t0
        if not failures:
            threads = [threading.Thread(target=r.all) for r in runs]
            for t in threads:
                t.start()
            for t in threads:
                t.join(600)
            timings["requests"] = time.time() - t0 - timings["start to banner"]
        for prog in programs:
            prog.stop()

        t0 = time.time()
        for label, argv, env, cwd in [("windows", win_argv, win_env, win_app), ("linux", lin_argv, lin_env, lin_app)]:
            code, err = all_ports_taken(argv, env, cwd, free_port_run(50, first + 200))
            ok = code == 1 and err.replace(b"\r\n", b"\n") == b"Could not bind a port.\n"
            print(("ok   " if ok else "FAIL ") + "%s: all 50 ports taken: exit %s, stderr %r" % (label, code, err))
            if not ok:
                failures.append("%s: all 50 ports taken" % label)
        timings["ports taken"] = time.time() - t0

        # Before the fake is registered: no classes, no adapter.
        failures += plain_start(win_argv, win_env, os.path.join(tmp, "plain-start"), free_port_run(50, first + 300))

        t0 = time.time()
        failures += fake_bluetooth(exe, win_argv, win_env, win_app, tmp, win_data, free_port_run(60, first + 400))
        timings["fake Bluetooth"] = time.time() - t0

        for r in runs:
            print("== %s" % r.p.label)
            for n in r.notes:
                print("  " + n)
            failures += ["%s: %s" % (r.p.label, f) for f in r.failures]
        for label in ("windows", "linux"):
            path = os.path.join(tmp, "browser-%s.txt" % label)
            opened = open(path).read().split() if os.path.exists(path) else []
            port = [p.port for p in programs if p.label == label][0]
            print("  %s opened the browser on: %s" % (label, opened))
            if opened != ["http://127.0.0.1:%d/" % port]:
                failures.append("%s: browser address %s" % (label, opened))

        if len(runs) == 2:
            failures += compare(runs[0].facts, runs[1].facts)
        print("== times: " + ", ".join("%s %.1f s" % kv for kv in timings.items()))
    finally:
        subprocess.run(["wineserver", "-k"], env=win_env, timeout=60)
        # SMOKE_KEEP=1 keeps the folder (the fake's reports, the logs) to read.
        if os.environ.get("SMOKE_KEEP") == "1":
            print("kept: " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)

    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    print("Windows smoke test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
