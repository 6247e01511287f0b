#!/usr/bin/python3
"""Reference answers for the iterative graph-algorithm kernel tests.

Usage: gds_iterative_oracle.py WHAT FILE. FILE holds the node count on its
first line, then one "s t" line per relationship (directed unless WHAT says
otherwise). Prints one line per node in index order:
  pagerank     igraph's PageRank (damping 0.85) and NetworkX's, which must agree
  scc          the smallest index of the node's strongly connected component,
               by NetworkX and igraph, which must agree
  betweenness  NetworkX's unnormalised betweenness, and igraph's, which must agree
  betweenness-undirected  the same over the simple undirected graph
For "modularity RESOLUTION" FILE lists "s t w" lines of an undirected graph,
then a line "membership" and one community per node: prints igraph's
modularity of that membership at that resolution, and NetworkX's, which must
agree.
"""
import sys

import igraph
import networkx as nx


def read(path):
    with open(path) as f:
        lines = [line.split() for line in f if line.strip()]
    return int(lines[0][0]), lines[1:]


def fail(what, v, a, b):
    sys.exit(f"oracles disagree on {what} of node {v}: networkx {a}, igraph {b}")


def close(a, b, rel):
    return abs(a - b) <= rel * max(abs(a), abs(b), 1e-300)


def main(what, path, extra):
    n, rows = read(path)
    if what == "modularity":
        split = next(i for i, r in enumerate(rows) if r[0] == "membership")
        edges = [(int(r[0]), int(r[1])) for r in rows[:split]]
        weights = [float(r[2]) for r in rows[:split]]
        membership = [int(r[0]) for r in rows[split + 1:]]
        resolution = float(extra[0])
        g = igraph.Graph(n=n, edges=edges, directed=False)
        # Debian's python3-igraph 0.10.2 drops `resolution` in Graph.modularity;
        # the C binding underneath takes it.
        q = igraph.GraphBase.modularity(g, membership, weights, resolution)
        multi = nx.MultiGraph()
        multi.add_nodes_from(range(n))
        for (s, t), w in zip(edges, weights):
            multi.add_edge(s, t, weight=w)
        groups = {}
        for v, c in enumerate(membership):
            groups.setdefault(c, set()).add(v)
        qn = nx.community.modularity(multi, groups.values(), weight="weight", resolution=resolution)
        if not close(q, qn, 1e-9):
            fail("modularity", "-", qn, q)
        print(repr(q))
        return
    edges = [(int(r[0]), int(r[1])) for r in rows]
    directed = what != "betweenness-undirected"
    if not directed:
        # The undirected graph is simple: a pair given both ways is one edge.
        edges = sorted({(min(s, t), max(s, t)) for s, t in edges})
    g = igraph.Graph(n=n, edges=edges, directed=directed)
    nxg = (nx.DiGraph() if directed else nx.Graph())
    nxg.add_nodes_from(range(n))
    nxg.add_edges_from(edges)
    if what == "pagerank":
        ours = g.pagerank(damping=0.85, directed=True)
        theirs = nx.pagerank(nxg, alpha=0.85, tol=1e-14, max_iter=10000)
        for v in range(n):
            if not close(ours[v], theirs[v], 1e-7):
                fail("pagerank", v, theirs[v], ours[v])
            print(repr(ours[v]))
    elif what == "scc":
        low_nx = [0] * n
        for comp in nx.strongly_connected_components(nxg):
            for v in comp:
                low_nx[v] = min(comp)
        low_ig = [0] * n
        for comp in g.connected_components(mode="strong"):
            for v in comp:
                low_ig[v] = min(comp)
        for v in range(n):
            if low_nx[v] != low_ig[v]:
                fail("scc", v, low_nx[v], low_ig[v])
            print(low_nx[v])
    elif what.startswith("betweenness"):
        theirs = nx.betweenness_centrality(nxg, normalized=False)
        ours = g.betweenness(directed=directed)
        for v in range(n):
            if not close(ours[v], theirs[v], 1e-9):
                fail("betweenness", v, theirs[v], ours[v])
            print(repr(theirs[v]))
    else:
        sys.exit(f"unknown question {what}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3:])
