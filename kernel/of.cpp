// The unit's device tree: builder helpers, property reads with the kernel's return codes,
// phandle resolution and whole-tree search.
#include "kernel/of.h"

#include <atomic>
#include <cstring>
#include <strings.h>

#include "kernel/errno.h"
#include "kernel/state.h"

namespace {

// Builds a device tree in memory and answers property and node look-ups on it. The builder methods
// store values as raw bytes, with integers as big-endian cells and strings with their terminator,
// and the readers check the size before decoding them. Phandle and name searches walk the tree in
// pre-order through next_node, starting at the current unit's root or after a given node. Parents
// own their children, so reference counts are kept for callers but do not control a node's
// lifetime. A tree has to be installed with of_set_root before those searches can find its nodes.
void put_be32(std::vector<u8>& out, u32 v) {
    out.push_back(static_cast<u8>(v >> 24));
    out.push_back(static_cast<u8>(v >> 16));
    out.push_back(static_cast<u8>(v >> 8));
    out.push_back(static_cast<u8>(v));
}

u32 get_be32(const u8* p) {
    // Bytes are widened to u32 before shifting, since a set top bit shifted by 24 would overflow
    // int. Bytes 00 00 01 02 give 258.
    return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) |
           p[3];
}

property& set_property(device_node& node, const std::string& name, std::vector<u8> value) {
    // An existing property is overwritten in place, so names stay unique within a node. The
    // returned reference holds until another property is added.
    for (property& p : node.properties) {
        if (p.name == name) {
            p.value = std::move(value);
            return p;
        }
    }
    node.properties.push_back(property{name, std::move(value)});
    return node.properties.back();
}

const device_node* tree_root(const device_node* node) {
    while (node->parent)
        node = node->parent;
    return node;
}

u32 max_phandle(const device_node* node) {
    u32 m = node->phandle;
    for (const auto& child : node->children)
        m = std::max(m, max_phandle(child.get()));
    return m;
}

// Depth-first, pre-order successor of node in its tree (null after the last node).
device_node* next_node(device_node* node) {
    if (!node->children.empty())
        return node->children.front().get();
    // Without children, the next node is the following sibling of the node or of its nearest
    // ancestor that has one. For a root with children A and B, where A has child A1, the order is
    // root, A, A1, B. A last child matches nothing in the loop, so the walk climbs.
    while (node->parent) {
        auto& siblings = node->parent->children;
        for (std::size_t i = 0; i + 1 < siblings.size(); ++i)
            if (siblings[i].get() == node)
                return siblings[i + 1].get();
        node = node->parent;
    }
    return nullptr;
}

device_node* find_phandle(device_node* node, u32 phandle) {
    for (; node; node = next_node(node))
        if (node->phandle == phandle)
            return node;
    return nullptr;
}

// The property with a value: -EINVAL when absent, -ENODATA when it has no value.
int find_value(const device_node* np, const char* propname, const property** prop) {
    if (!np || !propname)
        return -EINVAL;
    *prop = np->find(propname);
    if (!*prop)
        return -EINVAL;
    return (*prop)->value.empty() ? -ENODATA : 0;
}

device_node* unit_root() {
    kernel::Kernel::State& st = kernel::current().state();
    // The lock covers reading the pointer, not the walk that follows, so the tree must stay
    // installed while callers search it.
    std::lock_guard<std::mutex> lock(st.of_mutex);
    return st.of_root.get();
}

} // namespace

device_node& device_node::add_child(const std::string& child_name, const std::string& unit_address) {
    auto child = std::make_unique<device_node>();
    child->name = child_name;
    child->full_name = unit_address.empty() ? child_name : child_name + "@" + unit_address;
    child->parent = this;
    // Children are held by pointer, so references to earlier ones stay valid when the vector
    // grows.
    children.push_back(std::move(child));
    return *children.back();
}

device_node& device_node::set_u32s(const std::string& prop, const std::vector<u32>& cells) {
    std::vector<u8> value;
    value.reserve(cells.size() * 4);
    for (u32 c : cells)
        put_be32(value, c);
    set_property(*this, prop, std::move(value));
    return *this;
}

device_node& device_node::set_string(const std::string& prop, const std::string& value) {
    std::vector<u8> bytes(value.begin(), value.end());
    // The terminator makes even an empty string one byte long, so it reads back as "" and not as
    // -ENODATA.
    bytes.push_back(0);
    set_property(*this, prop, std::move(bytes));
    return *this;
}

// A target without a phandle gets the next free number of its tree, as the tree compiler
// assigns them to referenced nodes.
device_node& device_node::set_phandle_ref(const std::string& prop, const device_node& target) {
    auto& t = const_cast<device_node&>(target);
    // Zero means no number assigned yet. If the highest in the tree is 7, the target gets 8 and
    // keeps it for later references. Attach the target to its tree first, as only the tree it
    // hangs in is searched.
    if (t.phandle == 0)
        t.phandle = max_phandle(tree_root(&t)) + 1;
    return set_u32s(prop, {t.phandle});
}

const property* device_node::find(const std::string& prop) const {
    for (const property& p : properties)
        if (p.name == prop)
            return &p;
    return nullptr;
}

struct device_node* of_parse_phandle(const struct device_node* np, const char* phandle_name, int index) {
    if (!np || !phandle_name || index < 0)
        return nullptr;
    const property* prop = np->find(phandle_name);
    // The index is widened before adding one, so a large int cannot overflow. Index 1 needs 8
    // bytes and reads bytes 4 to 7.
    if (!prop || prop->value.size() < (static_cast<std::size_t>(index) + 1) * 4)
        return nullptr;
    const u32 phandle = get_be32(prop->value.data() + static_cast<std::size_t>(index) * 4);
    // Zero would otherwise match the first node that has no phandle.
    if (phandle == 0)
        return nullptr;
    return of_node_get(find_phandle(unit_root(), phandle));
}

int of_property_read_variable_u32_array(const struct device_node* np, const char* propname, u32* out_values,
                                        size_t sz_min, size_t sz_max) {
    if (!out_values)
        return -EINVAL;
    const property* prop;
    const int ret = find_value(np, propname, &prop);
    if (ret < 0)
        return ret;
    // Bytes beyond the last whole cell are ignored: 10 bytes count as 2 cells.
    const size_t cells = prop->value.size() / 4;
    if (cells < sz_min)
        return -EOVERFLOW;
    if (sz_max && cells > sz_max)
        return -EOVERFLOW;
    // With 5 cells and a minimum of 2, a maximum of 0 reads 2, a maximum of 8 reads all 5, and a
    // maximum of 4 has already failed above.
    const size_t count = sz_max ? cells : sz_min;
    for (size_t i = 0; i < count; ++i)
        out_values[i] = get_be32(prop->value.data() + i * 4);
    return static_cast<int>(count);
}

int of_property_read_u32(const struct device_node* np, const char* propname, u32* out_value) {
    // A maximum of 0 accepts longer properties and reads just their first cell; the count of 1
    // then becomes 0 for success.
    const int ret = of_property_read_variable_u32_array(np, propname, out_value, 1, 0);
    return ret < 0 ? ret : 0;
}

int of_property_read_string(const struct device_node* np, const char* propname, const char** out_string) {
    if (!out_string)
        return -EINVAL;
    const property* prop;
    const int ret = find_value(np, propname, &prop);
    if (ret < 0)
        return ret;
    const char* text = reinterpret_cast<const char*>(prop->value.data());
    // The search for the terminator stops at the end of the value. The caller gets a pointer into
    // the property itself, valid until that value changes, and sees only the first of several
    // strings.
    if (strnlen(text, prop->value.size()) >= prop->value.size())
        return -EILSEQ;
    *out_string = text;
    return 0;
}

struct device_node* of_find_node_by_name(struct device_node* from, const char* name) {
    // Starting after from lets a caller pass the previous result back in to visit each match in
    // turn.
    device_node* np = from ? next_node(from) : unit_root();
    for (; np; np = next_node(np))
        if (name && strcasecmp(np->name.c_str(), name) == 0)
            break;
    of_node_get(np);
    // The reference on from is dropped even when nothing matches or name is null, so the caller
    // must not drop it again.
    of_node_put(from);
    return np;
}

struct device_node* of_node_get(struct device_node* node) {
    // The count is a plain int, so it is changed through atomic_ref to let threads share a node.
    if (node)
        std::atomic_ref<int>(node->refcount).fetch_add(1);
    return node;
}

// Nodes belong to the tree: dropping the last reference never frees one.
void of_node_put(struct device_node* node) {
    if (node)
        std::atomic_ref<int>(node->refcount).fetch_sub(1);
}

void of_set_root(std::unique_ptr<device_node> root) {
    kernel::Kernel::State& st = kernel::current().state();
    std::lock_guard<std::mutex> lock(st.of_mutex);
    // The previous tree is destroyed here whatever its reference counts, so pointers into it must
    // no longer be in use.
    st.of_root = std::move(root);
}

struct device_node* of_root() {
    return unit_root();
}
