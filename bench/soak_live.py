#!/usr/bin/python3
"""Soak run of a live session with the simulated strap.

Starts the program (ZQW_BLE=sim) with a temporary HOME on a free loopback
port, starts a live session on the simulated strap, keeps two "/stream"
clients reading for the whole run, presses a marker every five minutes and
samples the process's resident memory every minute. At the end it stops the
session, exports it and checks the export: the EDF+ file, read with EDFlib
(bench/edf_count.c, compiled on the fly), must hold every sample of the ECG
text and every marker.

Usage: bench/soak_live.py path/to/zqw_live [minutes] [report.json]
The run ends by itself after `minutes` (default 60) plus the export; it
never talks to anything but 127.0.0.1.
"""
import json, os, shutil, socket, subprocess, sys, tempfile, threading, time, urllib.request

binary = sys.argv[1]
minutes = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
report_path = sys.argv[3] if len(sys.argv) > 3 else None
here = os.path.dirname(os.path.abspath(__file__))


def log(*parts):
    print(time.strftime('%H:%M:%S'), *parts, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


home = tempfile.mkdtemp(prefix='zqw-soak-')
checker = os.path.join(home, 'edf_count')
subprocess.run(['gcc', '-O2', '-o', checker, os.path.join(here, 'edf_count.c'), '-ledf'], check=True)
env = {'HOME': home, 'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'BROWSER': 'true', 'ZQW_BLE': 'sim'}
out = open(os.path.join(home, 'server.out'), 'w')
server = subprocess.Popen([binary, str(free_port())], env=env, stdout=out, stderr=subprocess.STDOUT)
port = None
for _ in range(400):
    text = open(os.path.join(home, 'server.out')).read()
    if 'http://127.0.0.1:' in text:
        port = int(text.split('http://127.0.0.1:')[1].split('/')[0])
        break
    time.sleep(0.05)
assert port, 'the program did not start'
base = 'http://127.0.0.1:%d' % port


def get(path, timeout=60):
    with urllib.request.urlopen(base + path, timeout=timeout) as f:
        return f.read().decode('utf-8')


def rss_kb():
    for line in open('/proc/%d/status' % server.pid):
        if line.startswith('VmRSS:'):
            return int(line.split()[1])
    return 0


stop_streams = threading.Event()
streams = []


def stream_client(index):
    stats = {'client': index, 'events': 0, 'max_gap_ms': 0.0, 'gaps_over_100ms': 0, 'bytes': 0}
    streams.append(stats)
    s = socket.create_connection(('127.0.0.1', port), timeout=10)
    s.sendall(('GET /stream HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n' % port).encode())
    buf = b''
    last = None
    head_done = False
    while not stop_streams.is_set():
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            stats['error'] = 'no data for 10 s'
            break
        if not chunk:
            stats['error'] = 'closed by the server'
            break
        stats['bytes'] += len(chunk)
        buf += chunk
        if not head_done:
            if b'\r\n\r\n' not in buf:
                continue
            buf = buf.split(b'\r\n\r\n', 1)[1]
            head_done = True
        while b'\n\n' in buf:
            _, buf = buf.split(b'\n\n', 1)
            now = time.monotonic()
            if last is not None:
                gap = (now - last) * 1000
                stats['max_gap_ms'] = max(stats['max_gap_ms'], gap)
                if gap > 100:
                    stats['gaps_over_100ms'] += 1
                    stats.setdefault('long_gaps', []).append([time.strftime('%H:%M:%S'), round(gap)])
            last = now
            stats['events'] += 1
    s.close()


report = {'minutes': minutes, 'port': port}
try:
    scan = json.loads(get('/scan'))
    straps = [d['address'] for d in scan.get('devices', []) if 'H10' in d['name']]
    assert straps, 'no strap in %s' % scan
    assert get('/start_live?address=%s&device=Soak' % straps[0]) == '{"ok":true}'
    started = time.monotonic()
    threads = [threading.Thread(target=stream_client, args=(i,), daemon=True) for i in (1, 2)]
    for t in threads:
        t.start()
    samples = []
    marks_sent = []
    end = started + minutes * 60
    next_sample = started + 60
    next_mark = started + 150
    first_rss = rss_kb()
    while time.monotonic() < end:
        time.sleep(1)
        now = time.monotonic()
        if now >= next_mark:
            key = len(marks_sent) % 9 + 1
            if get('/mark?key=%d' % key) == '{"ok":true}':
                marks_sent.append(key)
            next_mark += 300
        if now >= next_sample:
            st = json.loads(get('/status'))
            row = {'minute': round((now - started) / 60, 1), 'rss_kb': rss_kb(), 'elapsed_s': st['elapsed'],
                   'load': os.getloadavg()[0]}
            samples.append(row)
            log('minute %.1f: rss %d kB, elapsed %.1f s, events %s, load %.1f' %
                (row['minute'], row['rss_kb'], row['elapsed_s'], [c['events'] for c in streams], row['load']))
            next_sample += 60
    final_status = json.loads(get('/status'))
    get('/stop')
    time.sleep(1)
    stop_streams.set()
    for t in threads:
        t.join(15)
    assert get('/export').startswith('{"ok":true')
    export_started = time.monotonic()
    while True:
        st = json.loads(get('/export_status'))
        if st['status'] != 'exporting':
            break
        time.sleep(0.5)
    report['export_status'] = st
    report['export_seconds'] = round(time.monotonic() - export_started, 1)
    folder = os.path.join(home, 'Documents/ZQW-Live/exports', st['result']['folder'])
    files = sorted(os.listdir(folder))
    report['export_files'] = files
    ecg_txt = [f for f in files if f.endswith('_ECG.txt')][0]
    values = [int(v) for v in open(os.path.join(folder, ecg_txt)).read().split()]
    edf = [f for f in files if f.endswith('.edf')][0]
    edf_info = json.loads(subprocess.run([checker, os.path.join(folder, edf), str(len(values))],
                                         check=True, capture_output=True, text=True).stdout)
    markers_csv = open(os.path.join(folder, [f for f in files if f.endswith('_markers.csv')][0])).read().split('\n')[1:]
    markers_csv = [m for m in markers_csv if m]
    report['ecg_text_samples'] = len(values)
    report['edf_samples'] = edf_info['samples']
    report['edf_holds_every_sample'] = (edf_info['checked'] == len(values) and
                                        edf_info['sum'] == sum(max(-32768, min(32767, v)) for v in values))
    report['marks_sent'] = len(marks_sent)
    report['markers_csv_rows'] = len(markers_csv)
    report['edf_annotations'] = edf_info['annotations']
    report['received_at_end_s'] = final_status['elapsed']
    report['rss_kb_at_start'] = first_rss
    report['rss_samples'] = samples
    report['ecg_buffer_bytes'] = len(values) * 8
    if samples:
        report['rss_growth_kb_minute1_to_end'] = samples[-1]['rss_kb'] - samples[0]['rss_kb']
    report['streams'] = streams
finally:
    stop_streams.set()
    server.terminate()
    try:
        server.wait(10)
    except subprocess.TimeoutExpired:
        server.kill()
    report['server_log_tail'] = open(os.path.join(home, 'server.out')).read()[-2000:]
    text = json.dumps(report, indent=1)
    if report_path:
        open(report_path, 'w').write(text)
    print(text)
    shutil.rmtree(home, ignore_errors=True)
