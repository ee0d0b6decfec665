#!/usr/bin/env python3
"""Prints the benchmark tables from the files bench/run writes.

  summarize.py RESULTS.tsv CHECKS.tsv CORPUS.tsv

RESULTS: one line per measurement (subset tool run wall_s user_s sys_s maxrss_kb exit jpgs)
CHECKS: what check_outputs.py printed for each subset
CORPUS: pngcorpus.py describe (subset files megapixels bytes)
"""
import csv
import statistics
import sys

THREADS = {'whitematte': 'own', 'wm-wine64': 'own', 'pillow': '1'}
BASE = 'whitematte'
MAIN = 'overall'  # every subset but the 100-megapixel one, run by run


def read_tsv(path):
    with open(path, newline='') as f:
        return list(csv.DictReader(f, delimiter='\t'))


def threads(tool):
    if tool in THREADS:
        return THREADS[tool]
    return '1' if tool.endswith('-1t') else 'default'


def fmt_ratio(x):
    return f'{x:.2f}x' if x is not None else '-'


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    rows = read_tsv(sys.argv[1])
    checks = read_tsv(sys.argv[2])
    corpus = {}
    with open(sys.argv[3]) as f:
        for line in f:
            s, n, mp, size = line.split('\t')
            corpus[s] = (int(n), float(mp), int(size))

    tools, subsets = [], []
    data = {}  # (subset, tool) -> {run: (wall, cpu, rss_kb, ok)}
    for r in rows:
        s, t = r['subset'], r['tool']
        if t not in tools:
            tools.append(t)
        if s not in subsets:
            subsets.append(s)
        n_files = corpus.get(s, (0,))[0]
        ok = r['exit'] == '0' and int(r['jpgs']) == n_files
        cpu = float(r['user_s'] or 0) + float(r['sys_s'] or 0)
        data.setdefault((s, t), {})[int(r['run'])] = (
            float(r['wall_s']), cpu, int(r['maxrss_kb'] or 0), ok)

    # overall: the PNG subsets other than "huge", summed run by run; "huge" and
    # the WebP files come after it, each on its own
    apart = ('huge', 'webp')
    main_subsets = [s for s in subsets if s not in apart]
    if len(main_subsets) > 1:
        for t in tools:
            per = [data.get((s, t), {}) for s in main_subsets]
            common = set.intersection(*(set(p) for p in per)) if all(per) else set()
            data[(MAIN, t)] = {run: (sum(p[run][0] for p in per), sum(p[run][1] for p in per),
                                     max(p[run][2] for p in per), all(p[run][3] for p in per))
                               for run in sorted(common)}
        n = sum(corpus[s][0] for s in main_subsets if s in corpus)
        mp = sum(corpus[s][1] for s in main_subsets if s in corpus)
        size = sum(corpus[s][2] for s in main_subsets if s in corpus)
        corpus[MAIN] = (n, mp, size)
        blocks = main_subsets + [MAIN] + [s for s in subsets if s in apart]
    else:
        blocks = subsets

    medians = {}
    for key, runs in data.items():
        if runs:
            vals = list(runs.values())
            medians[key] = (statistics.median(v[0] for v in vals),
                            statistics.median(v[1] for v in vals),
                            max(v[2] for v in vals),
                            min(v[0] for v in vals), max(v[0] for v in vals),
                            len(vals), all(v[3] for v in vals))

    flagged = False
    for s in blocks:
        n, mp, size = corpus.get(s, (0, 0.0, 0))
        nruns = max((medians[(s, t)][5] for t in tools if (s, t) in medians), default=0)
        title = 'overall: all PNG subsets but huge, summed run by run' if s == MAIN else s
        print(f'== {title}: {n} files, {mp:.1f} MP, {size / 1e6:.1f} MB of {"WebP" if s == "webp" else "PNG"}, {nruns} runs')
        print(f'   {"tool":<11} {"threads":<8} {"wall s":>8} {"min..max":>15} {"CPU s":>8} '
              f'{"peak RSS":>10} {"MP/s":>7} {"wall/whitematte":>16}')
        base = medians.get((s, BASE))
        for t in tools:
            m = medians.get((s, t))
            if not m:
                continue
            wall, cpu, rss, lo, hi, _, ok = m
            ratio = wall / base[0] if base and base[0] > 0 else None
            mark = '' if ok else ' !'
            flagged |= not ok
            print(f'   {t:<11} {threads(t):<8} {wall:>8.3f} {lo:>7.3f}..{hi:<7.3f} {cpu:>8.3f} '
                  f'{rss / 1024:>7.1f} MB {mp / wall if wall else 0:>7.1f} {fmt_ratio(ratio):>16}{mark}')
        print()

    if BASE in tools:
        print('== median wall time of each tool / whitematte\'s, by subset')
        cols = [s for s in blocks]
        print('   ' + f'{"tool":<11}' + ''.join(f'{c[:10]:>11}' for c in cols))
        for t in tools:
            cells = []
            for c in cols:
                m, b = medians.get((c, t)), medians.get((c, BASE))
                cells.append(fmt_ratio(m[0] / b[0]) if m and b and b[0] > 0 else '-')
            print('   ' + f'{t:<11}' + ''.join(f'{x:>11}' for x in cells))
        print()

    if checks:
        print('== output checks (first run of each tool; counts over all checked files)')
        keys = ['jpeg', 'size', 'baseline', '420', 'q75', 'std_huffman', 'jfif_only', 'white']
        print('   ' + f'{"tool":<11}' + ''.join(f'{k:>12}' for k in keys) + f'{"min PSNR":>9}  verdict')
        notes_all = []
        for t in tools:
            mine = [c for c in checks if c['tool'] == t]
            if not mine:
                continue
            sums = {}
            for k in keys:
                a = sum(int(c[k].split('/')[0]) for c in mine)
                b = sum(int(c[k].split('/')[1]) for c in mine)
                sums[k] = f'{a}/{b}'
            psnr = min(float(c['min_psnr']) for c in mine)
            failed = [c['subset'] for c in mine if c['verdict'] != 'ok']
            verdict = 'ok' if not failed else 'FAIL in ' + ','.join(failed)
            print('   ' + f'{t:<11}' + ''.join(f'{sums[k]:>12}' for k in keys)
                  + f'{psnr:>9.1f}  {verdict}')
            notes = sorted({n for c in mine for n in c['notes'].split('; ') if n and n != '-'})
            if notes:
                notes_all.append(f'   {t}: ' + '; '.join(notes))
        if notes_all:
            print('   notes:')
            print('\n'.join(notes_all))
        print()
    if flagged:
        print('! some run of this tool failed or wrote a wrong number of JPEGs (see the results file)')


if __name__ == '__main__':
    main()
