#!/usr/bin/env python3
"""Mutation check of the async toolkit's tests: every mutant in mutants.py breaks one rule or contract of
src/Async; the async_tests suite must fail for each. Works on a copy of the repository (never on the
tree others build from), in its own sanitizer build directory.

    tests/Async/mutants/run.py [--work DIR] [MUTANT_ID ...]
"""
import argparse, os, re, shutil, subprocess, sys, time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from mutants import M  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument('--work', default='/tmp/tessary-async-mutants')
ap.add_argument('--timeout', type=int, default=600)
ap.add_argument('only', nargs='*')
args = ap.parse_args()

repo = os.path.abspath(os.path.join(here, '..', '..', '..'))
copy, build = os.path.join(args.work, 'repo'), os.path.join(args.work, 'build')
src, pristine = os.path.join(copy, 'src', 'Async'), os.path.join(args.work, 'pristine')

shutil.rmtree(copy, ignore_errors=True)
shutil.copytree(repo, copy, ignore=shutil.ignore_patterns('build', '.git'))
shutil.rmtree(pristine, ignore_errors=True)
shutil.copytree(src, pristine)
subprocess.run(['cmake', '-S', copy, '-B', build, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Debug', '-DTESSARY_SANITIZE=ON',
                '-DTESSARY_WERROR=ON', '-DTESSARY_BUILD_BENCH=OFF'], check=True, capture_output=True)


def restore():
    # Fresh mtimes, so that ninja rebuilds whatever the previous mutant touched.
    shutil.rmtree(src)
    shutil.copytree(pristine, src, copy_function=shutil.copyfile)
    now = time.time()
    for f in os.listdir(src):
        os.utime(os.path.join(src, f), (now, now))


results = []
for mid, what, edits in [("BASELINE", "no change: the suite must pass", ())] + M:
    if args.only and mid not in args.only and mid != 'BASELINE':
        continue
    restore()
    applied = True
    for f, old, new in edits:
        p = os.path.join(src, f)
        s = open(p).read()
        if s.count(old) != 1:
            print(f'[{mid}] edit does not apply to {f}: {old[:60]!r}', flush=True)
            applied = False
            break
        open(p, 'w').write(s.replace(old, new))
    if not applied:
        results.append((mid, 'NOT APPLIED', []))
        continue
    t0 = time.time()
    b = subprocess.run(['ninja', '-C', build, 'async_tests'], capture_output=True, text=True)
    if b.returncode != 0:
        results.append((mid, 'BUILD FAILED', [l for l in b.stdout.splitlines() if 'error' in l][:3]))
        print(f'[{mid}] BUILD FAILED', flush=True)
        continue
    env = dict(os.environ, QT_QPA_PLATFORM='offscreen', ASAN_OPTIONS='detect_leaks=1')
    try:
        r = subprocess.run([os.path.join(build, 'tests', 'Async', 'async_tests'), '--gtest_filter=-Soak.*'],
                           capture_output=True, text=True, env=env, timeout=args.timeout)
        out, rc = r.stdout + r.stderr, r.returncode
    except subprocess.TimeoutExpired as e:
        out, rc = (e.stdout or b'').decode(errors='replace'), 'timeout'
    failed = sorted(set(n.rstrip(',') for n in re.findall(r'^\[  FAILED  \] ([A-Za-z]\S+)', out, re.M)))
    broke = bool(failed) or rc != 0
    verdict = ('BASELINE FAILS' if broke else 'PASSES') if mid == 'BASELINE' else ('KILLED' if broke else 'SURVIVED')
    results.append((mid, verdict, failed))
    print(f'[{mid}] {verdict} rc={rc} ({time.time() - t0:.0f}s): {what}', flush=True)
    for t in failed:
        print(f'      {t}', flush=True)

restore()
print('\nSUMMARY')
for mid, verdict, failed in results:
    print(f'{verdict:14} {mid:40} {len(failed)} failing tests')
sys.exit(0 if all(v in ('KILLED', 'PASSES') for _, v, _ in results) else 1)
