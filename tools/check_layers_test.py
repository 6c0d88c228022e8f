#!/usr/bin/env python3
"""Tests of tools/check_layers.py on small fixture trees and programs made
in a temporary folder: a tree whose includes follow the layers passes, a
deliberately wrong include fails with a line naming it, and a program that
carries a test-support symbol fails the symbol check."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_layers  # noqa: E402

SCRIPT = os.path.join(HERE, 'check_layers.py')


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, 'w') as f:
        f.write(text)


class Tree(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='check_layers_')
        write(self.root, 'core/records.h', '#pragma once\n')
        write(self.root, 'capture/decoder.h', '#pragma once\n#include "core/records.h"\n')
        write(self.root, 'capture/decoder.cpp',
              '#include "capture/decoder.h"\n#include "local.h"\n#include <vector>\n#include "include/capusb.h"\n')
        write(self.root, 'display/layout.h', '#pragma once\n#include "capture/decoder.h"\n')
        write(self.root, 'display/layout.cpp', '#include "display/layout.h"\n#include "platform/bcm_host.h"\n')
        write(self.root, 'app/main.cpp', '#include "display/layout.h"\n#include "controls/menu.h"\n')
        write(self.root, 'tests/display/layout_test.cpp',
              '#include "platform/testing/audio_render_control.h"\n#include "app/lifecycle.h"\n')

    def tearDown(self):
        shutil.rmtree(self.root)

    def run_script(self, *args):
        return subprocess.run([sys.executable, SCRIPT] + list(args), capture_output=True, text=True)

    def test_includes_that_follow_the_layers_pass(self):
        self.assertEqual(check_layers.include_faults(self.root), [])
        result = self.run_script('--root', self.root)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(result.stdout, '')

    def test_a_lower_folder_including_a_higher_one_fails(self):
        write(self.root, 'capture/decoder.cpp',
              '#include "capture/decoder.h"\n// the render loop\n#include "display/layout.h"\n')
        result = self.run_script('--root', self.root)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout,
                         'capture/decoder.cpp:3: includes display/layout.h: capture/ may not use display/\n')

    def test_every_wrong_include_is_named(self):
        cases = [
            ('core/records.h', '#include "capture/decoder.h"\n', 'core/ may not use capture/'),
            ('display/layout.cpp', '#include "controls/menu.h"\n', 'display/ may not use controls/'),
            ('display/layout.cpp', '#include "platform/linux/egl_standin.h"\n',
             'display/ may not use platform/linux/'),
            ('app/main.cpp', '#include "platform/testing/audio_render_control.h"\n',
             'app/ may not use platform/testing/'),
            ('platform/linux/audio_render.cpp', '#include "platform/testing/audio_render_control.h"\n',
             'platform/linux/ may not use platform/testing/'),
            ('capusb/jtag.cpp', '#include "core/records.h"\n', 'capusb/ may not use core/'),
            ('controls/menu.cpp', '#include "app/settings_file.h"\n', 'controls/ may not use app/'),
            ('capture/decoder.h', '#include "tests/support/temp_dir.h"\n', 'capture/ may not use tests/'),
        ]
        for path, text, fault in cases:
            with self.subTest(path=path, text=text):
                saved = None
                full = os.path.join(self.root, path)
                if os.path.exists(full):
                    with open(full) as f:
                        saved = f.read()
                write(self.root, path, text)
                faults = check_layers.include_faults(self.root)
                self.assertEqual(len(faults), 1, faults)
                self.assertTrue(faults[0].startswith(path + ':1: ') and faults[0].endswith(fault), faults)
                if saved is None:
                    os.remove(full)
                else:
                    write(self.root, path, saved)


@unittest.skipUnless(shutil.which('cc') and shutil.which('nm'), 'needs cc and nm')
class Symbols(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='check_layers_nm_')
        # Test support: a fault switch, and an inline helper every program
        # may carry a weak copy of.
        self.support = self.compile('support.c', '''
            __attribute__((weak)) int shared_helper(void) { return 1; }
            int audio_render_fail_at(int fault) { return fault + shared_helper(); }
        ''')

    def tearDown(self):
        shutil.rmtree(self.dir)

    def compile(self, name, text, link=False):
        source = os.path.join(self.dir, name)
        with open(source, 'w') as f:
            f.write(text)
        out = source[:-2] + ('' if link else '.o')
        subprocess.run(['cc', '-o', out] + ([] if link else ['-c']) + [source], check=True)
        return out

    def run_script(self, viewer):
        return subprocess.run([sys.executable, SCRIPT, '--viewer', viewer, '--test-support', self.support],
                              capture_output=True, text=True)

    def test_a_viewer_without_test_support_passes(self):
        viewer = self.compile('viewer.c', '''
            __attribute__((weak)) int shared_helper(void) { return 2; }
            int main(void) { return shared_helper() - 2; }
        ''', link=True)
        result = self.run_script(viewer)
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_a_viewer_with_a_test_support_symbol_fails(self):
        viewer = self.compile('viewer.c', '''
            int audio_render_fail_at(int fault) { return fault; }
            int main(void) { return audio_render_fail_at(0); }
        ''', link=True)
        result = self.run_script(viewer)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, '%s defines the test-support symbol audio_render_fail_at\n' % viewer)


if __name__ == '__main__':
    unittest.main()
