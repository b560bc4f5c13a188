// The image pack (RCDATA 1) as the launcher window reads it: TPngPack loads the resource from
// a launcher's resource container, checks its digest, reads the index, and every image of the
// index is decoded.
//
// Input: the pack's plain data D (PNG streams, then the index). The target scrambles it with
// its own digest as kitforge does, so that mutated packs pass the digest and reach the index
// and the images (whose PNG chunks get their CRCs made right, so that mutations reach the
// decoder); the input as it stands is also offered as a resource, for the digest check.
//
// Checks: a pack that loads has an index whose every offset lies inside its data.

#include <sys/mman.h>
#include <unistd.h>

#include <QImage>
#include <QtGlobal>
#include <exception>
#include <string>

#include "FuzzSupport.h"
#include "platform/ResourceEditor.h"
#include "skin/PngPack.h"

namespace {

// A resource module over a launcher file that holds `resource` as RCDATA 1, read from a
// memory file as it would be from disk.
bool OpenPackModule(const std::string& resource, ResourceModule& module) {
    static const int memory = ::memfd_create("fuzz-png-pack", MFD_CLOEXEC);
    FuzzCheck(memory >= 0, "memfd_create failed");
    ResourceEditor editor;
    editor.SetExecutable("a launcher's executable part\n");
    editor.Set(ResourceType::RCData, 1, resource);
    std::string file;
    FuzzCheck(editor.Serialize(file).ok(), "cannot build a container");
    FuzzCheck(::ftruncate(memory, 0) == 0 &&
                  ::pwrite(memory, file.data(), file.size(), 0) == ssize_t(file.size()),
              "cannot write the memory file");
    return module.Open(FileHandle(::dup(memory)), "launcher").ok();
}

void LoadAndDecode(const std::string& resource) {
    ResourceModule module;
    FuzzCheck(OpenPackModule(resource, module), "a container of one resource does not open");
    TPngPack pack;
    if (const Status status = pack.TryLoad(module, 1); !status.ok()) {
        FuzzCheck(!status.message().empty(), "a refused pack without a reason");
        FuzzCheck(pack.index().empty() && pack.data().empty(), "a refused pack keeps data");
        return;
    }
    for (const PackEntry& entry : pack.index()) {
        FuzzCheck(entry.offset >= 0 && size_t(entry.offset) < pack.data().size(),
                  "an index offset outside the data");
        QImage image;
        try {
            pack.GetImage(entry.id, image);
        } catch (const std::exception&) {
            // Not a PNG: the window reports it for that image and goes on.
        }
    }
}

void Quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (qInstallMessageHandler(Quiet), true);
    (void)quiet;
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string plain = input;
    FixPngChecksums(plain);
    LoadAndDecode(ScramblePngPack(plain));
    LoadAndDecode(input);
    return 0;
}
