#pragma once
// The start-up work on the skin's images, done on threads of their own while the main thread
// goes on: the image pack is read and checked as soon as the launcher starts (no Qt involved,
// so before the application object exists); once it exists, the window's picture is decoded
// and premultiplied with its visible pixels, and the first language's button pictures and the
// form's pictures are decoded. Qt's image readers may run on other threads only after the
// application object is made, which is why decoding waits for StartDecoding.

#include <QImage>
#include <QRegion>

#include <future>
#include <map>
#include <string>
#include <thread>

#include "skin/Picture.h"
#include "skin/PngPack.h"

class ResourceModule;

class StartupImages {
public:
    // Starts reading the pack; the pictures are for the language at `languageBase`.
    StartupImages(const ResourceModule& resources, int languageBase);
    // Waits for the work.
    ~StartupImages();
    StartupImages(const StartupImages&) = delete;
    StartupImages& operator=(const StartupImages&) = delete;

    // Starts decoding; call on the main thread once the application object exists.
    void StartDecoding();
    // Starts decoding if that has not happened and waits for all of it; afterwards the members
    // below belong to the main thread.
    void Wait();

    TPngPack pack;
    std::string packError;                 // why the pack could not be loaded; empty when it was
    std::string backgroundError;           // why image -1 could not be decoded
    QImage picture;                        // the background premultiplied (WindowShape.h)
    QRegion opaque;                        // its pixels with alpha > 0
    std::map<int, QImage> languageImages;  // ids base + 50 to base + 55 found
    std::map<std::string, TPicture> formPictures;  // RCDATA "<Control>.<Property>" found

private:
    // The two decoding threads, about even in work: the window's picture with the small
    // pictures of the full-check button, and the start button's strips with the form's
    // pictures.
    void DecodePictures();
    void DecodeStripsAndFormPictures();
    // Images first..last of the language into `images`, once the pack is read.
    void DecodeLanguageImages(int first, int last, std::map<int, QImage>& images);

    const ResourceModule& resources_;
    int languageBase_;
    std::shared_future<void> packRead_;
    std::map<int, QImage> strips_;  // joins languageImages in Wait
    bool decoding_ = false;
    std::thread pictures_;
    std::thread forms_;
};
