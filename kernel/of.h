// Device tree: nodes with properties (big-endian cells as in a flattened tree), phandles, look-ups.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel/types.h"

struct property {
    std::string name;
    std::vector<u8> value; // raw bytes; u32 cells big-endian, strings NUL-terminated
};

struct device_node {
    std::string name;      // node name without unit address
    std::string full_name; // name@unit-address
    u32 phandle = 0;
    struct device_node* parent = nullptr;
    std::vector<std::unique_ptr<device_node>> children;
    std::vector<property> properties;
    int refcount = 1;

    // Builder helpers for boards and tests.
    device_node& add_child(const std::string& name, const std::string& unit_address = "");
    device_node& set_u32s(const std::string& prop, const std::vector<u32>& cells);
    device_node& set_string(const std::string& prop, const std::string& value);
    device_node& set_phandle_ref(const std::string& prop, const device_node& target);
    const property* find(const std::string& prop) const;
};

// The phandle at `index` of the property, resolved in the current unit's tree; the node's refcount
// is raised (of_node_put releases it). Null when absent or unresolved.
struct device_node* of_parse_phandle(const struct device_node* np, const char* phandle_name, int index);
// Reads between sz_min and sz_max cells. Returns the count read, -EINVAL when the property is
// absent, -ENODATA when it has no value, -EOVERFLOW when it has fewer than sz_min cells or (sz_max
// non-zero) more than sz_max. With sz_max 0 exactly sz_min cells are read.
int of_property_read_variable_u32_array(const struct device_node* np, const char* propname, u32* out_values,
                                        size_t sz_min, size_t sz_max);
int of_property_read_u32(const struct device_node* np, const char* propname, u32* out_value);
// 0 and *out_string set; -EINVAL absent, -ENODATA no value, -EILSEQ not NUL-terminated.
int of_property_read_string(const struct device_node* np, const char* propname, const char** out_string);
// Searches the whole tree after `from` (null = from the root of the current unit's tree) for a node
// whose name matches; raises its refcount and drops from's.
struct device_node* of_find_node_by_name(struct device_node* from, const char* name);
struct device_node* of_node_get(struct device_node* node);
void of_node_put(struct device_node* node);

// Board side: installs the tree of the current unit (the root node).
void of_set_root(std::unique_ptr<device_node> root);
struct device_node* of_root();
