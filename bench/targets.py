#!/usr/bin/env python3
"""Prints the performance targets as this run measured them.

  targets.py RESULTS.tsv STAGES.txt EMPTY.tsv

RESULTS: bench/run's measurements; STAGES: what stage_timing printed (may be
empty); EMPTY: lines "name<TAB>seconds" of runs in an empty folder.
"""
import csv
import statistics
import sys

MIX_LEFT_OUT = {'huge', 'webp'}


def median_wall(rows, tool, subsets=None):
    """The median over runs of the tool's wall time summed over `subsets`
    (every subset but MIX_LEFT_OUT when None), only where each was measured."""
    by_run = {}
    for r in rows:
        if r['tool'] != tool:
            continue
        if subsets is None and r['subset'] in MIX_LEFT_OUT or subsets is not None and r['subset'] not in subsets:
            continue
        by_run.setdefault(int(r['run']), {})[r['subset']] = float(r['wall_s'])
    if not by_run:
        return None
    wanted = set().union(*by_run.values())
    sums = [sum(runs.values()) for runs in by_run.values() if set(runs) == wanted]
    return statistics.median(sums) if sums else None


def floors(path):
    """subset -> (floor seconds, program seconds) from stage_timing's table."""
    table, inside = {}, False
    with open(path) as f:
        for line in f:
            fields = line.split()
            if fields[:2] == ['the', 'floor']:
                inside = True
            elif inside and len(fields) == 8:
                table[fields[0]] = (float(fields[5]), float(fields[6]))
    return table


def line(what, value, target, better_low=True, fmt='{:.2f}'):
    if value is None:
        print(f'   {what:<46} {"-":>8}   target {target}')
        return
    met = value <= target if better_low else value >= target
    print(f'   {what:<46} {fmt.format(value):>8}   target ≤ {fmt.format(target)}  {"met" if met else "NOT MET"}')


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    with open(sys.argv[1], newline='') as f:
        rows = list(csv.DictReader(f, delimiter='\t'))
    stages = floors(sys.argv[2])
    empty = {}
    with open(sys.argv[3]) as f:
        for entry in f:
            name, seconds = entry.split('\t')
            empty.setdefault(name, []).append(float(seconds))

    wm = median_wall(rows, 'whitematte')
    ratio = lambda tool, base=wm: (median_wall(rows, tool) / base
                                   if base and median_wall(rows, tool) else None)
    print('== the targets, as this run measured them')
    line('mix ÷ ImageMagick 6, one thread', 1 / ratio('im6-1t') if ratio('im6-1t') else None, 0.23)
    line('mix ÷ Pillow', 1 / ratio('pillow') if ratio('pillow') else None, 0.21)
    subsets = sorted({r['subset'] for r in rows if r['tool'] == 'whitematte'} - MIX_LEFT_OUT)
    for s in subsets:
        mine, im6 = median_wall(rows, 'whitematte', {s}), median_wall(rows, 'im6-1t', {s})
        line(f'{s} ÷ ImageMagick 6, one thread', mine / im6 if mine and im6 else None, 0.30)
    kinds = [k for k in stages if k not in MIX_LEFT_OUT and k != 'all']
    if kinds:
        floor = sum(stages[k][0] for k in kinds)
        program = sum(stages[k][1] for k in kinds)
        line('mix ÷ its floor (stage_timing, in memory)', program / floor, 1.12)
    huge = median_wall(rows, 'whitematte', {'huge'})
    if huge and 'huge' in stages:
        line('100 MP ÷ its floor (wall, median)', huge / stages['huge'][0], 1.10)
    rss = [int(r['maxrss_kb']) for r in rows if r['tool'] == 'whitematte' and r['subset'] == 'huge' and r['maxrss_kb']]
    if rss:
        line('100 MP peak RSS, MB', max(rss) / 1024, 520, fmt='{:.0f}')
    wine = ratio('wm-wine64')
    line('x86_64 exe under wine64 ÷ Linux, on the mix', wine, 1.25)
    if 'whitematte' in empty and 'true' in empty:
        above = statistics.median(empty['whitematte']) - statistics.median(empty['true'])
        line(f'empty folder, ms above /bin/true (median of {len(empty["whitematte"])})', 1000 * above, 3.0,
             fmt='{:.1f}')
    if 'wm-wine64' in empty:
        print(f'   {"empty folder under wine64, running wineserver, ms":<46} '
              f'{1000 * statistics.median(empty["wm-wine64"]):8.1f}   (median of {len(empty["wm-wine64"])};'
              ' Wine\'s own start, in the wm-wine64 column)')


if __name__ == '__main__':
    main()
