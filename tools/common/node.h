#pragma once

// A decoded value as the tools print it: numbers, texts, and objects and lists of them, kept in
// wire order. Printed either as one readable line or as JSON.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tolvaren::tools {

enum class NodeKind { Null, Int, UInt, Float, Text, Object, Array };

class Node {
  public:
    Node() = default;
    static Node Int(int64_t v);
    static Node UInt(uint64_t v);
    static Node Float(float v);  // records hold single-precision floats only
    static Node Text(std::string v);
    static Node Object();
    static Node Array();

    // Appends a member (objects) or an item (lists); returns this node for chaining.
    Node& Set(std::string key, Node value);
    Node& Push(Node value);

    NodeKind Kind() const { return kind; }
    const std::vector<std::pair<std::string, Node>>& Members() const { return members; }
    const std::vector<Node>& Items() const { return items; }
    const Node* Find(std::string_view key) const;  // first member of that name, or null
    int64_t AsInt() const;                         // Int and UInt; 0 for other kinds
    const std::string& AsText() const { return text; }

    // Compact JSON. Texts that are not valid UTF-8 get U+FFFD for each bad byte; a float that is
    // not finite becomes null. Floats are written in their shortest single-precision form.
    std::string Json() const;
    // key=value pairs separated by blanks (an object at the top has no braces), texts quoted.
    std::string Line() const;

  private:
    void json(std::string& out) const;
    void line(std::string& out, bool top) const;

    NodeKind kind = NodeKind::Null;
    int64_t intValue = 0;
    uint64_t uintValue = 0;
    float floatValue = 0;
    std::string text;
    std::vector<std::pair<std::string, Node>> members;
    std::vector<Node> items;
};

// `text` quoted as a JSON string.
std::string JsonString(std::string_view text);

}  // namespace tolvaren::tools
