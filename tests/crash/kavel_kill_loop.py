#!/usr/bin/env python3
"""Kill -9 loop against a real Kavel and real dmi clients.

Each round lets clients install a large table, delete it again and set a counter
on an anchor component, all through the service, then kills the service with
SIGKILL at a random moment, starts it again (its open rolls back an interrupted
commit) and checks what it left:

  - `dmi db DIR --check` passes (offline, every invariant of the format);
  - every listed "Large Table" component has all its rows (no torn install);
  - every acknowledged change is there: an install that answered is listed
    unless a delete of it was sent afterwards, a delete that answered is gone,
    the anchor's counter is the last acknowledged value or one sent after it;
  - the service starts on the file every time (no unopenable file).

Usage: kavel_kill_loop.py --bin build/bin [--rounds N] [--seed S] [--keep]
Runs itself in a private network namespace (unshare -n) so that its Kavel
meets no other. Prints one line a round and the totals; exit 0 when clean.
"""

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROWS = 2000
SCALAR_GROUP = 2
TABLE_GROUP = 3
COUNTER_ATTR = 1


def component_id_group():
    return ('  Start Group\n    Name = "ComponentID"\n    Class = "DMTF|ComponentID|001"\n    Id = 1\n'
            '    Start Attribute\n      Name = "Manufacturer"\n      Id = 1\n      Type = String(32)\n'
            '      Value = "ZEL"\n    End Attribute\n  End Group\n')


def anchor_mif():
    return ('Start Component\n  Name = "Anchor"\n' + component_id_group() +
            '  Start Group\n    Name = "Counters"\n    Class = "ZEL|Counters|1"\n    Id = 2\n'
            '    Start Attribute\n      Name = "Counter"\n      Id = 1\n      Access = Read-Write\n'
            '      Type = Integer\n      Value = 0\n    End Attribute\n  End Group\nEnd Component\n')


def large_mif():
    rows = ''.join('    { %d, "row %d" }\n' % (r, r) for r in range(1, ROWS + 1))
    return ('Start Component\n  Name = "Large Table"\n' + component_id_group() +
            '  Start Group\n    Name = "Entry"\n    Class = "ZEL|Entry|1"\n    Key = 1\n'
            '    Start Attribute\n      Name = "Index"\n      Id = 1\n      Type = Integer\n      Value = 0\n'
            '    End Attribute\n    Start Attribute\n      Name = "Label"\n      Id = 2\n'
            '      Access = Read-Write\n      Type = String(32)\n      Value = ""\n    End Attribute\n'
            '  End Group\n  Start Table\n    Name = "Entries"\n    Class = "ZEL|Entry|1"\n    Id = %d\n'
            % TABLE_GROUP + rows + '  End Table\nEnd Component\n')


class Service:
    def __init__(self, root, bindir):
        self.root = root
        self.bindir = bindir
        self.dmi_dir = os.path.join(root, 'dmi')
        self.env = dict(os.environ)
        self.env.update({
            'DMIPATH': self.dmi_dir,
            'ZEL_REGISTRY': os.path.join(root, 'registry.reg'),
            'ZEL_RUNTIME_DIR': os.path.join(root, 'run'),
            'ZEL_EVENTLOG': os.path.join(root, 'events.log'),
        })
        for d in (self.dmi_dir, os.path.join(self.dmi_dir, 'MIFS'), os.path.join(self.dmi_dir, 'BACKUP'),
                  os.path.join(root, 'run')):
            os.makedirs(d, exist_ok=True)
        self.proc = None

    def dmi(self, *args, timeout=120):
        return subprocess.run([os.path.join(self.bindir, 'dmi'), *args], env=self.env, capture_output=True,
                              text=True, timeout=timeout)

    def start(self):
        log = open(os.path.join(self.root, 'kavel.log'), 'ab')
        self.proc = subprocess.Popen([os.path.join(self.bindir, 'Kavel'), 'DEBUG'], env=self.env,
                                     cwd=self.dmi_dir, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        log.close()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            # Serving, not just started: the listing answers only once the service
            # has opened (and rolled back) the file.
            if self.dmi('components').returncode in (0, 1):
                return self.proc.poll() is None
            time.sleep(0.05)
        return False

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        if self.proc:
            self.proc.wait()
        self.proc = None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.kill()
        self.proc = None


class Ledger:
    """What the clients were told, and what they had sent without an answer."""

    def __init__(self):
        self.lock = threading.Lock()
        self.installed = set()       # acknowledged installs not deleted since
        self.deleted = set()         # acknowledged deletes
        self.delete_sent = set()     # deletes sent (answered or not)
        self.counter_acked = 0
        self.counter_sent = 0
        self.installs_unanswered = 0  # installs of this round that did not answer success
        self.acked = {'installs': 0, 'deletes': 0, 'sets': 0}  # over the whole run


def setter_loop(svc, ledger, stop, anchor):
    """One client only sets, so the values it sends reach the service in order."""
    while not stop.is_set():
        with ledger.lock:
            ledger.counter_sent += 1
            value = ledger.counter_sent
        r = svc.dmi('set', str(anchor), str(SCALAR_GROUP), str(COUNTER_ATTR), str(value))
        if r.returncode == 0:
            with ledger.lock:
                ledger.counter_acked = value
                ledger.acked['sets'] += 1


def client_loop(svc, ledger, stop, files):
    rng = random.Random()
    while not stop.is_set():
        if rng.random() < 0.5:
            r = svc.dmi('install', '--json', files['large'])
            comp = None
            if r.returncode == 0:
                try:
                    comp = json.loads(r.stdout)['installed'][0]['component']
                except (ValueError, KeyError, IndexError):
                    pass
            with ledger.lock:
                if comp is None:
                    ledger.installs_unanswered += 1
                else:
                    ledger.installed.add(comp)
                    ledger.acked['installs'] += 1
        else:
            with ledger.lock:
                victims = sorted(ledger.installed - ledger.delete_sent)
            if not victims:
                continue
            comp = victims[0]
            with ledger.lock:
                ledger.delete_sent.add(comp)
            if svc.dmi('delete', str(comp)).returncode == 0:
                with ledger.lock:
                    ledger.installed.discard(comp)
                    ledger.deleted.add(comp)
                    ledger.acked['deletes'] += 1


def check(svc, ledger, anchor):
    """Problems found in the service's file after a restart; empty when sound."""
    problems = []
    r = svc.dmi('db', svc.dmi_dir, '--check')
    if r.returncode != 0:
        problems.append('dmi db --check: ' + (r.stdout + r.stderr).strip())
    r = svc.dmi('db', svc.dmi_dir, '--json')
    try:
        doc = json.loads(r.stdout)
    except ValueError:
        return problems + ['dmi db --json printed no document: ' + r.stderr.strip()]
    present = {}
    for c in doc.get('components', []):
        present[c['id']] = c
    for cid, c in present.items():
        if c['name'] != 'Large Table':
            continue
        rows = sum(t['rows'] for t in c.get('tables', []) if t['id'] == TABLE_GROUP)
        if rows != ROWS:
            problems.append('component %d is torn: %d of %d rows' % (cid, rows, ROWS))
    with ledger.lock:
        for cid in ledger.installed:
            if cid not in ledger.delete_sent and (cid not in present or present[cid]['name'] != 'Large Table'):
                problems.append('acknowledged install of component %d lost' % cid)
        # A table the clients were not told of may be an install the kill cut off after its
        # commit; more of them than such installs means a delete came undone.
        unexplained = sorted(cid for cid, c in present.items()
                             if c['name'] == 'Large Table' and cid not in ledger.installed)
        if len(unexplained) > ledger.installs_unanswered:
            problems.append('acknowledged delete undone: components %s listed, %d installs unanswered'
                            % (unexplained, ledger.installs_unanswered))
        lo, hi = ledger.counter_acked, ledger.counter_sent
    r = svc.dmi('get', str(anchor), str(SCALAR_GROUP), str(COUNTER_ATTR))
    if r.returncode != 0:
        problems.append('anchor counter unreadable: ' + r.stderr.strip())
    else:
        value = int(r.stdout.split()[0])
        if not lo <= value <= hi:
            problems.append('anchor counter %d, acknowledged %d, last sent %d' % (value, lo, hi))
        with ledger.lock:
            ledger.counter_acked = value   # what the file holds is the new floor
            ledger.counter_sent = max(ledger.counter_sent, value)
    # Components the file holds are what the next round starts from.
    with ledger.lock:
        ledger.installed = {cid for cid, c in present.items() if c['name'] == 'Large Table'}
        ledger.deleted = set()
        ledger.delete_sent = set()
        ledger.installs_unanswered = 0
    return problems


def in_private_namespace():
    return os.environ.get('ZEL_KILL_LOOP_NETNS') == '1'


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--bin', required=True, help='directory with Kavel and dmi')
    ap.add_argument('--rounds', type=int, default=20)
    ap.add_argument('--seed', type=int, default=None)
    ap.add_argument('--max-delay', type=float, default=1.5, help='longest run before the kill, seconds')
    ap.add_argument('--clients', type=int, default=3)
    ap.add_argument('--keep', action='store_true', help='keep the work directory')
    args = ap.parse_args()

    if not in_private_namespace():
        env = dict(os.environ, ZEL_KILL_LOOP_NETNS='1')
        if shutil.which('unshare') is None:
            sys.exit('kill loop: unshare not found')
        os.execvpe('unshare', ['unshare', '-n', sys.executable, *sys.argv], env)

    bindir = os.path.abspath(args.bin)
    seed = args.seed if args.seed is not None else int(time.time())
    rng = random.Random(seed)
    root = tempfile.mkdtemp(prefix='zel-kill-loop-')
    svc = Service(root, bindir)
    files = {'large': os.path.join(root, 'large.mif'), 'anchor': os.path.join(root, 'anchor.mif')}
    with open(files['large'], 'w') as f:
        f.write(large_mif())
    with open(files['anchor'], 'w') as f:
        f.write(anchor_mif())
    print('kill loop: %d rounds, %d clients, seed %d, in %s' % (args.rounds, args.clients, seed, root), flush=True)

    if not svc.start():
        sys.exit('kill loop: Kavel did not start; see %s/kavel.log' % root)
    r = svc.dmi('install', '--json', files['anchor'])
    if r.returncode != 0:
        svc.stop()
        sys.exit('kill loop: anchor install failed: ' + r.stdout + r.stderr)
    anchor = json.loads(r.stdout)['installed'][0]['component']

    ledger = Ledger()
    totals = {'rounds': 0, 'torn': 0, 'lost': 0, 'unopenable': 0, 'check': 0, 'other': 0}
    failed = False
    for n in range(1, args.rounds + 1):
        stop = threading.Event()
        threads = [threading.Thread(target=setter_loop, args=(svc, ledger, stop, anchor))]
        threads += [threading.Thread(target=client_loop, args=(svc, ledger, stop, files))
                    for _ in range(max(1, args.clients - 1))]
        for t in threads:
            t.start()
        time.sleep(rng.uniform(0, args.max_delay))
        svc.kill()
        stop.set()
        for t in threads:
            t.join()
        totals['rounds'] += 1
        if not svc.start():
            totals['unopenable'] += 1
            print('round %d: Kavel refused to start on the file; see %s' % (n, root), flush=True)
            failed = True
            break
        problems = check(svc, ledger, anchor)
        for p in problems:
            if 'torn' in p:
                totals['torn'] += 1
            elif 'lost' in p or 'undone' in p or 'counter' in p:
                totals['lost'] += 1
            elif 'check' in p:
                totals['check'] += 1
            else:
                totals['other'] += 1
        print('round %d: %s' % (n, '; '.join(problems) if problems else
                                'ok, %d tables, counter %d' % (len(ledger.installed), ledger.counter_acked)),
              flush=True)
        if problems:
            failed = True
        # Keep the file from filling: drop the tables now and then.
        if len(ledger.installed) > 6:
            for cid in sorted(ledger.installed):
                svc.dmi('delete', str(cid))
            ledger.installed.clear()
    svc.stop()
    print('kill loop: %(rounds)d rounds; torn %(torn)d, lost acknowledgements %(lost)d, '
          'unopenable %(unopenable)d, check failures %(check)d, other %(other)d' % totals, flush=True)
    print('kill loop: acknowledged %(installs)d installs, %(deletes)d deletes, %(sets)d sets' % ledger.acked,
          flush=True)
    if failed or args.keep:
        print('kill loop: work directory kept: ' + root)
    else:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
