/*
 * Runs the skin's start-up image work in three stages. The constructor reads the image pack on an
 * async task at once. StartDecoding later starts two threads, and each waits for that read: one
 * decodes the background and the full-check pictures, the other the start pictures and the form
 * pictures. Wait joins both threads and merges the start pictures into languageImages. Failures
 * are kept as strings, not thrown. A pack that fails to load leaves the pack images undecoded, but
 * the form pictures are still read from the resources.
 */
#include "window/StartupImages.h"

#include <exception>

#include "platform/Resources.h"
#include "window/WindowShape.h"

namespace {

constexpr int kImagePackId = 1;
constexpr int kBackgroundImage = -1;
// Language images: base + 50 to 52 the full-check button, base + 53 to 55 the start button.
constexpr int kFirstFullCheckImage = 50;
constexpr int kLastFullCheckImage = 52;
constexpr int kFirstStartImage = 53;
constexpr int kLastStartImage = 55;

}  // namespace

StartupImages::StartupImages(const ResourceModule& resources, int languageBase)
    : resources_(resources), languageBase_(languageBase) {
    // The task writes packError, and the decoding threads read it only after waiting on this
    // future. share() lets each thread hold a copy of the future.
    packRead_ = std::async(std::launch::async, [this] {
                    packError = pack.TryLoad(resources_, kImagePackId).ToString();
                }).share();
}

// Wait starts the decoding when it never began, so both threads exist and are joined before the
// members are destroyed.
StartupImages::~StartupImages() {
    Wait();
}

void StartupImages::StartDecoding() {
    if (decoding_) {
        return;
    }
    decoding_ = true;
    // Each thread waits on its own copy of the shared state: one shared_future object must not
    // be used by two threads at once.
    pictures_ = std::thread([this, packRead = packRead_] {
        packRead.wait();
        DecodePictures();
    });
    forms_ = std::thread([this, packRead = packRead_] {
        packRead.wait();
        DecodeStripsAndFormPictures();
    });
}

void StartupImages::Wait() {
    StartDecoding();
    if (pictures_.joinable()) {
        pictures_.join();
    }
    if (forms_.joinable()) {
        forms_.join();
        // strips_ is merged only after forms_ has joined, so the main thread never sees a map the
        // thread is still writing. Its ids (base + 53 to 55) differ from the full-check ids, so
        // every entry moves.
        languageImages.merge(strips_);
    }
}

void StartupImages::DecodeLanguageImages(int first, int last, std::map<int, QImage>& images) {
    if (!packError.empty()) {
        return;
    }
    // With base 100, first 53 and last 55, this decodes ids 153, 154 and 155. images[id] creates
    // the entry that the image is decoded into.
    for (int id = languageBase_ + first; id <= languageBase_ + last; ++id) {
        try {
            pack.GetImage(id, images[id]);
        } catch (const std::exception&) {
            images.erase(id);  // asked for again later, which reports it
        }
    }
}

void StartupImages::DecodePictures() {
    if (!packError.empty()) {
        return;
    }
    QImage background;
    try {
        pack.GetImage(kBackgroundImage, background);
    } catch (const std::exception& e) {
        backgroundError = e.what();
        return;
    }
    // picture and opaque are set only when image -1 decoded. Otherwise they stay empty and
    // backgroundError holds the reason.
    picture = PremultiplyPicture(background);
    opaque = OpaquePixels(background);
    DecodeLanguageImages(kFirstFullCheckImage, kLastFullCheckImage, languageImages);
}

void StartupImages::DecodeStripsAndFormPictures() {
    DecodeLanguageImages(kFirstStartImage, kLastStartImage, strips_);
    // Every RCDATA named "<Control>.<Property>".
    for (const ResourceEntry& entry : resources_.entries()) {
        // Other resource types, numeric ids and names without a dot are skipped. A resource that
        // fails to load is left out of formPictures.
        if (entry.type != ResourceType::RCData || entry.name.IsId() ||
            entry.name.Name().find('.') == std::string::npos) {
            continue;
        }
        LoadedResource res;
        if (resources_.Load(entry, res).ok()) {
            formPictures[entry.name.Name()] = TPicture::FromData(
                QByteArray(reinterpret_cast<const char*>(res.data()), qsizetype(res.size())));
        }
    }
}
