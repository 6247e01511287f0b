#!/usr/bin/python3
"""Proven optima of small scheduling instances for the solver's tests.

Reads one instance:
    H                                  horizon [0, H]
    m                                  resources (capacity 1)
    m lines: window_start window_end changeover
    n                                  tasks
    n lines: duration earliest latest_end target k r1 .. rk   (eligible resources, 0-based)
and prints "unassigned drift" of an optimal plan: first the fewest unplaced
tasks, then the least sum of |start - target| over the placed ones. Solved
twice, by CBC through PuLP and by MiniZinc with Gecode; the script fails
unless both prove optimality and agree.
"""
import os
import subprocess
import sys
import tempfile

import pulp


def read(path):
    with open(path) as f:
        tok = iter(f.read().split())
    nxt = lambda: int(next(tok))
    horizon = nxt()
    res = [(nxt(), nxt(), nxt()) for _ in range(nxt())]
    tasks = []
    for _ in range(nxt()):
        d, e, l, tg, k = nxt(), nxt(), nxt(), nxt(), nxt()
        tasks.append((d, e, l, tg, [nxt() for _ in range(k)]))
    return horizon, res, tasks


def fits(task, r, horizon, res):
    d, e, l, _, _ = task
    a, b, _ = res[r]
    return max(e, a, 0) + d <= min(l, b, horizon)


def cbc(horizon, res, tasks):
    n = len(tasks)
    big = 4 * horizon + 10
    weight = 2 * n * horizon + 1
    p = pulp.LpProblem("schedule", pulp.LpMinimize)
    s = [pulp.LpVariable(f"s{i}", 0, horizon) for i in range(n)]
    dev = [pulp.LpVariable(f"dev{i}", 0) for i in range(n)]
    x = {}
    for i, t in enumerate(tasks):
        for r in t[4]:
            if fits(t, r, horizon, res):
                x[i, r] = pulp.LpVariable(f"x{i}_{r}", cat="Binary")
    z = [pulp.lpSum(x[i, r] for r in range(len(res)) if (i, r) in x) for i in range(n)]
    for i, (d, e, l, tg, _) in enumerate(tasks):
        p += z[i] <= 1
        for r in range(len(res)):
            if (i, r) not in x:
                continue
            a, b, _ = res[r]
            p += s[i] >= max(e, a) - big * (1 - x[i, r])
            p += s[i] + d <= min(l, b, horizon) + big * (1 - x[i, r])
        p += dev[i] >= s[i] - tg - big * (1 - z[i])
        p += dev[i] >= tg - s[i] - big * (1 - z[i])
    for i in range(n):
        for j in range(i + 1, n):
            shared = [r for r in range(len(res)) if (i, r) in x and (j, r) in x]
            if not shared:
                continue
            y = pulp.LpVariable(f"y{i}_{j}", cat="Binary")
            for r in shared:
                c = res[r][2]
                both = 2 - x[i, r] - x[j, r]
                p += s[i] + tasks[i][0] + c <= s[j] + big * (both + 1 - y)
                p += s[j] + tasks[j][0] + c <= s[i] + big * (both + y)
    p += weight * (n - pulp.lpSum(z)) + pulp.lpSum(dev)
    status = p.solve(pulp.COIN_CMD(path="/usr/bin/cbc", msg=False))
    if pulp.LpStatus[status] != "Optimal":
        sys.exit(f"cbc: {pulp.LpStatus[status]}")
    unplaced = n - round(sum(pulp.value(v) for (i, r), v in x.items()))
    total = pulp.value(p.objective)
    return unplaced, total - weight * unplaced


MODEL = """
int: n; int: m; int: H; int: W;
array[1..n] of int: d; array[1..n] of int: e; array[1..n] of int: l; array[1..n] of int: tg;
array[0..m] of int: wa; array[0..m] of int: wb; array[0..m] of int: co;
array[1..n, 0..m] of bool: ok;
array[1..n] of var 0..m: res;
array[1..n] of var 0..H: s;
constraint forall(i in 1..n)(ok[i, res[i]]);
constraint forall(i in 1..n)(res[i] > 0 -> (s[i] >= max(e[i], wa[res[i]]) /\\ s[i] + d[i] <= min([l[i], wb[res[i]], H])));
constraint forall(i, j in 1..n where i < j)(
  (res[i] > 0 /\\ res[i] = res[j]) -> (s[i] + d[i] + co[res[i]] <= s[j] \\/ s[j] + d[j] + co[res[i]] <= s[i]));
var int: unplaced = sum(i in 1..n)(bool2int(res[i] = 0));
var int: drift = sum(i in 1..n)(if res[i] > 0 then abs(s[i] - tg[i]) else 0 endif);
solve minimize W * unplaced + drift;
output ["\\(unplaced) \\(drift)\\n"];
"""


def gecode(horizon, res, tasks):
    n, m = len(tasks), len(res)
    ok = []
    for i, t in enumerate(tasks):
        ok.append(["true"] + ["true" if r in t[4] and fits(t, r, horizon, res) else "false" for r in range(m)])
    data = [
        f"n = {n}; m = {m}; H = {horizon}; W = {2 * n * horizon + 1};",
        "d = [" + ",".join(str(t[0]) for t in tasks) + "];",
        "e = [" + ",".join(str(t[1]) for t in tasks) + "];",
        "l = [" + ",".join(str(t[2]) for t in tasks) + "];",
        "tg = [" + ",".join(str(t[3]) for t in tasks) + "];",
        "wa = array1d(0..m, [0" + "".join(f",{r[0]}" for r in res) + "]);",
        f"wb = array1d(0..m, [{horizon}" + "".join(f",{r[1]}" for r in res) + "]);",
        "co = array1d(0..m, [0" + "".join(f",{r[2]}" for r in res) + "]);",
        "ok = array2d(1..n, 0..m, [" + ",".join(v for row in ok for v in row) + "]);",
    ]
    with tempfile.TemporaryDirectory() as d:
        mzn, dzn = os.path.join(d, "s.mzn"), os.path.join(d, "s.dzn")
        with open(mzn, "w") as f:
            f.write(MODEL)
        with open(dzn, "w") as f:
            f.write("\n".join(data) + "\n")
        out = subprocess.run(["minizinc", "--solver", "gecode", "--time-limit", "120000", mzn, dzn],
                             capture_output=True, text=True)
    if out.returncode != 0 or "==========" not in out.stdout:
        sys.exit(f"minizinc did not prove an optimum: {out.stdout} {out.stderr}")
    lines = [x for x in out.stdout.splitlines() if x and not x.startswith("-") and not x.startswith("=")]
    unplaced, drift = (int(v) for v in lines[-1].split())
    return unplaced, drift


def main(path):
    horizon, res, tasks = read(path)
    a = cbc(horizon, res, tasks)
    b = gecode(horizon, res, tasks)
    if a[0] != b[0] or abs(a[1] - b[1]) > 1e-4:
        sys.exit(f"solvers disagree: cbc {a}, gecode {b}")
    print(b[0], b[1])


if __name__ == "__main__":
    main(sys.argv[1])
