#!/usr/bin/env python3
"""Finds circles of files in a folder tree through their #include lines.

A file's module is its path without the extension (x.h and x.cpp are one
module). Module A depends on module B when a file of A includes a header of B
by its path from the source root ("folder/b.h"). The script prints every
circle it finds (strongly connected components of more than one module, or a
module that depends on itself through others) and exits 1 when there is one.

    scripts/include_cycles.py [--root DIR] [--layers] FOLDER...

--layers also prints each module with the modules it depends on, lowest first.
--objects DIR looks at calls instead of includes: module A depends on B when
an object file under DIR built from A uses a symbol one built from B defines
(nm), which also finds a circle through a declaration written out by hand.
"""
import argparse
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = ('.h', '.hpp', '.cpp', '.cc', '.c')


def modules(root, folders):
    deps = {}
    for folder in folders:
        for d, _, files in os.walk(os.path.join(root, folder)):
            for f in files:
                if not f.endswith(SOURCES):
                    continue
                path = os.path.relpath(os.path.join(d, f), root)
                if '/tests/' in '/' + path:
                    continue  # tests may look at anything
                mod = os.path.splitext(path)[0]
                with open(os.path.join(root, path), encoding='utf-8', errors='replace') as fh:
                    text = fh.read()
                deps.setdefault(mod, set())
                for inc in INCLUDE.findall(text):
                    if any(inc.startswith(x.rstrip('/') + '/') for x in folders):
                        target = os.path.splitext(inc)[0]
                        if target != mod:
                            deps[mod].add(target)
    for targets in list(deps.values()):
        for t in targets:
            deps.setdefault(t, set())
    return deps


def object_modules(objdir, folders):
    defined, used = {}, {}
    for d, _, files in os.walk(objdir):
        for f in files:
            if not f.endswith('.o'):
                continue
            path = os.path.join(d, f)
            src = os.path.splitext(os.path.splitext(f)[0])[0]  # x.cpp.o -> x
            rel = os.path.relpath(d, objdir)
            # CMake puts x.cpp's object at <target>.dir/<folder>/x.cpp.o
            parts = rel.split(os.sep)
            sub = [p for p in parts if not p.endswith('.dir') and p != 'CMakeFiles']
            mod = '/'.join([folders[0].rstrip('/')] + sub + [src])
            if '/tests/' in '/' + mod + '/':
                continue
            out = subprocess.run(['nm', '-C', '--defined-only', path], capture_output=True, text=True).stdout
            for line in out.splitlines():
                bits = line.split(' ', 2)
                if len(bits) == 3 and bits[1] in 'TDBRV' and not bits[2].startswith(('std::', '__', 'typeinfo', 'vtable', 'guard')):
                    defined.setdefault(bits[2], set()).add(mod)
            out = subprocess.run(['nm', '-C', '--undefined-only', path], capture_output=True, text=True).stdout
            used[mod] = {l.split(' U ', 1)[-1].strip() for l in out.splitlines() if ' U ' in l}
    deps = {m: set() for m in used}
    for m, syms in used.items():
        for sym in syms:
            for owner in defined.get(sym, ()):
                if owner != m and owner in deps:
                    deps[m].add(owner)
    return deps


def circles(deps):
    # Tarjan's strongly connected components, iteratively.
    index, low, on, stack, out = {}, {}, set(), [], []
    counter = [0]
    for start in sorted(deps):
        if start in index:
            continue
        work = [(start, iter(sorted(deps[start])))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on.add(start)
        while work:
            node, it = work[-1]
            advanced = False
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on.add(nxt)
                    work.append((nxt, iter(sorted(deps[nxt]))))
                    advanced = True
                    break
                if nxt in on:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                comp = []
                while True:
                    n = stack.pop()
                    on.discard(n)
                    comp.append(n)
                    if n == node:
                        break
                if len(comp) > 1:
                    out.append(sorted(comp))
    return out


def layers(deps):
    level = {}

    def depth(m, seen=()):
        if m in level:
            return level[m]
        if m in seen:
            return 0
        level[m] = 1 + max((depth(d, seen + (m,)) for d in deps[m]), default=-1)
        return level[m]

    for m in deps:
        depth(m)
    return sorted(deps, key=lambda m: (level[m], m)), level


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--root', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
    ap.add_argument('--layers', action='store_true')
    ap.add_argument('--objects')
    ap.add_argument('folders', nargs='+')
    a = ap.parse_args()
    deps = object_modules(a.objects, a.folders) if a.objects else modules(a.root, a.folders)
    if a.layers:
        order, level = layers(deps)
        for m in order:
            print(f'{level[m]:2} {m}: {" ".join(sorted(deps[m])) or "-"}')
    found = circles(deps)
    for c in found:
        print('circle: ' + ' <-> '.join(c))
    if not found:
        print(f'no circle among {len(deps)} modules of {" ".join(a.folders)}')
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
