// Minimisation of the state graph: forward subset construction (shared prefixes merged),
// partition refinement (shared suffixes merged) and skipping of the centre states of
// three-part phones.
//
// Both passes rebuild the graph with one node per block of old nodes. Word-end and phone-end
// markers have no links of their own; around a pass they are turned into ordinary nodes (the
// nodes that list them become their predecessors, the exit their successor) so that a marker
// is merged like any node and two nodes with different words never share a block.

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "wakeword/search/grammar/grammar_internal.h"

namespace wwgrammar {
namespace {

constexpr uint16_t kKindMask = GRAMMAR_FLAG_PHONE | GRAMMAR_FLAG_TEXT;

// Which node kinds are markers: both in a state graph, word ends only in a phone graph.
uint16_t markerKinds(const Graph& graph) {
  bool states = false, phones = false;
  for (const Node& node : graph.nodes) {
    states = states || node.flags == 0;
    phones = phones || (node.flags & GRAMMAR_FLAG_PHONE) != 0;
  }
  if (states) return kKindMask;
  return phones ? GRAMMAR_FLAG_TEXT : 0;
}

bool isMarker(const Node& node, uint16_t kinds) {
  const uint16_t kind = node.flags & kKindMask;
  if (kind == 0 || (kinds & kind) == 0) return false;
  // In a phone graph the phones carry the phone flag; only the word ends are markers there.
  return kinds == kKindMask || kind == GRAMMAR_FLAG_TEXT;
}

// Every marker gets the nodes that list it as predecessors and the exit as its successor.
void prepareMarkers(Graph& graph, uint16_t kinds) {
  if (kinds == 0) return;
  for (Node& node : graph.nodes)
    if (isMarker(node, kinds)) node.pred.clear(), node.succ.assign(1, graph.exit());
  for (uint32_t i = 0; i < graph.size(); ++i) {
    if (isMarker(graph.nodes[i], kinds)) continue;
    for (uint32_t s : graph.nodes[i].succ)
      if (s < graph.size() && isMarker(graph.nodes[s], kinds)) graph.nodes[s].pred.push_back(i);
  }
}

// Markers move behind the other nodes (word ends, then phone ends) and lose their links again.
void restoreMarkers(Graph& graph) {
  const uint16_t kinds = markerKinds(graph);
  auto zone = [&](const Node& node) {
    if (!isMarker(node, kinds)) return 0;
    return (node.flags & GRAMMAR_FLAG_TEXT) != 0 ? 1 : 2;
  };
  std::vector<uint32_t> order(graph.size());
  for (uint32_t i = 0; i < graph.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return zone(graph.nodes[a]) < zone(graph.nodes[b]); });
  std::vector<uint32_t> position(graph.size() + 1);
  for (uint32_t k = 0; k < graph.size(); ++k) position[order[k]] = k;
  position[graph.size()] = graph.size();
  std::vector<Node> nodes(graph.size());
  for (uint32_t k = 0; k < graph.size(); ++k) nodes[k] = std::move(graph.nodes[order[k]]);
  for (Node& node : nodes) {
    if (zone(node) != 0) {
      node.succ.clear(), node.pred.clear();
      continue;
    }
    for (uint32_t& v : node.succ) v = position[v];
    for (uint32_t& v : node.pred)
      if (v != kEntry) v = position[v];
  }
  graph.nodes.swap(nodes);
}

// Label ids: two nodes may share a block only when their ids are equal. The word-end and
// phone-end labels come from the markers a node lists (the last of each kind counts).
std::vector<uint32_t> labelIds(const Graph& graph, uint16_t kinds) {
  std::unordered_map<std::string, uint32_t> ids;
  std::vector<uint32_t> out(graph.size());
  std::string key;
  for (uint32_t i = 0; i < graph.size(); ++i) {
    const Node& node = graph.nodes[i];
    const Node* wordEnd = nullptr;
    const Node* phoneEnd = nullptr;
    for (uint32_t s : node.succ) {
      if (s >= graph.size() || isMarker(node, kinds) || !isMarker(graph.nodes[s], kinds)) continue;
      const Node& marker = graph.nodes[s];
      ((marker.flags & GRAMMAR_FLAG_TEXT) != 0 ? wordEnd : phoneEnd) = &marker;
    }
    key.clear();
    const int32_t fields[] = {node.index,    node.acousticModel, node.flags & kKindMask, node.minDuration,
                              node.maxDuration, node.wordValue,  node.garbage,           node.prior,
                              node.durWeight,   phoneEnd != nullptr ? phoneEnd->index : -1};
    key.append(reinterpret_cast<const char*>(fields), sizeof fields);
    key.push_back(node.hasText() ? 't' : '-');
    key.append(node.text).push_back('\0');
    if (wordEnd != nullptr) key.append(wordEnd->hasText() ? wordEnd->text : std::to_string(wordEnd->index));
    else key.push_back('\1');
    out[i] = ids.emplace(key, static_cast<uint32_t>(ids.size())).first->second;
  }
  return out;
}

// A block of old nodes: its members (ascending) and, per pass, a list of block ids.
struct Block {
  std::vector<uint32_t> members;
  std::vector<uint32_t> links;
  bool reachesExit = false, fromEntry = false;
};

struct MembersHash {
  size_t operator()(const std::vector<uint32_t>& members) const {
    size_t h = members.size();
    for (uint32_t m : members) h = h * 179 + m;
    return h;
  }
};

// One node per block: fields from the first member, statistics summed over the members.
Node blockNode(const Graph& graph, const Block& block) {
  const Node& first = graph.nodes[block.members.front()];
  Node node;  // the fields without the links, which the rebuild sets
  node.text = first.text;
  node.index = first.index;
  node.minDuration = first.minDuration, node.maxDuration = first.maxDuration;
  node.wordValue = first.wordValue, node.garbage = first.garbage, node.prior = first.prior;
  node.durWeight = first.durWeight;
  node.acousticModel = first.acousticModel, node.flags = first.flags;
  node.weight = first.weight;
  for (uint32_t m : block.members)
    for (int k = 0; k < 3; ++k) node.statistics[k] += graph.nodes[m].statistics[k];
  return node;
}

// Groups `nodes` (in order of first appearance) by label, each group ascending and unique.
// Successor lists are short: a linear search finds the group unless there are many.
void groupByLabel(const std::vector<uint32_t>& nodes, const std::vector<uint32_t>& label,
                  std::vector<std::vector<uint32_t>>& groups) {
  groups.clear();
  std::vector<uint32_t> labels;
  std::unordered_map<uint32_t, size_t> slot;
  constexpr size_t kLinear = 16;
  for (uint32_t n : nodes) {
    size_t g = 0;
    if (labels.size() < kLinear) {
      while (g < labels.size() && labels[g] != label[n]) ++g;
    } else {
      if (slot.empty())
        for (size_t k = 0; k < labels.size(); ++k) slot.emplace(labels[k], k);
      g = slot.emplace(label[n], labels.size()).first->second;
    }
    if (g == labels.size()) labels.push_back(label[n]), groups.emplace_back();
    groups[g].push_back(n);
  }
  for (auto& group : groups) {
    std::sort(group.begin(), group.end());
    group.erase(std::unique(group.begin(), group.end()), group.end());
  }
}

}  // namespace

void determinize(Graph& graph) {
  const uint16_t kinds = markerKinds(graph);
  prepareMarkers(graph, kinds);
  const std::vector<uint32_t> label = labelIds(graph, kinds);
  const uint32_t exit = graph.exit();

  // Blocks by member set: the set's hash leads to the blocks that have it, compared in full.
  std::vector<Block> blocks;
  std::unordered_multimap<size_t, uint32_t> bySet;
  auto insert = [&](std::vector<uint32_t>& members, bool* added) {
    const size_t h = MembersHash()(members);
    for (auto [at, end] = bySet.equal_range(h); at != end; ++at)
      if (blocks[at->second].members == members) {
        *added = false;
        return at->second;
      }
    const auto id = static_cast<uint32_t>(blocks.size());
    bySet.emplace(h, id);
    blocks.push_back(Block{std::move(members), {}, false, false});
    *added = true;
    return id;
  };

  std::vector<uint32_t> entered;
  for (uint32_t i = 0; i < graph.size(); ++i)
    if (contains(graph.nodes[i].pred, kEntry)) entered.push_back(i);
  std::vector<uint32_t> work;
  std::vector<std::vector<uint32_t>> groups;
  groupByLabel(entered, label, groups);
  for (auto& group : groups) {
    bool added = false;
    const uint32_t id = insert(group, &added);
    blocks[id].fromEntry = true;
    if (added) work.push_back(id);
  }
  std::vector<uint32_t> successors;
  while (!work.empty()) {
    const uint32_t b = work.front();
    work.front() = work.back();
    work.pop_back();
    successors.clear();
    for (uint32_t m : blocks[b].members)
      for (uint32_t s : graph.nodes[m].succ)
        if (s != exit) successors.push_back(s);
    groupByLabel(successors, label, groups);
    for (auto& group : groups) {
      bool added = false;
      const uint32_t id = insert(group, &added);
      if (added) work.push_back(id);
      blocks[b].links.push_back(id);
    }
  }

  Graph out;
  out.named = graph.named, out.name = graph.name;
  out.nodes.reserve(blocks.size());
  for (Block& block : blocks) {
    for (uint32_t m : block.members) block.reachesExit = block.reachesExit || contains(graph.nodes[m].succ, exit);
    out.nodes.push_back(blockNode(graph, block));
  }
  const auto outExit = static_cast<uint32_t>(blocks.size());
  for (uint32_t id = 0; id < outExit; ++id) {
    Node& node = out.nodes[id];
    node.succ = blocks[id].links;
    if (blocks[id].reachesExit) node.succ.push_back(outExit);
    for (uint32_t s : blocks[id].links) out.nodes[s].pred.push_back(id);
  }
  for (uint32_t id = 0; id < outExit; ++id)
    if (blocks[id].fromEntry) out.nodes[id].pred.push_back(kEntry);
  graph = std::move(out);
  restoreMarkers(graph);
}

// Splits blocks until the members of each have the same successor blocks. A block is checked
// again only when a successor of one of its members has moved to another block; a split keeps
// the block's id for the part holding its first member, the other parts get new ids.
void splitUntilStable(const Graph& graph, std::vector<uint32_t>& blockOf, uint32_t& blockCount) {
  const uint32_t n = graph.size(), exit = graph.exit();
  std::vector<std::vector<uint32_t>> members(blockCount);
  for (uint32_t i = 0; i < n; ++i) members[blockOf[i]].push_back(i);
  std::vector<uint32_t> queue(blockCount);
  std::vector<bool> queued(blockCount, true);
  for (uint32_t b = 0; b < blockCount; ++b) queue[b] = b;

  // Each member's successor blocks, sorted and unique, in one flat buffer.
  std::vector<uint32_t> flat, start, order;
  auto signature = [&](uint32_t k) {
    return std::pair(flat.begin() + start[k], flat.begin() + start[k + 1]);
  };
  auto same = [&](uint32_t a, uint32_t b) {
    const auto [a0, a1] = signature(a);
    const auto [b0, b1] = signature(b);
    return std::equal(a0, a1, b0, b1);
  };
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t b = queue[head];
    queued[b] = false;
    const std::vector<uint32_t>& m = members[b];
    if (m.size() < 2) continue;
    flat.clear(), start.assign(1, 0);
    for (uint32_t i : m) {
      const size_t from = flat.size();
      for (uint32_t s : graph.nodes[i].succ)
        if (s != exit) flat.push_back(blockOf[s]);
      std::sort(flat.begin() + static_cast<long>(from), flat.end());
      flat.erase(std::unique(flat.begin() + static_cast<long>(from), flat.end()), flat.end());
      start.push_back(static_cast<uint32_t>(flat.size()));
    }
    uint32_t k = 1;
    while (k < m.size() && same(0, k)) ++k;
    if (k == m.size()) continue;
    // Parts in order of their first member (members are ascending).
    order.resize(m.size());
    for (uint32_t j = 0; j < m.size(); ++j) order[j] = j;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
      const auto [x0, x1] = signature(x);
      const auto [y0, y1] = signature(y);
      return std::lexicographical_compare(x0, x1, y0, y1);
    });
    std::vector<std::vector<uint32_t>> parts;
    for (size_t j = 0; j < order.size(); ++j) {
      if (j == 0 || !same(order[j - 1], order[j])) parts.emplace_back();
      parts.back().push_back(m[order[j]]);
    }
    for (auto& part : parts) std::sort(part.begin(), part.end());
    std::sort(parts.begin(), parts.end(), [](const auto& x, const auto& y) { return x.front() < y.front(); });
    members[b] = std::move(parts[0]);
    const uint32_t firstNew = blockCount;
    for (size_t j = 1; j < parts.size(); ++j) {
      for (uint32_t i : parts[j]) blockOf[i] = blockCount;
      members.push_back(std::move(parts[j]));
      queued.push_back(false);
      ++blockCount;
    }
    // Whoever leads to a moved node may now have other successor blocks: check its block again.
    for (uint32_t id = firstNew; id < blockCount; ++id)
      for (uint32_t i : members[id])
        for (uint32_t p : graph.nodes[i].pred)
          if (p != kEntry && p < n && !queued[blockOf[p]]) queued[blockOf[p]] = true, queue.push_back(blockOf[p]);
  }
}

// Coarsest partition in which the members of a block share their label, whether they reach the
// exit, and the blocks of their successors: refined until no block splits.
void refineBlocks(Graph& graph) {
  const uint16_t kinds = markerKinds(graph);
  prepareMarkers(graph, kinds);
  const std::vector<uint32_t> label = labelIds(graph, kinds);
  const uint32_t exit = graph.exit(), n = graph.size();

  std::vector<uint32_t> blockOf(n);
  uint32_t blockCount = 0;
  {
    std::unordered_map<uint64_t, uint32_t> first;
    // Blocks that reach the exit are numbered first.
    for (const bool wantExit : {true, false})
      for (uint32_t i = 0; i < n; ++i) {
        if (contains(graph.nodes[i].succ, exit) != wantExit) continue;
        const uint64_t key = uint64_t{label[i]} << 1 | (wantExit ? 1 : 0);
        blockOf[i] = first.emplace(key, static_cast<uint32_t>(first.size())).first->second;
      }
    blockCount = static_cast<uint32_t>(first.size());
  }
  splitUntilStable(graph, blockOf, blockCount);

  std::vector<Block> blocks(blockCount);
  for (uint32_t i = 0; i < n; ++i) {
    Block& block = blocks[blockOf[i]];
    block.members.push_back(i);
    block.reachesExit = block.reachesExit || contains(graph.nodes[i].succ, exit);
    block.fromEntry = block.fromEntry || contains(graph.nodes[i].pred, kEntry);
  }
  // Each block's predecessor blocks once each, in the order its members (ascending) list them.
  std::vector<uint32_t> listedBy(blockCount, UINT32_MAX);
  for (uint32_t id = 0; id < blockCount; ++id)
    for (uint32_t i : blocks[id].members)
      for (uint32_t p : graph.nodes[i].pred)
        if (p != kEntry && listedBy[blockOf[p]] != id) listedBy[blockOf[p]] = id, blocks[id].links.push_back(blockOf[p]);
  Graph out;
  out.named = graph.named, out.name = graph.name;
  for (const Block& block : blocks) out.nodes.push_back(blockNode(graph, block));
  for (uint32_t id = 0; id < blockCount; ++id) {
    out.nodes[id].pred = blocks[id].links;
    if (blocks[id].fromEntry) out.nodes[id].pred.push_back(kEntry);
    for (uint32_t p : blocks[id].links) out.nodes[p].succ.push_back(id);
  }
  for (uint32_t id = 0; id < blockCount; ++id)
    if (blocks[id].reachesExit) out.nodes[id].succ.push_back(blockCount);
  graph = std::move(out);
  restoreMarkers(graph);
}

namespace {

// The states that are the centre of a unit with three parts: in a triphone table any position
// but the first and the last; otherwise the centre state of a unit with begin and end states.
std::vector<bool> centreStates(const Names* names) {
  std::vector<bool> centre(names != nullptr ? names->stateCount : 0, false);
  if (names == nullptr) return centre;
  const uint64_t u2 = uint64_t{names->unitCount} * names->unitCount;
  for (uint16_t u = 0; u < names->unitCount; ++u) {
    const NamesUnit& unit = names->units[u];
    if (unit.contextPositions != 0) {
      std::vector<bool> seen(centre.size(), false);
      for (uint64_t k = 0; k < unit.tripleCount; ++k) {
        const uint16_t s = unit.tripleStates[k];
        if (s >= centre.size() || seen[s]) continue;
        seen[s] = true;  // only the first entry of a state counts
        if (k >= u2 && k + u2 < unit.tripleCount) centre[s] = true;
      }
    } else if (unit.centerState < centre.size() && unit.beginCount != 0 && unit.endCount != 0) {
      centre[unit.centerState] = true;
    }
  }
  return centre;
}

}  // namespace

void skipCentreStates(Graph& graph, const Names* const* namesList, uint16_t namesCount) {
  std::vector<std::vector<bool>> centre(namesCount);
  for (uint16_t k = 0; k < namesCount; ++k) centre[k] = centreStates(namesList != nullptr ? namesList[k] : nullptr);
  const uint32_t exit = graph.exit();
  for (uint32_t i = 0; i < graph.size(); ++i) {
    const Node& node = graph.nodes[i];
    if (node.flags != 0 || node.acousticModel >= namesCount || node.index < 0) continue;
    const std::vector<bool>& table = centre[node.acousticModel];
    if (static_cast<uint32_t>(node.index) >= table.size() || !table[node.index]) continue;
    if (contains(node.pred, kEntry) || contains(node.succ, exit)) continue;
    const std::vector<uint32_t> pred = node.pred, succ = node.succ;
    for (uint32_t p : pred)
      for (uint32_t s : succ) {
        if (s >= graph.size() || graph.nodes[s].flags != 0 || contains(graph.nodes[p].succ, s)) continue;
        graph.nodes[p].succ.push_back(s);
        addUnique(graph.nodes[s].pred, p);
      }
  }
}

}  // namespace wwgrammar

using namespace wwgrammar;

extern "C" {

void grammarDeterminize(GrammarGraph* graph) {
  if (graph == nullptr || graph->nodeCount == 0) return;
  Graph g = fromC(graph);
  determinize(g);
  storeInto(graph, g);
}

void grammarRefineBlocks(GrammarGraph* graph) {
  if (graph == nullptr || graph->nodeCount == 0) return;
  Graph g = fromC(graph);
  refineBlocks(g);
  storeInto(graph, g);
}

int grammarMinimize(GrammarGraph* graph, const Names* const* namesList, uint16_t namesCount, int minimise) {
  if (graph == nullptr || graph->nodeCount == 0) return 1;
  Graph g = fromC(graph);
  if (minimise) determinize(g), refineBlocks(g);
  skipCentreStates(g, namesList, namesCount);
  if (minimise) determinize(g), refineBlocks(g);
  reorderNodes(g, 0);
  storeInto(graph, g);
  return 1;
}

}  // extern "C"
