#!/usr/bin/env python3
"""scripts/check-deps on a copy of the tree: it passes on the tree as it is, and refuses a direct
file open planted in a file that may not open files, while what only looks like one passes, a
file written without the cap its reader keeps to, an existence test that would choose a
socket file found at a derived name without asking whose it is, a TCP listener made outside
core/ipc, a scan of a socket directory that would count a socket twice and a client endpoint of
its own server made by hand."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
CHECK_DEPS = os.path.join(ROOT, 'scripts', 'check-deps')
# A file with no reason to open files, and one that is named as an exception.
PLAIN = 'src/routing/neural_router/registry_persistence.cpp'
EXEMPT = 'src/host/internal/proc_text.cpp'
# A file that builds socket names and tests no path's existence itself.
SOCKET_LOOKUP = 'src/host/provider_socket.cpp'


class CheckDepsDirectOpens(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='check-deps-')
        shutil.copytree(os.path.join(ROOT, 'src'), os.path.join(self.dir, 'src'))
        os.makedirs(os.path.join(self.dir, 'docs'))
        shutil.copy(os.path.join(ROOT, 'docs', 'architecture.md'), os.path.join(self.dir, 'docs'))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_check(self):
        done = subprocess.run([sys.executable, CHECK_DEPS, self.dir], capture_output=True,
                              text=True, timeout=120)
        return done.returncode, done.stdout

    def append(self, path, text):
        with open(os.path.join(self.dir, path), 'a') as out:
            out.write(text)

    def test_the_tree_passes(self):
        code, out = self.run_check()
        self.assertEqual((code, out), (0, ''))

    def test_a_direct_open_is_refused_with_its_file_and_line(self):
        cases = [
            ('std::ifstream', 'void f() { std::ifstream in("x"); }\n'),
            ('std::ofstream', 'void f() { std::ofstream("x") << 1; }\n'),
            ('fstream', '#include <fstream>\n'),
            ('fopen', 'void f() { std::FILE* file = fopen("x", "r"); }\n'),
            ('::open', 'int f() { return ::open("x", 0); }\n'),
            ('open', 'int f() { return open(path, O_RDONLY | O_CLOEXEC); }\n'),
            ('::openat', 'int f(int d) { return ::openat(d, "x", 0); }\n'),
        ]
        with open(os.path.join(self.dir, PLAIN)) as original:
            lines = original.read().count('\n')
        for call, text in cases:
            with self.subTest(call):
                shutil.copy(os.path.join(ROOT, PLAIN), os.path.join(self.dir, PLAIN))
                self.append(PLAIN, text)
                code, out = self.run_check()
                self.assertEqual(code, 1, out)
                self.assertIn(f'{PLAIN}:{lines + 1}: opens a file directly ({call});', out)

    def test_what_only_looks_like_an_open_passes(self):
        self.append(PLAIN, '\n'.join([
            '// A comment may say std::ifstream or ::open(path, O_RDONLY).',
            '/* std::ofstream out; */',
            'const char* kText = "std::ifstream in; fopen(";',
            'const char* kRaw = R"(::open("x", O_RDONLY))";',
            'void f(Acceptor& acceptor, Error& e) { acceptor.open(protocol, e); }',
            'auto g() { return ModelCache::open(config); }',
            '']))
        code, out = self.run_check()
        self.assertEqual((code, out), (0, ''))

    def test_an_exception_that_opens_nothing_leaves_the_list(self):
        with open(os.path.join(self.dir, EXEMPT), 'w') as out:
            out.write('// Nothing is opened here any more.\n')
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        self.assertIn(f'{EXEMPT}: opens no file directly, yet is listed', out)

    def test_a_kept_file_written_without_its_cap_is_refused(self):
        self.append(PLAIN, 'void f() { base::replace_file(path, text); }\n')
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        self.assertIn(f'{PLAIN}:', out)
        self.assertIn('writes a file with base::replace_file, which knows no cap', out)

    def test_a_plain_writer_that_writes_nothing_leaves_the_list(self):
        listed = 'src/graph/neural_executor/checkpoint.cpp'
        with open(os.path.join(self.dir, listed), 'w') as out:
            out.write('// Nothing is written here any more.\n')
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        self.assertIn(f'{listed}: calls no base::replace_file, yet is listed', out)


    def test_an_existence_test_beside_socket_names_is_refused_with_its_file_and_line(self):
        cases = [
            ('candidate', 'bool f() { return exists_at(candidate); }\n'),
            ('dir / name', 'bool f() { return internal::exists_at(dir / name); }\n'),
            ('path', 'bool f() { std::error_code ec; return fs::exists(path, ec); }\n'),
            ('plain', 'bool f() { return std::filesystem::exists(plain); }\n'),
            ('scoped', 'bool f() { return path_exists(scoped); }\n'),
        ]
        with open(os.path.join(self.dir, SOCKET_LOOKUP)) as original:
            lines = original.read().count('\n')
        for argument, text in cases:
            with self.subTest(argument):
                shutil.copy(os.path.join(ROOT, SOCKET_LOOKUP), os.path.join(self.dir, SOCKET_LOOKUP))
                self.append(SOCKET_LOOKUP, text)
                code, out = self.run_check()
                self.assertEqual(code, 1, out)
                self.assertIn(f'{SOCKET_LOOKUP}:{lines + 1}: tests whether {argument} exists in a '
                              f'file that builds socket names;', out)

    def test_what_judges_the_owner_or_builds_no_socket_name_passes(self):
        self.append(SOCKET_LOOKUP, '\n'.join([
            'bool f() { return usable_derived_socket(candidate); }',
            '// A comment may say exists_at(candidate).',
            'bool path_exists(const fs::path& path) {',
            '  std::error_code ec;',
            '  return fs::exists(path, ec);',
            '}',
            '']))
        self.append(PLAIN, 'bool g() { return std::filesystem::exists(path); }\n')
        code, out = self.run_check()
        self.assertEqual((code, out), (0, ''))

    def test_an_existence_exception_no_longer_made_leaves_the_list(self):
        listed = 'src/cli/modes/nucleus/procs.cpp'
        with open(os.path.join(self.dir, listed)) as original:
            text = original.read()
        with open(os.path.join(self.dir, listed), 'w') as out:
            out.write(text.replace('fs::exists(socket_dir, ec)', 'fs::is_directory(socket_dir, ec)'))
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        self.assertIn(f'{listed}: tests no longer whether socket_dir exists, yet the pair is '
                      f'listed in EXISTENCE_EXEMPT', out)

    def test_a_tcp_listener_made_outside_core_ipc_is_refused(self):
        self.append(PLAIN, 'void f(Executor e) { boost::asio::ip::tcp::acceptor acceptor(e); }\n')
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        self.assertIn(f'{PLAIN}: makes a TCP listener by itself', out)

    def test_a_client_endpoint_of_its_own_server_made_by_hand_is_refused(self):
        self.append(PLAIN, 'auto e(const std::string& p) {\n'
                           '  return types::own_server(types::UnixSocket{p}, true);\n}\n')
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        self.assertIn(f'{PLAIN}: makes a client endpoint of its own server by itself', out)

    def test_a_socket_directory_scan_without_a_socket_scan_is_refused(self):
        scan = '\n'.join([
            'void f(const fs::path& dir) {',
            '  for (const auto& entry : fs::directory_iterator(dir)) {',
            '    if (host::may_be_vantle_socket(entry.path())) found(entry.path());',
            '  }',
            '}',
            ''])
        self.append(PLAIN, scan)
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        self.assertIn(f'{PLAIN}: scans a socket directory without host::SocketScan', out)
        self.append(PLAIN, 'bool g(host::SocketScan& scan, const fs::path& p) {\n'
                           '  return scan.first_sight(p);\n}\n')
        code, out = self.run_check()
        self.assertEqual((code, out), (0, ''))


if __name__ == '__main__':
    unittest.main()
