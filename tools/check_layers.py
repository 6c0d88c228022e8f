#!/usr/bin/env python3
"""The one-way layers of the tree, checked.

  check_layers.py [--root DIR]
      Fails when a file of a folder includes a header of a folder it may not
      use (LAYERS below: each folder and the folders below it that it may
      use). Files of other folders (tests, bench, tools) are not checked.

  check_layers.py --viewer PROGRAM --test-support OBJECT_OR_ARCHIVE...
      Fails when PROGRAM defines a symbol that a test-support object defines
      (fault switches, traces, holds, sanitizer suppressions): test support
      is linked into the tests and the demo, never into the viewer. Reads the
      symbol tables with nm.

Exit status 0 when all is well, 1 with one line per fault otherwise, 2 for
bad arguments.
"""
import argparse
import os
import re
import subprocess
import sys

# Folder -> the folders whose headers its files may include besides its own.
# Lowest layer first. include/ holds the library's public header, which
# belongs to capusb/.
_PRODUCT = ['core', 'capusb', 'include', 'capture', 'platform', 'display', 'audio', 'controls']
LAYERS = {
    'core': [],
    'include': [],
    'capusb': ['include'],
    'capture': ['core', 'capusb', 'include'],
    'platform': [],
    'platform/linux': ['platform'],
    'platform/testing': ['platform', 'platform/linux'],
    'display': ['core', 'capusb', 'include', 'capture', 'platform'],
    'audio': ['core', 'capusb', 'include', 'capture', 'platform'],
    'controls': ['core', 'capusb', 'include', 'capture', 'platform', 'display', 'audio'],
    'app': _PRODUCT,
    # Test support behind the library's usbfs seam.
    'sim': ['capusb', 'include'],
}

_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
_SOURCES = ('.c', '.cc', '.cpp', '.h', '.hpp')


def folder_of(path, folders):
    """The longest folder of `folders` that `path` (relative, '/'-separated)
    lies in, or None."""
    best = None
    for folder in folders:
        if path.startswith(folder + '/') and (best is None or len(folder) > len(best)):
            best = folder
    return best


def include_faults(root, layers=LAYERS):
    """One line per include of a header the including folder may not use."""
    faults = []
    for top in sorted({f.split('/')[0] for f in layers}):
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(_SOURCES):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, '/')
                own = folder_of(path, layers)
                if own is None:
                    continue
                with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
                    for number, line in enumerate(f, 1):
                        m = _INCLUDE.match(line)
                        if not m or '/' not in m.group(1):
                            continue  # a header beside the file
                        header = m.group(1)
                        used = folder_of(header, layers) or header.split('/')[0]
                        if used != own and used not in layers[own]:
                            faults.append('%s:%d: includes %s: %s/ may not use %s/' %
                                          (path, number, header, own, used))
    return faults


def strong_symbols(files, nm='nm'):
    """Names of the global symbols the files define strongly (functions and
    data, not the weak copies of inline functions and templates every
    program may carry)."""
    out = subprocess.run([nm, '--defined-only', '--extern-only', '--format=posix'] + list(files),
                         check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[1] in ('T', 'D', 'B', 'R', 'G', 'S'):
            names.add(fields[0])
    return names


def symbol_faults(viewer, support, nm='nm'):
    """One line per test-support symbol the viewer defines."""
    shared = strong_symbols([viewer], nm) & strong_symbols(support, nm)
    return ['%s defines the test-support symbol %s' % (viewer, name) for name in sorted(shared)]


def main(argv):
    parser = argparse.ArgumentParser(description='Checks the one-way layers of the tree.')
    parser.add_argument('--root', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
    parser.add_argument('--viewer', help='program that must hold no test support')
    parser.add_argument('--test-support', nargs='+', default=[], help='objects or archives of the test support')
    args = parser.parse_args(argv)
    if bool(args.viewer) != bool(args.test_support):
        parser.error('--viewer and --test-support go together')
    if args.viewer:
        # CMake hands a list of objects over as one ';'-separated argument.
        support = [f for arg in args.test_support for f in arg.split(';') if f]
        faults = symbol_faults(args.viewer, support)
    else:
        faults = include_faults(os.path.abspath(args.root))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
