// Server events, click messages and the remaining slots of KXEventProcessor.
#include <json/value.h>

#include "KXFuse/KXFileSystem.h"
#include "KXFuse/KXFileSystemInternal.h"
#include "KXFuse/KXHostServices.h"

void KXFileSystem::processKXEvent(Json::Value&) {}

void KXFileSystem::processClickEvent(ClickMessage&) {}

void KXFileSystem::checkAgentAlive() {
    checkAgentProcess();
}

KXFile* KXFileSystem::getFileById(uint32_t fileId) {
    return m_root->getFileById(fileId);
}

bool KXFileSystem::checkCachedFile(uint32_t, bool) {
    return false;
}

void KXFileSystem::queueNotification(std::vector<ChangeNotification>&, KXFile*, int) {
    throwNotImplemented("queueNotification");
}
