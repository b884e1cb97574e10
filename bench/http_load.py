#!/usr/bin/python3
"""Load on loopback: wrk against "/" and "/status" during a replay, and many
slow clients at once beside a probe client.

Usage: bench/http_load.py path/to/zqw_live [wrk|slow|all|ATTACK...]

wrk part: a replay of Sample 1 runs at speed 1 while wrk (one request per
connection, as the server closes each after its reply) loads "/" and
"/status" with 1, 50, 200 and 1,000 connections, 10 s each.

slow part: 1,000 clients each send one byte of a request head every 5 s
(a client the server drops is replaced at once, so 1,000 stay connected)
for 40 s, while a probe client asks for "/status" one request after the
other; the probe's latencies are reported as median, 99th percentile and
maximum, and any probe that got no answer is counted. It is the first of the
attacks below, and reported as they are.

attacks (each a part of its own; "all" is wrk and slow): clients that hold
the server's threads in other ways, each for a bounded time while the same
probe asks for "/status"; the program's threads, resident memory and the
system's TCP memory are sampled every 0.5 s:
  long-head   100 clients each send a 1.2 MB request head (the guard's
              fields past the head's limit), again and again, 40 s
  no-length   200 clients each send POST uploads without a length (a
              chunked one), one after the other, 40 s
  slow-body   1,100 clients announce a 256 MiB upload and send one byte of
              it every 8 s; a client the server drops connects again at its
              next 8-s tick, 70 s
  stalled-stream  300 clients open "/stream" during a replay of Sample 1
              and never read; a client the server resets connects again
              after 1 s, 90 s

Everything stays on 127.0.0.1 and every loop is bounded in time.

Environment (all optional; unset gives the full run on any core):
  ZQW_LOAD_SERVER_CPUS  cores for the program, as taskset -c takes them ("8-10")
  ZQW_LOAD_WRK_CPUS     cores for wrk ("11"); wrk then runs one thread per core
  ZQW_LOAD_ROWS         only these rows of the wrk part, "path:connections"
                        separated by commas ("/status:200")
  ZQW_LOAD_REPEAT       each row this many times in a row (default 1)
  ZQW_LOAD_AT           seconds: each row starts the replay afresh at this
                        point of Sample 1, so that every row and every run
                        sees snapshots of the same size (they grow with the
                        heart-rate series as the replay goes on)
Pinning the two to separate cores keeps them from taking turns on the same
ones, which otherwise decides the high percentiles more than the server does.
"""
import errno, os, re, resource, selectors, shutil, socket, subprocess, sys, tempfile, time, urllib.request

binary = sys.argv[1]
parts = sys.argv[2:] or ['all']
server_cpus = os.environ.get('ZQW_LOAD_SERVER_CPUS', '')
wrk_cpus = os.environ.get('ZQW_LOAD_WRK_CPUS', '')
rows = os.environ.get('ZQW_LOAD_ROWS', '')
replay_at = os.environ.get('ZQW_LOAD_AT', '')
repeat = int(os.environ.get('ZQW_LOAD_REPEAT', '1'))


# 1,100 clients need more descriptors than the usual soft limit of 1,024
# (the program inherits the raised limit too).
_soft, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(_hard, 65536) if _hard != resource.RLIM_INFINITY else 65536, _hard))


def pinned(cpus, argv):
    return (['taskset', '-c', cpus] if cpus else []) + argv


def cpu_count(cpus):
    n = 0
    for piece in cpus.split(','):
        a, _, b = piece.partition('-')
        n += int(b or a) - int(a) + 1
    return n


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def start_server(home):
    env = {'HOME': home, 'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'BROWSER': 'true'}
    out = open(os.path.join(home, 'server.out'), 'w')
    proc = subprocess.Popen(pinned(server_cpus, [binary, str(free_port())]), env=env, stdout=out, stderr=subprocess.STDOUT)
    for _ in range(400):
        text = open(os.path.join(home, 'server.out')).read()
        if 'http://127.0.0.1:' in text:
            return proc, int(text.split('http://127.0.0.1:')[1].split('/')[0])
        time.sleep(0.05)
    raise SystemExit('the program did not start')


def get(port, path):
    with urllib.request.urlopen('http://127.0.0.1:%d%s' % (port, path), timeout=30) as f:
        return f.read().decode()


def start_replay(port):
    get(port, '/start_replay?dir=samples&file=Sample%201.txt&speed=1')
    if replay_at:
        total = float(re.search(r'"total":([0-9.]+)', get(port, '/status')).group(1))
        get(port, '/seek?frac=%.6f' % (float(replay_at) / total))
        time.sleep(1.5)  # a metrics pass over the ECG up to there


def run_wrk(port):
    start_replay(port)
    print('| path | connections | median | 90 % | 99 % | requests/s | errors |')
    print('|---|---|---|---|---|---|---|')
    table = [(path, conns) for path in ('/', '/status') for conns in (1, 50, 200, 1000)]
    if rows:
        table = [(r.rsplit(':', 1)[0], int(r.rsplit(':', 1)[1])) for r in rows.split(',')]
    for path, conns in [row for row in table for _ in range(repeat)]:
        if replay_at:
            start_replay(port)
        threads = min(conns, cpu_count(wrk_cpus) if wrk_cpus else 8)
        r = subprocess.run(pinned(wrk_cpus, ['wrk', '-t%d' % threads, '-c%d' % conns, '-d10s', '--timeout', '5s',
                                             '--latency', 'http://127.0.0.1:%d%s' % (port, path)]),
                           capture_output=True, text=True)
        text = r.stdout
        lat = dict(re.findall(r'^\s+(50|90|99)%\s+(\S+)', text, re.M))
        rps = re.search(r'Requests/sec:\s+(\S+)', text)
        errors = re.search(r'Socket errors: (.*)', text)
        non2xx = re.search(r'Non-2xx or 3xx responses: (\d+)', text)
        err = (errors.group(1) if errors else 'none') + ((', non-2xx %s' % non2xx.group(1)) if non2xx else '')
        print('| %s | %d | %s | %s | %s | %s | %s |' % (path, conns, lat.get('50'), lat.get('90'), lat.get('99'),
                                                  rps.group(1) if rps else '?', err), flush=True)


def probe_status(port):
    """One "/status" over a fresh connection: its time in ms, or None."""
    t0 = time.monotonic()
    try:
        with socket.create_connection(('127.0.0.1', port), timeout=5) as p:
            p.sendall(('GET /status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n' % port).encode())
            reply = b''
            while True:
                chunk = p.recv(65536)
                if not chunk:
                    break
                reply += chunk
        return (time.monotonic() - t0) * 1000 if reply.startswith(b'HTTP/1.1 200 ') else None
    except OSError:
        return None


def process_sample(pid):
    fields = dict(line.split(':', 1) for line in open('/proc/%d/status' % pid) if ':' in line)
    return int(fields['Threads']), int(fields['VmRSS'].split()[0]) / 1024


def tcp_memory_mb():
    for line in open('/proc/net/sockstat'):
        if line.startswith('TCP:'):
            words = line.split()
            return int(words[words.index('mem') + 1]) * os.sysconf('SC_PAGE_SIZE') / 1e6
    return float('nan')


ATTACKS = {
    # name: clients, seconds, bytes sent at connect, bytes sent one at a time (in turn) every period, period,
    #       receive buffer (0: default), reads the answer, seconds before a dropped client connects again,
    #       a replay runs
    'slow': (1000, 40.0, lambda port: b'',
             lambda port: ('GET /status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: ' % port).encode() + b'a' * 100000,
             5.0, 0, True, 0.0, False),
    'long-head': (100, 40.0, lambda port: ('GET /start_replay?file=Sample%%201.txt&pad=%s HTTP/1.1\r\n'
                                           'Host: 127.0.0.1:%d\r\nSec-Fetch-Site: cross-site\r\n\r\n'
                                           % ('x' * 1200000, port)).encode(), lambda port: b'', 0, 0, True, 0.0, False),
    'no-length': (200, 40.0, lambda port: ('POST /batch_upload?rel=a.txt HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n'
                                           'Transfer-Encoding: chunked\r\n\r\n8\r\n100\n200\n\r\n0\r\n\r\n'
                                           % port).encode(), lambda port: b'', 0, 0, True, 0.0, False),
    'slow-body': (1100, 70.0, lambda port: ('POST /batch_upload?rel=a.txt HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n'
                                            'Content-Length: 268435456\r\n\r\n' % port).encode(),
                  lambda port: b'1', 8.0, 0, True, 8.0, False),
    'stalled-stream': (300, 90.0, lambda port: ('GET /stream HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n'
                                                % port).encode(), lambda port: b'', 0, 0, False, 1.0, True),
}


def run_attack(name, proc, port):
    clients, seconds, first, drip, period, rcvbuf, reads, again, replaying = ATTACKS[name]
    first, drip = first(port), drip(port)
    if replaying:
        get(port, '/start_replay?dir=samples&file=Sample%201.txt&speed=1')
    sel = selectors.DefaultSelector()
    conns = {}   # socket -> [bytes of `first` still to send, next drip time, bytes of `drip` sent]
    pending = []  # times at which a dropped client connects again
    dropped = 0

    def connect():
        s = socket.socket()
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.setblocking(False)
        s.connect_ex(('127.0.0.1', port))
        if reads:
            sel.register(s, selectors.EVENT_READ)
        conns[s] = [first, time.monotonic() + period * len(conns) / clients, 0]

    def drop(s):
        nonlocal dropped
        if reads:
            sel.unregister(s)
        s.close()
        del conns[s]
        dropped += 1
        pending.append(time.monotonic() + again)

    baseline_tcp = tcp_memory_mb()
    for _ in range(clients):
        connect()
    latencies, failures = [], 0
    threads_max, rss_max, tcp_max = 0, 0.0, 0.0
    sample_next = probe_next = time.monotonic()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        now = time.monotonic()
        for t in [t for t in pending if t <= now]:
            pending.remove(t)
            connect()
        for s, state in list(conns.items()):
            try:
                if state[0]:
                    n = s.send(state[0])
                    state[0] = state[0][n:]
                elif drip and now >= state[1]:
                    at = state[2] % len(drip)
                    state[2] += s.send(drip[at:at + 1])
                    state[1] = now + period
            except (BlockingIOError, InterruptedError):
                pass
            except OSError as e:
                if e.errno not in (errno.ENOTCONN, errno.EAGAIN):
                    drop(s)
        for key, _ in sel.select(timeout=0):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b''
            if not data:
                drop(s)
        if now >= sample_next:
            threads, rss = process_sample(proc.pid)
            threads_max, rss_max = max(threads_max, threads), max(rss_max, rss)
            tcp_max = max(tcp_max, tcp_memory_mb() - baseline_tcp)
            if not reads:  # a client that never reads learns of a reset from the socket's error
                for s in list(conns):
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                        drop(s)
            sample_next = now + 0.5
        if now >= probe_next:
            ms = probe_status(port)
            if ms is None:
                failures += 1
            else:
                latencies.append(ms)
            probe_next = time.monotonic() + 0.02
        time.sleep(0.001)
    for s in list(conns):
        s.close()
    latencies.sort()
    pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] if latencies else float('nan')
    print('%s: %d clients for %.0f s, dropped by the server %d; program: threads up to %d, resident up to %.1f MB; '
          'TCP memory of the system up to %.1f MB over its start; probe: %d answered, %d not answered; '
          'median %.2f ms, 99 %% %.2f ms, max %.2f ms' %
          (name, clients, seconds, dropped, threads_max, rss_max, tcp_max, len(latencies), failures, pick(0.5),
           pick(0.99), latencies[-1] if latencies else 0), flush=True)


for name in parts:
    if name not in ('wrk', 'all') and name not in ATTACKS:
        raise SystemExit('unknown part %s' % name)
for name in parts:
    home = tempfile.mkdtemp(prefix='zqw-load-')
    proc, port = start_server(home)
    try:
        if name in ('wrk', 'all'):
            run_wrk(port)
        if name == 'all':
            run_attack('slow', proc, port)
        if name in ATTACKS:
            run_attack(name, proc, port)
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(home, ignore_errors=True)
