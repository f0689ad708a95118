// What the kit answers the kernel: the entries of lookups and listings with their cache times,
// the cache flag of every open, and the notices that drop what the kernel cached. A test of what
// the kit lets the kernel cache checks these, not the kernel's caches, which any program on the
// machine can make the kernel drop (drop_caches, memory reclaim) at any moment.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kittest {

struct KitAnswer {
    std::string kind;   // "lookup", "listing", "open", "inval_entry", "inval_inode"
    uint64_t parent = 0;  // lookup, listing, inval_entry: the folder's node
    std::string name;     // lookup, listing, inval_entry
    // lookup, listing: the node answered (0 for a name cached as missing); open: the node
    // opened; inval_inode: the node whose attributes and data are dropped
    uint64_t node = 0;
    double entryTimeout = 0;  // lookup, listing
    double attrTimeout = 0;   // lookup, listing
    struct stat attr = {};    // lookup, listing
    bool keepCache = false;   // open
    int64_t offset = 0;       // inval_inode
    int64_t length = 0;       // inval_inode
};

// Records the answers of every storage of this process while it lives (one at a time).
class KitAnswers {
public:
    KitAnswers();
    ~KitAnswers();
    KitAnswers(const KitAnswers&) = delete;
    KitAnswers& operator=(const KitAnswers&) = delete;

    // The answers of the kind, in order; with a name, only those about that name.
    std::vector<KitAnswer> of(const std::string& kind, const std::string& name = "") const;
    // The last answer of the kind about the name (kind empty when there is none).
    KitAnswer last(const std::string& kind, const std::string& name) const;
};

}  // namespace kittest
