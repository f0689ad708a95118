// Folder loading: a folder's children enter the tree the first time a lookup or a listing needs
// them, merged from its local copy and the agent database's listing.
#include <json/value.h>

#include "KXFuse/KXFileSystem.h"
#include "KXFuse/KXFileSystemInternal.h"

void KXFileSystem::loadFolder(KXFolder*, const std::string*) {
    throwNotImplemented("loadFolder");
}

void KXFileSystem::load(KXFolder*, const std::string&) {
    throwNotImplemented("load");
}

void KXFileSystem::addFile(KXFolder*, const std::string&, const std::string&) {
    throwNotImplemented("addFile");
}

void KXFileSystem::processKXLoadReply(KXFolder*, const Json::Value&) {
    throwNotImplemented("processKXLoadReply");
}
