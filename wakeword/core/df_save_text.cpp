// The text formats of dfSave: the Graphviz dot picture of an element tree (format 2) and
// the C source that registers only the element types a model uses (format 9).

#include <algorithm>
#include <cstring>
#include <string>

#include "wakeword/core/bin_internal.h"
#include "wakeword/core/df_save_internal.h"

namespace wwe::df {
namespace {

constexpr const char* kFont = "Helvetica Neue";
constexpr unsigned kFontSize = 10;
constexpr int kTopGrey = 238;
constexpr int kGreyStep = 17;
constexpr int kDarkestGrey = 112;  // nested deeper, a bin keeps its parent's grey
constexpr size_t kSubsetLine = 70;

constexpr const char* kTable =
    " \"%s%s\" [label=<<TABLE BGCOLOR=\"#ffffff\" CELLBORDER=\"0\" CELLPADDING=\"3\" "
    "CELLSPACING=\"0\" COLUMNS=\"*\" ROWS=\"*\" STYLE=\"ROUNDED\">\n";
constexpr const char* kTableEnd = " </TABLE>>];\n";
constexpr const char* kTitle = "  <TR><TD><FONT POINT-SIZE=\"%u\">%s<BR/>%s</FONT></TD></TR>\n";
constexpr const char* kLeftBullet = "<TD ALIGN=\"LEFT\">&nbsp;&bull;&nbsp;</TD>";
constexpr const char* kRightBullet = "<TD ALIGN=\"RIGHT\">&nbsp;&bull;&nbsp;</TD>";

// Text shown in a label: markup characters, the backslash (an escape inside quoted strings)
// and bytes outside printable ASCII become character references, so names from a model can
// neither end a label nor inject markup.
std::string label(const char* text) {
  std::string out;
  for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
    // Unsigned, so bytes from 0x80 up compare as 128 to 255 instead of negative values. Each byte
    // is written alone: the pair 0xC3 0xA9 becomes references to 195 and 169.
    auto byte = static_cast<unsigned char>(*c);
    switch (byte) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\\': out += "&#92;"; break;
      default:
        if (byte < 0x20 || byte >= 0x7f) {
          out += "&#" + std::to_string(byte) + ";";
        } else {
          out += static_cast<char>(byte);
        }
    }
  }
  return out;
}

// A node or port identifier: a port name with ':', '.', '-' (and anything else that is not a
// letter, a digit or '_') replaced by '_'.
std::string portId(const char* name) {
  // Both the cell that declares a port and the edge that names it go through here, so "out:0" is
  // out_0 on both sides. A null name gives an empty id.
  std::string id = name != nullptr ? name : "";
  for (char& c : id) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!keep) c = '_';
  }
  return id;
}

// A node name (an element's full name) inside double quotes.
std::string nodeName(const char* fullName) {
  // Nodes and edges must both use this function, or an edge would name a node that has no table.
  // Characters are replaced, not escaped.
  std::string name = fullName;
  for (char& c : name) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  return name;
}

// Formats into a reused scratch string and passes the bytes to the stream. The first failure
// sticks: later prints do nothing, so callers can write a whole document and ask failed() once at
// the end.
class Writer {
 public:
  explicit Writer(ByteStream* out) : m_out(out) {}
  template <typename... Args>
  void print(const char* format, Args... args) {
    if (m_failed) return;
    int n = std::snprintf(nullptr, 0, format, args...);
    if (n < 0) {
      m_failed = true;
      return;
    }
    m_scratch.resize(static_cast<size_t>(n) + 1);
    std::snprintf(m_scratch.data(), m_scratch.size(), format, args...);
    if (n != 0 && wweStreamWrite(m_out, m_scratch.data(), 1, static_cast<size_t>(n)) !=
                      static_cast<size_t>(n)) {
      m_failed = true;
    }
  }
  void text(const std::string& s) { print("%s", s.c_str()); }
  bool failed() const { return m_failed; }

 private:
  ByteStream* m_out;
  std::string m_scratch;
  bool m_failed = false;
};

const char* portName(const DataFlowPort& port) {
  return port.desc != nullptr ? port.desc->name : nullptr;
}

// A bin is drawn as a cluster, not a node, so its own ports get separate tables, one per
// direction. The suffix sits on the node name and the port ids stay bare; edges() relies on this
// for an end that is a bin.
void channelNode(Writer& w, DataFlow* bin, int direction) {
  const bool input = direction == DF_INPUT;
  const std::string node = nodeName(bin->fullName);
  w.print(kTable, node.c_str(), input ? "-IN" : "-OUT");
  w.print(kTitle, kFontSize, label(bin->shortName).c_str(), input ? "in" : "out:0");
  uint32_t count = input ? bin->inputCount : bin->outputCount;
  for (uint32_t k = 0; k < count; ++k) {
    const char* name = portName(input ? bin->inputs[k] : bin->outputs[k]);
    w.text("  <TR>");
    if (!input) w.text("<TD></TD>");
    if (name != nullptr && name[0] != '\0') {
      w.print(input ? "<TD PORT=\"%s%s\" ALIGN=\"LEFT\">%s</TD>"
                    : "<TD PORT=\"%s%s\" ALIGN=\"RIGHT\">%s</TD>",
              portId(name).c_str(), "", label(name).c_str());
    } else {
      w.text(input ? kLeftBullet : kRightBullet);
    }
    w.text("</TR>\n");
  }
  w.text(kTableEnd);
}

void elementNode(Writer& w, DataFlow* e) {
  w.print(kTable, nodeName(e->fullName).c_str(), "");
  w.print("  <TR><TD COLSPAN=\"2\"><FONT POINT-SIZE=\"%u\">%s<BR/><I>%s</I></FONT></TD></TR>\n",
          kFontSize, label(e->shortName).c_str(), label(e->type->name).c_str());
  uint32_t rows = std::max(e->inputCount, e->outputCount);
  for (uint32_t k = 0; k < rows; ++k) {
    w.text("  <TR>");
    if (k < e->inputCount) {
      const char* name = portName(e->inputs[k]);
      if (name != nullptr) {
        // The suffix keeps an input and an output of the same name apart, as they share one node.
        w.print("<TD PORT=\"%s%s\" ALIGN=\"LEFT\">%s</TD>", portId(name).c_str(), "-IN",
                label(name).c_str());
      } else {
        w.text(kLeftBullet);
      }
    } else {
      w.text("<TD></TD>");
    }
    if (k < e->outputCount) {
      const char* name = portName(e->outputs[k]);
      if (name != nullptr) {
        w.print("<TD PORT=\"%s%s\" ALIGN=\"RIGHT\">%s</TD>", portId(name).c_str(), "-OUT",
                label(name).c_str());
      } else {
        w.text(kRightBullet);
      }
    } else {
      w.text("<TD></TD>");
    }
    w.text("</TR>\n");
  }
  w.text(kTableEnd);
}

void edges(Writer& w, DataFlow* bin, BinPriv* p) {
  const DataflowBinConfig* config = p->config;
  if (config == nullptr) return;
  const bool initialised = (p->flags & BIN_INITIALISED) != 0;
  const std::string self = nodeName(bin->fullName);
  for (uint32_t k = 0; k < config->connectionCount; ++k) {
    const DataflowBinConn& c = config->connections[k];
    // Index 0 means the bin itself. Connections whose element or port index is out of range are
    // skipped, so a configuration that does not fit the present children can still be drawn.
    uint32_t s = c.source.element;
    uint32_t d = c.destination.element;
    if (s >= p->childCount || d >= p->childCount) continue;
    DataFlow* source = p->children[s];
    DataFlow* destination = p->children[d];
    // Seen from inside, the directions turn round: data entering the bin comes from its input
    // ports, and a destination of 0 is one of its output ports.
    const DataFlowPort* from = s == 0 ? (c.source.port < bin->inputCount ? &bin->inputs[c.source.port] : nullptr)
                                      : (c.source.port < source->outputCount ? &source->outputs[c.source.port] : nullptr);
    const DataFlowPort* to = d == 0 ? (c.destination.port < bin->outputCount ? &bin->outputs[c.destination.port] : nullptr)
                                    : (c.destination.port < destination->inputCount ? &destination->inputs[c.destination.port] : nullptr);
    if (from == nullptr || to == nullptr) continue;
    const bool sourceIsBin = s == 0 || isBin(source);
    const bool destinationIsBin = d == 0 || isBin(destination);
    // For children m.a and m.b the line reads "m.a":"out-OUT":e -> "m.b":"in-IN":w, and a
    // connection from input x of bin m starts with "m-IN":"x":e. The suffix moves from port to
    // node when the end is a bin.
    if (s == 0) {
      w.print(" \"%s-IN\":", self.c_str());
    } else {
      w.print(" \"%s%s\":", nodeName(source->fullName).c_str(), isBin(source) ? "-OUT" : "");
    }
    w.print("\"%s%s\":e -> ", portId(portName(*from)).c_str(), sourceIsBin ? "" : "-OUT");
    if (d == 0) {
      w.print("\"%s-OUT\":", self.c_str());
    } else {
      w.print("\"%s%s\":", nodeName(destination->fullName).c_str(), isBin(destination) ? "-IN" : "");
    }
    w.print("\"%s%s\":w", portId(portName(*to)).c_str(), destinationIsBin ? "" : "-IN");
    // Solid lines mark connections of an initialised bin; the others keep the dashed default. The
    // arrowhead names are joined: without a buffer it is "onormal", a buffer adds "noneodot", and
    // a buffer of objects "noneobox".
    if (initialised && k < p->connectionCount) {
      w.text("[style=solid arrowhead=onormal");
      if (p->buffers[k] != nullptr) w.text(p->bufferObjects[k] ? "noneobox" : "noneodot");
      w.text("]");
    }
    w.text(";\n");
  }
}

void drawBin(Writer& w, DataFlow* bin, int grey) {
  BinPriv* p = binPriv(bin);
  const std::string self = nodeName(bin->fullName);
  std::string type;
  std::string name;
  // The task line appears only when both texts can be read; otherwise the short name alone is the
  // label.
  if (readText(bin, "task-type", &type) && readText(bin, "task-name", &name)) {
    w.print("\nsubgraph \"cluster_%s\" {\n label=\"%s\n%s : %s\";\n", self.c_str(),
            label(bin->shortName).c_str(), label(type.c_str()).c_str(), label(name.c_str()).c_str());
  } else {
    w.print("\nsubgraph \"cluster_%s\" {\n label=\"%s\";\n", self.c_str(), label(bin->shortName).c_str());
  }
  w.print(" fillcolor=\"#%02x%02x%02x\";\n", grey, grey, grey);
  if (bin->inputCount != 0) channelNode(w, bin, DF_INPUT);
  for (uint32_t k = 1; k < p->childCount; ++k) {
    DataFlow* c = p->children[k];
    if (isBin(c)) {
      // The shades run 238, 221, 204 and on down to 119 and then 102; 102 is no longer above
      // kDarkestGrey, so deeper bins stay there.
      drawBin(w, c, grey > kDarkestGrey ? grey - kGreyStep : grey);
    } else {
      elementNode(w, c);
    }
  }
  if (bin->outputCount != 0) channelNode(w, bin, DF_OUTPUT);
  // Edges come last, when the tables of this bin and of its nested ones have been written, so both
  // ends name nodes already placed in their clusters.
  edges(w, bin, p);
  w.text("}\n");
}

// saveSubset copies the code name into C source as it is, so this admits only ASCII letters,
// digits and '_' with no leading digit; null and empty text are refused.
bool identifier(const char* text) {
  if (text == nullptr || text[0] == '\0' || (text[0] >= '0' && text[0] <= '9')) return false;
  for (const char* c = text; *c != '\0'; ++c) {
    bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int saveDot(DataFlow* e, ByteStream* out) {
  Writer w(out);
  w.print("digraph \"%s dataflow layout\" {\n rankdir=LR;\n node [shape=none style=solid "
          "fontname=\"%s\" fontsize=%u];\n edge [style=dashed];\n style=filled;\n fontname=\"%s\";\n",
          nodeName(e->fullName).c_str(), kFont, kFontSize, kFont);
  if (binPriv(e) != nullptr) {
    drawBin(w, e, kTopGrey);
  } else {
    elementNode(w, e);
  }
  w.text("}\n");
  if (w.failed()) {
    dfSetDetail(e, "%s", wweStreamErrorDetail(out));
    return DF_RC_STREAM_FAILED;
  }
  return 0;
}

int saveSubset(DataFlow* e, ByteStream* out) {
  size_t count = 0;
  const char** names = nullptr;
  if (int rc = dfQuery(e, DF_QUERY_MODEL_IDS, &count, &names); rc != 0) return rc;
  Writer w(out);
  std::string list;
  size_t lineStart = 0;
  for (size_t k = 0; k < count; ++k) {
    DataFlowElement* type = findType(names[k]);
    if (type == nullptr || !identifier(type->code)) continue;
    // Prototypes go out at once while the array entries collect in list, because the declarations
    // must stand before the function that uses them.
    w.print("WweRC %s(void);\n", type->code);
    std::string entry = std::string(" ") + type->code + ",";
    // lineStart is the index just after the last newline, so the difference is the present line
    // width including the four spaces. With 10-letter names the widths are 15, 27, 39, 51 and 63;
    // a sixth entry would give 75, over 70, and opens a new line.
    if (!list.empty() && list.size() - lineStart + entry.size() <= kSubsetLine) {
      list += entry;
    } else {
      list += "\n    ";
      lineStart = list.size() - 4;
      list += std::string(type->code) + ",";
    }
  }
  rcRelease(names);
  w.text("WweRC c7f5f(WweSession *s, const char *v, unsigned f);\n\n"
         "WweRC wweNewSubset(WweSession *session, const char *version)\n{\n"
         "  WweRC r = WWE_RC_OK;\n  WweRC (*init[])(void) = {");
  w.text(list);
  // The NULL ends the generated loop and keeps the array valid when no type was listed. The loop
  // stops at the first initialiser that fails, and the session call is then not reached.
  w.text("\n    NULL\n  };\n  int i;\n  for (i = 0; init[i]; i++)\n"
         "    if ((r = init[i]()) != WWE_RC_OK) break;\n"
         "  if (r != WWE_RC_OK) return WWE_RC_ELEMENT_INIT_FAILED;\n"
         "  return c7f5f(session, version, 1);\n}\n");
  if (w.failed()) {
    dfSetDetail(e, "%s", wweStreamErrorDetail(out));
    return DF_RC_STREAM_FAILED;
  }
  return 0;
}

}  // namespace wwe::df
