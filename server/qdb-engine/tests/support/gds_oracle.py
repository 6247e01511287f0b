#!/usr/bin/python3
"""Reference answers for the graph-algorithm kernel tests.

Reads an undirected multigraph (first line: node count; then one "s t" line
per relationship; self-loops and parallel relationships allowed) and prints,
per node in index order: degree, smallest index of its component, triangle
count, local clustering coefficient (of the graph without self-loops and
parallels) and 1 when the node has a self-loop, else 0. Every figure is
computed by NetworkX and by igraph; the script fails when they disagree.
"""
import sys

import igraph
import networkx as nx


def main(path):
    with open(path) as f:
        n = int(f.readline())
        edges = [tuple(int(x) for x in line.split()) for line in f if line.strip()]

    multi = nx.MultiGraph()
    multi.add_nodes_from(range(n))
    multi.add_edges_from(edges)
    simple = nx.Graph(multi)
    simple.remove_edges_from(list(nx.selfloop_edges(simple)))
    loops = {s for s, t in edges if s == t}

    nx_degree = [multi.degree(v) for v in range(n)]
    nx_component = [0] * n
    for comp in nx.connected_components(multi):
        low = min(comp)
        for v in comp:
            nx_component[v] = low
    nx_triangles = nx.triangles(simple)
    nx_clustering = nx.clustering(simple)

    g = igraph.Graph(n=n, edges=edges, directed=False)
    ig_degree = g.degree(loops=True)
    ig_component = [0] * n
    for comp in g.connected_components(mode="weak"):
        low = min(comp)
        for v in comp:
            ig_component[v] = low
    s = g.copy()
    s.simplify(multiple=True, loops=True)
    ig_triangles = [0] * n
    for tri in s.list_triangles():
        for v in tri:
            ig_triangles[v] += 1
    ig_clustering = s.transitivity_local_undirected(mode="zero") if n else []

    for v in range(n):
        checks = [
            ("degree", nx_degree[v], ig_degree[v]),
            ("component", nx_component[v], ig_component[v]),
            ("triangles", nx_triangles[v], ig_triangles[v]),
        ]
        for name, a, b in checks:
            if a != b:
                sys.exit(f"oracles disagree on {name} of node {v}: networkx {a}, igraph {b}")
        if abs(nx_clustering[v] - ig_clustering[v]) > 1e-12:
            sys.exit(f"oracles disagree on clustering of node {v}")
        print(nx_degree[v], nx_component[v], nx_triangles[v], repr(float(nx_clustering[v])), int(v in loops))


if __name__ == "__main__":
    main(sys.argv[1])
