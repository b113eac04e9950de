// Equivalent-node tests and merges, and the topological reordering of a grammar graph with
// its loops broken.

#include <algorithm>
#include <set>
#include <utility>

#include "wakeword/search/grammar/grammar_internal.h"

namespace wwgrammar {
namespace {

// Phone index (or text), acoustic model, flags, durations and word value agree.
bool sameStep(const Node& x, const Node& y) {
  if (x.flags != y.flags || x.acousticModel != y.acousticModel || x.minDuration != y.minDuration ||
      x.maxDuration != y.maxDuration || x.wordValue != y.wordValue)
    return false;
  // The flags already agree at this point, so asking x alone whether there is text answers for y
  // too.
  return x.hasText() ? x.text == y.text : x.index == y.index;
}

// Bisimulation over successor (forward) or predecessor lists, position by position. A pair met
// again is taken as equal: it lies on a loop back to a pair already being compared. Kept
// iterative, as the chains of a long grammar are deep.
bool equivalent(const Graph& graph, uint32_t a, uint32_t b, bool forward) {
  const uint32_t end = forward ? graph.exit() : kEntry;
  // The lists are paired by position, so successors {3, 5} against {5, 3} compare 3 with 5 and 5
  // with 3. The test relies on both lists being in the same sorted order.
  std::vector<std::pair<uint32_t, uint32_t>> pending{{a, b}};
  std::set<std::pair<uint32_t, uint32_t>> seen;
  while (!pending.empty()) {
    const auto [p, q] = pending.back();
    pending.pop_back();
    // This comes before the end test so that two paths reaching the exit, the entry or the same
    // word-end code together count as equal.
    if (p == q) continue;
    // Only one side has ended, or the codes differ. Leaving here also keeps the exit and the
    // marker codes from being used as indexes into the nodes.
    if (p == end || q == end || p >= kMarkerBase || q >= kMarkerBase) return false;
    // Pairs are finite in number, so skipping those already met makes the walk end on looping
    // graphs.
    if (!seen.insert({p, q}).second) continue;
    const Node& x = graph.nodes[p];
    const Node& y = graph.nodes[q];
    const std::vector<uint32_t>& xs = forward ? x.succ : x.pred;
    const std::vector<uint32_t>& ys = forward ? y.succ : y.pred;
    if (!sameStep(x, y) || xs.size() != ys.size()) return false;
    for (size_t k = 0; k < xs.size(); ++k) pending.emplace_back(xs[k], ys[k]);
  }
  return true;
}

bool isPhone(const Node& node) { return (node.flags & GRAMMAR_FLAG_PHONE) != 0; }

}  // namespace

// True when the same steps lie ahead of both nodes up to the exit, which lets suffixes be shared.
bool equivalentForward(const Graph& graph, uint32_t a, uint32_t b) { return equivalent(graph, a, b, true); }
// True when the same steps lead from the entry to both nodes, which lets prefixes be shared. What
// follows the two nodes is not compared.
bool equivalentBackward(const Graph& graph, uint32_t a, uint32_t b) { return equivalent(graph, a, b, false); }

// Returns the list value itself, a marker code or a node index. Two word-end nodes with the same
// text therefore still give different results.
uint32_t firstWordEnd(const Graph& graph, const Node& node) {
  for (uint32_t s : node.succ)
    if ((s >= kMarkerBase && s != kEntry) || (s < graph.size() && graph.nodes[s].hasText() && !isPhone(graph.nodes[s])))
      return s;
  return kNoWordEnd;
}

// Indexes above `drop` move down by one, so indexes held by the caller go stale. `keep` stays
// valid when it is the lower of the two.
void mergeNodes(Graph& graph, uint32_t keep, uint32_t drop) {
  if (keep == drop) return;
  Node& kept = graph.nodes[keep];
  const Node& dropped = graph.nodes[drop];
  kept.pred.insert(kept.pred.end(), dropped.pred.begin(), dropped.pred.end());
  kept.succ.insert(kept.succ.end(), dropped.succ.begin(), dropped.succ.end());
  kept.weight += dropped.weight;
  // Links must be redirected before the erase, which would otherwise remove them and cut the
  // neighbours off.
  for (Node& node : graph.nodes) {
    for (uint32_t& v : node.succ)
      if (v == drop) v = keep;
    for (uint32_t& v : node.pred)
      if (v == drop) v = keep;
  }
  graph.nodes[drop].pred.clear();
  graph.nodes[drop].succ.clear();
  eraseNode(graph, drop);
  sortAll(graph);
}

void mergeInto(Graph& graph, const std::vector<uint32_t>& keepOf) {
  // One renumbering for all merges: a merged node maps to its keeper, the others close up.
  const uint32_t n = graph.size();
  std::vector<uint32_t> target(n + 1);
  uint32_t next = 0;
  // Keepers are numbered in a first pass, so a merged node can look up its keeper's new number
  // below. With keepOf {0, 1, 0, 3} the targets are 0, 1, 0, 2 and the exit becomes 3.
  for (uint32_t i = 0; i < n; ++i) target[i] = keepOf[i] == i ? next++ : kEntry;
  target[n] = next;  // the exit
  for (uint32_t i = 0; i < n; ++i)
    if (keepOf[i] != i) {
      target[i] = target[keepOf[i]];
      // The joined lists still hold old numbers; they are translated when the keeper is moved out
      // below.
      Node& kept = graph.nodes[keepOf[i]];
      const Node& dropped = graph.nodes[i];
      kept.pred.insert(kept.pred.end(), dropped.pred.begin(), dropped.pred.end());
      kept.succ.insert(kept.succ.end(), dropped.succ.begin(), dropped.succ.end());
      kept.weight += dropped.weight;
    }
  std::vector<Node> nodes;
  nodes.reserve(next);
  for (uint32_t i = 0; i < n; ++i) {
    if (keepOf[i] != i) continue;
    Node& node = graph.nodes[i];
    for (uint32_t& v : node.succ)
      if (v < kMarkerBase) v = target[v];
    for (uint32_t& v : node.pred)
      if (v < kMarkerBase) v = target[v];
    // Translation can break the order, as a merged node takes the lower number of its keeper.
    sortLists(node);
    nodes.push_back(std::move(node));
  }
  graph.nodes.swap(nodes);
}

// `which` is a bit set: 1 merges shared prefixes, 2 shared suffixes, and 3 does both in that
// order.
void mergeEquivalent(Graph& graph, int which) {
  for (int pass = 1; pass <= 2; ++pass) {
    if ((which & pass) == 0) continue;
    // Sweeps until one merges nothing; after a merge the sweep goes on where it stood (the
    // node that moved into place j is looked at next).
    for (bool merged = true; merged;) {
      merged = false;
      for (uint32_t i = 0; i < graph.size(); ++i)
        for (uint32_t j = i + 1; j < graph.size();) {
          // The cheap comparison goes first to spare the graph walk for most pairs. As it includes
          // the flags, node i is a phone too. Pass 1 also compares word ends, because the backward
          // walk sees no successors and a merge could give one phone the words of both.
          const bool candidate = isPhone(graph.nodes[j]) && sameStep(graph.nodes[i], graph.nodes[j]);
          const bool equal =
              candidate && (pass == 1 ? equivalentBackward(graph, i, j) &&
                                            firstWordEnd(graph, graph.nodes[i]) == firstWordEnd(graph, graph.nodes[j])
                                      : equivalentForward(graph, i, j));
          if (!equal) {
            ++j;
            continue;
          }
          mergeNodes(graph, i, j);
          merged = true;
        }
    }
  }
}

namespace {

struct Order {
  const Graph& graph;
  uint32_t range;
  // Has two uses: while breakers are sought, the nodes not yet cleared of loops; while nodes are
  // placed, those still waiting.
  std::vector<bool> marked;

  bool inRange(uint32_t v) const { return v != kEntry && v < range; }
  bool anyMarked(const std::vector<uint32_t>& list) const {
    for (uint32_t v : list)
      if (inRange(v) && marked[v]) return true;
    return false;
  }

  // Unmarks the nodes on no loop: those whose in-range predecessors (or successors) all are.
  void unmarkAcyclic() {
    // A node on a path from one loop to another stays marked as well, having marked neighbours on
    // both sides. The sweeps run up for predecessors and down for successors, so a chain in index
    // order clears in one round.
    for (bool changed = true; changed;) {
      changed = false;
      for (uint32_t i = 0; i < range; ++i)
        if (marked[i] && !anyMarked(graph.nodes[i].pred)) marked[i] = false, changed = true;
      for (uint32_t i = range; i-- > 0;)
        if (marked[i] && !anyMarked(graph.nodes[i].succ)) marked[i] = false, changed = true;
    }
  }

  // One phase of covering from x: over successors (forward) or predecessors.
  uint32_t coverPhase(uint32_t x, bool forward) {
    auto next = [&](uint32_t v) -> const std::vector<uint32_t>& {
      return forward ? graph.nodes[v].succ : graph.nodes[v].pred;
    };
    auto back = [&](uint32_t v) -> const std::vector<uint32_t>& {
      return forward ? graph.nodes[v].pred : graph.nodes[v].succ;
    };
    std::vector<uint32_t> stack;
    auto pushFrom = [&](uint32_t v) {
      for (uint32_t s : next(v))
        if (inRange(s) && marked[s] && !contains(stack, s)) stack.push_back(s);
    };
    pushFrom(x);
    uint32_t taken = 0;
    while (!stack.empty()) {
      size_t k = stack.size();
      // Looks from the top for a node with no marked neighbour behind it. If there is none, k
      // wraps round to the largest value, which the next test catches.
      while (k-- > 0 && anyMarked(back(stack[k]))) {
      }
      if (k == static_cast<size_t>(-1)) break;
      const uint32_t found = stack[k];
      stack.resize(k);  // the found node and those passed over leave the stack
      marked[found] = false;
      ++taken;
      pushFrom(found);
    }
    return taken;
  }

  // Counts the nodes freed by opening the loops at x, itself included: for 0 to 1 to 2 to 0,
  // cover(0) gives 3. The marks stay changed, so a trial must restore them.
  uint32_t cover(uint32_t x) {
    marked[x] = false;
    return 1 + coverPhase(x, true) + coverPhase(x, false);
  }
};

}  // namespace

// Only nodes below `range` move: up to the last phone in mode 1, otherwise up to the last node
// that is neither phone nor word end.
void reorderNodes(Graph& graph, int mode) {
  uint32_t range = 0, limit = 0;
  for (uint32_t i = 0; i < graph.size(); ++i) {
    const Node& node = graph.nodes[i];
    const bool phone = isPhone(node), wordEnd = node.hasText() && !phone;
    if (mode == 1 ? phone : !phone && !wordEnd) range = i + 1;
  }
  limit = range;
  // Mode 2 prefers breakers up to the last node entered from itself or from a later one.
  if (mode == 2) {
    limit = 0;
    for (uint32_t i = 0; i < range; ++i)
      for (uint32_t p : graph.nodes[i].pred)
        if (p != kEntry && p >= i) limit = i + 1;
  }
  Order order{graph, range, std::vector<bool>(range, true)};
  order.unmarkAcyclic();
  std::vector<uint32_t> breakers;
  for (;;) {
    uint32_t best = kEntry, bestSize = 0;
    uint32_t firstMarked = kEntry;
    for (uint32_t x = 0; x < range; ++x) {
      if (!order.marked[x]) continue;
      if (firstMarked == kEntry) firstMarked = x;
      if (mode == 2 && x >= limit) continue;
      const std::vector<bool> saved = order.marked;
      const uint32_t size = order.cover(x);
      order.marked = saved;
      // The strict comparison lets the lowest index win a tie.
      if (size > bestSize) best = x, bestSize = size;
    }
    if (firstMarked == kEntry) break;
    // Reached in mode 2 when the marked nodes left all lie at or beyond `limit`.
    if (best == kEntry) best = firstMarked;
    order.cover(best);
    breakers.push_back(best);
  }
  // Breakers first, then every node once its in-range predecessors are placed.
  order.marked.assign(range, true);
  std::vector<uint32_t> placed;
  for (uint32_t b : breakers) {
    order.marked[b] = false;
    placed.push_back(b);
  }
  while (placed.size() < range) {
    bool any = false;
    for (uint32_t i = 0; i < range; ++i)
      if (order.marked[i] && !order.anyMarked(graph.nodes[i].pred)) {
        order.marked[i] = false;
        placed.push_back(i);
        any = true;
      }
    if (!any)  // a loop no breaker opened: its lowest node goes next
      for (uint32_t i = 0; i < range; ++i)
        if (order.marked[i]) {
          order.marked[i] = false;
          placed.push_back(i);
          break;
        }
  }
  std::vector<uint32_t> position(graph.size());
  for (uint32_t i = 0; i < graph.size(); ++i) position[i] = i;
  // Maps old index to new place: placed {2, 0, 1} gives position {1, 2, 0}. Nodes from `range` up,
  // the exit and the marker codes keep their values.
  for (uint32_t k = 0; k < range; ++k) position[placed[k]] = k;
  std::vector<Node> nodes(graph.size());
  for (uint32_t i = 0; i < graph.size(); ++i) nodes[position[i]] = std::move(graph.nodes[i]);
  graph.nodes.swap(nodes);
  for (Node& node : graph.nodes) {
    for (uint32_t& v : node.succ)
      if (v < range) v = position[v];
    for (uint32_t& v : node.pred)
      if (v != kEntry && v < range) v = position[v];
  }
  sortAll(graph);
}

}  // namespace wwgrammar

using namespace wwgrammar;

extern "C" {

int nodesEquivalentForward(const GrammarGraph* graph, uint32_t a, uint32_t b) {
  // A null graph or an index out of range gives 0, the same answer as for nodes that differ.
  if (graph == nullptr || a >= graph->nodeCount || b >= graph->nodeCount) return 0;
  return equivalentForward(fromC(graph), a, b) ? 1 : 0;
}

int nodesEquivalentBackward(const GrammarGraph* graph, uint32_t a, uint32_t b) {
  if (graph == nullptr || a >= graph->nodeCount || b >= graph->nodeCount) return 0;
  return equivalentBackward(fromC(graph), a, b) ? 1 : 0;
}

}  // extern "C"
