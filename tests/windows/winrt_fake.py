"""The Windows program's Bluetooth link on the Windows Runtime API, end to
end under wine, against the fake classes of fake_winrt.dll (a virtual
strap; tests/windows/fake_winrt/). Run by smoke.py in its wine prefix,
after the start with no classes registered (which shows no adapter).

The fake is registered for each class it serves, and the program runs with
ZQW_BLE unset. Every row starts a program of its own with the fake's switches
in its control file (fake_winrt/faults.h), and ends with the check that
every object the fake handed out was released again after /stop. The fake's
report folder tells what it saw (fake_winrt/report.h); the program's
Bluetooth log, Documents/ZQW-Live/zqw_log.txt, what the link did.
"""
import json
import os
import statistics
import subprocess
import time
import urllib.request

CLASSES = [
    "Windows.Devices.Bluetooth.BluetoothAdapter",
    "Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher",
    "Windows.Devices.Bluetooth.BluetoothLEDevice",
    "Windows.Devices.Bluetooth.GenericAttributeProfile.GattSession",
    "Windows.Storage.Streams.DataWriter",
]
STRAP = "E4:2F:1A:B2:C3:D4"
START = "/start_live?address=E4%3A2F%3A1A%3AB2%3AC3%3AD4&device=Polar%20H10%20A1B2C3D4"
STARTING = "Starting\u2026"
CONNECTING = "Connecting\u2026"
CONNECTED = "Connected. Starting ECG\u2026"
STREAMING = "Streaming ECG\u2026"
DISCONNECTED = "Disconnected."
NOT_FOUND = "Device not found. Try scanning again, or pair the H10 in Windows Bluetooth settings first."
FAILED = "Bluetooth connection failed. See Documents/ZQW-Live/zqw_log.txt."
REFUSED = "The strap refused to start ECG (AccessDenied). Pair the H10 in Windows Bluetooth settings, then try again."
NO_ECG = ("No ECG from the strap. Moisten the strap, keep it close, and pair the H10 in Windows Bluetooth settings, "
          "then try again.")
SAMPLES_PER_FRAME = 73


def attempt(n):
    return "Connecting\u2026 (attempt %d of 4)" % n


def unreachable(last):
    return ("Could not reach the Polar ECG service (%s). Moisten the strap, keep it close, and in Windows Bluetooth "
            "settings pair the H10, then try again." % last)


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


def register(env, cwd, dll):
    """Registers the fake for every class it serves; returns the failures."""
    failed = []
    for name in CLASSES:
        key = "HKLM\\Software\\Microsoft\\WindowsRuntime\\ActivatableClassId\\" + name
        r = subprocess.run(["wine", "reg", "add", key, "/v", "DllPath", "/t", "REG_SZ", "/d", wine_path(dll), "/f"],
                           env=env, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        if r.returncode != 0:
            failed.append("winrt: reg add %s: %r" % (name, r.stderr))
    return failed


class Report:
    """The fake's report folder: its control file, state, frames and ECG."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)

    def control(self, text):
        temp = os.path.join(self.folder, "control.tmp")
        with open(temp, "w") as f:
            f.write(text + "\n")
        os.replace(temp, os.path.join(self.folder, "control.txt"))

    def state(self):
        state = {"classes": {}, "counts": {}, "live": [], "strap": ""}
        try:
            text = open(os.path.join(self.folder, "state.txt"), encoding="utf-8").read()
        except OSError:
            return state
        for line in text.splitlines():
            word, _, rest = line.partition(" ")
            if word == "class":
                name, _, fields = rest.partition(" created=")
                state["classes"][name] = "created=" + fields
            elif word == "count":
                what, _, n = rest.rpartition(" ")
                state["counts"][what] = int(n)
            elif word == "live":
                state["live"].append(rest)
            elif word == "strap":
                state["strap"] = rest
        return state

    def count(self, what):
        return self.state()["counts"].get(what, 0)

    def counts_when(self, condition, timeout=5):
        """The counters once `condition` holds for them (the report is
        rewritten a little after each change), else as they are then."""
        counts = wait_for(lambda: (lambda c: c if condition(c) else None)(self.state()["counts"]), timeout)
        return counts or self.state()["counts"]

    def calls(self, *methods):
        counts = self.state()["counts"]
        return sum(counts.get("call " + m, 0) for m in methods)

    def frames(self):
        """(frame, first sample, samples, raise time in s) of each frame raised."""
        try:
            lines = open(os.path.join(self.folder, "frames.txt")).read().split("\n")
        except OSError:
            return []
        rows = [line.split() for line in lines if line.strip()]
        return [(int(f), int(s), int(n), int(t) / 1e6) for f, s, n, t in rows]

    def recording(self):
        try:
            return [int(v) for v in open(os.path.join(self.folder, "ecg.txt")).read().split()]
        except OSError:
            return []


def wait_for(condition, timeout, step=0.05):
    end = time.time() + timeout
    while True:
        value = condition()
        if value or time.time() > end:
            return value
        time.sleep(step)


def not_factory(live_line):
    return " factory of " not in " " + live_line


class Row:
    """One program with the fake, under the switches given."""

    def __init__(self, suite, label, control="", wait_ms=None):
        self.suite, self.label = suite, label
        self.report = Report(os.path.join(suite.tmp, "fake-" + label))
        self.report.control("latency=%d\n%s" % (suite.latency_ms, control))
        env = {k: v for k, v in suite.env.items() if k not in ("ZQW_BLE", "ZQW_BLE_WAIT_MS")}
        env["ZQW_FAKE_WINRT_DIR"] = wine_path(self.report.folder)
        env["SMOKE_SIDE"] = "winrt-" + label
        if wait_ms is not None:
            env["ZQW_BLE_WAIT_MS"] = str(wait_ms)
        self.log_start = os.path.getsize(suite.log_path) if os.path.exists(suite.log_path) else 0
        self.program = suite.Program("winrt-" + label, suite.argv + [str(suite.next_port())], env, suite.cwd,
                                     suite.data_dir)
        self.up = self.program.wait_banner(120)
        self.check(self.up, "the program starts (stderr %r)" % (b"" if self.up else self.program.errors()))

    def check(self, ok, what):
        return self.suite.check(ok, "%s: %s" % (self.label, what))

    def get(self, target, timeout=60):
        return self.program.get(target, timeout=timeout)

    def status(self):
        return json.loads(self.get("/status").decode("utf-8"))

    def statuses_until(self, ends, timeout):
        """The distinct bt_status texts, in order, until one of `ends` shows."""
        seen, end = [], time.time() + timeout
        while time.time() < end:
            text = self.status()["bt_status"]
            # The session's own text stands until the link's first.
            if (seen or text != STARTING) and (not seen or seen[-1] != text):
                seen.append(text)
            if text in ends:
                break
            time.sleep(0.02)
        return seen

    def log_lines(self):
        """The link's log lines written since this program started, without their times."""
        try:
            with open(self.suite.log_path, "rb") as f:
                f.seek(self.log_start)
                text = f.read().decode("utf-8", "replace")
        except OSError:
            return []
        return [line.split("  [BLE] ", 1)[1] for line in text.split("\r\n") if "  [BLE] " in line]

    def stop_and_check_released(self):
        """/stop, then every object the fake handed out is released again
        (factories aside: the program may keep them for its whole run)."""
        self.check(self.get("/stop") == b'{"ok":true}', "/stop answers ok")
        left = wait_for(lambda: [] if not [l for l in self.report.state()["live"] if not_factory(l)] else None, 10)
        live = [l for l in self.report.state()["live"] if not_factory(l)]
        self.check(left == [] and not live, "after /stop every object the fake handed out is released%s" %
                   ("" if not live else ": still alive: " + "; ".join(live)))

    def close(self):
        self.program.stop()


def in_order(lines, expected):
    """True when the expected lines appear in `lines` in this order."""
    i = 0
    for line in lines:
        if i < len(expected) and line == expected[i]:
            i += 1
    return i == len(expected)


class Suite:
    def __init__(self, argv, env, cwd, tmp, data_dir, first_port, Program):
        self.argv, self.env, self.cwd, self.tmp, self.data_dir = argv, env, cwd, tmp, data_dir
        self.Program = Program
        self.log_path = os.path.join(data_dir, "zqw_log.txt")
        self.port = first_port
        self.failures, self.figures = [], []
        # Operations take a while, as a radio's do, so that even the
        # shortest status text ("Connecting…", three operations) stands long
        # enough for the polls of a loaded machine to see it.
        self.latency_ms = 100

    def next_port(self):
        self.port += 1
        return self.port

    def check(self, ok, what):
        print(("ok   " if ok else "FAIL ") + "winrt: " + what, flush=True)
        if not ok:
            self.failures.append("winrt: " + what)
        return ok

    def run_row(self, label, body, **options):
        row = Row(self, label, **options)
        try:
            if row.up:
                body(row)
        except Exception as e:  # a row that breaks is a failure; the others still run
            row.check(False, "raised %r" % e)
        finally:
            row.close()

    # --- the strap streams -------------------------------------------------

    def streaming(self, row):
        row.check(row.get("/bt_available") == b'{"available":true}', "/bt_available true")
        scan = json.loads(row.get("/scan", timeout=60).decode("utf-8"))
        listed = [(d["name"], d["address"]) for d in scan.get("devices", [])]
        row.check(listed == [("Desk Lamp", "0A:0B:0C:0D:0E:0F"), ("Polar H10 A1B2C3D4", STRAP)],
                  "/scan lists the lamp and the strap in ascending address order, not the nameless device: %s" % scan)
        counts = row.report.counts_when(lambda c: c.get("watcher add_Received", 0) >= 1 and
                                        c.get("watcher add_Received") == c.get("watcher remove_Received"))
        row.check(counts.get("watcher ScanningMode=1", 0) >= 1, "the scan's watcher scans actively")
        row.check(counts.get("watcher add_Received", 0) >= 1 and
                  counts.get("watcher add_Received") == counts.get("watcher remove_Received"),
                  "the scan removes its advertisement handler")

        row.check(row.get(START) == b'{"ok":true}', "/start_live")
        seen = row.statuses_until({STREAMING, FAILED, NOT_FOUND}, 30)
        row.check(seen == [CONNECTING, CONNECTED, STREAMING], "the status texts up to streaming: %s" % seen)
        counts = row.report.counts_when(lambda c: c.get("write option=0", 0) >= 2)
        queries = {k: n for k, n in counts.items() if k.startswith(("GetGattServicesForUuid", "GetCharacteristics"))}
        row.check(queries and all(k.endswith("cache=1") for k in queries),
                  "every service and characteristic query is uncached: %s" % sorted(queries))
        row.check(counts.get("MaintainConnection=1", 0) == 1, "the GATT session keeps the connection")
        row.check(counts.get("write control 0100", 0) == 1 and counts.get("write control 0200000182000101" "0e00", 0) == 1,
                  "the settings request and the start command are written to the control point")
        row.check(counts.get("write option=0", 0) == 2, "both writes with response")

        self.follow_frames(row)
        self.heart_rate(row)
        self.stop_ends_notifications(row)
        row.stop_and_check_released()

        # A second session in the same program, then a link drop.
        row.check(row.get(START) == b'{"ok":true}', "/start_live again")
        seen = row.statuses_until({STREAMING, FAILED, NOT_FOUND}, 30)
        row.check(seen[-1:] == [STREAMING], "the second session streams: %s" % seen)
        frames_before = wait_for(lambda: len(row.report.frames()) if row.report.count("frames raised") else 0, 10)
        row.report.control("latency=%d\ndrop=1" % self.latency_ms)
        seen = row.statuses_until({DISCONNECTED}, 10)
        row.check(seen[-1:] == [DISCONNECTED], "a link drop shows %r: %s" % (DISCONNECTED, seen))
        row.check(row.report.counts_when(lambda c: c.get("link drops")).get("link drops") == 1,
                  "the fake dropped the link once")
        frames_after = len(row.report.frames())
        time.sleep(1.2)  # two frame periods: no frame may follow the drop
        row.check(len(row.report.frames()) == frames_after and frames_before > 0,
                  "no frame after the drop (%d raised before it)" % frames_before)
        row.stop_and_check_released()

    def follow_frames(self, row):
        """The ECG window and the sample count follow the frames; the delay
        from a frame's ValueChanged to its samples in /status is measured."""
        polls, end = [], time.time() + 7
        while time.time() < end:
            t0 = time.time()
            body = row.get("/status")
            t1 = time.time()
            s = json.loads(body.decode("utf-8"))
            polls.append((t0, t1, round(s["elapsed"] * 130), s["ecg"]))
        frames = row.report.frames()
        ecg = row.report.recording()
        if not row.check(len(frames) >= 8 and ecg, "frames raised while polling: %d" % len(frames)):
            return
        row.check([f[1] for f in frames] == [SAMPLES_PER_FRAME * i for i in range(len(frames))],
                  "frames carry consecutive samples from the first on")
        # "elapsed" is the sample count in tenths of a second: one frame
        # (0.56 s) always moves it, so each count tells the frames arrived.
        delays = []
        for _, first, n, raised in frames:
            if raised < polls[0][0]:
                continue  # raised before the polling began
            shown = [(t0, t1) for t0, t1, count, _ in polls if count >= first + n - 7]
            if shown:
                t0, t1 = shown[0]
                delays.append((t0 + t1) / 2 - raised)
        period = statistics.median(t1 - t0 for t0, t1, _, _ in polls)
        if row.check(len(delays) >= 5, "the samples of %d frames were seen in /status" % len(delays)):
            figure = ("delay from ValueChanged to the samples in /status: median %.1f ms, worst %.1f ms over %d frames "
                      "(/status polled every %.1f ms, each reading +-%.1f ms)" %
                      (1000 * statistics.median(delays), 1000 * max(delays), len(delays), 1000 * period, 500 * period))
            print("  " + figure)
            self.figures.append(figure)
        # Every window is a stretch of the strap's ECG ending no later than
        # the samples sent when it was read.
        loop = len(ecg)
        matched, ends = 0, []
        for t0, t1, count, window in polls[::10]:
            sent = sum(n for _, _, n, raised in frames if raised <= t1)
            found = None
            for end_at in range(len(window), sent + 1):
                if all(ecg[(end_at - len(window) + i) % loop] == v for i, v in enumerate(window)):
                    found = end_at
            if window and found is not None:
                matched += 1
                ends.append(found)
        row.check(matched == len([p for p in polls[::10] if p[3]]) and matched >= 3,
                  "the ECG window is the strap's ECG, never ahead of the frames (%d windows)" % matched)
        row.check(ends == sorted(ends) and len(set(ends)) > 1, "the window moves on with the frames")

    def heart_rate(self, row):
        s = wait_for(lambda: (lambda s: s if s["hr"] is not None and s["rr_count"] >= 8 else None)(row.status()), 30, 0.2)
        hr = s["hr"] if s else None
        row.check(hr is not None and abs(hr - 65.0) <= 0.5, "hr matches the strap's 65 beats a minute: %s" % hr)

    def stop_ends_notifications(self, row):
        row.check(row.get("/stop") == b'{"ok":true}', "/stop while streaming")
        counts = row.report.counts_when(lambda c: c.get("remove_ValueChanged data", 0) >= 1 and
                                        c.get("close BluetoothLEDevice", 0) >= 1 and c.get("close GattSession", 0) >= 1)
        row.check(counts.get("remove_ValueChanged data", 0) >= 1, "/stop removes the data handler")
        row.check(counts.get("close BluetoothLEDevice", 0) >= 1 and counts.get("close GattSession", 0) >= 1,
                  "/stop closes the session and the device")
        raised = len(row.report.frames())
        time.sleep(1.2)
        row.check(len(row.report.frames()) == raised, "no ECG frame reaches the program after /stop")

    # --- the failure table -------------------------------------------------

    def no_adapter(self, row):
        row.check(row.get("/bt_available") == b'{"available":false}', "/bt_available false")
        row.report.counts_when(lambda c: c.get("call GetDefaultAsync"))
        row.check(row.report.calls("GetDefaultAsync") >= 1, "the program asked the fake for the adapter")

    @staticmethod
    def start_and_follow(row, expected, what):
        """/start_live, then the status texts until the last expected one
        (or another end) shows."""
        row.get(START)
        seen = row.statuses_until({expected[-1], FAILED, NOT_FOUND, STREAMING}, 30)
        row.check(seen == expected, "%s: %s" % (what, seen))

    def no_device(self, row):
        self.start_and_follow(row, [CONNECTING, NOT_FOUND], "the status texts")
        row.stop_and_check_released()

    def service_unreachable(self, row):
        self.start_and_follow(row, [CONNECTING, attempt(2), attempt(3), attempt(4), unreachable("Unreachable")],
                              "four attempts, then the could-not-reach text")
        row.report.counts_when(lambda c: c.get("call GetGattServicesForUuidWithCacheModeAsync", 0) +
                               c.get("call GetGattServicesForUuidAsync", 0) >= 4)
        row.check(row.report.calls("GetGattServicesForUuidAsync", "GetGattServicesForUuidWithCacheModeAsync") == 4 and
                  row.report.calls("GetGattServicesAsync", "GetGattServicesWithCacheModeAsync") == 1,
                  "the fake saw four PMD queries and one full discovery")
        lines = row.log_lines()
        expected = ["connect " + STRAP] + ["PMD discovery attempt %d: Unreachable, 0 svc, conn=1" % n for n in (1, 2)] + \
                   ["full discovery: Unreachable, 0 services"] + \
                   ["PMD discovery attempt %d: Unreachable, 0 svc, conn=1" % n for n in (3, 4)] + \
                   ["PMD service not found after retries (Unreachable)"]
        row.check(in_order(lines, expected), "the log: the attempts, the full discovery at the third: %s" % lines)
        row.stop_and_check_released()

    def access_denied(self, row):
        row.get(START)
        seen = row.statuses_until({REFUSED, FAILED, NO_ECG, STREAMING}, 12)
        row.check(seen[-1:] == [REFUSED] and STREAMING not in seen,
                  "the descriptor write's AccessDenied gives the refused text, never streaming: %s" % seen)
        row.stop_and_check_released()

    def no_ecg(self, row):
        row.get(START)
        seen = row.statuses_until({NO_ECG, FAILED, REFUSED}, 12)
        row.check(seen[-1:] == [NO_ECG], "a strap that sends no ECG: %s" % seen)
        row.stop_and_check_released()

    def session_refused(self, row):
        self.start_and_follow(row, [CONNECTING, CONNECTED, STREAMING],
                              "a GATT session refused with an HRESULT: the link goes on without it")
        row.check("GattSession maintain unavailable" in row.log_lines(), "the log says the session is unavailable")
        row.stop_and_check_released()

    def device_lookup_fails(self, row):
        self.start_and_follow(row, [CONNECTING, FAILED], "an HRESULT from FromBluetoothAddressAsync")
        row.check("connect exception" in row.log_lines(), "the log says 'connect exception'")
        row.stop_and_check_released()

    def service_query_fails(self, row):
        self.start_and_follow(row, [CONNECTING, attempt(2), attempt(3), attempt(4), unreachable("exception")],
                              "an HRESULT from every service query: the attempts' exception path")
        row.check(in_order(row.log_lines(), ["PMD discovery attempt %d: exception" % n for n in (1, 2, 3, 4)] +
                           ["PMD service not found after retries (exception)"]), "the log names each exception")
        row.stop_and_check_released()

    def never_completes(self, row):
        row.get(START)
        seen = row.statuses_until({CONNECTED, FAILED, STREAMING}, 20)
        waited_from = time.time()
        seen += row.statuses_until({FAILED, STREAMING, REFUSED}, 20)[1:]
        waited = time.time() - waited_from
        row.check(seen == [CONNECTING, CONNECTED, FAILED],
                  "a descriptor write that never completes: the time limit, then the failure: %s" % seen)
        row.check(waited >= 1.0, "the failure came with the 1.5 s limit, not at once (%.1f s)" % waited)
        cancelled = row.report.counts_when(
            lambda c: c.get("cancel WriteClientCharacteristicConfigurationDescriptorAsync", 0) >= 1)
        row.check(cancelled.get("cancel WriteClientCharacteristicConfigurationDescriptorAsync", 0) >= 1,
                  "the program cancelled the operation")
        row.stop_and_check_released()
        # /stop while the operation is still pending answers at once.
        row.get(START)
        pending = wait_for(lambda: [l for l in row.report.state()["live"]
                                    if "WriteClientCharacteristicConfigurationDescriptorAsync Started" in l], 20)
        cancels = row.report.count("cancel WriteClientCharacteristicConfigurationDescriptorAsync")
        t0 = time.time()
        answer = row.get("/stop")
        took = time.time() - t0
        still = row.report.count("cancel WriteClientCharacteristicConfigurationDescriptorAsync") == cancels
        row.check(bool(pending) and answer == b'{"ok":true}' and still,
                  "/stop answers while the operation is still pending (%.2f s)" % took)
        left = wait_for(lambda: not [l for l in row.report.state()["live"] if not_factory(l)], 15)
        row.check(bool(left), "once the limit is over, every object is released: %s" %
                  [l for l in row.report.state()["live"] if not_factory(l)])

    def complete_before_handler(self, row):
        row.get(START)
        seen = row.statuses_until({STREAMING, FAILED, NOT_FOUND}, 30)
        row.check(seen[-1:] == [STREAMING], "operations complete before their handler is set: %s" % seen)
        samples = wait_for(lambda: row.status()["elapsed"] > 1, 10, 0.1)
        row.check(bool(samples), "the samples arrive")
        row.check(row.report.counts_when(lambda c: c.get("completed handler called at once", 0) >= 5)
                  .get("completed handler called at once", 0) >= 5,
                  "the handlers ran at once, in put_Completed")
        row.stop_and_check_released()

    def run(self):
        t0 = time.time()
        self.run_row("stream", self.streaming)
        self.run_row("no-adapter", self.no_adapter, control="no-adapter")
        self.run_row("no-device", self.no_device, control="no-device")
        self.run_row("unreachable", self.service_unreachable, control="services=unreachable")
        self.run_row("access-denied", self.access_denied, control="cccd=access-denied")
        self.run_row("no-ecg", self.no_ecg, control="silent")
        self.run_row("session-refused", self.session_refused, control="refuse=session:80070005")
        self.run_row("lookup-fails", self.device_lookup_fails, control="fail=device:80070490")
        self.run_row("query-fails", self.service_query_fails, control="fail=services:8007001f")
        self.run_row("never-completes", self.never_completes, control="hang=cccd", wait_ms=1500)
        self.run_row("early", self.complete_before_handler, control="early")
        return time.time() - t0


def run(argv, env, cwd, tmp, data_dir, first_port, Program):
    """Runs the table; returns (failures, figures, seconds)."""
    suite = Suite(argv, env, cwd, tmp, data_dir, first_port, Program)
    seconds = suite.run()
    return suite.failures, suite.figures, seconds
