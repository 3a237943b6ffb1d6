/*
 * Builds a tree of values and prints it. The static functions make a node of one kind, Set() and
 * Push() hang children into it, and Json() and Line() walk the tree by recursion, with every level
 * appending to the one string made at the top. Line() leaves integers, texts and nulls to the JSON
 * writer and treats only floats, objects and arrays its own way.
 */
#include "common/node.h"

#include <cmath>

#include <fmt/format.h>

#include "utils/utf8.h"

namespace tolvaren::tools {

Node Node::Int(int64_t v) {
    Node n;
    n.kind = NodeKind::Int;
    n.intValue = v;
    return n;
}

Node Node::UInt(uint64_t v) {
    Node n;
    n.kind = NodeKind::UInt;
    n.uintValue = v;
    return n;
}

Node Node::Float(float v) {
    Node n;
    n.kind = NodeKind::Float;
    n.floatValue = v;
    return n;
}

Node Node::Text(std::string v) {
    Node n;
    n.kind = NodeKind::Text;
    n.text = std::move(v);
    return n;
}

Node Node::Object() {
    Node n;
    n.kind = NodeKind::Object;
    return n;
}

Node Node::Array() {
    Node n;
    n.kind = NodeKind::Array;
    return n;
}

// Neither checks the kind nor looks for the key: a repeated key is kept and printed twice, and
// Find() gives the first.
Node& Node::Set(std::string key, Node value) {
    members.emplace_back(std::move(key), std::move(value));
    return *this;
}

Node& Node::Push(Node value) {
    items.push_back(std::move(value));
    return *this;
}

// The pointer goes into `members`, so a later Set() on this node can leave it dangling.
const Node* Node::Find(std::string_view key) const {
    for (const auto& [k, v] : members) {
        if (k == key) return &v;
    }
    return nullptr;
}

int64_t Node::AsInt() const {
    if (kind == NodeKind::Int) return intValue;
    // Values above the int64_t maximum come out negative: 2^64 - 1 gives -1.
    if (kind == NodeKind::UInt) return static_cast<int64_t>(uintValue);
    return 0;
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        const size_t n = utils::Utf8SequenceLength(text, i);
        // Only one byte is skipped, so the next one is judged afresh: a cut-short E2 82 gives two
        // replacements.
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // Comes before the other tests because `c` is only the lead byte of such a sequence; it is
        // copied unescaped.
        if (n > 1) {
            out.append(text.substr(i, n));
        } else if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{:04x}", static_cast<uint8_t>(c));
        } else {
            out.push_back(c);
        }
        i += n;
    }
    out.push_back('"');
    return out;
}

void Node::json(std::string& out) const {
    switch (kind) {
        case NodeKind::Null:
            out += "null";
            break;
        case NodeKind::Int:
            out += fmt::format("{}", intValue);
            break;
        case NodeKind::UInt:
            out += fmt::format("{}", uintValue);
            break;
        case NodeKind::Float:
            out += std::isfinite(floatValue) ? fmt::format("{}", floatValue) : "null";
            break;
        case NodeKind::Text:
            out += JsonString(text);
            break;
        case NodeKind::Object:
            out.push_back('{');
            for (size_t i = 0; i < members.size(); ++i) {
                if (i > 0) out.push_back(',');
                out += JsonString(members[i].first);
                out.push_back(':');
                members[i].second.json(out);
            }
            out.push_back('}');
            break;
        case NodeKind::Array:
            out.push_back('[');
            for (size_t i = 0; i < items.size(); ++i) {
                if (i > 0) out.push_back(',');
                items[i].json(out);
            }
            out.push_back(']');
            break;
    }
}

// `top` is true only in the call from Line(), so nested objects get braces: a=1 b=[2, "x"]
// c={d=3}.
void Node::line(std::string& out, bool top) const {
    switch (kind) {
        case NodeKind::Object:
            if (!top) out.push_back('{');
            for (size_t i = 0; i < members.size(); ++i) {
                if (i > 0) out.push_back(' ');
                out += members[i].first;
                out.push_back('=');
                members[i].second.line(out, false);
            }
            if (!top) out.push_back('}');
            break;
        case NodeKind::Array:
            out.push_back('[');
            for (size_t i = 0; i < items.size(); ++i) {
                if (i > 0) out += ", ";
                items[i].line(out, false);
            }
            out.push_back(']');
            break;
        // Kept apart from the default, since json() would turn nan and inf into null; here they
        // are printed as such.
        case NodeKind::Float:
            out += fmt::format("{}", floatValue);
            break;
        // Texts are escaped as in JSON, so a line feed inside one doesn't break the line.
        default:
            json(out);
    }
}

std::string Node::Json() const {
    std::string out;
    json(out);
    return out;
}

std::string Node::Line() const {
    std::string out;
    line(out, true);
    return out;
}

}  // namespace tolvaren::tools
