#!/usr/bin/env python3
"""Lists the sources that the batched build must keep out of each other's batch.

Reads the objects of a build made with KR_UNITY_BATCH=1 (one object per source) and names,
for each library or program, the sources whose internal functions (anonymous namespace or
static) share a name with another source's of the same target. In one batch such functions
would meet: a redefinition at best, and at worst one source's call silently taking the other
source's overload. Each such source is printed with those names, one source per line, in the
form of cmake/unity-apart.txt. (Types and constants that meet, the compiler names.)

    tools/unity-collisions.py build/unbatched
"""
import collections
import os
import re
import subprocess
import sys

build = sys.argv[1]
root = os.path.abspath(os.path.join(os.path.dirname(__file__), '..'))
objects = collections.defaultdict(list)  # target -> [(source, object)]
for d, _, files in os.walk(build):
    m = re.search(r'CMakeFiles/([^/]+)\.dir', d)
    if not m or '/unity' in d:
        continue
    for f in files:
        if f.endswith('.cpp.o'):
            path = os.path.join(d, f)
            rel = path.split(m.group(0) + '/', 1)[1][:-2]
            objects[m.group(1)].append((rel, path))

# The names that a batch gives each of its sources a spelling of its own.
layers = open(os.path.join(root, 'cmake', 'Layers.cmake')).read()
renamed = set(re.search(r'set\(KR_UNITY_SOURCE_NAMES ([^)]*)\)', layers).group(1).split())

def internal_names(obj):
    out = subprocess.run(['nm', '-C', '--defined-only', obj], capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(' ', 2)
        if len(parts) < 3 or parts[1] != 't':
            continue
        name = parts[2].replace('(anonymous namespace)::', '')
        # The function's name without its parameters and template arguments.
        name = re.sub(r'\(.*$', '', name)
        name = re.sub(r'<.*>', '', name)
        if name.startswith(('_GLOBAL__', '__static_initialization', '__tcf', '.')) or '::' not in name and ' ' in name:
            continue
        name = name.split(' ')[-1]  # without a template's return type
        # A standard template's member made for a local type, or a name every batch already
        # spells apart for each source, meets nothing.
        if name.startswith('std::') or name in renamed:
            continue
        names.add(name)
    return names

def defined_here(rel, name):
    # The source's own definition: the name at the start of a line, outside any body (the
    # headers' internal functions are every source's and meet nothing).
    last = name.split('::')[-1]
    if not re.fullmatch(r'[A-Za-z_]\w*', last):
        return False
    text = open(os.path.join(root, rel), encoding='utf-8', errors='replace').read()
    return re.search(r'^(?:[\w:<>,*&\[\] ]+ )?' + re.escape(last) + r'\(', text, re.M) is not None

apart = collections.defaultdict(set)  # source -> names it shares
for target, items in sorted(objects.items()):
    defined = collections.defaultdict(set)  # name -> sources
    for rel, obj in sorted(items):
        if not os.path.exists(os.path.join(root, rel)):
            continue
        for name in internal_names(obj):
            if defined_here(rel, name):
                defined[name].add(rel)
    for name, sources in defined.items():
        if len(sources) > 1:
            for rel in sources:
                apart[rel].add(name)
for rel in sorted(apart):
    print(rel, *sorted(apart[rel]))
