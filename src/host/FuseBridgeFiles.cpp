// The kit's per-file events: each handler converts the event's Windows arguments, calls the
// operation table's entries and fails the request with a Windows code when an entry answers a
// negative errno.
//
// A name's FuseFileInfo record lives in its CBFileInfo's context word from the create or first
// open to the close that ends its last open. The kit gives every open its own CBFileInfo, so a
// record normally serves one open; the open count still allows a kit that shares one between
// opens, and a record is freed exactly once, by the close that ends its last open (also when the
// release fails).
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "host/FuseBridge.h"
#include "host/host_internal.h"
#include "kit/CallbackFileSystem.h"
#include "platform/kx_errno.h"

using host::check;
using host::fail;
using host::failResult;
using host::offset32;

namespace {

struct SplitPath {
    std::string path;
    std::string stream;
    bool isStream = false;
};

SplitPath split(const char16_t* kitPath) {
    SplitPath out;
    uint32_t code = splitStreamName(kitPath, &out.path, &out.stream, &out.isStream);
    if (code != 0) {
        fail(code);
    }
    return out;
}

FuseFileInfo* newRecord() {
    FuseFileInfo* fi = static_cast<FuseFileInfo*>(calloc(1, sizeof(FuseFileInfo)));
    if (fi == nullptr) {
        fail(KX_ENOMEM);
    }
    return fi;
}

void freeRecord(FuseFileInfo* fi) {
    if (fi != nullptr) {
        free(fi->streamData);
        free(fi);
    }
}

FuseFileInfo* recordOf(CBFileInfo* info) {
    return info != nullptr ? static_cast<FuseFileInfo*>(info->GetContext()) : nullptr;
}

// The record that the close around a rename left for the open that reopens the handle, or null.
FuseFileInfo* reopenedRecord(CBHandleInfo* handle) {
    if (handle == nullptr || !handle->IsReopened()) {
        return nullptr;
    }
    auto* fi = static_cast<FuseFileInfo*>(handle->GetContext());
    handle->SetContext(nullptr);
    return fi;
}

// Resizes a stream's value; new bytes are zero. 0, or 14 when the memory cannot be had (the
// value then stays as it was).
uint32_t resizeZeroFill(char** buffer, int32_t oldSize, int32_t newSize) {
    if (oldSize == newSize) {
        return 0;
    }
    if (newSize == 0) {
        free(*buffer);
        *buffer = nullptr;
        return 0;
    }
    char* grown = static_cast<char*>(realloc(*buffer, static_cast<size_t>(newSize)));
    if (grown == nullptr) {
        return HOST_ERROR_OUTOFMEMORY;
    }
    if (newSize > oldSize) {
        memset(grown + oldSize, 0, static_cast<size_t>(newSize - oldSize));
    }
    *buffer = grown;
    return 0;
}

// A stream's value changes only through setNamedStream; without it the stream is read-only.
void requireStreamWrites(const FuseOperations& ops, const FuseFileInfo* fi) {
    if (ops.setNamedStream == nullptr || fi == nullptr) {
        fail(HOST_ERROR_ACCESS_DENIED);
    }
}

// Loads a named stream's whole value into the record. An entry that cannot tell the size leaves
// the stream unloaded (it reads as empty) and the open succeeds.
void loadStream(const FuseOperations& ops, const SplitPath& p, FuseFileInfo* fi) {
    int32_t size = ops.getNamedStream(p.path.c_str(), p.stream.c_str(), nullptr, 0);
    if (size == -KX_ERANGE) {
        size = 1024;
    } else if (size < 0) {
        return;
    }
    char* buffer = nullptr;
    int32_t length = 0;
    while (size > 0) {
        char* grown = static_cast<char*>(realloc(buffer, static_cast<size_t>(size)));
        if (grown == nullptr) {
            free(buffer);
            fail(HOST_ERROR_OUTOFMEMORY);
        }
        buffer = grown;
        int32_t result = ops.getNamedStream(p.path.c_str(), p.stream.c_str(), buffer, size);
        if (result >= 0 && result <= size) {
            length = result;
            break;
        }
        if (result < 0 && result != -KX_ERANGE) {
            free(buffer);
            failResult(result);
        }
        if (size > INT32_MAX / 2) {
            free(buffer);
            fail(HOST_ERROR_OUTOFMEMORY);
        }
        size *= 2;
    }
    // The value's own size, not the buffer's: the bytes behind it were never written.
    fi->isStream = true;
    fi->streamData = buffer;
    fi->streamSize = length;
}

}  // namespace

void FuseBridge::onCreateFile(CallbackFileSystem* sender, const char16_t* fileName,
                              uint32_t desiredAccess, uint32_t attributes, uint32_t,
                              CBFileInfo* fileInfo, CBHandleInfo*) {
    const FuseOperations& ops = of(sender).ops_;
    SplitPath p = split(fileName);
    FuseFileInfo* fi = newRecord();
    fileInfo->SetContext(fi);
    fi->flags = createOpenFlags(desiredAccess, attributes);
    uint16_t mode = createMode(attributes);

    uint32_t code = 0;
    int32_t result = 0;
    if (p.isStream) {
        if (ops.setNamedStream == nullptr) {
            code = HOST_ERROR_INVALID_PARAMETER;
        } else {
            result = ops.setNamedStream(p.path.c_str(), p.stream.c_str(), "", 0, 1);
            fi->isStream = result >= 0;
        }
    } else if (attributes & KX_FILE_ATTRIBUTE_DIRECTORY) {
        if (ops.mkdir != nullptr) {
            result = ops.mkdir(p.path.c_str(), mode);
            // The new folder is opened as well, so that its record carries a directory handle
            // like that of any opened folder: its close and a listing through it then work. The
            // folder exists either way: should the open fail, the create still succeeds, and the
            // close of the record without a handle fails quietly in the kit's log.
            if (result >= 0 && ops.opendir != nullptr) {
                ops.opendir(p.path.c_str(), fi);
            }
        }
    } else if (ops.create != nullptr) {
        result = ops.create(p.path.c_str(), mode | KX_S_IFREG, fi);
    } else if (ops.createNode != nullptr && ops.open != nullptr) {
        result = ops.createNode(p.path.c_str(), mode | KX_S_IFREG, 0);
        if (result >= 0) {
            result = ops.open(p.path.c_str(), fi);
        }
    }
    if (code == 0 && result < 0) {
        code = errnoToWin32Error(result);
    }
    if (code != 0) {
        fileInfo->SetContext(nullptr);
        freeRecord(fi);
        fail(code);
    }
    fi->openCount = 1;
    fi->attributes = attributes;
}

void FuseBridge::onOpenFile(CallbackFileSystem* sender, const char16_t* fileName,
                            uint32_t desiredAccess, uint32_t attributes, uint32_t,
                            CBFileInfo* fileInfo, CBHandleInfo* handleInfo) {
    const FuseOperations& ops = of(sender).ops_;
    SplitPath p = split(fileName);
    FuseFileInfo* fi = recordOf(fileInfo);
    bool fresh = fi == nullptr;
    if (fresh) {
        fi = reopenedRecord(handleInfo);
        if (fi == nullptr) {
            fi = newRecord();
        }
        fi->attributes = attributes;
    }
    ++fi->openCount;
    fi->flags |= openEventFlags(desiredAccess);

    uint32_t code = 0;
    int32_t result = 0;
    try {
        if (p.isStream) {
            if (ops.getNamedStream == nullptr) {
                code = HOST_ERROR_INVALID_PARAMETER;
            } else {
                loadStream(ops, p, fi);
            }
        } else if (attributes & KX_FILE_ATTRIBUTE_DIRECTORY) {
            if (ops.opendir != nullptr) {
                result = ops.opendir(p.path.c_str(), fi);
            }
        } else {
            fi->flags |= KX_O_BINARY;
            if (ops.open != nullptr) {
                result = ops.open(p.path.c_str(), fi);
            }
        }
        fi->reopening = false;
    } catch (const ECBFSConnectError& e) {
        code = static_cast<uint32_t>(e.GetCode());
    }
    if (code == 0 && result < 0) {
        code = errnoToWin32Error(result);
    }
    if (code != 0) {
        if (fresh) {
            fileInfo->SetContext(nullptr);
            freeRecord(fi);
        } else {
            // Other opens still use a shared record: only this open's share goes.
            --fi->openCount;
        }
        fail(code);
    }
    fileInfo->SetContext(fi);
}

void FuseBridge::onCloseFile(CallbackFileSystem* sender, CBFileInfo* fileInfo,
                             CBHandleInfo* handleInfo) {
    const FuseOperations& ops = of(sender).ops_;
    FuseFileInfo* fi = recordOf(fileInfo);
    SplitPath p;
    uint32_t code = splitStreamName(fileInfo->GetPath(), &p.path, &p.stream, &p.isStream);
    int32_t result = 0;
    // A file closed around a rename is opened again under its new name at once, as the same
    // open: its record goes along with the local open it holds, since a file without write bits
    // (created so, or made so after the open) would refuse that right to a new open.
    const bool reopened = code == 0 && fi != nullptr && !p.isStream && fi->openCount <= 1 &&
                          (fi->attributes & KX_FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                          handleInfo != nullptr && handleInfo->IsReopened();
    if (code == 0 && fi != nullptr && !p.isStream) {
        if (fi->attributes & KX_FILE_ATTRIBUTE_DIRECTORY) {
            if (ops.releasedir != nullptr) {
                result = ops.releasedir(p.path.c_str(), fi);
            }
        } else if (ops.release != nullptr) {
            fi->reopening = reopened;
            result = ops.release(p.path.c_str(), fi);
        }
    }
    // The last open's record goes whatever the release answered: nothing else would free it.
    if (fi != nullptr) {
        if (reopened) {
            fileInfo->SetContext(nullptr);
            fi->openCount = 0;
            handleInfo->SetContext(fi);
        } else if (fi->openCount <= 1) {
            fileInfo->SetContext(nullptr);
            freeRecord(fi);
        } else {
            --fi->openCount;
        }
    }
    if (code != 0) {
        fail(code);
    }
    if (result < 0) {
        failResult(result);
    }
}

void FuseBridge::onGetFileInfo(CallbackFileSystem* sender, const char16_t* fileName,
                               bool* fileExists, uint64_t* creationTime, uint64_t* lastAccessTime,
                               uint64_t* lastWriteTime, uint64_t* changeTime, int64_t* endOfFile,
                               int64_t* allocationSize, uint64_t* fileId, uint32_t* fileAttributes,
                               uint32_t* numberOfLinks, char16_t*, uint32_t*, char16_t*,
                               uint32_t*) {
    const FuseOperations& ops = of(sender).ops_;
    *fileExists = false;
    SplitPath p = split(fileName);
    if (ops.getattr != nullptr) {
        KXStat st{};
        st.nlink = 1;
        check(ops.getattr(p.path.c_str(), &st));
        KitFileInformation info = statToFileInformation(st);
        *fileExists = true;
        *creationTime = info.creationTime;
        *lastAccessTime = info.lastAccessTime;
        *lastWriteTime = info.lastWriteTime;
        *changeTime = info.changeTime;
        *endOfFile = info.endOfFile;
        *allocationSize = info.allocationSize;
        *fileId = info.fileId;
        *fileAttributes = info.attributes;
        *numberOfLinks = 1;
    }
    if (p.isStream && ops.getNamedStream != nullptr) {
        int32_t size = ops.getNamedStream(p.path.c_str(), p.stream.c_str(), nullptr, 0);
        if (size == -KX_ERANGE) {
            size = 0;
        } else if (size < 0) {
            failResult(size);
        }
        *endOfFile = size;
        *allocationSize = size;
    }
}

void FuseBridge::onReadFile(CallbackFileSystem* sender, CBFileInfo* fileInfo, int64_t position,
                            void* buffer, uint32_t bytesToRead, uint32_t* bytesRead) {
    const FuseOperations& ops = of(sender).ops_;
    SplitPath p = split(fileInfo->GetPath());
    FuseFileInfo* fi = recordOf(fileInfo);
    if (p.isStream) {
        int32_t size = fi != nullptr ? fi->streamSize : 0;
        if (position < 0 || position >= size) {
            fail(HOST_ERROR_HANDLE_EOF);
        }
        int64_t end = position + static_cast<int64_t>(bytesToRead);
        if (end > size) {
            end = size;
        }
        memcpy(buffer, fi->streamData + position, static_cast<size_t>(end - position));
        *bytesRead = static_cast<uint32_t>(end - position);
        return;
    }
    // No file on the drive reaches 2 GiB, so a read beyond the table's offsets is past the end.
    if (ops.read == nullptr || position > INT32_MAX) {
        *bytesRead = 0;
        return;
    }
    int32_t result = check(ops.read(p.path.c_str(), static_cast<char*>(buffer), bytesToRead,
                                    offset32(position, HOST_ERROR_INVALID_PARAMETER), fi));
    *bytesRead = static_cast<uint32_t>(result);
}

void FuseBridge::onWriteFile(CallbackFileSystem* sender, CBFileInfo* fileInfo, int64_t position,
                             const void* buffer, uint32_t bytesToWrite, uint32_t* bytesWritten) {
    const FuseOperations& ops = of(sender).ops_;
    SplitPath p = split(fileInfo->GetPath());
    FuseFileInfo* fi = recordOf(fileInfo);
    if (p.isStream) {
        requireStreamWrites(ops, fi);
        int64_t end = position + static_cast<int64_t>(bytesToWrite);
        if (position < 0 || end > INT32_MAX) {
            fail(HOST_ERROR_OUTOFMEMORY);
        }
        if (end > fi->streamSize) {
            uint32_t code =
                resizeZeroFill(&fi->streamData, fi->streamSize, static_cast<int32_t>(end));
            if (code != 0) {
                fail(code);
            }
            fi->streamSize = static_cast<int32_t>(end);
        }
        if (bytesToWrite > 0) {
            memcpy(fi->streamData + position, buffer, bytesToWrite);
        }
        check(ops.setNamedStream(p.path.c_str(), p.stream.c_str(), fi->streamData, fi->streamSize,
                                 0));
        *bytesWritten = bytesToWrite;
        return;
    }
    if (ops.write == nullptr) {
        *bytesWritten = 0;
        return;
    }
    // The file would reach 2 GiB, beyond what the table's offsets can address.
    offset32(position + static_cast<int64_t>(bytesToWrite), HOST_ERROR_FILE_TOO_LARGE);
    int32_t result = check(ops.write(p.path.c_str(), static_cast<const char*>(buffer), bytesToWrite,
                                     offset32(position, HOST_ERROR_INVALID_PARAMETER), fi));
    *bytesWritten = static_cast<uint32_t>(result);
}

void FuseBridge::onSetEndOfFile(CallbackFileSystem* sender, CBFileInfo* fileInfo, int64_t size) {
    const FuseOperations& ops = of(sender).ops_;
    SplitPath p = split(fileInfo->GetPath());
    FuseFileInfo* fi = recordOf(fileInfo);
    if (p.isStream) {
        requireStreamWrites(ops, fi);
        if (size < 0 || size > INT32_MAX) {
            fail(HOST_ERROR_INVALID_PARAMETER);
        }
        uint32_t code = resizeZeroFill(&fi->streamData, fi->streamSize, static_cast<int32_t>(size));
        if (code != 0) {
            fail(code);
        }
        // Stored with the next write.
        fi->streamSize = static_cast<int32_t>(size);
        return;
    }
    if (ops.ftruncate != nullptr) {
        check(ops.ftruncate(p.path.c_str(),
                            offset32(size, size < 0 ? HOST_ERROR_INVALID_PARAMETER
                                                    : HOST_ERROR_FILE_TOO_LARGE),
                            fi));
    }
}

void FuseBridge::onSetFileAttributes(CallbackFileSystem* sender, CBFileInfo* fileInfo,
                                     CBHandleInfo*, const uint64_t*, const uint64_t* lastAccessTime,
                                     const uint64_t* lastWriteTime, const uint64_t*,
                                     uint32_t attributes) {
    const FuseOperations& ops = of(sender).ops_;
    // Times and attributes of a stream belong to its file.
    SplitPath p = split(fileInfo->GetPath());
    if (lastAccessTime != nullptr && lastWriteTime != nullptr && ops.utimens != nullptr) {
        FuseTimespec times[2] = {{fileTimeToUnix(*lastAccessTime), 0},
                                 {fileTimeToUnix(*lastWriteTime), 0}};
        check(ops.utimens(p.path.c_str(), times));
    }
    if (attributes != 0 && ops.chmod != nullptr) {
        check(ops.chmod(p.path.c_str(), attributesToMode(attributes)));
    }
}

void FuseBridge::onFlushBuffers(CallbackFileSystem* sender, CBFileInfo* fileInfo) {
    if (fileInfo == nullptr) {
        return;  // the whole volume: every write has reached the local copies already
    }
    const FuseOperations& ops = of(sender).ops_;
    std::string path;
    uint32_t code = toUtf8Path(nullptr, fileInfo->GetPath(), &path);
    if (code != 0) {
        fail(code);
    }
    if (ops.flush != nullptr) {
        check(ops.flush(path.c_str(), recordOf(fileInfo)));
    }
}

void FuseBridge::onCanFileBeDeleted(CallbackFileSystem* sender, CBFileInfo* fileInfo, CBHandleInfo*,
                                    bool* canBeDeleted) {
    const FuseOperations& ops = of(sender).ops_;
    *canBeDeleted = false;
    SplitPath p = split(fileInfo->GetPath());
    if (p.isStream) {
        *canBeDeleted = ops.removeNamedStream != nullptr;
        return;
    }
    if (ops.access == nullptr) {
        return;
    }
    int32_t result = ops.access(p.path.c_str(), 2);
    if (result == 0) {
        *canBeDeleted = true;
    } else if (result != -KX_ENOENT && result != -KX_EACCES) {
        // A missing or write-protected entry is a "no", which the kit answers as access denied.
        failResult(result);
    }
}

void FuseBridge::onDeleteFile(CallbackFileSystem* sender, CBFileInfo* fileInfo) {
    const FuseOperations& ops = of(sender).ops_;
    SplitPath p = split(fileInfo->GetPath());
    int32_t result = 0;
    if (p.isStream) {
        if (ops.removeNamedStream == nullptr) {
            fail(HOST_ERROR_ACCESS_DENIED);
        }
        result = ops.removeNamedStream(p.path.c_str(), p.stream.c_str());
    } else {
        bool folder = false;
        if (ops.getattr != nullptr) {
            KXStat st{};
            st.nlink = 1;
            result = ops.getattr(p.path.c_str(), &st);
            if (result < 0) {
                failResult(result);
            }
            folder = (st.mode & KX_S_IFDIR) != 0;
        }
        if (folder) {
            result = ops.rmdir != nullptr ? ops.rmdir(p.path.c_str()) : 0;
        } else {
            result = ops.unlink != nullptr ? ops.unlink(p.path.c_str()) : 0;
        }
    }
    if (result < 0) {
        failResult(result);
    }
}

void FuseBridge::onRenameOrMoveFile(CallbackFileSystem* sender, CBFileInfo* fileInfo,
                                    const char16_t* newFileName) {
    const FuseOperations& ops = of(sender).ops_;
    std::string oldPath, newPath;
    uint32_t code = toUtf8Path(nullptr, fileInfo->GetPath(), &oldPath);
    if (code == 0) {
        code = toUtf8Path(nullptr, newFileName, &newPath);
    }
    if (code != 0) {
        fail(code);
    }
    if (ops.rename != nullptr) {
        check(ops.rename(oldPath.c_str(), newPath.c_str()));
    }
}
