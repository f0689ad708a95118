// Randomised model-based test: random adds, removals, renames, moves and id changes applied both
// to the tree and to a plain map of paths, compared in full after every step.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>

#include "KXFuse/KXFile.h"
#include "common/KXFSException.h"
#include "support/tree_fixture.h"

namespace {

using treetest::TreeTest;

// The name, the parent and the space are not stored, since they all follow from the path that is
// the map key. A fileId of 0 means that the node has no entry in the id map.
struct ModelEntry {
    bool folder;
    uint32_t fileId;
};

// Path ("/Docs/a/b") to entry; the space folders are "/Docs" and "/Team".
using Model = std::map<std::string, ModelEntry>;

// The pool is small so that random edits often hit a taken name. "a" and "A" must stay two names,
// and "ab" starts with "a", which catches prefix tests that forget the slash.
const char* const kNames[] = {"a", "b", "A", "ab", "\xC3\xA9", "b0"};
const std::map<std::string, uint32_t> kSpaces = {{"/Docs", 7}, {"/Team", 8}};

// "/Docs/a" gives "/Docs", and "/Docs" gives "". An empty path also gives "", which step() relies
// on because it asks for the parent before it tests for an empty pick.
std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }
// The search starts at index 1 to skip the leading slash: "/Docs/a/b" is cut at index 5 to
// "/Docs", while "/Docs" has no second slash and comes back whole.
std::string spaceOf(const std::string& path) { return path.substr(0, path.find('/', 1)); }
// A path is not under itself. The slash test keeps siblings apart: "/Docs/ab" starts with
// "/Docs/a", but the next character is 'b', so it is not inside.
bool isUnder(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}
// Keys are sorted, so whatever lies in the folder follows directly after folder + "/". One look at
// the first key beyond that point is enough.
bool hasChildren(const Model& model, const std::string& folder) {
    auto it = model.upper_bound(folder + "/");
    return it != model.end() && isUnder(it->first, folder);
}
void eraseSubtree(Model& model, const std::string& path) {
    for (auto it = model.begin(); it != model.end();) {
        it = (it->first == path || isUnder(it->first, path)) ? model.erase(it) : std::next(it);
    }
}
// Moved entries wait in a second map so that the loop does not meet them again under their new
// keys. From "/Docs/a" to "/Team/b", the key "/Docs/a/ab" becomes "/Team/b/ab". The final insert
// does not overwrite, so the caller must clear the target first.
void moveSubtree(Model& model, const std::string& from, const std::string& to) {
    Model moved;
    for (auto it = model.begin(); it != model.end();) {
        if (it->first == from || isUnder(it->first, from)) {
            moved[to + it->first.substr(from.size())] = it->second;
            it = model.erase(it);
        } else {
            ++it;
        }
    }
    model.insert(moved.begin(), moved.end());
}

// run() drives the test: after each step() edits tree and model alike, compare() rebuilds a second
// map from the tree with collect() and checks it against m_model.
class TreeModelTest : public TreeTest {
protected:
    void run(uint32_t seed, int steps);
    void step();
    void compare();
    // Walks the real tree and rebuilds the model from it, checking order and links on the way.
    void collect(KXFolder* folder, const std::string& path, Model& out, size_t& count);
    KXFile* nodeAt(const std::string& path) { return m_root->findPath(path); }
    std::string pick(bool includeSpaces, bool foldersOnly);

    std::mt19937 m_random;
    Model m_model;
    // Not reset between runs, so an id is not handed out twice. The id map keeps one node per id,
    // and a repeated id would break the counts in compare().
    uint32_t m_nextFileId = 1000;
    // A step that returns early leaves the text of the edit before it.
    std::string m_lastStep;
};

// Returns "" when nothing qualifies. The map is walked in sorted order, so the same seed picks the
// same paths again. With spaces included there is a candidate throughout a run, because steps do
// not remove them.
std::string TreeModelTest::pick(bool includeSpaces, bool foldersOnly) {
    std::vector<std::string> candidates;
    for (const auto& [path, entry] : m_model) {
        if ((includeSpaces || kSpaces.count(path) == 0) && (!foldersOnly || entry.folder)) {
            candidates.push_back(path);
        }
    }
    if (candidates.empty()) {
        return "";
    }
    return candidates[m_random() % candidates.size()];
}

void TreeModelTest::step() {
    // The result runs from -1 to 5: three of the seven values add, one removes, two rename or
    // move, and one changes ids.
    int kind = static_cast<int>(m_random() % 7) - 1;
    std::string name = kNames[m_random() % (sizeof(kNames) / sizeof(kNames[0]))];
    if (kind <= 1) {  // add, twice as often as the rest
        std::string parentPath = pick(true, true);
        // Limits the depth of adds: "/Docs/a/b" has three slashes and may still get a child,
        // "/Docs/a/b/A" has four and may not. Moves are not limited this way.
        if (std::count(parentPath.begin(), parentPath.end(), '/') >= 4) {
            return;
        }
        bool folder = m_random() % 2 == 0;
        uint32_t fileId = m_random() % 3 == 0 ? 0 : m_nextFileId++;
        std::string path = parentPath + "/" + name;
        m_lastStep = "add " + path;
        auto* parent = static_cast<KXFolder*>(nodeAt(parentPath));
        KXFile* node = m_root->createFile(parent->inode(), name, nullptr, folder,
                                          parent->spaceId(), fileId);
        try {
            m_root->addToCache(parent, node);
            ASSERT_EQ(m_model.count(path), 0u) << m_lastStep;
            m_model[path] = {folder, fileId};
        } catch (const KXFSException& e) {
            // The node must not be touched from here on, because addToCache() destroys it when it
            // throws.
            ASSERT_EQ(e.error(), 17) << m_lastStep;
            ASSERT_EQ(m_model.count(path), 1u) << m_lastStep;
        }
    } else if (kind == 2) {  // remove
        std::string path = pick(false, false);
        if (path.empty()) {
            return;
        }
        m_lastStep = "remove " + path;
        KXFile* node = nodeAt(path);
        // A third of the removals go through removeFromParent(), which takes a whole subtree. The
        // others use removeFile(), which must refuse a folder that still has children.
        if (m_random() % 3 == 0) {
            node->removeFromParent();
            eraseSubtree(m_model, path);
            return;
        }
        auto* parent = static_cast<KXFolder*>(nodeAt(parentOf(path)));
        try {
            m_root->removeFile(parent, node->inode());
            ASSERT_FALSE(hasChildren(m_model, path)) << m_lastStep;
            m_model.erase(path);
        } catch (const KXFSException& e) {
            ASSERT_EQ(e.error(), 41) << m_lastStep;
            ASSERT_TRUE(hasChildren(m_model, path)) << m_lastStep;
        }
    } else if (kind == 3 || kind == 4) {  // rename, within the folder or into another one
        std::string path = pick(false, false);
        std::string target = kind == 3 ? parentOf(path) : pick(true, true);
        // A folder cannot go into itself or its own subtree. A move may still pick the current
        // parent as its target, and then it is a rename.
        if (path.empty() || target == path || isUnder(target, path)) {
            return;
        }
        std::string newPath = target + "/" + name;
        m_lastStep = "move " + path + " -> " + newPath;
        KXFile* node = nodeAt(path);
        auto* source = static_cast<KXFolder*>(nodeAt(parentOf(path)));
        auto* destination = static_cast<KXFolder*>(nodeAt(target));
        std::string oldName = node->name();
        bool folder = node->isFolder();
        // The model stays unchanged until moveFile() returns, so this iterator is still valid in
        // the catch block.
        auto existing = m_model.find(newPath);
        bool conflict = existing != m_model.end() && newPath != path &&
                        existing->second.folder != folder;
        // Moving a node onto the folder that holds it would delete the node itself.
        bool ontoAncestor = existing != m_model.end() && isUnder(path, newPath);
        // moveFile() takes the new name from the node itself, so the name is set before the call
        // and has to be undone by hand if a move between folders fails.
        node->setName(name);
        try {
            m_root->moveFile(source, destination, node);
            ASSERT_FALSE(conflict || ontoAncestor) << m_lastStep;
            if (newPath != path) {
                if (existing != m_model.end()) {
                    // The replaced entry goes with all its children. Left in place, they would
                    // show up in the model below the moved node.
                    eraseSubtree(m_model, newPath);
                }
                moveSubtree(m_model, path, newPath);
            }
        } catch (const KXFSException& e) {
            ASSERT_TRUE(conflict || ontoAncestor) << m_lastStep;
            // A kind conflict is reported ahead of the ancestor case. Moving file "/Docs/a/b" to
            // "/Docs/a" is both, and the expected error is 21, not 41.
            int expected = conflict ? (existing->second.folder ? 21 : 20) : 41;
            ASSERT_EQ(e.error(), expected) << m_lastStep;
            if (source == destination) {
                // The node has left the folder's list and now belongs to the caller.
                std::lock_guard<std::mutex> tree(g_fileTreeMutex);
                if (folder) {
                    static_cast<KXFolder*>(node)->removeAllFiles();
                }
                KXRootFolder::deleteFile(node);
                eraseSubtree(m_model, path);
            } else {
                // After a failed move between folders the node is still listed in its source, so
                // it needs the name it is listed and sorted under.
                node->setName(oldName);
            }
        }
    } else {  // agent file ids come and go
        std::string path = pick(false, false);
        if (path.empty()) {
            return;
        }
        m_lastStep = "ids " + path;
        KXFile* node = nodeAt(path);
        // An id can be given only while the node has none, because setKestrelixIds() throws on a
        // node that already has one.
        if (node->fileId() != 0) {
            node->clearFileId();
            m_model[path].fileId = 0;
        } else {
            uint32_t fileId = m_nextFileId++;
            m_root->setKestrelixIds(node, node->spaceId(), fileId);
            m_model[path].fileId = fileId;
        }
    }
}

void TreeModelTest::collect(KXFolder* folder, const std::string& path, Model& out,
                            size_t& count) {
    std::string previous;
    bool first = true;
    for (uint32_t inode : folder->childInodes()) {
        KXFile* child = m_root->getInode(inode);
        ASSERT_NE(child, nullptr) << "listed inode without node under " << path;
        ASSERT_EQ(child->parentInode(), folder->inode()) << child->name();
        if (!first) {
            // Strictly less, so this also rules out two children with the same name.
            ASSERT_LT(previous, child->name()) << "child list out of order under " << path;
        }
        previous = child->name();
        first = false;
        std::string childPath = (path == "/" ? "" : path) + "/" + child->name();
        ++count;
        if (folder != m_root) {
            ASSERT_EQ(child->spaceId(), kSpaces.at(spaceOf(childPath))) << childPath;
        }
        out[childPath] = {child->isFolder(), child->fileId()};
        if (child->isFolder()) {
            collect(static_cast<KXFolder*>(child), childPath, out, count);
        }
    }
}

void TreeModelTest::compare() {
    Model seen;
    size_t count = 0;
    collect(m_root, "/", seen, count);
    // Equal sizes, together with every model path being found below, prove that the two sets of
    // paths are the same.
    ASSERT_EQ(seen.size(), m_model.size()) << "after " << m_lastStep;
    for (const auto& [path, entry] : m_model) {
        auto it = seen.find(path);
        ASSERT_NE(it, seen.end()) << path << " missing after " << m_lastStep;
        ASSERT_EQ(it->second.folder, entry.folder) << path;
        ASSERT_EQ(it->second.fileId, entry.fileId) << path;
        // collect() went through the child lists; this looks the same node up by a path walk, so
        // both ways must agree.
        KXFile* node = nodeAt(path);
        ASSERT_NE(node, nullptr) << path;
        ASSERT_EQ(node->name(), nameOf(path));
        if (entry.fileId != 0) {
            ASSERT_EQ(m_root->getFileById(entry.fileId), node) << path;
        }
        std::string real;
        m_root->realPath(node, real);
        ASSERT_EQ(real, m_spaces + path) << "after " << m_lastStep;
    }
    size_t ids = 0;
    for (const auto& [path, entry] : m_model) {
        ids += entry.fileId != 0 ? 1 : 0;
    }
    // The inode map does not hold the root, but the live count does. With just the two spaces the
    // three values are 2, 0 and 3.
    ASSERT_EQ(g_filesByInode.size(), count);
    ASSERT_EQ(g_inodesByFileId.size(), ids);
    ASSERT_EQ(g_liveFileCount, static_cast<int32_t>(count) + 1);
}

void TreeModelTest::run(uint32_t seed, int steps) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    m_random.seed(seed);
    m_model.clear();
    for (const auto& [path, id] : kSpaces) {
        addSpace(path.substr(1), id);
        m_model[path] = {true, 0};
    }
    for (int i = 0; i < steps; ++i) {
        // A fatal assertion returns only from the function it stands in, so the run has to be
        // stopped here.
        ASSERT_NO_FATAL_FAILURE(step());
        ASSERT_NO_FATAL_FAILURE(compare());
    }
    for (const auto& [path, id] : kSpaces) {
        m_root->removeSpace(id);
    }
    ASSERT_TRUE(g_filesByInode.empty());
    ASSERT_TRUE(g_inodesByFileId.empty());
    // The first letter is left out so that the text fits both "Memory leak" and "Possible memory
    // leak".
    EXPECT_FALSE(treetest::logHas(m_logFile, "ERR", "emory leak"));
}

TEST_F(TreeModelTest, RandomEditsMatchTheReferenceMap) {
    // Replays one decimal seed, as printed by the trace of a failed run, with twice the steps.
    // Text that is not a number gives seed 0.
    const char* fixed = getenv("KX_TREE_SEED");
    if (fixed != nullptr) {
        run(static_cast<uint32_t>(strtoul(fixed, nullptr, 10)), 3000);
        return;
    }
    for (uint32_t seed : {1u, 2u, 3u, 20261221u}) {
        ASSERT_NO_FATAL_FAILURE(run(seed, 1500));
    }
}

}  // namespace
