#!/usr/bin/python3
"""Reference answers for the similarity and shortest-path kernel tests.

Usage: gds_paths_oracle.py WHAT FILE [SOURCE]. FILE holds the node count on
its first line, then one "s t [w]" line per relationship (directed).
  dijkstra SOURCE  one line per node in index order: NetworkX's shortest
                   distance from SOURCE, or "inf" when unreached
  yen SOURCE TARGET K  the total costs of NetworkX's K shortest simple
                   paths, one a line, best first
  similarity       one "u v jaccard overlap cosine" line per ordered pair of
                   distinct nodes that both have out-neighbours: NetworkX's
                   Jaccard coefficient over the bipartite graph of nodes and
                   their targets, overlap and cosine from the same sets
  knn K METRIC     FILE's lines after the first are one node's numbers
                   each; per node in index order its K most similar others
                   by brute force, "u v score" lines, score descending then
                   v ascending (METRIC: COSINE, EUCLIDEAN or JACCARD)
"""
import math
import sys

import networkx as nx


def read(path):
    with open(path) as f:
        lines = [line.split() for line in f if line.strip()]
    return int(lines[0][0]), lines[1:]


def main(what, path, extra):
    n, rows = read(path)
    if what == "dijkstra":
        g = nx.DiGraph()
        g.add_nodes_from(range(n))
        for s, t, w in rows:
            s, t, w = int(s), int(t), float(w)
            # Parallel relationships: the lighter one is the one a path takes.
            if not g.has_edge(s, t) or g[s][t]["weight"] > w:
                g.add_edge(s, t, weight=w)
        dist = nx.single_source_dijkstra_path_length(g, int(extra[0]))
        for v in range(n):
            print(repr(dist[v]) if v in dist else "inf")
        return
    if what == "yen":
        g = nx.DiGraph()
        g.add_nodes_from(range(n))
        for s, t, w in rows:
            s, t, w = int(s), int(t), float(w)
            if not g.has_edge(s, t) or g[s][t]["weight"] > w:
                g.add_edge(s, t, weight=w)
        source, target, k = (int(x) for x in extra)
        try:
            for i, path in enumerate(nx.shortest_simple_paths(g, source, target, weight="weight")):
                if i == k:
                    break
                print(repr(sum(g[a][b]["weight"] for a, b in zip(path, path[1:]))))
        except nx.NetworkXNoPath:
            pass
        return
    if what == "similarity":
        sets = [set() for _ in range(n)]
        b = nx.Graph()
        for s, t in rows:
            sets[int(s)].add(int(t))
            b.add_edge(("u", int(s)), ("t", int(t)))
        having = [u for u in range(n) if sets[u]]
        pairs = [(("u", u), ("u", v)) for u in having for v in having if u != v]
        for (_, u), (_, v), jac in nx.jaccard_coefficient(b, pairs):
            z = len(sets[u] & sets[v])
            overlap = z / min(len(sets[u]), len(sets[v]))
            cosine = z / math.sqrt(len(sets[u]) * len(sets[v]))
            print(u, v, repr(jac), repr(overlap), repr(cosine))
        return
    if what == "knn":
        k, metric = int(extra[0]), extra[1]
        vectors = [[float(x) for x in row] for row in rows]

        def score(a, b):
            if metric == "JACCARD":
                sa, sb = set(a), set(b)
                union = len(sa | sb)
                return len(sa & sb) / union if union else 0.0
            if metric == "EUCLIDEAN":
                return 1.0 / (1.0 + math.dist(a, b))
            na, nb = math.hypot(*a), math.hypot(*b)
            if na == 0 or nb == 0:
                return 0.0
            cos = sum(x * y for x, y in zip(a, b)) / (na * nb)
            return min(1.0, max(0.0, (cos + 1) / 2))

        for u in range(n):
            best = sorted(((-score(vectors[u], vectors[v]), v) for v in range(n) if v != u))[:k]
            for s, v in best:
                print(u, v, repr(-s))
        return
    sys.exit(f"unknown oracle {what}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3:])
